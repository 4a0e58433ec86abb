/*
** Audio output: devices, sound handles, the ring fill and the playback
** thread (see audio.h).  The sound output underneath is audiosink.h.
**
** Every handle field is guarded by its device's lock; the playback thread
** holds it for a whole cycle and sleeps 20 ms between cycles without it.
** The handle operations take it inside a checkpoint frame of their own
** with the unlock armed, so a raise (out of memory, a thread the system
** refuses) never leaves the device locked.
**
** A handle's ring is streamed: every fill commits the frames it wrote, and
** the mixer plays nothing else.  However late this thread is scheduled, the
** ring then waits at the write cursor rather than play its old frames, so
** the playback stays the clip's frames in turn.
*/
#include "brevik/audio.h"

#include <math.h>
#include <string.h>

#include "audiosink.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/sysinfo.h"

struct OPAL_AudioDevice {
  SndOutput *sound;
  MTLock lock;         /* guards everything below and every handle */
  MTThread thread;     /* the playback thread of the last run, or null */
  Ord playing;         /* handles in state playing */
  Ord paused;          /* handles in state paused */
  void *window;        /* the window of the last cooperative level */
  int32_t playingFlag; /* 1 while the playback thread runs */
  uint32_t startTime;  /* MSRuntime when the current run started */
  uint32_t timeLimit;  /* milliseconds, 0 none */
  int32_t quit;        /* the device is closing: the thread ends */
};

struct OPAL_AudioHandle {
  SndBuffer *buffer;    /* the ring, null once stopped */
  int32_t loopPlay;     /* the ring runs in looping mode */
  uint32_t writeCursor; /* where the next fill begins */
  int32_t endOfStream;  /* the clip delivered its last frame */
  int32_t loop;         /* the clip restarts when it ends */
  int32_t freeWhenDone;
  int32_t forward;      /* 1 forwards, 0 backwards */
  int32_t state;
  Audio clip;
  OPAL_AudioDevice *device;
  SndFormat format;     /* the clip's */
  uint32_t frameBytes;
  uint32_t ring;        /* ring bytes: 32 KB in whole frames */
  uint32_t seekFrame;   /* where the last seek went */
  int32_t primed;       /* the ring holds the seek's fill, not yet played */
  int32_t lastLap;      /* 0; 1 playing its last lap once; 2 paused in it;
                        ** 3 waiting for the play cursor to come round */
  uint32_t tailZone;    /* lastLap 3: the play cursor when it began */
  int32_t collected;    /* to be stopped at the end of this cycle */
};

