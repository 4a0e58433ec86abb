/*
** Package definitions, channel definitions, the channel-definition builder
** ("addChan") and the tag list of CinePackageAddChannel.
**
** A package definition is published as a built-in "package2" server whose
** object ("pwrap.package", pkgrun.cpp) presents the definition.  Channel
** definitions are filled through the builder: a channel is opened
** (BeginChannel), described, and finished into one record per vector
** component when the next channel opens or the builder is finished.
**
** The tag list is read tag by tag: each tag's words are read as their own
** C types (int, double, pointers), since a double travels in a vector
** register on this platform and cannot be read back as a 64-bit word.
*/
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/umath.h>
#include <brevik/value.h>

#include "item/itemint.h"

/* ---- Vector modes --------------------------------------------------------------------------- */

static const TextHint kVectorModes[] = {{0, "V"},   {1, "XY"}, {2, "XYZ"}, {3, "RGB"},
                                        {4, "RGBA"}, {5, "UV"}, {6, "UVW"}, {-1, NULL}};

const TextHint *CineChannelVectorTextHints(void) { return kVectorModes; }

/* The mode's text, or null for a mode outside the table. */
static const char *ModeText(int32_t mode) {
  return mode >= 0 && mode <= 6 ? kVectorModes[mode].name : NULL;
}

/* The mode of a text (exact), or -1. */
static int32_t ModeOfText(const char *text) {
  for (int32_t i = 0; text && kVectorModes[i].name; i++)
    if (strcmp(kVectorModes[i].name, text) == 0)
      return i;
  return -1;
}

/* The storage class of a type (EXO_STORE_*; 0 for none). */
int32_t ChannelDef_StorageClass(ExoType *type) {
  if (!type || !type->info)
    return 0;
  return (int32_t)(intptr_t)type->info(type, NULL, EXO_I_STORAGE, NULL);
}

/* A fresh value of a type, copied from source when given; raises 0x80000002. */
static void *NewValue(ExoType *type, void *source) {
  if (!type || !type->alloc)
    return NULL;
  void *value = type->alloc(type);
  if (!value)
    CkptRecover(KXe_OUTOFMEMORY);
  if (source && type->method)
    type->method(type, value, EXO_M_COPY, source);
  return value;
}

static void FreeValue(ExoType *type, void *value) {
  if (value && type && type->free)
    type->free(type, value);
}

/* ---- Channel definition records ------------------------------------------------------------ */

void ChannelDef_FreeDefault(CineChannelDef *def) {
  if (def && def->defaultValue) {
    FreeValue(def->second, def->defaultValue);
    def->defaultValue = NULL;
  }
}

void ChannelDef_Free(CineChannelDef *def) {
  if (!def)
    return;
  ChannelDef_FreeDefault(def);
  Chan_FreeOwnedHints(def);
  StringFree(def->name);
  FreeHeap(def, sizeof(CineChannelDef));
}

static void ChannelDefFreeArm(void *def) { ChannelDef_Free((CineChannelDef *)def); }

/* A copy of a record for a package: own name, own default value.  Raises
** 0x80000002 (nothing kept). */
CineChannelDef *ChannelDef_Copy(const CineChannelDef *from, CinePackage *package) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineChannelDef *def = (CineChannelDef *)StdAlloc(sizeof(CineChannelDef));
  CkptArm1(0, ChannelDefFreeArm, def);
  *def = *from;
  def->package = package;
  def->name = NULL;
  def->defaultValue = NULL;
  def->mergedHints = NULL;
  def->mergedOwned = 0;
  def->name = StringCopy(from->name);
  if (from->second && from->defaultValue)
    def->defaultValue = NewValue(from->second, from->defaultValue);
  CkptEnd();
  return def;
}

/* ---- The builder -------------------------------------------------------------------------------- */

struct AddChan {
  void *owner;
  CinePackage *package;
  Ord *target;
  char *name;            /* the open channel, null when none */
  ExoType *type;
  ExoType *second;
  CineChanFunc fn[2];
  const TextHint *intHints;
  const TextHint *userHints;
  double defDouble;
  int32_t defInt;
  int32_t mode;
  int32_t internal;
  double comp[4];
  int32_t compCount;
  void *defaultValue;    /* of defaultType */
  ExoType *defaultType;
  DString compName;
  KxResult sticky;
  XObject object;        /* the "addChan" object over the builder, or null */
};

static const char kAddChanType[] = "addChan";

AddChan *AddChan_Create(void *owner, CinePackage *package, Ord *target) {
  AddChan *b = (AddChan *)StdAlloc(sizeof(AddChan));
  if (!b)
    return NULL;
  b->owner = owner;
  b->package = package;
  b->target = target;
  DStringInit(&b->compName);
  return b;
}

