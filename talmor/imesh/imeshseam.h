/*
** UV seam maps: the records behind the opaque UVSMap of talmor/imesh.h,
** for the units that walk a map's segments (the mesh plug-in accessors).
**
** A validation builds a new content record (the segments and the quadtree)
** and publishes it whole with a release store of the map's content pointer;
** readers load it with acquire.  The content it replaces is retired, not
** freed, until no render can read it (see imeshseam.cpp).
*/
#ifndef TALMOR_IMESH_IMESHSEAM_H
#define TALMOR_IMESH_IMESHSEAM_H

#include <atomic>

#include <brevik/ord.h>

#include "talmor/imesh.h"

/* A quadtree node; the children are lower-left, lower-right, upper-left, upper-right. */
typedef struct UVSMapNode {
  float box[4]; /* minimum u, minimum v, maximum u, maximum v */
  struct UVSMapNode *children[4];
  struct UVSMapNode *parent;
  uint32_t *entries; /* segment indices; null once the node is split */
  uint32_t entryCount, entryCapacity;
  int32_t childCount;
  int32_t depth;
} UVSMapNode;

/* One validation's segments and tree. */
typedef struct UVSMapContent {
  Ord edges;        /* UVSMapEdge records in the order made; addressed by index */
  UVSMapNode *tree; /* the root */
  float box[4];     /* of every segment end point; inverted when there is none */
  struct UVSMapContent *retired; /* the retired list's link */
} UVSMapContent;

struct UVSMap {
  std::atomic<UVSMapContent *> content; /* null before the first validation */
  char *name;
  Cinema *scene;
  CineItem *item;
  Mesh *mesh;
  std::atomic<int32_t> valid;
};

/* The map's published content when the map is valid, else null (no validation here). */
inline UVSMapContent *UVSMap_Content(UVSMap *map) {
  if (!map || !map->valid.load(std::memory_order_acquire))
    return NULL;
  return map->content.load(std::memory_order_acquire);
}

#endif