namespace {

const uint32_t kRingBytes = 0x8000;
const uint32_t kAhead = 0x4000;  /* fill up to half a ring ahead of play */
const uint32_t kMinFill = 0xCCC; /* fill no less than this */
const int32_t kCycleMs = 20;
const int32_t kStaticPollMs = 100;

/* ---- Result names -------------------------------------------------------- */

struct ResultName {
  int32_t code;
  const char *text;
};

const ResultName kResultNames[] = {
    {SND_E_NOVIRTUALIZATION,
     "The buffer was created, but another 3D algorithm was put in place of the one asked for."},
    {SND_E_ACCESSDENIED, "The request failed because access was denied."},
    {SND_E_ALLOCATED,
     "The request failed because resources it needs, such as a priority level, are already in "
     "use by another caller."},
    {SND_E_ALREADYINIT, "The object is already initialized."},
    {SND_E_BADFORMAT, "The wave format asked for is not supported."},
    {SND_E_BADSENDBUFFER, "The identifier given for a mix-in buffer does not name a valid one."},
    {SND_E_BUFFERLOST, "The buffer memory has been lost and must be restored."},
    {SND_E_BUFFERTOOSMALL, "The buffer is too small for effects processing."},
    {SND_E_CONTROLUNAVAIL,
     "The buffer control (volume, frequency and so on) asked for is not available."},
    {SND_E_VERSIONREQUIRED, "The function needs a newer version of the sound object."},
    {SND_E_FXUNAVAILABLE,
     "The effects asked for could not be found on the system, or are in the wrong order or "
     "place."},
    {SND_E_GENERIC, "An undetermined error occurred inside the sound system."},
    {SND_E_INVALIDCALL, "This function is not valid for the current state of this object."},
    {SND_E_INVALIDPARAM, "An invalid parameter was passed to the returning function."},
    {SND_E_NODRIVER, "No sound driver is available for use."},
    {SND_E_NOINTERFACE, "The requested interface is not supported by the object."},
    {SND_E_OBJECTNOTFOUND, "The requested object was not found."},
    {SND_E_OTHERHASPRIO, "Another application has a higher priority level."},
    {SND_E_OUTOFMEMORY, "There was not enough memory to complete the request."},
    {SND_E_PRIOLEVELNEEDED, "The caller does not have the priority level this function needs."},
    {SND_E_SENDLOOP, "A loop of effect sends was found: a buffer would send to itself."},
    {SND_E_UNINITIALIZED, "The sound object has not been initialized."},
    {SND_E_UNSUPPORTED, "The function called is not supported at this time."},
};

const char *ResultText(int32_t code) {
  for (const ResultName &r : kResultNames)
    if (r.code == code)
      return r.text;
  return "unknown error";
}

/* A failed code of the sound output is logged as "<operation> : <code>
** (<text>)" on the channel "dsound".  The code. */
int32_t Checked(const char *operation, int32_t code) {
  if (code != SND_OK)
    SndLog("%s : %x (%s)\n", operation, (unsigned)code, ResultText(code));
  return code;
}

/* ---- The clip's methods ---------------------------------------------------- */

SndFormat ClipFormat(Audio clip) {
  AudioMetrics m;
  memset(&m, 0, sizeof m);
  XCOM_METHOD(clip, AUDIO_SLOT_METRICS, AudioMetricsFunc)(clip, &m);
  SndFormat f = {m.channels, m.bits, m.frequency};
  return f;
}

uint32_t ClipSize(Audio clip) {
  return XCOM_METHOD(clip, AUDIO_SLOT_BYTESIZE, AudioCountFunc)(clip);
}
uint32_t ClipTell(Audio clip) { return XCOM_METHOD(clip, AUDIO_SLOT_TELL, AudioCountFunc)(clip); }
void ClipSeek(Audio clip, uint32_t frame) {
  XCOM_METHOD(clip, AUDIO_SLOT_SEEK, AudioSeekFunc)(clip, frame);
}

/* Reads up to count frames; the frames delivered (0 on a failure). */
uint32_t ClipRead(Audio clip, uint32_t count, void *to, uint32_t *end) {
  uint32_t n = count;
  *end = 0;
  if (XCOM_METHOD(clip, AUDIO_SLOT_READ, AudioReadFunc)(clip, &n, to, end) < 0)
    return 0;
  return n;
}

/* ---- Filling the ring ------------------------------------------------------- */

void ReverseFrames(uint8_t *frames, uint32_t count, uint32_t frameBytes) {
  uint8_t t[SND_MAX_CHANNELS * 4];
  for (uint32_t i = 0, j = count; i + 1 < j; i++) {
    j--;
    memcpy(t, frames + (size_t)i * frameBytes, frameBytes);
    memcpy(frames + (size_t)i * frameBytes, frames + (size_t)j * frameBytes, frameBytes);
    memcpy(frames + (size_t)j * frameBytes, t, frameBytes);
  }
}

/* One read of up to wanted frames into to, in the handle's direction; the
** frames delivered.  Sets the end of the stream as the clip ends.  What the
** read leaves of the wanted frames is zero, in both directions. */
uint32_t ReadFrames(OPAL_AudioHandle *h, uint8_t *to, uint32_t wanted) {
  uint32_t end;
  if (h->forward) {
    uint32_t n = ClipRead(h->clip, wanted, to, &end);
    if (end)
      h->endOfStream = 1;
    return n;
  }
  uint32_t p = ClipTell(h->clip), from = 0, n = 0;
  if (wanted < p) {
    from = p - wanted;
    n = wanted;
  } else if (p > 0) {
    n = p;
    h->endOfStream = 1;
  } else if (h->loop) {
    uint32_t total = ClipSize(h->clip) / h->frameBytes;
    if (total > wanted) {
      from = total - wanted;
      n = wanted;
    } else {
      n = total;
      h->endOfStream = 1;
    }
  } else {
    h->endOfStream = 1;
  }
  if (n) {
    ClipSeek(h->clip, from);
    n = ClipRead(h->clip, n, to, &end);
    ClipSeek(h->clip, from);
    ReverseFrames(to, n, h->frameBytes);
  }
  memset(to + (size_t)n * h->frameBytes, 0, (size_t)(wanted - n) * h->frameBytes);
  return n;
}

/* Fills count bytes of the ring from start, the end of the frames committed
** so far, and commits the clip frames put there (*written bytes).  A failure
** of the ring is logged and returned. */
int32_t Fill(OPAL_AudioHandle *h, uint32_t start, uint32_t count, uint32_t *written) {
  SndLog("[%05d] - [%05d] size %d EOS (%d)\n", (int)start, (int)(start + count), (int)count,
         (int)h->endOfStream);
  *written = 0;
  if (h->endOfStream || count == 0)
    return 0;
  void *ring;
  int32_t code = Checked("Lock", SndBufferLock(h->buffer, 0, h->ring, &ring));
  if (code != SND_OK)
    return code;
  uint8_t *region = (uint8_t *)ring + start;
  uint32_t fb = h->frameBytes, wanted = count / fb;
  uint32_t done = wanted ? ReadFrames(h, region, wanted) : 0;
  if (h->loop && h->endOfStream) {
    /* Start again at the beginning, as often as the region needs. */
    for (;;) {
      ClipSeek(h->clip, 0);
      h->endOfStream = 0;
      if (done >= wanted)
        break;
      uint32_t more = ReadFrames(h, region + (size_t)done * fb, wanted - done);
      done += more;
      if (!more || !h->endOfStream)
        break;
    }
    h->endOfStream = 0;
  }
  *written = done * fb;
  Checked("Commit", SndBufferCommit(h->buffer, *written));
  return Checked("UnLock", SndBufferUnlock(h->buffer));
}

/* Seeks the clip to frame and refills the whole ring from there, the play
** cursor at 0; the fill's failure. */
int32_t Prime(OPAL_AudioHandle *h, uint32_t frame, int32_t fill) {
  ClipSeek(h->clip, frame);
  h->seekFrame = frame;
  h->endOfStream = 0;
  h->writeCursor = 0;
  h->lastLap = 0;
  h->primed = 0;
  Checked("SetCurrentPosition", SndBufferSetPosition(h->buffer, 0));
  if (!fill)
    return SND_OK;
  uint32_t written;
  int32_t code = Fill(h, 0, h->ring, &written);
  h->writeCursor = written % h->ring;
  h->primed = code == SND_OK;
  return code;
}

int32_t RingPlaying(OPAL_AudioHandle *h) {
  uint32_t status = 0;
  SndBufferGetStatus(h->buffer, &status);
  return (status & SND_STATUS_PLAYING) != 0;
}

/* ---- Stopping and the playback thread --------------------------------------- */

void ReleaseRing(OPAL_AudioHandle *h) {
  if (!h->buffer)
    return;
  Checked("Stop", SndBufferStop(h->buffer));
  SndBufferRelease(h->buffer);
  h->buffer = NULL;
}

/* Stops a handle (device locked): it leaves the lists and gives its ring
** back; then it is freed, or made idle and forwards. */
void StopLocked(OPAL_AudioHandle *h) {
  OPAL_AudioDevice *d = h->device;
  OrdRemoveElt(&d->playing, h);
  OrdRemoveElt(&d->paused, h);
  ReleaseRing(h);
  if (h->freeWhenDone) {
    FreeHeap(h, sizeof *h);
  } else {
    h->state = OPAL_AUDIO_IDLE;
    h->forward = 1;
  }
}

/* Keeps the ring filled up to half a ring ahead of the play cursor: the
** frames committed and not yet played are what lies ahead. */
void Feed(OPAL_AudioHandle *h) {
  uint32_t play, queued;
  if (Checked("GetCurrentPosition", SndBufferGetPosition(h->buffer, &play, &queued)))
    return;
  uint32_t ring = h->ring, w = h->writeCursor;
  if (ring - queued <= kAhead)
    return;
  uint32_t room = kAhead - queued;
  if (room <= kMinFill)
    return;
  uint32_t target = (w + room) % ring;
  uint32_t written = 0, more = 0;
  int32_t code;
  if (w < target) {
    code = Fill(h, w, target - w, &written);
  } else {
    code = Fill(h, w, ring - w, &written);
    if (code == SND_OK && !h->endOfStream && written == ring - w) {
      code = Fill(h, 0, target, &more);
      written += more;
    }
  }
  Checked("DSound_FillBuffer", code);
  h->writeCursor = (w + written) % ring;
}

void PlayRing(OPAL_AudioHandle *h, int32_t looping) {
  Checked("Play", SndBufferPlay(h->buffer, looping));
}

/* Zeroes the ring from one byte offset up to another (device locked). */
void SilenceRing(OPAL_AudioHandle *h, uint32_t from, uint32_t to) {
  void *ring;
  if (to <= from || SndBufferLock(h->buffer, 0, h->ring, &ring) != SND_OK)
    return;
  memset((uint8_t *)ring + from, 0, to - from);
  SndBufferUnlock(h->buffer);
}

/* Plays the ring once to its end.  Once the ring no longer loops (looping,
** it could play them and go round to frames never committed), the frames
** from the write cursor on are silenced and committed.  A write cursor at 0
** has the frames end at the ring's end: with nothing queued once the ring
** plays once, everything has been played, or the ring went round past the
** end while this thread was late and waits at its start; it stops. */
void StartLastLap(OPAL_AudioHandle *h) {
  uint32_t w = h->writeCursor;
  h->loopPlay = 0;
  h->lastLap = 1;
  h->primed = 0;
  SndLog("@@ PLAY LAST\n");
  PlayRing(h, 0);
  if (w != 0) {
    SilenceRing(h, w, h->ring);
    Checked("Commit", SndBufferCommit(h->buffer, h->ring - w));
    return;
  }
  uint32_t play = 0, queued = 0;
  SndBufferGetPosition(h->buffer, &play, &queued);
  if (queued == 0) {
    SndLog("@@ PLAYED\n");
    Checked("Stop", SndBufferStop(h->buffer));
  }
}

void KeepLooping(OPAL_AudioHandle *h, int32_t ringPlaying) {
  if (ringPlaying)
    return;
  SndLog("@@ PLAY!\n");
  h->loopPlay = 1;
  h->primed = 0;
  PlayRing(h, 1);
}

/*
** The last lap.  Once the stream has ended, the ring plays once up to its
** end and stops there.  The frames still to be played, those queued, run
** from the play cursor P to the write cursor W.  When they do not wrap past
** the ring's end (P <= W, or W = 0: they end at the ring's end) the ring
** after W is silenced and the lap starts at once.  When they wrap, the ring
** loops on until P has come round below the point where it was (it waits at
** W should it get there first); then the lap starts.  So neither the
** clip's tail is cut off nor old frames of the ring are heard.
*/
void MaybeLastLap(OPAL_AudioHandle *h, int32_t ringPlaying) {
  if (h->lastLap == 2) {
    SndLog("@@ PLAY LAST\n");
    h->lastLap = 1;
    PlayRing(h, 0);
    return;
  }
  uint32_t play = 0, queued = 0, w = h->writeCursor;
  SndBufferGetPosition(h->buffer, &play, &queued);
  if (h->lastLap == 0 && w != 0 && queued > 0 && play > w) {
    h->tailZone = play;
    h->lastLap = 3;
  }
  if (h->lastLap == 3 && play >= h->tailZone) {
    KeepLooping(h, ringPlaying);
    return;
  }
  StartLastLap(h);
}

/* Starts, restarts or ends the ring of a playing handle. */
void Kick(OPAL_AudioHandle *h) {
  int32_t playing = RingPlaying(h);
  if (!playing) {
    if (!h->endOfStream)
      KeepLooping(h, 0);
    else if (h->lastLap == 1)
      h->collected = 1;
    else
      MaybeLastLap(h, 0);
  } else if (h->loopPlay && h->endOfStream) {
    MaybeLastLap(h, 1);
  }
}

int32_t PlaybackThread(MTThread, void *argument) {
  OPAL_AudioDevice *d = (OPAL_AudioDevice *)argument;
  for (;;) {
    MTLockLock(d->lock);
    if (d->quit) {
      d->playingFlag = 0;
      MTLockUnlock(d->lock);
      return 0;
    }
    if (d->timeLimit && (uint32_t)MSRuntime() - d->startTime > d->timeLimit) {
      SndLog("@@ TIME OUT!\n");
      while (d->playing.count)
        StopLocked((OPAL_AudioHandle *)d->playing.elements[d->playing.count - 1]);
    }
    for (uint32_t i = 0; i < d->playing.count; i++) {
      OPAL_AudioHandle *h = (OPAL_AudioHandle *)d->playing.elements[i];
      if (!h->endOfStream)
        Feed(h);
    }
    for (uint32_t i = 0; i < d->playing.count; i++)
      Kick((OPAL_AudioHandle *)d->playing.elements[i]);
    for (uint32_t i = d->playing.count; i-- > 0;) {
      OPAL_AudioHandle *h = (OPAL_AudioHandle *)d->playing.elements[i];
      if (h->collected) {
        h->collected = 0;
        StopLocked(h);
        SndLog("@@ STOP!\n");
      }
    }
    if (d->playing.count == 0) {
      SndLog("@@ STOP THREAD!\n");
      d->timeLimit = 0;
      d->playingFlag = 0;
      MTLockUnlock(d->lock);
      return 0;
    }
    MTLockUnlock(d->lock);
    MSSleep(kCycleMs);
  }
}

/* Starts the playback thread unless it runs (device locked).  Raises as
** MTThreadCreate and MTThreadRun do. */
void StartThreadLocked(OPAL_AudioDevice *d) {
  if (d->playingFlag)
    return;
  if (d->thread) {
    MTThreadDestroy(d->thread);
    d->thread = NULL;
  }
  d->thread = MTThreadCreate(PlaybackThread, d, MT_PRIORITY_NORMAL);
  MTThreadRun(d->thread);
  d->playingFlag = 1;
  d->startTime = (uint32_t)MSRuntime();
}

/* Ends the playback thread of a closing device. */
void EndThread(OPAL_AudioDevice *d) {
  MTLockLock(d->lock);
  d->quit = 1;
  MTThread thread = d->thread;
  d->thread = NULL;
  MTLockUnlock(d->lock);
  if (thread) {
    MTThreadWait(thread);
    MTThreadDestroy(thread);
  }
}

/* ---- Common steps of the exports ------------------------------------------ */

void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

/* Runs op(arg) with the device locked, in a frame of its own; op's result,
** or the code of a failure raised inside it. */
KxResult WithLock(OPAL_AudioDevice *d, KxResult (*op)(void *), void *arg) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MTLockLock(d->lock);
  CkptArm1(1, UnlockArm, d->lock);
  KxResult code = op(arg);
  CkptEnd();
  return code;
}