static void ClearOpen(AddChan *b) {
  StringFree(b->name);
  b->name = NULL;
  b->type = NULL;
  b->second = NULL;
  b->fn[0] = b->fn[1] = NULL;
  b->intHints = b->userHints = NULL;
  b->defDouble = 0.0;
  b->defInt = 0;
  b->mode = 0;
  b->internal = 0;
  b->compCount = 0;
  FreeValue(b->defaultType, b->defaultValue);
  b->defaultValue = NULL;
  b->defaultType = NULL;
}

/* Frees the builder's buffers (an open channel is dropped: callers finish
** it first with AddChan_Begin(null)). */
void AddChan_Destroy(AddChan *b) {
  if (!b)
    return;
  ClearOpen(b);
  DStringFree(&b->compName);
  FreeHeap(b, sizeof(AddChan));
}

static KxResult Fail(AddChan *b, KxResult code) {
  if (!KX_FAILED(b->sticky))
    b->sticky = code;
  return code;
}

/* What every component record of the open channel shares. */
typedef struct Components {
  const char *letters;  /* the mode's text */
  int32_t n;
  int32_t base;         /* the vector base */
  int32_t s, e;         /* storage classes of the storage and second types */
  ExoType *second;
} Components;

/* Appends component c's record; raises (nothing kept). */
static void AppendComponent(AddChan *b, const Components *k, int32_t c) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineChannelDef *rec = (CineChannelDef *)StdAlloc(sizeof(CineChannelDef));
  CkptArm1(0, ChannelDefFreeArm, rec);
  if (k->n == 1) {
    rec->name = StringCopy(b->name);
  } else {
    char letter[2] = {k->letters[c], 0};
    DStringSet(&b->compName, b->name[0] == '.' ? "" : b->name);
    if (b->name[0] != '.')
      DStringAppend(&b->compName, ".");
    DStringAppend(&b->compName, letter);
    rec->name = StringCopy(DStringString(&b->compName));
  }
  rec->package = b->package;
  rec->type = b->type;
  if (c == 3 && b->type->code == EXO_COLOR1)
    rec->type = ExoTypeLookup(EXO_PERCENT, NULL);
  rec->second = k->second;
  rec->fn[0] = b->fn[0];
  rec->fn[1] = b->fn[1];
  rec->vectorMode = b->mode;
  rec->vectorBase = k->base;
  rec->internal = b->internal;
  /* With an owner (user channels) the hint tables are copied into tables
  ** of the owner's scene. */
  rec->intHints = b->owner ? NULL : b->intHints;
  rec->userHints = b->owner ? NULL : b->userHints;
  if (b->owner)
    Chan_OwnerHints((CineItem *)b->owner, rec, b->intHints, b->userHints);
  if (b->defaultValue && k->second) {
    rec->defaultValue = NewValue(k->second, b->defaultValue);
  } else if (b->compCount > 0 && c < b->compCount) {
    rec->defDouble = b->comp[c];
    rec->defInt = Dnint(b->comp[c]);
  } else {
    rec->defDouble = b->defDouble;
    rec->defInt = b->defInt;
  }
  if (!k->second) {
    rec->kind = k->s == EXO_STORE_FLOAT ? CINE_KIND_FLOAT
                : k->s == EXO_STORE_INT ? CINE_KIND_INT
                                        : CINE_KIND_OTHER;
  } else if (k->s == EXO_STORE_FLOAT && k->e == EXO_STORE_FLOAT) {
    rec->kind = CINE_KIND_GRADIENT;
  } else {
    rec->kind = CINE_KIND_OBJECT;
    if (!rec->defaultValue)
      rec->defaultValue = NewValue(k->second, NULL);
  }
  if (rec->type && rec->type->code == EXO_FILEPATH && !rec->intHints)
    DBLprintf(1, "%s: filepath channel w/o type, assumed output only\n", rec->name);
  OrdAppend(b->target, rec);
  CkptEnd();
}

/* Appends the records of the open channel (one per component). */
static void FinishRecords(AddChan *b) {
  Components k;
  k.letters = ModeText(b->mode);
  k.n = k.letters ? (int32_t)strlen(k.letters) : 1;
  if ((b->mode == CINE_VEC_RGB || b->mode == CINE_VEC_RGBA) && b->type->code != EXO_COLOR1) {
    DBLprintf(1, "RGB channels %s defined with non-color exo-type!\n", b->name);
    b->type = ExoTypeLookup(EXO_COLOR1, NULL);
  }
  k.s = ChannelDef_StorageClass(b->type);
  k.second = b->second;
  k.e = k.second ? ChannelDef_StorageClass(k.second) : 0;
  if (!k.second && k.s == EXO_STORE_TEXT) {
    k.second = b->type;
    k.e = EXO_STORE_TEXT;
  }
  k.base = (int32_t)b->target->count;
  OrdIncrementMax(b->target, (uint32_t)k.n);
  for (int32_t c = 0; c < k.n; c++)
    AppendComponent(b, &k, c);
}

