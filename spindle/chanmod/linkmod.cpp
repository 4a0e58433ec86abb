/*
** The channel-link modifier "$channelLink": a modifier server that works
** per channel.  Its "channelLink.eval" object enumerates every (item,
** channel) with a source link; for each it makes a "channelLink.mod" node
** that reads the source, converts the value to the destination's type by
** a conversion kind chosen once, and writes the destination.
**
** The node talks to the evaluation through the evaluation object the
** scene evaluation hands to allocate: its evaluation interface (declaring
** channels, the per-cache data) and its attributes interface (reads and
** writes by attribute index).  The slots used are listed below.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/value.h>

#include "chanmod/chanmodint.h"

// Name of the debug channel that both the test and the print must use, so that switching it on
// enables all the messages below.
#define LINK_CHANNEL "chanlinkmodifier"


/* Conversion kinds. */
enum {
  // Chosen when both ends have the same type code, so no number is interpreted at all.
  LINK_RAW,
  LINK_INT_INT,
  LINK_INT_FLOAT,
  LINK_INT_ANGLE,
  LINK_FLOAT_FLOAT,
  LINK_ANGLE_FLOAT,
  LINK_FLOAT_ANGLE,
  // Kept apart from the truncating kinds because a fraction such as 0.3 must become 1 here, not 0.
  LINK_FLOAT_BOOL,
  LINK_ANGLE_INT,
  LINK_FLOAT_INT,
  LINK_TEXT,
  // Fallback for pairs of types that no other kind covers, handled by the default case of
  // NodeEvaluate.
  LINK_CONVERTED
};

// Everything about one link that stays fixed while the node lives. Evaluation trusts these fields
// without looking at the link again; NodeTest is where they are compared with the scene.
typedef struct ChannelLinkNode {
  XObject evaluation;  /* evaluation interface, one reference */
  XObject attributes;  /* attributes interface, one reference */
  int32_t kind;
  // Factor between degrees and radians for the kinds that involve an angle, otherwise 1.
  double scale;
  CineItem *source, *target;
  int32_t sourceChannel, targetChannel;
  // Attribute indices handed out by the evaluation when EvalAllocate declares the two channels.
  int32_t input, output;
  ExoType *sourceType, *targetType;
  XObject conversion;  /* the converted kind's conversion, or null */
} ChannelLinkNode;

/* The raw kind's value pair, kept as the evaluation's per-cache data. */
typedef struct LinkPair {
  // Both references belong to the pair and are released by FreePair.
  XObject input;
  XObject output;
} LinkPair;

// Cursor over items plus a position within the current item's channels. The position is kept
// between calls of EvalNext, so an item with several links is returned once for each linked
// channel.
typedef struct LinkEnum {
  CineItemEnum *cursor;
  uint8_t flags;       /* bit 0: restart */
  CineItem *item;
  int32_t count;
  int32_t position;
} LinkEnum;

// Filled from slot 3 upward by ChanMod_DefineLinkObjects; the lengths must cover the highest slot
// set there, 7 and 9.
static XCOMMethod gEvalTable[8];
static XCOMMethod gNodeTable[10];

// Returns an empty string in place of null, so the result can go straight to a %s format.
static const char *Name(CineItem *item) {
  const char *name = item ? CineItemUniqueName(item) : NULL;
  return name ? name : "";
}

// The format must take a string and then an int. The channel is tested first, so the name is not
// looked up while the messages are off.
static void Print(const char *fmt, CineItem *item, int32_t channel) {
  if (DBtest(LINK_CHANNEL))
    DBSprintf_SkipDBtest(LINK_CHANNEL, fmt, Name(item), (int)channel);
}

// The text is passed as an argument, not as the format, so a percent sign in it would print as it
// is.
static void PrintLine(const char *text) {
  if (DBtest(LINK_CHANNEL))
    DBSprintf_SkipDBtest(LINK_CHANNEL, "%s", text);
}

// The cast is not checked: use it just on "channelLink.eval" objects, as NodeOf is just for
// "channelLink.mod" ones. The data is the record given to XObjectAllocate.
static LinkEnum *EnumOf(XObject self) { return (LinkEnum *)((XCOMInstance *)self->instance)->data; }
static ChannelLinkNode *NodeOf(XObject self) {
  return (ChannelLinkNode *)((XCOMInstance *)self->instance)->data;
}

/* ---- "channelLink.eval" ------------------------------------------------------------------------- */

