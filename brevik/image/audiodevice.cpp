/*
** Audio devices and playback handles over the platform's audio output, and
** the default device of the media unit (see audiodevice.h).
*/
#include "brevik/audiodevice.h"

#include <math.h>
#include <string.h>

#include "brevik/audio.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "image/mediaint.h"

const GUID kAudioDeviceIID = {0x5CBC3BC8, 0x95BB, 0x4F24,
                              {0xB1, 0xA4, 0x84, 0x74, 0x70, 0x8E, 0xDE, 0x3A}};
const GUID kAudioPlaybackIID = {0x6A7F9318, 0xA9CF, 0x44CA,
                                {0x9F, 0x71, 0x32, 0x00, 0x61, 0x02, 0xFF, 0x24}};

namespace {

const char kDeviceType[] = "audioDevice";
const char kHandleType[] = "audioHandle";

struct Device {
  OPAL_AudioDevice *output; /* null when the output opened none */
  Ord spans;                /* clips of spans played without a handle, one reference each */
};

struct Handle {
  int32_t state;            /* AUDIOHANDLE_* */
  Audio clip;               /* one reference */
  double offset;
  double pitch;
  double volume;
  int32_t loop;
  OPAL_AudioHandle *sound;  /* the output's sound of the clip */
  XObject device;           /* the "audioDevice" object, one reference */
  OPAL_AudioDevice *output;
  int32_t stale;            /* the output may have given the sound up */
  int32_t placed;           /* the sound was placed since it was made */
};

XObject gDefault; /* the default device, one reference held, or null */

Device *DeviceOf(XObject self) { return (Device *)((XCOMInstance *)self->instance)->data; }
Handle *HandleOf(XObject self) { return (Handle *)((XCOMInstance *)self->instance)->data; }

void CloseOutputArm(void *output) { OPAL_AudioDeviceClose((OPAL_AudioDevice *)output); }
void FreeSoundArm(void *sound) { OPAL_AudioHandleFree((OPAL_AudioHandle *)sound); }

/* Once the device has stopped playing, no span sound is left: their clips
** may go. */
void ReleaseSpans(Device *d) {
  if (!d->spans.count || OPAL_AudioDevicePlaying(d->output))
    return;
  for (uint32_t i = 0; i < d->spans.count; i++)
    XObjectRelease((XObject)d->spans.elements[i]);
  OrdFree(&d->spans);
}

/* ---- Devices ------------------------------------------------------------------ */

/* A sound of the output for the clip's "audio" interface (one reference,
** through audio), both armed in the caller's frame to be let go should it
** fail; raises 0x80000000 when either is not to be had. */
OPAL_AudioHandle *NewSound(Device *d, Audio clip, Audio *audio) {
  *audio = XObjectQuery(clip, &kAudioIID);
  if (!*audio)
    CkptThrow(KXe_FAILED);
  CkptArm1(0, MediaReleaseArm, *audio);
  OPAL_AudioHandle *sound = OPAL_AudioDeviceHandle(d->output, *audio);
  if (!sound)
    CkptThrow(KXe_FAILED);
  CkptArm1(0, FreeSoundArm, sound);
  return sound;
}

KxResult CreateHandle(XObject self, Audio clip, XObject *out) {
  Device *d = DeviceOf(self);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  ReleaseSpans(d);
  if (!d->output || !clip)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Audio audio;
  OPAL_AudioHandle *sound = NewSound(d, clip, &audio);
  Handle *h = (Handle *)StdAlloc(sizeof *h);
  CkptArm2PS(0, StdFreeArm, h, sizeof *h);
  h->state = AUDIOHANDLE_NEW;
  h->clip = audio;
  h->volume = 1.0;
  h->sound = sound;
  h->output = d->output;
  *out = XObjectAllocate(kHandleType, h, &kAudioPlaybackIID);
  h->device = XObjectAddRef(self);
  CkptEnd();
  return 0;
}

KxResult StopAll(XObject self) {
  Device *d = DeviceOf(self);
  KxResult code = OPAL_AudioDeviceStopAll(d->output);
  ReleaseSpans(d);
  return code;
}

KxResult PlayFile(XObject self, const char *file) {
  Device *d = DeviceOf(self);
  ReleaseSpans(d);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Audio clip = AudioLoad(file, NULL);
  if (!clip)
    CkptThrow(KXe_FAILED);
  CkptArm1(1, MediaReleaseArm, clip);
  AudioMetrics m;
  XCOM_METHOD(clip, AUDIO_SLOT_METRICS, AudioMetricsFunc)(clip, &m);
  uint32_t bytes = XCOM_METHOD(clip, AUDIO_SLOT_BYTESIZE, AudioCountFunc)(clip);
  const void *data = XCOM_METHOD(clip, AUDIO_SLOT_DATA, AudioDataFunc)(clip);
  if (!bytes || !data)
    CkptThrow(KXe_FAILED);
  KxResult code = OPAL_AudioDevicePlayStatic(d->output, m.bits, m.channels, m.frequency, bytes, data);
  CkptEnd();
  return code;
}

int32_t Playing(XObject self) { return OPAL_AudioDevicePlaying(DeviceOf(self)->output); }

KxResult PlaySpan(XObject self, Audio clip, double from, double to, double volume, double pitch) {
  Device *d = DeviceOf(self);
  ReleaseSpans(d);
  double ms = (to - from) * 1000;
  if (!(ms >= 1))
    return KXe_BADARG; /* nothing to play, and no time limit would mean all */
  if (!d->output || !clip)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Audio audio;
  OPAL_AudioHandle *sound = NewSound(d, clip, &audio);
  KxResult code = OPAL_AudioHandleSetOffset(sound, pitch * from);
  if (code >= 0)
    code = OPAL_AudioHandleSetVolume(sound, volume);
  if (code >= 0)
    code = OPAL_AudioHandleSetPitch(sound, pitch);
  if (code < 0)
    CkptThrow(code);
  /* The output frees the sound when it is done; the clip stays held until
  ** the device has stopped playing. */
  OrdAppend(&d->spans, audio);
  code = OPAL_AudioHandlePlayAndFree(sound, ms < INT32_MAX ? (uint32_t)ms : INT32_MAX);
  if (code < 0)
    OPAL_AudioHandleFree(sound);
  CkptEnd();
  return code;
}

XCOMMethod gDeviceMethods[] = {
    NULL,                      NULL,                  NULL,
    (XCOMMethod)CreateHandle,  (XCOMMethod)StopAll,   (XCOMMethod)PlayFile,
    (XCOMMethod)Playing,       (XCOMMethod)PlaySpan,
};

void DeviceRef(void *data, int32_t first) {
  if (first)
    return;
  Device *d = (Device *)data;
  /* Every handle object holds the device, so only span sounds are left. */
  OPAL_AudioDeviceStopAll(d->output);
  ReleaseSpans(d);
  if (d->output)
    OPAL_AudioDeviceClose(d->output);
  FreeHeap(d, sizeof *d);
}

/* ---- Handles -------------------------------------------------------------------
**
** The output gives a sound up when it stops: the handle then makes a fresh
** one, with its stored settings, before the next call that needs it. */

/* A fresh sound for the clip in place of the old one; the settings are
** applied as far as the output takes them.  0, or the failure to make it. */
KxResult Renew(Handle *h) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  OPAL_AudioHandle *sound = OPAL_AudioDeviceHandle(h->output, h->clip);
  CkptEnd();
  if (!sound)
    return KXe_FAILED;
  OPAL_AudioHandleFree(h->sound);
  h->sound = sound;
  h->stale = 0;
  h->placed = 0;
  if (h->loop)
    OPAL_AudioHandleSetLoop(sound, h->loop);
  if (h->volume != 1.0)
    OPAL_AudioHandleSetVolume(sound, h->volume);
  if (h->pitch != 0.0)
    OPAL_AudioHandleSetPitch(sound, h->pitch);
  return 0;
}

