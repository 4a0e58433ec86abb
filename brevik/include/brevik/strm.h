/*
** Byte streams (unit strm).
**
** A read stream (StrmRead) and a write stream (StrmWrite) are plain records:
** the stream kind's private data, a few state fields and a fixed table of
** callbacks that every kind fills in.  Everything above the byte streams
** (the block readers and writers, the IFF files, the record store) talks to
** a stream only through these callbacks, so it does not know which kind it
** has.  The records are part of the plug-in ABI: their layout is fixed and
** checked below.
**
** Two kinds exist:
**   - file streams: buffered; a read stream may step a progress monitor; a
**     write stream may be sent to standard output (FileStrmSelectStdout);
**   - memory streams: over a caller's block or a growing block of their own.
**
** Byte order.  Every file stream and every memory stream made without flag
** 2 is big-endian; a memory stream made with MEMSTRM_MACHINE_ORDER uses the
** machine's order (little-endian here).  The slots named ...Other always use
** the opposite of the stream's order.  A write slot never changes the
** caller's array, not even while it runs.
**
** Counts n are signed 32-bit element counts (a negative count moves
** nothing); element reads return the number delivered.  Positions and sizes
** are 64-bit throughout.
**
** Failures.  0x84000001 (STRM_E_FAILED) is the code of every byte-stream
** failure.  A failing operation raises its code into the caller's open
** checkpoint frame; when the caller has none it returns its failure value
** instead (null for the opening functions, the code for KxResult slots, 0
** elements for element reads, -1 for the line readers).  The first failure of
** a file stream (and of a memory write stream) is kept in `error`: from then
** on every operation of that stream returns at once (reads deliver nothing,
** the others return the code).  A file that cannot be opened gives null and
** raises nothing.  Out of memory is 0x80000002.
**
** Streams take no locks: a stream is used by one thread at a time.
**
** The debugging watches of the unit are declared at the end.
*/
#ifndef BREVIK_STRM_H
#define BREVIK_STRM_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

/* The failure code of the stream layer. */
#define STRM_E_FAILED ((KxResult)0x84000001u)

/* Flags of the memory streams. */
#define MEMSTRM_COPY          1 /* MemStrmReadCreate: keep a copy of the data */
#define MEMSTRM_MACHINE_ORDER 2 /* numbers in the machine's byte order */

/* Limits of the file stream buffers (bytes). */
#define FILESTRM_READ_START   512u        /* first read-ahead buffer */
#define FILESTRM_WRITE_START  4096u       /* write buffer at open */
#define FILESTRM_BUFFER_MAX   0x2000000u  /* 32 MB: largest buffer of either */

typedef struct StrmRead StrmRead;
typedef struct StrmWrite StrmWrite;

/*
** StrmRead, in this order.
**
**   data        the kind's private record
**   left        bytes not yet delivered; 0 at the end of the stream
**   error       0, or 0x84000001 once an operation has failed
**   close       releases the stream
**   rewind      back to the first byte
**   read        up to n bytes into buffer -> bytes delivered
**   readLine    one line into buffer (capacity bytes, terminator included)
**               -> characters stored, -1 on failure.  File streams end a
**               line at LF, CR or CRLF; memory streams at LF only (a CR is
**               kept).  The break is not stored.  At most capacity - 1
**               characters are stored; a longer line leaves its rest for the
**               next call.
**   readLineDS  one line into the dynamic string -> 0 (file streams) or the
**               length (memory streams), -1 on failure
**   readU2 ...  n values of 2, 4 or 8 bytes in the stream's order (or the
**               opposite order: ...Other) -> values delivered; a trailing
**               partial element is never delivered
**   skip        passes over n bytes (negative counts as 0); passing the end
**               fails with 0x84000001 and moves nothing
**   peek        the next byte without consuming it: 0 with the byte, 1 at
**               the end, or the stream's failure code
*/
struct StrmRead {
  void *data;
  uint64_t left;
  uint32_t error;
  void (*close)(StrmRead *s);
  void (*rewind)(StrmRead *s);
  uint32_t (*read)(StrmRead *s, void *buffer, int32_t n);
  int32_t (*readLine)(StrmRead *s, char *buffer, int32_t capacity);
  int32_t (*readLineDS)(StrmRead *s, DString *ds);
  uint32_t (*readU2)(StrmRead *s, uint16_t *values, int32_t n);
  uint32_t (*readU2Other)(StrmRead *s, uint16_t *values, int32_t n);
  uint32_t (*readU4)(StrmRead *s, uint32_t *values, int32_t n);
  uint32_t (*readU4Other)(StrmRead *s, uint32_t *values, int32_t n);
  KxResult (*skip)(StrmRead *s, int64_t n);
  KxResult (*peek)(StrmRead *s, uint8_t *byte);
  uint32_t (*readU8)(StrmRead *s, uint64_t *values, int32_t n);
  uint32_t (*readU8Other)(StrmRead *s, uint64_t *values, int32_t n);
};

