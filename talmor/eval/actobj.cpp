/*
** The action access object "action.rw": an action's channel values read
** and written through the channel read and write interfaces, at the time
** the object holds, for plug-ins and other component-object clients.
**
** Every value method maps the item object to its item and checks the
** channel's type first: no channel answers 0x80000015, a type the method
** does not serve 0x80000009.  The body then runs in a checkpoint frame of
** its own, so that a failure raised below (a refused record creation, out
** of memory) comes back as the method's result.  Reads never change the
** action; writes go through the action's undoable steps and so join the
** caller's undo block.
**
** The object also answers the listener-registration interface of the
** action's port, so that a holder can listen to its value events.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/port.h>
#include <brevik/texthint.h>
#include <brevik/value.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"
#include "item/itemint.h"

#define LISTENER_IID_TEXT "4FBF5E77-152D-4C4F-BFD4-3F6062CCF6BA"

/* Channel type bits of the methods' checks. */
#define SERVE_INT    (1u << CINE_KIND_INT)
#define SERVE_FLOAT  (1u << CINE_KIND_FLOAT)
#define SERVE_GRAD   (1u << CINE_KIND_GRADIENT)
#define SERVE_CUSTOM (1u << CINE_KIND_OBJECT)
#define SERVE_ANY    0u

/* Eval_ItemOf: the item behind an item object; null for null or an object
** of another type. */
CineItem *Eval_ItemOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  if (!type || strcmp(type, "item") != 0)
    return NULL;
  return (CineItem *)XObjectCastTrans(object);
}

/* Eval_ChannelTypeKind: the type's numeric kind (EXO_STORE_*); 0x80000017
** without a type.  Eval_ChannelTypeName: its name, the same. */
KxResult Eval_ChannelTypeKind(ExoType *type, int32_t *out) {
  if (!out)
    return KXe_BADARG;
  if (!type || !type->info)
    return KXe_NOTFOUND;
  *out = (int32_t)(intptr_t)type->info(type, NULL, EXO_I_STORAGE, NULL);
  return 0;
}

KxResult Eval_ChannelTypeName(ExoType *type, const char **out) {
  if (!out)
    return KXe_BADARG;
  if (!type)
    return KXe_NOTFOUND;
  *out = type->name;
  return 0;
}

/*
** Eval_EncodedIntText: the channel's integer, read through slot 4 of the
** object itself, as the text of its choice hints copied into buffer with
** its terminator.  0x80000017 when the channel has no hints with choices,
** 0x8000001e when the text does not fit, a failing read's code.
*/
KxResult Eval_EncodedIntText(XObject self, CineItem *item, XObject itemObject, int32_t channel,
                             char *buffer, int32_t length) {
  if (!buffer || length <= 0)
    return KXe_BADARG;
  const TextHint *hints = CineChannelIntHint(item, channel);
  if (!hints || !TextHintHasChoices(hints, NULL, NULL))
    return KXe_NOTFOUND;
  int32_t value = 0;
  KxResult rc = XCOM_METHOD(self, CHANREAD_SLOT_INT, ChanReadIntFunc)(self, itemObject, channel,
                                                                     &value);
  if (KX_FAILED(rc))
    return rc;
  DString ds;
  DStringInit(&ds);
  volatile KxResult copied = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &ds);
  TextHintEncodeDS(value, hints, &ds);
  copied = DStringGetRC(&ds, buffer, length);
  CkptEnd();
  return copied;
}

/* ---- Method helpers ------------------------------------------------------------------------ */

static ActionRW *PacketOf(XObject self) { return (ActionRW *)XObjectCastTrans(self); }

/* 0 when the item has the channel and its type is one of serve (any type
** for SERVE_ANY); else the method's answer. */
static KxResult Check(CineItem *item, int32_t channel, uint32_t serve) {
  int32_t type = item && channel >= 0 ? CineChannelType(item, channel) : 0;
  if (type <= 0)
    return (KxResult)0x80000015u;
  if (serve && !(serve & (1u << type)))
    return (KxResult)0x80000009u;
  return 0;
}

