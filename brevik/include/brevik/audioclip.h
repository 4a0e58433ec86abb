/*
** Audio clips and the media unit (unit image).
**
** An audio clip holds uncompressed sample frames in memory: 8-bit unsigned,
** 16-bit signed little-endian or 32-bit float (nominally -1 to 1) samples,
** one per channel per frame, with the clip's frequency in frames per
** second.  A frame is channels x bits / 8 bytes; bytes per second are
** frequency x channels x bits / 8.  A clip is a component object of type
** "audio" offering the "audio" interface (reading) and the writable
** interface (filling); callers hold an interface pointer and give it back
** with XObjectRelease.  The clip frees its samples and name at the last
** release.  Clips have no locks: one thread at a time changes a clip, and
** nobody changes a clip while it plays.
**
** A clip keeps a cursor (a byte offset counted from the clip's start
** offset) that seek, tell, read and append move; the audio output streams
** a clip through it.  Data before the start offset is neither read nor
** played.
**
** The media unit also keeps the process-wide maximum duration (5 seconds
** after start-up; 0 or less: no limit): clips made or loaded stop growing
** once they reach it.  Clips are loaded from files by the loader servers of
** class "audio"; the unit brings "$Wave" for RIFF WAVE files (integer PCM of
** 8, 16 or 32 bits; 32-bit samples become floats as they load).  The value
** type "audio" holds one clip: copies of a value refer to the same clip.
**
** Failures travel by checkpoints: functions documented as raising pass
** their failure to the caller's frame; the calling thread must own a
** checkpoint block (and, for loading, a thread record of the thread layer).
*/
#ifndef BREVIK_AUDIOCLIP_H
#define BREVIK_AUDIOCLIP_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

/* Identifiers.  "audio" is an alias of its own class (loaders list it). */
#define AUDIO_IID_TEXT           "ABADACB8-A93D-45B1-B776-347CBE761B13"
#define WRITABLEAUDIO_IID_TEXT   "B1C160A8-6FF3-4C54-B817-8C17A49AB1D6"
#define AUDIOLOADTARGET_IID_TEXT "EDD92652-76A0-471B-B02C-F47CCC16A860"
#define AUDIO_ALIAS              "audio"

/* The object type and value type of clips, and the WAVE loader's format. */
#define AUDIO_TYPE        "audio"
#define AUDIO_WAVE_FORMAT "$Wave"

/* The maximum duration after start-up, in seconds. */
#define AUDIO_MAX_DURATION_DEFAULT 5.0

/* An audio clip: its "audio" interface pointer. */
typedef XObject Audio;

/* A clip's or a file's numbers (slot 15, AudioFileMetrics, writable slot 3). */
typedef struct AudioMetrics {
  uint32_t channels;  /* interleaved channels */
  uint32_t bits;      /* 8, 16 or 32 bits per sample */
  uint32_t frequency; /* frames per second */
  uint32_t samples;   /* frame count a loader reported; 0 for a created clip */
  const char *name;   /* the file the clip came from, or null */
} AudioMetrics;

/*
** Method slots of the "audio" interface (slots 0 to 2 are the object
** model's):
**   3  channels()            4  bits()            5  frequency()
**   6  start time(): start offset / bytes per second (0 without bytes per
**      second)
**   7  duration(): (size - start) / bytes per second, not below 0; 0 when
**      frequency x channels x bits is below 8
**   8  name(): the file name, or null
**   9  byte size(): bytes of data from the start offset on
**   10 data(): the sample data at the start offset (null when none)
**   11 sample(time, bits wanted, out) -> KxResult: the frame at
**      ((int)(time x frequency) x channels x bits) / 8 bytes from the start
**      offset, each channel converted to the wanted kind (8, 16 or 32)
**      into out (channels samples of the wanted kind).  0x80000000 for a
**      time before the start or a frame beyond the data, and for kinds
**      other than 8, 16 and 32.  Conversions: 8-bit u to 16 bits
**      (u - 128) x 256, to float u / 255 x 2 - 1; 16-bit s to 8 bits
**      (s >> 8) - 128 as a byte, to float (s + 32768) / 65535 x 2 - 1; a
**      float f, limited to -1..1 (NaN counts as 0), to 16 bits
**      (int)(32767.5 x (f + 1) - 32768), to 8 bits (int)((f + 1) x 127.5);
**      the same kind is copied.
**   12 seek(frame): cursor = frame x frame bytes, at most the byte size; 0
**   13 tell(): the cursor in whole frames
**   14 read(in/out frame count, buffer, out end flag) -> KxResult:
**      copies up to count frames from the cursor into buffer and advances
**      the cursor.  When at least one byte more than asked remains, end is
**      0.  When nothing remains, end is 1 and count 0.  Otherwise the asked
**      count x frame bytes of buffer are zeroed, what remains is copied,
**      end is 1 and count becomes the frames copied (a partial frame counts
**      as one); "[EOS] sampleSize %u / %u count (%d)\n" (frame bytes, byte
**      size, count) is printed on the debug channel "openal".  An asked
**      count of 0 (or a null count or buffer) answers 0x80000000.
**   15 metrics(out AudioMetrics): channels, bits, frequency, samples and
**      the name (the clip's own text); 0
*/
#define AUDIO_SLOT_CHANNELS  3
#define AUDIO_SLOT_BITS      4
#define AUDIO_SLOT_FREQUENCY 5
#define AUDIO_SLOT_START     6
#define AUDIO_SLOT_DURATION  7
#define AUDIO_SLOT_NAME      8
#define AUDIO_SLOT_BYTESIZE  9
#define AUDIO_SLOT_DATA      10
#define AUDIO_SLOT_SAMPLE    11
#define AUDIO_SLOT_SEEK      12
#define AUDIO_SLOT_TELL      13
#define AUDIO_SLOT_READ      14
#define AUDIO_SLOT_METRICS   15

