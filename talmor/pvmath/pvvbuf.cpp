/*
** The viewport buffers of mesh bins over the polygon octree.
**
** The registry of buffer clients decides the attribute layout of every
** bin's buffers; the host's settings and callbacks are kept here.
**
** Not yet complete: the per-bin attribute buffers and the time-keyed
** buffer cache come with the viewport buffer units; until then no mesh has
** viewport buffers.
*/
#include <string.h>

#include <atomic>

#include <brevik/ckpt.h>
#include <brevik/ord.h>

#include "pvmath/pvint.h"

namespace {

/* The registry (main thread: the host registers and removes clients there). */
Ord gClients;
uint32_t gKindCount[4];
uint32_t gNormalsCount;
uint32_t gDefaults;
uint32_t gBufferClass;

/* The host's settings. */
struct Settings {
  void (*inval)(void *data);
  void *invalData;
  MeshVBDispFunc disp;
  MeshVBUVFunc uv;
  void *uvData;
  uint32_t pixelBlending = 1;
  uint32_t caching = 1;
  double time[2];
  uint32_t forceAlt;
  std::atomic<int32_t> readDepth{0};
} gSet;

MeshVBClient *Add(uint64_t id, int32_t kind, uint32_t wantsNormals) {
  MeshVBClient *c = (MeshVBClient *)PVAlloc(1, sizeof(MeshVBClient));
  c->id = id;
  c->kind = kind;
  c->wantsNormals = wantsNormals;
  OrdAppend(&gClients, c);
  gKindCount[kind]++;
  if (wantsNormals)
    gNormalsCount++;
  return c;
}

}  // namespace

/*
** MeshVBClientRegister: takes (id, kind 0 to 3, wants normals, buffer
** class); the new client, or null for a kind outside 0 to 3 or when it
** cannot be made (nothing counted).  The first call registers the two
** default clients (kinds 0 and 1, with normals) first.
*/
MeshVBClient *MeshVBClientRegister(uint64_t id, int32_t kind, uint32_t wantsNormals,
                                   uint32_t bufferClass) {
  if (kind < 0 || kind > 3)
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  if (!gDefaults) {
    gDefaults = 1;
    Add(0, 0, 1);
    Add(0, 1, 1);
  }
  MeshVBClient *c = Add(id, kind, wantsNormals);
  gBufferClass = bufferClass;
  CkptEnd();
  return c;
}

/* MeshVBClientRemove: takes a registered client; uncounts, unlists and frees it. */
void MeshVBClientRemove(MeshVBClient *client) {
  if (!client)
    return;
  for (uint32_t i = 0; i < gClients.count; i++)
    if (gClients.elements[i] == client) {
      OrdRemove(&gClients, client, (int)i);
      gKindCount[client->kind]--;
      if (client->wantsNormals)
        gNormalsCount--;
      PVFree(client, 1, sizeof(MeshVBClient));
      return;
    }
}

uint32_t MeshVBGetAVBType(void) { return 3; }
void MeshVBSetAVBType(uint32_t bufferClass) { gBufferClass = bufferClass; }

/* MeshVBClientCounts: the four kind counts and the normals count (five words). */
void MeshVBClientCounts(uint32_t *out) {
  memcpy(out, gKindCount, sizeof gKindCount);
  out[4] = gNormalsCount;
}

/*
** MeshVBLayout: takes the twenty attributes of a bin's buffers; zeroes
** them and writes the client-derived leading ones (triangles and positions
** for surface clients, normals, outline lines); the number written.  With
** no client counted at all, one of every kind and one normals client are
** counted from then on.
*/
int32_t MeshVBLayout(PolyVBufAttr *layout) {
  if (!gKindCount[0] && !gKindCount[1] && !gKindCount[2] && !gKindCount[3] && !gNormalsCount) {
    for (int k = 0; k < 4; k++)
      gKindCount[k] = 1;
    gNormalsCount = 1;
  }
  memset(layout, 0, 20 * sizeof *layout);
  int32_t n = 0;
  if (gKindCount[0]) {
    layout[n++].kind = POLYVB_TRIANGLES;
    layout[n++].kind = POLYVB_POSITION;
  }
  if (gNormalsCount)
    layout[n++].kind = POLYVB_NORMAL;
  if (gKindCount[1])
    layout[n++].kind = POLYVB_OUTLINE;
  return n;
}

/* The host's settings: each stores its arguments (see the header). */
void AVBClientSetInvalFunc(void (*function)(void *data), void *data) {
  gSet.inval = function;
  gSet.invalData = data;
}
void MeshVBSetDispFunc(MeshVBDispFunc function) { gSet.disp = function; }
void MeshVBSetUVFunc(MeshVBUVFunc function, void *data) {
  gSet.uv = function;
  gSet.uvData = data;
}
uint32_t MeshDispSetPixelBlending(uint32_t flag) { return gSet.pixelBlending = flag; }
uint32_t MeshDispPixelBlending(void) { return gSet.pixelBlending; }
void MeshVBSetTime(double time, int32_t which) { gSet.time[which ? 1 : 0] = time; }
void MeshVBForceAltTime(uint32_t flag) { gSet.forceAlt = flag; }
void MeshVBGetStart(void) { gSet.readDepth.fetch_add(1, std::memory_order_relaxed); }
void MeshVBGetEnd(void) { gSet.readDepth.fetch_sub(1, std::memory_order_relaxed); }

/* MeshVBCachingSetEnabled: a new value calls the invalidation callback (the cache is empty). */
void MeshVBCachingSetEnabled(uint32_t flag) {
  if (flag == gSet.caching)
    return;
  gSet.caching = flag;
  if (gSet.inval)
    gSet.inval(gSet.invalData);
}
uint32_t MeshVBCachingEnabled(void) { return gSet.caching; }

/* MeshVBGetMaxDisp: the largest displacement drawn for the octree's bins.  Not yet complete: 0. */
double MeshVBGetMaxDisp(MeshOT *octree) {
  (void)octree;
  return 0;
}

MeshOT *MeshVBValidate(Mesh *mesh) {
  (void)mesh;
  return NULL;
}

AVB MeshVBGetPolyAVB(Polygon *polygon, MeshOT *octree, uint32_t *firstVertex, AVB *indices,
                     uint32_t *firstPrimitive) {
  (void)polygon;
  (void)octree;
  if (firstVertex)
    *firstVertex = 0;
  if (indices)
    *indices = NULL;
  if (firstPrimitive)
    *firstPrimitive = 0;
  return NULL;
}