/* Finishes the open channel; 0, or the failure (also made sticky). */
static KxResult Finish(AddChan *b) {
  if (!b->name || !b->type) {
    ClearOpen(b);
    return 0;
  }
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
  } else {
    FinishRecords(b);
    CkptEnd();
  }
  ClearOpen(b);
  return code ? Fail(b, code) : 0;
}

/* The open channel's name; 0 or 0x80000002. */
static KxResult CopyName(AddChan *b, const char *name) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  b->name = StringCopy(name);
  CkptEnd();
  return 0;
}

/*
** AddChan_Begin: finishes the open channel and, for a name, opens a new
** one of the type named.  0; the sticky failure; 0x80000003 for a name that
** is no identifier or an unknown type.
*/
KxResult AddChan_Begin(AddChan *b, const char *name, const char *typeName) {
  KxResult code = Finish(b);
  if (KX_FAILED(code))
    return code;
  if (KX_FAILED(b->sticky))
    return b->sticky;
  if (!name)
    return 0;
  ExoType *type = typeName ? ExoTypeLookup(0, typeName) : NULL;
  if (!InternalIdentOK(name, 1, "._", ".") || !type)
    return Fail(b, KXe_BADARG);
  KxResult copied = CopyName(b, name);
  if (KX_FAILED(copied))
    return Fail(b, copied);
  b->type = type;
  return 0;
}

static KxResult NeedOpen(AddChan *b) { return b->name ? 0 : Fail(b, KXe_NOTFOUND); }

static KxResult AddChan_GradientInput(AddChan *b, const char *typeName) {
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  ExoType *type = typeName ? ExoTypeLookup(0, typeName) : NULL;
  if (!type || ChannelDef_StorageClass(type) != EXO_STORE_FLOAT || ChannelDef_StorageClass(b->type) != EXO_STORE_FLOAT)
    return Fail(b, KXe_BADARG);
  b->second = type;
  return 0;
}

static KxResult AddChan_ValueType(AddChan *b, const char *typeName) {
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  ExoType *type = typeName ? ExoTypeLookup(0, typeName) : NULL;
  if (!type)
    return Fail(b, KXe_BADARG);
  b->second = type;
  return 0;
}

static KxResult AddChan_VectorMode(AddChan *b, const char *text) {
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  int32_t mode = ModeOfText(text);
  if (mode < 0)
    return Fail(b, KXe_BADARG);
  b->mode = mode;
  return 0;
}

static KxResult AddChan_DefaultValue(AddChan *b, double value, int32_t integer) {
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  b->defDouble = value;
  b->defInt = integer;
  return 0;
}

static KxResult AddChan_ComponentDefaults(AddChan *b, const double *values) {
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  const char *text = ModeText(b->mode);
  int32_t n = text ? (int32_t)strlen(text) : 1;
  if (n < 2 || n > 4 || !values)
    return Fail(b, KXe_ALREADYSET);
  for (int32_t i = 0; i < n; i++)
    b->comp[i] = values[i];
  b->compCount = n;
  return 0;
}

static KxResult AddChan_IntHints(AddChan *b, const TextHint *hints) {
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  b->intHints = hints;
  return 0;
}

static KxResult AddChan_UserHints(AddChan *b, const TextHint *hints) {
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  b->userHints = hints;
  return 0;
}

/* The open channel's default value object (one reference for the caller):
** a new value of the second type, over which the object is made. */
static KxResult AddChan_DefaultObject(AddChan *b, XObject *out) {
  if (out)
    *out = NULL;
  if (KX_FAILED(NeedOpen(b)))
    return KXe_NOTFOUND;
  if (!b->second)
    return Fail(b, KXe_ALREADYSET);
  if (CKPT_BEGIN())
    return Fail(b, CkptLatchCode());
  FreeValue(b->defaultType, b->defaultValue);
  b->defaultValue = NULL;
  b->defaultType = b->second;
  b->defaultValue = NewValue(b->second, NULL);
  XObject object = ExoValueToExport(b->second, b->defaultValue, 1);
  CkptEnd();
  if (out)
    *out = object;
  else
    XObjectRelease(object);
  return 0;
}

