/*
** The sound output under the audio devices: buffers, the mixer thread and
** the sinks (see audiosink.h).
**
** The mixer thread is a plain platform thread: it runs no engine code that
** could raise, and its memory comes from AllocHeap.  It sleeps on a
** condition while no buffer plays, and while every playing buffer is a
** streamed ring held for want of committed frames; otherwise, period after
** period, it mixes under the output's lock, then hands the frames to the
** sink without it.
*/
#include "audiosink.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "brevik/db.h"
#include "brevik/heap.h"

void SndLog(const char *fmt, ...) {
  if (!DBtest("dsound"))
    return;
  va_list ap;
  va_start(ap, fmt);
  DBVprintf_SkipDBtest("dsound", fmt, ap);
  va_end(ap);
}

namespace {

const SndFormat kDefaultFormat = {2, 16, 44100};

/* The longest period: 10 ms at the highest frequency, every channel. */
const uint32_t kPeriodSamples = SND_FREQ_MAX / 100 * SND_MAX_CHANNELS;

bool SameFormat(const SndFormat &a, const SndFormat &b) {
  return a.channels == b.channels && a.bits == b.bits && a.frequency == b.frequency;
}

bool ValidFormat(const SndFormat *f) {
  return f && f->channels >= 1 && f->channels <= SND_MAX_CHANNELS &&
         (f->bits == 8 || f->bits == 16 || f->bits == 32) && f->frequency >= SND_FREQ_MIN &&
         f->frequency <= SND_FREQ_MAX;
}

uint32_t FrameBytes(const SndFormat &f) { return f.channels * f.bits / 8; }

/* A zero-filled block of AllocHeap, null when memory ran out. */
void *ZeroAlloc(size_t size) {
  void *p = AllocHeap(size);
  if (p)
    memset(p, 0, size);
  return p;
}

/* ---- Sinks ------------------------------------------------------------- */

struct SndSink;

struct SndSinkOps {
  int32_t keepsFirstFormat; /* the format of the first frames stays */
  void (*write)(SndSink *sink, const SndFormat &format, const uint8_t *frames, uint32_t count);
  void (*idle)(SndSink *sink);                          /* nothing plays for now */
  void (*close)(SndSink *sink, const SndFormat &format); /* the output's last format */
};

struct SndSink {
  const SndSinkOps *ops;
};

/* The null sink drops what it is given. */
void NullWrite(SndSink *, const SndFormat &, const uint8_t *, uint32_t) {}
void NullIdle(SndSink *) {}
void NullClose(SndSink *, const SndFormat &) {}
const SndSinkOps kNullOps = {0, NullWrite, NullIdle, NullClose};
SndSink gNullSink = {&kNullOps};

/* The WAVE capture: a 44-byte header (format tag 1, or 3 for 32-bit float
** samples), then every frame written, in the format of the first frames.
** The sizes in the header are brought up to date whenever the output falls
** idle and when it closes. */
struct WavSink {
  SndSink base;
  FILE *file;
  SndFormat format;
  int32_t started;
  int32_t stopped; /* a write failed or the file is full: no more frames */
  uint64_t dataBytes;
};

const uint64_t kWavMaxData = 0xFFFFFFFFull - 36;

void PutU16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void PutU32(uint8_t *p, uint32_t v) {
  PutU16(p, v & 0xFFFF);
  PutU16(p + 2, v >> 16);
}

void WavHeader(WavSink *w) {
  uint8_t h[44];
  uint32_t fb = FrameBytes(w->format);
  memcpy(h, "RIFF", 4);
  PutU32(h + 4, (uint32_t)(36 + w->dataBytes));
  memcpy(h + 8, "WAVEfmt ", 8);
  PutU32(h + 16, 16);
  PutU16(h + 20, w->format.bits == 32 ? 3 : 1);
  PutU16(h + 22, w->format.channels);
  PutU32(h + 24, w->format.frequency);
  PutU32(h + 28, w->format.frequency * fb);
  PutU16(h + 32, fb);
  PutU16(h + 34, w->format.bits);
  memcpy(h + 36, "data", 4);
  PutU32(h + 40, (uint32_t)w->dataBytes);
  if (fseek(w->file, 0, SEEK_SET) != 0 || fwrite(h, 1, sizeof h, w->file) != sizeof h ||
      fseek(w->file, 0, SEEK_END) != 0) {
    SndLog("wav sink: cannot write the header\n");
    w->stopped = 1;
  }
  fflush(w->file);
}

void WavWrite(SndSink *sink, const SndFormat &format, const uint8_t *frames, uint32_t count) {
  WavSink *w = (WavSink *)sink;
  if (w->stopped)
    return;
  if (!w->started) {
    w->format = format;
    w->started = 1;
    WavHeader(w);
  } else if (!SameFormat(w->format, format)) {
    return; /* the output refuses other formats once frames are written */
  }
  uint64_t bytes = (uint64_t)count * FrameBytes(format);
  if (w->dataBytes + bytes > kWavMaxData) {
    SndLog("wav sink: the capture is full\n");
    w->stopped = 1;
    return;
  }
  if (fwrite(frames, 1, (size_t)bytes, w->file) != bytes) {
    SndLog("wav sink: write failed\n");
    w->stopped = 1;
    return;
  }
  w->dataBytes += bytes;
}

void WavIdle(SndSink *sink) {
  WavSink *w = (WavSink *)sink;
  if (w->started)
    WavHeader(w);
}

void WavClose(SndSink *sink, const SndFormat &format) {
  WavSink *w = (WavSink *)sink;
  if (!w->started)
    w->format = format;
  WavHeader(w);
  fclose(w->file);
  FreeHeap(w, sizeof *w);
}

const SndSinkOps kWavOps = {1, WavWrite, WavIdle, WavClose};

SndSink *WavOpen(const char *path) {
  if (!*path)
    return NULL;
  WavSink *w = (WavSink *)ZeroAlloc(sizeof *w);
  if (!w)
    return NULL;
  w->base.ops = &kWavOps;
  w->file = fopen(path, "wb");
  if (!w->file) {
    SndLog("wav sink: cannot create %s (%s)\n", path, strerror(errno));
    FreeHeap(w, sizeof *w);
    return NULL;
  }
  return &w->base;
}

/* ALSA: blocking interleaved writes; the device is set up for the format of
** the frames it is given, again whenever that format changes.  A device
** that refuses a format drops frames until the format changes. */
struct AlsaSink {
  SndSink base;
  snd_pcm_t *pcm;
  SndFormat format;
  int32_t configured;
  int32_t usable;
};

void AlsaQuiet(const char *, int, const char *, int, const char *, ...) {}

void AlsaConfigure(AlsaSink *a, const SndFormat &format) {
  if (a->configured && a->usable)
    snd_pcm_drain(a->pcm);
  snd_pcm_format_t kind = format.bits == 8    ? SND_PCM_FORMAT_U8
                          : format.bits == 16 ? SND_PCM_FORMAT_S16_LE
                                              : SND_PCM_FORMAT_FLOAT_LE;
  int err = snd_pcm_set_params(a->pcm, kind, SND_PCM_ACCESS_RW_INTERLEAVED, format.channels,
                               format.frequency, 1, 100000);
  a->format = format;
  a->configured = 1;
  a->usable = err >= 0;
  if (err < 0)
    SndLog("alsa sink: %u channels %u bits %u Hz refused (%s)\n", format.channels, format.bits,
           format.frequency, snd_strerror(err));
}

void AlsaWrite(SndSink *sink, const SndFormat &format, const uint8_t *frames, uint32_t count) {
  AlsaSink *a = (AlsaSink *)sink;
  if (!a->configured || !SameFormat(a->format, format))
    AlsaConfigure(a, format);
  if (!a->usable)
    return;
  if (snd_pcm_state(a->pcm) == SND_PCM_STATE_SETUP)
    snd_pcm_prepare(a->pcm);
  uint32_t fb = FrameBytes(format);
  while (count > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(a->pcm, frames, count);
    if (n == -EAGAIN)
      continue;
    if (n < 0) {
      int err = snd_pcm_recover(a->pcm, (int)n, 1);
      if (err < 0) {
        SndLog("alsa sink: write failed (%s)\n", snd_strerror(err));
        return;
      }
      continue;
    }
    frames += (size_t)n * fb;
    count -= (uint32_t)n;
  }
}

void AlsaIdle(SndSink *sink) {
  AlsaSink *a = (AlsaSink *)sink;
  if (a->configured && a->usable)
    snd_pcm_drain(a->pcm);
}

void AlsaClose(SndSink *sink, const SndFormat &) {
  AlsaSink *a = (AlsaSink *)sink;
  AlsaIdle(sink);
  snd_pcm_close(a->pcm);
  FreeHeap(a, sizeof *a);
}

const SndSinkOps kAlsaOps = {0, AlsaWrite, AlsaIdle, AlsaClose};

SndSink *AlsaOpen(const char *device) {
  if (!*device)
    return NULL;
  AlsaSink *a = (AlsaSink *)ZeroAlloc(sizeof *a);
  if (!a)
    return NULL;
  a->base.ops = &kAlsaOps;
  /* ALSA reports a missing device on standard error; the debug channel
  ** says it instead. */
  snd_lib_error_set_handler(AlsaQuiet);
  int err = snd_pcm_open(&a->pcm, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err >= 0)
    err = snd_pcm_nonblock(a->pcm, 0);
  snd_lib_error_set_handler(NULL);
  if (err < 0) {
    SndLog("alsa sink: cannot open %s (%s)\n", device, snd_strerror(err));
    if (a->pcm)
      snd_pcm_close(a->pcm);
    FreeHeap(a, sizeof *a);
    return NULL;
  }
  return &a->base;
}

/* The sink the environment names; null when it cannot be had. */
SndSink *OpenSink(void) {
  const char *choice = getenv(SND_SINK_ENV);
  if (!choice || !*choice) {
    SndSink *alsa = AlsaOpen("default");
    return alsa ? alsa : &gNullSink;
  }
  if (strcmp(choice, "null") == 0)
    return &gNullSink;
  if (strncmp(choice, "wav:", 4) == 0)
    return WavOpen(choice + 4);
  if (strcmp(choice, "alsa") == 0)
    return AlsaOpen("default");
  if (strncmp(choice, "alsa:", 5) == 0)
    return AlsaOpen(choice + 5);
  SndLog("%s: unknown sink \"%s\"\n", SND_SINK_ENV, choice);
  return NULL;
}

}  // namespace

