/*
** Block streams: block definitions, block readers and block writers (unit
** strm).
**
** A block stream is a nested sequence of blocks, each named by a block
** definition and holding typed values (integers of 1, 2 and 4 bytes, 32- and
** 64-bit floats, strings, identifier codes, vertex indices) and further
** blocks.  The same calls write and read it in each of its forms; the form
** is chosen by the code given at creation.  A reader or writer is a
** reference-counted component object over a byte stream (strm.h); what
** callers hold as BlkRead / BlkWrite is its interface pointer, so plug-ins
** may also call the method slots listed below directly.
**
** Binary form.  Every block is an identifier (U4), a size field and the
** data, followed by one zero pad byte when the size is odd.  The size field
** counts the data bytes only; it is 4 bytes wide when the block's nesting
** index (0 at the top level) is below the size mode, else 2 bytes.  Readers
** and writers made by BlkReadCreate / BlkWriteCreate have size mode 0 (every
** size 2 bytes wide); IFF files use 2.  Numbers go through the byte stream's
** numeric slots, so they are big-endian in files.  Strings are their bytes
** followed by one zero byte when their number is odd and two when it is
** even.  A vertex index up to 0xFEFF is one U2; larger ones (up to 0xFFFFFF)
** are one U4 whose top byte is 0xFF.
**
** A binary writer leaves placeholders (0x3333 or 0x33333333) in the size
** fields and writes every size when the outermost block closes: it seeks
** back to each field and then to the end of the data again, so it needs a
** seekable stream (standard output on a pipe fails at that point).
**
** Nesting is limited to 48 levels (depth 0 to 47); opening a 49th level,
** in a writer or in a file being read, fails with 0x84000001.
**
** Failures.  The method slots return KxResult codes.  The exports raise
** negative results into the caller's checkpoint frame (CkptRecover) and drop
** non-negative ones, except BlkReadEnd, BlkReadDepth, BlkWriteEnd and
** BlkWriteDepth, which pass the slot's result on.  0x84000001 is a malformed
** block stream, a block overrun or a failure of the byte stream.
**
** A reader or writer is used by one thread at a time; it takes no lock.
** The object types are defined by StreamStartup (strmunit.h).
*/
#ifndef BREVIK_BLK_H
#define BREVIK_BLK_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/strm.h"
#include "brevik/xcom.h"

/*
** A block definition: a four-character identifier packed with its first
** character in the most significant byte ("FORM" is 0x464F524D) and a name.
** Lists of definitions end with an entry whose identifier is 0.  The binary
** form uses only identifiers; the text and XML forms only names.
*/
typedef struct BlkDef {
  uint32_t id;
  const char *name;
} BlkDef;

/* Interface pointers of a block reader and a block writer. */
typedef XObject BlkRead;
typedef XObject BlkWrite;

/* Interface identifiers (text forms for GUIDLookup). */
#define BLKREAD_IID_TEXT  "36A00A47-2664-49E0-BAFF-263E638532B5"
#define BLKWRITE_IID_TEXT "ADE569E1-E9A1-4AD6-B625-634093660965"

/* Object type names. */
#define BLK_TYPE_READBIN   "block.readbin"
#define BLK_TYPE_READTEXT  "block.readtext"
#define BLK_TYPE_READXML   "block.readxml"
#define BLK_TYPE_WRITEBIN  "block.writebin"
#define BLK_TYPE_WRITETEXT "block.writetext"
#define BLK_TYPE_WRITEXML  "block.writexml"

/*
** Form codes (the code argument of the create functions).  Any code other
** than 2, 4 and 20 selects the binary form; bit 1 makes the object own its
** stream and close it when the object is released.
*/
#define BLK_FORM_BINARY    0
#define BLK_FORM_OWNSTREAM 1
#define BLK_FORM_TEXT      2
#define BLK_FORM_XML       4
#define BLK_FORM_XMLDECL   16
#define BLK_FORM_XMLFILE   20 /* XML with the declaration */

/* Nesting limit: depth 0 to BLK_MAX_DEPTH - 1. */
#define BLK_MAX_DEPTH 48

