/*
** Particle vertex features: the 22 features of category "particle" with
** their value types, the three "surface" features of instance data, the
** feature list, the standard particle layout and the feature package
** names of the list.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/ord.h>

#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "psysint.h"

#define CODE(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

typedef struct FeatureRow {
  const char *name;
  uint32_t code;
  const char *subName;
  int32_t dimension;
  const char *valueType, *vectorType; /* null: the default */
} FeatureRow;

static const FeatureRow kParticle[] = {
    {"ptcl.pos", PSYS_PRTI, "pos", 3, "distance", "XYZ"},
    {"ptcl.xfrm", PSYS_PRTI, "xfrm", 9, "matrix3", NULL},
    {"ptcl.id", PSYS_PRTI, "id", 1, NULL, NULL},
    {"ptcl.size", PSYS_PRTI, "size", 1, "percent", NULL},
    {"ptcl.vel", PSYS_PRTI, "vel", 3, "speed", "XYZ"},
    {"ptcl.mass", PSYS_PRTI, "mass", 1, "mass", NULL},
    {"ptcl.frce", PSYS_PRTI, "force", 3, "force", "XYZ"},
    {"ptcl.age", PSYS_PRTI, "age", 1, "time", NULL},
    {"ptcl.path", PSYS_PRTI, "pathLength", 1, "distance", NULL},
    {"ptcl.diss", PSYS_PRTI, "dissolve", 1, "percent", NULL},
    {"ptcl.rate", PSYS_PRTI, "rate", 1, NULL, NULL},
    {"ptcl.item", PSYS_PRTI, "item", 1, NULL, NULL},
    {"ptcl.angVel", PSYS_PRTI, "angVel", 3, "float", "XYZ"},
    {"ptcl.torque", PSYS_PRTI, "torque", 3, "float", "XYZ"},
    {"ptcl.pPrev", PSYS_PRTI, "posPrev", 3, "distance", "XYZ"},
    {"ptcl.lum", PSYS_PRTI, "lum", 1, "percent", NULL},
    {"ptcl.rgb", PSYS_PRTI, "rgb", 3, "percent", "RGB"},
    {"collide.val", CODE('c', 'o', 'l', 'l'), "val", 1, NULL, NULL},
    {"collide.pos", CODE('c', 'o', 'l', 'l'), "pos", 3, "distance", "XYZ"},
    {"collide.norm", CODE('c', 'o', 'l', 'l'), "norm", 3, "float", "XYZ"},
    {"collide.count", CODE('c', 'o', 'l', 'l'), "count", 1, NULL, NULL},
    {"collide.time", CODE('c', 'o', 'l', 'l'), "time", 1, "time", NULL},
};

static const FeatureRow kSurface[] = {
    {"transform", CODE('X', 'F', 'R', 'M'), NULL, 9, NULL, NULL},
    {"particleSize", CODE('P', 'S', 'I', 'Z'), NULL, 1, NULL, NULL},
    {"particleDissolve", CODE('P', 'D', 'I', 'S'), NULL, 1, NULL, NULL},
};

/* The standard layout: name, floats, offset, mask bit of the sampled record. */
const PSysStandardFeature gPSysStandard[11] = {
    {"pos", 3, PV_POS, 1u << 0},          {"xfrm", 9, PV_XFRM, 1u << 1},
    {"id", 1, PV_ID, 1u << 2},            {"item", 1, PV_ITEM, 1u << 3},
    {"age", 1, PV_AGE, 1u << 4},          {"pathLength", 1, PV_PATHLENGTH, 1u << 5},
    {"size", 1, PV_SIZE, 1u << 6},        {"dissolve", 1, PV_DISSOLVE, 1u << 7},
    {"lum", 1, PV_LUM, 1u << 9},          {"rgb", 3, PV_RGB, 1u << 10},
    {"vel", 3, PV_VEL, 1u << 8},
};

/* A feature is held when its key names it already (defined by this unit before, or by
   another unit that lays out instance data). */
static int32_t Held(const FeatureRow *row) {
  const char *ident = VertexFeatureIdent(row->code, row->subName);
  if (!ident)
    return 0;
  const char *sub = VertexFeatureName(ident);
  return row->subName ? sub && !strcmp(sub, row->subName) : !sub;
}

static int32_t IsParticle(void *, const char *ident) { return VertexFeatureTestCategory(ident, "particle"); }

/* PSys_DefineFeatures: see psysint.h. */
void PSys_DefineFeatures(void) {
  for (const FeatureRow &row : kParticle) {
    if (!Held(&row))
      VertexFeatureDefine(row.name, row.code, row.subName, row.dimension, 0, "particle");
    const char *ident = VertexFeatureIdent(row.code, row.subName);
    if (row.valueType && ident && !strcmp(ident, row.name)) /* never another unit's feature */
      VertexFeatureSetTypes(ident, row.valueType, row.vectorType);
  }
  for (const FeatureRow &row : kSurface)
    if (!Held(&row))
      VertexFeatureDefine(row.name, row.code, NULL, row.dimension, 8, "surface");
  gPSys.features = VertexFeatureListCreate(IsParticle, NULL);
  if (!gPSys.features)
    CkptRecover(KXe_OUTOFMEMORY);
}

/* PSys_FreeFeatures: see psysint.h. */
void PSys_FreeFeatures(void) {
  if (gPSys.features)
    VertexFeatureListDestroy(gPSys.features);
  gPSys.features = NULL;
}

/*
** PVFAddStandardFeatures: adds the eleven standard 'prti' features to a
** "tableau.vertex" description in layout order; a failed add is raised.
*/
void PVFAddStandardFeatures(XObject vertex) {
  typedef KxResult (*AddFn)(XObject, uint32_t, const char *, int32_t *);
  static const char *const kOrder[11] = {"pos", "xfrm", "id",       "item", "age", "pathLength",
                                         "size", "dissolve", "lum", "rgb", "vel"};
  if (!vertex)
    CkptRecover(KXe_BADARG);
  for (const char *name : kOrder) {
    int32_t index = -1;
    const KxResult rc = XCOM_METHOD(vertex, TVERTEX_SLOT_ADD, AddFn)(vertex, PSYS_PRTI, name, &index);
    if (KX_FAILED(rc))
      CkptRecover(rc);
  }
}

/* PVFPackageCount: see psys.h. */
int32_t PVFPackageCount(void) { return gPSys.features ? 2 * VertexFeatureListCount(gPSys.features) : 0; }

/* PVFPackageByIndex: see psys.h. */
const char *PVFPackageByIndex(int32_t index, DString *out) {
  if (!out || index < 0 || index >= PVFPackageCount())
    return NULL;
  const char *ident = VertexFeatureListByIndex(gPSys.features, index / 2);
  return ident ? FeaturePkgName(ident, index & 1, out) : NULL;
}

/* PVFPackageList: see psys.h. */
void PVFPackageList(CineItem *item, Ord *out) {
  if (!out)
    return;
  out->count = 0;
  const int32_t n = item ? CineItemPackageCount(item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CinePackage *package = CineItemPackageByIndex(item, i);
    const char *ident = package ? FeaturePkgIdent(CinePackageName(package), NULL) : NULL;
    if (ident && VertexFeatureTestCategory(ident, "particle"))
      OrdAppend(out, package);
  }
}