/* Moves a handle to the playing list (once) and makes it playing. */
void ToPlaying(OPAL_AudioHandle *h) {
  OPAL_AudioDevice *d = h->device;
  if (OrdLookup(&d->playing, h, NULL) < 0)
    OrdAppend(&d->playing, h);
  OrdRemoveElt(&d->paused, h);
  h->state = OPAL_AUDIO_PLAYING;
}

void CooperativeLevel(OPAL_AudioDevice *d) {
  void *window = SndForegroundWindow();
  if (window == d->window)
    return;
  d->window = window;
  Checked("SetCooperativeLevel", SndOutputSetLevel(d->sound, window, SND_LEVEL_PRIORITY));
}

/* Makes the primary buffer and gives it format; null when it cannot be
** made (logged).  A refused format is only logged. */
SndBuffer *SetOutputFormat(OPAL_AudioDevice *d, const SndFormat &format) {
  SndBuffer *primary = NULL;
  if (Checked("CreateSoundBuffer", SndBufferCreate(d->sound, SND_BUF_PRIMARY, 0, NULL, &primary)))
    return NULL;
  Checked("SetFormat", SndBufferSetFormat(primary, &format));
  return primary;
}

void ReleaseBufferArm(void *buffer) { SndBufferRelease((SndBuffer *)buffer); }
void ReleaseOutputArm(void *output) { SndOutputRelease((SndOutput *)output); }

}  // namespace

