/*
** External value types (unit plug): a value type named "+name" is backed by
** the "value2" server name, whose instances are the values.  The host's
** resolver makes the type on its first lookup; its handlers forward every
** value operation to the interfaces of the value object (see plug.h).
**
** A type outlives the host that made it (the value types stop later): at
** host shut-down its server is forgotten, and a later allocation looks the
** server up again, failing with 0x80000017 while there is none.  Types are
** made on the main thread only, as every value type is defined there.
*/
#include <string.h>

#include "brevik/exotype.h"
#include "brevik/heap.h"
#include "plug/plugint.h"

static const GUID kValue2IID = {0x83065459, 0xD9EA, 0x11E8, {0xAE, 0xB4, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};
static const GUID kTextRawIID = {0x5CB3EEDB, 0xE4E0, 0x499E, {0xB0, 0xBA, 0xA7, 0xFB, 0x51, 0xBA, 0xBE, 0x3C}};
static const GUID kTextDisplayIID = {0x5407328B, 0xDE99, 0x4F15, {0x86, 0x6F, 0xF6, 0xE2, 0x14, 0xFF, 0xA4, 0x12}};
static const GUID kStreamIID = {0x2884D6EE, 0x4BA7, 0x46D6, {0xA7, 0x76, 0x8E, 0xE2, 0x2C, 0x9F, 0xD4, 0x14}};
static const GUID kMathIID = {0x752B4D2E, 0x6F13, 0x4B2C, {0xB0, 0xB3, 0x0B, 0xA8, 0xCA, 0x6B, 0x06, 0x92}};

static Ord gExternals; /* ExoType * made here and not yet released */

/* The value's interface iid, armed to be released; null when absent. */
static XObject Ifc(XObject value, const GUID *iid) {
  XObject ifc = XObjectQuery(value, iid);
  if (ifc)
    CkptArm1(1, HostReleaseArm, ifc);
  return ifc;
}

/* 1 for a code that is no failure, else 0. */
static int32_t Done(KxResult code) { return code >= 0 ? 1 : 0; }

static void *ExtAlloc(ExoType *type) {
  Server *server = (Server *)(uintptr_t)type->size;
  if (!server) {
    server = HostLookupServer("value2", type->name + 1, 0);
    if (!server)
      CkptRecover(KXe_NOTFOUND);
    type->size = (uint64_t)(uintptr_t)server;
  }
  XObject value = NULL;
  KxResult code = ServerAllocateErr(server, &value);
  if (code < 0)
    CkptRecover(code);
  return value;
}

static void ExtFree(ExoType *type, void *value) { XObjectRelease((XObject)value); }

/* Text into an ExoTextBuffer through slot 3 of the first interface offered. */
static void *GetText(XObject value, ExoTextBuffer *buffer, int display) {
  XObject text = display ? Ifc(value, &kTextDisplayIID) : NULL;
  if (!text)
    text = Ifc(value, &kTextRawIID);
  if (!text || !buffer || !buffer->text)
    return NULL;
  KxResult code = XCOM_METHOD(text, 3, ValueGetTextFunc)(text, buffer->text, buffer->capacity);
  return code >= 0 ? buffer->text : NULL;
}

static void *ExtInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  XObject v = (XObject)value;
  if (!v)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  void *result = NULL;
  switch (op) {
  case EXO_I_DISPLAY:
    result = GetText(v, (ExoTextBuffer *)arg, 1);
    break;
  case EXO_I_RAW:
    result = GetText(v, (ExoTextBuffer *)arg, 0);
    break;
  case EXO_I_OBJECT:
    result = XObjectAddRef(v);
    break;
  case EXO_I_RAWPTR: {
    XObject two = Ifc(v, &kValue2IID);
    XObject wrapped = two ? XCOM_METHOD(two, 15, Value2WrappedFunc)(two) : NULL;
    result = wrapped ? wrapped : v;
    break;
  }
  case EXO_I_WRITE: {
    XObject stream = Ifc(v, &kStreamIID);
    if (stream)
      XCOM_METHOD(stream, 3, ValueStreamFunc)(stream, (XObject)arg);
    break;
  }
  default:
    break;
  }
  CkptEnd();
  return result;
}

