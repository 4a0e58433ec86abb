/*
** File streams.
**
** A file read stream reads through a read-ahead buffer that starts at 512
** bytes (never more than the file) and doubles on every refill up to 32 MB,
** so small files cost little memory and large ones are read in large pieces.
** A stream that closes with a 32 MB buffer leaves the block as a spare (one
** in the process, released with the caches when memory runs low, or by a
** caller that reads no more large files: FileStrmReleaseSpare).  The next
** stream whose buffer grows to 64 KB or more takes it over and grows within
** it, its capacity following the same steps, so that reading one large file
** after another maps and faults in no memory afresh for each.  Bulk reads in
** the other byte order swap while they copy out of the buffer.
** It may step a progress monitor: one step per max(1, size / 1000) bytes.
**
** A file write stream buffers from 4096 bytes, growing eightfold up to 32 MB;
** a write that would take the buffer past 32 MB writes the buffer out and
** goes straight to the file.  The buffer is a window onto the file at the
** stream's position: a seek that lands inside the bytes still buffered only
** moves the cursor, so patching a recent field (a block size) costs no file
** I/O.  Numbers in the other byte order are swapped on their way into the
** buffer (or through a small bounce buffer for direct writes): the caller's
** array is never touched.
**
** The files are C run-time files without their own buffering; positions are
** 64-bit (fseeko/ftello).  A write open empties a file that holds bytes and
** leaves an empty one untruncated (see OpenEmptied).  On this platform text files and binary files are
** the same: text is written with LF line ends and read with CR, LF or CRLF.
**
** Every operation that can fail opens a checkpoint frame and arms the action
** that marks the stream failed, so the first failure sticks; operations
** served from the buffer alone cannot fail and skip the frame.
*/
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/strm.h"
#include "strm/strmint.h"

/* Private record of a file read stream. */
typedef struct FileStrmReadData {
  FILE *file;
  XObject monitor;       /* borrowed; null for none */
  uint64_t step;         /* bytes per monitor step */
  uint64_t accumulated;  /* bytes since the last step */
  uint8_t *buffer;       /* read-ahead buffer, null for an empty file */
  uint8_t *cursor;       /* next unread byte */
  int32_t offset;        /* cursor - buffer */
  int32_t capacity;
  int32_t valid;         /* bytes of the buffer read from the file */
  uint64_t fileSize;     /* for rewind */
  uint32_t blockSize;    /* size of the block under buffer: capacity, or 32 MB
                         ** for the spare block taken over early */
} FileStrmReadData;

/* Private record of a file write stream. */
typedef struct FileStrmWriteData {
  FILE *file;            /* or stdout */
  uint8_t *buffer;
  uint8_t *cursor;       /* where the next buffered byte goes */
  int32_t used;          /* bytes buffered (the window's length) */
  int32_t capacity;
} FileStrmWriteData;

/* The special standard-output path (borrowed). */
static const char *g_stdoutPath;

/* Numbers of a file stream are big-endian: swap on a little-endian machine. */
static const int kSwap = !STRM_MACHINE_BIG;

/* Closes a file unless it is standard output (a checkpoint action). */
static void CloseFileAction(void *file) {
  if (file && file != stdout)
    fclose(static_cast<FILE *>(file));
}

/*
** Inside the caller's frame: the stream record (recordSize bytes, returned)
** and the private record (dataSize bytes, through data) of a stream over f,
** zero-filled; a failure from here on closes f and frees both.
*/
static void *NewRecords(FILE *f, size_t recordSize, void **data, size_t dataSize) {
  CkptArm1(0, CloseFileAction, f);
  void *record = StdAlloc(recordSize);
  CkptArm2PS(0, StdFreeArm, record, recordSize);
  *data = StdAlloc(dataSize);
  CkptArm2PS(0, StdFreeArm, *data, dataSize);
  return record;
}

/* Measures a file's length; 0 on success. */
static int FileLength(FILE *f, uint64_t *out) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))
    return -1;
  if (fseeko(f, 0, SEEK_END) != 0)
    return -1;
  off_t end = ftello(f);
  if (end < 0 || fseeko(f, 0, SEEK_SET) != 0)
    return -1;
  *out = (uint64_t)end;
  return 0;
}