typedef uint32_t (*AudioCountFunc)(Audio self);     /* slots 3, 4, 5, 9, 13 */
typedef double (*AudioTimeFunc)(Audio self);        /* slots 6, 7 */
typedef const char *(*AudioNameFunc)(Audio self);   /* slot 8 */
typedef void *(*AudioDataFunc)(Audio self);         /* slot 10 */
typedef KxResult (*AudioSampleFunc)(Audio self, double time, uint32_t bits, void *out);
typedef KxResult (*AudioSeekFunc)(Audio self, uint32_t frame);
typedef KxResult (*AudioReadFunc)(Audio self, uint32_t *count, void *buffer, uint32_t *end);
typedef KxResult (*AudioMetricsFunc)(Audio self, AudioMetrics *out);

/*
** The writable interface (WRITABLEAUDIO_IID_TEXT), through which loaders
** fill a clip.  Slots after 0 to 2, each -> KxResult:
**   3  begin(const AudioMetrics *, AudioBeginAnswer *out): empties the clip
**      and sets it up anew from the metrics' bits, channels and frequency
**      (name copied, samples kept); room is made for the metrics' samples,
**      at most the maximum duration (for the maximum when samples is 0, for
**      nothing without either).  Answers 0
**      frames to skip and (int)(frequency x maximum duration) as the
**      maximum frames (0: no limit).  0x80000003, the clip unchanged, for
**      bits other than 8, 16 and 32 or no channels; 0x80000000 when the
**      room cannot be had.
**   4  append(AudioAppendRecord *, data): once the maximum duration is
**      above 0 and the clip holds that much, the count becomes 0 and
**      nothing is added.  Otherwise count x frame bytes of data are copied
**      to the cursor position, cursor and size grow by as much; the buffer
**      grows geometrically (to at least twice its capacity).  0x80000000
**      when it cannot grow (the clip unchanged).
**   5  finish(): shrinks the buffer to the size when that is smaller than
**      the capacity and not 0; cursor 0.  0x80000000 when the new buffer
**      cannot be had (the clip keeps the old one).
**   6  set sample(time, bits given, data): writes one frame at the time,
**      converted from the given kind, as slot 11 reads one.
**   7  set start time(seconds): start = ((int)(seconds x frequency) x
**      channels x bits) / 8 (negative seconds count as 0), at most the
**      capacity; 0.
**   8  set duration(seconds): size = channels x (unsigned)((seconds +
**      start time) x frequency) x bits / 8 (negative counts as 0), at most
**      the capacity; bytes the clip never held read as zero; 0.
*/
#define WRITABLEAUDIO_SLOT_BEGIN     3
#define WRITABLEAUDIO_SLOT_APPEND    4
#define WRITABLEAUDIO_SLOT_FINISH    5
#define WRITABLEAUDIO_SLOT_SETSAMPLE 6
#define WRITABLEAUDIO_SLOT_SETSTART  7
#define WRITABLEAUDIO_SLOT_SETLENGTH 8

typedef struct AudioBeginAnswer {
  uint32_t skipFrames; /* frames of the source to pass over first */
  uint32_t maxFrames;  /* frames the clip takes at most, 0 no limit */
} AudioBeginAnswer;

typedef struct AudioAppendRecord {
  uint32_t count; /* frames in; frames taken out */
} AudioAppendRecord;

typedef KxResult (*WritableAudioBeginFunc)(XObject self, const AudioMetrics *metrics,
                                           AudioBeginAnswer *out);
typedef KxResult (*WritableAudioAppendFunc)(XObject self, AudioAppendRecord *record,
                                            const void *data);
typedef KxResult (*WritableAudioFinishFunc)(XObject self);
typedef KxResult (*WritableAudioSetSampleFunc)(XObject self, double time, uint32_t bits,
                                               const void *data);
