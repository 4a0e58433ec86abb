/*
** The sound output under the audio devices (unit opalvnt, internal).
**
** This layer stands where a platform sound library would: an output
** object owns a mixer thread and a sink, and hands out sound buffers.  A
** buffer is a byte ring of sample frames with a play cursor, which the
** mixer advances at the buffer's own frequency while the buffer plays,
** looping or once to its end.  Each buffer has its own frequency and
** volume (an attenuation in hundredths of a decibel, 0 to -10000, applied
** as the linear gain 10^(attenuation / 2000); -10000 is silence).  The mixer sums the playing
** buffers into the output format (the format the primary buffer was last
** given; 44100 Hz, 16 bits, 2 channels until then) and pushes the frames to
** the sink, one period of 10 ms of output frames at a time, paced by the
** monotonic clock.
**
** Sinks, chosen when the output is made from the environment variable
** BREVIK_AUDIO_SINK (see audio.h): "null" (frames are dropped), "wav:<path>"
** (frames are captured in a WAVE file) and "alsa" or "alsa:<device>" (frames
** are played through ALSA); unset or empty: ALSA's default device when it
** opens, else null.
**
** A streamed ring (SND_BUF_STREAMED) plays only the frames its writer has
** committed (SndBufferCommit): the buffer counts the frames committed ahead
** of its play cursor, and the mixer holds it, still playing, where they end
** (at a frame, or between frames at the one it is interpolated with) until
** more are committed.  A period stops where every playing buffer is held,
** and none is written while all of them are; the clock starts afresh once
** one goes on.  So a writer late for any reason delays the frames (a device
** hears a gap, a capture none) but never has the ring's old frames played.
**
** Exactness: a buffer whose frequency equals the output rate and whose
** volume is 0 is copied sample for sample (no interpolation, no dithering);
** any other frequency is resampled by linear interpolation.  Samples of 8
** bits are unsigned, of 16 bits signed, of 32 bits float.
**
** Results are 0 on success and one of the SND_E_ codes otherwise (the
** codes of the platform library this layer stands in for, so the debug
** output names them alike).  Every function may be called from any thread;
** one recursive lock per output guards its buffers and its mixer.  Between
** SndBufferLock and SndBufferUnlock the caller holds that lock, so the mixer
** never reads a ring while it is written.
*/
#ifndef BREVIK_OPALVNT_AUDIOSINK_H
#define BREVIK_OPALVNT_AUDIOSINK_H

#include <stdint.h>

#define SND_OK                 0
#define SND_E_NOVIRTUALIZATION ((int32_t)0x0878000Au)
#define SND_E_ACCESSDENIED     ((int32_t)0x80070005u)
#define SND_E_ALLOCATED        ((int32_t)0x8878000Au)
#define SND_E_ALREADYINIT      ((int32_t)0x88780082u)
#define SND_E_BADFORMAT        ((int32_t)0x88780064u)
#define SND_E_BADSENDBUFFER    ((int32_t)0x887810D2u)
#define SND_E_BUFFERLOST       ((int32_t)0x88780096u)
#define SND_E_BUFFERTOOSMALL   ((int32_t)0x887810B4u)
#define SND_E_CONTROLUNAVAIL   ((int32_t)0x8878001Eu)
#define SND_E_VERSIONREQUIRED  ((int32_t)0x887810BEu)
#define SND_E_FXUNAVAILABLE    ((int32_t)0x887810DCu)
#define SND_E_GENERIC          ((int32_t)0x80004005u)
#define SND_E_INVALIDCALL      ((int32_t)0x88780032u)
#define SND_E_INVALIDPARAM     ((int32_t)0x80070057u)
#define SND_E_NODRIVER         ((int32_t)0x88780078u)
#define SND_E_NOINTERFACE      ((int32_t)0x000001AEu)
#define SND_E_OBJECTNOTFOUND   ((int32_t)0x88781161u)
#define SND_E_OTHERHASPRIO     ((int32_t)0x887800A0u)
#define SND_E_OUTOFMEMORY      ((int32_t)0x00000007u)
#define SND_E_PRIOLEVELNEEDED  ((int32_t)0x88780046u)
#define SND_E_SENDLOOP         ((int32_t)0x887810C8u)
#define SND_E_UNINITIALIZED    ((int32_t)0x887800AAu)
#define SND_E_UNSUPPORTED      ((int32_t)0x80004001u)

/* Buffer kinds and controls (SndBufferCreate). */
#define SND_BUF_PRIMARY      0x00000001u /* the output format only: no ring */
#define SND_BUF_STATIC       0x00000002u
#define SND_BUF_CTRLFREQ     0x00000020u /* SndBufferSetFrequency allowed */
#define SND_BUF_CTRLVOLUME   0x00000080u /* SndBufferSetVolume allowed */
#define SND_BUF_GLOBALFOCUS  0x00008000u
#define SND_BUF_PRECISEPOS   0x00010000u
#define SND_BUF_STREAMED     0x01000000u /* plays committed frames only */

