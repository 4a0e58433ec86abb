/*
** The "action" scene-file client: every action of the scene with its
** number, name, type, parents and stored values, written in the scene file
** and read back.
**
** Writing: pass 1 registers the objects that custom values of file-client
** types refer to, pass 3 numbers the actions 1, 2, 3 ... in list order in
** the table "action", pass 4 writes one "action" block per action, its value
** blocks sorted by item ident and channel index.
**
** Reading: pass 5 reads one "action" block.  The actions "setup" (type 0),
** "scene" (1) and "edit" (9) bind to the scene's own default actions; every
** other block makes a new action.  Parents are bound once the table is
** resolved.  Values are read into records whose item and channel are known
** only in pass 6 (after every item exists): they are kept aside until then,
** each with its binding (item number, channel name, integer text, value
** type, reference number).  Records whose item or channel is not found are
** dropped with a log line; a custom value whose type is no longer the
** channel's storage type is replaced by a new value of the storage type.
** A value of a type with a file client refers to the client's object by
** number: it copies the object, or takes it from the client when no other
** record refers to it and its action names the channel once; one written
** in place (by a session without the client) is read in place, so the file
** loads the same with or without the client.
**
** Layer fields ("layers" inside "action") and the inactive state of
** records ("state" inside a value block) are written as blocks that readers
** of the plain blocks skip, so that a saved scene comes back with its
** layers and inactive records.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/blk.h>
#include <brevik/heap.h>
#include <brevik/db.h>
#include <brevik/log.h>
#include <brevik/reftab.h>
#include <brevik/texthint.h>
#include <brevik/token.h>
#include <brevik/undo.h>

#include "eval/evalint.h"
#include "talmor/grad.h"

namespace {

const BlkDef kActionBlock[] = {{1001, "action"}, {0, nullptr}};

/* Inside "action" (the padding entry keeps the real ones at their codes). */
const BlkDef kActionDefs[] = {{9999, "-p-a-d-"}, {1, "id"},    {2, "parent"}, {3, "name"},
                              {4, "type"},       {5, "ival"},  {6, "fval"},   {7, "fenv"},
                              {8, "ienv"},       {9, "grad"},  {10, "chan"},  {11, "layers"},
                              {0, nullptr}};

/* Inside a value block. */
const BlkDef kValueDefs[] = {{9999, "-p-a-d-"}, {1, "item"}, {2, "chan"}, {3, "type"},
                             {4, "val"},        {5, "state"}, {0, nullptr}};

/* Inside "layers": what makes an action a layer or an owner of layers.
** Readers that know only the blocks above skip it. */
const BlkDef kLayerDefs[] = {{9999, "-p-a-d-"}, {1, "enabled"}, {2, "flags"}, {3, "ltype"},
                             {4, "owner"},      {5, "mask"},    {6, "layer"}, {0, nullptr}};

enum { K_IVAL = 5, K_FVAL, K_FENV, K_IENV, K_GRAD, K_CHAN };

/* The storage type of a record's channel has a file client. */
int32_t HasFileClient(const ExoType *type) { return type && type->name && CinemaIOExoBlock(type->name); }

/* The object a custom value refers to (information 0xFFF1). */
void *ReferencedObject(const ActValue *v) {
  if (!v->type || !v->type->info || !v->v.custom)
    return nullptr;
  return v->type->info(v->type, v->v.custom, EXO_I_RAWPTR, nullptr);
}

int32_t KindOf(const ActValue *v) {
  uint32_t flags = ActValue_Flags(v);
  if (flags & ACTV_ANIMATED)
    return (flags & ACTV_INT) ? K_IENV : K_FENV;
  if (flags & ACTV_INT)
    return K_IVAL;
  if (flags & ACTV_FLOAT)
    return K_FVAL;
  if (flags & ACTV_GRAD)
    return K_GRAD;
  return K_CHAN;
}

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* Records by item ident (bytes, unsigned), then channel index. */
int CompareRecords(const void *a, const void *b) {
  const ActValue *x = (const ActValue *)a, *y = (const ActValue *)b;
  const char *s = CineItemIdentString(x->item), *t = CineItemIdentString(y->item);
  int c = strcmp(s ? s : "", t ? t : "");
  if (c)
    return c;
  int32_t i = ActValue_Channel(x), j = ActValue_Channel(y);
  return i < j ? -1 : i > j ? 1 : 0;
}