static KxResult AddChan_MarkInternal(AddChan *b) {
  if (b->name)
    b->internal = 1;
  return 0;
}

/* ---- The "addChan" object ---------------------------------------------------------------------- */

static AddChan *BuilderOf(XObject self) { return (AddChan *)XObjectCastTrans(self); }

static KxResult M_Begin(XObject self, const char *name, const char *typeName) {
  return AddChan_Begin(BuilderOf(self), name, typeName);
}
static KxResult M_Gradient(XObject self, const char *typeName) {
  return AddChan_GradientInput(BuilderOf(self), typeName);
}
static KxResult M_ValueType(XObject self, const char *typeName) {
  return AddChan_ValueType(BuilderOf(self), typeName);
}
static KxResult M_Vector(XObject self, const char *mode) {
  return AddChan_VectorMode(BuilderOf(self), mode);
}
static KxResult M_Default(XObject self, double value, int32_t integer) {
  return AddChan_DefaultValue(BuilderOf(self), value, integer);
}
static KxResult M_Components(XObject self, const double *values) {
  return AddChan_ComponentDefaults(BuilderOf(self), values);
}
static KxResult M_IntHints(XObject self, const TextHint *hints) {
  return AddChan_IntHints(BuilderOf(self), hints);
}
static KxResult M_UserHints(XObject self, const TextHint *hints) {
  return AddChan_UserHints(BuilderOf(self), hints);
}
static KxResult M_DefaultObject(XObject self, XObject *out) {
  return AddChan_DefaultObject(BuilderOf(self), out);
}
static KxResult M_Internal(XObject self) { return AddChan_MarkInternal(BuilderOf(self)); }

static XCOMMethod gAddChanMethods[] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)M_Begin,
    (XCOMMethod)M_Gradient,
    (XCOMMethod)M_ValueType,
    (XCOMMethod)M_Vector,
    (XCOMMethod)M_Default,
    (XCOMMethod)M_Components,
    (XCOMMethod)M_IntHints,
    (XCOMMethod)M_UserHints,
    (XCOMMethod)M_DefaultObject,
    (XCOMMethod)M_Internal,
};

/* The older interface has the same methods: its translator forwards them. */
static XObject Inner(XObject trans) { return XTransOther(trans); }
static KxResult T_Begin(XObject t, const char *n, const char *ty) { return M_Begin(Inner(t), n, ty); }
static KxResult T_Gradient(XObject t, const char *ty) { return M_Gradient(Inner(t), ty); }
static KxResult T_ValueType(XObject t, const char *ty) { return M_ValueType(Inner(t), ty); }
static KxResult T_Vector(XObject t, const char *m) { return M_Vector(Inner(t), m); }
static KxResult T_Default(XObject t, double v, int32_t i) { return M_Default(Inner(t), v, i); }
static KxResult T_Components(XObject t, const double *v) { return M_Components(Inner(t), v); }
static KxResult T_IntHints(XObject t, const TextHint *h) { return M_IntHints(Inner(t), h); }
static KxResult T_UserHints(XObject t, const TextHint *h) { return M_UserHints(Inner(t), h); }
static KxResult T_DefaultObject(XObject t, XObject *o) { return M_DefaultObject(Inner(t), o); }
static KxResult T_Internal(XObject t) { return M_Internal(Inner(t)); }

static XCOMMethod gAddChanOldMethods[] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)T_Begin,
    (XCOMMethod)T_Gradient,
    (XCOMMethod)T_ValueType,
    (XCOMMethod)T_Vector,
    (XCOMMethod)T_Default,
    (XCOMMethod)T_Components,
    (XCOMMethod)T_IntHints,
    (XCOMMethod)T_UserHints,
    (XCOMMethod)T_DefaultObject,
    (XCOMMethod)T_Internal,
};

/* The builder belongs to the object once made: its last release finishes
** nothing (callers finish first) and frees the builder. */
static void AddChanRef(void *data, int32_t first) {
  if (!first)
    AddChan_Destroy((AddChan *)data);
}

static void DestroyArm(void *b) { AddChan_Destroy((AddChan *)b); }

/* The "addChan" object over the builder (one reference), which owns the
** builder; raises, the builder destroyed. */
XObject AddChan_Object(AddChan *b) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, DestroyArm, b);
  XObject object = XObjectAllocate(kAddChanType, b, gCine.addChanIID);
  b->object = object;
  CkptEnd();
  return object;
}

