/*
** Compound value types: values made of component values of other types
** under 32-bit keys, streamed as one block per present component.
**
** Two kinds share the handlers: the "@" types, named by one letter per
** component and defined on first lookup (their record and component
** definitions are one block), and the types a client defines over its own
** component table (ExoCompNewType_FromDef).  Component types are found by
** name on every use, as ExoTypeLookup finds them; a component whose type is
** unknown is skipped.
*/
#include <string.h>

#include "brevik/blk.h"
#include "brevik/heap.h"
#include "exoint.h"

static int32_t DerivedMethod(ExoType *type, void *value, uint32_t op, void *arg);
static int32_t DefinedMethod(ExoType *type, void *value, uint32_t op, void *arg);

static const ExoCompDef *DefsOf(const ExoType *type) { return (const ExoCompDef *)(uintptr_t)type->size; }

static uint32_t CountOf(const ExoCompDef *defs) {
  uint32_t n = 0;
  while (defs && defs[n].key)
    n++;
  return n;
}

/* The value array's size in bytes (one slot at least, so no block is empty). */
static size_t ArraySize(uint32_t n) { return (n ? n : 1) * sizeof(void *); }

/* The index of the component of key, -1 when there is none. */
static int IndexOf(const ExoCompDef *defs, uint32_t key) {
  for (int i = 0; defs && defs[i].key; i++)
    if (defs[i].key == key)
      return i;
  return -1;
}

static ExoType *TypeOf(const ExoCompDef *def) { return ExoTypeLookup(0, def->typeName); }

/* The component's value, made when absent; null when its type is unknown. */
static void *Need(const ExoCompDef *def, void **slot, ExoType **typeOut) {
  ExoType *t = TypeOf(def);
  if (typeOut)
    *typeOut = t;
  if (!t)
    return nullptr;
  if (!*slot)
    *slot = t->alloc(t);
  return *slot;
}

static void Drop(const ExoCompDef *def, void **slot) {
  if (!*slot)
    return;
  ExoType *t = TypeOf(def);
  if (t)
    t->free(t, *slot);
  *slot = nullptr;
}

void *ExoCompNew(ExoType *type) { return StdAlloc(ArraySize(CountOf(DefsOf(type)))); }

void ExoCompFree(ExoType *type, void *value) {
  if (!value)
    return;
  const ExoCompDef *defs = DefsOf(type);
  uint32_t n = CountOf(defs);
  void **slots = (void **)value;
  for (uint32_t i = 0; i < n; i++)
    Drop(&defs[i], &slots[i]);
  FreeHeap(value, ArraySize(n));
}

void *ExoCompGet(ExoType *type, void *value, uint32_t key, void *record) {
  const ExoCompDef *defs = DefsOf(type);
  void **slots = (void **)value;
  if (key == EXO_I_WRITE) {
    BlkWrite w = (BlkWrite)record;
    for (uint32_t i = 0; defs && defs[i].key; i++) {
      ExoType *t = slots[i] ? TypeOf(&defs[i]) : nullptr;
      if (!t)
        continue;
      BlkDef block = {defs[i].key, defs[i].blockName};
      BlkWriteBlock(w, &block, 0);
      t->info(t, slots[i], EXO_I_WRITE, w);
      BlkWriteEnd(w);
    }
    return nullptr;
  }
  int i = value ? IndexOf(defs, key) : -1;
  if (i < 0 || !slots[i])
    return nullptr;
  ExoType *t = TypeOf(&defs[i]);
  if (!t)
    return nullptr;
  if (record)
    *(ExoType **)record = t;
  return t->info(t, slots[i], EXO_I_RAWPTR, nullptr);
}

static void FreeBlockDefsArm(void *list, size_t size) { FreeHeap(list, size); }

/* Reads component blocks until the enclosing block has no further one of them. */
static void ReadComponents(const ExoCompDef *defs, void **slots, BlkRead r) {
  uint32_t n = CountOf(defs);
  BlkDef local[20];
  BlkDef *list = local;
  size_t size = (n + 1) * sizeof(BlkDef);
  if (n + 1 > sizeof local / sizeof local[0]) {
    list = (BlkDef *)StdAlloc(size);
    CkptArm2PS(1, FreeBlockDefsArm, list, size);
  }
  for (uint32_t i = 0; i < n; i++) {
    list[i].id = defs[i].key;
    list[i].name = defs[i].blockName;
  }
  list[n].id = 0;
  list[n].name = nullptr;
  for (;;) {
    uint32_t id = BlkFindBlock(r, list, 0);
    if (!id)
      break;
    int i = IndexOf(defs, id);
    ExoType *t;
    void *component = i >= 0 ? Need(&defs[i], &slots[i], &t) : nullptr;
    if (component)
      t->method(t, component, EXO_M_READ, r);
    BlkReadEnd(r);
  }
}

