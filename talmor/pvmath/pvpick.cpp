/*
** Selection-set tag names.  A polygon's 'PICK' tag holds the names of the
** selection sets it belongs to as one string, the names separated by ";"
** with no escaping.  A name matches a whole piece between separators, byte
** by byte; an empty piece (two separators in a row) is a name of its own.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>

#include "talmor/pvmath.h"

extern "C" {

/*
** PickPTagLocateName: finds the first piece of tags equal to name.  When the
** whole string equals the name, *start is 0 and *end the name's length;
** otherwise *start is the offset of the piece's first byte and *end the
** offset of its last one (start - 1 for an empty piece).  Returns 1 when
** found, else 0 with the outputs untouched; 0 for a null string.  Either
** output may be null.  Raises nothing.
*/
int32_t PickPTagLocateName(const char *tags, const char *name, int32_t *start, int32_t *end) {
  if (!tags || !name)
    return 0;
  size_t n = strlen(name);
  if (!strcmp(tags, name)) {
    if (start)
      *start = 0;
    if (end)
      *end = (int32_t)n;
    return 1;
  }
  for (const char *piece = tags;;) {
    const char *sep = strchr(piece, ';');
    size_t len = sep ? (size_t)(sep - piece) : strlen(piece);
    if (len == n && !memcmp(piece, name, n)) {
      if (start)
        *start = (int32_t)(piece - tags);
      if (end)
        *end = (int32_t)(piece - tags + (ptrdiff_t)n) - 1;
      return 1;
    }
    if (!sep)
      return 0;
    piece = sep + 1;
  }
}

/*
** PickPTagFindName: 1 when tags equals name or one of its pieces does, else
** 0; 0 when either string is null.  Raises nothing.
*/
int32_t PickPTagFindName(const char *tags, const char *name) {
  return PickPTagLocateName(tags, name, NULL, NULL);
}

/*
** PickPTagRemoveName: removes the first piece of tags equal to name, with
** one separator beside it, and sets *result to what remains; when tags
** equals name, *result is cleared.  Returns 1 when a name was removed, else
** 0 with *result as it was (also for a null string or result).  tags may be
** *result's own text.  Out of memory raises 0x80000002 into the caller's
** frame with *result unchanged; the scratch copy is freed by an armed
** action.
*/
int32_t PickPTagRemoveName(const char *tags, const char *name, DString *result) {
  int32_t start = 0, end = 0;
  if (!result || !PickPTagLocateName(tags, name, &start, &end))
    return 0;
  if (!strcmp(tags, name)) {
    DStringClear(result);
    return 1;
  }
  /* The kept text is built in scratch first: tags may live in result. */
  size_t length = strlen(tags);
  size_t size = length + 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  char *scratch = (char *)StdAlloc(size);
  CkptArm2PS(1, StdFreeArm, scratch, size);
  size_t kept;
  if (start == 0) {
    /* The first piece: keep what follows its separator. */
    kept = length - (size_t)(end + 2);
    memcpy(scratch, tags + end + 2, kept);
  } else {
    /* Keep the text before the piece's leading separator, then everything
       from its trailing separator (none for the last piece) on. */
    size_t before = (size_t)start - 1;
    size_t after = (size_t)end + 1;
    memcpy(scratch, tags, before);
    memcpy(scratch + before, tags + after, length - after);
    kept = before + length - after;
  }
  scratch[kept] = 0;
  DStringSet(result, scratch);
  CkptEnd();
  return 1;
}

}  // extern "C"
