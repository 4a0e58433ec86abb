/*
** Item types and type lists.
**
** A runtime package becomes an item type when its server carries "super":
** its code is the server's "internal.typeCode" or the next automatic code
** (from 101).  Codes resolve lazily: every type query first resolves the
** codes of all runtime packages once after a package was made (packages
** with a fixed code first, so that an automatic code never takes a fixed
** one away).  A fixed code already in use and a "super" chain that loops
** are refused (the failed-check line, 0x80000017): the package stays
** without a type.  The type table holds the types sorted by code.
**
** Type lists are cached sets of codes, rebuilt after every change of the
** set of types (lazily on next use, or at once for eager lists).
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/tempbuf.h>

#include "item/itemint.h"

/* ---- The type table ------------------------------------------------------------------------ */

static int CompareCode(const void *code, const void *type) {
  int32_t a = *(const int32_t *)code, b = ((const CineType *)type)->typeCode;
  return a < b ? -1 : a > b ? 1 : 0;
}

/* The index of code in the table, or ~(insertion index). */
static int32_t TableSearch(int32_t code) { return OrdSearch(&gCine.typeTable, &code, CompareCode); }

static CineType *TableFind(int32_t code) {
  int32_t i = TableSearch(code);
  return i >= 0 ? (CineType *)gCine.typeTable.elements[i] : NULL;
}

/* "internal.typeCode": a positive decimal number, else 0 (automatic). */
static int32_t FixedCode(Server *server) {
  const char *text = ServerGetInfoTag(server, "internal.typeCode");
  if (!text || !*text)
    return 0;
  char *end = NULL;
  long value = strtol(text, &end, 10);
  if (*end || value <= 0 || value > 0x7FFFFFFF)
    return 0;
  return (int32_t)value;
}

static void ResolveFailed(void *p) {
  CinePackage *package = (CinePackage *)p;
  package->typeCode = -1;
  package->resolving = 0;
}

/*
** Type_Resolve: the package's type code, resolved once: -1 for a package
** without "super"; else its super package's code first, then the fixed or
** the next free automatic code.  Registers the type (super, subtypes,
** table), invalidates the type lists and sends 0x40002.  Raises 0x80000017
** for a missing super package, a super that is no type, a looping chain or
** a fixed code in use (the package stays without a type).
*/
int32_t Type_Resolve(CinePackage *package) {
  if (package->typeCode != 0)
    return package->typeCode;
  if (package->resolving)
    DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "Looping super chain at package", package->name);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  CkptArm1(0, ResolveFailed, package);
  package->wrapper = ServerGetInfoTag(package->server, "internal.wrapper") != NULL;
  const char *superName = ServerGetInfoTag(package->server, "super");
  if (!superName) {
    package->typeCode = -1;
    CkptEnd();
    return -1;
  }
  package->resolving = 1;
  CinePackage *super = NULL;
  if (strcmp(superName, ".") != 0) {
    super = CinePackageFind(superName);
    if (!super)
      DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "Required package not found", superName);
    if (Type_Resolve(super) < 1)
      DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "Super package is no item type:", superName);
  }
  int32_t code = FixedCode(package->server);
  if (code == 0) {
    while (TableFind(gCine.nextTypeCode))
      gCine.nextTypeCode++;
    code = gCine.nextTypeCode;
  } else if (TableFind(code)) {
    DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "Type code already in use, package", package->name);
  }
  OrdIncrementMax(&gCine.typeTable, 1);
  if (super) {
    OrdIncrementMax(&super->subtypes, 1);
    OrdAppend(&super->subtypes, package);
  }
  OrdInsertX(&gCine.typeTable, package, ~TableSearch(code));
  if (code == gCine.nextTypeCode)
    gCine.nextTypeCode++;
  package->super = super;
  package->typeCode = code;
  package->resolving = 0;
  CkptEnd();
  Type_InvalidateLists();
  Event_Global(CINE_EV_TYPE_DEFINED, package);
  return code;
}

/* Resolves one package, absorbing its failure (it stays without a type). */
static void ResolveQuietly(CinePackage *package) {
  if (package->typeCode != 0)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Type_Resolve(package);
  CkptEnd();
}

/* Type_ResolveAll: every runtime package's code, once per change of the
** set of packages: fixed codes first, then the others in creation order. */
void Type_ResolveAll(void) {
  if (gCine.typesResolved || !gCine.startCount)
    return;
  gCine.typesResolved = 1;
  for (ENode *n = gCine.packages.head; n->succ; n = n->succ) {
    CinePackage *package = (CinePackage *)n;
    if (package->typeCode == 0 && FixedCode(package->server))
      ResolveQuietly(package);
  }
  for (ENode *n = gCine.packages.head; n->succ; n = n->succ)
    ResolveQuietly((CinePackage *)n);
}