/*
** AddChan_CopyDefs: copies every record of defs into the target list of the
** builder behind an "addChan" object, each with its own name and default
** value and the builder's package.  0, 0x80000003 for another object, or
** the failure (records copied before it stay).
*/
KxResult AddChan_CopyDefs(XObject addChan, const Ord *defs) {
  AddChan *b = BuilderOf(addChan);
  const char *type = XObjectType(addChan);
  if (!b || (type && strcmp(type, kAddChanType) != 0))
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  OrdIncrementMax(b->target, defs->count);
  for (uint32_t i = 0; i < defs->count; i++)
    OrdAppend(b->target, ChannelDef_Copy((const CineChannelDef *)defs->elements[i], b->package));
  CkptEnd();
  return 0;
}

static const char kAddChanOldIID[] = CINE_ADDCHAN_OLD_IID_TEXT;

void PackageDef_DefineObjects(void) {
  Cine_DefineObject(kAddChanType, AddChanRef);
  XCOMAddInterface(kAddChanType, gCine.addChanIID, gAddChanMethods);
  GUID old;
  GUIDDecode(&old, kAddChanOldIID);
  XCOMAddTranslator(gCine.addChanIID, GUIDCannonical(&old), gAddChanOldMethods, XCOM_TRANS_PLAIN);
}

/* ---- Package definitions ------------------------------------------------------------------------ */

static void FreeQueries(Ord *list) {
  for (uint32_t i = 0; i < list->count; i++)
    FreeHeap(list->elements[i], sizeof(CinePackageQuery));
  OrdFree(list);
}

static void DefFree(CinePackageDef *def) {
  for (uint32_t i = 0; i < def->channels.count; i++)
    ChannelDef_Free((CineChannelDef *)def->channels.elements[i]);
  OrdFree(&def->channels);
  FreeQueries(&def->queries);
  FreeQueries(&def->subObjects);
  StringFree(def->name);
  FreeHeap(def, sizeof(CinePackageDef));
}

void PackageDef_FreeAll(void) {
  ENode *n;
  while ((n = RemHead(&gCine.packageDefs)) != NULL)
    DefFree((CinePackageDef *)n);
  gCine.currentDef = NULL;
  gCine.defaultSynthName = NULL;
}

static void DefFreeArm(void *def) {
  Remove(&((CinePackageDef *)def)->node);
  DefFree((CinePackageDef *)def);
}

/*
** CinePackageDefine: a new definition named name (copied), appended and
** made current, and its built-in "package2" server tagged "internal.wrapper".
** Raises 0x80000002 (nothing kept).
*/
void CinePackageDefine(const char *name) {
  CINE_THREAD("CinePackageDefine");
  if (!name)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CinePackageDef *def = (CinePackageDef *)StdAlloc(sizeof(CinePackageDef));
  def->typeCode = -1;
  AddTail(&gCine.packageDefs, &def->node);
  CkptArm1(0, DefFreeArm, def);
  def->name = StringCopy(name);
  Server *server = HostAddBuiltIn("package2", name, Package_WrapperObject, def);
  if (!server)
    CkptRecover(KXe_FAILED);
  HostAddTag(server, "internal.wrapper", name);
  def->server = server;
  gCine.currentDef = def;
  CkptEnd();
}

/* CinePackageDefineOnce: see item.h. */
int32_t CinePackageDefineOnce(const char *name) {
  for (ENode *n = gCine.packageDefs.head; name && n->succ; n = n->succ)
    if (strcmp(((CinePackageDef *)n)->name, name) == 0) {
      gCine.currentDef = (CinePackageDef *)n;
      return 0;
    }
  CinePackageDefine(name);
  return 1;
}

/* The definition a setter names (and makes current), or the current one;
** an unknown name prints the failed-check line and gives null. */
static CinePackageDef *DefNamed(const char *name, const char *where) {
  if (!name) {
    if (!gCine.currentDef)
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, __LINE__, where, "no current package");
    return gCine.currentDef;
  }
  for (ENode *n = gCine.packageDefs.head; n->succ; n = n->succ) {
    CinePackageDef *def = (CinePackageDef *)n;
    if (strcmp(def->name, name) == 0) {
      gCine.currentDef = def;
      return def;
    }
  }
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, __LINE__, where, name);
  return NULL;
}

CinePackageDef *Package_DefNamed(const char *name) { return DefNamed(name, "unknown package:"); }

void CinePackageAddChanFunc(const char *name, CinePackageAddChanFn fn, void *data) {
  CinePackageDef *def = DefNamed(name, "CinePackageAddChanFunc() unknown package:");
  if (def) {
    def->addChannels = fn;
    def->addChannelsData = data;
  }
}

