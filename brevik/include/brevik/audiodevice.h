/*
** Audio devices and playback handles (unit image).
**
** An audio device ("audioDevice" object) is a component object over one
** device of the platform's audio output (audio.h), which does the mixing on
** a thread of its own.  A playback handle ("audioHandle" object) plays one
** clip (audioclip.h) on a device and keeps its settings and state; every
** call passes through to the audio output.  The media unit keeps one
** process-wide default device, made by MediaStartup and released by the
** last MediaShutdown or by MediaDeviceShutdown.
**
** References.  A handle holds a reference on its clip and on its device
** while it lives, so the caller may release either first: the mixing
** thread never reads a clip that is gone, and a device closes only once
** its last handle is released.  A span played without a handle (device
** slot 7) keeps its clip until the device has stopped playing.
**
** Handle states: 3 new -> 1 playing (play) -> 2 paused (pause) -> 1 (resume);
** any -> 0 stopped (stop, or set offset).  The stored state does not follow
** a sound that the output ended by itself.  The audio output gives a sound
** up when it stops; a handle then makes a fresh platform sound for its clip
** (with its stored loop, volume and pitch) at the next call that needs one,
** and play starts at the stored offset whenever the sound has not been
** placed since it was made.
**
** Devices and handles have no locks: one thread at a time calls them (the
** output's own lock guards what its mixing thread shares).  The default
** device is unguarded: it is made and released by start-up and shut-down.
*/
#ifndef BREVIK_AUDIODEVICE_H
#define BREVIK_AUDIODEVICE_H

#include <stdint.h>

#include "brevik/audioclip.h"
#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

#define AUDIODEVICE_IID_TEXT   "5CBC3BC8-95BB-4F24-B1A4-8474708EDE3A"
#define AUDIODEVICE_ALIAS      "audioDevice"
#define AUDIOPLAYBACK_IID_TEXT "6A7F9318-A9CF-44CA-9F71-32006102FF24"

/* Handle states (playback slot 16). */
#define AUDIOHANDLE_STOPPED 0
#define AUDIOHANDLE_PLAYING 1
#define AUDIOHANDLE_PAUSED  2
#define AUDIOHANDLE_NEW     3

/*
** "audioDevice" slots after 0 to 2; results are KxResult codes unless
** stated.
**   3  create handle(Audio clip, XObject *out): a new "audioHandle" object
**      (its playback interface, one reference): state 3, offset 0, pitch 0,
**      volume 1, loop 0; 0x80000000 when the output gives no sound for the
**      clip (always so on a device that holds no output device)
**   4  stop all(): stops every sound of the device; the output's code
**   5  play file(const char *file): loads the file as AudioLoad does and
**      plays its samples once, returning when they have played; the
**      output's code; 0x80000000 when nothing loads or the clip holds no
**      data
**   6  playing() -> int32_t: non-zero while the device plays
**   7  play span(Audio clip, double from, double to, double volume,
**      double pitch): a sound of the clip placed at pitch x from seconds,
**      given the volume, then the pitch, played for (int)((to - from) x
**      1000) milliseconds and freed by the output when done; the first
**      failing step's code (the sound is freed then).  0x80000003 when the
**      span is shorter than a millisecond.
*/
#define AUDIODEVICE_SLOT_CREATEHANDLE 3
#define AUDIODEVICE_SLOT_STOPALL      4
#define AUDIODEVICE_SLOT_PLAYFILE     5
#define AUDIODEVICE_SLOT_PLAYING      6
#define AUDIODEVICE_SLOT_PLAYSPAN     7

typedef KxResult (*AudioDeviceCreateHandleFunc)(XObject self, Audio clip, XObject *out);
typedef KxResult (*AudioDeviceStopAllFunc)(XObject self);
typedef KxResult (*AudioDevicePlayFileFunc)(XObject self, const char *file);
typedef int32_t (*AudioDevicePlayingFunc)(XObject self);
typedef KxResult (*AudioDevicePlaySpanFunc)(XObject self, Audio clip, double from, double to,
                                            double volume, double pitch);

/*
** Playback interface (AUDIOPLAYBACK_IID_TEXT) of "audioHandle" objects:
**   3  clip() -> Audio: the clip (no new reference)
**   4  offset() -> double          6  pitch() -> double
**   8  volume() -> double          10 loop() -> int32_t
**   5  set offset(double seconds): stops the sound unless the state is 0
**      (state 0 then), stores the offset and places the sound there; the
**      output's code
**   7  set pitch(double), 9 set volume(double), 11 set loop(int32_t): 0 and
**      nothing else when the value equals the stored one; otherwise it is
**      stored and passed to the output; the output's code
**   12 play(int32_t forward): state 1; the output's code
**   13 stop(): state 0            14 pause(): state 2
**   15 resume(): state 1; each the output's code
**   16 state(int32_t *out): the state; 0
*/
#define AUDIOPLAYBACK_SLOT_CLIP      3
#define AUDIOPLAYBACK_SLOT_OFFSET    4
#define AUDIOPLAYBACK_SLOT_SETOFFSET 5
#define AUDIOPLAYBACK_SLOT_PITCH     6
#define AUDIOPLAYBACK_SLOT_SETPITCH  7
#define AUDIOPLAYBACK_SLOT_VOLUME    8
#define AUDIOPLAYBACK_SLOT_SETVOLUME 9
#define AUDIOPLAYBACK_SLOT_LOOP      10
#define AUDIOPLAYBACK_SLOT_SETLOOP   11
#define AUDIOPLAYBACK_SLOT_PLAY      12
#define AUDIOPLAYBACK_SLOT_STOP      13
#define AUDIOPLAYBACK_SLOT_PAUSE     14
#define AUDIOPLAYBACK_SLOT_RESUME    15
#define AUDIOPLAYBACK_SLOT_STATE     16

typedef Audio (*AudioPlaybackClipFunc)(XObject self);
typedef double (*AudioPlaybackGetFunc)(XObject self);
typedef KxResult (*AudioPlaybackSetFunc)(XObject self, double value);
typedef int32_t (*AudioPlaybackLoopFunc)(XObject self);
typedef KxResult (*AudioPlaybackIntFunc)(XObject self, int32_t value);
typedef KxResult (*AudioPlaybackOpFunc)(XObject self);
typedef KxResult (*AudioPlaybackStateFunc)(XObject self, int32_t *out);

BREVIK_BEGIN_DECLS

/*
** AudioDeviceCreate: a device object ("audioDevice" interface, one
** reference) over a device of the audio output; when the output opens
** none the object is made all the same and holds no device.  Null when
** the media unit is not started; out of memory raises 0x80000002 into the
** caller's frame (null when there is none).
** AudioDeviceDefault: the default device, made with AudioDeviceCreate
** when there is none; no reference for the caller.
** MediaDeviceShutdown: releases the default device (a later
** AudioDeviceDefault makes a new one) and returns the platform audio
** hook's code for operation 1.
*/
BREVIK_API XObject AudioDeviceCreate(void);
BREVIK_API XObject AudioDeviceDefault(void);
BREVIK_API KxResult MediaDeviceShutdown(void);

BREVIK_END_DECLS

#endif