/* ---- Read stream --------------------------------------------------------- */

static FileStrmReadData *RD(StrmRead *s) {
  return static_cast<FileStrmReadData *>(s->data);
}

static void SetOffset(FileStrmReadData *d, int32_t offset) {
  d->offset = offset;
  d->cursor = d->buffer + offset;
}

/* Calls a monitor slot; a failure code fails the caller. */
static void MonitorCall(XObject monitor, int slot, uint64_t steps) {
  KxResult r = XCOM_METHOD(monitor, slot, StrmMonitorStepFunc)(monitor, (uint32_t)steps);
  if (r < 0)
    CkptRecover(r);
}

/* Accounts for b bytes delivered (or skipped). */
static void Account(StrmRead *s, uint64_t b) {
  FileStrmReadData *d = RD(s);
  s->left -= b;
  d->accumulated += b;
  if (d->monitor && d->accumulated >= d->step) {
    uint64_t steps = d->accumulated / d->step;
    d->accumulated -= steps * d->step;
    MonitorCall(d->monitor, STRM_MONITOR_SLOT_STEP, steps);
  }
}

/* ---- The spare 32 MB read buffer ---------------------------------------- */

static uint8_t *gSpareBuffer;       /* atomic */
#define FILESTRM_SPARE_FROM 0x10000u /* 64 KB: a buffer this large takes the spare */
static int32_t gSpareFlushAdded;    /* atomic: the ripcord client is registered */

static void FlushSpareBuffer(void) {
  uint8_t *spare = __atomic_exchange_n(&gSpareBuffer, (uint8_t *)nullptr, __ATOMIC_ACQ_REL);
  FreeHeap(spare, FILESTRM_BUFFER_MAX);
}

/* FileStrmReleaseSpare: frees the spare block, if one is kept. */
void FileStrmReleaseSpare(void) { FlushSpareBuffer(); }

/* The spare block, or null. */
static uint8_t *TakeSpareBuffer(void) {
  if (!__atomic_load_n(&gSpareBuffer, __ATOMIC_RELAXED))
    return nullptr;
  return __atomic_exchange_n(&gSpareBuffer, (uint8_t *)nullptr, __ATOMIC_ACQ_REL);
}

/* Keeps a closing stream's 32 MB block as the spare one (or frees it). */
static void KeepMaxBuffer(uint8_t *block) {
  if (!__atomic_exchange_n(&gSpareFlushAdded, 1, __ATOMIC_ACQ_REL)) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(nullptr);
      __atomic_store_n(&gSpareFlushAdded, 0, __ATOMIC_RELEASE);
      FreeHeap(block, FILESTRM_BUFFER_MAX);
      return;
    }
    RipcordAddClient(FlushSpareBuffer);
    CkptEnd();
  }
  uint8_t *former = __atomic_exchange_n(&gSpareBuffer, block, __ATOMIC_ACQ_REL);
  FreeHeap(former, FILESTRM_BUFFER_MAX);
}

/*
** Refill: grow the buffer first (doubled below 16 MB, then 32 MB) while the
** file holds more than it does, then read up to min(capacity, left) bytes.
*/
static void Refill(StrmRead *s) {
  FileStrmReadData *d = RD(s);
  if ((uint32_t)d->capacity < FILESTRM_BUFFER_MAX && (uint64_t)d->capacity < s->left) {
    uint32_t grown = (uint32_t)d->capacity < FILESTRM_BUFFER_MAX / 2 ? (uint32_t)d->capacity * 2
                                                                     : FILESTRM_BUFFER_MAX;
    uint8_t *fresh = nullptr;
    uint32_t size = grown;
    if (grown > d->blockSize && grown >= FILESTRM_SPARE_FROM) {
      fresh = TakeSpareBuffer();
      size = FILESTRM_BUFFER_MAX;
    }
    if (grown <= d->blockSize) {
      d->capacity = (int32_t)grown;
    } else {
      if (!fresh) {
        size = grown;
        fresh = static_cast<uint8_t *>(AllocHeap(grown));
        if (!fresh)
          RipcordArmCleanup(grown);
      }
      if (fresh) {
        FreeHeap(d->buffer, (size_t)d->blockSize);
        d->buffer = fresh;
        d->blockSize = size;
        d->capacity = (int32_t)grown;
      }
    }
  }
  size_t want = (size_t)((uint64_t)d->capacity < s->left ? (uint64_t)d->capacity : s->left);
  size_t got = fread(d->buffer, 1, want, d->file);
  d->valid = (int32_t)got;
  SetOffset(d, 0);
}