/* The common head of the value methods: the packet, the item and the
** check; returns from the method with the check's answer. */
#define ACTION_METHOD_HEAD(serve)                                                                  \
  ActionRW *rw = PacketOf(self);                                                                   \
  CineItem *item = Eval_ItemOf(itemObject);                                                        \
  if (!rw || !rw->action)                                                                          \
    return KXe_BADARG;                                                                             \
  {                                                                                                \
    KxResult checked = Check(item, channel, (serve));                                              \
    if (checked)                                                                                   \
      return checked;                                                                              \
  }

/* ---- Read interface ------------------------------------------------------------------------ */

/* Read slot 3: a read-only value object over the stored custom value;
** 0x80000017 when no action of the search chain holds one. */
static KxResult ReadValue(XObject self, XObject itemObject, int32_t channel, XObject *out) {
  ACTION_METHOD_HEAD(SERVE_CUSTOM);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = CineActionValueExport(rw->action, item, channel);
  CkptEnd();
  return *out ? 0 : KXe_NOTFOUND;
}

/* Read slot 4: the integer at the object's time. */
static KxResult ReadInt(XObject self, XObject itemObject, int32_t channel, int32_t *out) {
  ACTION_METHOD_HEAD(SERVE_INT);
  if (!out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = CineActionValueInt(rw->action, item, channel, rw->time);
  CkptEnd();
  return 0;
}

/* Read slot 5: the float at the object's time. */
static KxResult ReadFloat(XObject self, XObject itemObject, int32_t channel, double *out) {
  ACTION_METHOD_HEAD(SERVE_FLOAT);
  if (!out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = CineActionValue(rw->action, item, channel, rw->time);
  CkptEnd();
  return 0;
}

/* Read slot 6: the plain value (the storage type's raw pointer) of the
** stored custom value, else of the channel's default value; null when the
** channel has no storage type or neither value exists. */
static KxResult ReadRaw(XObject self, XObject itemObject, int32_t channel, void **out) {
  ACTION_METHOD_HEAD(SERVE_ANY);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  ExoType *type = CineChannelStorageType(item, channel);
  if (!type || !type->info)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *value = CineActionValueCust(rw->action, item, channel);
  if (!value) {
    CineChannelDef *def = Item_Chan(item, channel);
    value = def ? def->defaultValue : NULL;
  }
  if (value)
    *out = type->info(type, value, EXO_I_RAWPTR, NULL);
  CkptEnd();
  return 0;
}

/* Read slot 7: a read-only envelope object: a gradient's envelope at the
** object's time, or the integer or float channel's stored envelope. */
static KxResult ReadEnvelope(XObject self, XObject itemObject, int32_t channel, XObject *out) {
  ACTION_METHOD_HEAD(SERVE_INT | SERVE_FLOAT | SERVE_GRAD);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Env *env = NULL;
  if (CineChannelType(item, channel) == CINE_KIND_GRADIENT) {
    Grad *grad = CineActionGradient(rw->action, item, channel);
    if (!grad)
      CkptRecover(KXe_NOTFOUND);
    env = GradGetEnvelope(grad, rw->time);
  } else {
    env = CineActionValueEnv(rw->action, item, channel);
  }
  if (!env) {
    Act_FailedCheck(12985, "", "");
    CkptRecover(KXe_NOTFOUND);
  }
  *out = EnvToExport(env, 0);
  CkptEnd();
  return 0;
}

/* Read slot 8: the object's time. */
static double ReadTime(XObject self) {
  ActionRW *rw = PacketOf(self);
  return rw ? rw->time : 0.0;
}

/* Read slot 9: 1 when the value found through layers and stack is an
** envelope with a key or an animated gradient, else 0. */
static int32_t ReadAnimated(XObject self, XObject itemObject, int32_t channel) {
  ActionRW *rw = PacketOf(self);
  CineItem *item = Eval_ItemOf(itemObject);
  if (!rw || Check(item, channel, SERVE_ANY))
    return 0;
  return CineActionIsAnimated(rw->action, item, channel, 0);
}

/* Read slot 10: 1 when the channel has no bake record. */
static int32_t ReadNotBaked(XObject self, XObject itemObject, int32_t channel) {
  CineItem *item = Eval_ItemOf(itemObject);
  if (Check(item, channel, SERVE_ANY))
    return 1;
  return CineChannelIsBaked(item, channel) ? 0 : 1;
}

/* Read slot 11: a reader of the channel's bake with its start and rate;
** 0x80000017 without a bake. */
static KxResult ReadBake(XObject self, XObject itemObject, int32_t channel, double *start,
                         double *rate, XObject *out) {
  ACTION_METHOD_HEAD(SERVE_ANY);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = CineChannelGetBake(item, channel, start, rate);
  CkptEnd();
  return *out ? 0 : KXe_NOTFOUND;
}

/* Read slot 12: the object's time. */
static KxResult ReadSetTime(XObject self, double time) {
  ActionRW *rw = PacketOf(self);
  if (!rw)
    return KXe_BADARG;
  rw->time = time;
  return 0;
}

/* Read slot 13 (write slot 12): the storage type's numeric kind. */
static KxResult ReadKind(XObject self, XObject itemObject, int32_t channel, int32_t *out) {
  ACTION_METHOD_HEAD(SERVE_ANY);
  return Eval_ChannelTypeKind(CineChannelStorageType(item, channel), out);
}

/* Read slot 14 (write slot 13): the storage type's name. */
static KxResult ReadTypeName(XObject self, XObject itemObject, int32_t channel, const char **out) {
  ACTION_METHOD_HEAD(SERVE_ANY);
  return Eval_ChannelTypeName(CineChannelStorageType(item, channel), out);
}

/* Read slot 15: the integer as its choice text. */
static KxResult ReadEncoded(XObject self, XObject itemObject, int32_t channel, char *buffer,
                            int32_t length) {
  ACTION_METHOD_HEAD(SERVE_INT);
  return Eval_EncodedIntText(self, item, itemObject, channel, buffer, length);
}

/* ---- Write interface ----------------------------------------------------------------------- */

/* Write slot 3: the action's own custom value (made when missing) as a
** writable value object. */
static KxResult WriteValue(XObject self, XObject itemObject, int32_t channel, XObject *out) {
  ACTION_METHOD_HEAD(SERVE_CUSTOM);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *value = CineActionWriteCustom(rw->action, item, channel);
  if (!value)
    CkptRecover(KXe_FAILED);
  *out = ExoValueToExport(CineChannelStorageType(item, channel), value, 1);
  CkptEnd();
  return 0;
}

/* A writer's answer: its failure raised, or 0x80000000 for a 0 result. */
static void Written(int32_t result) {
  if (!result)
    CkptRecover(KXe_FAILED);
}

/* Write slot 4: an integer constant (an animated channel is frozen). */
static KxResult WriteInt(XObject self, XObject itemObject, int32_t channel, int32_t value) {
  ACTION_METHOD_HEAD(SERVE_INT);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Written(CineActionSetValueInt(rw->action, item, channel, value, 0.0, 0x100));
  CkptEnd();
  return 0;
}

/* Write slot 5: a float constant. */
static KxResult WriteFloat(XObject self, XObject itemObject, int32_t channel, double value) {
  ACTION_METHOD_HEAD(SERVE_FLOAT);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Written(CineActionSetValue(rw->action, item, channel, value, 0.0, 0x100));
  CkptEnd();
  return 0;
}

/* Write slot 6: the text channel's custom value set from text.  A custom
** channel whose value type is not text is refused (0x80000009): the text
** setter reads the value as a string. */
static KxResult WriteString(XObject self, XObject itemObject, int32_t channel, const void *text) {
  ACTION_METHOD_HEAD(SERVE_CUSTOM);
  ExoType *string = ExoTypeLookup(EXO_STRING, NULL);
  if (!string || CineChannelStorageType(item, channel) != string || !string->method)
    return (KxResult)0x80000009u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *value = CineActionWriteCustom(rw->action, item, channel);
  if (!value)
    CkptRecover(KXe_FAILED);
  string->method(string, value, EXO_M_SET, (void *)(text ? text : ""));
  CkptEnd();
  return 0;
}

/* Write slot 7: a writable envelope object: the integer or float channel
** made animated at the object's time, or the gradient's envelope there. */
static KxResult WriteEnvelope(XObject self, XObject itemObject, int32_t channel, XObject *out) {
  ACTION_METHOD_HEAD(SERVE_INT | SERVE_FLOAT | SERVE_GRAD);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Env *env = NULL;
  if (CineChannelType(item, channel) == CINE_KIND_GRADIENT) {
    Grad *grad = CineActionWriteGradient(rw->action, item, channel);
    env = grad ? GradGetEnvelope(grad, rw->time) : NULL;
  } else {
    Written(CineActionSetState(rw->action, item, channel, ACT_STATE_ANIMATED, rw->time));
    env = CineActionEnv(rw->action, item, channel);
  }
  if (!env)
    CkptRecover(KXe_NOTFOUND);
  *out = EnvToExport(env, 1);
  CkptEnd();
  return 0;
}

/* Keys at the object's time when asked always or when the channel is
** animated through the action and its parents; else a constant. */
static int32_t KeyFlags(ActionRW *rw, CineItem *item, int32_t channel, int32_t always) {
  if (always || CineActionValueState(rw->action, item, channel) == ACT_STATE_ANIMATED)
    return 0;
  return 0x100;
}

/* Write slot 8: an integer key or constant. */
static KxResult WriteIntKey(XObject self, XObject itemObject, int32_t channel, int32_t value,
                            int32_t always) {
  ACTION_METHOD_HEAD(SERVE_INT);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Written(CineActionSetValueInt(rw->action, item, channel, value, rw->time,
                                KeyFlags(rw, item, channel, always)));
  CkptEnd();
  return 0;
}

/* Write slot 9: a float key or constant. */
static KxResult WriteFloatKey(XObject self, XObject itemObject, int32_t channel, double value,
                              int32_t always) {
  ACTION_METHOD_HEAD(SERVE_FLOAT);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Written(CineActionSetValue(rw->action, item, channel, value, rw->time,
                             KeyFlags(rw, item, channel, always)));
  CkptEnd();
  return 0;
}

/* Write slot 10: the value state 0 to 3 (0x80000003 for any other). */
static KxResult WriteState(XObject self, XObject itemObject, int32_t channel, int32_t state) {
  ACTION_METHOD_HEAD(SERVE_INT | SERVE_FLOAT);
  if (state < ACT_STATE_NONE || state > ACT_STATE_ANIMATED)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Written(CineActionSetState(rw->action, item, channel, state, rw->time));
  CkptEnd();
  return 0;
}

/* Write slot 11: a writer of the item's own bake of the channel (emptied);
** 0x80000003 for a rate at or below 0. */
static KxResult WriteBake(XObject self, XObject itemObject, int32_t channel, double start,
                          double rate, XObject *out) {
  ACTION_METHOD_HEAD(SERVE_ANY);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = CineChannelWriteBake(item, channel, start, rate);
  CkptEnd();
  return *out ? 0 : KXe_BADARG;
}

/* Write slots 14 and 15: the text decoded by the integer hints, as a
** constant or as a key at time 0; 0x80000009 when it was not written. */
static KxResult EncodedWrite(XObject self, XObject itemObject, int32_t channel, const char *text,
                             int32_t flags) {
  ACTION_METHOD_HEAD(SERVE_INT);
  volatile int32_t done = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  done = CineActionSetEncodedInt(rw->action, item, channel, text, 0.0, flags);
  CkptEnd();
  return done ? 0 : (KxResult)0x80000009u;
}

static KxResult WriteEncoded(XObject self, XObject itemObject, int32_t channel, const char *text) {
  return EncodedWrite(self, itemObject, channel, text, 0x100);
}

static KxResult WriteEncodedKey(XObject self, XObject itemObject, int32_t channel,
                                const char *text) {
  return EncodedWrite(self, itemObject, channel, text, 0);
}

/* ---- The object type ----------------------------------------------------------------------- */

/* Answers the listener-registration interface of the action's port. */
static XObject ActionContainer(void *data, const GUID *iid, XObject self) {
  ActionRW *rw = (ActionRW *)data;
  const GUID *listener = GUIDLookup(LISTENER_IID_TEXT);
  if (!rw || !rw->action || !iid || !listener || GUIDCompare(iid, listener) != 0)
    return NULL;
  return PortListenerIfc(self, iid, CineActionPort(rw->action));
}

static XCOMMethod gReadTable[CHANREAD_SLOT_TOTAL];
static XCOMMethod gWriteTable[CHANWRITE_SLOT_TOTAL];

/* Eval_DefineActionObject: the type "action.rw" (packet {action, time})
** with its two interfaces and its container. */
void Eval_DefineActionObject(void) {
  XCOMMethod *r = gReadTable;
  r[CHANREAD_SLOT_VALUE] = (XCOMMethod)ReadValue;
  r[CHANREAD_SLOT_INT] = (XCOMMethod)ReadInt;
  r[CHANREAD_SLOT_FLOAT] = (XCOMMethod)ReadFloat;
  r[CHANREAD_SLOT_RAW] = (XCOMMethod)ReadRaw;
  r[CHANREAD_SLOT_ENV] = (XCOMMethod)ReadEnvelope;
  r[CHANREAD_SLOT_TIME] = (XCOMMethod)ReadTime;
  r[CHANREAD_SLOT_ANIMATED] = (XCOMMethod)ReadAnimated;
  r[CHANREAD_SLOT_NOTBAKED] = (XCOMMethod)ReadNotBaked;
  r[CHANREAD_SLOT_BAKE] = (XCOMMethod)ReadBake;
  r[CHANREAD_SLOT_SETTIME] = (XCOMMethod)ReadSetTime;
  r[CHANREAD_SLOT_KIND] = (XCOMMethod)ReadKind;
  r[CHANREAD_SLOT_TYPENAME] = (XCOMMethod)ReadTypeName;
  r[CHANREAD_SLOT_ENCODED] = (XCOMMethod)ReadEncoded;
  XCOMMethod *w = gWriteTable;
  w[CHANWRITE_SLOT_VALUE] = (XCOMMethod)WriteValue;
  w[CHANWRITE_SLOT_INT] = (XCOMMethod)WriteInt;
  w[CHANWRITE_SLOT_FLOAT] = (XCOMMethod)WriteFloat;
  w[CHANWRITE_SLOT_RAW] = (XCOMMethod)WriteString;
  w[CHANWRITE_SLOT_ENV] = (XCOMMethod)WriteEnvelope;
  w[CHANWRITE_SLOT_INTKEY] = (XCOMMethod)WriteIntKey;
  w[CHANWRITE_SLOT_FLOATKEY] = (XCOMMethod)WriteFloatKey;
  w[CHANWRITE_SLOT_STATE] = (XCOMMethod)WriteState;
  w[CHANWRITE_SLOT_BAKE] = (XCOMMethod)WriteBake;
  w[CHANWRITE_SLOT_KIND] = (XCOMMethod)ReadKind;
  w[CHANWRITE_SLOT_TYPENAME] = (XCOMMethod)ReadTypeName;
  w[CHANWRITE_SLOT_ENCODED] = (XCOMMethod)WriteEncoded;
  w[CHANWRITE_SLOT_ENCKEY] = (XCOMMethod)WriteEncodedKey;
  XCOMDefineObject("action.rw", NULL);
  XCOMAddInterface("action.rw", GUIDLookup(CINE_CHANREAD_IID_TEXT), gReadTable);
  XCOMAddInterface("action.rw", GUIDLookup(CINE_CHANWRITE_IID_TEXT), gWriteTable);
  XCOMSetPacket("action.rw", sizeof(ActionRW), NULL, NULL);
  XCOMSetContainer2("action.rw", ActionContainer);
}