void Leaf(BlkWrite w, uint32_t code, const BlkDef *defs, int32_t flags) {
  BlkWriteBlock(w, &defs[code], flags);
}

void LeafU4(BlkWrite w, uint32_t code, const BlkDef *defs, uint32_t value, int32_t flags) {
  Leaf(w, code, defs, flags);
  BlkWriteU4(w, &value, 1);
  CkptRecover(BlkWriteEnd(w));
}

void LeafString(BlkWrite w, uint32_t code, const BlkDef *defs, const char *text) {
  Leaf(w, code, defs, BLKOPEN_ATTR);
  BlkWriteString(w, text ? text : "");
  CkptRecover(BlkWriteEnd(w));
}

void WriteValue(BlkWrite w, CineTrans *context, const ActValue *v) {
  int32_t kind = KindOf(v);
  int32_t channel = ActValue_Channel(v);
  BlkWriteBlock(w, &kActionDefs[kind], 0);
  LeafU4(w, 1, kValueDefs, RefTabGetID(CineTransRefTable(context, "item"), v->item), BLKOPEN_ATTR);
  CineChannelInfo info;
  memset(&info, 0, sizeof info);
  CineChannelGetInfo(v->item, channel, &info);
  LeafString(w, 2, kValueDefs, info.name ? info.name : CineChannelName(v->item, channel));
  /* An inactive record keeps its state (readers of the plain blocks skip
  ** this attribute and load the record active). */
  if (ActValue_Flags(v) & ACTV_INACTIVE)
    LeafU4(w, 5, kValueDefs, 1, BLKOPEN_ATTR);
  switch (kind) {
    case K_IVAL: {
      const TextHint *hints = CineChannelIntHint(v->item, channel);
      DString text;
      DStringInit(&text);
      if (CKPT_BEGIN()) {
        DStringFree(&text);
        CkptPropagate();
        return;
      }
      if (hints)
        TextHintEncodeDS(v->v.i, hints, &text);
      else {
        char number[16];
        snprintf(number, sizeof number, "%d", (int)v->v.i);
        DStringSet(&text, number);
      }
      LeafString(w, 4, kValueDefs, DStringString(&text));
      CkptEnd();
      DStringFree(&text);
      break;
    }
    case K_FVAL: {
      float f = (float)v->v.d;
      Leaf(w, 4, kValueDefs, BLKOPEN_ATTR);
      BlkWriteFP(w, &f, 1);
      CkptRecover(BlkWriteEnd(w));
      break;
    }
    case K_FENV:
    case K_IENV:
      if (v->v.env)
        EnvSave(v->v.env, w);
      break;
    case K_GRAD:
      if (v->v.grad)
        GradSave(v->v.grad, w);
      break;
    default:
      LeafString(w, 3, kValueDefs, v->type ? v->type->name : "");
      if (HasFileClient(v->type)) {
        LeafU4(w, 4, kValueDefs,
               RefTabGetID(CineTransRefTable(context, v->type->name), ReferencedObject(v)), BLKOPEN_ATTR);
      } else if (v->type && v->type->info && v->v.custom) {
        /* The value's own data: the value type writes it to the writer. */
        v->type->info(v->type, v->v.custom, EXO_I_WRITE, w);
      }
      break;
  }
  CkptRecover(BlkWriteEnd(w));
}