CineType *Type_ByCode(int32_t code) {
  Type_ResolveAll();
  return code > 0 ? TableFind(code) : NULL;
}

void Type_FreeAll(void) {
  OrdFree(&gCine.typeTable);
  ENode *n;
  while ((n = RemHead(&gCine.typeLists)) != NULL) {
    CineTypeList *list = (CineTypeList *)n;
    CineTypeListInvalidate(list);
    OrdFree(&list->codes);
    FreeHeap(list, sizeof(CineTypeList));
  }
  if (gCine.maskTypes) {
    int32_t n2 = 0;
    while (gCine.maskTypes[n2])
      n2++;
    FreeHeap(gCine.maskTypes, (size_t)(n2 + 1) * sizeof(int32_t));
    gCine.maskTypes = NULL;
  }
}

/* ---- Queries ------------------------------------------------------------------------------ */

/*
** CineDefineType: tags the definition's server with "super" (the super
** type's package found by code, "." for none) and "internal.typeCode" (for
** a non-zero code), makes the runtime package and resolves it.  The code,
** kept in the definition; -1 when the server or package is missing or the
** type is refused.
*/
int32_t CineDefineType(int32_t code, int32_t superCode, const char *name) {
  CINE_THREAD("CineDefineType");
  CinePackageDef *def = Package_DefNamed(name);
  if (!def || !def->server)
    return -1;
  /* A definition that runs out of memory is the caller's failure: a start-up
  ** that goes on without its types renders a scene without them.  A type
  ** that cannot be made (its super type missing) gives -1. */
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    if (code == KXe_OUTOFMEMORY)
      CkptRecover(code);
    return -1;
  }
  CineType *super = superCode ? Type_ByCode(superCode) : NULL;
  if (!super && superCode) {
    for (ENode *n = gCine.packages.head; n->succ && !super; n = n->succ)
      if (FixedCode(((CinePackage *)n)->server) == superCode)
        super = (CinePackage *)n;
  }
  HostAddTag(def->server, "super", super ? super->name : ".");
  if (code) {
    char text[16];
    snprintf(text, sizeof text, "%d", code);
    HostAddTag(def->server, "internal.typeCode", text);
  }
  CinePackage *package = CinePackageFind(def->name);
  /* A package resolved before it got its tags (a lookup of the types
  ** resolves every package) was found to be no item type: it is one now. */
  if (package && package->typeCode < 0)
    package->typeCode = 0;
  int32_t result = package ? Type_Resolve(package) : -1;
  CkptEnd();
  def->typeCode = result;
  return result;
}

int32_t CineTypeMax(void) { return gCine.nextTypeCode; }

int32_t CineTypeCount(void) {
  Type_ResolveAll();
  return (int32_t)gCine.typeTable.count;
}

int32_t CineTypeByIndex(int32_t index) {
  Type_ResolveAll();
  if (index < 0 || (uint32_t)index >= gCine.typeTable.count)
    return -1;
  return ((CineType *)gCine.typeTable.elements[index])->typeCode;
}

const char *CineTypeName(int32_t code) {
  CineType *type = Type_ByCode(code);
  return type ? type->name : NULL;
}

int32_t CineLookupSuper(int32_t code) {
  CineType *type = Type_ByCode(code);
  return type && type->super ? type->super->typeCode : 0;
}

static int32_t ChainHas(CineType *type, int32_t ancestor) {
  if (gCine.typeTrace)
    DBLprintf(4, "CineTypeTest %d %d\n", type ? type->typeCode : 0, ancestor);
  for (; type; type = type->super)
    if (type->typeCode == ancestor)
      return 1;
  return 0;
}

int32_t CineTypeTest(int32_t code, int32_t ancestor) { return ChainHas(Type_ByCode(code), ancestor); }

int32_t CineTypeCommonAncestor(int32_t a, int32_t b) {
  CineType *tb = Type_ByCode(b);
  for (CineType *t = Type_ByCode(a); t; t = t->super)
    if (ChainHas(tb, t->typeCode))
      return t->typeCode;
  return 0;
}

int32_t CineSubTypeCount(int32_t code) {
  CineType *type = Type_ByCode(code);
  return type ? (int32_t)type->subtypes.count : 0;
}

