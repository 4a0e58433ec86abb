/*
** Channel links: edges source -> destination of the scene's "chanLinks"
** graph, the type-compatibility rules that decide whether a link may be
** made, and the moves of links from one item to another.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hygraph.h>
#include <brevik/value.h>

#include "chanmod/chanmodint.h"

HyGraph *ChanMod_LinkGraph(Cinema *scene) {
  CinemaGraph *graph = scene ? CinemaGraphById(scene, CHANMOD_GRAPH_LINKS) : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

static HyGraph *GraphOf(CineItem *item) {
  return ChanMod_LinkGraph(item ? CineItemContext(item) : FrameCurrentCinema());
}

const CineChannelRef *ChanMod_FirstSource(HyGraph *graph, CineItem *item, int32_t channel) {
  ChanModKey key = ChanMod_Key(item, channel);
  return graph ? (const CineChannelRef *)HyGraphRevLink(graph, &key) : NULL;
}

const CineChannelRef *ChanMod_FirstTarget(HyGraph *graph, CineItem *item, int32_t channel) {
  ChanModKey key = ChanMod_Key(item, channel);
  return graph ? (const CineChannelRef *)HyGraphFwdLink(graph, &key) : NULL;
}

int32_t ChanMod_StorageKind(ExoType *type) {
  if (!type || !type->info)
    return EXO_STORE_OBJECT;
  return (int32_t)(intptr_t)type->info(type, NULL, EXO_I_STORAGE, NULL);
}

void ChanMod_LookTypes(void) {
  if (gChanMod.typesLooked)
    return;
  gChanMod.evalStackType = ExoTypeLookup(0, "evalstack");
  gChanMod.gradStackType = ExoTypeLookup(0, "gradstack");
  gChanMod.typesLooked = 1;
}

static int32_t Numeric(int32_t kind) { return kind == EXO_STORE_INT || kind == EXO_STORE_FLOAT; }

/* Rule 1: the same code, both numeric, both text, or channel records whose
** value types have the same code. */
static int32_t DirectlyCompatible(CineItem *a, int32_t ca, CineItem *b, int32_t cb) {
  ExoType *ta = CineChannelEvalType(a, ca), *tb = CineChannelEvalType(b, cb);
  if (ta && tb && ta->code == tb->code)
    return 1;
  int32_t ka = ChanMod_StorageKind(ta), kb = ChanMod_StorageKind(tb);
  if (ta && tb && ((Numeric(ka) && Numeric(kb)) || (ka == EXO_STORE_TEXT && kb == EXO_STORE_TEXT)))
    return 1;
  CineChannelInfo ia, ib;
  memset(&ia, 0, sizeof ia);
  memset(&ib, 0, sizeof ib);
  if (CineChannelGetInfo(a, ca, &ia) && CineChannelGetInfo(b, cb, &ib) && ia.valueType &&
      ib.valueType && ia.valueType->code == ib.valueType->code)
    return 1;
  return 0;
}

/* Rules 2 and 3: compatible through a value conversion. */
static int32_t ConvertibleOnly(CineItem *a, int32_t ca, CineItem *b, int32_t cb) {
  ExoType *ta = CineChannelEvalType(a, ca), *tb = CineChannelEvalType(b, cb);
  if (!ta || !tb || !ta->name || !tb->name)
    return 0;
  ChanMod_LookTypes();
  if (ta == gChanMod.gradStackType || tb == gChanMod.gradStackType ||
      ta == gChanMod.evalStackType || tb == gChanMod.evalStackType)
    return 0;
  return ValueObjTestConversion(ta->name, tb->name) != 0;
}

static int32_t SameChannel(CineItem *a, int32_t ca, CineItem *b, int32_t cb) { return a == b && ca == cb; }

static int32_t Linked(HyGraph *graph, CineItem *a, int32_t ca, CineItem *b, int32_t cb) {
  ChanModKey ka = ChanMod_Key(a, ca), kb = ChanMod_Key(b, cb);
  return graph && HyGraphFwdTest(graph, &ka, &kb) >= 0;
}

/* ChannelLinksGraph: the item's "chanLinks" link graph (null item: the
** current scene's); null when there is none. */
HyGraph *ChannelLinksGraph(CineItem *item) { return GraphOf(item); }

/* ChannelLinkTest: bit 0 when the channel has a source, bit 1 when it has
** a destination. */
int32_t ChannelLinkTest(CineItem *item, int32_t channel) {
  HyGraph *graph = GraphOf(item);
  if (!graph)
    return 0;
  ChanModKey key = ChanMod_Key(item, channel);
  return (HyGraphRevCount(graph, &key) > 0 ? 1 : 0) | (HyGraphFwdCount(graph, &key) > 0 ? 2 : 0);
}

/* ChannelLinkCount: flags bit 0 the number of sources, else bit 1 the
** number of destinations, else 0. */
int32_t ChannelLinkCount(CineItem *item, int32_t channel, int32_t flags) {
  HyGraph *graph = GraphOf(item);
  ChanModKey key = ChanMod_Key(item, channel);
  if (!graph)
    return 0;
  if (flags & 1)
    return HyGraphRevCount(graph, &key);
  if (flags & 2)
    return HyGraphFwdCount(graph, &key);
  return 0;
}