/* Status bits (SndBufferGetStatus). */
#define SND_STATUS_PLAYING 0x1u
#define SND_STATUS_LOOPING 0x4u

/* Cooperative levels (SndOutputSetLevel). */
#define SND_LEVEL_NORMAL   1
#define SND_LEVEL_PRIORITY 2

/* Limits of a buffer's format and controls. */
#define SND_FREQ_MIN     100u
#define SND_FREQ_MAX     200000u
#define SND_MAX_CHANNELS 8u
#define SND_VOLUME_MIN   (-10000)
#define SND_VOLUME_MAX   0
#define SND_BYTES_MIN    4u
#define SND_BYTES_MAX    0x0FFFFFFFu

/* The environment variable that chooses the sink. */
#define SND_SINK_ENV "BREVIK_AUDIO_SINK"

typedef struct SndFormat {
  uint32_t channels;  /* 1 to 8 */
  uint32_t bits;      /* 8, 16 or 32 */
  uint32_t frequency; /* frames per second, 100 to 200000 */
} SndFormat;

/* Prints one line on the debug channel "dsound" when that channel prints. */
void SndLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

typedef struct SndOutput SndOutput;
typedef struct SndBuffer SndBuffer;

/*
** SndOutputCreate: a new output on the sink the environment names, with its
** mixer thread running (idle).  SND_E_NODRIVER when the named sink cannot be
** opened or is not known, SND_E_OUTOFMEMORY, SND_E_GENERIC when the mixer
** thread cannot start.
** SndOutputRelease: stops the mixer, closes the sink (a WAVE capture is
** complete on disk afterwards) and gives up the caller's hold; buffers not
** yet released keep the record until they are.
*/
int32_t SndOutputCreate(SndOutput **out);
void SndOutputRelease(SndOutput *output);

/* The window that has the input focus: none on this platform. */
void *SndForegroundWindow(void);

/* Stores the cooperative level for window; levels other than 1 to 4 give
** SND_E_INVALIDPARAM. */
int32_t SndOutputSetLevel(SndOutput *output, void *window, int32_t level);

/*
** SndBufferCreate: with SND_BUF_PRIMARY (bytes 0, format null) a handle on
** the output format; otherwise a zero-filled ring of bytes (SND_BYTES_MIN to
** SND_BYTES_MAX) in format, stopped, play cursor 0, volume 0.  A partial
** last frame of the ring is never played.  SND_E_BADFORMAT for a format out
** of the limits, SND_E_INVALIDPARAM for other bad arguments,
** SND_E_OUTOFMEMORY.
*/
int32_t SndBufferCreate(SndOutput *output, uint32_t flags, uint32_t bytes,
                        const SndFormat *format, SndBuffer **out);
void SndBufferRelease(SndBuffer *buffer);

/*
** Primary buffer only: makes format the output format from the next period
** on.  SND_E_BADFORMAT for a format out of the limits; SND_E_INVALIDCALL on
** a ring buffer, or when the sink keeps the format of its first frames (the
** WAVE capture) and frames were written in another format.
*/
int32_t SndBufferSetFormat(SndBuffer *buffer, const SndFormat *format);

/* Gives the ring from offset on (offset + bytes within the ring, bytes > 0)
** and holds the output's lock until SndBufferUnlock. */
int32_t SndBufferLock(SndBuffer *buffer, uint32_t offset, uint32_t bytes, void **data);
int32_t SndBufferUnlock(SndBuffer *buffer);

/* The play cursor in bytes (whole frames) and, when queued is not null, the
** bytes committed ahead of it, read together (0 on a ring not streamed).
** Setting the cursor beyond the ring gives SND_E_INVALIDPARAM, inside it
** rounds down to a frame; a streamed ring holds no committed frames then. */
int32_t SndBufferGetPosition(SndBuffer *buffer, uint32_t *play, uint32_t *queued);
int32_t SndBufferSetPosition(SndBuffer *buffer, uint32_t play);

/* Streamed ring only (else SND_E_INVALIDCALL): the next bytes of the ring
** (whole frames; a partial one is not counted), going round from where the
** committed frames end, hold frames to play.  SND_E_INVALIDPARAM when more
** than the ring would be committed ahead of the play cursor. */
int32_t SndBufferCommit(SndBuffer *buffer, uint32_t bytes);

/* Play from the play cursor, looping or once up to the ring's end (where
** the cursor goes back to 0 and the buffer stops).  Play on a playing
** buffer only changes the mode.  Stop keeps the cursor. */
int32_t SndBufferPlay(SndBuffer *buffer, int32_t looping);
int32_t SndBufferStop(SndBuffer *buffer);
int32_t SndBufferGetStatus(SndBuffer *buffer, uint32_t *status);

/* Controls: SND_E_CONTROLUNAVAIL without the buffer's control flag,
** SND_E_INVALIDPARAM out of the limits. */
int32_t SndBufferSetFrequency(SndBuffer *buffer, uint32_t frequency);
int32_t SndBufferSetVolume(SndBuffer *buffer, int32_t attenuation);

#endif
