/*
** The node walks of the nodal shading graph: the items that feed an item's
** channels through the scene's "chanLinks" graph, directly or through other
** nodes, with the layers and texture locators its type's "nodalItemGraph"
** names; and the other way, the channels downstream of an item where its
** values reach a shading tree.
**
** Not yet complete: the nodal layer callbacks and the "$shaderNodes"
** modifier are built by the nodal-shading unit; this file holds the walks
** alone.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>

#include "item/itemint.h"
#include "shade/shadeint.h"
#include "talmor/shade.h"

namespace {

/* Deeper chains of channel links than this are not followed further. */
const int32_t kMaxDepth = 512;
const uint32_t kEndOfList = 0xFFFFFFFFu;
const int32_t kGroupType = 1; /* item groups ("group") */

struct Walk {
  HyGraph *links;   /* "chanLinks", may be null */
  Ord result;       /* R, in order (nodal-graph items may repeat) */
  Ord held;         /* the items of R by address */
};

int ByAddress(const void *a, const void *b) { return a < b ? -1 : a > b ? 1 : 0; }

int32_t Holds(Walk *w, CineItem *item) { return OrdSearch(&w->held, item, ByAddress) >= 0; }

/* Appends item to R.  Raises 0x80000002. */
void Take(Walk *w, CineItem *item) {
  OrdAppend(&w->result, item);
  if (!Holds(w, item))
    OrdInsert(&w->held, item, ByAddress);
}

int32_t IsNode(CineItem *item) { return Shade_IsLayer(item) || Shade_IsType(item, SHADE_T_TXTRLOCATOR); }

int32_t TakeMember(CineItem *, void *data, CineItem *item, int32_t) {
  if (IsNode(item))
    Take((Walk *)data, item);
  return 0;
}

/* Appends the layers and locators the item's "nodalItemGraph" names.  Raises. */
void NodalGraphItems(Walk *w, CineItem *item) {
  const char *tag = CineTypeGetTag(CineItemType(item), "nodalItemGraph", 1);
  if (!tag)
    return;
  int32_t forward = 0, expand = 0;
  for (int32_t i = 0; i < 2 && (*tag == '-' || *tag == '*'); i++, tag++) {
    if (*tag == '-')
      forward = 1;
    else
      expand = 1;
  }
  CinemaGraph *graph = CinemaGraphLookup(CineItemContext(item), tag);
  HyGraph *hg = graph ? CinemaGraphHyGraph(graph) : NULL;
  int32_t n = hg ? (forward ? HyGraphFwdCount(hg, item) : HyGraphRevCount(hg, item)) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *other = (CineItem *)(forward ? HyGraphFwdByIndex(hg, item, i) : HyGraphRevByIndex(hg, item, i));
    if (!other)
      continue;
    if (CineItemTestType(other, kGroupType)) {
      if (expand)
        GroupScan(other, 0, TakeMember, 1, w);
    } else if (IsNode(other)) {
      Take(w, other);
    }
  }
}

/* Appends to out (once each, never item) the sources of links into the listed channels of item.  Raises. */
void Sources(Walk *w, CineItem *item, const uint32_t *channels, Ord *out) {
  if (!w->links)
    return;
  int32_t count = CineChannelCount(item);
  for (int32_t i = 0; channels ? channels[i] != kEndOfList : i < count; i++) {
    CineChanKey key;
    memset(&key, 0, sizeof key);
    key.item = item;
    key.channel = channels ? (int32_t)channels[i] : i;
    int32_t n = HyGraphRevCount(w->links, &key);
    for (int32_t k = 0; k < n; k++) {
      const CineChanKey *from = (const CineChanKey *)HyGraphRevByIndex(w->links, &key, k);
      if (from && from->item && from->item != item && OrdLookup(out, from->item, NULL) < 0)
        OrdAppend(out, from->item);
    }
  }
}

void FreeOrd(void *ord) { OrdFree((Ord *)ord); }

/* The nodal-graph items of item, then each source not yet in R, taken and expanded depth first.  Raises. */
void Expand(Walk *w, CineItem *item, const uint32_t *channels, int32_t depth) {
  NodalGraphItems(w, item);
  if (depth >= kMaxDepth) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "shade", (int)__LINE__, "NShadeItemEnumerate:",
              "channel links nest too deep");
    return;
  }
  Ord sources;
  OrdInit(&sources);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrd, &sources);
  Sources(w, item, channels, &sources);
  for (uint32_t i = 0; i < sources.count; i++) {
    CineItem *s = (CineItem *)sources.elements[i];
    if (Holds(w, s))
      continue;
    Take(w, s);
    Expand(w, s, NULL, depth + 1);
  }
  CkptEnd();
}