/* 3 reset(scene object): a new enumeration of every item; 0 or the failure. */
static KxResult EvalReset(XObject self, XObject sceneObject) {
  LinkEnum *e = EnumOf(self);
  // A failure raised anywhere below comes back here and is returned as a code, since callers of
  // the interface expect a result and not a raise.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PrintLine("Channel Link Modifier : Reset\n");
  // The old cursor goes first and is cleared, so a reset that fails on a bad scene object leaves
  // an ended enumeration and not one over the former scene.
  if (e->cursor) {
    CineItemEnumDestroy(e->cursor);
    e->cursor = NULL;
  }
  Cinema *scene = (Cinema *)XObjectCastTrans(sceneObject);
  if (!scene)
    CkptRecover(KXe_BADARG);
  e->cursor = CineItemEnumCreate(scene, -1);
  // Fetching the first item is left to the first EvalNext, which clears this bit.
  e->flags |= 1;
  CkptEnd();
  return 0;
}

// Applied to both ends of a link: EvalNext skips such items as destinations, and Qualifies turns
// them down as sources.
static int32_t IsModifierItem(CineItem *item) {
  return CineItemTestType(item, CHANMOD_TYPE_MODIFY) || CineItemTestType(item, CHANMOD_TYPE_EFFECT);
}

static int32_t Qualifies(HyGraph *graph, CineItem *item, int32_t channel) {
  ExoType *storage = CineChannelStorageType(item, channel);
  // The codes in gChanMod may be negative, in which case they are not compared. Channels that
  // store one of these two types get no link node.
  if (storage && ((gChanMod.evalStackCode >= 0 && storage->code == gChanMod.evalStackCode) ||
                  (gChanMod.meshCode >= 0 && storage->code == gChanMod.meshCode)))
    return 0;
  const CineChannelRef *s = ChanMod_FirstSource(graph, item, channel);
  return s && s->channel >= 0 && s->item && !IsModifierItem(s->item);
}

// Clearing the cursor makes every later EvalNext return null until EvalReset creates a new one.
static void EndEnum(LinkEnum *e) {
  if (e->cursor)
    CineItemEnumDestroy(e->cursor);
  e->cursor = NULL;
  e->item = NULL;
}

// The channel count is read once here, and the search for links starts again at channel 0.
static void SetItem(LinkEnum *e, CineItem *item) {
  e->item = item;
  e->count = item ? CineChannelCount(item) : 0;
  e->position = 0;
}