KxResult Fresh(Handle *h) { return h->stale ? Renew(h) : 0; }

/* Places the sound at the stored offset unless it was placed already. */
KxResult Place(Handle *h) {
  if (h->placed)
    return 0;
  KxResult code = OPAL_AudioHandleSetOffset(h->sound, h->offset);
  h->placed = code >= 0;
  return code;
}

Audio ClipSlot(XObject self) { return HandleOf(self)->clip; }
double OffsetSlot(XObject self) { return HandleOf(self)->offset; }
double PitchSlot(XObject self) { return HandleOf(self)->pitch; }
double VolumeSlot(XObject self) { return HandleOf(self)->volume; }
int32_t LoopSlot(XObject self) { return HandleOf(self)->loop; }

KxResult SetOffset(XObject self, double seconds) {
  Handle *h = HandleOf(self);
  if (h->state != AUDIOHANDLE_STOPPED) {
    OPAL_AudioHandleStop(h->sound);
    if (h->state != AUDIOHANDLE_NEW)
      h->stale = 1;
    h->state = AUDIOHANDLE_STOPPED;
  }
  h->offset = seconds;
  h->placed = 0;
  KxResult code = Fresh(h);
  return code < 0 ? code : Place(h);
}

/* Stores a setting and passes it to the output, unless it is unchanged. */
KxResult Setting(XObject self, double Handle::*field, double value,
                 KxResult (*apply)(OPAL_AudioHandle *, double)) {
  Handle *h = HandleOf(self);
  if (value == h->*field)
    return 0;
  h->*field = value;
  KxResult code = Fresh(h);
  return code < 0 ? code : apply(h->sound, value);
}