void WriteAction(CineAction *action, CineTrans *context) {
  BlkWrite w = CineTransWriteStrm(context);
  RefTab *actions = CineTransRefTable(context, "action");
  Ord records;
  OrdInit(&records);
  if (CKPT_BEGIN()) {
    OrdFree(&records);
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &records);
  BlkWriteBlock(w, &kActionBlock[0], 0);
  LeafU4(w, 1, kActionDefs, RefTabGetID(actions, action), BLKOPEN_ATTR);
  if (action->name)
    LeafString(w, 3, kActionDefs, action->name);
  LeafU4(w, 4, kActionDefs, (uint32_t)action->type, BLKOPEN_ATTR);
  /* Parents are elements: an element holds one attribute of a name. */
  for (uint32_t p = 0; p < action->parents.count; p++)
    LeafU4(w, 2, kActionDefs, RefTabGetID(actions, action->parents.elements[p]), BLKOPEN_ONELINE);
  /* Always written: an action read without the block takes a new action's
  ** fields (layers enabled), so leaving it out for layers that are off
  ** would turn them on again. */
  {
    BlkWriteBlock(w, &kActionDefs[11], 0);
    LeafU4(w, 1, kLayerDefs, (uint32_t)action->layersEnabled, BLKOPEN_ATTR);
    LeafU4(w, 2, kLayerDefs, action->layerFlags, BLKOPEN_ATTR);
    LeafU4(w, 3, kLayerDefs, action->layerType, BLKOPEN_ATTR);
    LeafU4(w, 4, kLayerDefs, action->owner ? RefTabGetID(actions, action->owner) : 0, BLKOPEN_ATTR);
    LeafU4(w, 5, kLayerDefs, action->mask ? RefTabGetID(actions, action->mask) : 0, BLKOPEN_ATTR);
    for (uint32_t l = 0; l < action->layers.count; l++)
      LeafU4(w, 6, kLayerDefs, RefTabGetID(actions, action->layers.elements[l]), BLKOPEN_ONELINE);
    CkptRecover(BlkWriteEnd(w));
  }
  if (action->values) {
    HashCursor cursor;
    for (void *e = HashIterate(action->values, &cursor, nullptr); e;
         e = HashIterate(action->values, &cursor, e))
      OrdAppend(&records, e);
  }
  OrdSort(&records, CompareRecords);
  for (uint32_t i = 0; i < records.count; i++)
    WriteValue(w, context, (const ActValue *)records.elements[i]);
  CkptRecover(BlkWriteEnd(w));
  CkptEnd();
}

/* ---- Reading ------------------------------------------------------------------------------ */

/* A record read in pass 5, bound in pass 6. */
typedef struct Pending {
  CineAction *action;
  ActValue *value;            /* item null and channel all ones until bound */
  uint32_t itemNumber;
  uint32_t refNumber;
  uint32_t hasRef;
  uint32_t inactive;          /* the record was written inactive */
  char *intText;              /* "ival": the text, decoded with the channel's hints */
  double exact;               /* "fval": the value as the file writes it */
  uint32_t hasExact;
  ExoType *type;              /* "chan": the type named in the file */
  uint32_t sole;              /* the only record referring to its object, on a channel its
                              ** action names once (MarkSole) */
  char channel[64];
} Pending;

/* The records of the loads in progress, each with its context. */
typedef struct LoadRecords {
  CineTrans *context;
  Ord pending;                /* Pending * */
  CineAction *last;           /* the action of the block read last */
  Ord layers;                 /* LayerInfo *, bound in pass 6 */
} LoadRecords;

/* The layer fields of one action, read in pass 5. */
typedef struct LayerInfo {
  CineAction *action;
  uint32_t fields[6];         /* by kLayerDefs code: enabled, flags, ltype, owner, mask */
  Ord layers;                 /* action numbers, in order */
} LayerInfo;

void LayerInfoFree(LayerInfo *info) {
  OrdFree(&info->layers);
  FreeHeap(info, sizeof *info);
}

Ord gLoads;                   /* LoadRecords * */

void PendingFree(Pending *p) {
  if (p->value)
    Act_FreeValue(p->value);
  StringFree(p->intText);
  FreeHeap(p, sizeof *p);
}

LoadRecords *RecordsOf(CineTrans *context, int32_t make) {
  for (uint32_t i = 0; i < gLoads.count; i++)
    if (((LoadRecords *)gLoads.elements[i])->context == context)
      return (LoadRecords *)gLoads.elements[i];
  if (!make)
    return nullptr;
  LoadRecords *r = (LoadRecords *)StdAlloc(sizeof *r);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  CkptArm2PS(0, StdFreeArm, r, sizeof *r);
  r->context = context;
  OrdAppend(&gLoads, r);
  CkptEnd();
  return r;
}