int32_t ExoCompSet(ExoType *type, void *value, uint32_t key, void *arg) {
  const ExoCompDef *defs = DefsOf(type);
  void **slots = (void **)value;
  if (key == EXO_M_COPY || (key == EXO_M_SET && type->method == DefinedMethod)) {
    void **other = (void **)arg;
    for (uint32_t i = 0; defs && defs[i].key; i++) {
      ExoType *t;
      if (!other[i])
        Drop(&defs[i], &slots[i]);
      else if (other[i] != slots[i] && Need(&defs[i], &slots[i], &t))
        t->method(t, slots[i], EXO_M_COPY, other[i]);
    }
    return 1;
  }
  if (key == EXO_M_READ) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    ReadComponents(defs, slots, (BlkRead)arg);
    CkptEnd();
    return 1;
  }
  int i = IndexOf(defs, key);
  if (i < 0)
    return -1;
  if (!arg) {
    Drop(&defs[i], &slots[i]);
    return 1;
  }
  ExoType *t;
  void *component = Need(&defs[i], &slots[i], &t);
  return component ? t->method(t, component, EXO_M_SET, arg) : -1;
}

void *ExoCompExoGet(ExoType *type, void *value, uint32_t key, ExoType **typeOut) {
  const ExoCompDef *defs = DefsOf(type);
  int i = IndexOf(defs, key);
  if (typeOut)
    *typeOut = nullptr;
  if (i < 0)
    return nullptr;
  return Need(&defs[i], &((void **)value)[i], typeOut);
}

/* ---- The two kinds of compound type --------------------------------------------- */

/* The "@" types: the record with its definitions after it, one block. */
static size_t DerivedSize(uint32_t n) { return sizeof(ExoType) + (n + 1) * sizeof(ExoCompDef); }

static int32_t DerivedMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (op != EXO_M_RELEASE)
    return ExoCompSet(type, value, op, arg);
  StringFree((char *)type->name);
  FreeHeap(type, DerivedSize(CountOf(DefsOf(type))));
  return 0;
}

static int32_t DefinedMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (op != EXO_M_RELEASE)
    return ExoCompSet(type, value, op, arg);
  StringFree((char *)type->name);
  FreeHeap(type, sizeof(ExoType));
  return 0;
}

static void FreeTypeArm(void *type, size_t size) { FreeHeap(type, size); }

ExoType *ExoCompResolveLetters(const char *name) {
  if (!ExoTypesStarted())
    return nullptr;
  const unsigned char *letters = (const unsigned char *)name + 1;
  uint32_t n = (uint32_t)strlen((const char *)letters);
  for (uint32_t i = 0; i < n; i++)
    if (!gExoLetters[letters[i]])
      return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  size_t size = DerivedSize(n);
  ExoType *type = (ExoType *)StdAlloc(size);
  CkptArm2PS(0, FreeTypeArm, type, size);
  ExoCompDef *defs = (ExoCompDef *)(type + 1);
  for (uint32_t i = 0; i < n; i++) {
    defs[i].key = 0xF00 + i;
    defs[i].blockName = nullptr;
    defs[i].typeName = gExoLetters[letters[i]]->name;
  }
  char *copy = StringCopy(name);
  CkptArm1(0, StringFreeArm, copy);
  *type = {copy, 0, (uint64_t)(uintptr_t)defs, ExoCompNew, ExoCompFree, ExoCompGet, DerivedMethod};
  if (!ExoTypeDefine(type))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return type;
}

ExoType *ExoCompNewType_FromDef(const char *name, const ExoCompDef *defs) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  ExoType *type = (ExoType *)StdAlloc(sizeof(ExoType));
  CkptArm2PS(0, FreeTypeArm, type, sizeof(ExoType));
  char *copy = StringCopy(name ? name : "");
  CkptArm1(0, StringFreeArm, copy);
  *type = {copy, 0, (uint64_t)(uintptr_t)defs, ExoCompNew, ExoCompFree, ExoCompGet, DefinedMethod};
  ExoTypeDefine(type); /* a taken name leaves the record unregistered, code 0 */
  CkptEnd();
  return type;
}

/* ---- Component form for a client's own fields ------------------------------------- */

/* A compound type over defs that is never registered. */
static ExoType TemporaryType(const ExoCompDef *defs) {
  return {"", 0, (uint64_t)(uintptr_t)defs, ExoCompNew, ExoCompFree, ExoCompGet, DefinedMethod};
}

static void FreeValueArm(void *type, void *value) { ExoCompFree((ExoType *)type, value); }

void ExoCompWrite(void *object, void *word, const ExoCompDef *defs, ExoCompGetFunc getter, BlkWrite w) {
  ExoType type = TemporaryType(defs);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  void *value = ExoCompNew(&type);
  CkptArm2(1, FreeValueArm, &type, value);
  for (uint32_t i = 0; defs && defs[i].key; i++) {
    void *raw = getter(word, object, defs[i].key, nullptr);
    if (raw)
      ExoCompSet(&type, value, defs[i].key, raw);
  }
  ExoCompGet(&type, value, EXO_I_WRITE, w);
  CkptEnd();
}

int32_t ExoCompRead(void *object, void *word, const ExoCompDef *defs, ExoCompSetFunc setter, BlkRead r) {
  ExoType type = TemporaryType(defs);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  void *value = ExoCompNew(&type);
  CkptArm2(1, FreeValueArm, &type, value);
  ExoCompSet(&type, value, EXO_M_READ, r);
  for (uint32_t i = 0; defs && defs[i].key; i++)
    setter(word, object, defs[i].key, ExoCompGet(&type, value, defs[i].key, nullptr));
  CkptEnd();
  return 1;
}
