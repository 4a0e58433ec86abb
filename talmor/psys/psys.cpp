/*
** Start-up of particles and replicators: the "replicator" item type with
** its channels and tags, the type list of particle items, the "particle"
** graph, the particle vertex features and their list, the falloff and
** particle packets with their texture effects.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/texthint.h>

#include "talmor/ikxmesh.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/tblx.h"
#include "talmor/tsurf.h"
#include "psysint.h"

PSysGlobals gPSys;

static const TextHint kSources[] = {{0, "particle"},     {1, "surface"},        {2, "polygon"},
                                    {3, "singleVertex"}, {4, "polygonConnect"}, {-1, "=repli-source"},
                                    {0, NULL}};
static const TextHint kMinZero[] = {{0, "&min"}, {0, NULL}};

/* The channels of the "replicator" package, one row a channel (a vector one of three). */
typedef struct ReplicatorRow {
  const char *name, *type;
  double value;
  const TextHint *hints;
  int32_t vector; /* CINE_VEC_XYZ, or -1 */
} ReplicatorRow;

static const ReplicatorRow kRows[] = {
    {"seed", "integer", 401, NULL, -1},      {"posRand", "distance", 0, NULL, CINE_VEC_XYZ},
    {"rotRand", "angle", 0, NULL, CINE_VEC_XYZ}, {"sclRand", "percent", 0, NULL, CINE_VEC_XYZ},
    {"sclUniform", "boolean", 1, NULL, -1},  {"source", "integer", 1, kSources, -1},
    {"density", "percent", 1.0, NULL, -1},   {"dispDensity", "percent", 1.0, NULL, -1},
    {"rendMult", "float", 1.0, NULL, -1},    {"hierarchy", "boolean", 0, NULL, -1},
    {"timeOffset", "time", 0, NULL, -1},     {"timeRange", "time", 0, NULL, -1},
    {"useSrcXfrm", "boolean", 0, NULL, -1},  {"snapRot", "boolean", 0, NULL, -1},
    {"particleObj", "objref", 0, NULL, -1},  {"cacheObj", "objref", 0, NULL, -1},
    {"quantCount", "integer", 100, NULL, -1}, {"random1", "float", 0, NULL, -1},
    {"random2", "float", 0, NULL, -1},       {"random3", "float", 0, NULL, -1},
    {"random4", "float", 0, NULL, -1},       {"rendMultRad", "distance", 0.0, NULL, -1},
    {"baseScl", "percent", 1.0, kMinZero, -1},
};
enum { ROW_COUNT = sizeof kRows / sizeof kRows[0] };

static int32_t Whole(const char *type) { return !strcmp(type, "integer") || !strcmp(type, "boolean"); }