/* ---- Devices ----------------------------------------------------------------- */

OPAL_AudioDevice *OPAL_AudioDeviceOpen(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OPAL_AudioDevice *d = (OPAL_AudioDevice *)StdAlloc(sizeof *d);
  CkptArm2PS(0, StdFreeArm, d, sizeof *d);
  if (Checked("DirectSoundCreate", SndOutputCreate(&d->sound))) {
    FreeHeap(d, sizeof *d);
    CkptEnd();
    return NULL;
  }
  CkptArm1(0, ReleaseOutputArm, d->sound);
  d->window = SndForegroundWindow();
  Checked("SetCooperativeLevel", SndOutputSetLevel(d->sound, d->window, SND_LEVEL_NORMAL));
  d->lock = MTCreateLock();
  CkptEnd();
  return d;
}

KxResult OPAL_AudioDeviceClose(OPAL_AudioDevice *d) {
  if (!d)
    return KXe_FAILED;
  EndThread(d);
  OrdFree(&d->playing);
  OrdFree(&d->paused);
  MTDestroyLock(d->lock);
  SndOutputRelease(d->sound);
  FreeHeap(d, sizeof *d);
  return 0;
}

OPAL_AudioHandle *OPAL_AudioDeviceHandle(OPAL_AudioDevice *d, Audio clip) {
  if (!d || !clip)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTLockLock(d->lock);
  CkptArm1(1, UnlockArm, d->lock);
  CooperativeLevel(d);
  SndFormat f = ClipFormat(clip);
  SndLog("[Handle] channels %u type %u frequency %u\n", f.channels, f.bits, f.frequency);
  SndBuffer *primary = SetOutputFormat(d, f);
  if (!primary) {
    CkptEnd();
    return NULL;
  }
  CkptArm1(1, ReleaseBufferArm, primary);
  uint32_t fb = f.channels * f.bits / 8;
  uint32_t ring = fb ? kRingBytes - kRingBytes % fb : kRingBytes;
  SndBuffer *buffer = NULL;
  const uint32_t flags =
      SND_BUF_CTRLFREQ | SND_BUF_CTRLVOLUME | SND_BUF_GLOBALFOCUS | SND_BUF_PRECISEPOS |
      SND_BUF_STREAMED;
  if (Checked("CreateSoundBuffer", SndBufferCreate(d->sound, flags, ring, &f, &buffer))) {
    CkptEnd();
    return NULL;
  }
  CkptArm1(0, ReleaseBufferArm, buffer);
  OPAL_AudioHandle *h = (OPAL_AudioHandle *)StdAlloc(sizeof *h);
  h->buffer = buffer;
  h->forward = 1;
  h->state = OPAL_AUDIO_IDLE;
  h->clip = clip;
  h->device = d;
  h->format = f;
  h->frameBytes = fb;
  h->ring = ring;
  CkptEnd();
  return h;
}