/* ChannelLinkByIndex: the index-th source (flags bit 0) or destination
** (bit 1) as a channel reference into the graph, valid while the link
** exists; null out of range or without either bit. */
const CineChannelRef *ChannelLinkByIndex(CineItem *item, int32_t channel, int32_t flags,
                                         int32_t index) {
  HyGraph *graph = GraphOf(item);
  ChanModKey key = ChanMod_Key(item, channel);
  if (!graph || index < 0)
    return NULL;
  if (flags & 1)
    return (const CineChannelRef *)HyGraphRevByIndex(graph, &key, index);
  if (flags & 2)
    return (const CineChannelRef *)HyGraphFwdByIndex(graph, &key, index);
  return NULL;
}

/* ChannelLinkGetInput: the first source, or null. */
const CineChannelRef *ChannelLinkGetInput(CineItem *item, int32_t channel) {
  return ChannelLinkByIndex(item, channel, 1, 0);
}

/* ChannelLinkIsLinked: 0 for one channel; direct: 1 when A -> B exists;
** else 1 when any destination of A is a channel-modify item. */
int32_t ChannelLinkIsLinked(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB,
                            int32_t direct) {
  if (SameChannel(a, channelA, b, channelB))
    return 0;
  HyGraph *graph = GraphOf(a);
  if (!graph)
    return 0;
  if (direct)
    return Linked(graph, a, channelA, b, channelB);
  ChanModKey key = ChanMod_Key(a, channelA);
  int32_t n = HyGraphFwdCount(graph, &key);
  for (int32_t i = 0; i < n; i++) {
    const CineChannelRef *d = (const CineChannelRef *)HyGraphFwdByIndex(graph, &key, i);
    if (d && d->item && CineItemTestType(d->item, CHANMOD_TYPE_MODIFY))
      return 1;
  }
  return 0;
}

/* ChannelLinkSet: 1 after adding the link A -> B (undoable, announced);
** 0 for one channel, an existing link or a refused one. */
int32_t ChannelLinkSet(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB) {
  if (SameChannel(a, channelA, b, channelB))
    return 0;
  HyGraph *graph = GraphOf(a);
  if (!graph || Linked(graph, a, channelA, b, channelB))
    return 0;
  ChanModKey ka = ChanMod_Key(a, channelA), kb = ChanMod_Key(b, channelB);
  return HyGraphAddLink(graph, &ka, &kb) == 0 ? 1 : 0;
}

/* ChannelLinkSetByName: ChannelLinkSet by channel names; 0 when either
** name is missing. */
int32_t ChannelLinkSetByName(CineItem *a, const char *nameA, CineItem *b, const char *nameB) {
  int32_t ca = a && nameA ? CineItemLookupChannel(a, nameA) : -1;
  int32_t cb = b && nameB ? CineItemLookupChannel(b, nameB) : -1;
  if (ca < 0 || cb < 0)
    return 0;
  return ChannelLinkSet(a, ca, b, cb);
}

/* ChannelLinkMatchTypes: strict: 1 for the same evaluation type code;
** else 1 when directly compatible or compatible through a conversion. */
int32_t ChannelLinkMatchTypes(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB,
                              int32_t strict) {
  if (strict) {
    ExoType *ta = CineChannelEvalType(a, channelA), *tb = CineChannelEvalType(b, channelB);
    return ta && tb && ta->code == tb->code;
  }
  return DirectlyCompatible(a, channelA, b, channelB) || ConvertibleOnly(a, channelA, b, channelB);
}

/* ChannelLinkTestConversion: 1 only when the channels are compatible
** through a conversion but not directly; 0 for a negative channel. */
int32_t ChannelLinkTestConversion(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB) {
  if (channelA < 0 || channelB < 0)
    return 0;
  if (DirectlyCompatible(a, channelA, b, channelB))
    return 0;
  return ConvertibleOnly(a, channelA, b, channelB);
}

/*
** ChannelLinkEnable: the status of making (request 1), removing (0) or
** toggling (-1) the link A -> B: 1 invalid pair, 0 allowed, 3 already
** linked, 2 nothing to remove, 4 incompatible types.
*/
int32_t ChannelLinkEnable(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB,
                          int32_t request) {
  if (SameChannel(a, channelA, b, channelB) || !a || !b || channelA == -1 || channelB == -1)
    return 1;
  if (Linked(GraphOf(a), a, channelA, b, channelB)) {
    if (request == 0 || request == -1)
      return 0;
    if (request == 1)
      return 3;
  } else if (request == 0) {
    return 2;
  }
  return ChannelLinkMatchTypes(a, channelA, b, channelB, 0) ? 0 : 4;
}

