/*
** Triangle-group deformation: the two hooks through which a baked "mesh"
** channel is stored as triangle groups and played back, and the mesh filter
** "mfilt.TGDeform" that the playback puts on the mesh's stack.  A capture
** stores the evaluated mesh's point positions, in point order, as the
** vertices of one new surface of the sample; playback sets every point from
** sample A, or from a + (b - a) t between samples A and B.  A sample whose
** vertex count differs from the mesh's (the topology changed after the
** bake) leaves the mesh as it is.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "talmor/mesh.h"
#include "talmor/tsurf.h"
#include "../eval/evalint.h"
#include "dfrmint.h"

typedef struct TGDeform {
  XObject a, b; /* the first surface of each sample (held); b may be null */
  float blend;
} TGDeform;

static TGDeform *Of(XObject self) { return (TGDeform *)((XCOMInstance *)self->instance)->data; }

static void FreeDeform(TGDeform *d) {
  XObjectRelease(d->a);
  XObjectRelease(d->b);
  FreeHeap(d, sizeof *d);
}
static void DeformRef(void *data, int32_t first) {
  if (!first)
    FreeDeform((TGDeform *)data);
}

/* ---- The filter -------------------------------------------------------------------------------- */

static const char *Kind(XObject) { return "trigrp.deform"; }
static int32_t Compare(XObject, XObject) { return (int32_t)KXe_NOTIMPL; }
static KxResult Update(XObject, XObject) { return KXe_NOTIMPL; }
static KxResult Ident(XObject, const char **out) {
  if (out)
    *out = NULL;
  return 0;
}
static XCOMMethod gStackFilter[7] = {NULL,
                                     NULL,
                                     NULL,
                                     (XCOMMethod)Kind,
                                     (XCOMMethod)Compare,
                                     (XCOMMethod)Update,
                                     (XCOMMethod)Ident};

static uint32_t FilterType(XObject) { return MESHFILT_MODIFIER | MESHFILT_RAW | MESHFILT_DEFORM; }

/* The vertex count and positions (three floats a vertex) of a surface object. */
static const float *Positions(XObject surface, uint32_t *count) {
  TriSurf *s = TriSurfFromExport(surface);
  *count = s ? TriSurfNumVrts(s) : 0;
  return s ? TriSurfVectorData(s, 0) : NULL;
}

static KxResult Modify(XObject self, void *target, void *) {
  const TGDeform *d = Of(self);
  Mesh *mesh = (Mesh *)target;
  if (!mesh)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const uint32_t n = MeshNumVrts(mesh);
  uint32_t na = 0, nb = 0;
  const float *a = Positions(d->a, &na);
  const float *b = d->b ? Positions(d->b, &nb) : NULL;
  if (n && a && na == n && (!d->b || (b && nb == n))) {
    const float t = d->blend;
    for (uint32_t i = 0; i < n; i++) {
      Vertex *point = MeshVrtByIndex(mesh, (int32_t)i);
      if (!point)
        continue;
      const float *p = a + 3 * i;
      float xyz[3] = {p[0], p[1], p[2]};
      if (b)
        for (int k = 0; k < 3; k++)
          xyz[k] = p[k] + (b[3 * i + k] - p[k]) * t;
      MeshVertexSetF(mesh, point, xyz);
    }
    MeshChangeEvent(mesh, 32);
  }
  CkptEnd();
  return 0;
}
static KxResult Generate(XObject, void *) { return KXe_NOTIMPL; }
static XCOMMethod gMeshFilter[6] = {NULL, NULL, NULL, (XCOMMethod)FilterType, (XCOMMethod)Modify,
                                    (XCOMMethod)Generate};

static void FreeDeformArm(void *d) { FreeDeform((TGDeform *)d); }

/* A new filter over the first surfaces of the samples (b may be null); 0x80000017 for a sample
   without a surface, after a failed-check line.  Raises. */
static XObject FilterCreate(TriGroup *a, TriGroup *b, double blend) {
  if (!a || TriGroupCount(a) < 1 || (b && TriGroupCount(b) < 1)) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "dfrm", __LINE__, "triangle group sample without a surface", "");
    CkptRecover(KXe_NOTFOUND);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TGDeform *d = (TGDeform *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  CkptArm1(0, FreeDeformArm, d);
  d->a = TriSurfToExport(TriGroupByIndex(a, 0));
  d->b = b ? TriSurfToExport(TriGroupByIndex(b, 0)) : NULL;
  d->blend = (float)blend;
  XObject filter = XObjectAllocate("mfilt.TGDeform", d, GUIDLookup(MESHFILTER_IID_TEXT));
  if (!filter)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return filter;
}

/* ---- The hooks ----------------------------------------------------------------------------------- */

/* Capture: the mesh the stack evaluates to, as a new surface of the sample. */
static void Capture(void *sample, void *value) {
  TriGroup *group = TriGroupExoExtract(sample);
  MeshStack *stack = value ? EvalStackExoExtract(value) : NULL;
  Mesh *mesh = stack ? MeshStackEvaluate(stack) : NULL;
  if (!group || !mesh)
    return;
  TriSurf *surface = TriGroupAddSurf(group);
  const uint32_t n = MeshNumVrts(mesh);
  TriSurfSetSize(surface, n, 0);
  for (uint32_t i = 0; i < n; i++) {
    Vertex *point = MeshVrtByIndex(mesh, (int32_t)i);
    float *out = TriSurfVectorWrite(surface, 0, i);
    if (point && out)
      MeshVertexPosF(mesh, point, out);
  }
}

/* Apply: the filter over samples A and B (B may be null) on top of the mesh channel's stack. */
static void Apply(void *value, void *a, void *b, double blend) {
  MeshStack *stack = value ? EvalStackExoExtract(value) : NULL;
  if (!stack)
    return;
  XObject filter = FilterCreate(TriGroupExoExtract(a), b ? TriGroupExoExtract(b) : NULL, blend);
  MeshStackAddFilter2(stack, filter); /* takes the reference over */
}

static CineBakeConversion gConversion = {"mesh", "tgroup", Capture, Apply};

/* Dfrm_RegisterTGDeform: see dfrmint.h. */
void Dfrm_RegisterTGDeform(void) {
  if (!XCOMObjectDefined("mfilt.TGDeform")) {
    XCOMDefineObject("mfilt.TGDeform", DeformRef);
    XCOMAddInterface("mfilt.TGDeform", GUIDLookup(EVALFILTER_IID_TEXT), gStackFilter);
    XCOMAddInterface("mfilt.TGDeform", GUIDLookup(MESHFILTER_IID_TEXT), gMeshFilter);
  }
}

/* Dfrm_RegisterBakeConversion: see dfrmint.h. */
void Dfrm_RegisterBakeConversion(void) { CineBakeDefineConversion(&gConversion); }