typedef KxResult (*WritableAudioSetTimeFunc)(XObject self, double seconds);

/*
** The load target of audio loaders (AUDIOLOADTARGET_IID_TEXT), which a
** loader gets by asking its load-information object for it during
** recognise: slots 3, 4, 5 and 6 set the channels, bits, frequency and
** samples of the file (each a 32-bit argument) and answer 0.
*/
#define AUDIOLOADTARGET_SLOT_CHANNELS  3
#define AUDIOLOADTARGET_SLOT_BITS      4
#define AUDIOLOADTARGET_SLOT_FREQUENCY 5
#define AUDIOLOADTARGET_SLOT_SAMPLES   6

typedef KxResult (*AudioLoadTargetSetFunc)(XObject self, uint32_t value);

BREVIK_BEGIN_DECLS

/*
** MediaStartup: counted start of the media unit.  The first call starts
** the stream system, the thread layer, the math unit (whose rolling
** buffers hold format names) and the plug-in host; registers the
** aliases "audio" (its own class) and "audioDevice", the object types
** "audio", "audioDevice", "audioHandle" (audiodevice.h), "audio.loadtarget"
** and "loader.wave", the load target of audio loaders, the value type
** "audio" and the built-in loader "$Wave" of class "loader2" (tags
** "server.username" "Wave", "loader.classList" "audio",
** "loader.dosPattern" "*.wav", "loader.threadsafe" "Yes"); sets the maximum
** duration to 5 seconds, makes the default device and returns the code of
** the platform audio hook (operation 0), which is 0.  Later calls count and
** return 1.  A first call that fails undoes what it did and returns the
** failure code (negative); the count stays 0.
** MediaShutdown: the call that brings the count to 0 releases the default
** device, calls the platform hook with operation 1 and stops the host, the
** math unit, the thread layer and the stream system.  Registrations stay while the
** object model and the host live on.
*/
BREVIK_API int32_t MediaStartup(void);
BREVIK_API void MediaShutdown(void);

/*
** AudioCreate: a clip of channels x bits at frequency holding one
** reference, samples 0, no name.  A non-zero byte count is rounded down to
** whole frames, then limited to the maximum duration's bytes
** ((int)(bytes per second x maximum duration), when the maximum is above
** 0); that many zero bytes are allocated and, when data is not null, that
** many bytes copied from data and held.  Bits other than 8, 16 and 32, or
** no channels, give null; so does a media unit that is not started.  Out
** of memory raises 0x80000002 into the caller's frame (null when there is
** none).
*/
BREVIK_API Audio AudioCreate(uint32_t bits, uint32_t channels, uint32_t frequency,
                             uint32_t byteCount, const void *data);

/*
** AudioLoad: the clip of the file, loaded by the first "audio" loader that
** recognises it (monitor may be null), one reference; null when none does
** or the load fails.  A loader that sets load flag 1 makes the clip
** itself; otherwise a clip made here is filled through its writable
** interface.  Failures raised below pass to the caller's frame.
** AudioReload: loads the clip's own file into it again; the cursor stays
** where it was, or at the end when the clip is shorter now.  0, or
** 0x80000000 when the clip has no name or no loader succeeds.
*/
BREVIK_API Audio AudioLoad(const char *fileName, XObject monitor);
BREVIK_API KxResult AudioReload(Audio clip, XObject monitor);

/*
** AudioRecognizeFormat: the format name of the first loader that
** recognises the file ("$Wave" for WAVE files), in the calling thread's
** rolling buffer (valid until that wraps); null when none does.
** AudioFileMetrics: that loader's channels, bits, frequency and samples,
** without loading the samples; the name points at the loader's local form
** of the file name, which lives only until the function returns.  0, or
** 0x80000000 when no loader recognises the file.
*/
BREVIK_API const char *AudioRecognizeFormat(const char *fileName);
BREVIK_API KxResult AudioFileMetrics(const char *fileName, AudioMetrics *out);

/* AudioSetMaxDuration: sets the maximum duration (seconds) and returns it.
** AudioMaxDuration: the maximum duration. */
BREVIK_API double AudioSetMaxDuration(double seconds);
BREVIK_API double AudioMaxDuration(void);

/*
** AudioToWritable: the clip's writable interface, one reference; raises
** 0x80000004 when it has none (0x80000003 for null).
** AudioObjToAudioID: object's "audio" interface (one reference) or null;
** the reference passed in is released either way.
** AudioToExport: clip with one more reference.
*/
BREVIK_API XObject AudioToWritable(Audio clip);
BREVIK_API Audio AudioObjToAudioID(XObject object);
BREVIK_API Audio AudioToExport(Audio clip);

BREVIK_END_DECLS

#endif
