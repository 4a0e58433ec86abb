/*
** The value service of the "global" object and the lookup of value
** conversions.
**
** The conversion cache maps "from;to" (lower case) to an 8-byte cell that
** holds the server found, or null for a pair no server converts.  Lookups
** may come from any thread: the table is read under a reader-writer lock,
** and misses are searched one at a time under a search lock, so that a pair
** asked by many threads at once is searched once and every caller gets the
** same answer.  Server records live until the plug-in host shuts down; the
** host flushes the cache then (ValueConversionFlush).
*/
#include <ctype.h>
#include <math.h>
#include <string.h>

#include "brevik/db.h"
#include "brevik/hash.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/plug.h"
#include "brevik/umath.h"
#include "brevik/units.h"
#include "brevik/value.h"
#include "valueint.h"

const GUID kValueServiceIID = {0xDD2C3059, 0x2CD0, 0x4C7D, {0x86, 0x0C, 0xCF, 0x35, 0x3C, 0xFB, 0x2F, 0x92}};
const GUID kValueConversionIID = {0xAE427D16, 0xAA5E, 0x4135, {0x87, 0x22, 0x38, 0xD6, 0x9F, 0x48, 0xF9, 0xEC}};

namespace {

StrHash *gCache;
MTRWLock gCacheLock;
MTCriticalSection gSearchLock;

struct Cell {
  Server *server;
};
static_assert(sizeof(Cell) == 8, "cache cells are 8 bytes");

void WriteEndArm(void *lock) { MTRWLockWriteEnd((MTRWLock)lock); }
void LeaveSearchArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

void FreeCell(void *, const char *, void *value) { FreeHeap(value, sizeof(Cell)); }

/* Looks key up: 1 and the server when cached, else 0. */
int Cached(const char *key, Server **out) {
  MTRWLockReadBegin(gCacheLock);
  Cell *cell = (Cell *)StrHashLookup(gCache, key);
  if (cell)
    *out = cell->server;
  MTRWLockReadEnd(gCacheLock);
  return cell != nullptr;
}

/* Stores the answer; the result is what the cache holds for key afterwards (null when refused). */
Server *Store(const char *key, Server *server) {
  Cell *cell = (Cell *)StdAlloc(sizeof *cell);
  CkptArm2PS(0, StdFreeArm, cell, sizeof *cell);
  cell->server = server;
  MTRWLockWriteBegin(gCacheLock);
  CkptArm1(1, WriteEndArm, gCacheLock);
  if (StrHashAdd(gCache, key, cell, 0) != 1) {
    FreeHeap(cell, sizeof *cell);
    Cell *old = (Cell *)StrHashLookup(gCache, key);
    return old ? old->server : nullptr;
  }
  return server;
}

/* 1 when an instance of server says it converts from into to; failures are raised. */
int Converts(Server *server, const char *from, const char *to) {
  XObject instance = ServerAllocate(server);
  CkptArm1(1, ValueReleaseArm, instance);
  XObject conv = XObjectQuery(instance, &kValueConversionIID);
  if (!conv)
    return 0;
  CkptArm1(1, ValueReleaseArm, conv);
  return XCOM_METHOD(conv, 3, ValueConversionTestFunc)(conv, from, to) == 0;
}

/*
** Walks the conversion servers: the first that converts.  A server that
** fails is skipped and *failed set; a failure of the server list itself is
** raised.
*/
Server *Search(const char *from, const char *to, volatile int *failed) {
  int32_t n = HostNumServers("valueconversion");
  for (int32_t i = 0; i < n; i++) {
    Server *server = ServerByIndex("valueconversion", i);
    if (!server)
      continue;
    if (CKPT_BEGIN()) {
      CkptSuckCode(nullptr);
      *failed = 1;
      continue;
    }
    int yes = Converts(server, from, to);
    CkptEnd();
    if (yes)
      return server;
  }
  return nullptr;
}

/* The lower-case key "from;to" into buffer (size bytes, at least the length + 1). */
void MakeKey(char *buffer, const char *from, const char *to) {
  char *p = buffer;
  for (const char *s = from; *s; s++)
    *p++ = (char)tolower((unsigned char)*s);
  *p++ = ';';
  for (const char *s = to; *s; s++)
    *p++ = (char)tolower((unsigned char)*s);
  *p = 0;
}

/* The lookup with the key made; failures raised. */
Server *Find(const char *key, const char *from, const char *to) {
  Server *server = nullptr;
  if (Cached(key, &server))
    return server;
  MTEnterCS(gSearchLock);
  CkptArm1(1, LeaveSearchArm, gSearchLock);
  if (Cached(key, &server))
    return server;
  volatile int failed = 0;
  server = Search(from, to, &failed);
  if (!server && failed)
    return nullptr; /* a miss after a failing server is not kept */
  return Store(key, server);
}

/* ---- The value service ------------------------------------------------------------ */

KxResult SvcReserved(XObject) { return KXe_NOTIMPL; }

KxResult SvcEncodeHint(XObject, int32_t value, const TextHint *table, char *buffer, int32_t length) {
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &ds);
  TextHintEncodeDS(value, table, &ds);
  DStringGet(&ds, buffer, length);
  CkptEnd();
  return 0;
}

KxResult SvcDecodeHint(XObject, const char *text, const TextHint *table, int32_t *out) {
  return TextHintDecodeResult(text, table, out);
}