/* 4 next(&channel): the object of the next item with a linked channel
** (channel set), null at the end. */
static XObject EvalNext(XObject self, int32_t *channel) {
  LinkEnum *e = EnumOf(self);
  if (!e->cursor)
    return NULL;
  if (e->flags & 1) {
    e->flags &= (uint8_t)~1u;
    CineItem *first = CineItemEnumFirst(e->cursor);
    if (!first) {
      EndEnum(e);
      return NULL;
    }
    SetItem(e, first);
  }
  while (e->item) {
    if (!IsModifierItem(e->item)) {
      HyGraph *graph = ChanMod_LinkGraph(CineItemContext(e->item));
      // A null graph ends the loop at once, so the item is passed over and the search goes on with
      // the next one.
      for (; graph && e->position < e->count; e->position++)
        if (Qualifies(graph, e->item, e->position)) {
          Print("Channel Link Modifier : Next - Adding %s : %d\n", e->item, e->position);
          if (channel)
            *channel = e->position;
          // The return skips the loop's own increment, so the position has to be moved on here or
          // the same channel would come back forever. With links on channels 1 and 3 of 5, the
          // calls give 1 (position 2), then 3 (position 4), then go on to the next item.
          e->position++;
          return CineItemAsXObject(e->item);
        }
    }
    CineItem *next = CineItemEnumNext(e->cursor);
    if (!next) {
      EndEnum(e);
      return NULL;
    }
    SetItem(e, next);
  }
  return NULL;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

// Shared by two paths: the checkpoint arm of EvalAllocate while the node is being built, and
// NodeRef once the object owns it.
static void FreeNodeArm(void *record) {
  ChannelLinkNode *n = (ChannelLinkNode *)record;
  XObjectRelease(n->conversion);
  XObjectRelease(n->attributes);
  XObjectRelease(n->evaluation);
  FreeHeap(n, sizeof(ChannelLinkNode));
}

static int32_t IsAngle(ExoType *t) { return t && t->code == CHANMOD_CODE_ANGLE; }
static int32_t IsBool(ExoType *t) { return t && t->code == CHANMOD_CODE_BOOLEAN; }

/* The conversion kind of a link from type s to type d (and its scale). */
static int32_t ChooseKind(ExoType *s, ExoType *d, double *scale) {
  *scale = 1.0;
  // Comes before the storage tests, so a link from angle to angle is copied as it stands, with no
  // scaling. The tests below can count on the two codes being different.
  if (s && d && s->code == d->code)
    return LINK_RAW;
  int32_t ks = ChanMod_StorageKind(s), kd = ChanMod_StorageKind(d);
  // With a type missing, EvalAllocate makes no conversion for this kind, and the node then writes
  // nothing.
  if (!s || !d)
    return LINK_CONVERTED;
  if (ks == EXO_STORE_INT && kd == EXO_STORE_INT)
    return LINK_INT_INT;
  if (ks == EXO_STORE_INT && kd == EXO_STORE_FLOAT) {
    // Integers carry degrees and angles radians: 90 times the factor gives about 1.5708.
    if (IsAngle(d)) {
      *scale = CHANMOD_RAD_PER_DEG;
      return LINK_INT_ANGLE;
    }
    return LINK_INT_FLOAT;
  }
  if (ks == EXO_STORE_FLOAT && kd == EXO_STORE_FLOAT) {
    // At most one side can be an angle here, because equal codes were handled above; the order of
    // these two tests therefore does not matter.
    if (IsAngle(s)) {
      *scale = CHANMOD_DEG_PER_RAD;
      return LINK_ANGLE_FLOAT;
    }
    if (IsAngle(d)) {
      *scale = CHANMOD_RAD_PER_DEG;
      return LINK_FLOAT_ANGLE;
    }
    return LINK_FLOAT_FLOAT;
  }
  if (ks == EXO_STORE_FLOAT && kd == EXO_STORE_INT) {
    // Tested before the angle, since an angle going to a boolean needs no scale: the kind looks
    // just at whether the value is above 0.
    if (IsBool(d))
      return LINK_FLOAT_BOOL;
    if (IsAngle(s)) {
      *scale = CHANMOD_DEG_PER_RAD;
      return LINK_ANGLE_INT;
    }
    return LINK_FLOAT_INT;
  }
  if (ks == EXO_STORE_TEXT && kd == EXO_STORE_TEXT)
    return LINK_TEXT;
  return LINK_CONVERTED;
}

// Turns a failing result into a raise, so it may be called only where a checkpoint is open. In
// this code that is the frame of EvalAllocate or NodeEvaluate, which turns it back into a result
// code.
static void Check(KxResult code) {
  if (KX_FAILED(code))
    CkptRecover(code);
}

/* 5 allocate(item object, channel, evaluation object, &node): 0 or the
** failure (0x80000004 without the interfaces, 0x80000003 without a source
** link). */
static KxResult EvalAllocate(XObject self, XObject itemObject, int32_t channel, XObject evaluation,
                             XObject *node) {
  (void)self;
  // Cleared before anything can fail, so the caller sees null on each failing path.
  if (node)
    *node = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ChannelLinkNode *n = (ChannelLinkNode *)StdAlloc(sizeof(ChannelLinkNode));
  // Covers the record and the references it gathers until an object owns it. Armed with 0, it does
  // not run at the normal CkptEnd.
  CkptArm1(0, FreeNodeArm, n);
  n->evaluation = XObjectMorph(evaluation, ChanMod_IID(IKX_EVALUATION_IID_TEXT));
  n->attributes = XObjectMorph(evaluation, ChanMod_IID(ATTRIBUTES_IID_TEXT));
  n->target = (CineItem *)XObjectCastTrans(itemObject);
  n->targetChannel = channel;
  if (!n->target)
    CkptRecover(KXe_BADARG);
  // The types are stored for NodeTest as well as for the choice below, because the conversion kind
  // holds just as long as they do.
  n->targetType = CineChannelEvalType(n->target, channel);
  const CineChannelRef *s = ChanMod_FirstSource(ChanMod_LinkGraph(CineItemContext(n->target)),
                                                n->target, channel);
  if (!s)
    CHANMOD_CHECK_FAILED(KXe_BADARG, "channel link node without a source link", "allocate");
  n->source = s->item;
  n->sourceChannel = s->channel;
  n->sourceType = CineChannelEvalType(n->source, n->sourceChannel);
  EvalAddChannelFunc add = XCOM_METHOD(n->evaluation, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc);
  // Declares the source as input and, in the next call, the destination as output alone: a link
  // replaces the destination's value and does not need the old one, unlike the channel effect.
  Check(add(n->evaluation, CineItemAsXObject(n->source), n->sourceChannel, CINE_MODCHAN_INPUT | CINE_MODCHAN_FLAGGED,
            &n->input));
  Check(add(n->evaluation, CineItemAsXObject(n->target), channel, CINE_MODCHAN_OUTPUT, &n->output));
  n->kind = ChooseKind(n->sourceType, n->targetType, &n->scale);
  // Looked up once here so that evaluation need not search for it. The result may be null, which
  // makes Converted leave the destination alone.
  if (n->kind == LINK_CONVERTED && n->sourceType && n->targetType)
    n->conversion = ValueObjConversion(n->sourceType->name, n->targetType->name);
  // The object holds the record as its data, and NodeRef frees it when the last reference goes.
  XObject made = XObjectAllocate("channelLink.mod", n, ChanMod_IID(IKX_MODNODE_IID_TEXT));
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  Print("Channel Link Modifier : Alloc - %s : %d\n", n->target, channel);
  // A caller that passes no place for the node gets none: its one reference is dropped again.
  if (node)
    *node = made;
  else
    XObjectRelease(made);
  CkptEnd();
  return 0;
}

/* ---- "channelLink.mod" -------------------------------------------------------------------------- */

static int32_t GetInt(ChannelLinkNode *n) {
  int32_t v = 0;
  Check(XCOM_METHOD(n->attributes, ATTR_SLOT_GETINT, AttrGetIntFunc)(n->attributes, n->input, &v));
  return v;
}

static double GetFlt(ChannelLinkNode *n) {
  double v = 0.0;
  Check(XCOM_METHOD(n->attributes, ATTR_SLOT_GETFLT, AttrGetFltFunc)(n->attributes, n->input, &v));
  return v;
}

static void SetInt(ChannelLinkNode *n, int32_t v) {
  Check(XCOM_METHOD(n->attributes, ATTR_SLOT_SETINT, AttrSetIntFunc)(n->attributes, n->output, v));
}

static void SetFlt(ChannelLinkNode *n, double v) {
  Check(XCOM_METHOD(n->attributes, ATTR_SLOT_SETFLT, AttrSetFltFunc)(n->attributes, n->output, v));
}

// The reference returned is the caller's. RawCopy stores it in the pair, Converted arms its
// release.
static XObject ValueObject(ChannelLinkNode *n, int32_t index, int32_t writable) {
  XObject v = NULL;
  Check(XCOM_METHOD(n->attributes, ATTR_SLOT_VALUE, AttrValueFunc)(n->attributes, index, &v, writable));
  return v;
}

static void FreePair(LinkPair *pair) {
  XObjectRelease(pair->input);
  XObjectRelease(pair->output);
  FreeHeap(pair, sizeof(LinkPair));
}

static void FreePairArm(void *pair) { FreePair((LinkPair *)pair); }

// The two value objects are made on the first evaluation and kept as the evaluation's data, so
// later evaluations go straight to the copy at the end.
static void RawCopy(ChannelLinkNode *n) {
  LinkPair *pair = (LinkPair *)XCOM_METHOD(n->evaluation, EVALUATION_SLOT_GETDATA, EvalGetDataFunc)(
      n->evaluation);
  if (!pair) {
    pair = (LinkPair *)StdAlloc(sizeof(LinkPair));
    // Armed with 0 because after SETDATA the pair belongs to the evaluation and comes back through
    // NodeReleaseCache. If a step before that raises, or SETDATA itself fails, the arm frees it.
    CkptArm1(0, FreePairArm, pair);
    pair->input = ValueObject(n, n->input, 0);
    pair->output = ValueObject(n, n->output, 1);
    // The old reference is released after the morph and the field is replaced at once, so the pair
    // holds valid references for FreePairArm if a morph raises.
    XObject in = XObjectMorph(pair->input, ChanMod_IID(VALUE2_IID_TEXT));
    XObjectRelease(pair->input);
    pair->input = in;
    XObject out = XObjectMorph(pair->output, ChanMod_IID(VALUE2_IID_TEXT));
    XObjectRelease(pair->output);
    pair->output = out;
    Check(XCOM_METHOD(n->evaluation, EVALUATION_SLOT_SETDATA, EvalSetDataFunc)(n->evaluation, pair));
  }
  // The object the method is called on is the destination, its argument the source.
  Check(XCOM_METHOD(pair->output, VALUE2_SLOT_COPY, Value2CopyFunc)(pair->output, pair->input));
}

static void Converted(ChannelLinkNode *n) {
  if (!n->conversion)
    return;
  XObject in = ValueObject(n, n->input, 0);
  // Armed with 1, in the checkpoint frame of NodeEvaluate, so both value objects are released at
  // its CkptEnd as well as on failure.
  if (in)
    CkptArm1(1, ReleaseArm, in);
  XObject out = ValueObject(n, n->output, 1);
  if (out)
    CkptArm1(1, ReleaseArm, out);
  if (in && out)
    XCOM_METHOD(n->conversion, VALUECONVERSION_SLOT_CONVERT, ValueConversionConvertFunc)(
        n->conversion, in, n->sourceType->name, out, n->targetType->name);
}

/* 3 evaluate: the node's conversion; 0 or the failure caught. */
static KxResult NodeEvaluate(XObject self) {
  ChannelLinkNode *n = NodeOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  switch (n->kind) {
  case LINK_RAW: RawCopy(n); break;
  case LINK_INT_INT: SetInt(n, GetInt(n)); break;
  case LINK_INT_FLOAT: SetFlt(n, (double)GetInt(n)); break;
  // Scaled as a double, so the fraction of a radian is kept.
  case LINK_INT_ANGLE: SetFlt(n, (double)GetInt(n) * n->scale); break;
  case LINK_FLOAT_FLOAT: SetFlt(n, GetFlt(n)); break;
  case LINK_ANGLE_FLOAT:
  case LINK_FLOAT_ANGLE: SetFlt(n, n->scale * GetFlt(n)); break;
  // 0.3 gives 1, while 0 and -2 give 0.
  case LINK_FLOAT_BOOL: SetInt(n, GetFlt(n) > 0.0 ? 1 : 0); break;
  // The scale is applied before the cast: 0.79 radians is about 45.26 degrees and is written as
  // 45, where casting first would give 0.
  case LINK_ANGLE_INT: SetInt(n, (int32_t)(GetFlt(n) * n->scale)); break;
  case LINK_FLOAT_INT: SetInt(n, (int32_t)GetFlt(n)); break;
  case LINK_TEXT: {
    // The text goes through this fixed buffer, whose size is passed with the read. It starts as an
    // empty string.
    char buffer[512];
    buffer[0] = 0;
    Check(XCOM_METHOD(n->attributes, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(n->attributes, n->input,
                                                                          buffer, sizeof buffer));
    Check(XCOM_METHOD(n->attributes, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(n->attributes, n->output,
                                                                          buffer));
    break;
  }
  default: Converted(n); break;
  }
  CkptEnd();
  return 0;
}

/* 4 still-valid test(item object, channel): 0 valid, 1 rebuild. */
static KxResult NodeTest(XObject self, XObject itemObject, int32_t channel) {
  (void)itemObject;
  (void)channel;
  // Works from the ends recorded in the node; the item and channel passed in are ignored.
  ChannelLinkNode *n = NodeOf(self);
  Print("Channel Link Modifier : Test - %s : %d\n", n->target, n->targetChannel);
  const CineChannelRef *s = ChanMod_FirstSource(ChanMod_LinkGraph(CineItemContext(n->target)), n->target,
                                                n->targetChannel);
  if (!s) {
    PrintLine("        Invalid (No Link)\n");
    return 1;
  }
  // Both the item and the channel are compared, so moving the link to another channel of the same
  // item also calls for a rebuild.
  if (s->item != n->source || s->channel != n->sourceChannel) {
    PrintLine("        Invalid (Link Changed)\n");
    return 1;
  }
  // The conversion kind, the scale and the conversion object all depend on these two types, so a
  // change in either makes the node unusable even though the link is the same.
  if (CineChannelEvalType(n->target, n->targetChannel) != n->targetType ||
      CineChannelEvalType(n->source, n->sourceChannel) != n->sourceType)
    return 1;
  PrintLine("        Valid\n");
  return 0;
}

/* 5 input changed(item, channel): nothing to do. */
static KxResult NodeInputChanged(XObject self, XObject item, int32_t channel) {
  (void)self;
  (void)item;
  (void)channel;
  // Success is enough, since the node keeps no copy of the input value: each evaluation reads it
  // again.
  return 0;
}

/* 6 notify(item, channel, code) and 8 requirement(index, &attribute,
** &item): not implemented. */
static KxResult NodeNotify(XObject self, XObject item, int32_t channel, int32_t code) {
  (void)self;
  (void)item;
  (void)channel;
  (void)code;
  return KXe_NOTIMPL;
}

static KxResult NodeRequirement(XObject self, int32_t index, int32_t *attribute, XObject *item) {
  (void)self;
  (void)index;
  (void)attribute;
  (void)item;
  return KXe_NOTIMPL;
}

// Stands in slots 6 and 7 of the "channelLink.eval" table, so a call to either gets a result code
// and not a null pointer.
static KxResult NodeNotImplemented(XObject self) {
  (void)self;
  return KXe_NOTIMPL;
}

// Zero fits NodeRequirement, which has no requirement to describe for any index.
static int32_t NodeRequirementCount(XObject self) {
  (void)self;
  return 0;
}

/* 9 release cache data(pair). */
static KxResult NodeReleaseCache(XObject self, void *data) {
  // The data is the pair RawCopy stored; the other kinds store none, hence the test for null.
  ChannelLinkNode *n = NodeOf(self);
  Print("Channel Link Modifier : Free Cache - %s : %d\n", n->target, n->targetChannel);
  if (data)
    FreePair((LinkPair *)data);
  return 0;
}

static void NodeRef(void *data, int32_t first) {
  // The callback is also run with first set, where there is nothing to do; the record is freed
  // just when first is 0.
  if (first || !data)
    return;
  ChannelLinkNode *n = (ChannelLinkNode *)data;
  // The message reads the record, so it has to come before the free.
  Print("Channel Link Modifier : Lock/Free - Freeing %s : %d\n", n->target, n->targetChannel);
  FreeNodeArm(n);
}

static void EnumRef(void *data, int32_t first) {
  if (first || !data)
    return;
  LinkEnum *e = (LinkEnum *)data;
  // The cursor is still there when the enumeration was dropped before EvalNext reached its end.
  if (e->cursor)
    CineItemEnumDestroy(e->cursor);
  FreeHeap(e, sizeof(LinkEnum));
}

/* The server factory of "$channelLink": a fresh enumeration record under a
** new "channelLink.eval" object. */
XObject ChanMod_LinkServerFactory(void *data, Server *server) {
  (void)data;
  (void)server;
  LinkEnum *e = (LinkEnum *)StdAlloc(sizeof(LinkEnum));
  if (!e)
    return NULL;
  // The record exists before the checkpoint and is not armed, so this branch frees it by hand
  // before passing the failure on. After success EnumRef is responsible for it.
  if (CKPT_BEGIN()) {
    FreeHeap(e, sizeof(LinkEnum));
    CkptPropagate();
    return NULL;
  }
  XObject object = XObjectAllocate("channelLink.eval", e, ChanMod_IID(IKX_EVALMODIFIER_IID_TEXT));
  CkptEnd();
  return object;
}

/* Defines the two object types once per life of the object model. */
void ChanMod_DefineLinkObjects(int32_t fresh) {
  // Guards against defining the same two object types again while the object model still holds
  // them.
  if (!fresh)
    return;
  // Slots are called by number through casts, so each function must keep the position and
  // signature its callers use; a mismatch would still compile.
  gEvalTable[3] = (XCOMMethod)EvalReset;
  gEvalTable[4] = (XCOMMethod)EvalNext;
  gEvalTable[5] = (XCOMMethod)EvalAllocate;
  gEvalTable[6] = (XCOMMethod)NodeNotImplemented;
  gEvalTable[7] = (XCOMMethod)NodeNotImplemented;
  // The callback registered with the type is what frees the record of each of its objects, EnumRef
  // here and NodeRef below. Swapping them would free a record with the wrong layout and size.
  XCOMDefineObject("channelLink.eval", EnumRef);
  XCOMAddInterface("channelLink.eval", ChanMod_IID(IKX_EVALMODIFIER_IID_TEXT), gEvalTable);
  gNodeTable[3] = (XCOMMethod)NodeEvaluate;
  gNodeTable[4] = (XCOMMethod)NodeTest;
  gNodeTable[5] = (XCOMMethod)NodeInputChanged;
  gNodeTable[6] = (XCOMMethod)NodeNotify;
  gNodeTable[7] = (XCOMMethod)NodeRequirementCount;
  gNodeTable[8] = (XCOMMethod)NodeRequirement;
  gNodeTable[9] = (XCOMMethod)NodeReleaseCache;
  XCOMDefineObject("channelLink.mod", NodeRef);
  XCOMAddInterface("channelLink.mod", ChanMod_IID(IKX_MODNODE_IID_TEXT), gNodeTable);
}