KxResult SetPitch(XObject self, double pitch) {
  return Setting(self, &Handle::pitch, pitch, OPAL_AudioHandleSetPitch);
}

KxResult SetVolume(XObject self, double volume) {
  return Setting(self, &Handle::volume, volume, OPAL_AudioHandleSetVolume);
}

KxResult SetLoop(XObject self, int32_t loop) {
  Handle *h = HandleOf(self);
  if (loop == h->loop)
    return 0;
  h->loop = loop;
  return OPAL_AudioHandleSetLoop(h->sound, loop);
}

KxResult Play(XObject self, int32_t forward) {
  Handle *h = HandleOf(self);
  KxResult code = Fresh(h);
  if (code >= 0)
    code = Place(h);
  if (code < 0)
    return code;
  h->state = AUDIOHANDLE_PLAYING;
  code = OPAL_AudioHandlePlay(h->sound, forward);
  if (code < 0) {
    /* The sound ended by itself since the last play. */
    code = Renew(h);
    if (code >= 0)
      code = Place(h);
    if (code >= 0)
      code = OPAL_AudioHandlePlay(h->sound, forward);
  }
  return code;
}

KxResult Stop(XObject self) {
  Handle *h = HandleOf(self);
  if (h->state == AUDIOHANDLE_PLAYING || h->state == AUDIOHANDLE_PAUSED)
    h->stale = 1;
  h->state = AUDIOHANDLE_STOPPED;
  return OPAL_AudioHandleStop(h->sound);
}

KxResult Pause(XObject self) {
  Handle *h = HandleOf(self);
  h->state = AUDIOHANDLE_PAUSED;
  return OPAL_AudioHandlePause(h->sound);
}

KxResult Resume(XObject self) {
  Handle *h = HandleOf(self);
  h->state = AUDIOHANDLE_PLAYING;
  return OPAL_AudioHandleResume(h->sound);
}

KxResult StateSlot(XObject self, int32_t *out) {
  if (!out)
    return KXe_BADARG;
  *out = HandleOf(self)->state;
  return 0;
}

XCOMMethod gPlaybackMethods[] = {
    NULL,                    NULL,                    NULL,
    (XCOMMethod)ClipSlot,    (XCOMMethod)OffsetSlot,  (XCOMMethod)SetOffset,
    (XCOMMethod)PitchSlot,   (XCOMMethod)SetPitch,    (XCOMMethod)VolumeSlot,
    (XCOMMethod)SetVolume,   (XCOMMethod)LoopSlot,    (XCOMMethod)SetLoop,
    (XCOMMethod)Play,        (XCOMMethod)Stop,        (XCOMMethod)Pause,
    (XCOMMethod)Resume,      (XCOMMethod)StateSlot,
};

void HandleRef(void *data, int32_t first) {
  if (first)
    return;
  Handle *h = (Handle *)data;
  /* The output lets the sound go before the clip and the device do. */
  OPAL_AudioHandleFree(h->sound);
  XObjectRelease(h->clip);
  XObjectRelease(h->device);
  FreeHeap(h, sizeof *h);
}

}  // namespace

void MediaDefineDeviceTypes(void) {
  XCOMDefineObject(kDeviceType, DeviceRef);
  XCOMAddInterface(kDeviceType, &kAudioDeviceIID, gDeviceMethods);
  XCOMDefineObject(kHandleType, HandleRef);
  XCOMAddInterface(kHandleType, &kAudioPlaybackIID, gPlaybackMethods);
}

XObject AudioDeviceCreate(void) {
  if (!MediaRunning())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Device *d = (Device *)StdAlloc(sizeof *d);
  CkptArm2PS(0, StdFreeArm, d, sizeof *d);
  d->output = OPAL_AudioDeviceOpen();
  if (d->output)
    CkptArm1(0, CloseOutputArm, d->output);
  XObject device = XObjectAllocate(kDeviceType, d, &kAudioDeviceIID);
  CkptEnd();
  return device;
}

XObject AudioDeviceDefault(void) {
  if (!gDefault)
    gDefault = AudioDeviceCreate();
  return gDefault;
}

void MediaReleaseDefaultDevice(void) {
  XObject device = gDefault;
  gDefault = NULL;
  XObjectRelease(device);
}

KxResult MediaDeviceShutdown(void) {
  MediaReleaseDefaultDevice();
  return OPALaudio_AudioOp(NULL, 1, NULL);
}