static void AddRow(const ReplicatorRow *row) {
  int32_t ok;
  if (!strcmp(row->type, "objref"))
    ok = CinePackageAddChannel("replicator", CINE_CHANNEL(row->name, 0, row->type), CINE_VALUETYPE(0, NULL),
                               (int)CINECHAN_INTERNAL, CINE_CHANNEL_END);
  else if (Whole(row->type))
    ok = CinePackageAddChannel("replicator", CINE_CHANNEL(row->name, 0, row->type),
                               CINE_DEFINT((int32_t)row->value), CINE_INTHINTS(row->hints, 0), CINE_CHANNEL_END);
  else if (row->vector >= 0)
    ok = CinePackageAddChannel("replicator", CINE_CHANNEL(row->name, 0, row->type), CINE_VECTOR(row->vector),
                               CINE_DEFAULT(row->value), CINE_CHANNEL_END);
  else
    ok = CinePackageAddChannel("replicator", CINE_CHANNEL(row->name, 0, row->type), CINE_DEFAULT(row->value),
                               CINE_USERHINTS(row->hints, 0), CINE_CHANNEL_END);
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/*
** The scene core keeps a package definition past a failed start: the rows
** finished whole are counted and the next start goes on from there.
*/
static size_t gRowsDefined;

static int32_t RecordsOf(size_t rows) {
  int32_t n = 0;
  for (size_t i = 0; i < rows; i++)
    n += kRows[i].vector == CINE_VEC_XYZ ? 3 : 1;
  return n;
}

static void DefineReplicator(void) {
  if (CinePackageDefineOnce("replicator"))
    gRowsDefined = 0;
  else if (CinePackageKeepChannels("replicator", RecordsOf(gRowsDefined)) != RecordsOf(gRowsDefined))
    CkptRecover(KXe_FAILED);
  for (; gRowsDefined < ROW_COUNT; gRowsDefined++)
    AddRow(&kRows[gRowsDefined]);
  const int32_t code = CineDefineType(0, 3, "replicator");
  if (code <= 0)
    CkptRecover(KXe_FAILED);
  CineTypeAddTag(code, "isMaskItem", ".");
  CineTypeAddTag(code, "pkg.replicator", "-");
  CineTypeAddTag(code, "readsParticles", "1");
  CineTypeAddTag(code, "package.useFeatures", "particle");
  gPSys.replicatorType = code;
}

static void FreeTypeList(void) {
  if (gPSys.particleItems)
    CineTypeListDestroy(gPSys.particleItems);
  gPSys.particleItems = NULL;
}

/* What the first start made, undone in reverse order (also by a start that fails). */
static void StopUnit(void) {
  PSys_FreeSurfGen();
  PSys_FreeSampleTypes();
  PSys_FreeReplicaMap();
  PSys_FreeFeatures();
  FreeTypeList();
  gPSys.replicatorType = 0;
}

/*
** PSysStartup: counted; the first call starts the mesh plug-in interfaces
** and the render meshes, then defines the replicator item type, the type
** list of particle items, the "particle" graph and the particle vertex
** features.  1; 0 when the first start failed: what it made is taken back
** (the units it started are stopped) and the count is 0 again.
*/
int32_t PSysStartup(void) {
  if (++gPSys.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gPSys.starts, 0);
  CkptStartUnit(IKxMeshStartup, IKxMeshShutdown);
  CkptStartUnit(IMeshStartup, IMeshShutdown);
  CkptStartUnit(TriSurfStartup, TriSurfShutdown);
  CkptArm0(0, StopUnit);
  gPSys.pitemIID = GUIDLookup(PSYS_PITEM_IID_TEXT);
  gPSys.attributesIID = GUIDLookup(ATTRIBUTES_IID_TEXT);
  gPSys.tsurfIID = GUIDLookup(TABLEAUSURFACE_IID_TEXT);
  gPSys.soupIID = GUIDLookup(TRIANGLESOUP_IID_TEXT);
  gPSys.tvertexIID = GUIDLookup(TVERTEX_IID_TEXT);
  gPSys.visitorIID = GUIDLookup("C8FCAD70-DDDF-499E-A03B-A08B906D3E53");
  DefineReplicator();
  gPSys.particleItems = CineTypeListIfcCreate(gPSys.pitemIID);
  CinemaGraphDefault("particle", CINE_GRAPH_ITEMS);
  PSys_DefineFeatures();
  PSys_DefineMeshParticles();
  PSys_DefineSampling();
  PSys_DefineParticleItems();
  PSys_DefineInstancing();
  PSys_DefineReplicaMap();
  PSys_DefineSampleTypes();
  PSys_DefineEnumerator();
  PSys_DefineFeaturePackages();
  PSys_DefineSurfGen();
  PSys_DefineFrames();
  /* Last: the modifiers stay defined until the action unit stops, and a next start finds any
     that a failed one left. */
  PSys_DefineReplicaCache();
  PSys_DefineRepObj();
  PSys_DefineSurfGenModifiers();
  PSys_DefineSimulation();
  CkptEnd();
  return 1;
}

/* PSysShutdown: the call that brings the count to 0 frees the unit's own records and stops
   the render meshes, then the mesh interfaces. */
void PSysShutdown(void) {
  if (gPSys.starts <= 0 || --gPSys.starts != 0)
    return;
  StopUnit();
  TriSurfShutdown();
  IMeshShutdown();
  IKxMeshShutdown();
}

/* PSysStartCount: see psys.h. */
int32_t PSysStartCount(void) { return gPSys.starts; }
