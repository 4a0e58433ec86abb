/*
** Audio output (unit opalvnt).
**
** An audio device owns a sound output, a lock, a playback thread and the
** lists of playing and paused sound handles.  A sound handle streams one
** audio clip (audioclip.h) through a ring of 32 KB (rounded down to whole
** frames when the clip's frame size does not divide it) that the device's
** thread, every 20 ms, keeps filled half a ring ahead of the play cursor.
** A handle plays forwards or backwards, loops, pauses, seeks, changes pitch
** and volume and can free itself when done.  OPAL_AudioDevicePlayStatic
** plays a whole sample buffer once and blocks until it has finished.
**
** Handle states: idle (made, or stopped) -> playing (play, play-and-free,
** resume) -> paused (pause) -> playing (resume); playing or paused -> idle,
** or freed when the handle was played with OPAL_AudioHandlePlayAndFree
** (stop, stop-all, the time limit, the end of the clip).  A stopped handle
** has given its ring back: the operations that need one (seek, play, pitch,
** volume) answer 0x80000000 on it, and the caller makes a new handle for
** the next playback.  A handle takes no reference on its clip: the clip
** must outlive it.  Every handle of a device is freed before the device is
** closed.
**
** Output.  The environment variable BREVIK_AUDIO_SINK, read by
** OPAL_AudioDeviceOpen, chooses where the device's sound goes:
**   "null"          nowhere, at the pace of the clock;
**   "wav:<path>"    into a WAVE file at <path> (made or truncated), at the
**                   pace of the clock;
**   "alsa"          to ALSA's default playback device;
**   "alsa:<device>" to that ALSA device (e.g. "alsa:hw:0,0");
**   unset or empty  ALSA's default device when it opens, else nowhere.
** A sink that cannot be opened, or any other value, makes the device open
** fail (null).
**
** The output format is the format of the clip a handle was last made for
** (44100 Hz, 16 bits, 2 channels before the first).  The mixer sums the
** playing rings, each at its own frequency (the clip's times the pitch)
** and gain (10^(attenuation / 2000)), into periods of 10 ms of output
** frames (frequency / 100 frames).  It writes a period only when at least
** one ring plays at its start, so the output holds no frames for the time
** nothing plays, and a ring that starts playing starts at the first frame
** of a period.  A ring plays only the frames the playback thread has put
** in it: should that thread run late, the ring waits where they end, and a
** period ends where every playing ring waits (a device hears a gap; the
** capture holds none, and never a frame the ring held before).
**
** The WAVE capture holds a 44-byte header (format tag 1, or 3 for 32-bit
** float samples; 8-bit samples unsigned, 16-bit signed) and then every
** period written, in the format of the first; a handle made later for a
** clip of another format is mixed into that format.  Its sizes are brought
** up to date whenever the output falls idle and when the device closes.
** One handle played forwards at volume 1 and pitch 1 in the output's own
** format gives exactly the clip's frames from the seek point on, then zero
** frames: those of the ring after the clip's end and the rest of the last
** period.  No dithering, no resampling then.
**
** Debug output: the channel "dsound" reports the sound output's failures
** as "<operation> : <code in hexadecimal> (<description>)" and traces the
** streaming.
*/
#ifndef BREVIK_AUDIO_H
#define BREVIK_AUDIO_H

#include <stdint.h>

#include "brevik/audioclip.h"
#include "brevik/ckpt.h"
#include "brevik/export.h"

typedef struct OPAL_AudioDevice OPAL_AudioDevice;
typedef struct OPAL_AudioHandle OPAL_AudioHandle;

/* Handle states. */
#define OPAL_AUDIO_IDLE    0
#define OPAL_AUDIO_PLAYING 1
#define OPAL_AUDIO_PAUSED  2

BREVIK_BEGIN_DECLS

/*
** OPAL_AudioDeviceOpen: a new device on the sink BREVIK_AUDIO_SINK names,
** with no handles and no playback thread; null when the sound output
** cannot be made.  Out of memory raises 0x80000002 into the caller's frame.
** OPAL_AudioDeviceClose: stops and destroys the playback thread, frees the
** lists (not the handles), closes the sound output (a WAVE capture is
** complete afterwards) and frees the device.  Null: 0x80000000.
*/
BREVIK_API OPAL_AudioDevice *OPAL_AudioDeviceOpen(void);
BREVIK_API KxResult OPAL_AudioDeviceClose(OPAL_AudioDevice *device);