/* Makes the buffer hold an unread byte; the file shrinking under it fails. */
static void NeedByte(StrmRead *s) {
  FileStrmReadData *d = RD(s);
  if (d->offset >= d->valid) {
    Refill(s);
    if (d->valid == 0)
      CkptRecover(STRM_E_FAILED);
  }
}

/* The part of a read that needs the file: n elements, want bytes. */
static uint32_t ReadFromFile(StrmRead *s, uint8_t *out, int32_t n, uint64_t want, uint32_t unit,
                             int swap) {
  if (CKPT_BEGIN()) {
    StrmFailure();
    return 0;
  }
  StrmArmError(&s->error);
  FileStrmReadData *d = RD(s);
  uint8_t *dst = out;
  uint64_t rest = want;
  /* Swapped while copied as long as every piece holds whole elements; from
  ** the first piece that does not, the rest is swapped in place at the end. */
  uint8_t *unswapped = swap ? out : out + want;
  while (rest > (uint64_t)(d->capacity - d->offset)) {
    uint32_t held = (uint32_t)(d->valid - d->offset);
    if (unswapped == dst && held % unit == 0) {
      StrmSwapCopy(dst, d->cursor, held / unit, unit);
      unswapped += held;
    } else {
      memcpy(dst, d->cursor, held);
    }
    dst += held;
    rest -= held;
    SetOffset(d, d->valid);
    Account(s, held);
    Refill(s);
    if (d->valid == 0)
      break;
  }
  if (rest > (uint64_t)(d->valid - d->offset))
    CkptRecover(STRM_E_FAILED); /* the file shrank under the stream */
  if (unswapped == dst && rest % unit == 0) {
    StrmSwapCopy(dst, d->cursor, (size_t)rest / unit, unit);
    unswapped += rest;
  } else {
    memcpy(dst, d->cursor, (size_t)rest);
  }
  SetOffset(d, d->offset + (int32_t)rest);
  Account(s, rest);
  if (unswapped < out + want)
    StrmSwapCopy(unswapped, unswapped, (size_t)(out + want - unswapped) / unit, unit);
  CkptEnd();
  return (uint32_t)n;
}

static uint32_t ReadElems(StrmRead *s, void *out, int32_t n, uint32_t unit, int swap) {
  if (s->error || n <= 0)
    return 0;
  uint64_t want = (uint64_t)n * unit;
  if (want > s->left) {
    n = (int32_t)(s->left / unit);
    want = (uint64_t)n * unit;
    if (n == 0)
      return 0;
  }
  FileStrmReadData *d = RD(s);
  if (want <= (uint64_t)(d->valid - d->offset) &&
      (!d->monitor || d->accumulated + want < d->step)) {
    StrmOrderCopy(out, d->cursor, (size_t)n, unit, swap);
    SetOffset(d, d->offset + (int32_t)want);
    s->left -= want;
    d->accumulated += want;
    return (uint32_t)n;
  }
  return ReadFromFile(s, static_cast<uint8_t *>(out), n, want, unit, swap);
}

static uint32_t FileRead(StrmRead *s, void *buffer, int32_t n) {
  return ReadElems(s, buffer, n, 1, 0);
}
STRM_READ_SLOTS(FileRead, ReadElems, kSwap)

static int NextByte(StrmRead *s, uint8_t *byte) {
  if (s->left == 0)
    return 0;
  NeedByte(s);
  FileStrmReadData *d = RD(s);
  *byte = *d->cursor;
  SetOffset(d, d->offset + 1);
  Account(s, 1);
  return 1;
}

static int PeekByte(StrmRead *s, uint8_t *byte) {
  if (s->left == 0)
    return 0;
  NeedByte(s);
  *byte = *RD(s)->cursor;
  return 1;
}