/* ---- Output and buffers ---------------------------------------------------- */

struct SndBuffer {
  SndOutput *output;
  SndBuffer *prev, *next;
  uint32_t flags;
  SndFormat format;
  uint32_t bytes;
  uint32_t frameBytes;
  uint32_t frames; /* whole frames in the ring */
  uint8_t *data;
  int32_t playing;
  int32_t looping;
  uint64_t position; /* play cursor in frames, 32.32 fixed point */
  int64_t queued;    /* streamed: frames committed from the cursor's frame on;
                     ** below 0 when a step of the cursor went past them */
  uint32_t frequency;
  float gain;
};

struct SndOutput {
  pthread_mutex_t lock; /* recursive */
  pthread_cond_t wake;
  pthread_t mixer;
  int32_t quit;
  int32_t holds; /* the creator's and one per buffer */
  SndSink *sink;
  SndFormat format;
  int32_t formatKept; /* the sink keeps the format of the frames written */
  SndBuffer *buffers;
  int32_t restart; /* a buffer began to play while none did: the clock starts afresh */
  void *window;
  int32_t level;
  float mix[kPeriodSamples];
  uint8_t out[kPeriodSamples * 4];
};

namespace {

void DestroyOutput(SndOutput *o) {
  pthread_cond_destroy(&o->wake);
  pthread_mutex_destroy(&o->lock);
  FreeHeap(o, sizeof *o);
}

/* Gives up one hold; the last frees the record. */
void DropHold(SndOutput *o) {
  pthread_mutex_lock(&o->lock);
  int32_t left = --o->holds;
  pthread_mutex_unlock(&o->lock);
  if (left == 0)
    DestroyOutput(o);
}

bool AnyPlaying(const SndOutput *o) {
  for (const SndBuffer *b = o->buffers; b; b = b->next)
    if (b->playing)
      return true;
  return false;
}

void ReadFrame(const SndBuffer *b, uint32_t index, float *out) {
  const uint8_t *p = b->data + (size_t)index * b->frameBytes;
  for (uint32_t c = 0; c < b->format.channels; c++) {
    if (b->format.bits == 8) {
      out[c] = ((int32_t)p[c] - 128) / 128.0f;
    } else if (b->format.bits == 16) {
      int16_t s = (int16_t)(p[2 * c] | (p[2 * c + 1] << 8));
      out[c] = s / 32768.0f;
    } else {
      memcpy(&out[c], p + 4 * c, 4);
    }
  }
}

/* Adds up to count output frames of a playing buffer into mix and advances
** its cursor; a buffer playing once stops at its ring's end.  A streamed
** ring is held at the first output frame that needs a frame not committed.
** The output frames it gave: count, unless it was held. */
uint32_t MixBuffer(SndBuffer *b, float *mix, uint32_t count, const SndFormat &format) {
  uint64_t step = ((uint64_t)b->frequency << 32) / format.frequency;
  uint64_t span = (uint64_t)b->frames << 32;
  uint32_t inCh = b->format.channels, outCh = format.channels;
  bool streamed = (b->flags & SND_BUF_STREAMED) != 0;
  float in[SND_MAX_CHANNELS], next[SND_MAX_CHANNELS];
  for (uint32_t i = 0; i < count; i++) {
    uint32_t index = (uint32_t)(b->position >> 32);
    uint32_t frac = (uint32_t)b->position;
    if (streamed) {
      /* Between frames the next one is read too, unless the ring ends
      ** there (playing once) or it is this one (a looping ring of one). */
      bool pair = frac && (index + 1 < b->frames || (b->looping && b->frames > 1));
      if (b->queued < (pair ? 2 : 1))
        return i;
    }
    ReadFrame(b, index, in);
    if (frac) {
      uint32_t j = index + 1;
      if (j >= b->frames && b->looping)
        j = 0;
      if (j < b->frames)
        ReadFrame(b, j, next);
      else
        memset(next, 0, sizeof next);
      float t = (float)frac / 4294967296.0f;
      for (uint32_t c = 0; c < inCh; c++)
        in[c] += (next[c] - in[c]) * t;
    }
    float *o = mix + (size_t)i * outCh;
    for (uint32_t c = 0; c < outCh; c++) {
      float v;
      if (inCh == outCh) {
        v = in[c];
      } else if (inCh == 1) {
        v = in[0];
      } else if (outCh == 1) {
        v = 0;
        for (uint32_t k = 0; k < inCh; k++)
          v += in[k];
        v /= (float)inCh;
      } else {
        v = c < inCh ? in[c] : 0.0f;
      }
      o[c] += v * b->gain;
    }
    uint64_t ahead = b->position + step;
    b->queued -= (int64_t)(ahead >> 32) - index;
    b->position = ahead;
    if (b->position >= span) {
      if (b->looping) {
        b->position %= span;
      } else {
        /* Committed frames past the ring's end wait at its start. */
        b->queued += (int64_t)(ahead >> 32) - b->frames;
        b->playing = 0;
        b->position = 0;
        break;
      }
    }
  }
  return count;
}

/* Mixes up to count frames into o->out in the given format: as far as the
** buffer that went on longest (so 0 when every playing buffer is held).
** The frames mixed. */
uint32_t MixPeriod(SndOutput *o, const SndFormat &format, uint32_t count) {
  memset(o->mix, 0, count * format.channels * sizeof(float));
  uint32_t mixed = 0;
  for (SndBuffer *b = o->buffers; b; b = b->next)
    if (b->playing) {
      uint32_t n = MixBuffer(b, o->mix, count, format);
      if (n > mixed)
        mixed = n;
    }
  uint32_t samples = mixed * format.channels;
  for (uint32_t i = 0; i < samples; i++) {
    float v = o->mix[i];
    if (v != v)
      v = 0.0f;
    if (format.bits == 8) {
      long s = lrintf(fminf(fmaxf(v * 128.0f, -128.0f), 127.0f));
      o->out[i] = (uint8_t)(s + 128);
    } else if (format.bits == 16) {
      long s = lrintf(fminf(fmaxf(v * 32768.0f, -32768.0f), 32767.0f));
      PutU16(o->out + 2 * i, (uint32_t)(uint16_t)(int16_t)s);
    } else {
      v = fminf(fmaxf(v, -1.0f), 1.0f);
      memcpy(o->out + 4 * i, &v, 4);
    }
  }
  return mixed;
}

int64_t Nanoseconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void SleepUntil(int64_t when) {
  struct timespec ts = {(time_t)(when / 1000000000), (long)(when % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
  }
}

void *MixerMain(void *argument) {
  SndOutput *o = (SndOutput *)argument;
  int32_t active = 0;
  int64_t base = 0;
  uint64_t framesSinceBase = 0;
  uint32_t rate = 0;
  int32_t held = 0; /* the last round found every playing buffer held */
  pthread_mutex_lock(&o->lock);
  while (!o->quit) {
    if (!AnyPlaying(o)) {
      if (active) {
        active = 0;
        pthread_mutex_unlock(&o->lock);
        o->sink->ops->idle(o->sink);
        pthread_mutex_lock(&o->lock);
      } else {
        pthread_cond_wait(&o->wake, &o->lock);
      }
      continue;
    }
    SndFormat format = o->format;
    if (o->sink->ops->keepsFirstFormat)
      o->formatKept = 1;
    if (!active || held || o->restart || format.frequency != rate) {
      /* Also when every ring was held, and when a buffer began to play
      ** while none did (the mixer may have slept through a pause): the time
      ** nothing played is no debt to catch up on. */
      o->restart = 0;
      active = 1;
      held = 0;
      rate = format.frequency;
      base = Nanoseconds();
      framesSinceBase = 0;
    }
    uint32_t count = MixPeriod(o, format, format.frequency / 100);
    if (count == 0) {
      /* Every playing ring waits for frames: a commit, a play, a stop or
      ** the end wakes the mixer. */
      held = 1;
      pthread_cond_wait(&o->wake, &o->lock);
      continue;
    }
    pthread_mutex_unlock(&o->lock);
    o->sink->ops->write(o->sink, format, o->out, count);
    /* Keep to the clock; after a stall of more than 200 ms start afresh
    ** rather than rush to catch up. */
    framesSinceBase += count;
    int64_t target = base + (int64_t)(framesSinceBase * 1000000000ull / rate);
    int64_t now = Nanoseconds();
    if (now > target + 200000000) {
      base = now;
      framesSinceBase = 0;
    } else if (target > now) {
      SleepUntil(target);
    }
    pthread_mutex_lock(&o->lock);
  }
  pthread_mutex_unlock(&o->lock);
  return NULL;
}

}  // namespace

int32_t SndOutputCreate(SndOutput **out) {
  if (!out)
    return SND_E_INVALIDPARAM;
  *out = NULL;
  SndOutput *o = (SndOutput *)ZeroAlloc(sizeof *o);
  if (!o)
    return SND_E_OUTOFMEMORY;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&o->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  pthread_cond_init(&o->wake, NULL);
  o->holds = 1;
  o->format = kDefaultFormat;
  o->sink = OpenSink();
  if (!o->sink) {
    DestroyOutput(o);
    return SND_E_NODRIVER;
  }
  if (pthread_create(&o->mixer, NULL, MixerMain, o) != 0) {
    o->sink->ops->close(o->sink, o->format);
    DestroyOutput(o);
    return SND_E_GENERIC;
  }
  *out = o;
  return SND_OK;
}

void SndOutputRelease(SndOutput *o) {
  if (!o)
    return;
  pthread_mutex_lock(&o->lock);
  o->quit = 1;
  pthread_cond_signal(&o->wake);
  pthread_mutex_unlock(&o->lock);
  pthread_join(o->mixer, NULL);
  o->sink->ops->close(o->sink, o->format);
  o->sink = &gNullSink;
  DropHold(o);
}

void *SndForegroundWindow(void) { return NULL; }

int32_t SndOutputSetLevel(SndOutput *o, void *window, int32_t level) {
  if (!o || level < 1 || level > 4)
    return SND_E_INVALIDPARAM;
  pthread_mutex_lock(&o->lock);
  o->window = window;
  o->level = level;
  pthread_mutex_unlock(&o->lock);
  return SND_OK;
}

int32_t SndBufferCreate(SndOutput *o, uint32_t flags, uint32_t bytes, const SndFormat *format,
                        SndBuffer **out) {
  if (!o || !out)
    return SND_E_INVALIDPARAM;
  *out = NULL;
  bool primary = (flags & SND_BUF_PRIMARY) != 0;
  if (primary && bytes != 0)
    return SND_E_INVALIDPARAM;
  if (!primary) {
    if (!ValidFormat(format))
      return SND_E_BADFORMAT;
    if (bytes < SND_BYTES_MIN || bytes > SND_BYTES_MAX || bytes < FrameBytes(*format))
      return SND_E_INVALIDPARAM;
  }
  SndBuffer *b = (SndBuffer *)ZeroAlloc(sizeof *b);
  if (!b)
    return SND_E_OUTOFMEMORY;
  if (!primary) {
    b->data = (uint8_t *)ZeroAlloc(bytes);
    if (!b->data) {
      FreeHeap(b, sizeof *b);
      return SND_E_OUTOFMEMORY;
    }
    b->format = *format;
    b->bytes = bytes;
    b->frameBytes = FrameBytes(*format);
    b->frames = bytes / b->frameBytes;
    b->frequency = format->frequency;
  }
  b->output = o;
  b->flags = flags;
  b->gain = 1.0f;
  pthread_mutex_lock(&o->lock);
  b->next = o->buffers;
  if (o->buffers)
    o->buffers->prev = b;
  o->buffers = b;
  o->holds++;
  pthread_mutex_unlock(&o->lock);
  *out = b;
  return SND_OK;
}

void SndBufferRelease(SndBuffer *b) {
  if (!b)
    return;
  SndOutput *o = b->output;
  pthread_mutex_lock(&o->lock);
  pthread_cond_signal(&o->wake);
  if (b->prev)
    b->prev->next = b->next;
  else
    o->buffers = b->next;
  if (b->next)
    b->next->prev = b->prev;
  pthread_mutex_unlock(&o->lock);
  FreeHeap(b->data, b->bytes);
  FreeHeap(b, sizeof *b);
  DropHold(o);
}

int32_t SndBufferSetFormat(SndBuffer *b, const SndFormat *format) {
  if (!b)
    return SND_E_INVALIDPARAM;
  if (!(b->flags & SND_BUF_PRIMARY))
    return SND_E_INVALIDCALL;
  if (!ValidFormat(format))
    return SND_E_BADFORMAT;
  SndOutput *o = b->output;
  int32_t code = SND_OK;
  pthread_mutex_lock(&o->lock);
  if (!SameFormat(o->format, *format)) {
    if (o->formatKept)
      code = SND_E_INVALIDCALL;
    else
      o->format = *format;
  }
  pthread_mutex_unlock(&o->lock);
  return code;
}

int32_t SndBufferLock(SndBuffer *b, uint32_t offset, uint32_t bytes, void **data) {
  if (!b || !data || !b->data || bytes == 0 || offset >= b->bytes || bytes > b->bytes - offset)
    return SND_E_INVALIDPARAM;
  pthread_mutex_lock(&b->output->lock);
  *data = b->data + offset;
  return SND_OK;
}

int32_t SndBufferUnlock(SndBuffer *b) {
  if (!b || !b->data)
    return SND_E_INVALIDPARAM;
  pthread_mutex_unlock(&b->output->lock);
  return SND_OK;
}

int32_t SndBufferGetPosition(SndBuffer *b, uint32_t *play, uint32_t *queued) {
  if (!b || !play || !b->data)
    return SND_E_INVALIDPARAM;
  pthread_mutex_lock(&b->output->lock);
  *play = (uint32_t)(b->position >> 32) * b->frameBytes;
  if (queued)
    *queued = b->queued > 0 ? (uint32_t)b->queued * b->frameBytes : 0;
  pthread_mutex_unlock(&b->output->lock);
  return SND_OK;
}

int32_t SndBufferSetPosition(SndBuffer *b, uint32_t play) {
  if (!b || !b->data || play >= b->bytes)
    return SND_E_INVALIDPARAM;
  uint32_t frame = play / b->frameBytes;
  if (frame >= b->frames)
    frame = 0;
  pthread_mutex_lock(&b->output->lock);
  b->position = (uint64_t)frame << 32;
  b->queued = 0;
  pthread_mutex_unlock(&b->output->lock);
  return SND_OK;
}

int32_t SndBufferCommit(SndBuffer *b, uint32_t bytes) {
  if (!b || !b->data)
    return SND_E_INVALIDPARAM;
  if (!(b->flags & SND_BUF_STREAMED))
    return SND_E_INVALIDCALL;
  int64_t frames = bytes / b->frameBytes;
  int32_t code = SND_OK;
  SndOutput *o = b->output;
  pthread_mutex_lock(&o->lock);
  if (b->queued + frames > (int64_t)b->frames) {
    code = SND_E_INVALIDPARAM;
  } else if (frames) {
    b->queued += frames;
    pthread_cond_signal(&o->wake);
  }
  pthread_mutex_unlock(&o->lock);
  return code;
}

int32_t SndBufferPlay(SndBuffer *b, int32_t looping) {
  if (!b || !b->data)
    return SND_E_INVALIDCALL;
  SndOutput *o = b->output;
  pthread_mutex_lock(&o->lock);
  b->looping = looping != 0;
  if (!b->playing) {
    if (!AnyPlaying(o))
      o->restart = 1;
    b->playing = 1;
    pthread_cond_signal(&o->wake);
  }
  pthread_mutex_unlock(&o->lock);
  return SND_OK;
}

int32_t SndBufferStop(SndBuffer *b) {
  if (!b || !b->data)
    return SND_E_INVALIDCALL;
  pthread_mutex_lock(&b->output->lock);
  b->playing = 0;
  pthread_cond_signal(&b->output->wake);
  pthread_mutex_unlock(&b->output->lock);
  return SND_OK;
}

int32_t SndBufferGetStatus(SndBuffer *b, uint32_t *status) {
  if (!b || !status)
    return SND_E_INVALIDPARAM;
  pthread_mutex_lock(&b->output->lock);
  *status = b->playing ? SND_STATUS_PLAYING | (b->looping ? SND_STATUS_LOOPING : 0u) : 0u;
  pthread_mutex_unlock(&b->output->lock);
  return SND_OK;
}

int32_t SndBufferSetFrequency(SndBuffer *b, uint32_t frequency) {
  if (!b)
    return SND_E_INVALIDPARAM;
  if (!(b->flags & SND_BUF_CTRLFREQ) || !b->data)
    return SND_E_CONTROLUNAVAIL;
  if (frequency < SND_FREQ_MIN || frequency > SND_FREQ_MAX)
    return SND_E_INVALIDPARAM;
  pthread_mutex_lock(&b->output->lock);
  b->frequency = frequency;
  pthread_mutex_unlock(&b->output->lock);
  return SND_OK;
}

int32_t SndBufferSetVolume(SndBuffer *b, int32_t attenuation) {
  if (!b)
    return SND_E_INVALIDPARAM;
  if (!(b->flags & SND_BUF_CTRLVOLUME) || !b->data)
    return SND_E_CONTROLUNAVAIL;
  if (attenuation < SND_VOLUME_MIN || attenuation > SND_VOLUME_MAX)
    return SND_E_INVALIDPARAM;
  float gain = attenuation == SND_VOLUME_MIN ? 0.0f : (float)pow(10.0, attenuation / 2000.0);
  pthread_mutex_lock(&b->output->lock);
  b->gain = gain;
  pthread_mutex_unlock(&b->output->lock);
  return SND_OK;
}
