/*
** Text-encoding objects: minimal version.
**
** The object is made here without an object type of its own: its pair and
** its method table follow the component-object layout (xcom.h), so it is
** queried, referenced and released like any other object.
**
** The object decides which pairs of encodings convert; the conversion
** itself is the text library's (ParloConvertTextEncoding), the one
** conversion back end of the system.
*/
#include "brevik/textenc.h"

#include <string.h>

#include "brevik/heap.h"
#include "parlo/codepage.h"
#include "parlo/encoding.h"

namespace {

struct TextEncodingObject {
  XObjectPair pair;  /* first, so the interface pointer is the object */
  int32_t refs;
  int32_t source;
  int32_t target;
};

const GUID kTextEncodingIID = {0xEE4989E5, 0xF1E5, 0x43D4,
                               {0x80, 0xCC, 0x16, 0xF5, 0x06, 0xEF, 0xD6, 0x32}};

TextEncodingObject *Obj(TextEncoding self) { return (TextEncodingObject *)self->instance; }

int32_t AddRef(XObject self) { return __atomic_add_fetch(&Obj(self)->refs, 1, __ATOMIC_ACQ_REL); }

int32_t Release(XObject self) {
  TextEncodingObject *obj = Obj(self);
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

int32_t Language(TextEncoding) { return ParloEncoding(); }
int32_t Source(TextEncoding self) { return Obj(self)->source; }
int32_t Target(TextEncoding self) { return Obj(self)->target; }

KxResult SetSource(TextEncoding self, int32_t encoding) {
  if (encoding < 0 || encoding > 7)
    return KXe_FAILED;
  Obj(self)->source = encoding;
  return 0;
}

KxResult SetTarget(TextEncoding self, int32_t encoding) {
  if (encoding < 0 || encoding > 7)
    return KXe_FAILED;
  Obj(self)->target = encoding;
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
  TextEncodingObject *obj = Obj(self);
  int32_t s = obj->source ? obj->source : ParloEncoding();
  int32_t t = obj->target ? obj->target : ParloEncoding();
  if (!source || !destination)
    return KXe_FAILED;
  if (s == t || t == PARLO_ENCODING_WESTERN ||
      (s == PARLO_ENCODING_WESTERN && t != PARLO_ENCODING_UTF8)) {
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
  if (s == PARLO_ENCODING_UTF8 || t == PARLO_ENCODING_UTF8)
    return ParloConvertTextEncoding(source, s, destination, (uint32_t)capacity, t) ? 0 : KXe_FAILED;
  return source == destination ? 0 : KXe_FAILED;
}

XCOMMethod gMethods[] = {
    (XCOMMethod)Query,     (XCOMMethod)AddRef,    (XCOMMethod)Release,
    (XCOMMethod)Language,  (XCOMMethod)Source,    (XCOMMethod)Target,
    (XCOMMethod)SetSource, (XCOMMethod)SetTarget, (XCOMMethod)Convert,
};

}  // namespace

TextEncoding TextEncodingCreate(void) {
  TextEncodingObject *obj = (TextEncodingObject *)AllocHeap(sizeof *obj);
  if (!obj)
    return NULL;
  obj->pair.methods = gMethods;
  obj->pair.instance = obj;
  obj->refs = 1;
  obj->source = obj->target = ParloEncoding();
  return &obj->pair;
}

void TextEncodingDestroy(TextEncoding enc) {
  if (enc)
    XObjectRelease(enc);
}
