/*
** Array value buffers (unit util).
**
** An AVB is a buffer of fixed-size elements, each a few 32-bit components
** (floats for value buffers, 32-bit integers for index buffers), behind a
** table of eight operations, so one piece of calling code can fill buffers
** held in plain memory, in chunks or in a foreign store.  Four classes are
** known by number:
**
**   0  flat: one heap block holding the handle, the state and all elements
**   1  system: installed by a host with AVBSetDefinition (none built in)
**   2  chunked: elements in 16-byte aligned chunks of about 2,048 bytes,
**      each holding whole elements, for buffers that grow and shrink
**   3  hybrid: a flat buffer plus, made on demand, a class-1 copy that is
**      refreshed by sending only the range of elements changed since the
**      last refresh (the whole buffer after an update in mode 0)
**
** Callers update a buffer between AVBUpdateBegin and AVBUpdateEnd by
** grabbing runs of elements (AVBGrab ... AVBDrop) or writing them (AVBSet).
** A grabbed pointer is valid until the drop; a chunked grab that crosses a
** chunk boundary goes through a copy buffer and reaches the chunks at the
** drop.  Update mode 3 means reading: a hybrid buffer does not count such
** grabs as changes.
**
** A host's class-1 buffer is an AVBRec whose ops table is the host's own;
** its create functions have the shape of AVBCreateVFunc / AVBCreateIFunc.
**
** Failures travel by checkpoints: heap exhaustion raises 0x80000002 into
** the caller's frame (the flat class first reports it on the debug channel
** "vbo"); a request the buffer cannot serve (a class without a definition,
** an operation meant for another class, a range outside the buffer) prints
** the failed-check line and raises 0x80000003, or 0x80000017 for a class
** that has no definition.  Buffers are not locked: one thread at a time.
*/
#ifndef BREVIK_AVB_H
#define BREVIK_AVB_H

#include <stdint.h>

#include "brevik/export.h"

/* Class numbers. */
#define AVB_CLASS_FLAT    0
#define AVB_CLASS_SYSTEM  1
#define AVB_CLASS_CHUNKED 2
#define AVB_CLASS_HYBRID  3
#define AVB_CLASS_COUNT   4

/* The update mode of a read-only update, and of no update. */
#define AVB_MODE_READ 3
#define AVB_MODE_NONE (-1)

typedef struct AVBRec *AVB;

/* A buffer class's operations, in slot order, then its class number. */
typedef struct AVBClass {
  void (*destroy)(AVB buffer);
  void (*updateBegin)(AVB buffer, int32_t mode);
  void (*updateEnd)(AVB buffer);
  void *(*grab)(AVB buffer, uint32_t first, uint32_t count);
  void (*drop)(AVB buffer);
  /* count is a number of elements for every built-in class */
  void (*write)(AVB buffer, const void *source, uint32_t first, uint32_t count);
  /* *target null: a new buffer of the class is stored there first */
  void (*copy)(AVB *target, AVB buffer);
  uint64_t (*size)(AVB buffer);
  int32_t classNumber;
} AVBClass;

/* The handle callers hold: the class operations and the class's own state. */
typedef struct AVBRec {
  const AVBClass *ops;
  void *state;
} AVBRec;

/*
** Create functions of a class: (components per element, element count,
** source or null, elements to copy from the source, 0 meaning all) -> a
** new buffer.
*/
typedef AVB (*AVBCreateVFunc)(uint32_t components, uint32_t count, const float *source,
                              uint32_t copyCount);
typedef AVB (*AVBCreateIFunc)(uint32_t components, uint32_t count, const int32_t *source,
                              uint32_t copyCount);

/* What a buffer class registers: its two create functions. */
typedef struct AVBDefinition {
  AVBCreateVFunc createV;  /* from floating-point values */
  AVBCreateIFunc createI;  /* from integers */
} AVBDefinition;

BREVIK_BEGIN_DECLS

/* ---- Dispatchers: each calls one operation of the buffer's class ---------- */