void CinePackageAttachFunc(const char *name, CinePackageAttachFn attach,
                           CinePackageTestIfcFn test) {
  CinePackageDef *def = DefNamed(name, "CinePackageAttachFunc() unknown package:");
  if (def) {
    def->attach = attach;
    def->testIfc = test;
  }
}

void CinePackageAttachFunc2(const char *name, CinePackageAttach2Fn attach,
                            CinePackageTestIfcFn test, void *data) {
  CinePackageDef *def = DefNamed(name, "CinePackageAttachFunc2() unknown package:");
  if (def) {
    def->attach2 = attach;
    def->testIfc = test;
    def->attach2Data = data;
  }
}

static void AddQuery(Ord *list, CinePackageQueryFn fn, void *data, const GUID *iid) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CinePackageQuery *q = (CinePackageQuery *)StdAlloc(sizeof(CinePackageQuery));
  CkptArm2PS(0, StdFreeArm, q, sizeof(CinePackageQuery));
  q->fn = fn;
  q->data = data;
  q->iid = iid ? GUIDCannonical(iid) : NULL;
  OrdAppend(list, q);
  CkptEnd();
}

void CinePackageAddQueryFunc(const char *name, CinePackageQueryFn fn, void *data,
                             const GUID *iid) {
  CinePackageDef *def = DefNamed(name, "CinePackageAddQueryFunc() unknown package:");
  if (def)
    AddQuery(&def->queries, fn, data, iid);
}

void CinePackageSubObjectFunc(const char *name, CinePackageQueryFn fn, void *data,
                              const GUID *iid) {
  CinePackageDef *def = DefNamed(name, "CinePackageSubObjectFunc() unknown package:");
  if (def)
    AddQuery(&def->subObjects, fn, data, iid);
}

void CinePackageSynthNameFuncDS(const char *name, CinePackageSynthNameFn fn) {
  if (!name) {
    gCine.defaultSynthName = fn;
    return;
  }
  CinePackageDef *def = DefNamed(name, "CinePackageSynthNameFuncDS() unknown package:");
  if (def)
    def->synthName = fn;
}

void CinePackagePostLoadFunc(const char *name, CinePackagePostLoadFn fn) {
  CinePackageDef *def = DefNamed(name, "CinePackagePostLoadFunc() unknown package:");
  if (def)
    def->postLoad = fn;
}

void CinePackageCollectFunc(const char *name, CinePackageCollectFn fn) {
  CinePackageDef *def = DefNamed(name, "CinePackageCollectFunc() unknown package:");
  if (def)
    def->collect = fn;
}

/* CinePackageKeepChannels: see item.h. */
int32_t CinePackageKeepChannels(const char *name, int32_t count) {
  CinePackageDef *def = DefNamed(name, "CinePackageKeepChannels() unknown package:");
  if (!def)
    return -1;
  while (count >= 0 && def->channels.count > (uint32_t)count)
    ChannelDef_Free((CineChannelDef *)def->channels.elements[--def->channels.count]);
  return (int32_t)def->channels.count;
}

void CinePackageSetFuncs(const char *name, const CinePackageFuncs *table) {
  CinePackageDef *def = DefNamed(name, "CinePackageSetFuncs() unknown package:");
  if (def)
    def->funcs = table;
}

void CinePackageSetLocal(const char *name, CinePackageMsgFn a, CinePackageMsgFn b,
                         int32_t localSize) {
  CinePackageDef *def = DefNamed(name, "CinePackageSetLocal() unknown package:");
  if (def) {
    def->msgA = a;
    def->msgB = b;
    def->localSize = localSize > 0 ? localSize : 0;
  }
}

/* ---- The tag list ---------------------------------------------------------------------------------- */

typedef struct TagState {
  AddChan *builder;
  int32_t skipping;  /* the last tag 1 named an unknown type */
} TagState;

/* Raises a failing builder result. */
static void Check(KxResult code) {
  if (KX_FAILED(code))
    CkptRecover(code);
}