void FreeWalk(void *p) {
  Walk *w = (Walk *)p;
  OrdFree(&w->result);
  OrdFree(&w->held);
}

/* ---- Downstream users ---------------------------------------------------------------------------- */

struct Users {
  HyGraph *links;
  CineItem *nodes; /* the scene's nodes folder */
  Ord found;       /* CineChanKey * copies, in order */
  Ord visited;     /* by address */
};

/* Where a link into target's item leads: the item that stands for it, or null to follow it through. */
CineItem *StandIn(CineItem *target) {
  CineItem *x = target;
  if (Shade_IsLayer(x) && TLayerIsMaskLayer(x) && TLayerBaseLayer(x))
    x = TLayerBaseLayer(x);
  if (Shade_IsType(x, SHADE_T_RENDER) || Shade_IsType(x, SHADE_T_SCENE))
    return x;
  if (!Shade_IsLayer(x))
    return ItemGetLocalShader(x);
  return TLayerRootFolder(x);
}

/* Records the first link of item's channels that reaches a shading tree; links into nodes are followed.  Raises. */
void FindUsers(Users *u, CineItem *item, int32_t depth) {
  if (!item || OrdSearch(&u->visited, item, ByAddress) >= 0 || depth >= kMaxDepth)
    return;
  OrdInsert(&u->visited, item, ByAddress);
  int32_t count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++) {
    CineChanKey key;
    memset(&key, 0, sizeof key);
    key.item = item;
    key.channel = c;
    int32_t n = HyGraphFwdCount(u->links, &key);
    for (int32_t k = 0; k < n; k++) {
      const CineChanKey *to = (const CineChanKey *)HyGraphFwdByIndex(u->links, &key, k);
      if (!to || !to->item)
        continue;
      CineItem *x = StandIn(to->item);
      if (x && x != u->nodes) {
        CineChanKey *kept = (CineChanKey *)StdAlloc(sizeof *kept);
        *kept = *to;
        if (CKPT_BEGIN()) {
          FreeHeap(kept, sizeof *kept);
          CkptPropagate();
          return;
        }
        OrdAppend(&u->found, kept);
        CkptEnd();
        return;
      }
      FindUsers(u, to->item, depth + 1);
    }
  }
}

void FreeUsers(void *p) {
  Users *u = (Users *)p;
  for (uint32_t i = 0; i < u->found.count; i++)
    FreeHeap(u->found.elements[i], sizeof(CineChanKey));
  OrdFree(&u->found);
  OrdFree(&u->visited);
}

}  // namespace

/* NShadeItemEnumerateRev: see shade.h. */
int32_t NShadeItemEnumerateRev(CineItem *item, NShadeUserVisitor visitor, void *data) {
  if (!item || !visitor)
    return 0;
  CinemaGraph *links = CinemaGraphLookup(CineItemContext(item), "chanLinks");
  Users u;
  memset(&u, 0, sizeof u);
  u.links = links ? CinemaGraphHyGraph(links) : NULL;
  if (!u.links)
    return 0;
  u.nodes = ShaderGetNodesFolder(CineItemContext(item));
  OrdInit(&u.found);
  OrdInit(&u.visited);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeUsers, &u);
  FindUsers(&u, item, 0);
  for (uint32_t i = 0; i < u.found.count; i++) {
    const CineChanKey *t = (const CineChanKey *)u.found.elements[i];
    visitor(data, t->item, t->channel);
  }
  CkptEnd();
  return 0;
}

/*
** NShadeItemEnumerateChan: see shade.h.  The walk's lists are freed by an
** armed action, so a visitor may raise.
*/
void NShadeItemEnumerateChan(CineItem *item, NShadeItemVisitor visitor, void *data, const uint32_t *channels) {
  if (!item || !visitor)
    return;
  Walk w;
  memset(&w, 0, sizeof w);
  OrdInit(&w.result);
  OrdInit(&w.held);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeWalk, &w);
  CinemaGraph *links = CinemaGraphLookup(CineItemContext(item), "chanLinks");
  w.links = links ? CinemaGraphHyGraph(links) : NULL;
  Expand(&w, item, channels, 0);
  for (uint32_t i = 0; i < w.result.count; i++)
    visitor(data, (CineItem *)w.result.elements[i]);
  CkptEnd();
}

/* NShadeItemEnumerate: see shade.h. */
void NShadeItemEnumerate(CineItem *item, NShadeItemVisitor visitor, void *data) {
  NShadeItemEnumerateChan(item, visitor, data, NULL);
}