/*
** StrmWrite, in this order.
**
**   data        file streams: the private record; memory streams: the first
**               data byte of the memory block (null until the first write)
**   size        highest position written so far (the stream's length)
**   position    where the next byte goes
**   error       0, or 0x84000001 once an operation has failed
**   close       writes what is buffered and releases the stream
**   write       n bytes at position -> KxResult
**   writeU2 ... n values of 2, 4 or 8 bytes in the stream's order (or the
**               opposite order: ...Other)
**   seek        moves position to the smaller of the request and size
**   flush       pushes buffered bytes to the file (memory: nothing)
*/
struct StrmWrite {
  void *data;
  uint64_t size;
  uint64_t position;
  uint32_t error;
  void (*close)(StrmWrite *s);
  KxResult (*write)(StrmWrite *s, const void *bytes, int32_t n);
  KxResult (*writeU2)(StrmWrite *s, const uint16_t *values, int32_t n);
  KxResult (*writeU2Other)(StrmWrite *s, const uint16_t *values, int32_t n);
  KxResult (*writeU4)(StrmWrite *s, const uint32_t *values, int32_t n);
  KxResult (*writeU4Other)(StrmWrite *s, const uint32_t *values, int32_t n);
  KxResult (*seek)(StrmWrite *s, uint64_t position);
  KxResult (*flush)(StrmWrite *s);
  KxResult (*writeU8)(StrmWrite *s, const uint64_t *values, int32_t n);
  KxResult (*writeU8Other)(StrmWrite *s, const uint64_t *values, int32_t n);
};

/* The records' layout is part of the plug-in ABI (LP64). */
#ifdef __cplusplus
#define BREVIK_STRM_ASSERT(e, m) static_assert(e, m)
#else
#define BREVIK_STRM_ASSERT(e, m) _Static_assert(e, m)
#endif
BREVIK_STRM_ASSERT(offsetof(StrmRead, data) == 0 && offsetof(StrmRead, left) == 8 &&
                   offsetof(StrmRead, error) == 16 && offsetof(StrmRead, close) == 24 &&
                   offsetof(StrmRead, rewind) == 32 && offsetof(StrmRead, read) == 40 &&
                   offsetof(StrmRead, readLine) == 48 && offsetof(StrmRead, readLineDS) == 56 &&
                   offsetof(StrmRead, readU2) == 64 && offsetof(StrmRead, readU2Other) == 72 &&
                   offsetof(StrmRead, readU4) == 80 && offsetof(StrmRead, readU4Other) == 88 &&
                   offsetof(StrmRead, skip) == 96 && offsetof(StrmRead, peek) == 104 &&
                   offsetof(StrmRead, readU8) == 112 && offsetof(StrmRead, readU8Other) == 120 &&
                   sizeof(StrmRead) == 128,
                   "StrmRead layout");
BREVIK_STRM_ASSERT(offsetof(StrmWrite, data) == 0 && offsetof(StrmWrite, size) == 8 &&
                   offsetof(StrmWrite, position) == 16 && offsetof(StrmWrite, error) == 24 &&
                   offsetof(StrmWrite, close) == 32 && offsetof(StrmWrite, write) == 40 &&
                   offsetof(StrmWrite, writeU2) == 48 && offsetof(StrmWrite, writeU2Other) == 56 &&
                   offsetof(StrmWrite, writeU4) == 64 && offsetof(StrmWrite, writeU4Other) == 72 &&
                   offsetof(StrmWrite, seek) == 80 && offsetof(StrmWrite, flush) == 88 &&
                   offsetof(StrmWrite, writeU8) == 96 && offsetof(StrmWrite, writeU8Other) == 104 &&
                   sizeof(StrmWrite) == 112,
                   "StrmWrite layout");

/*
** Data provider of a memory read stream: (context, size out) -> the data, or
** null while there is none yet.  A stream without data asks its provider at
** the start of every operation until it answers; the data stay the
** provider's.  Only the record store makes such streams.
*/
typedef const void *(*MemStrmDataProvider)(void *context, uint64_t *sizeOut);

