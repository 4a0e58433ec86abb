/*
** Text-encoding objects: conversion of texts between two encodings of the
** text library, and counting and reading characters under either.
**
** Once the value types have started, objects are instances of the object
** type "textencoding" and plug-ins reach them through the
** TextEncodingService interface of the "global" object.  Before that (the
** stream unit's XML writer needs them without the value types) an object is
** made by hand in the same component-object layout (xcom.h), so it is
** queried, referenced and released like any other object.  Both kinds share
** the methods below; only the way to their record differs.
**
** The object decides which pairs of encodings convert; the conversion
** itself is the text library's (ParloConvertTextEncoding), the one
** conversion back end of the system.
*/
#include "brevik/textenc.h"

#include <string.h>

#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "parlo/codepage.h"
#include "parlo/encoding.h"
#include "valueint.h"

namespace {

struct Encodings {
  int32_t source;
  int32_t target;
};

/* A hand-made object: the pair first, so the interface pointer is the object. */
struct StandaloneObject {
  XObjectPair pair;
  int32_t refs;
  Encodings enc;
};

const GUID kTextEncodingIID = {0xEE4989E5, 0xF1E5, 0x43D4, {0x80, 0xCC, 0x16, 0xF5, 0x06, 0xEF, 0xD6, 0x32}};
const GUID kTextEncodingServiceIID = {0x7753B6E4, 0xCF23, 0x491E,
                                      {0x89, 0xC1, 0x2C, 0xA2, 0x6B, 0xE5, 0xC8, 0x9F}};
const char kTypeName[] = "textencoding";
bool gTypeDefined;

extern XCOMMethod gStandaloneMethods[];

Encodings *Enc(TextEncoding self) {
  if (self->methods == gStandaloneMethods)
    return &((StandaloneObject *)self->instance)->enc;
  return (Encodings *)ValueInstanceData(self);
}

/* ---- The hand-made object's own slots 0 to 2 ----------------------------------------- */

int32_t AddRef(XObject self) {
  return __atomic_add_fetch(&((StandaloneObject *)self->instance)->refs, 1, __ATOMIC_ACQ_REL);
}

int32_t Release(XObject self) {
  StandaloneObject *obj = (StandaloneObject *)self->instance;
  int32_t left = __atomic_sub_fetch(&obj->refs, 1, __ATOMIC_ACQ_REL);
  if (left == 0)
    FreeHeap(obj, sizeof *obj);
  return left;
}

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  static const GUID kAny = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xC4}};
  if (!iid || GUIDCompare(iid, &kTextEncodingIID) == 0 || GUIDCompare(iid, &kAny) == 0) {
    AddRef(self);
    *out = self;
    return 0;
  }
  *out = NULL;
  return KXe_NOINTERFACE;
}

/* ---- The interface ---------------------------------------------------------------- */

/* An encoding identifier with 0 standing for the current language's. */
inline int32_t Resolve(int32_t e) { return e ? e : ParloEncoding(); }

/* 1 for the pairs that are copied, not converted. */
bool CopiesOnly(int32_t s, int32_t t) {
  return s == t || t == PARLO_ENCODING_WESTERN || (s == PARLO_ENCODING_WESTERN && t != PARLO_ENCODING_UTF8);
}

/* 1 for the pairs the text library converts. */
bool Converts(int32_t s, int32_t t) { return s == PARLO_ENCODING_UTF8 || t == PARLO_ENCODING_UTF8; }

int32_t Language(TextEncoding) { return ParloEncoding(); }
int32_t Source(TextEncoding self) { return Enc(self)->source; }
int32_t Target(TextEncoding self) { return Enc(self)->target; }

KxResult SetSource(TextEncoding self, int32_t encoding) {
  if (encoding < 0 || encoding > 7)
    return KXe_FAILED;
  Enc(self)->source = encoding;
  return 0;
}

KxResult SetTarget(TextEncoding self, int32_t encoding) {
  if (encoding < 0 || encoding > 7)
    return KXe_FAILED;
  Enc(self)->target = encoding;
  return 0;
}

/*
** Slot 8.  A copy when the two encodings are equal, when the target is the
** Western set (the program's Western-language texts are held in the
** system's own form here, so they are taken as they are), and between the
** Western set and the multi-byte sets; the Western set into UTF-8 is
** converted as Windows-1252; UTF-8 to or from a multi-byte set through its
** code page; any other pair only leaves a text in place as it is.
*/
KxResult Convert(TextEncoding self, const char *source, char *destination, int32_t capacity) {
  int32_t s = Resolve(Enc(self)->source), t = Resolve(Enc(self)->target);
  if (!source || !destination)
    return KXe_FAILED;
  if (CopiesOnly(s, t)) {
    if (source == destination)
      return 0;
    if (capacity < 1)
      return KXe_FAILED;
    size_t n = strlen(source);
    if (n >= (size_t)capacity)
      n = (size_t)capacity - 1;
    memmove(destination, source, n);
    destination[n] = '\0';
    return 0;
  }
  if (capacity < 1)
    return KXe_FAILED;
  if (Converts(s, t))
    return ParloConvertTextEncoding(source, s, destination, (uint32_t)capacity, t) ? 0 : KXe_FAILED;
  return source == destination ? 0 : KXe_FAILED;
}