/* Releases the buffer (null does nothing). */
BREVIK_API void AVBDestroy(AVB buffer);
BREVIK_API void AVBUpdateBegin(AVB buffer, int32_t mode);
BREVIK_API void AVBUpdateEnd(AVB buffer);
/* The address of elements first .. first+count-1, writable until the drop. */
BREVIK_API void *AVBGrab(AVB buffer, uint32_t first, uint32_t count);
BREVIK_API void AVBDrop(AVB buffer);
/* Copies count elements from source to the buffer at element first. */
BREVIK_API void AVBSet(AVB buffer, const void *source, uint32_t first, uint32_t count);
/*
** Copies buffer into *target (the copy operation of buffer's class).  With
** *target null a new buffer is made and stored there; an existing target
** must be of the same class and dimensions.  Raises 0x80000002.
*/
BREVIK_API void AVBCopy(AVB *target, AVB buffer);
/* Bytes used by the buffer (0 for a chunked buffer). */
BREVIK_API uint64_t AVBSize(AVB buffer);

/* ---- Creation and classes ------------------------------------------------- */

/*
** AVBCreateVCopy / AVBCreateICopy: a new buffer of class classNumber with
** components per element and count elements, made by the class definition's
** first / second create function.  When source is given, copyCount elements
** are copied from it (all count when copyCount is 0 or not less than
** count); elements not copied are not cleared.  An unknown class number
** raises 0x80000003, a class without a definition 0x80000017; out of memory
** 0x80000002.  Null when the failure cannot be passed to a caller's frame.
*/
BREVIK_API AVB AVBCreateVCopy(int32_t classNumber, uint32_t components, uint32_t count,
                              const float *source, uint32_t copyCount);
BREVIK_API AVB AVBCreateICopy(int32_t classNumber, uint32_t components, uint32_t count,
                              const int32_t *source, uint32_t copyCount);

/*
** AVBSetDefinition: stores a copy of definition (null empties the entry)
** for classNumber 0..3; meant for a host's start-up, to install class 1.
** Another number raises 0x80000003.
*/
BREVIK_API void AVBSetDefinition(int32_t classNumber, const AVBDefinition *definition);

/*
** AVBGetSystemData: the element data of a flat buffer, or of a hybrid
** buffer's inner flat buffer, with its component size in bytes (4), element
** count, components and integer flag (1 for a buffer made from integers)
** stored through the out pointers that are not null.  Another class raises
** 0x80000003 (null).
*/
BREVIK_API void *AVBGetSystemData(AVB buffer, uint64_t *componentSize, uint32_t *count,
                                  uint32_t *components, uint32_t *integer);

/*
** AVBHybridCastType: for a hybrid buffer, classNumber 3 gives the buffer
** itself, 0 its inner flat buffer and any other its class-1 copy, made on
** the first request and otherwise refreshed with the elements changed since
** the last one.  Asking for the copy while class 1 has no definition raises
** 0x80000017; a buffer that is not hybrid raises 0x80000003.  Null when the
** failure cannot be passed on.
*/
BREVIK_API AVB AVBHybridCastType(AVB buffer, int32_t classNumber);

/* ---- Chunked buffers (class 2) -------------------------------------------- */

/*
** AVBChunkSetLength: the buffer holds length elements: chunks beyond the
** last needed are released, new ones (not cleared) appended.  Out of memory
** raises 0x80000002 with the buffer unchanged.
*/
BREVIK_API void AVBChunkSetLength(AVB buffer, uint32_t length);

/*
** AVBChunkGetRun: the address of element inside its chunk, with the number
** of elements that follow it contiguously (to the end of its chunk or of
** the buffer, whichever is nearer) stored through runLength (may be null).
** Null and a run of 0 while a grab is outstanding or for an element at or
** beyond the length.
*/
BREVIK_API void *AVBChunkGetRun(AVB buffer, uint32_t element, uint32_t *runLength);

/* AVBChunkGetRunLength: that run length alone (0 beyond the length). */
BREVIK_API uint32_t AVBChunkGetRunLength(AVB buffer, uint32_t element);

BREVIK_END_DECLS

#endif