const char *CineSubTypeName(int32_t code, int32_t index) {
  CineType *type = Type_ByCode(code);
  if (!type || index < 0 || (uint32_t)index >= type->subtypes.count)
    return NULL;
  return ((CinePackage *)type->subtypes.elements[index])->name;
}

/* Asks the chain's packages, then for each equivalent interface, last first. */
static int32_t ChainSupports(CineType *type, const GUID *iid) {
  for (CineType *t = type; t; t = t->super)
    if (Package_SupportIfc(t, iid))
      return 1;
  const GUID *equivalent[16];
  int32_t n = XCOMEquivalentInterfaces(iid, equivalent, 16);
  if (n > 16)
    n = 16;
  for (int32_t i = n - 1; i >= 0; i--)
    for (CineType *t = type; t; t = t->super)
      if (Package_SupportIfc(t, equivalent[i]))
        return 1;
  return 0;
}

int32_t CineTypeSupportIfc(int32_t code, const GUID *iid) {
  CineType *type = Type_ByCode(code);
  if (!type || !iid || !Package_Init(type))
    return 0;
  return ChainSupports(type, iid);
}

int32_t CineTypeMaySupportIfc(int32_t code, const GUID *iid) {
  CineType *type = Type_ByCode(code);
  return type && iid ? ChainSupports(type, iid) : 0;
}

/* The server of a type code: through the table, else by the fixed-code tag. */
static Server *TypeServer(int32_t code) {
  CineType *type = Type_ByCode(code);
  if (type)
    return type->server;
  for (ENode *n = gCine.packages.head; code > 0 && n->succ; n = n->succ)
    if (FixedCode(((CinePackage *)n)->server) == code)
      return ((CinePackage *)n)->server;
  return NULL;
}

void CineTypeAddTag(int32_t code, const char *key, const char *value) {
  Server *server = TypeServer(code);
  if (server)
    HostAddTag(server, key, value);
}

const char *CineTypeGetTag(int32_t code, const char *key, int32_t inherit) {
  if (code < 1 || !key)
    return NULL;
  for (CineType *type = Type_ByCode(code); type; type = inherit ? type->super : NULL) {
    const char *value = ServerGetInfoTag(type->server, key);
    if (value)
      return value;
  }
  return NULL;
}

int32_t CineTypeIsMask(int32_t code) { return CineTypeGetTag(code, "isMaskItem", 1) != NULL; }

int32_t CineTypesOfTag(const char *tag, Ord *codes, int32_t inherit) {
  Type_ResolveAll();
  codes->count = 0;
  for (uint32_t i = 0; i < gCine.typeTable.count; i++) {
    int32_t code = ((CineType *)gCine.typeTable.elements[i])->typeCode;
    if (CineTypeGetTag(code, tag, inherit))
      OrdAppend(codes, (void *)(intptr_t)code);
  }
  return (int32_t)codes->count;
}


/* A zero-terminated copy of the codes; the block holds count + 1 entries. */
static int32_t *CodeArray(const Ord *codes, int32_t rolling) {
  size_t size = (codes->count + 1) * sizeof(int32_t);
  int32_t *array = rolling ? (int32_t *)RollBuf(size) : (int32_t *)StdAlloc(size);
  for (uint32_t i = 0; i < codes->count; i++)
    array[i] = (int32_t)(intptr_t)codes->elements[i];
  array[codes->count] = 0;
  return array;
}

/*
** Cine_ValidateTagTypes: *cache when set; else the zero-terminated codes of
** the tag's types.  Only "isMaskItem" is kept in *cache; another tag prints
** the failed-check line and the array lives in the rolling buffer.
*/
const int32_t *Cine_ValidateTagTypes(int32_t **cache, const char *tag, int32_t inherit) {
  if (cache && *cache)
    return *cache;
  Ord codes = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, Cine_OrdFreeArm, &codes);
  CineTypesOfTag(tag, &codes, inherit);
  int32_t keep = tag && strcmp(tag, "isMaskItem") == 0 && cache;
  if (!keep)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, __LINE__,
              "Cine_ValidateTagTypes() unsupported tag:", tag ? tag : "(null)");
  int32_t *array = CodeArray(&codes, !keep);
  CkptEnd();
  if (keep)
    *cache = array;
  return array;
}

const int32_t *CineMaskTypes(void) {
  Type_ResolveAll();
  return Cine_ValidateTagTypes(&gCine.maskTypes, "isMaskItem", 1);
}

int32_t CineTypeCreateOK(int32_t code) {
  if (code < 1)
    return 1;
  const char *tag = CineTypeGetTag(code, "pkg.createCmd", 0);
  return !tag || strcmp(tag, "-") != 0;
}