/* Parses text through slot 4 of the display interface (when display) or the raw one. */
static int32_t SetText(XObject value, const char *text, int display) {
  XObject ifc = display ? Ifc(value, &kTextDisplayIID) : NULL;
  if (!ifc)
    ifc = Ifc(value, &kTextRawIID);
  return ifc ? Done(XCOM_METHOD(ifc, 4, ValueSetTextFunc)(ifc, text)) : -1;
}

static void RemoveExternal(ExoType *type) {
  OrdRemoveElt(&gExternals, type);
  if (gExternals.count == 0)
    OrdFree(&gExternals);
}

static int32_t ExtMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (op == EXO_M_RELEASE) {
    RemoveExternal(type);
    StringFree((char *)type->name);
    FreeHeap(type, sizeof *type);
    return 0;
  }
  XObject v = (XObject)value;
  if (!v)
    return -1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -2;
  }
  int32_t result = -1;
  switch (op) {
  case EXO_M_PARSE:
    result = SetText(v, (const char *)arg, 1);
    break;
  case EXO_M_PARSERAW:
    result = SetText(v, (const char *)arg, 0);
    break;
  case EXO_M_COMPARE: {
    XObject two = Ifc(v, &kValue2IID);
    int32_t order = 0;
    if (two && XCOM_METHOD(two, 5, Value2CompareFunc)(two, (XObject)arg, &order) >= 0)
      result = order;
    else if (two)
      result = 0;
    break;
  }
  case EXO_M_COPY: {
    XObject two = Ifc(v, &kValue2IID);
    if (two)
      result = Done(XCOM_METHOD(two, 4, Value2ObjectFunc)(two, (XObject)arg));
    break;
  }
  case EXO_M_SET: {
    XObject two = Ifc(v, &kValue2IID);
    if (!two || !arg)
      break;
    switch (XCOM_METHOD(two, 6, Value2StorageFunc)(two)) {
    case EXO_STORE_INT:
      result = Done(XCOM_METHOD(two, 10, Value2SetIntFunc)(two, *(const int32_t *)arg));
      break;
    case EXO_STORE_FLOAT:
      result = Done(XCOM_METHOD(two, 12, Value2SetNumberFunc)(two, *(const double *)arg));
      break;
    case EXO_STORE_TEXT:
      result = Done(XCOM_METHOD(two, 14, Value2SetTextFunc)(two, (const char *)arg));
      break;
    case EXO_STORE_OBJECT:
      result = Done(XCOM_METHOD(two, 4, Value2ObjectFunc)(two, (XObject)arg));
      break;
    default:
      break;
    }
    break;
  }
  case EXO_M_READ: {
    XObject stream = Ifc(v, &kStreamIID);
    if (stream)
      result = Done(XCOM_METHOD(stream, 4, ValueStreamFunc)(stream, (XObject)arg));
    break;
  }
  case 10: {
    XObject math = Ifc(v, &kMathIID);
    if (math)
      result = XCOM_METHOD(math, 4, ValueMathFunc)(math);
    break;
  }
  case EXO_M_STEP: {
    XObject math = Ifc(v, &kMathIID);
    if (math && arg)
      result = Done(XCOM_METHOD(math, 3, ValueMathStepFunc)(math, ((const ExoStep *)arg)->count));
    break;
  }
  default:
    break;
  }
  CkptEnd();
  return result;
}

/* The resolver of "+" names. */
static ExoType *Resolve(const char *name) {
  if (!HostUp() || !name || name[0] != '+' || !MTSysMainThread())
    return NULL;
  Server *server = HostLookupServer("value2", name + 1, 0);
  if (!server)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ExoType *type = (ExoType *)StdAlloc(sizeof *type);
  CkptArm2PS(0, StdFreeArm, type, sizeof *type);
  type->name = StringCopy(name);
  CkptArm1(0, StringFreeArm, (void *)type->name);
  type->size = (uint64_t)(uintptr_t)server;
  type->alloc = ExtAlloc;
  type->free = ExtFree;
  type->info = ExtInfo;
  type->method = ExtMethod;
  OrdIncrementMax(&gExternals, 1);
  if (!ExoTypeDefine(type))
    CkptRecover(KXe_FAILED);
  OrdAppend(&gExternals, type);
  CkptEnd();
  return type;
}

void HostInstallExternals(void) { ExoSetExternals(Resolve); }

void HostRemoveExternals(void) {
  ExoSetExternals(NULL);
  for (uint32_t i = 0; i < gExternals.count; i++)
    ((ExoType *)gExternals.elements[i])->size = 0;
}