int32_t OPAL_AudioDevicePlaying(OPAL_AudioDevice *d) {
  if (!d)
    return 0;
  MTLockLock(d->lock);
  int32_t playing = d->playingFlag;
  MTLockUnlock(d->lock);
  return playing;
}

KxResult OPAL_AudioDevicePlayStatic(OPAL_AudioDevice *d, uint32_t bits, uint32_t channels,
                                    uint32_t frequency, uint32_t byteSize, const void *data) {
  if (!d)
    return 0;
  CooperativeLevel(d);
  SndFormat f = {channels, bits, frequency};
  uint32_t fb = channels * bits / 8;
  SndLog("nChannels %d nSamplesPerSec %d wBitsPerSample %d nBlockAlign %d nAvgBytesPerSec %d\n",
         (int)channels, (int)frequency, (int)bits, (int)fb, (int)(frequency * fb));
  SndBuffer *primary = SetOutputFormat(d, f);
  if (!primary)
    return KXe_FAILED;
  SndBuffer *buffer = NULL;
  const uint32_t flags = SND_BUF_STATIC | SND_BUF_GLOBALFOCUS | SND_BUF_PRECISEPOS;
  int32_t code = data ? SndBufferCreate(d->sound, flags, byteSize, &f, &buffer)
                      : SND_E_INVALIDPARAM;
  if (Checked("CreateSoundBuffer", code)) {
    SndBufferRelease(primary);
    return KXe_FAILED;
  }
  void *to;
  code = SndBufferLock(buffer, 0, byteSize, &to);
  if (code == SND_OK) {
    memcpy(to, data, byteSize);
    Checked("UnLock", SndBufferUnlock(buffer));
  } else {
    Checked("Lock", code);
  }
  Checked("SetCurrentPosition", SndBufferSetPosition(buffer, 0));
  Checked("Play", SndBufferPlay(buffer, 0));
  uint32_t status;
  do {
    MSSleep(kStaticPollMs);
    status = 0;
    SndBufferGetStatus(buffer, &status);
  } while (status & SND_STATUS_PLAYING);
  SndBufferRelease(buffer);
  SndBufferRelease(primary);
  return 0;
}

