/*
** Polygon box trees: a box tree over a mesh's surface polygons with each
** polygon's float box and normal, rebuilt or re-sorted on demand; the
** adapters that turn a box tree's (or the UV quadtree's) test and visit
** calls into the caller's (box minimum, box maximum) test and (first value,
** polygon, item) visitor; and the polygon visitor that fills a tree.
*/
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

/*
** PVTreeTestAdapter: takes (adapter record, six-float box); the adapter's
** test called with its client, the box's minimum and its maximum.
*/
int32_t PVTreeTestAdapter(const void *adapter, const float box[6]) {
  const PVTreeAdapter *a = (const PVTreeAdapter *)adapter;
  return a->test(a->client, box, box + 3);
}

/*
** PVTreeVisitAdapter: takes (adapter record, PolyTreeItem); the adapter's
** visitor called with its client, its first value, the item's polygon and
** the item.  Its result (non-zero stops the walk) is returned.
*/
int32_t PVTreeVisitAdapter(void *adapter, const void *item) {
  const PVTreeAdapter *a = (const PVTreeAdapter *)adapter;
  PolyTreeItem *it = (PolyTreeItem *)item;
  return a->visit(a->client, a->first, it->polygon, it);
}

/*
** PolyTreeFillVisit: polygon visitor with the PolyTree as data.  A surface
** polygon of three points or more takes the next item of the element array,
** which is added to the box tree; its slot value gets the float box over the
** positions of its points (points without a position are skipped; none
** gives the zero box) and the normal (p1 - p0) x (pl - p0) of its first,
** second and last points, normalised (zero when one of them has no position
** or they are collinear).  The first polygon's box sets the mesh box, later
** ones grow it.  Always 0 (the walk goes on).  Polygons beyond the array's
** length are left out.  A failed slot allocation goes to the caller's frame.
*/
int32_t PolyTreeFillVisit(Polygon *polygon, void *data, void *) {
  PolyTree *tree = (PolyTree *)data;
  uint32_t n = polygon->vertexCount;
  if (!polygon->type || !(polygon->type->flags & POLYTYPE_SURFACE) || n < 3 ||
      tree->itemCounter >= tree->polygonCount)
    return 0;
  PolyTreeItem *item = &tree->items[tree->itemCounter];
  item->polygon = polygon;
  BoxTreeAddElement(tree->boxTree, item);

  PolyTreePolyValue *value = (PolyTreePolyValue *)XtraGetAlloc(tree->slot, polygon);
  float box[6] = {0, 0, 0, 0, 0, 0};
  int32_t seen = 0;
  for (uint32_t i = 0; i < n; i++) {
    const float *p = MeshVertexPosV(tree->mesh, polygon->vertices[i]);
    if (!p)
      continue;
    for (int32_t k = 0; k < 3; k++) {
      if (!seen || p[k] < box[k])
        box[k] = p[k];
      if (!seen || p[k] > box[k + 3])
        box[k + 3] = p[k];
    }
    seen = 1;
  }
  FVector normal = {0, 0, 0};
  const float *p0 = MeshVertexPosV(tree->mesh, polygon->vertices[0]);
  const float *p1 = MeshVertexPosV(tree->mesh, polygon->vertices[1]);
  const float *pl = MeshVertexPosV(tree->mesh, polygon->vertices[n - 1]);
  if (p0 && p1 && pl) {
    float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    float b[3] = {pl[0] - p0[0], pl[1] - p0[1], pl[2] - p0[2]};
    normal = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    if (!VNormalizeF(&normal))
      normal = {0, 0, 0};
  }
  if (value) {
    memcpy(value->box, box, sizeof box);
    value->normal[0] = normal.x, value->normal[1] = normal.y, value->normal[2] = normal.z;
  }
  for (int32_t k = 0; k < 3; k++) {
    if (tree->itemCounter == 0 || box[k] < tree->meshBox[k])
      tree->meshBox[k] = box[k];
    if (tree->itemCounter == 0 || box[k + 3] > tree->meshBox[k + 3])
      tree->meshBox[k + 3] = box[k + 3];
  }
  tree->itemCounter++;
  return 0;
}

/*
** PVTreeItemsResize: takes (item array, its length, n); when n differs, the
** array is freed and, for n above 0, made anew for n items (length n); 1
** then, else 0.  A failed allocation goes to the caller's frame with the
** array null and length 0.
*/
int32_t PVTreeItemsResize(PolyTreeItem **items, uint32_t *count, uint32_t n) {
  if (n == *count)
    return 0;
  if (*items)
    FreeHeap(*items, (size_t)*count * sizeof(PolyTreeItem));
  *items = NULL;
  *count = 0;
  if (n > 0) {
    *items = (PolyTreeItem *)StdAlloc((size_t)n * sizeof(PolyTreeItem));
    *count = n;
  }
  return 1;
}