/*
** A line that lies in the buffer whole (its break included, or the end of
** the file) is copied out in one piece, with what the byte-by-byte reading
** would store and consume; -1 when that reading must decide (the line runs
** past the buffered bytes, a CR is the last of them, or the monitor would be
** stepped).  Such a read cannot fail, so it needs no frame.
*/
static int32_t BufferedLine(StrmRead *s, char *buffer, int32_t capacity) {
  FileStrmReadData *d = RD(s);
  uint64_t held = (uint64_t)(d->valid - d->offset);
  if (held > s->left)
    held = s->left;
  uint64_t limit = held < (uint64_t)(capacity - 1) ? held : (uint64_t)(capacity - 1);
  const uint8_t *p = d->cursor;
  const uint8_t *lf = static_cast<const uint8_t *>(memchr(p, '\n', (size_t)limit));
  uint64_t n = lf ? (uint64_t)(lf - p) : limit;
  const uint8_t *cr = static_cast<const uint8_t *>(memchr(p, '\r', (size_t)n));
  if (cr)
    n = (uint64_t)(cr - p);
  uint64_t used;
  if (n < limit) {
    if (p[n] == '\n') {
      used = n + 1;
    } else if (n + 1 < held) {
      used = p[n + 1] == '\n' ? n + 2 : n + 1;
    } else {
      return -1; /* a CR at the end of the buffered bytes */
    }
  } else if (n == (uint64_t)(capacity - 1) || held == s->left) {
    used = n; /* the buffer is full, or the file ends with the line */
  } else {
    return -1;
  }
  if (d->monitor && d->accumulated + used >= d->step)
    return -1;
  memcpy(buffer, p, (size_t)n);
  buffer[n] = 0;
  SetOffset(d, d->offset + (int32_t)used);
  s->left -= used;
  d->accumulated += used;
  return (int32_t)n;
}

static int32_t FileReadLine(StrmRead *s, char *buffer, int32_t capacity) {
  if (!s->error && buffer && capacity > 1 && s->left > 0) {
    int32_t n = BufferedLine(s, buffer, capacity);
    if (n >= 0)
      return n;
  }
  return StrmReadLineOp(s, buffer, capacity, 1, NextByte, PeekByte, 1);
}

static int32_t FileReadLineDS(StrmRead *s, DString *ds) {
  return StrmReadLineDSOp(s, ds, 1, NextByte, PeekByte, 1, 0);
}

static KxResult FileSkip(StrmRead *s, int64_t n) {
  if (s->error)
    return (KxResult)s->error;
  if (n <= 0)
    return 0;
  FileStrmReadData *d = RD(s);
  uint64_t b = (uint64_t)n;
  uint64_t held = (uint64_t)(d->valid - d->offset);
  if (b <= held && (!d->monitor || d->accumulated + b < d->step)) {
    SetOffset(d, d->offset + (int32_t)b);
    s->left -= b;
    d->accumulated += b;
    return 0;
  }
  if (CKPT_BEGIN())
    return StrmFailure();
  StrmArmError(&s->error);
  if (b > s->left)
    DB_CHECK_FAILED(STRM_UNIT, STRM_E_FAILED, "skip", "past the end of the stream");
  if (b <= held) {
    SetOffset(d, d->offset + (int32_t)b);
  } else {
    SetOffset(d, d->valid);
    if (fseeko(d->file, (off_t)(b - held), SEEK_CUR) != 0)
      CkptRecover(STRM_E_FAILED);
  }
  Account(s, b);
  CkptEnd();
  return 0;
}

static KxResult FilePeek(StrmRead *s, uint8_t *byte) {
  if (s->error)
    return (KxResult)s->error;
  if (s->left == 0)
    return 1;
  FileStrmReadData *d = RD(s);
  if (d->offset < d->valid) {
    *byte = *d->cursor;
    return 0;
  }
  if (CKPT_BEGIN())
    return StrmFailure();
  StrmArmError(&s->error);
  PeekByte(s, byte);
  CkptEnd();
  return 0;
}

