/*
** Mesh bins (unit mbin).
**
** Not yet complete: only the hold of mesh-bin change processing and least
** forms of the bins' queries (polygon test, layer walk, item, lookup and
** tags) are here so far; the bins themselves are added when the unit is
** built.
*/
#ifndef TALMOR_MBIN_H
#define TALMOR_MBIN_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/item.h"

typedef struct MeshBin MeshBin;
typedef struct Polygon Polygon;

/* A visitor of a bin's layers: non-zero stops the walk. */
typedef int32_t (*MeshBinLayerVisitor)(void *data, CineItem *layer);

TALMOR_BEGIN_DECLS

TALMOR_API void MeshBinHoldChanges(int32_t hold);

/*
** MeshNumBins: the number of mesh bins of the mesh's item.  Not yet
** complete: no mesh has bins yet (0).
*/
typedef struct Mesh Mesh;
TALMOR_API int32_t MeshNumBins(Mesh *mesh);
/* The hold flag MeshBinHoldChanges set last. */
TALMOR_API int32_t MeshBinChangesHeld(void);

/*
** MeshBinTestPol: 1 when the polygon of item belongs to the bin.
** MeshBinEnumerateLayers: the bin's layers of item in shading order, each
** given to the visitor until one answers non-zero.  Not yet complete: no
** bin holds a polygon and none has layers (0, nothing visited) until the
** mesh bins are built.
*/
TALMOR_API int32_t MeshBinTestPol(MeshBin *bin, Polygon *polygon, CineItem *item);

/*
** The three bin functions a mesh calls around each binning
** (MeshSetBinFunctions, talmor/pvmath.h): the bin cache of the mesh's
** item, a polygon's bin in it (made when needed), and the end of the pass
** (drops the bins that received no polygon).
*/
typedef struct MeshBinCache MeshBinCache;
typedef struct Mesh Mesh;
typedef struct MeshBinFunctions {
  MeshBinCache *(*begin)(Mesh *mesh);
  MeshBin *(*ofPolygon)(MeshBinCache *cache, Polygon *polygon);
  void (*end)(MeshBinCache *cache);
} MeshBinFunctions;

/*
** The mesh-bin context of the calling thread: the item whose bins the
** octree sorts polygons into (null: none).  MeshBinSetContext sets it;
** MeshBinContext reads it.  MeshBinAVBIsValid: 1 while the bin's buffers
** stand for its current polygons.  MeshBinAVBReset: forgets them.
** Not yet complete: bins have no buffers yet (always valid, nothing reset).
*/
TALMOR_API CineItem *MeshBinContext(void);
TALMOR_API void MeshBinSetContext(CineItem *item);
TALMOR_API int32_t MeshBinAVBIsValid(MeshBin *bin);
TALMOR_API void MeshBinAVBReset(MeshBin *bin);
TALMOR_API void MeshBinEnumerateLayers(MeshBin *bin, CineItem *item, MeshBinLayerVisitor visitor,
                                       void *data);

/*
** MeshBinGetItem: the mesh item of a bin.  MeshBinLookup: the item's bin
** whose material, part and selection-set tags match the tags interface
** (IKxTags), made on demand.  MeshBinAcquireTags: a new "mesh.bin" object
** over a bin, answering IKxTags.  Not yet complete: no item has bins yet
** (null for all three), completed by the mesh-bin unit.
*/
TALMOR_API CineItem *MeshBinGetItem(MeshBin *bin);
TALMOR_API MeshBin *MeshBinLookup(CineItem *item, XObject tags);
TALMOR_API XObject MeshBinAcquireTags(MeshBin *bin);

TALMOR_END_DECLS

#endif