int32_t Count(TextEncoding self, const char *text, int32_t target) {
  Encodings *e = Enc(self);
  return ParloNumCharWithEncoding(text, Resolve(target ? e->target : e->source));
}

char *Pull(TextEncoding self, const char *text, uint32_t *code, int32_t *length, int32_t target) {
  Encodings *e = Enc(self);
  return ParloPullCharWithEncoding(text, code, length, Resolve(target ? e->target : e->source));
}

#define M(f) (XCOMMethod)(f)

XCOMMethod gStandaloneMethods[] = {
    M(Query), M(AddRef),    M(Release),   M(Language), M(Source), M(Target),
    M(SetSource), M(SetTarget), M(Convert), M(Count),    M(Pull),
};
XCOMMethod gTypeMethods[] = {
    nullptr,      nullptr,      nullptr,    M(Language), M(Source), M(Target),
    M(SetSource), M(SetTarget), M(Convert), M(Count),    M(Pull),
};

void FreeRecord(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(Encodings));
}

/* TextEncodingService slot 3. */
KxResult ServiceCreate(XObject, XObject *out) {
  if (!out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = TextEncodingCreate();
  CkptEnd();
  return *out ? 0 : KXe_OUTOFMEMORY;
}

XCOMMethod gServiceMethods[] = {nullptr, nullptr, nullptr, M(ServiceCreate)};

}  // namespace

void TextEncodingDefineTypes(void) {
  XCOMDefineObject(kTypeName, FreeRecord);
  XCOMAddInterface(kTypeName, &kTextEncodingIID, gTypeMethods);
  XCOMAddInterface("global", &kTextEncodingServiceIID, gServiceMethods);
  gTypeDefined = true;
}

void TextEncodingForgetTypes(void) { gTypeDefined = false; }

TextEncoding TextEncodingCreate(void) {
  int32_t current = ParloEncoding();
  if (!gTypeDefined) {
    StandaloneObject *obj = (StandaloneObject *)AllocHeap(sizeof *obj);
    if (!obj)
      return NULL;
    obj->pair.methods = gStandaloneMethods;
    obj->pair.instance = obj;
    obj->refs = 1;
    obj->enc = {current, current};
    return &obj->pair;
  }
  Encodings *rec = (Encodings *)AllocHeap(sizeof *rec);
  if (!rec)
    return NULL;
  *rec = {current, current};
  XObject object = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FreeHeap(rec, sizeof *rec);
    return NULL;
  }
  object = XObjectAllocate(kTypeName, rec, &kTextEncodingIID);
  CkptEnd();
  return object;
}

void TextEncodingDestroy(TextEncoding enc) {
  if (enc)
    XObjectRelease(enc);
}

KxResult TextEncodingSetSource(TextEncoding enc, int32_t encoding) {
  return enc ? SetSource(enc, encoding) : KXe_BADARG;
}

KxResult TextEncodingSetTarget(TextEncoding enc, int32_t encoding) {
  return enc ? SetTarget(enc, encoding) : KXe_BADARG;
}

KxResult TextEncodingConvertDS(TextEncoding enc, const DString *source, DString *destination) {
  if (!enc || !source || !destination)
    return KXe_BADARG;
  int32_t s = Resolve(Enc(enc)->source), t = Resolve(Enc(enc)->target);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    DStringClear(destination);
    return KXe_FAILED;
  }
  if (CopiesOnly(s, t)) {
    if (source != destination)
      DStringSet(destination, DStringString(source));
    CkptEnd();
    return 0;
  }
  if (!Converts(s, t))
    CkptRecover(KXe_FAILED);
  /* A character grows at most from one byte to three (Western into UTF-8). */
  size_t size = 3 * (size_t)DStringLength(source) + 1;
  char *buffer = (char *)StdAlloc(size);
  CkptArm2PS(1, StdFreeArm, buffer, size);
  if (!ParloConvertTextEncoding(DStringString(source), s, buffer, (uint32_t)size, t))
    CkptRecover(KXe_FAILED);
  DStringSet(destination, buffer);
  CkptEnd();
  return 0;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