static void FileRewind(StrmRead *s) {
  if (s->error)
    return;
  if (CKPT_BEGIN()) {
    StrmFailure();
    return;
  }
  StrmArmError(&s->error);
  FileStrmReadData *d = RD(s);
  if (fseeko(d->file, 0, SEEK_SET) != 0)
    CkptRecover(STRM_E_FAILED);
  d->valid = d->capacity;
  SetOffset(d, d->capacity);
  s->left = d->fileSize;
  d->accumulated = 0;
  if (d->monitor)
    MonitorCall(d->monitor, STRM_MONITOR_SLOT_TOTAL, d->fileSize / d->step);
  CkptEnd();
}

static void FileReadClose(StrmRead *s) {
  FileStrmReadData *d = RD(s);
  fclose(d->file);
  if (d->blockSize == FILESTRM_BUFFER_MAX)
    KeepMaxBuffer(d->buffer);
  else
    FreeHeap(d->buffer, (size_t)d->blockSize);
  FreeHeap(d, sizeof *d);
  FreeHeap(s, sizeof *s);
}

StrmRead *FileStrmReadOpen(const char *path, XObject monitor) {
  if (!path)
    return nullptr;
  FILE *f = fopen(path, "rb");
  if (!f)
    return nullptr;
  uint64_t size;
  if (FileLength(f, &size) != 0) {
    fclose(f);
    return nullptr;
  }
  setvbuf(f, nullptr, _IONBF, 0);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  FileStrmReadData *d;
  StrmRead *s = static_cast<StrmRead *>(NewRecords(f, sizeof *s, (void **)&d, sizeof *d));
  int32_t capacity = size < FILESTRM_READ_START ? (int32_t)size : (int32_t)FILESTRM_READ_START;
  if (capacity) {
    d->buffer = static_cast<uint8_t *>(StdAlloc((size_t)capacity));
    CkptArm2PS(0, StdFreeArm, d->buffer, (size_t)capacity);
  }
  d->file = f;
  d->monitor = monitor;
  d->capacity = capacity;
  d->blockSize = (uint32_t)capacity;
  d->valid = capacity;
  SetOffset(d, capacity);
  d->fileSize = size;
  d->step = size / 1000 > 1 ? size / 1000 : 1;
  s->data = d;
  s->left = size;
  s->close = FileReadClose;
  s->rewind = FileRewind;
  s->read = FileRead;
  s->readLine = FileReadLine;
  s->readLineDS = FileReadLineDS;
  STRM_SET_SLOTS(s, read, FileRead);
  s->skip = FileSkip;
  s->peek = FilePeek;
  if (monitor)
    MonitorCall(monitor, STRM_MONITOR_SLOT_TOTAL, size / d->step);
  CkptEnd();
  return s;
}

/* ---- Write stream -------------------------------------------------------- */

static FileStrmWriteData *WD(StrmWrite *s) {
  return static_cast<FileStrmWriteData *>(s->data);
}

/*
** Grows the buffer to capacity bytes, keeping what it holds (the buffered
** bytes only: the rest is never read before it is written).
*/
static void GrowBuffer(FileStrmWriteData *d, uint32_t capacity) {
  uint8_t *fresh = static_cast<uint8_t *>(AllocHeap(capacity));
  if (!fresh)
    RipcordArmCleanup(capacity);
  int32_t at = (int32_t)(d->cursor - d->buffer);
  memcpy(fresh, d->buffer, (size_t)d->used);
  FreeHeap(d->buffer, (size_t)d->capacity);
  d->buffer = fresh;
  d->capacity = (int32_t)capacity;
  d->cursor = fresh + at;
}

/* Writes n bytes to the file; a short write fails. */
static void PutFile(FILE *file, const void *bytes, size_t n) {
  if (n && fwrite(bytes, 1, n, file) != n)
    CkptRecover(STRM_E_FAILED);
}

/*
** Writes the buffered window out and empties it.  When the cursor stood
** inside the window (after a seek), the file is moved back to it, so the
** file's position is the stream's position again.
*/
static void WriteOut(FileStrmWriteData *d) {
  if (d->used == 0)
    return;
  int32_t at = (int32_t)(d->cursor - d->buffer);
  int32_t back = d->used - at;
  PutFile(d->file, d->buffer, (size_t)d->used);
  d->used = 0;
  d->cursor = d->buffer;
  if (back && fseeko(d->file, -(off_t)back, SEEK_CUR) != 0)
    CkptRecover(STRM_E_FAILED);
}

