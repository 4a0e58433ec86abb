/*
** Triangle groups in record stores (the nested samples of channel bakes).
**
** Below the record current when a save or load starts (level A), surface
** i has the records TAGS "i" (tag type and text pairs; only with tags),
** TRIS "i" (3 u32 per triangle; only with triangles) and SURF "i" (the u32
** vertex count); below SURF "i" (level B) one VECT record per vector,
** named "<vertex feature ident>:<vector name>", with vertex count x
** dimension floats.
**
** A load reads scene files: every count is checked against the data the
** records hold before anything is allocated for it (the vertex count
** against the position record's), every triangle index against the
** vertex count, and each vector's dimension against its feature's.  A
** malformed store fails with 0x84000001 and the value keeps its previous
** group.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/recstore.h>

#include "talmor/vertex.h"
#include "tsurf/tsurfint.h"

namespace {

const uint32_t kTAGS = TSURF_CODE('T', 'A', 'G', 'S');
const uint32_t kTRIS = TSURF_CODE('T', 'R', 'I', 'S');
const uint32_t kSURF = TSURF_CODE('S', 'U', 'R', 'F');
const uint32_t kVECT = TSURF_CODE('V', 'E', 'C', 'T');
const KxResult kMalformed = (KxResult)0x84000001u;

/* The store's result; failures are raised. */
KxResult Call(KxResult r) {
  if (r < 0)
    CkptRecover(r);
  return r;
}

void Malformed(const char *what) {
  TSURF_FAIL(what, "");
  CkptRecover(kMalformed);
}

void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

/* The store's block interface, released by the frame. */
XObject Interface(RecordStore store, const char *iid) {
  const GUID *g = GUIDLookup(iid);
  XObject o = g ? XObjectQuery(store, g) : NULL;
  if (!o)
    Malformed("no block interface");
  CkptArm1(1, ReleaseArm, o);
  return o;
}

void Name(char *buffer, uint32_t i) { snprintf(buffer, 16, "%u", i); }

/* Selects (code, name) below the bookmark: 1 when it exists. */
int32_t Find(RecordStore store, uint32_t code, const char *name, RecBookmark *level) {
  return Call(RecSelect(store, code, name, level)) == 0;
}

uint64_t Size(RecordStore store) {
  uint64_t size = 0;
  if (RecSize(store, &size) < 0)
    return 0;
  return size;
}

void DestroyGroupArm(void *g) { TriGroupDestroy((TriGroup *)g); }

/* The ident and vector name of a VECT record's name (the pair must find
** that ident's feature again); the ident's dimension, checked against the
** data the record holds for count vertices. */
uint32_t SplitVector(RecordStore store, const char *name, DString *ident, const char **vector,
                     uint32_t count, int32_t *dimension) {
  const char *colon = name ? strchr(name, ':') : NULL;
  if (!colon)
    Malformed("vector record name without ':'");
  DStringSet(ident, "");
  DStringAppendN(ident, name, (int32_t)(colon - name));
  *vector = colon + 1;
  uint32_t type = VertexFeatureType(DStringString(ident));
  *dimension = VertexFeatureDimension(DStringString(ident));
  if (!type || *dimension <= 0)
    Malformed("vector of an unknown vertex feature");
  /* The saver names a vector by the feature its type and name find. */
  const char *named = VertexFeatureIdent(type, *vector);
  if (!named || strcmp(named, DStringString(ident)) != 0)
    Malformed("vector name of another vertex feature");
  if (Size(store) < (uint64_t)count * (uint64_t)*dimension * sizeof(float))
    Malformed("vector record shorter than its vertices");
  return type;
}