KxResult OPAL_AudioDeviceStopAll(OPAL_AudioDevice *d) {
  if (!d)
    return KXe_FAILED;
  return WithLock(
      d,
      [](void *arg) -> KxResult {
        OPAL_AudioDevice *dev = (OPAL_AudioDevice *)arg;
        while (dev->playing.count)
          StopLocked((OPAL_AudioHandle *)dev->playing.elements[0]);
        while (dev->paused.count)
          StopLocked((OPAL_AudioHandle *)dev->paused.elements[0]);
        return 0;
      },
      d);
}

KxResult OPALaudio_AudioOp(OPAL_AudioDevice *, int32_t, void *) { return 0; }

/* ---- Handles ------------------------------------------------------------------ */

namespace {

struct HandleArg {
  OPAL_AudioHandle *h;
  double value;
  int64_t number;
  int32_t needsRing; /* the operation needs the handle's ring */
  KxResult (*op)(HandleArg *arg);
};

KxResult RunHandleOp(void *p) {
  HandleArg *a = (HandleArg *)p;
  if (a->needsRing && !a->h->buffer)
    return KXe_FAILED;
  return a->op(a);
}

/* Runs op on the handle with its device locked; 0x80000000 for null, and
** when op needs the ring and the handle has none. */
KxResult OnHandle(OPAL_AudioHandle *h, int32_t needsRing, KxResult (*op)(HandleArg *),
                  double value = 0, int64_t number = 0) {
  if (!h)
    return KXe_FAILED;
  HandleArg arg = {h, value, number, needsRing, op};
  return WithLock(h->device, RunHandleOp, &arg);
}

/* A control's result: 0, or 0x80000000 with the failure logged. */
KxResult ControlResult(const char *operation, int32_t code) {
  return Checked(operation, code) == SND_OK ? 0 : KXe_FAILED;
}

}  // namespace