void DropRecords(CineTrans *context) {
  LoadRecords *r = RecordsOf(context, 0);
  if (!r)
    return;
  for (uint32_t i = 0; i < r->pending.count; i++)
    PendingFree((Pending *)r->pending.elements[i]);
  OrdFree(&r->pending);
  for (uint32_t i = 0; i < r->layers.count; i++)
    LayerInfoFree((LayerInfo *)r->layers.elements[i]);
  OrdFree(&r->layers);
  OrdRemoveElt(&gLoads, r);
  if (!gLoads.count)
    OrdFree(&gLoads);
  FreeHeap(r, sizeof *r);
}

void DropRecordsArm(void *context) { DropRecords((CineTrans *)context); }

void ParentResolved(uint64_t data, uint32_t extra, void *pointer) {
  (void)extra;
  CineAction *action = (CineAction *)(uintptr_t)data;
  CineAction *parent = (CineAction *)pointer;
  if (parent && parent != action && !CineActionIsParent(action, parent))
    CineActionAddParent(action, parent, 0);
}

/* The default action a block of this name and type stands for, or null. */
CineAction *DefaultFor(Cinema *scene, const char *name, int32_t type, int32_t hasType) {
  if (!hasType)
    return nullptr;
  static const struct {
    const char *name;
    int32_t type;
  } kDefaults[] = {{"setup", CINE_ACTION_SETUP}, {"scene", CINE_ACTION_SCENE}, {"edit", CINE_ACTION_EDIT}};
  for (const auto &d : kDefaults)
    if (type == d.type && strcmp(name, d.name) == 0)
      return CineActionGetDefault(scene, d.type);
  return nullptr;
}

/* The action of a block: a default action it names, else a new action of
** the scene, put after the action of the block before it so that the list
** keeps the file's order. */
CineAction *ActionFor(Cinema *scene, LoadRecords *records, const char *name, int32_t hasName,
                      int32_t type, int32_t hasType) {
  CineAction *action = DefaultFor(scene, name, type, hasType && hasName);
  if (!action) {
    action = CineActionCreate(scene, nullptr);
    if (!action)
      CkptRecover(KXe_FAILED);
    if (hasType)
      action->type = type;
    if (hasName && name[0])
      CineActionSetName(action, name);
    CineAction *last = records->last;
    if (last && last->inList && action->inList) {
      Remove(&action->node);
      Insert(&CineGetActionData(scene)->actions, &action->node, &last->node);
    }
  }
  records->last = action;
  return action;
}

void SuspendEndArm(void) { UndoSuspendEnd(); }

/*
** The value's data: an envelope, a gradient or a custom value read into the
** pending record.  The record belongs to the load until it is bound, and a
** failed load frees it at once, so what is read into it leaves no undo step
** behind (the step would outlive it); binding adds it to its action in a
** step of its own.
*/
void ReadValueData(Pending *p, int32_t kind, BlkRead rd) {
  ActValue *v = p->value;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  UndoSuspendBegin();
  CkptArm0(1, SuspendEndArm);
  if (kind == K_FENV || kind == K_IENV) {
    if (!v->v.env) {
      v->v.env = kind == K_IENV ? EnvCreateInt(v) : EnvCreate(v);
      if (!v->v.env)
        CkptRecover(KXe_OUTOFMEMORY);
      EnvLoad(v->v.env, rd);
      EnvSetPort(v->v.env, p->action->valuePort);
    }
  } else if (kind == K_GRAD) {
    if (!v->v.grad) {
      v->v.grad = GradCreate(v);
      if (!v->v.grad)
        CkptRecover(KXe_OUTOFMEMORY);
      GradLoad(v->v.grad, rd);
      GradSetPort(v->v.grad, p->action->valuePort);
    }
  } else if (kind == K_CHAN && p->type && !(p->hasRef && HasFileClient(p->type)) && !v->v.custom &&
             p->type->alloc) {
    /* The value's own data, also for a type that has a file client when the
    ** record names no object of the client ("val" comes before the data):
    ** a session without the client wrote the value in place. */
    v->type = p->type;
    ActValue_SetFlags(v, ACTV_CUSTOM);
    v->v.custom = p->type->alloc(p->type);
    if (!v->v.custom)
      CkptRecover(KXe_OUTOFMEMORY);
    if (p->type->method) {
      p->type->method(p->type, v->v.custom, 18, nullptr);
      p->type->method(p->type, v->v.custom, EXO_M_READ, rd);
    }
  }
  CkptEnd();
}