static KxResult WriteElems(StrmWrite *s, const void *values, int32_t n, uint32_t unit, int swap) {
  if (s->error)
    return (KxResult)s->error;
  if (n <= 0)
    return 0;
  FileStrmWriteData *d = WD(s);
  uint64_t b = (uint64_t)n * unit;
  uint64_t end = (uint64_t)(d->cursor - d->buffer) + b;
  if (end > (uint64_t)d->capacity) {
    if (CKPT_BEGIN())
      return StrmFailure();
    StrmArmError(&s->error);
    if (end <= FILESTRM_BUFFER_MAX) {
      uint64_t capacity = (uint64_t)d->capacity;
      while (capacity < end)
        capacity *= 8;
      GrowBuffer(d, capacity < FILESTRM_BUFFER_MAX ? (uint32_t)capacity : FILESTRM_BUFFER_MAX);
    } else {
      if ((uint32_t)d->capacity < FILESTRM_BUFFER_MAX)
        GrowBuffer(d, FILESTRM_BUFFER_MAX);
      WriteOut(d);
      if (swap && unit > 1) {
        /* Swapped through a bounce buffer: the caller's array stays as it is. */
        uint8_t bounce[4096];
        const uint8_t *p = static_cast<const uint8_t *>(values);
        size_t perPiece = sizeof bounce / unit;
        for (size_t done = 0; done < (size_t)n;) {
          size_t k = (size_t)n - done < perPiece ? (size_t)n - done : perPiece;
          StrmSwapCopy(bounce, p + done * unit, k, unit);
          PutFile(d->file, bounce, k * unit);
          done += k;
        }
      } else {
        PutFile(d->file, values, (size_t)b);
      }
      s->position += b;
      if (s->size < s->position)
        s->size = s->position;
      CkptEnd();
      return 0;
    }
    CkptEnd();
  }
  StrmOrderCopy(d->cursor, values, (size_t)n, unit, swap);
  d->cursor += b;
  if (d->cursor - d->buffer > d->used)
    d->used = (int32_t)(d->cursor - d->buffer);
  s->position += b;
  if (s->size < s->position)
    s->size = s->position;
  return 0;
}

static KxResult FileWrite(StrmWrite *s, const void *bytes, int32_t n) {
  return WriteElems(s, bytes, n, 1, 0);
}
STRM_WRITE_SLOTS(FileWrite, WriteElems, kSwap)

/* A seek outside the buffered window: write it out and move the file. */
static KxResult SeekFile(StrmWrite *s, uint64_t target) {
  if (CKPT_BEGIN())
    return StrmFailure();
  StrmArmError(&s->error);
  WriteOut(WD(s));
  if (fseeko(WD(s)->file, (off_t)target, SEEK_SET) != 0)
    CkptRecover(STRM_E_FAILED);
  s->position = target;
  CkptEnd();
  return 0;
}

static KxResult FileSeek(StrmWrite *s, uint64_t position) {
  if (s->error)
    return (KxResult)s->error;
  FileStrmWriteData *d = WD(s);
  uint64_t target = position < s->size ? position : s->size;
  uint64_t base = s->position - (uint64_t)(d->cursor - d->buffer);
  if (target >= base && target <= base + (uint64_t)d->used) {
    d->cursor = d->buffer + (target - base);
    s->position = target;
    return 0;
  }
  return SeekFile(s, target);
}

static KxResult FileFlush(StrmWrite *s) {
  if (s->error)
    return (KxResult)s->error;
  if (CKPT_BEGIN())
    return StrmFailure();
  StrmArmError(&s->error);
  FileStrmWriteData *d = WD(s);
  WriteOut(d);
  if (fflush(d->file) != 0)
    CkptRecover(STRM_E_FAILED);
  CkptEnd();
  return 0;
}