void LoadSurface(TriGroup *group, RecordStore store, BlkRead r, RecBookmark *a, RecBookmark *b,
                 uint32_t i) {
  char name[16];
  Name(name, i);
  TriSurf *s = TriGroupAddSurf(group);
  DString text, ident;
  DStringInit(&text);
  DStringInit(&ident);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &text);
  CkptArm1(1, DStringFreeArm, &ident);
  if (Find(store, kTAGS, name, a))
    for (;;) {
      uint32_t type = 0;
      if (BlkReadU4(r, &type, -1) != 1)
        break;
      BlkReadStringDS(r, &text);
      TriSurfSetTag(s, type, DStringString(&text));
    }
  if (!Find(store, kSURF, name, a))
    Malformed("missing surface record");
  uint32_t vertices = 0;
  if (BlkReadU4(r, &vertices, -1) != 1)
    Malformed("surface record without a vertex count");
  Call(RecMark(store, b));
  /* Every vector must hold its vertices before any is allocated, the
  ** positions (which the saver always writes) among them. */
  int32_t m = 0, positions = 0;
  Call(RecCount(store, kVECT, &m, b));
  for (int32_t k = 0; k < m; k++) {
    const char *vname = NULL, *vector = NULL;
    int32_t d = 0;
    Call(RecSelectChild(store, kVECT, k, b));
    Call(RecName(store, &vname));
    positions |= SplitVector(store, vname, &ident, &vector, vertices, &d) == TSURF_OPOS;
  }
  if (vertices && !positions)
    Malformed("vertices without a position record");
  uint32_t triangles = 0;
  if (Find(store, kTRIS, name, a))
    triangles = (uint32_t)(Size(store) / 12 > 0xFFFFFFFFull ? 0xFFFFFFFFull : Size(store) / 12);
  TriSurfSetSize(s, vertices, triangles);
  if (triangles) {
    uint32_t *t = TriSurfTriangleData(s);
    if (BlkReadU4(r, t, -(int32_t)(3 * triangles)) != (int32_t)(3 * triangles))
      Malformed("triangle record cut short");
    for (uint64_t k = 0; k < 3ull * triangles; k++)
      if (t[k] >= vertices)
        Malformed("triangle index out of range");
  }
  if (!Find(store, kSURF, name, a))
    Malformed("missing surface record");
  for (int32_t k = 0; k < m; k++) {
    const char *vname = NULL, *vector = NULL;
    int32_t d = 0;
    Call(RecSelectChild(store, kVECT, k, b));
    Call(RecName(store, &vname));
    uint32_t type = SplitVector(store, vname, &ident, &vector, vertices, &d);
    uint32_t index = type == TSURF_OPOS ? 0 : TriSurfAddVector(s, type, vector);
    if (TriSurfVecDimension(s, index) != (uint32_t)d)
      Malformed("vector dimension differs from its vertex feature");
    int32_t want = (int32_t)(vertices * (uint32_t)d);
    if (want && BlkReadFP(r, TriSurfVectorData(s, index), -want) != want)
      Malformed("vector record cut short");
  }
  CkptEnd();
  TriSurfFinish(s);
}

}  // namespace

/*
** TriGroup_Save: writes the group below the store's current record.  Raises
** the store's failures and 0x84000001 (no block writer, or a vector of a
** type that no vertex feature describes) into the caller's frame.
*/
void TriGroup_Save(TriGroup *group, RecordStore store) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  BlkWrite w = Interface(store, BLKWRITE_IID_TEXT);
  RecBookmark *a = NULL, *b = NULL;
  Call(RecNewBookmark(store, &a));
  Call(RecNewBookmark(store, &b));
  Call(RecMark(store, a));
  Call(RecSetSize(store, 0)); /* level A exists also for an empty group */
  DString vname;
  DStringInit(&vname);
  CkptArm1(1, DStringFreeArm, &vname);
  for (int32_t i = 0, n = TriGroupCount(group); i < n; i++) {
    TriSurf *s = TriGroupByIndex(group, i);
    char name[16];
    Name(name, (uint32_t)i);
    if (TriSurfTagCount(s)) {
      Call(RecSelect(store, kTAGS, name, a));
      for (uint32_t k = 0; k < TriSurfTagCount(s); k++) {
        uint32_t type = 0;
        const char *text = TriSurfTagByIndex(s, k, &type);
        BlkWriteU4(w, &type, 1);
        BlkWriteString(w, text ? text : "");
      }
    }
    if (TriSurfNumTris(s)) {
      Call(RecSelect(store, kTRIS, name, a));
      BlkWriteU4(w, TriSurfTriangleData(s), (int32_t)(3 * TriSurfNumTris(s)));
    }
    Call(RecSelect(store, kSURF, name, a));
    Call(RecMark(store, b));
    uint32_t vertices = TriSurfNumVrts(s);
    BlkWriteU4(w, &vertices, 1);
    for (uint32_t k = 0; k < TriSurfNumVectors(s); k++) {
      const char *ident = VertexFeatureIdent(TriSurfVecType(s, k), TriSurfVecName(s, k));
      if (!ident || VertexFeatureDimension(ident) != (int32_t)TriSurfVecDimension(s, k))
        Malformed("vector without a vertex feature of its dimension");
      DStringSet(&vname, ident);
      DStringAppend(&vname, ":");
      DStringAppend(&vname, TriSurfVecName(s, k));
      Call(RecSelect(store, kVECT, DStringString(&vname), b));
      if (vertices)
        BlkWriteFP(w, TriSurfVectorData(s, k), (int32_t)(vertices * TriSurfVecDimension(s, k)));
      else
        Call(RecSetSize(store, 0)); /* the record exists also without values */
    }
  }
  /* The last record's data are stored now, not at the next selection. */
  Call(RecGoTo(store, a));
  CkptEnd();
}

/*
** TriGroup_Load: a new group read from below the store's current record.
** Raises 0x84000001 for a malformed store (and the store's failures) into
** the caller's frame, the partial group freed.
*/
TriGroup *TriGroup_Load(RecordStore store) {
  TriGroup *g = TriGroupCreate();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, DestroyGroupArm, g);
  BlkRead r = Interface(store, BLKREAD_IID_TEXT);
  RecBookmark *a = NULL, *b = NULL;
  Call(RecNewBookmark(store, &a));
  Call(RecNewBookmark(store, &b));
  Call(RecMark(store, a));
  int32_t n = 0;
  Call(RecCount(store, kSURF, &n, a));
  for (int32_t i = 0; i < n; i++)
    LoadSurface(g, store, r, a, b, (uint32_t)i);
  CkptEnd();
  return g;
}