KxResult OPAL_AudioHandleSetOffset(OPAL_AudioHandle *handle, double seconds) {
  return OnHandle(
      handle, 1,
      [](HandleArg *a) -> KxResult {
        OPAL_AudioHandle *h = a->h;
        double t = a->value > 0 ? a->value : 0.0; /* negative (or NaN) times count as 0 */
        double offset = (double)h->frameBytes * trunc((double)h->format.frequency * t);
        double size = (double)ClipSize(h->clip);
        if (h->loop && size > 0)
          offset = fmod(offset, size);
        if (!(offset < size)) {
          SndLog("time is out of range = %f.\n", t);
          return KXe_FAILED;
        }
        return ControlResult("SetOffset",
                             Prime(h, (uint32_t)offset / h->frameBytes, !RingPlaying(h)));
      },
      seconds);
}

KxResult OPAL_AudioHandleFree(OPAL_AudioHandle *handle) {
  return OnHandle(handle, 0, [](HandleArg *a) -> KxResult {
    a->h->freeWhenDone = 1;
    StopLocked(a->h);
    return 0;
  });
}

KxResult OPAL_AudioHandlePlay(OPAL_AudioHandle *handle, int32_t forward) {
  return OnHandle(
      handle, 1,
      [](HandleArg *a) -> KxResult {
        OPAL_AudioHandle *h = a->h;
        OPAL_AudioDevice *d = h->device;
        ToPlaying(h);
        d->timeLimit = 0;
        h->freeWhenDone = 0;
        int32_t direction = a->number != 0;
        if (direction != h->forward) {
          h->forward = direction;
          if (h->primed)
            Prime(h, h->seekFrame, 1);
        }
        StartThreadLocked(d);
        SndLog("OPAL_AudioHandlePlay playing %d\n", (int)d->playingFlag);
        return 0;
      },
      0, forward);
}

