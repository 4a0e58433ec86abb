/*
** IFF FORM files (unit strm).
**
** An IFF file is one FORM: the identifier "FORM", a 32-bit size, a 32-bit
** form type (such as "AIFF") and the chunks.  A chunk is an identifier, a
** 32-bit size, its data and a zero pad byte when the size is odd; blocks
** nested inside a chunk (sub-chunks) carry 16-bit sizes.  Numbers are
** big-endian in files.  Both objects work on binary block streams (blk.h)
** with size mode 2, and the values inside chunks are read and written with
** the BlkRead and BlkWrite functions on the underlying block objects
** (IFFToBlockRead, IFFToBlockWrite).
**
** Neither object owns its byte stream: destroying it leaves the stream open
** for the caller to release.
**
** Failures: malformed block structure and stream failures raise 0x84000001
** into the caller's checkpoint frame; out of memory raises 0x80000002 (the
** create functions then return null).  A stream that does not begin with a
** FORM of the expected type is no failure: IFFRParse returns 0.
*/
#ifndef BREVIK_IFF_H
#define BREVIK_IFF_H

#include <stdint.h>

#include "brevik/blk.h"
#include "brevik/export.h"
#include "brevik/strm.h"

/* A four-character identifier, its first character in the top byte. */
#define IFF_ID(a, b, c, d) \
  (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d))
#define IFF_ID_FORM 0x464F524Du /* "FORM" */

typedef struct IFFR IFFR;
typedef struct IFFW IFFW;

/*
** Property callbacks.  The read callback reads the chunk of identifier id
** through IFFToBlockRead(iff) and returns the property's new value; the free
** callback releases a value the reader no longer keeps.
*/
typedef void *(*IFFPropReadFunc)(IFFR *iff, void *user, uint32_t id);
typedef void (*IFFPropFreeFunc)(void *value, void *user);

BREVIK_BEGIN_DECLS

/* ---- Reader -------------------------------------------------------------- */

/*
** IFFRCreate: a reader over s (a binary block reader, size mode 2).  Null
** on failure (out of memory raised to the caller's frame).
** IFFRDestroy: frees the reader; every property value still held goes to
** its free callback.  The stream stays open.  Null does nothing.
*/
BREVIK_API IFFR *IFFRCreate(StrmRead *s);
BREVIK_API void IFFRDestroy(IFFR *iff);

/* IFFRFormType: the form type that IFFRParse accepts (exactly). */
BREVIK_API void IFFRFormType(IFFR *iff, uint32_t formType);

/*
** IFFRSetProp: registers a property: every chunk with the identifier is
** handed to read (the newest handler of an identifier wins), which returns
** the property's new value; the previous value goes to freeFn (may be null)
** first.  Handled chunks are never returned by IFFRParse.  Out of memory
** raises 0x80000002.
** IFFRGetProp: the newest handler's current value for the identifier; null
** when there is none or no such chunk has been read.
*/
BREVIK_API void IFFRSetProp(IFFR *iff, uint32_t id, IFFPropReadFunc read, IFFPropFreeFunc freeFn,
                            void *user);
BREVIK_API void *IFFRGetProp(IFFR *iff, uint32_t id);

/*
** IFFRParse: reads on to the next chunk whose identifier is in stops (a
** zero-ended array; null counts as empty) and returns the identifier with
** the reader inside that chunk.  The chunk returned before is left first.
** 0 at the end of the FORM, and on every call once the FORM is exhausted or
** when the stream does not start with a FORM of the expected type.
** Failures are raised (0 when no frame takes them).
*/
BREVIK_API uint32_t IFFRParse(IFFR *iff, const uint32_t *stops);

/*
** IFFRChunkLength: the bytes left in the innermost open block; right after
** IFFRParse returned, the chunk's size rounded up to an even number.  0 with
** no block open.
*/
BREVIK_API uint32_t IFFRChunkLength(IFFR *iff);

/* IFFToBlockRead: the block reader, for the BlkRead functions. */
BREVIK_API BlkRead IFFToBlockRead(IFFR *iff);

/* ---- Writer -------------------------------------------------------------- */

/*
** IFFWCreate: a writer over s (a binary block writer, size mode 2); s must
** be seekable, since the sizes are written when the FORM closes.  Null on
** failure (out of memory raised to the caller's frame).
** IFFWDestroy: releases the block writer and frees the record; the stream
** stays open.  A FORM still open keeps its sizes unwritten.  Null does
** nothing.
*/
BREVIK_API IFFW *IFFWCreate(StrmWrite *s);
BREVIK_API void IFFWDestroy(IFFW *iff);

/*
** IFFWChunkOpen: opens a block with the identifier; a form type other than
** 0 is written at once as a U4.  Open the FORM with IFF_ID_FORM and its
** form type, chunks and sub-chunks with 0.  Failures are raised.
** IFFWChunkClose: closes the innermost block; closing the FORM writes every
** size.  A block too large for its size field, or a stream failure, raises
** 0x84000001.  One FORM per stream.
*/
BREVIK_API void IFFWChunkOpen(IFFW *iff, uint32_t id, uint32_t formType);
BREVIK_API void IFFWChunkClose(IFFW *iff);

/* IFFToBlockWrite: the block writer, for the BlkWrite functions. */
BREVIK_API BlkWrite IFFToBlockWrite(IFFW *iff);

BREVIK_END_DECLS

#endif