/*
** The progress monitor that a file read stream steps (interface alias
** "monitor", 2B514D4C-5142-4687-BCEF-B0FD44A33146), implemented by the host:
** slot 3 (total steps) when the stream opens or rewinds, slot 4 (steps done
** since the last call) while it reads.  A failure code from either becomes
** the failure of the call that made it.
*/
typedef KxResult (*StrmMonitorTotalFunc)(XObject monitor, uint32_t steps);
typedef KxResult (*StrmMonitorStepFunc)(XObject monitor, uint32_t steps);
#define STRM_MONITOR_SLOT_TOTAL 3
#define STRM_MONITOR_SLOT_STEP  4

BREVIK_BEGIN_DECLS

/* StrmReadDestroy, StrmWriteDestroy: call the stream's close.  Null does nothing. */
BREVIK_API void StrmReadDestroy(StrmRead *s);
BREVIK_API void StrmWriteDestroy(StrmWrite *s);

/*
** FileStrmReadOpen: a read stream over the file at path, opened in binary
** mode; `left` starts at the file's size.  monitor may be null; the stream
** does not add a reference to it.  Its slot 3 is called with the number of
** steps (one per max(1, size / 1000) bytes) and a failure from it fails the
** open.  Null when the file cannot be opened (nothing raised) or the open
** failed (code raised to the caller's frame).
*/
BREVIK_API StrmRead *FileStrmReadOpen(const char *path, XObject monitor);

/*
** FileStrmReleaseSpare: frees the 32 MB block that the last read stream to
** close with a buffer of that size left for the next large read (nothing
** when none is kept).  For a caller that has read its large files, such as
** a render whose scene has loaded; a later large read allocates afresh.
** Any thread; raises nothing.
*/
BREVIK_API void FileStrmReleaseSpare(void);

/*
** FileStrmWriteOpen: creates or truncates the file at path ("wb").
** FileStrmWriteText: the same for a text file (text files are written with
** LF line ends; on this platform they are the same as binary files).
** FileStrmReadWriteOpen: opens an existing file for update ("rb+"): writing
** starts at position 0 and `size` is the file's length, so seek can reach
** every existing byte.
** A path equal byte for byte to the one given to FileStrmSelectStdout writes
** to standard output.  Null when the file
** cannot be opened (nothing raised) or memory ran out (0x80000002 raised).
*/
BREVIK_API StrmWrite *FileStrmWriteOpen(const char *path);
BREVIK_API StrmWrite *FileStrmWriteText(const char *path);
BREVIK_API StrmWrite *FileStrmReadWriteOpen(const char *path);

/*
** Sets the special path that the file write opens send to standard output
** (null: none).  The pointer is kept, not a copy.  Closing such a stream
** leaves standard output open.
*/
BREVIK_API void FileStrmSelectStdout(const char *path);

/*
** MemStrmReadCreate: a read stream over size bytes at data.  Flag 1 copies
** the data (when size is not 0) so the caller may free them; otherwise they
** are borrowed and must outlive the stream.  Flag 2: machine byte order.
** Null when memory ran out (0x80000002 raised to the caller's frame).
*/
BREVIK_API StrmRead *MemStrmReadCreate(const void *data, uint64_t size, uint32_t flags);

/*
** MemStrmWriteCreate: an empty growing memory write stream; flag 2: machine
** byte order.  The block grows to max(1024, twice its capacity, what the
** write needs); the bytes past the written length are zero.
*/
BREVIK_API StrmWrite *MemStrmWriteCreate(uint32_t flags);

/*
** MemStrmWritePurge: detaches the written block and returns its first data
** byte (null when nothing was written).  sizeOut (may be null) receives the
** block's capacity: at least the bytes written (the stream's size before the
** call), the rest zero; 0 for null.  The stream's data, size, position and
** error become 0, so it can be written again from scratch.  The block
** belongs to the caller: free it with MemStrmFreeBlock.
*/
BREVIK_API void *MemStrmWritePurge(StrmWrite *s, uint64_t *sizeOut);

/* MemStrmFreeBlock: frees a block of MemStrmWritePurge.  Null does nothing. */
BREVIK_API void MemStrmFreeBlock(void *block);

/*
** Debugging watches: a process-wide list (newest first) of pointer-sized
** words and the values they held when watched.  Set and checked from one
** thread; not locked.
**
** WatchSetItem: with a label (kept, not copied) adds a watch on the word at
** address; with a null label removes the newest watch on address.  Out of
** memory raises 0x80000002.
** WatchVerifyAll: 1 when every watched word still holds its recorded value;
** else 0, after printing "WATCH ITEM %p (%s) WAS %p NOW %p" at level 1 for
** each changed word (the recorded value is kept).
*/
BREVIK_API void WatchSetItem(void *address, const char *label);
BREVIK_API int32_t WatchVerifyAll(void);

BREVIK_END_DECLS

#endif