/*
** OPAL_AudioDeviceHandle: a new idle handle playing clip forwards, with its
** ring (zero-filled, play and write cursors 0) in the clip's format, which
** becomes the output format.  Null for a null device or clip, or when the
** ring cannot be made ("CreateSoundBuffer : %x (%s)\n").
*/
BREVIK_API OPAL_AudioHandle *OPAL_AudioDeviceHandle(OPAL_AudioDevice *device, Audio clip);

/* 1 while the device's playback thread runs; 0 for a null device. */
BREVIK_API int32_t OPAL_AudioDevicePlaying(OPAL_AudioDevice *device);

/*
** Plays byteSize bytes of data (frames of channels x bits at frequency)
** once and returns when they have been played.  0; 0x80000000 when no
** buffer can be made for them; 0 without playing for a null device.
*/
BREVIK_API KxResult OPAL_AudioDevicePlayStatic(OPAL_AudioDevice *device, uint32_t bits,
                                               uint32_t channels, uint32_t frequency,
                                               uint32_t byteSize, const void *data);

/* Stops every playing handle, then every paused one, as OPAL_AudioHandleStop
** does.  Null: 0x80000000. */
BREVIK_API KxResult OPAL_AudioDeviceStopAll(OPAL_AudioDevice *device);

/*
** Moves playback to seconds into the clip (negative counts as 0): frame
** truncate(frequency x seconds).  With the loop flag the time wraps at the
** clip's end; without it a time at or beyond the end logs "time is out of
** range = %f.\n" and answers 0x80000000, the position unchanged.  Unless
** the ring is playing, it is filled from there at once.
*/
BREVIK_API KxResult OPAL_AudioHandleSetOffset(OPAL_AudioHandle *handle, double seconds);

/* Removes the handle from the device's lists, gives its ring back and frees
** it.  Null: 0x80000000. */
BREVIK_API KxResult OPAL_AudioHandleFree(OPAL_AudioHandle *handle);

/*
** OPAL_AudioHandlePlay: plays forwards (forward non-zero) or backwards from
** the clip's position, clears the device's time limit and starts the
** playback thread when it is not running.  A new direction given before
** the ring has started playing refills it from the seek point.
** OPAL_AudioHandlePlayAndFree: plays in the direction it has, frees the
** handle when it stops and sets the device's time limit: once more than
** timeLimit milliseconds (0: none) have passed since the playback thread
** started, every playing handle of the device stops.
** Both: 0x80000000 for a stopped handle (no ring).
*/
BREVIK_API KxResult OPAL_AudioHandlePlay(OPAL_AudioHandle *handle, int32_t forward);
BREVIK_API KxResult OPAL_AudioHandlePlayAndFree(OPAL_AudioHandle *handle, uint32_t timeLimit);

/* Pause: only a playing handle (else 0x80000000).  Resume: only a paused
** one (else 0x80000000).  Stop: only a playing or paused one (else
** 0x80000000); gives the ring back, then frees the handle when it was
** played with OPAL_AudioHandlePlayAndFree, else makes it idle and forwards. */
BREVIK_API KxResult OPAL_AudioHandlePause(OPAL_AudioHandle *handle);
BREVIK_API KxResult OPAL_AudioHandleResume(OPAL_AudioHandle *handle);
BREVIK_API KxResult OPAL_AudioHandleStop(OPAL_AudioHandle *handle);

/*
** OPAL_AudioHandleSetPitch: the ring plays at truncate(clip frequency x
** pitch) frames per second; 0x80000000 when that lies outside 100 to
** 200000.
** OPAL_AudioHandleSetVolume: volume 1 or more gives the attenuation 0, 0
** or less -10000 (silence), in between truncate(log10(volume) x 33.2 x 100)
** hundredths of a decibel (0.5 gives -999); 0x80000000 below -10000.
** OPAL_AudioHandleSetLoop: the clip restarts at its beginning when it
** ends (loop non-zero).  0.
*/
BREVIK_API KxResult OPAL_AudioHandleSetPitch(OPAL_AudioHandle *handle, double pitch);
BREVIK_API KxResult OPAL_AudioHandleSetVolume(OPAL_AudioHandle *handle, double volume);
BREVIK_API KxResult OPAL_AudioHandleSetLoop(OPAL_AudioHandle *handle, int32_t loop);

/* The hook the media unit calls with operation 0 at its start-up and 1 at
** its shut-down: does nothing, answers 0. */
BREVIK_API KxResult OPALaudio_AudioOp(OPAL_AudioDevice *device, int32_t operation,
                                      void *argument);

BREVIK_END_DECLS

#endif