void ReadValue(CineAction *action, int32_t kind, BlkRead rd, LoadRecords *records) {
  /* The record belongs to the load's list at once (room made first), so
  ** that nothing is armed per value. */
  OrdSetMax(&records->pending, records->pending.count + 1);
  Pending *p = (Pending *)StdAlloc(sizeof *p);
  OrdAppend(&records->pending, p);
  p->action = action;
  p->value = (ActValue *)StdAlloc(sizeof(ActValue));
  p->value->word = ACTV_CHANNEL_MASK;
  uint32_t flags = kind == K_IVAL || kind == K_IENV ? ACTV_INT
                   : kind == K_FVAL || kind == K_FENV ? ACTV_FLOAT
                   : kind == K_GRAD ? ACTV_GRAD
                                    : 0;
  if (kind == K_FENV || kind == K_IENV)
    flags |= ACTV_ANIMATED;
  ActValue_SetFlags(p->value, flags);
  char text[512];
  uint32_t code;
  while ((code = BlkFindBlock(rd, &kValueDefs[1], BLKFIND_ATTRS)) != 0) {
    if (code == BLK_ID_ATTRSDONE) {
      ReadValueData(p, kind, rd);
      continue;
    }
    if (code == 1) {
      BlkReadU4(rd, &p->itemNumber, -1);
    } else if (code == 2) {
      BlkReadString(rd, p->channel, sizeof p->channel, 0);
    } else if (code == 3 && kind == K_CHAN) {
      text[0] = 0;
      BlkReadString(rd, text, sizeof text, 0);
      p->type = ExoTypeLookup(0, text);
    } else if (code == 4 && kind == K_FVAL) {
      /* A float channel keeps a float's precision; an integer channel written as a
      ** float takes the value whole, which the text forms hold in full (a float
      ** rounds integers above 2^24). */
      const char *form = XObjectType(rd);
      if (form && strcmp(form, BLK_TYPE_READBIN) == 0) {
        float f = 0.0f;
        p->hasExact = BlkReadFP(rd, &f, -1) == 1;
        p->exact = (double)f;
      } else {
        p->hasExact = BlkReadFP8(rd, &p->exact, -1) == 1;
      }
      p->value->v.d = (double)(float)p->exact;
    } else if (code == 4 && kind == K_IVAL) {
      text[0] = 0;
      BlkReadString(rd, text, sizeof text, 0);
      StringFree(p->intText);
      p->intText = StringCopy(text);
    } else if (code == 4 && kind == K_CHAN && HasFileClient(p->type)) {
      p->hasRef = BlkReadU4(rd, &p->refNumber, -1) == 1;
    } else if (code == 5) {
      uint32_t state = 0;
      if (BlkReadU4(rd, &state, -1) == 1 && state == 1)
        p->inactive = 1;
    }
    BlkReadEnd(rd);
  }
  /* Data after the last attribute when the reader did not report the end
  ** of the attributes (blocks without attributes). */
  ReadValueData(p, kind, rd);
}

void ReadLayers(CineAction *action, BlkRead rd, LoadRecords *records) {
  OrdSetMax(&records->layers, records->layers.count + 1);
  LayerInfo *info = (LayerInfo *)StdAlloc(sizeof *info);
  OrdAppend(&records->layers, info);
  info->action = action;
  uint32_t code;
  while ((code = BlkFindBlock(rd, &kLayerDefs[1], 0)) != 0) {
    uint32_t value = 0;
    if (BlkReadU4(rd, &value, -1) == 1) {
      if (code == 6)
        OrdAppend(&info->layers, (void *)(uintptr_t)value);
      else
        info->fields[code] = value;
    }
    BlkReadEnd(rd);
  }
}

