/*
** Ordinals and tracks of brevik1804 (unit strm).
**
** An ordinal is a sort key for user-ordered lists: a NUL-terminated string
** of bytes 1 to 255 compared byte by byte as unsigned values (a prefix
** sorts first, so strcmp orders them).  Between two ordinals a new one can
** be made, so an element is put between two others without renumbering the
** rest.  Text form: the byte values in decimal joined by "." ("128.5").
**
** A track steps a value of any value type by increments, as a drag or a
** mouse wheel does, pausing at detents so that round values are easy to
** hit.  A track is used by one thread at a time.
*/
#ifndef BREVIK_ORDINAL_H
#define BREVIK_ORDINAL_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/exotype.h"
#include "brevik/export.h"

typedef struct ExoTrack ExoTrack;

BREVIK_BEGIN_DECLS

/*
** OrdinalGenerate: writes into out an ordinal that sorts strictly between
** lower and upper (null or empty: no lower bound first, no upper bound
** second); out needs the length of the longer bound plus 3 bytes.  1 when
** written; 0 when no ordinal lies between them (upper is lower followed by
** one byte 1): out then holds a copy of lower.
** OrdinalFraction: the ordinal at numerator / denominator (digits in base
** 254, as many as the denominator has, each 2 to 255) in a buffer of the
** calling thread that its next call overwrites.  A numerator at or past the
** denominator gives the highest digits (255); a zero denominator one 255.
** OrdinalEncode: the dotted text into buffer (length bytes); 1, or 0 when
** it is too short (buffer then holds the numbers that fitted).
** OrdinalEncodeRC: the same; 0 or 0x8000001e.
** OrdinalPull: reads a dotted text of at most n numbers (each 1 to 255) into
** out (n + 1 bytes); the position after the last number, or null for a
** number out of range, a "." without a number after it, more than n
** numbers, or a text that does not start with a digit.
*/
BREVIK_API int32_t OrdinalGenerate(const char *lower, const char *upper, char *out);
BREVIK_API const char *OrdinalFraction(uint32_t numerator, uint32_t denominator);
BREVIK_API int32_t OrdinalEncode(const char *ordinal, char *buffer, int32_t length);
BREVIK_API KxResult OrdinalEncodeRC(const char *ordinal, char *buffer, int32_t length);
BREVIK_API const char *OrdinalPull(const char *text, char *out, int32_t n);

/*
** ExoTrackCreate: a track over a new value of the type with that code
** (detents on); null for an unknown code.  Failures (out of memory) are
** raised.  ExoTrackDestroy: frees the value and the track.
** ExoTrackSetScale: for a "distance" track only: steps follow the scale
** and its detents are the whole multiples of the step the distance system
** gives for 100 x scale.
** ExoTrackDetents: non-zero pauses at detents.
** ExoTrackSetFlags: replaces the fine (1) and coarse (2) flags; the new flags.
** ExoTrackSet: copies a value of the type in; ExoTrackSetInt and
** ExoTrackSetFloat set it from a number (converted to the type's storage);
** ExoTrackGet copies the value out.  Each gives the handler's result.
** ExoTrackDelta: count steps (negative: down).  At a detent the next steps
** are swallowed: 12 after a minor one, 36 after a major one (2 and 12 when
** coarse), 1 after any step of an "integer" value (4 when fine); turning
** back releases the pause.
** ExoTrackInt, ExoTrackFloat: the value as a number (0 for other storage).
*/
BREVIK_API ExoTrack *ExoTrackCreate(int32_t code);
BREVIK_API void ExoTrackDestroy(ExoTrack *track);
BREVIK_API void ExoTrackSetScale(ExoTrack *track, double scale);
BREVIK_API void ExoTrackDetents(ExoTrack *track, int32_t on);
BREVIK_API uint32_t ExoTrackSetFlags(ExoTrack *track, uint32_t flags);
BREVIK_API int32_t ExoTrackSet(ExoTrack *track, const void *value);
BREVIK_API int32_t ExoTrackSetInt(ExoTrack *track, int32_t value);
BREVIK_API int32_t ExoTrackSetFloat(ExoTrack *track, double value);
BREVIK_API void ExoTrackDelta(ExoTrack *track, int32_t count);
BREVIK_API int32_t ExoTrackGet(ExoTrack *track, void *value);
BREVIK_API int32_t ExoTrackInt(ExoTrack *track);
BREVIK_API double ExoTrackFloat(ExoTrack *track);

BREVIK_END_DECLS

#endif
