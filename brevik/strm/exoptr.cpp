/*
** Pointer value types: values that refer to a client's own objects and
** keep the target's last text once the target is deleted.
**
** Each type keeps the list of its live values, so deleting a target can
** find every value that points at it.  A type defined with the interface
** flag offers the ValueReference view of its values ("exo.pointer"): it
** tells whether a value points anywhere and sets the target from a
** component object (the object's instance data); it cannot make an object
** from a target, since the definition has no such function.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "exoint.h"
#include "valueint.h"

namespace {

struct PointerTypeDef {
  ExoPointerParseFunc parse;
  ExoPointerBufferFunc bufferEncoder;
  ExoPointerTextFunc textEncoder;
  int32_t interfaceFlag;
  void *clientWord;
  Ord live;
};

struct PointerValue {
  void *target;
  char *text; /* the target's last raw text once it was deleted, else null */
};
static_assert(sizeof(PointerValue) == 16, "pointer values are 16 bytes");

PointerTypeDef *DefOf(ExoType *type) { return (PointerTypeDef *)(uintptr_t)type->size; }

void FreeValueArm(void *value, size_t size) { FreeHeap(value, size); }

void *PointerAlloc(ExoType *type) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  PointerValue *v = (PointerValue *)StdAlloc(sizeof *v);
  CkptArm2PS(0, FreeValueArm, v, sizeof *v);
  OrdAppend(&DefOf(type)->live, v);
  CkptEnd();
  return v;
}

void PointerFree(ExoType *type, void *value) {
  if (!value)
    return;
  PointerValue *v = (PointerValue *)value;
  OrdRemoveElt(&DefOf(type)->live, v);
  StringFree(v->text);
  FreeHeap(v, sizeof *v);
}

/* Reader of DStringRead over the buffer encoder. */
struct EncodeRequest {
  ExoPointerBufferFunc encoder;
  void *target;
  uint32_t op;
};

/* The record of an "exo.pointer" object, freed with it. */
struct PointerRef {
  PointerValue *value;
  PointerTypeDef *def;
  int32_t writable;
};

const char kPointerRef[] = "exo.pointer";

XObject PointerObject(PointerValue *v, PointerTypeDef *def, const ExoInterfaceQuery *q) {
  if (!def->interfaceFlag || !q || !q->iid || GUIDCompare((const GUID *)q->iid, &kValueReferenceIID) != 0)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  PointerRef *rec = (PointerRef *)StdAlloc(sizeof *rec);
  CkptArm2PS(0, FreeValueArm, rec, sizeof *rec);
  *rec = {v, def, q->flags & 1};
  XObject object = XObjectAllocate(kPointerRef, rec, &kValueReferenceIID);
  CkptEnd();
  return object;
}

void PointerRefRelease(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(PointerRef));
}

PointerRef *Ref(XObject self) { return (PointerRef *)ValueInstanceData(self); }

int32_t RefEmpty(XObject self) { return Ref(self)->value->target ? 0 : 1; }

KxResult RefGet(XObject self, XObject *out) {
  if (out)
    *out = nullptr;
  return Ref(self)->value->target ? KXe_NOTIMPL : KXe_FAILED;
}

KxResult RefSet(XObject self, XObject object) {
  PointerRef *r = Ref(self);
  if (!r->writable)
    return VALUE_E_READONLY;
  void *target = nullptr;
  if (object) {
    target = XObjectCastTrans(object);
    if (!target)
      return KXe_BADARG; /* not an object of this system: no instance data to point at */
  }
  StringFree(r->value->text);
  r->value->text = nullptr;
  r->value->target = target;
  return 0;
}

XCOMMethod gPointerRefMethods[6] = {nullptr, nullptr, nullptr, (XCOMMethod)RefEmpty, (XCOMMethod)RefGet,
                                    (XCOMMethod)RefSet};

KxResult ReadEncoded(void *user, char *buffer, int32_t size) {
  EncodeRequest *req = (EncodeRequest *)user;
  buffer[0] = 0;
  ExoTextBuffer b = {buffer, size};
  return req->encoder(req->target, &b, (int32_t)req->op - EXO_I_DISPLAYDS, req->op);
}

