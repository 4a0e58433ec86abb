/*
** Audio clips (unit image).
**
** An audio clip holds uncompressed sample frames in memory: 8-bit unsigned,
** 16-bit signed little-endian or 32-bit float (nominally -1 to 1) samples,
** one per channel per frame, with the clip's frequency in frames per
** second.  A frame is channels x bits / 8 bytes.  A clip is a component
** object offering the "audio" interface below; callers hold the interface
** pointer and give it back with XObjectRelease.  The clip frees its samples
** at the last release.  Clips have no locks: one thread at a time.
**
** A clip keeps a read cursor (a byte offset counted from the clip's start
** offset) that seek, tell and read move; the audio output streams a clip
** through it.
**
** Minimal version: clips are made from samples in memory (AudioCreate) and
** answer the slots listed below; the sample access of slot 11, the
** writable interface through which loaders fill a clip, the WAVE loader,
** the "audio" value type, the maximum-duration setting and the media
** start-up that registers the "audio" object type come with the media
** unit, which completes this one.
*/
#ifndef BREVIK_AUDIOCLIP_H
#define BREVIK_AUDIOCLIP_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

/* The identifier of the "audio" interface. */
#define AUDIO_IID_TEXT "ABADACB8-A93D-45B1-B776-347CBE761B13"

/* An audio clip: its "audio" interface pointer. */
typedef XObject Audio;

/* The clip's numbers, as slot 15 copies them out. */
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
**   6  start time(): seconds of data before the start offset
**   7  duration(): seconds of data from the start offset on (0 when
**      frequency x channels x bits is below 8)
**   8  name(): the file name, or null
**   9  byte size(): bytes of data from the start offset on
**   10 data(): the sample data at the start offset
**   11 sample(time, bits wanted, out): 0x80000001 in this version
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
**   15 metrics(out AudioMetrics): 0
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

BREVIK_BEGIN_DECLS

/*
** AudioCreate: a clip of channels x bits at frequency holding one
** reference.  A non-zero byte count is rounded down to whole frames; that
** many bytes are allocated and, when data is not null, copied from data
** (which then holds at least byteCount bytes).  Bits other than 8, 16 and
** 32, or no channels, give null.  Out of memory raises 0x80000002 into the
** caller's frame (null when there is none).
*/
BREVIK_API Audio AudioCreate(uint32_t bits, uint32_t channels, uint32_t frequency,
                             uint32_t byteCount, const void *data);

BREVIK_END_DECLS

#endif