/* Size modes of the binary form. */
#define BLK_SIZEMODE_SHORT 0 /* every size field 2 bytes wide */
#define BLK_SIZEMODE_IFF   2 /* 4-byte fields at indices 0 and 1 */

/* Result codes. */
#define BLK_E_FAILED ((KxResult)0x84000001u) /* malformed stream, overrun, stream failure */
#define BLK_S_CUT    ((KxResult)0x0400001B)  /* string cut to the buffer */
#define BLK_S_MORE   ((KxResult)0x0400001C)  /* buffer full, more of the string follows */

/* Returned by an XML search with BLKFIND_ATTRS at the end of a start tag. */
#define BLK_ID_ATTRSDONE 0x3C26263Eu

/* Flags of Find / BlkFindBlock. */
#define BLKFIND_NEXTONLY 1 /* examine only the next sub-block */
#define BLKFIND_ATTRS    2 /* XML form: report the end of the attributes */

/* Flags of ReadString / BlkReadString. */
#define BLKSTR_REQUIRED 1 /* a missing string is a failure (binary form) */
#define BLKSTR_UNQUOTED 2 /* text form: read an unquoted string */
#define BLKSTR_PIECE    4 /* piece mode: stop at a full buffer; no encoding conversion */

/* Flags of Open / BlkWriteBlock. */
#define BLKOPEN_ONELINE 1 /* text form: the block's values on one line */
#define BLKOPEN_ATTR    2 /* XML form: the block as an attribute */

/*
** Method slots of the block reader interface (slots 0 to 2: query, add
** reference, release).  Value slots take (buffer, count, count out): a
** positive count asks for exactly that many values, a negative one for up to
** -count; 0 when all were read, 1 when fewer, or a failure code.
*/
#define BLKREAD_SLOT_FIND       3
#define BLKREAD_SLOT_END        4
#define BLKREAD_SLOT_DEPTH      5
#define BLKREAD_SLOT_I1         6
#define BLKREAD_SLOT_I2         7
#define BLKREAD_SLOT_I4         8
#define BLKREAD_SLOT_U1         9
#define BLKREAD_SLOT_U2         10
#define BLKREAD_SLOT_U4         11
#define BLKREAD_SLOT_FP         12
#define BLKREAD_SLOT_FP8        13
#define BLKREAD_SLOT_STRING     14
#define BLKREAD_SLOT_IDCODE     15
#define BLKREAD_SLOT_VX         16
#define BLKREAD_SLOT_ENCFROM    17
#define BLKREAD_SLOT_ENCTO      18
#define BLKREAD_SLOT_SIZEMODE   19
#define BLKREAD_SLOT_COUNT      20

typedef KxResult (*BlkReadFindFunc)(BlkRead self, const BlkDef *list, int32_t flags, uint32_t *idOut);
typedef KxResult (*BlkReadEndFunc)(BlkRead self);
typedef int32_t (*BlkReadDepthFunc)(BlkRead self);
typedef KxResult (*BlkReadValuesFunc)(BlkRead self, void *buffer, int32_t count, int32_t *countOut);
typedef KxResult (*BlkReadStringFunc)(BlkRead self, char *buffer, int32_t capacity, int32_t flags,
                                      int32_t *lengthOut);
typedef KxResult (*BlkReadIDCodeFunc)(BlkRead self, const BlkDef *list, uint32_t *idOut);
typedef KxResult (*BlkReadSetFunc)(BlkRead self, int32_t value); /* encodings, size mode */

/* Method slots of the block writer interface. */
#define BLKWRITE_SLOT_OPEN      3
#define BLKWRITE_SLOT_END       4
#define BLKWRITE_SLOT_DEPTH     5
#define BLKWRITE_SLOT_I1        6
#define BLKWRITE_SLOT_I2        7
#define BLKWRITE_SLOT_I4        8
#define BLKWRITE_SLOT_U1        9
#define BLKWRITE_SLOT_U2        10
#define BLKWRITE_SLOT_U4        11
#define BLKWRITE_SLOT_FP        12
#define BLKWRITE_SLOT_FP8       13
#define BLKWRITE_SLOT_STRING    14
#define BLKWRITE_SLOT_IDCODE    15
#define BLKWRITE_SLOT_VX        16
#define BLKWRITE_SLOT_ENCFROM   17
#define BLKWRITE_SLOT_ENCTO     18
#define BLKWRITE_SLOT_COUNT     19

