/*
** Tessellation templates of subdivision polygons: the n sectors of an
** n-gon cut into L x L grids, their vertex numbering, quadrangles, corner
** weights and border ring, which depend on n and L only.  Templates are
** cached per polygon size in the mesh's subdivision data (at its level)
** and in each subdivision vertex-buffer state (at the buffer's level).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "ptch/ptchint.h"

namespace {

/* The byte sizes of a template's arrays. */
struct Sizes {
  size_t samples, quads, indices, ring, weights;
};

Sizes SizesOf(uint32_t n, uint32_t L) {
  Sizes s;
  s.samples = sizeof(SUBDSample) * (size_t)n * (L + 1) * (L + 1);
  s.quads = sizeof(uint32_t[4]) * (size_t)n * L * L;
  size_t verts = (size_t)n * L * (L + 1) + 1;
  s.indices = sizeof(uint32_t) * verts * n;
  s.ring = sizeof(uint32_t) * 2 * (size_t)n * L;
  s.weights = sizeof(float) * verts * n;
  return s;
}

void FreeArm(void *t) { SUBDTessTemplateFree((SUBDTessTemplate *)t); }

/* The vertex of sector s's grid point (i, j), i >= 1, by the numbering formula. */
uint32_t Vertex1(uint32_t s, uint32_t i, uint32_t j, uint32_t L) {
  return 1 + s * L * (L + 1) + (i - 1) * (L + 1) + j;
}

/* Corner k's weight at (u, v) of sector s: the bilinear cage value over the sector. */
float CornerWeight(uint32_t k, uint32_t s, uint32_t n, float u, float v) {
  float a = k == s ? 1.0f : 0.0f;
  float c = (k == s || k == (s + 1) % n) ? 0.5f : 0.0f;
  float b = (k == s || k == (s + n - 1) % n) ? 0.5f : 0.0f;
  return (c * u + (1.0f - u) / (float)n) * (1.0f - v) + (b * (1.0f - u) + a * u) * v;
}

}  // namespace

/*
** SUBDTessTemplateFree: frees a template built by SUBDTessTemplateBuild
** (each array with its size, then the record).  Null does nothing.
*/
void SUBDTessTemplateFree(SUBDTessTemplate *t) {
  if (!t)
    return;
  Sizes s = SizesOf(t->sides, t->segments);
  if (t->samples)
    FreeHeap(t->samples, s.samples);
  if (t->quads)
    FreeHeap(t->quads, s.quads);
  if (t->cornerIndices)
    FreeHeap(t->cornerIndices, s.indices);
  if (t->ring)
    FreeHeap(t->ring, s.ring);
  if (t->cornerWeights)
    FreeHeap(t->cornerWeights, s.weights);
  FreeHeap(t, sizeof *t);
}

/*
** SUBDTessTemplateBuild: takes the corner count n (3 to 255) and the
** segment count L (1 to 24); the template.  Raises 0x80000002 (the partly
** built template is freed) and 0x80000003 for n or L out of range; null
** when no frame takes the failure.
*/
SUBDTessTemplate *SUBDTessTemplateBuild(uint32_t n, uint32_t L) {
  SUBDTessTemplate *volatile made = NULL;
  uint32_t *volatile map = NULL;
  size_t mapSize = sizeof(uint32_t) * (L + 1) * (L + 1);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (n < 3 || n > 255 || L < 1 || L > SUBD_MAX_LEVEL)
    CkptRecover(KXe_BADARG);
  SUBDTessTemplate *t = (SUBDTessTemplate *)StdAlloc(sizeof *t);
  CkptArm1(0, FreeArm, t);
  t->sides = n, t->weightsPerVert = n, t->segments = L;
  t->numQuads = n * L * L;
  t->numVerts = n * L * (L + 1) + 1;
  t->ringCount = 2 * n * L;
  t->sampleRoom = n * (L + 1) * (L + 1);
  Sizes sz = SizesOf(n, L);
  t->samples = (SUBDSample *)StdAlloc(sz.samples);
  t->quads = (uint32_t(*)[4])StdAlloc(sz.quads);
  t->cornerIndices = (uint32_t *)StdAlloc(sz.indices);
  t->ring = (uint32_t *)StdAlloc(sz.ring);
  t->cornerWeights = (float *)StdAlloc(sz.weights);
  map = (uint32_t *)StdAlloc(mapSize);
  CkptArm2PS(1, StdFreeArm, map, mapSize);

  for (uint32_t vtx = 0; vtx < t->numVerts; vtx++)
    for (uint32_t k = 0; k < n; k++)
      t->cornerIndices[(size_t)vtx * n + k] = k;

  uint32_t next = 0, quad = 0;
  for (uint32_t s = 0; s < n; s++) {
    uint32_t prev = (s + n - 1) % n;
    for (uint32_t i = 0; i <= L; i++) {
      for (uint32_t j = 0; j <= L; j++) {
        uint32_t index;
        if (i >= 1)
          index = Vertex1(s, i, j, L);
        else if (j == 0)
          index = 0;
        else
          index = Vertex1(prev, j, 0, L); /* the segment shared with sector s - 1 */
        map[i * (L + 1) + j] = index;
        if (i >= 1 || (s == 0 && j == 0)) {
          /* new vertices come in numbering order */
          float u = (float)i / (float)L, v = (float)j / (float)L;
          t->samples[next].u = u;
          t->samples[next].v = v;
          t->samples[next].sector = (int32_t)s;
          for (uint32_t k = 0; k < n; k++)
            t->cornerWeights[(size_t)next * n + k] = CornerWeight(k, s, n, u, v);
          next++;
        }
      }
    }
    for (uint32_t i = 0; i < L; i++)
      for (uint32_t j = 0; j < L; j++) {
        uint32_t *q = t->quads[quad++];
        q[0] = map[i * (L + 1) + j];
        q[1] = map[i * (L + 1) + j + 1];
        q[2] = map[(i + 1) * (L + 1) + j + 1];
        q[3] = map[(i + 1) * (L + 1) + j];
      }
    uint32_t ringCount = t->ringCount;
    for (uint32_t k = 0; k < L; k++) {
      /* from the midpoint of edge s - 1 towards corner s, then from corner s to edge s's midpoint */
      t->ring[((2 * s + 2 * n - 1) * L + k) % ringCount] = map[k * (L + 1) + L];
      t->ring[2 * s * L + k] = map[L * (L + 1) + (L - k)];
    }
  }
  made = t;
  CkptEnd();
  return made;
}