namespace {

const uint32_t kPolyKey = MESH_CODE('P', 'O', 'L', 'Y');

/* Item boxes: the polygon's stored box, zeros for an item without one. */
float *PolyTreeElementBounds(void *data, const void *item, float scratch[6]) {
  PolyTree *tree = (PolyTree *)data;
  Polygon *p = ((const PolyTreeItem *)item)->polygon;
  PolyTreePolyValue *v = p ? (PolyTreePolyValue *)XtraOptGetDB(tree->slot, p) : NULL;
  if (v)
    return v->box;
  memset(scratch, 0, 6 * sizeof(float));
  return scratch;
}

/* Armed while a new box tree is filled: a failure leaves the tree without one. */
void DropBoxTree(void *data) {
  PolyTree *tree = (PolyTree *)data;
  if (tree->boxTree)
    BoxTreeDestroy(tree->boxTree);
  tree->boxTree = NULL;
}

void FreeItems(PolyTree *tree) { PVTreeItemsResize(&tree->items, &tree->polygonCount, 0); }

/*
** Brings the tree up to date; a failure goes to the caller's frame and
** leaves the invalid flags set, so the next reader tries again.  A polygon
** count that changed resizes the items and forces a rebuild; a rebuild
** makes a new box tree and refills it; a re-sort puts the elements back on
** the box tree's unplaced list (stored boxes and normals are kept).
*/
void Update(PolyTree *tree) {
  if (!tree->invalid)
    return;
  uint32_t n = MeshNumPols(tree->mesh);
  if (PVTreeItemsResize(&tree->items, &tree->polygonCount, n))
    tree->invalid = 2;
  if (tree->invalid & 2) {
    DropBoxTree(tree);
    if (tree->polygonCount > 0) {
      CkptArm1(0, DropBoxTree, tree);
      tree->boxTree = BoxTreeCreate(tree, PolyTreeElementBounds);
      memset(tree->items, 0, (size_t)tree->polygonCount * sizeof(PolyTreeItem));
      memset(tree->meshBox, 0, sizeof tree->meshBox);
      tree->itemCounter = 0;
      MeshEnumeratePols(tree->mesh, 0, NULL, PolyTreeFillVisit, tree, NULL, NULL);
    }
  } else if ((tree->invalid & 1) && tree->boxTree) {
    BoxTreeInvalidate(tree->boxTree);
  }
  tree->invalid = 0;
}

/* Update in a frame of its own: 0, or the failure code. */
KxResult UpdateCaught(PolyTree *tree) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Update(tree);
  CkptEnd();
  return 0;
}

/* The float box as a BBox with extent and centre. */
void ToBBox(const float *box, BBox *out) {
  for (int32_t k = 0; k < 3; k++)
    out->minimum[k] = box[k], out->maximum[k] = box[k + 3];
  BBoxSetExtent(out);
}

PolyTreePolyValue *Value(PolyTree *tree, Polygon *polygon) {
  if (!tree || !polygon || UpdateCaught(tree))
    return NULL;
  return (PolyTreePolyValue *)XtraOptGetDB(tree->slot, polygon);
}

} // namespace

/*
** PolyTreeCreate: takes a mesh; a zero-filled record marked for rebuild with
** its per-polygon slot made now, or null for a null mesh or a failure
** (nothing is then left allocated).  Arms nothing in the caller's frame.
*/
PolyTree *PolyTreeCreate(Mesh *mesh) {
  PolyTree *volatile tree = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  tree = (PolyTree *)StdAlloc(sizeof(PolyTree));
  CkptArm2PS(0, StdFreeArm, tree, sizeof(PolyTree));
  tree->mesh = mesh;
  tree->invalid = 2;
  tree->slot = XtraAlloc((int32_t)kPolyKey, MeshInstRoot(mesh), (int32_t)sizeof(PolyTreePolyValue),
                         NULL, NULL);
  CkptEnd();
  return tree;
}

/* PolyTreeDestroy: takes a tree (null does nothing); everything it holds freed. */
void PolyTreeDestroy(PolyTree *tree) {
  if (!tree)
    return;
  DropBoxTree(tree);
  FreeItems(tree);
  XtraFree(tree->slot);
  FreeHeap(tree, sizeof *tree);
}

/* PolyTreeMesh: takes a tree; its mesh, null for null. */
Mesh *PolyTreeMesh(PolyTree *tree) { return tree ? tree->mesh : NULL; }

/* PolyTreeInvalidate: takes (tree, bits); ORs bits into the invalid flags. */
void PolyTreeInvalidate(PolyTree *tree, uint32_t bits) {
  if (tree)
    tree->invalid |= bits;
}

/*
** PolyTreeEnumerate: takes (tree, reserved: ignored, test or null, visit,
** data); 0 after the walk, the failure code when the update or the box
** tree's build failed, KXe_BADARG for a null tree or visitor.
*/
KxResult PolyTreeEnumerate(PolyTree *tree, void *, PolyTreeTestFn test, PolyTreeVisitFn visit,
                           void *data) {
  if (!tree || !visit)
    return KXe_BADARG;
  if (KxResult r = UpdateCaught(tree))
    return r;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (tree->itemCounter > 0 && tree->boxTree) {
    PVTreeAdapter adapter = {data, tree->mesh, test, visit};
    BoxTreeEnumerate(tree->boxTree, &adapter, test ? PVTreeTestAdapter : NULL,
                     PVTreeVisitAdapter);
  }
  CkptEnd();
  return 0;
}

/* PolyTreeMeshBBox: takes (tree, out or null); the mesh's float box, null on failure. */
const float *PolyTreeMeshBBox(PolyTree *tree, BBox *out) {
  if (!tree || UpdateCaught(tree))
    return NULL;
  if (out)
    ToBBox(tree->meshBox, out);
  return tree->meshBox;
}

/* PolyTreePolygonBBox: takes (tree, polygon, out or null); its float box or null. */
const float *PolyTreePolygonBBox(PolyTree *tree, Polygon *polygon, BBox *out) {
  PolyTreePolyValue *v = Value(tree, polygon);
  if (!v)
    return NULL;
  if (out)
    ToBBox(v->box, out);
  return v->box;
}

/* PolyTreePolygonNormal: takes (tree, polygon); its float normal or null. */
const float *PolyTreePolygonNormal(PolyTree *tree, Polygon *polygon) {
  PolyTreePolyValue *v = Value(tree, polygon);
  return v ? v->normal : NULL;
}