/* The links of one channel re-made on the same-named channel of to; the
** number dropped. */
static int32_t MoveChannel(HyGraph *graph, CineItem *from, int32_t channel, CineItem *to) {
  ChanModKey key = ChanMod_Key(from, channel);
  int32_t sources = HyGraphRevCount(graph, &key), targets = HyGraphFwdCount(graph, &key);
  if (sources <= 0 && targets <= 0)
    return 0;
  const char *name = CineChannelName(from, channel);
  int32_t at = name ? CineItemLookupChannel(to, name) : -1;
  int32_t dropped = 0;
  if (at < 0) {
    dropped = (sources > 0 ? sources : 0) + (targets > 0 ? targets : 0);
  } else {
    ChanModKey mine = ChanMod_Key(to, at);
    for (int32_t i = 0; i < sources; i++) {
      const ChanModKey *s = (const ChanModKey *)HyGraphRevByIndex(graph, &key, i);
      if (s) {
        ChanModKey copy = ChanMod_Key(s->item, s->channel);
        HyGraphAddLink(graph, &copy, &mine);
      }
    }
    for (int32_t i = 0; i < targets; i++) {
      const ChanModKey *d = (const ChanModKey *)HyGraphFwdByIndex(graph, &key, i);
      if (d) {
        ChanModKey copy = ChanMod_Key(d->item, d->channel);
        HyGraphAddLink(graph, &mine, &copy);
      }
    }
  }
  HyGraphDeleteNode(graph, &key);
  return dropped;
}

int32_t ChanMod_Transfer(Cinema *scene, CineItem *from, CineItem *to) {
  if (from == to)
    return 0;
  int32_t dropped = 0;
  HyGraph *graph = ChanMod_LinkGraph(scene);
  int32_t n = graph ? CineChannelCount(from) : 0;
  for (int32_t c = 0; c < n; c++)
    dropped += MoveChannel(graph, from, c, to);
  CinemaGraph *mods = CinemaGraphById(scene, CHANMOD_GRAPH_MODS);
  HyGraph *mg = mods ? CinemaGraphHyGraph(mods) : NULL;
  int32_t count = mg ? HyGraphRevCount(mg, from) : 0;
  if (count <= 0)
    return dropped;
  for (int32_t i = 0; i < count; i++) {
    const void *s = HyGraphRevByIndex(mg, from, i);
    if (s)
      HyGraphAddLink(mg, s, to);
  }
  HyGraphDeleteNode(mg, from);
  return dropped;
}

/*
** ChannelLinksTransfer: every link of the from-item's channels is re-made
** on the to-item's channel of the same name and the old channel nodes are
** deleted; the sources of the from-item in "chanMods" move to the to-item.
** The number of links dropped for want of a channel name, or -1 when the
** items are not of one scene.  Edits are undoable; graph failures raise.
*/
int32_t ChannelLinksTransfer(CineItem *from, CineItem *to) {
  Cinema *scene = from ? CineItemContext(from) : NULL;
  if (!scene || !to || CineItemContext(to) != scene)
    return -1;
  return ChanMod_Transfer(scene, from, to);
}

/*
** ChannelLinkValue: the value the channel's first source delivers, as a
** double converted across the link (angles by 57.29577951308232 and
** 0.017453292519943295, floats to booleans by sign).  1 when written, 0
** otherwise; it reads the current evaluation and scene, so it answers 0
** throughout this deliverable.
*/
int32_t ChannelLinkValue(CineEval *eval, CineItem *item, int32_t channel, double *value) {
  if (!value)
    return 0;
  if (!eval)
    eval = FrameCurrentEval();
  Cinema *scene = FrameCurrentCinema();
  if (!eval || !scene)
    return 0;
  const CineChannelRef *s = ChanMod_FirstSource(ChanMod_LinkGraph(scene), item, channel);
  if (!s || !s->item || s->channel == -1)
    return 0;
  ExoType *ts = CineChannelStorageType(s->item, s->channel), *td = CineChannelStorageType(item, channel);
  int32_t ks = ChanMod_StorageKind(ts), kd = ChanMod_StorageKind(td);
  if (!ts || !td || !Numeric(ks) || !Numeric(kd))
    return 0;
  if (ts->code == td->code) {
    *value = ks == EXO_STORE_FLOAT ? CineEvalChannel(eval, s->item, s->channel)
                                   : (double)CineEvalChannelInt(eval, s->item, s->channel);
  } else if (ks == EXO_STORE_FLOAT && kd == EXO_STORE_FLOAT) {
    double v = CineEvalChannel(eval, s->item, s->channel);
    if (ts->code == CHANMOD_CODE_ANGLE)
      v *= CHANMOD_DEG_PER_RAD;
    else if (td->code == CHANMOD_CODE_ANGLE)
      v *= CHANMOD_RAD_PER_DEG;
    *value = v;
  } else if (ks == EXO_STORE_INT) {
    double v = (double)CineEvalChannelInt(eval, s->item, s->channel);
    *value = td->code == CHANMOD_CODE_ANGLE ? v * CHANMOD_RAD_PER_DEG : v;
  } else {
    double v = CineEvalChannel(eval, s->item, s->channel);
    if (ts->code == CHANMOD_CODE_ANGLE)
      v *= CHANMOD_DEG_PER_RAD;
    *value = td->code == CHANMOD_CODE_BOOLEAN ? (v > 0.0 ? 1.0 : 0.0) : v;
  }
  return 1;
}