KxResult OPAL_AudioHandlePlayAndFree(OPAL_AudioHandle *handle, uint32_t timeLimit) {
  return OnHandle(
      handle, 1,
      [](HandleArg *a) -> KxResult {
        ToPlaying(a->h);
        a->h->device->timeLimit = (uint32_t)a->number;
        a->h->freeWhenDone = 1;
        StartThreadLocked(a->h->device);
        return 0;
      },
      0, timeLimit);
}

KxResult OPAL_AudioHandlePause(OPAL_AudioHandle *handle) {
  return OnHandle(handle, 0, [](HandleArg *a) -> KxResult {
    OPAL_AudioHandle *h = a->h;
    OPAL_AudioDevice *d = h->device;
    if (h->state != OPAL_AUDIO_PLAYING)
      return KXe_FAILED;
    OrdAppend(&d->paused, h);
    OrdRemoveElt(&d->playing, h);
    /* A last lap still under way goes on once resumed. */
    if (h->lastLap == 1 && RingPlaying(h))
      h->lastLap = 2;
    Checked("Stop", SndBufferStop(h->buffer));
    h->state = OPAL_AUDIO_PAUSED;
    return 0;
  });
}

KxResult OPAL_AudioHandleResume(OPAL_AudioHandle *handle) {
  return OnHandle(handle, 0, [](HandleArg *a) -> KxResult {
    if (a->h->state != OPAL_AUDIO_PAUSED)
      return KXe_FAILED;
    ToPlaying(a->h);
    StartThreadLocked(a->h->device);
    return 0;
  });
}

KxResult OPAL_AudioHandleStop(OPAL_AudioHandle *handle) {
  return OnHandle(handle, 0, [](HandleArg *a) -> KxResult {
    if (a->h->state == OPAL_AUDIO_IDLE)
      return KXe_FAILED;
    StopLocked(a->h);
    return 0;
  });
}

KxResult OPAL_AudioHandleSetPitch(OPAL_AudioHandle *handle, double pitch) {
  return OnHandle(
      handle, 1,
      [](HandleArg *a) -> KxResult {
        double hz = trunc((double)a->h->format.frequency * a->value);
        /* What no 32-bit count holds becomes 0, which the ring refuses too. */
        uint32_t frequency = hz >= 0 && hz <= 4294967295.0 ? (uint32_t)hz : 0;
        return ControlResult("SetFrequency", SndBufferSetFrequency(a->h->buffer, frequency));
      },
      pitch);
}

KxResult OPAL_AudioHandleSetVolume(OPAL_AudioHandle *handle, double volume) {
  return OnHandle(
      handle, 1,
      [](HandleArg *a) -> KxResult {
        double v = a->value;
        int32_t attenuation;
        if (v >= 1.0)
          attenuation = 0;
        else if (!(v > 0.0))
          attenuation = SND_VOLUME_MIN;
        else
          attenuation = (int32_t)trunc(log10(v) * 33.2 * 100);
        return ControlResult("SetVolume", SndBufferSetVolume(a->h->buffer, attenuation));
      },
      volume);
}

KxResult OPAL_AudioHandleSetLoop(OPAL_AudioHandle *handle, int32_t loop) {
  return OnHandle(
      handle, 0,
      [](HandleArg *a) -> KxResult {
        a->h->loop = a->number != 0;
        return 0;
      },
      0, loop);
}