void SUBDScratchFree(SUBDSampleBuf *buf) {
  if (!buf)
    return;
  if (buf->positions)
    FreeHeap(buf->positions, sizeof(float) * 3 * buf->capacity);
  if (buf->normals)
    FreeHeap(buf->normals, sizeof(float) * 3 * buf->capacity);
  memset(buf, 0, sizeof *buf);
}

/* SUBDScratchReserve: new arrays of exactly n vertices when the scratch holds fewer. */
void SUBDScratchReserve(SUBDSampleBuf *buf, uint32_t n) {
  if (buf->capacity >= n)
    return;
  size_t bytes = sizeof(float) * 3 * (size_t)n;
  float *p = (float *)StdAlloc(bytes);
  CkptArm2PS(0, StdFreeArm, p, bytes);
  float *q = (float *)StdAlloc(bytes);
  SUBDScratchFree(buf);
  buf->positions = p;
  buf->normals = q;
  buf->capacity = n;
}

/*
** SUBDTessScratchFit: takes a scratch and a template; makes the scratch
** hold at least the template's vertices.  1; 0 when memory ran out (the
** scratch is then as it was).
*/
int32_t SUBDTessScratchFit(SUBDSampleBuf *buf, const SUBDTessTemplate *t) {
  if (!buf || !t)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  SUBDScratchReserve(buf, t->numVerts);
  CkptEnd();
  return 1;
}

void SUBDFreeTemplates(SUBDTessTemplate **slots) {
  for (int32_t i = 0; i < SUBD_SLOTS; i++) {
    SUBDTessTemplate *t = slots[i];
    slots[i] = NULL;
    SUBDTessTemplateFree(t);
  }
}

namespace {
void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }
void UnlockMeta(void *mesh) { MeshMetaUnlock((Mesh *)mesh); }
}  // namespace

/*
** SUBDDiscardSlots: frees every template of the slots under the meta-data
** lock and then the given lock (both unlocks armed to run always).
*/
void SUBDDiscardSlots(Mesh *mesh, MTLock lock, SUBDTessTemplate **slots) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, UnlockMeta, mesh);
  MeshMetaLock(mesh);
  CkptArm1(1, UnlockArm, lock);
  MTLockLock(lock);
  SUBDFreeTemplates(slots);
  CkptEnd();
}

/*
** SUBDTessTemplateShared: takes a channel, a scratch or null, and n (3 to
** 255); the shared template for n at the level of the channel's data,
** built under the data's lock on a miss (the data's scratch fitted to it),
** the given scratch fitted too.  Null for n out of range or when memory
** ran out.  The result lives until the data's level changes.
*/
SUBDTessTemplate *SUBDTessTemplateShared(SUBDChannel *channel, SUBDSampleBuf *scratch,
                                         int32_t n) {
  if (!channel || n < 3 || n > 255)
    return NULL;
  SUBDData *data = channel->data;
  SUBDTessTemplate *t = __atomic_load_n(&data->templates[n], __ATOMIC_ACQUIRE);
  if (!t) {
    SUBDTessTemplate *volatile got = NULL;
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return NULL;
    }
    CkptArm1(1, UnlockArm, data->lock);
    MTLockLock(data->lock);
    SUBDTessTemplate *have = data->templates[n];
    if (!have) {
      int32_t level = data->level < 1 ? 1 : data->level > SUBD_MAX_LEVEL ? SUBD_MAX_LEVEL : data->level;
      have = SUBDTessTemplateBuild((uint32_t)n, (uint32_t)level);
      CkptArm1(0, FreeArm, have);
      SUBDScratchReserve(&data->pairBuffer, have->numVerts);
      __atomic_store_n(&data->templates[n], have, __ATOMIC_RELEASE);
    }
    got = have;
    CkptEnd();
    t = got;
  }
  if (scratch && !SUBDTessScratchFit(scratch, t))
    return NULL;
  return t;
}

/*
** SUBDVBufSetLevel: takes a polygon vertex buffer and a level (clamped to
** 1..24); the buffer's subdivision state, its template cache emptied and
** its level set; null when the buffer holds no subdivision state.
*/
SUBDVBuf *SUBDVBufSetLevel(PolyVBuf *buffer, int32_t level) {
  PolyType *type = PolyTypeCodeLookup(POLYTYPE_SUBD_CODE);
  SUBDVBuf *state = buffer && type ? (SUBDVBuf *)PolyVBufGetData(buffer, type) : NULL;
  if (!state)
    return NULL;
  SUBDFreeTemplates(state->templates);
  state->level = level < 1 ? 1 : level > SUBD_MAX_LEVEL ? SUBD_MAX_LEVEL : level;
  return state;
}