/* Processes one tag; 0 when the list ends. */
static int32_t ProcessTag(TagState *st, const CineChanTag *t) {
  AddChan *b = st->builder;
  if (t->tag == CINECHAN_BEGIN) {
    if (!t->text) {
      Check(AddChan_Begin(b, NULL, NULL));
      return 0;
    }
    ExoType *type = ExoTypeLookup(t->i, t->text2);
    if (type) {
      Check(AddChan_Begin(b, t->text, type->name));
      st->skipping = 0;
    } else {
      /* The channel is skipped: the one open before is finished now, so
      ** that the skipped channel's tags cannot reach it. */
      Check(AddChan_Begin(b, NULL, NULL));
      st->skipping = 1;
    }
    return 1;
  }
  if (st->skipping)
    return 1;
  switch (t->tag) {
    case CINECHAN_VALUETYPE: {
      ExoType *type = (t->i == 0 && !t->text2) ? b->type : ExoTypeLookup(t->i, t->text2);
      if (type)
        Check(AddChan_ValueType(b, type->name));
      break;
    }
    case CINECHAN_DEFAULT:
      Check(AddChan_DefaultValue(b, t->d[0], Dnint(t->d[0])));
      break;
    case CINECHAN_DEFINT:
      Check(AddChan_DefaultValue(b, (double)t->i, t->i));
      break;
    case CINECHAN_VECTOR: {
      const char *text = ModeText(t->i);
      Check(AddChan_VectorMode(b, text ? text : ""));
      break;
    }
    case CINECHAN_FUNCS:
      if (b->name) {
        b->fn[0] = t->fn[0];
        b->fn[1] = t->fn[1];
      }
      break;
    case CINECHAN_INTHINTS:
    case CINECHAN_USERHINTS: {
      const TextHint *table = (const TextHint *)t->pointer;
      if (!table && t->i == 1)
        table = TextHintBoolean();
      Check(t->tag == CINECHAN_INTHINTS ? AddChan_IntHints(b, table) : AddChan_UserHints(b, table));
      break;
    }
    case CINECHAN_INTERNAL:
      AddChan_MarkInternal(b);
      break;
    case CINECHAN_COMPDEFS: {
      /* The tag gives three values; a fourth component takes the common
      ** default. */
      double values[4] = {t->d[0], t->d[1], t->d[2], b->defDouble};
      Check(AddChan_ComponentDefaults(b, values));
      break;
    }
    case CINECHAN_DEFTEXT: {
      XObject object = NULL;
      Check(AddChan_DefaultObject(b, &object));
      ValueObjDecode(object, 1, t->text);
      XObjectRelease(object);
      break;
    }
    default:
      break;
  }
  return 1;
}

/* Reads the next tag of a va_list into t; 0 for an int that is no tag. */
static int32_t ReadTag(int tag, va_list *args, CineChanTag *t) {
  *t = CineChanTag{};
  t->tag = tag;
  switch (tag) {
    case CINECHAN_BEGIN:
      t->text = va_arg(*args, const char *);
      if (t->text) {
        t->i = va_arg(*args, int);
        t->text2 = va_arg(*args, const char *);
      }
      return 1;
    case CINECHAN_NOP:
    case CINECHAN_INTERNAL:
      return 1;
    case CINECHAN_VALUETYPE:
      t->i = va_arg(*args, int);
      t->text2 = va_arg(*args, const char *);
      return 1;
    case CINECHAN_DEFAULT:
      t->d[0] = va_arg(*args, double);
      return 1;
    case CINECHAN_DEFINT:
    case CINECHAN_VECTOR:
      t->i = va_arg(*args, int);
      return 1;
    case CINECHAN_FUNCS:
      t->fn[0] = va_arg(*args, CineChanFunc);
      t->fn[1] = va_arg(*args, CineChanFunc);
      return 1;
    case CINECHAN_INTHINTS:
    case CINECHAN_USERHINTS:
      t->pointer = va_arg(*args, const TextHint *);
      t->i = va_arg(*args, int);
      return 1;
    case CINECHAN_COMPDEFS:
      t->d[0] = va_arg(*args, double);
      t->d[1] = va_arg(*args, double);
      t->d[2] = va_arg(*args, double);
      return 1;
    case CINECHAN_DEFTEXT:
      t->text = va_arg(*args, const char *);
      return 1;
    default:
      return 0;
  }
}

/* One pass over tags from an array or a va_list (tags null) into target. */
static int32_t ParseInto(Ord *target, const CineChanTag *tags, int32_t count, int first,
                         va_list *args) {
  AddChan *volatile vb = NULL;
  if (CKPT_BEGIN()) {
    if (vb)
      AddChan_Destroy(vb);
    CkptSuckCode(NULL);
    return 0;
  }
  TagState st = {AddChan_Create(NULL, NULL, target), 0};
  vb = st.builder;
  int32_t more = 1;
  if (tags) {
    for (int32_t i = 0; more && i < count; i++)
      more = ProcessTag(&st, &tags[i]);
  } else {
    int tag = first;
    while (more) {
      CineChanTag t;
      if (ReadTag(tag, args, &t))
        more = ProcessTag(&st, &t);
      if (more)
        tag = va_arg(*args, int);
    }
  }
  if (more)
    Check(AddChan_Begin(st.builder, NULL, NULL));
  CkptEnd();
  AddChan_Destroy(st.builder);
  return 1;
}

