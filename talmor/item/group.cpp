/*
** Groups: membership of items in groups, as links group -> member in the
** scene's "itemGroups" graph, in member order.
**
** Not yet complete: the least forms that assembly aliases need.  The group
** unit (its graphs declared at start-up, channel groups, hierarchy, current
** groups, group types and states, the upkeep listener) completes them in
** place.  A scene without an "itemGroups" graph has no groups.
*/
#include <brevik/hygraph.h>

#include "item/itemint.h"

static HyGraph *ItemGroups(CineItem *item) {
  if (!item || !item->slot)
    return NULL;
  CinemaGraph *graph = CinemaGraphLookup(item->slot->scene, "itemGroups");
  return graph ? graph->graph : NULL;
}

/* GroupAddItem: appends the item to the group's members; 1, or 0 when the
** item is the group itself, already a member, or there are no groups.
** Undoable; raises when the link graph refuses. */
int32_t GroupAddItem(CineItem *group, CineItem *item) {
  HyGraph *hg = ItemGroups(group);
  if (!hg || !item || item == group || HyGraphFwdTest(hg, group, item) >= 0)
    return 0;
  Graph_AddLinkOrRaise(hg, group, item);
  return 1;
}

/* GroupMemberItem: the item's position among the group's members, or -1. */
int32_t GroupMemberItem(CineItem *group, CineItem *item) {
  HyGraph *hg = ItemGroups(group);
  if (!hg || !item)
    return -1;
  return HyGraphFwdTest(hg, group, item);
}

/* GroupCountForItem / GroupByIndexForItem: the groups holding the item. */
int32_t GroupCountForItem(CineItem *item) {
  HyGraph *hg = ItemGroups(item);
  return hg ? HyGraphRevCount(hg, item) : 0;
}

CineItem *GroupByIndexForItem(CineItem *item, int32_t index) {
  HyGraph *hg = ItemGroups(item);
  if (!hg || index < 0 || index >= HyGraphRevCount(hg, item))
    return NULL;
  return (CineItem *)HyGraphRevByIndex(hg, item, index);
}