/* Pass 6: the layer fields, with the actions they name, on a new scene
** (an import's actions keep plain fields: these are not undoable). */
void BindLayers(Cinema *scene, LoadRecords *records, RefTab *actions) {
  if (!records->layers.count || CinemaPostLoadIsImport(scene))
    return;
  for (uint32_t i = 0; i < records->layers.count; i++) {
    LayerInfo *info = (LayerInfo *)records->layers.elements[i];
    CineAction *a = info->action;
    CineActionLayerSetEnabledIO(a, (int32_t)info->fields[1]);
    CineActionLayerSetFlagsIO(a, (int32_t)info->fields[2]);
    CineActionLayerSetTypeIO(a, (int32_t)info->fields[3]);
    CineAction *owner = info->fields[4] ? (CineAction *)RefTabGetPointer(actions, info->fields[4]) : nullptr;
    CineAction *mask = info->fields[5] ? (CineAction *)RefTabGetPointer(actions, info->fields[5]) : nullptr;
    CineActionLayerSetOwnerIO(a, owner != a ? owner : nullptr);
    CineActionLayerSetMaskIO(a, mask != a ? mask : nullptr);
    for (uint32_t l = 0; l < info->layers.count; l++) {
      CineAction *layer = (CineAction *)RefTabGetPointer(actions, (uint32_t)(uintptr_t)info->layers.elements[l]);
      if (layer && layer != a)
        CineActionLayerAppendLayerIO(a, layer);
    }
  }
  Act_RebuildScene(scene);
}

KxResult ReadAction(Cinema *scene, CineTrans *context) {
  BlkRead rd = CineTransReadStrm(context);
  RefTab *actions = CineTransRefTable(context, "action");
  LoadRecords *records = RecordsOf(context, 0);
  if (!records) {
    /* What a failed load leaves goes with its context (the drop is
    ** registered first, so that no record is made without it). */
    CineTransOnFree(context, DropRecordsArm, context);
    records = RecordsOf(context, 1);
  }
  uint32_t id = 0, type = 0;
  int32_t hasId = 0, hasType = 0, hasName = 0;
  char name[512];
  name[0] = 0;
  CineAction *action = nullptr;
  uint32_t code;
  Ord parents;
  OrdInit(&parents);
  if (CKPT_BEGIN()) {
    OrdFree(&parents);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &parents);
  while ((code = BlkFindBlock(rd, &kActionDefs[1], 0)) != 0) {
    if (code == 1) {
      hasId = BlkReadU4(rd, &id, -1) == 1;
    } else if (code == 3) {
      hasName = BlkReadString(rd, name, sizeof name, 0) > 0;
    } else if (code == 4) {
      hasType = BlkReadU4(rd, &type, -1) == 1;
    } else if (code == 2) {
      uint32_t parent = 0;
      if (BlkReadU4(rd, &parent, -1) == 1)
        OrdAppend(&parents, (void *)(uintptr_t)parent);
    } else if (code == 11) {
      if (!action)
        action = ActionFor(scene, records, name, hasName, (int32_t)type, hasType);
      ReadLayers(action, rd, records);
    } else {
      if (!action)
        action = ActionFor(scene, records, name, hasName, (int32_t)type, hasType);
      ReadValue(action, (int32_t)code, rd, records);
    }
    BlkReadEnd(rd);
  }
  if (!action)
    action = ActionFor(scene, records, name, hasName, (int32_t)type, hasType);
  if (hasId)
    RefTabAssociate(actions, action, id);
  for (uint32_t i = 0; i < parents.count; i++)
    RefTabDeferResolve(actions, (uint32_t)(uintptr_t)parents.elements[i], ParentResolved,
                       (uint64_t)(uintptr_t)action, 0);
  CkptEnd();
  return 0;
}

/* Records that refer to one object of one type, next to each other. */
int ByReference(const void *a, const void *b) {
  const Pending *p = *(Pending *const *)a, *q = *(Pending *const *)b;
  if (p->type != q->type)
    return (uintptr_t)p->type < (uintptr_t)q->type ? -1 : 1;
  return p->refNumber < q->refNumber ? -1 : p->refNumber > q->refNumber;
}

/* Records of one action, item number and channel name, next to each other. */
int ByChannel(const void *a, const void *b) {
  const Pending *p = *(Pending *const *)a, *q = *(Pending *const *)b;
  if (p->action != q->action)
    return (uintptr_t)p->action < (uintptr_t)q->action ? -1 : 1;
  if (p->itemNumber != q->itemNumber)
    return p->itemNumber < q->itemNumber ? -1 : 1;
  return strcmp(p->channel, q->channel);
}