KxResult SvcCreateValue(XObject, const char *typeName, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  if (!typeName)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ExoType *type = ExoTypeLookup(0, typeName);
  if (!type)
    CkptRecover(KXe_NOTFOUND);
  *out = NewExoValueToExport(type);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

KxResult SvcTypeStorage(XObject, const char *typeName, int32_t *out) {
  ExoType *type = typeName ? ExoTypeLookup(0, typeName) : nullptr;
  if (!type)
    return KXe_NOTFOUND;
  if (out)
    *out = (int32_t)(intptr_t)type->info(type, nullptr, EXO_I_STORAGE, nullptr);
  return 0;
}

KxResult SvcDuplicateHint(XObject, const TextHint *table, TextHint **out) {
  if (!out)
    return KXe_FAILED;
  *out = nullptr;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return KXe_FAILED;
  }
  *out = TextHintDuplicate(table);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

KxResult SvcFreeHint(XObject, TextHint *table) {
  TextHintFree(table);
  return 0;
}

int32_t SvcFloatTest(XObject, float x) { return IEEEFloatTest(x); }
double SvcGlobalFPS(XObject) { return TimeGlobalFPS(); }

/* Frames of seconds at fps, snapped to a whole frame within 0.0005. */
double FrameAt(double seconds, double fps) {
  double x = seconds * fps;
  double i = floor(x), f = x - i;
  if (f > 0.9995)
    return i + 1;
  if (f < 0.0005)
    return i;
  return x;
}

double SvcFrameFromTime(XObject, double seconds) { return FrameAt(seconds, TimeGlobalFPS()); }
double SvcTimeFromFrame(XObject, double frame) {
  double fps = TimeGlobalFPS();
  return fps ? frame / fps : 0;
}
double SvcFrameFromTimeFPS(XObject, double seconds, double fps) { return FrameAt(seconds, fps); }
double SvcTimeFromFrameFPS(XObject, double frame, double fps) { return fps ? frame / fps : 0; }

KxResult SvcConversionServer(XObject, const char *from, const char *to, XObject *out) {
  if (!out)
    return KXe_FAILED;
  *out = ValueObjConversion(from, to);
  return *out ? 0 : KXe_FAILED;
}

XCOMMethod gServiceMethods[17] = {
    nullptr,
    nullptr,
    nullptr,
    (XCOMMethod)SvcReserved,
    (XCOMMethod)SvcEncodeHint,
    (XCOMMethod)SvcDecodeHint,
    (XCOMMethod)SvcCreateValue,
    (XCOMMethod)SvcTypeStorage,
    (XCOMMethod)SvcDuplicateHint,
    (XCOMMethod)SvcFreeHint,
    (XCOMMethod)SvcFloatTest,
    (XCOMMethod)SvcGlobalFPS,
    (XCOMMethod)SvcFrameFromTime,
    (XCOMMethod)SvcTimeFromFrame,
    (XCOMMethod)SvcFrameFromTimeFPS,
    (XCOMMethod)SvcTimeFromFrameFPS,
    (XCOMMethod)SvcConversionServer,
};

}  // namespace

void ValueServiceDefine(void) { XCOMAddInterface("global", &kValueServiceIID, gServiceMethods); }

void ValueConversionCacheCreate(void) {
  if (CKPT_BEGIN()) {
    ValueConversionCacheDestroy();
    CkptPropagate();
    return;
  }
  gCache = StrHashCreate(1);
  gCacheLock = MTCreateRWLock();
  gSearchLock = MTCreateCriticalSectionForSure();
  CkptEnd();
}

void ValueConversionCacheDestroy(void) {
  if (gCache) {
    StrHashEnumerate(gCache, FreeCell, nullptr);
    StrHashDestroy(gCache);
    gCache = nullptr;
  }
  if (gCacheLock) {
    MTDestroyRWLock(gCacheLock);
    gCacheLock = nullptr;
  }
  if (gSearchLock) {
    MTDestroyCriticalSection(gSearchLock);
    gSearchLock = nullptr;
  }
}

void ValueConversionFlush(void) {
  if (!gCache)
    return;
  MTEnterCS(gSearchLock);
  MTRWLockWriteBegin(gCacheLock);
  StrHashEnumerate(gCache, FreeCell, nullptr);
  StrHashClear(gCache);
  MTRWLockWriteEnd(gCacheLock);
  MTLeaveCS(gSearchLock);
}

void *ValueConversionFind(const char *from, const char *to) {
  if (!from || !to || strcmp(from, to) == 0 || !gCache)
    return nullptr;
  size_t n = strlen(from) + strlen(to) + 2;
  char small[256];
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  char *key = small;
  if (n > sizeof small) {
    key = (char *)StdAlloc(n);
    CkptArm2PS(1, StdFreeArm, key, n);
  }
  MakeKey(key, from, to);
  Server *server = Find(key, from, to);
  CkptEnd();
  return server;
}

int32_t ValueObjTestConversion(const char *from, const char *to) {
  return ValueConversionFind(from, to) ? 1 : 0;
}

XObject ValueObjConversion(const char *from, const char *to) {
  Server *server = (Server *)ValueConversionFind(from, to);
  if (!server)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  XObject instance = ServerAllocate(server);
  CkptEnd();
  return instance;
}