/* Closes a write stream's file when a failure cuts its close short. */
static void CloseWriteFile(void *data) {
  FileStrmWriteData *d = static_cast<FileStrmWriteData *>(data);
  CloseFileAction(d->file);
  d->file = nullptr;
}

/*
** Close: writes the buffered bytes (unless the stream has failed), closes
** the file (standard output is only flushed) and frees everything, also when
** the last write or the close fails, which is then raised (0x84000001).
*/
static void FileWriteClose(StrmWrite *s) {
  FileStrmWriteData *d = WD(s);
  if (CKPT_BEGIN()) {
    StrmFailure();
    return;
  }
  CkptArm2PS(1, StdFreeArm, s, sizeof *s);
  CkptArm2PS(1, StdFreeArm, d, sizeof *d);
  CkptArm2PS(1, StdFreeArm, d->buffer, (size_t)d->capacity);
  CkptArm1(0, CloseWriteFile, d);
  if (!s->error)
    WriteOut(d);
  FILE *f = d->file;
  d->file = nullptr;
  int bad = f == stdout ? fflush(f) : fclose(f);
  if (bad && !s->error) {
    s->error = (uint32_t)STRM_E_FAILED;
    CkptRecover(STRM_E_FAILED);
  }
  CkptEnd();
}

/* The records of a write stream over an open file; null when they cannot be made. */
static StrmWrite *NewWriteStream(FILE *f, uint64_t size) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  FileStrmWriteData *d;
  StrmWrite *s = static_cast<StrmWrite *>(NewRecords(f, sizeof *s, (void **)&d, sizeof *d));
  d->buffer = static_cast<uint8_t *>(StdAlloc(FILESTRM_WRITE_START));
  d->file = f;
  d->cursor = d->buffer;
  d->capacity = (int32_t)FILESTRM_WRITE_START;
  s->data = d;
  s->size = size;
  s->close = FileWriteClose;
  s->write = FileWrite;
  STRM_SET_SLOTS(s, write, FileWrite);
  s->seek = FileSeek;
  s->flush = FileFlush;
  CkptEnd();
  return s;
}

/*
** A file opened to be written from its start ("wb", "w"): made, or emptied
** when it holds bytes.  One already empty (the temporary file a saver writes
** and renames) is not truncated again, only marked modified as a truncation
** would mark it: on ext4 truncating a file to nothing arms, for a file
** rewritten in place, a write-back of all it is then given when it closes,
** and the close of a large file waited for its blocks to be allocated and its
** pages sent (a 100 MB stored frame's close took 11 to 117 ms).  Null when it
** cannot be opened (errno as the system set it).
*/
static FILE *OpenEmptied(const char *path, const char *mode) {
  const int fd = open(path, O_WRONLY | O_CREAT, 0666);
  if (fd < 0)
    return nullptr;
  struct stat st;
  int ok = fstat(fd, &st) == 0;
  if (ok && S_ISREG(st.st_mode)) {
    if (st.st_size > 0) {
      ok = ftruncate(fd, 0) == 0;
    } else {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      futimens(fd, times);
    }
  }
  FILE *f = ok ? fdopen(fd, mode) : nullptr;
  if (!f) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

/* The three write opens; update: "rb+", size from the file. */
static StrmWrite *WriteOpen(const char *path, const char *mode, int update) {
  if (!path)
    return nullptr;
  FILE *f;
  uint64_t size = 0;
  if (g_stdoutPath && strcmp(path, g_stdoutPath) == 0) {
    f = stdout;
  } else {
    f = update ? fopen(path, mode) : OpenEmptied(path, mode);
    if (!f)
      return nullptr;
    if (update && FileLength(f, &size) != 0) {
      fclose(f);
      return nullptr;
    }
    setvbuf(f, nullptr, _IONBF, 0);
  }
  return NewWriteStream(f, size);
}

StrmWrite *FileStrmWriteOpen(const char *path) {
  return WriteOpen(path, "wb", 0);
}

StrmWrite *FileStrmWriteText(const char *path) {
  return WriteOpen(path, "w", 0);
}

StrmWrite *FileStrmReadWriteOpen(const char *path) {
  return WriteOpen(path, "rb+", 1);
}

void FileStrmSelectStdout(const char *path) {
  g_stdoutPath = path;
}