int32_t CineTypeConvertOK(int32_t code) {
  if (code < 1)
    return 1;
  const char *create = CineTypeGetTag(code, "pkg.createCmd", 0);
  if (!create || strcmp(create, "-") != 0)
    return 1;
  const char *convert = CineTypeGetTag(code, "pkg.convertCmd", 0);
  return convert && strcmp(convert, "-") == 0;
}

int32_t PerformanceKillerCineTypeTest(int32_t on) {
  int32_t previous = gCine.typeTrace;
  gCine.typeTrace = on;
  return previous;
}

/* ---- Type lists --------------------------------------------------------------------------- */

static void ListDrop(CineTypeList *list) {
  if (list->array)
    FreeHeap(list->array, (size_t)list->arrayLength * sizeof(int32_t));
  if (list->mask)
    FreeHeap(list->mask, (size_t)list->maskBytes);
  list->array = NULL;
  list->mask = NULL;
  list->built = 0;
}

/* Builds the members and the zero-terminated array; raises 0x80000002. */
static void ListBuild(CineTypeList *list) {
  if (list->built)
    return;
  Type_ResolveAll();
  list->codes.count = 0;
  list->highest = 0;
  for (uint32_t i = 0; i < gCine.typeTable.count; i++) {
    CineType *type = (CineType *)gCine.typeTable.elements[i];
    if (!list->allTypes && !type->object)
      continue;
    if (list->test && list->test(list->data, type->typeCode, list)) {
      OrdAppend(&list->codes, (void *)(intptr_t)type->typeCode);
      list->highest = type->typeCode;
    }
  }
  list->arrayLength = (int32_t)list->codes.count + 1;
  list->array = CodeArray(&list->codes, 0);
  list->built = 1;
}

/* Every list drops its arrays; eager lists are rebuilt at once. */
void Type_InvalidateLists(void) {
  for (ENode *n = gCine.typeLists.head; n->succ; n = n->succ) {
    CineTypeList *list = (CineTypeList *)n;
    ListDrop(list);
    if (!list->lazy)
      ListBuild(list);
  }
}

CineTypeList *CineTypeListCreate(CineTypeTestFunc test, void *data, int32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineTypeList *list = (CineTypeList *)StdAlloc(sizeof(CineTypeList));
  CkptArm2PS(0, StdFreeArm, list, sizeof(CineTypeList));
  list->test = test;
  list->data = data;
  list->allTypes = (flags & CINE_TYPELIST_ALLTYPES) != 0;
  list->lazy = (flags & CINE_TYPELIST_EAGER) == 0;
  if (!list->lazy)
    ListBuild(list);
  AddHead(&gCine.typeLists, &list->node);
  CkptEnd();
  return list;
}

/* The interface list's test: the type's chain, then the equivalent
** interfaces, asking only initialised packages. */
static int32_t IfcTest(void *data, int32_t code, CineTypeList *list) {
  (void)list;
  return ChainSupports(TableFind(code), (const GUID *)data);
}

CineTypeList *CineTypeListIfcCreate(const GUID *iid) {
  return CineTypeListCreate(IfcTest, (void *)GUIDCannonical(iid), 0);
}

void CineTypeListDestroy(CineTypeList *list) {
  if (!list)
    return;
  Remove(&list->node);
  ListDrop(list);
  OrdFree(&list->codes);
  FreeHeap(list, sizeof(CineTypeList));
}

void CineTypeListInvalidate(CineTypeList *list) {
  if (list)
    ListDrop(list);
}

int32_t CineTypeListCount(CineTypeList *list) {
  if (!list)
    return 0;
  ListBuild(list);
  return (int32_t)list->codes.count;
}

const int32_t *CineTypeListArray(CineTypeList *list) {
  if (!list)
    return NULL;
  ListBuild(list);
  return list->array;
}

int32_t CineTypeListTest(CineTypeList *list, int32_t code) {
  if (!list)
    return 0;
  ListBuild(list);
  if (code < 0 || code > list->highest || !list->codes.count)
    return 0;
  if (!list->mask) {
    int32_t bytes = list->highest / 8 + 1;
    list->mask = (uint8_t *)StdAlloc((size_t)bytes);
    list->maskBytes = bytes;
    for (uint32_t i = 0; i < list->codes.count; i++) {
      int32_t c = (int32_t)(intptr_t)list->codes.elements[i];
      list->mask[c / 8] |= (uint8_t)(1u << (c % 8));
    }
  }
  return (list->mask[code / 8] >> (code % 8)) & 1;
}