typedef KxResult (*BlkWriteOpenFunc)(BlkWrite self, const BlkDef *def, int32_t flags);
typedef KxResult (*BlkWriteEndFunc)(BlkWrite self);
typedef int32_t (*BlkWriteDepthFunc)(BlkWrite self);
typedef KxResult (*BlkWriteValuesFunc)(BlkWrite self, const void *values, int32_t count);
typedef KxResult (*BlkWriteStringFunc)(BlkWrite self, const char *text);
typedef KxResult (*BlkWriteIDCodeFunc)(BlkWrite self, const BlkDef *def);
typedef KxResult (*BlkWriteSetFunc)(BlkWrite self, int32_t encoding);

BREVIK_BEGIN_DECLS

/* ---- Readers ------------------------------------------------------------ */

/*
** BlkReadCreate: a reader of the form code over s, size mode 0, no block
** open.  The stream is borrowed unless bit 1 of the code is set.  Null when
** the form's object type is not defined (StreamStartup has not run) or on
** any other failure; nothing is raised.
** BlkReadDestroy: releases the reader (null does nothing).  Blocks still
** open are not closed; an owned stream is closed.
** BlkReadStream: the reader's stream.
*/
BREVIK_API BlkRead BlkReadCreate(StrmRead *s, int32_t code);
BREVIK_API void BlkReadDestroy(BlkRead r);
BREVIK_API StrmRead *BlkReadStream(BlkRead r);

/*
** BlkFindBlock: enters the next sub-block of the innermost open block (the
** top level when none is open) whose definition is in list; blocks that do
** not match are skipped whole.  Returns the identifier, or 0 when the
** enclosing block or the stream ended (or, with BLKFIND_NEXTONLY, the next
** sub-block did not match; it is skipped).  Failures are raised.
** BlkReadEnd: leaves the innermost open block, skipping what was not read;
** nothing with no block open.  Returns the slot's result unraised.
** BlkReadDepth: the index of the innermost open block, -1 when none.
*/
BREVIK_API uint32_t BlkFindBlock(BlkRead r, const BlkDef *list, int32_t flags);
BREVIK_API KxResult BlkReadEnd(BlkRead r);
BREVIK_API int32_t BlkReadDepth(BlkRead r);

/*
** BlkReadClosed: whether the innermost open block, read up to where
** BlkFindBlock found nothing more in it, is closed in the data: 1 when its
** end is there (the XML form has read its end tag, or it was an empty
** element; the text form stands at its closing "}", or a one-line block at
** its line break or the end of the data; the binary form has the block's
** remaining bytes in the stream), 0 when the data ends inside it or breaks
** off at markup the reader cannot read (for the XML form also when markup
** read so far was not well-formed), -1 with no block open.  Readers that
** must not take a cut document as a whole one (a scene file cut by a full
** disk) ask it before they close their outer block; nothing is consumed and
** nothing raised.
*/
BREVIK_API int32_t BlkReadClosed(BlkRead r);

/*
** Value reads of the innermost open block: return the number read.  With a
** count above 0 exactly that many are required: fewer inside a block raises
** 0x84000001.  A negative count reads up to -count values and raises
** nothing.  FP replaces infinite and not-a-number values by 0.
*/
BREVIK_API int32_t BlkReadI1(BlkRead r, int8_t *buffer, int32_t count);
BREVIK_API int32_t BlkReadI2(BlkRead r, int16_t *buffer, int32_t count);
BREVIK_API int32_t BlkReadI4(BlkRead r, int32_t *buffer, int32_t count);
BREVIK_API int32_t BlkReadU1(BlkRead r, uint8_t *buffer, int32_t count);
BREVIK_API int32_t BlkReadU2(BlkRead r, uint16_t *buffer, int32_t count);
BREVIK_API int32_t BlkReadU4(BlkRead r, uint32_t *buffer, int32_t count);
BREVIK_API int32_t BlkReadFP(BlkRead r, float *buffer, int32_t count);
BREVIK_API int32_t BlkReadFP8(BlkRead r, double *buffer, int32_t count);