/* Pass 6, before binding: marks the records that alone refer to their
** object, on a channel their action names once.  Nothing else of the file
** can see such an object, so the value may take it from the load instead
** of copying it.  n log n in the records; raises 0x80000002. */
void MarkSoleOf(LoadRecords *records, uint32_t n, uint32_t refs);

void MarkSole(LoadRecords *records) {
  const uint32_t n = records->pending.count;
  uint32_t refs = 0;
  for (uint32_t i = 0; i < n; i++)
    refs += ((Pending *)records->pending.elements[i])->hasRef != 0;
  if (refs)
    MarkSoleOf(records, n, refs);
}

/* MarkSole's sorting part, over the n records of which refs refer to an
** object; raises 0x80000002. */
void MarkSoleOf(LoadRecords *records, uint32_t n, uint32_t refs) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const size_t size = sizeof(Pending *) * n;
  Pending **all = (Pending **)StdAlloc(size);
  CkptArm2PS(1, StdFreeArm, all, size);
  uint32_t r = 0;
  for (uint32_t i = 0; i < n; i++)
    if (((Pending *)records->pending.elements[i])->hasRef)
      all[r++] = (Pending *)records->pending.elements[i];
  qsort(all, refs, sizeof *all, ByReference);
  for (uint32_t i = 0, end; i < refs; i = end) {
    for (end = i + 1; end < refs && ByReference(&all[i], &all[end]) == 0;)
      end++;
    all[i]->sole = end == i + 1;
  }
  memcpy(all, records->pending.elements, size);
  qsort(all, n, sizeof *all, ByChannel);
  for (uint32_t i = 0, end; i < n; i = end) {
    for (end = i + 1; end < n && ByChannel(&all[i], &all[end]) == 0;)
      end++;
    for (uint32_t k = i; end > i + 1 && k < end; k++)
      all[k]->sole = 0;
  }
  CkptEnd();
}

/* Pass 6: one record bound to its item and channel, or dropped. */
void Bind(Pending *p, RefTab *items, CineTrans *context) {
  ActValue *v = p->value;
  CineItem *item = p->itemNumber ? (CineItem *)RefTabGetPointer(items, p->itemNumber) : nullptr;
  int32_t channel = item ? CineItemLookupChannel(item, p->channel) : -1;
  if (!item || channel < 0) {
    DBLprintf(1, "scene file: value of %s %u.%s dropped (no such %s)\n",
              p->action->name ? p->action->name : "action", p->itemNumber, p->channel,
              item ? "channel" : "item");
    return;
  }
  v->item = item;
  v->word = ((uint32_t)channel & ACTV_CHANNEL_MASK) | (v->word & ~ACTV_CHANNEL_MASK);
  if (p->hasExact && CineChannelType(item, channel) == CINE_KIND_INT &&
      (ActValue_Flags(v) & (ACTV_FLOAT | ACTV_ANIMATED)) == ACTV_FLOAT) {
    /* An integer channel reads an integer: the nearest one, out-of-range values clamped. */
    v->v.i = Act_NearestInt(p->exact);
    ActValue_SetFlags(v, (ActValue_Flags(v) & ~ACTV_FLOAT) | ACTV_INT);
  }
  if (p->intText) {
    const TextHint *hints = CineChannelIntHint(item, channel);
    int32_t value = 0;
    if (hints)
      value = TextHintDecode(p->intText, hints);
    else
      PullInteger(p->intText, &value);
    v->v.i = value;
  }
  ExoType *storage = CineChannelStorageType(item, channel);
  if (p->type || (ActValue_Flags(v) & ACTV_KINDS) == 0) {
    if (p->type && storage == p->type && HasFileClient(p->type)) {
      v->type = storage;
      ActValue_SetFlags(v, ACTV_CUSTOM);
      if (v->v.custom && !p->hasRef) {
        /* Read in place: it belongs to the item as a bound one would. */
        if (storage->method)
          storage->method(storage, v->v.custom, 18, item);
      } else if (!v->v.custom && storage->alloc) {
        void *object = p->hasRef ? RefTabGetPointer(CineTransRefTable(context, storage->name), p->refNumber)
                                 : nullptr;
        if (p->sole && object && storage->method && CineTransTake(context, storage->name, object)) {
          /* Seen by no other record: the value takes the object the load made. */
          v->v.custom = object;
          storage->method(storage, object, 18, item);
        } else {
          v->v.custom = storage->alloc(storage);
          if (!v->v.custom)
            CkptRecover(KXe_OUTOFMEMORY);
          if (storage->method) {
            storage->method(storage, v->v.custom, 18, item);
            storage->method(storage, v->v.custom, EXO_M_SET, object);
          }
        }
      }
    } else if (!p->type || storage != p->type) {
      /* The type named in the file is not the channel's: a new value of
      ** the channel's storage type. */
      Act_FreePayload(v);
      v->type = storage;
      ActValue_SetFlags(v, ACTV_CUSTOM);
      if (storage && storage->alloc) {
        v->v.custom = storage->alloc(storage);
        if (!v->v.custom)
          CkptRecover(KXe_OUTOFMEMORY);
        if (storage->method)
          storage->method(storage, v->v.custom, 18, item);
      }
    } else if (!v->v.custom && storage && storage->alloc) {
      v->type = storage;
      ActValue_SetFlags(v, ACTV_CUSTOM);
      v->v.custom = storage->alloc(storage);
      if (!v->v.custom)
        CkptRecover(KXe_OUTOFMEMORY);
      if (storage->method)
        storage->method(storage, v->v.custom, 18, item);
    }
  }
  /* The action's own record for the channel, if the file named it twice,
  ** gives way to the later one. */
  ActValue *old = Act_TableFind(p->action, item, channel, 0);
  if (old)
    Act_RemoveRecord(p->action, old);
  if (p->inactive)
    ActValue_SetFlags(v, ActValue_Flags(v) | ACTV_INACTIVE);
  p->value = nullptr;
  Act_AddRecordStep(p->action, v);
}