void *PointerInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  PointerValue *v = (PointerValue *)value;
  PointerTypeDef *def = DefOf(type);
  switch (op) {
  case EXO_I_STORAGE: return (void *)(intptr_t)EXO_STORE_OBJECT;
  case EXO_I_RAWPTR: return v->target;
  case EXO_I_INTERFACE: return v ? PointerObject(v, def, (const ExoInterfaceQuery *)arg) : nullptr;
  case EXO_I_DISPLAYDS:
  case EXO_I_RAWDS: {
    DString *ds = (DString *)arg;
    DStringClear(ds);
    if (!v->target && v->text) {
      DStringSet(ds, v->text);
    } else if (def->textEncoder) {
      def->textEncoder(v->target, ds, (int32_t)op - EXO_I_DISPLAYDS, op);
    } else if (def->bufferEncoder) {
      EncodeRequest req = {def->bufferEncoder, v->target, op};
      DStringRead(ds, ReadEncoded, &req, 1);
    } else {
      return nullptr;
    }
    return ds;
  }
  default: return nullptr;
  }
}

void DropText(PointerValue *v) {
  StringFree(v->text);
  v->text = nullptr;
}

int32_t PointerMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  PointerValue *v = (PointerValue *)value;
  PointerTypeDef *def = DefOf(type);
  switch (op) {
  case EXO_M_PARSE:
  case EXO_M_PARSERAW: {
    const char *text = (const char *)arg;
    DropText(v);
    v->target = text && def->parse ? def->parse(type->name, value, op, text) : nullptr;
    return 1;
  }
  case EXO_M_SET: DropText(v); v->target = arg; return 1;
  case EXO_M_CLEAR: DropText(v); v->target = nullptr; return 1;
  case EXO_M_COMPARE: {
    uintptr_t a = (uintptr_t)v->target, b = (uintptr_t)arg;
    return a > b ? 1 : a < b ? -1 : 0;
  }
  case EXO_M_COPY: {
    const PointerValue *other = (const PointerValue *)arg;
    if (other != v) {
      char *copy = StringCopy(other->text);
      StringFree(v->text);
      v->text = copy;
      v->target = other->target;
    }
    return 1;
  }
  case EXO_M_RELEASE:
    OrdFree(&def->live);
    FreeHeap(def, sizeof *def);
    FreeHeap(type, sizeof *type);
    return 1;
  default: return -1;
  }
}

void FreeDefArm(void *p, size_t size) { FreeHeap(p, size); }

void FreeStringArm(void *ds) { DStringFree((DString *)ds); }

/* Keeps the value's raw text as its own; a failure leaves the text null. */
void KeepText(ExoType *type, PointerValue *v) {
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return;
  }
  CkptArm1(1, FreeStringArm, &ds);
  if (ExoEncodeDS(type, v, 0, &ds)) {
    char *copy = StringCopy(DStringString(&ds));
    StringFree(v->text);
    v->text = copy;
  }
  CkptEnd();
}

}  // namespace

void ValuePointerDefineTypes(void) {
  XCOMDefineObject(kPointerRef, PointerRefRelease);
  XCOMAddInterface(kPointerRef, &kValueReferenceIID, gPointerRefMethods);
}

int32_t ExoPointerDefine2(const char *name, ExoPointerParseFunc parse, ExoPointerBufferFunc bufferEncoder,
                          ExoPointerTextFunc textEncoder, int32_t interfaceFlag, void *clientWord) {
  if (!name || name[0] != '&') {
    DB_CHECK_FAILED("strm", KXe_BADARG, "pointer type name without \"&\":", name ? name : "(null)");
    return 0;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  PointerTypeDef *def = (PointerTypeDef *)StdAlloc(sizeof *def);
  CkptArm2PS(0, FreeDefArm, def, sizeof *def);
  ExoType *type = (ExoType *)StdAlloc(sizeof *type);
  CkptArm2PS(0, FreeDefArm, type, sizeof *type);
  *def = {parse, bufferEncoder, textEncoder, interfaceFlag, clientWord, {nullptr, 0, 0}};
  *type = {name, 0, (uint64_t)(uintptr_t)def, PointerAlloc, PointerFree, PointerInfo, PointerMethod};
  int32_t code = ExoTypeDefine(type);
  if (!code) {
    FreeHeap(type, sizeof *type);
    FreeHeap(def, sizeof *def);
  }
  CkptEnd();
  return code;
}

int32_t ExoPointerDefine(const char *name, ExoPointerParseFunc parse, ExoPointerBufferFunc bufferEncoder,
                         int32_t interfaceFlag, void *clientWord) {
  return ExoPointerDefine2(name, parse, bufferEncoder, nullptr, interfaceFlag, clientWord);
}

void ExoPointerDelete(ExoType *type, void *target) {
  if (!type || !type->name || type->name[0] != '&' || type->info != PointerInfo)
    return;
  Ord *live = &DefOf(type)->live;
  for (uint32_t i = 0; i < live->count; i++) {
    PointerValue *v = (PointerValue *)live->elements[i];
    if (v->target != target)
      continue;
    if (!CkptRecovering())
      KeepText(type, v);
    v->target = nullptr;
  }
}