static int32_t AddChannels(const char *name, const CineChanTag *tags, int32_t count, int first,
                           va_list *args) {
  CINE_THREAD("CinePackageAddChannel");
  CinePackageDef *def = DefNamed(name, "CinePackageAddChannel() unknown package:");
  if (!def)
    return 0;
  return ParseInto(&def->channels, tags, count, first, args);
}

/* Package_ParseChannelsV: the records of a tag list appended to target
** (no package, no owner); 1, or 0 after a failure (records finished
** before it stay). */
int32_t Package_ParseChannelsV(Ord *target, int tag, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int32_t result = ParseInto(target, NULL, 0, tag, &copy);
  va_end(copy);
  return result;
}

/* CinePackageAddChannel: see item.h.  Opens a frame; 1, or 0 after a failure. */
int32_t CinePackageAddChannel(const char *name, int tag, ...) {
  va_list args;
  va_start(args, tag);
  int32_t result = CinePackageAddChannelV(name, tag, args);
  va_end(args);
  return result;
}

int32_t CinePackageAddChannelV(const char *name, int tag, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int32_t result = AddChannels(name, NULL, 0, tag, &copy);
  va_end(copy);
  return result;
}

int32_t Package_AddChannelTags(const char *name, const CineChanTag *tags, int32_t count) {
  return AddChannels(name, tags, count, 0, NULL);
}

/*
** CinePackageAddChannelDesc: declares a channel per descriptor up to the
** first null name; a set legacy marker prints the failed-check line and the
** channel is still declared.  1, or 0 after a failure.
*/
int32_t CinePackageAddChannelDesc(const char *name, const CineChannelDesc *descs, int32_t count) {
  CineChanTags<8> one;
  for (int32_t i = 0; descs && i < count && descs[i].name; i++) {
    const CineChannelDesc *d = &descs[i];
    if (d->legacy != -1)
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, __LINE__,
                "old-style texture channel definition:", d->name);
    one.count = 0;
    one.Channel(d->name, d->typeCode, NULL).Vector(d->vectorMode);
    if (d->typeCode == EXO_INTEGER)
      one.DefaultInt((int32_t)d->value).IntHints(d->hints, d->hintFlag);
    else
      one.Default(d->value);
    if (!one.Apply(name))
      return 0;
    name = NULL;  /* the named definition is now current */
  }
  return 1;
}

/* Sets one record's default from the element at p; raises. */
static void SetRecordDefault(CineChannelDef *rec, const void *p) {
  int32_t s = ChannelDef_StorageClass(rec->type);
  if (s == EXO_STORE_FLOAT) {
    rec->defDouble = *(const double *)p;
    rec->defInt = Dnint(rec->defDouble);
  } else if (s == EXO_STORE_INT) {
    rec->defInt = *(const int32_t *)p;
    rec->defDouble = rec->defInt;
  } else if (rec->second) {
    void *value = *(void *const *)p;
    if (!rec->defaultValue)
      rec->defaultValue = NewValue(rec->second, NULL);
    if (value && rec->second->method)
      rec->second->method(rec->second, rec->defaultValue, EXO_M_COPY, value);
  }
}

static size_t ElementSize(const CineChannelDef *rec) {
  return ChannelDef_StorageClass(rec->type) == EXO_STORE_INT ? sizeof(int32_t) : sizeof(double);
}

/*
** CinePackageSetDefault: the record named channel takes values[0]; else the
** vector whose first record is named channel + "." takes one value per
** component.  Only the first match is set.  Raises 0x80000002.
*/
void CinePackageSetDefault(const char *name, const char *channel, const void *values) {
  CinePackageDef *def = DefNamed(name, "CinePackageSetDefault() unknown package:");
  if (!def || !channel || !values)
    return;
  size_t length = strlen(channel);
  for (uint32_t i = 0; i < def->channels.count; i++) {
    CineChannelDef *rec = (CineChannelDef *)def->channels.elements[i];
    if (strcmp(rec->name, channel) == 0) {
      SetRecordDefault(rec, values);
      return;
    }
    if (strncmp(rec->name, channel, length) == 0 && rec->name[length] == '.') {
      const char *text = ModeText(rec->vectorMode);
      uint32_t n = text ? (uint32_t)strlen(text) : 1;
      const char *p = (const char *)values;
      for (uint32_t c = 0; c < n && i + c < def->channels.count; c++) {
        CineChannelDef *r = (CineChannelDef *)def->channels.elements[i + c];
        SetRecordDefault(r, p);
        p += ElementSize(r);
      }
      return;
    }
  }
}