/*
** BlkReadString: one string into buffer (capacity bytes, the terminator
** included); returns the length, which counts the terminator of a complete
** string and never exceeds capacity.  A string that does not fit is cut
** (terminated within capacity, the rest consumed).  Flags BLKSTR_*; in
** piece mode a full buffer is not terminated and the rest stays for the
** next call.  Failures are raised; the status codes are dropped.
** BlkReadStringDS: one string of any length into ds (a missing string
** raises 0x84000001).
** BlkReadStringDSx: the same, but returns 0 (and empties ds) when the block
** holds no further string, else 1.
*/
BREVIK_API int32_t BlkReadString(BlkRead r, char *buffer, int32_t capacity, int32_t flags);
BREVIK_API void BlkReadStringDS(BlkRead r, DString *ds);
BREVIK_API int32_t BlkReadStringDSx(BlkRead r, DString *ds);

/*
** BlkReadIDCode: reads one identifier code and returns the identifier of
** the list entry it matches, 0 when none does or none could be read.
*/
BREVIK_API uint32_t BlkReadIDCode(BlkRead r, const BlkDef *list);

/* ---- Writers ------------------------------------------------------------ */

/*
** BlkWriteCreate: a writer of the form code over s, size mode 0.  The
** stream is borrowed unless bit 1 of the code is set.  Null on failure
** (nothing raised).
** BlkWriteDestroy: releases the writer (null does nothing); blocks still
** open are not closed, and a binary writer's sizes stay unwritten.
** BlkWriteStream: the writer's stream.
*/
BREVIK_API BlkWrite BlkWriteCreate(StrmWrite *s, int32_t code);
BREVIK_API void BlkWriteDestroy(BlkWrite w);
BREVIK_API StrmWrite *BlkWriteStream(BlkWrite w);

/*
** BlkWriteBlock: opens a block of the definition as the last child of the
** innermost open block (BLKOPEN_* flags; the binary form ignores them).
** Raises 0x84000001 for a 49th level or a stream failure.
** BlkWriteEnd: closes the innermost block; in the binary form closing the
** outermost one writes every size.  A block too large for its size field
** fails with 0x84000001 (and the writer stays failed).  Nothing with no
** block open.  Returns the slot's result unraised.
** BlkWriteDepth: as BlkReadDepth.
*/
BREVIK_API void BlkWriteBlock(BlkWrite w, const BlkDef *def, int32_t flags);
BREVIK_API KxResult BlkWriteEnd(BlkWrite w);
BREVIK_API int32_t BlkWriteDepth(BlkWrite w);

/* Value writes to the innermost open block; failures are raised. */
BREVIK_API void BlkWriteI1(BlkWrite w, const int8_t *values, int32_t count);
BREVIK_API void BlkWriteI2(BlkWrite w, const int16_t *values, int32_t count);
BREVIK_API void BlkWriteI4(BlkWrite w, const int32_t *values, int32_t count);
BREVIK_API void BlkWriteU1(BlkWrite w, const uint8_t *values, int32_t count);
BREVIK_API void BlkWriteU2(BlkWrite w, const uint16_t *values, int32_t count);
BREVIK_API void BlkWriteU4(BlkWrite w, const uint32_t *values, int32_t count);
BREVIK_API void BlkWriteFP(BlkWrite w, const float *values, int32_t count);
BREVIK_API void BlkWriteFP8(BlkWrite w, const double *values, int32_t count);

/*
** BlkWriteString: one string (null counts as the empty string).  A failed
** encoding conversion writes "????" and raises the conversion's code.
** BlkWriteIDCode: the definition as an identifier code.
*/
BREVIK_API void BlkWriteString(BlkWrite w, const char *text);
BREVIK_API void BlkWriteIDCode(BlkWrite w, const BlkDef *def);

/*
** XML writers only; other writers write nothing.  BlkWriteXMLDocType writes
** the declaration and a document-type line (root definition, null-ended list
** of identifier texts) before any block is opened; BlkWriteXMLComment writes
** a comment line.
*/
BREVIK_API void BlkWriteXMLDocType(BlkWrite w, const BlkDef *root, const char **ids);
BREVIK_API void BlkWriteXMLComment(BlkWrite w, const char *text);

BREVIK_END_DECLS

#endif