void BindAll(Cinema *scene, CineTrans *context) {
  LoadRecords *records = RecordsOf(context, 0);
  if (!records)
    return;
  RefTab *items = CineTransRefTable(context, "item");
  MarkSole(records);
  for (uint32_t i = 0; i < records->pending.count; i++)
    Bind((Pending *)records->pending.elements[i], items, context);
  BindLayers(scene, records, CineTransRefTable(context, "action"));
}

}  // namespace

/*
** CineActionBlockWrite: the client's write in each pass (1 registers the
** objects of file-client values, 3 numbers the actions, 4 writes them).
** Raises the writer's failures; 0.
*/
int32_t CineActionBlockWrite(Cinema *scene, int32_t pass, CineTrans *context) {
  CineActionData *data = CineGetActionData(scene);
  if (!data)
    return 0;
  if (pass == 1) {
    for (ENode *n = data->actions.head; n->succ; n = n->succ) {
      CineAction *action = (CineAction *)n;
      HashCursor cursor;
      for (void *e = action->values ? HashIterate(action->values, &cursor, nullptr) : nullptr; e;
           e = HashIterate(action->values, &cursor, e)) {
        const ActValue *v = (const ActValue *)e;
        if ((ActValue_Flags(v) & ACTV_CUSTOM) && HasFileClient(v->type))
          RefTabAddPointer(CineTransRefTable(context, v->type->name), ReferencedObject(v));
      }
    }
  } else if (pass == 3) {
    RefTab *table = CineTransRefTable(context, "action");
    uint32_t number = 0;
    for (ENode *n = data->actions.head; n->succ; n = n->succ)
      RefTabAssociate(table, n, ++number);
  } else if (pass == 4) {
    for (ENode *n = data->actions.head; n->succ; n = n->succ)
      WriteAction((CineAction *)n, context);
  }
  return 0;
}

/*
** CineActionBlockRead: the client's read: pass 5 reads one "action" block,
** pass 6 binds the values read to their items and channels, pass 2 drops
** what is left.  Raises the reader's failures; 0.
*/
int32_t CineActionBlockRead(Cinema *scene, int32_t pass, CineTrans *context) {
  if (pass == 5) {
    if (CKPT_BEGIN()) {
      DropRecords(context);
      CkptPropagate();
      return 0;
    }
    ReadAction(scene, context);
    CkptEnd();
  } else if (pass == 6) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    CkptArm1(1, DropRecordsArm, context);
    BindAll(scene, context);
    CkptEnd();
  }
  return 0;
}
