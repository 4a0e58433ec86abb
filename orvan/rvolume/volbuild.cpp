/*
** The volume element build: a volume, sprite, boolean or blob item turned
** into a VolumeElt over the shutter interval (channels, lights, surface,
** voxel and particle sources, transforms, bounds, the main primitive solid
** and the sprite clips), the element's particle primitives, and the free
** of the whole record.
**
** Ownership: the element owns what it copies or references (gradient
** copies, texture effects, the surface, voxel and particle objects, clip
** images, the per-worker light arrays and every primitive); VolumeEltFree
** releases each once.  The per-worker arrays have one slot per light for
** each render worker: the count is the render's worker count, or the
** processor count outside a render; a worker index past it gets no slots.
*/
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/image.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/polytest.h>
#include <talmor/iloc.h>
#include <talmor/mbin.h>

#include "orvan/rdriver.h"
#include "rvolume/rvolumeint.h"

// Looked up by FindVoxel through GUIDLookup; a null result there means that no voxel source can be
// attached.
#define VOXEL_IID_TEXT "A2B024D6-4D03-4FA0-B3CA-A7949D7F7B7A"

namespace {

const int32_t kLightType = 5, kGroupType = 1, kClipType = 2;

// The limits are tested low end first, and a NaN fails both tests and comes back unchanged.
double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

/* Channel reads by name: an item without the channel reads 0. */
struct Reader {
  CineEval *eval;
  CineItem *item;
  int32_t Index(const char *name) const { return CineItemLookupChannel(item, name); }
  double F(const char *name) const {
    const int32_t i = Index(name);
    return i >= 0 && eval ? CineEvalChannel(eval, item, i) : 0.0;
  }
  int32_t I(const char *name) const {
    const int32_t i = Index(name);
    return i >= 0 && eval ? CineEvalChannelInt(eval, item, i) : 0;
  }
  void *V(const char *name) const {
    const int32_t i = Index(name);
    return i >= 0 && eval ? CineEvalChannelVal(eval, item, i) : NULL;
  }
  // S and G hand back copies, so the element owns what these two return and VolumeEltFree releases
  // it. V returns the evaluated pointer itself, with no reference added.
  const char *S(const char *name) const { return StringCopy((const char *)V(name)); }
  GradStack *G(const char *name) const { return GradStackCopy((GradStack *)V(name)); }
};

// The type codes passed in are globals; a code of 0 or less matches nothing, so a type with no
// valid code is skipped instead of being tested.
int32_t IsType(CineItem *item, int32_t code) { return code > 0 && CineItemTestType(item, code); }

// Values go in as the channels give them. The range limits are applied near the end of
// VolumeEltBuild, so code that runs before that point sees raw numbers. The material and input
// names and the gradients are owned copies.
void ReadVolume(VolumeElt *e, const Reader &r) {
  e->kind = VOLKIND_VOLUME;
  e->geoType = r.I("geoType");
  e->radius = r.F("radius"), e->height = r.F("height"), e->falloff = r.F("falloff");
  e->renderMode = r.I("renderMode"), e->renderQuality = r.I("renderQuality");
  e->shadowMode = r.I("shadowMode"), e->shadowQuality = r.I("shadowQuality");
  e->removeSrf = r.I("removeSrf");
  e->randomSeed = r.I("randomSeed"), e->density = r.F("density"), e->useXfrm = r.I("useXfrm");
  e->sizeRand = r.F("sizeRand"), e->texAmplitude = (float)r.F("texAmplitude");
  e->level = r.F("level"), e->offset = r.I("offset");
  e->stride = r.F("stride"), e->shadOpacity = r.F("shadOpacity"), e->nearClip = r.F("nearClip");
  e->scattering = r.F("scattering"), e->phaseFwd = r.F("phaseFwd");
  e->allLights = r.I("allLights"), e->ambient = r.F("ambient"), e->htexMode = r.I("htexMode");
  e->srfRad = r.F("srfRad");
  e->ambCol[0] = r.F("ambCol.R"), e->ambCol[1] = r.F("ambCol.G"), e->ambCol[2] = r.F("ambCol.B");
  e->densityScaleOn = r.I("densityScale");
  e->glDisplay = r.I("glDisplay");
  e->textureFX = r.I("textureFX"), e->fxSpeed = (float)r.F("fxSpeed");
  e->texScale = (float)r.F("texScale"), e->align = r.I("align"), e->stretch = r.F("stretch");
  e->useSrf = r.I("useSrf");
  e->material = r.S("material");
  e->sizeInput = r.S("sizeInput"), e->sizeGrad = r.G("sizeGrad");
  e->densInput = r.S("densInput"), e->densGrad = r.G("densGrad");
  e->rgbaInput = r.S("rgbaInput");
}

void ReadSprite(VolumeElt *e, const Reader &r) {
  e->kind = VOLKIND_SPRITE;
  // The kind is recorded twice, as e->kind and as a bit in kindFlags; the two have to agree, since
  // the rest of the build branches on e->kind.
  e->kindFlags |= VOLf_SPRITE;
  e->geoType = VOLGEO_SPHERE;
  e->radius = r.F("radius"), e->falloff = r.F("falloff");
  e->renderMode = 2;
  e->randomSeed = r.I("randomSeed"), e->density = r.F("density"), e->useXfrm = r.I("useXfrm");
  e->sizeRand = r.F("sizeRand"), e->texAmplitude = (float)r.F("texAmplitude");
  // Sprites and blobs take this from "texOffset", whereas ReadVolume takes the same field from
  // "offset".
  e->level = r.F("level"), e->offset = r.I("texOffset");
  // These have no channel here and get fixed values. The zero nearClip does not last:
  // VolumeEltBuild raises it to its 0.001 minimum.
  e->stride = 1.0, e->shadOpacity = 0.0, e->nearClip = 0.0;
  e->scattering = r.F("scattering"), e->phaseFwd = r.F("phaseFwd");
  e->glDisplay = r.I("glDisplay");
  e->textureFX = r.I("textureFX"), e->fxSpeed = (float)r.F("fxSpeed");
  e->texScale = (float)r.F("texScale"), e->align = r.I("align"), e->stretch = r.F("stretch");
  e->slices = r.I("slices"), e->lumDens = r.I("lumDens"), e->posOffset = (float)r.F("posOffset");
  e->billboard = r.I("billboard"), e->simpleShade = r.I("simpleShade");
  e->material = r.S("material");
  e->sizeInput = r.S("sizeInput"), e->sizeGrad = r.G("sizeGrad");
  e->rgbaInput = r.S("rgbaInput");
}

void ReadBoolean(VolumeElt *e, const Reader &r) {
  e->kind = VOLKIND_BOOLEAN;
  e->kindFlags |= VOLf_BOOLEAN;
  e->geoType = r.I("geoType");
  // With falloff fixed at 0.5, the bias worked out later in VolumeEltBuild is 1 - 0.5 = 0.5 for a
  // boolean.
  e->radius = r.F("radius"), e->height = r.F("height"), e->falloff = 0.5;
  e->removeSrf = 1;
  e->sizeRand = r.F("sizeRand");
  e->glDisplay = r.I("glDisplay");
  e->useSrf = r.I("useSrf");
  e->localShader = r.I("localShader");
}

void ReadBlob(VolumeElt *e, const Reader &r) {
  e->kind = VOLKIND_BLOB;
  e->kindFlags |= VOLf_BLOB;
  e->geoType = VOLGEO_SPHERE;
  e->radius = r.F("radius");
  e->renderMode = r.I("renderMode"), e->renderQuality = r.I("renderQuality");
  e->randomSeed = r.I("randomSeed"), e->useXfrm = r.I("useXfrm");
  e->sizeRand = r.F("sizeRand"), e->texAmplitude = (float)r.F("texAmplitude");
  // The channel runs opposite to the field: a channel level of 0.3 is stored as 0.7. The clamp
  // keeps the result off both ends, so 0 gives 0.9999 and 1 gives 0.0001.
  e->level = Clamp(1.0 - r.F("level"), 0.0001, 0.9999), e->offset = r.I("texOffset");
  e->glDisplay = r.I("glDisplay");
  e->stretch = r.F("stretch");
  // A blob has no align channel: any nonzero stretch turns alignment on, because the stretch in
  // VolumeEltAddParticle is applied inside the align branch.
  e->align = e->stretch != 0.0;
  e->material = r.S("material");
  e->sizeInput = r.S("sizeInput"), e->sizeGrad = r.G("sizeGrad");
}

/* The rgbaGrad components as four stacks. */
void ReadColorGradients(VolumeElt *e, const Reader &r) {
  static const char *const kNames[4] = {"rgbaGrad.R", "rgbaGrad.G", "rgbaGrad.B", "rgbaGrad.A"};
  for (int k = 0; k < 4; k++)
    e->rgbaGrad[k] = r.G(kNames[k]);
}

// A null or empty name selects "particleAge", so an item whose input channel is absent or blank
// still asks for an effect by a usable name.
XObject Effect(const char *name) { return TextureEffectAllocate(name && *name ? name : "particleAge"); }

// Links after the first are ignored. A graph that does not exist and an item without links both
// give NULL, so callers need a single test.
CineItem *FirstLink(CineItem *item, const char *graph) {
  CinemaGraph *g = CinemaGraphLookup(CineItemContext(item), graph);
  HyGraph *hg = g ? CinemaGraphHyGraph(g) : NULL;
  return hg && HyGraphFwdCount(hg, item) > 0 ? (CineItem *)HyGraphFwdByIndex(hg, item, 0) : NULL;
}

// The result is at least 1, since it sizes the per-worker arrays; sysconf may return -1 when the
// count is not available, and that case falls back to 1.
int32_t WorkerCount(void) {
  const int32_t workers = RenderWorkerCount();
  if (workers > 0)
    return workers;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? (int32_t)cpus : 1;
}

void AddLight(VolumeElt *e, CineItem *light) {
  // The list is made on the first light, so a null e->lights means that none was found. It holds
  // plain item pointers: VolumeEltFree frees the list but releases no light.
  if (!e->lights) {
    e->lights = (Ord *)StdAlloc(sizeof(Ord));
    OrdInit(e->lights);
  }
  OrdAppend(e->lights, light);
}

/* The lights a volume is lit by: every light, or its light link's light or the light members
   (not the children) of the group it links to. */
void FindLights(VolumeElt *e) {
  Cinema *scene = CineItemContext(e->item);
  const int32_t every = e->kind == VOLKIND_SPRITE || (e->kind == VOLKIND_VOLUME && e->allLights);
  if (every) {
    for (int32_t i = 0, n = CineItemCount(scene, kLightType); i < n; i++)
      AddLight(e, CineItemByIndex(scene, kLightType, i));
  } else if (e->kind == VOLKIND_VOLUME) {
    CineItem *target = FirstLink(e->item, "volumeLight");
    if (target && CineItemTestType(target, kLightType)) {
      AddLight(e, target);
    } else if (target && CineItemTestType(target, kGroupType)) {
      for (int32_t i = 0, n = GroupMemberItemTypeCount(target, kLightType, 1, -1, 0); i < n; i++)
        AddLight(e, GroupMemberItemTypeByIndex(target, kLightType, 1, -1, 0, i));
    }
  }
  // Without lights there is no scratch table either, and VolumeEltWorkerScratch returns NULL for
  // any worker.
  if (!e->lights || e->lights->count == 0)
    return;
  // One pointer slot per light for each worker: 3 lights and 8 workers give 8 arrays of 3
  // pointers. VolumeEltFree works out the same size again from lights->count, so the light list
  // must keep its length once these arrays exist.
  const size_t perWorker = (size_t)e->lights->count * sizeof(void *);
  e->lightScratch = (void ***)StdAlloc((size_t)e->workerCount * sizeof(void **));
  for (int32_t w = 0; w < e->workerCount; w++)
    e->lightScratch[w] = (void **)StdAlloc(perWorker);
}

/* The tableauSurface interfaces of the evaluated surface's sub-elements. */
void FindSurface(VolumeElt *e, CineEval *start) {
  CineItem *surface = FirstLink(e->item, "volumeSurf");
  if (!surface)
    return;
  XObject eval = CineItemGetEvalSurface(surface, start);
  if (!eval)
    return;
  // Stored at once, before anything else is allocated, so that VolumeEltFree releases it if a
  // later step raises.
  e->evalSurface = eval;
  e->surfaceItem = surface;
  e->surfaces = (Ord *)StdAlloc(sizeof(Ord));
  OrdInit(e->surfaces);
  int32_t count = 0;
  // A failed count is treated as zero sub-elements; the evaluated surface is still kept and still
  // supplies the bound.
  if (TBX_CALL(TBXSURFACE, TbxSurface, eval, Count)(eval, &count) != 0)
    count = 0;
  const GUID *iid = GUIDLookup(TABLEAUSURFACE_IID_TEXT);
  for (int32_t i = 0; i < count; i++) {
    XObject sub = NULL;
    if (TBX_CALL(TBXSURFACE, TbxSurface, eval, ByIndex)(eval, i, &sub) != 0 || !sub)
      continue;
    XObject ifc = XObjectQuery(sub, iid);
    // The query result carries its own reference, so the sub-element can be let go here whether or
    // not it has the interface. The list keeps the interfaces, and VolumeEltFree releases them one
    // by one.
    XObjectRelease(sub);
    if (ifc)
      OrdAppend(e->surfaces, ifc);
  }
  e->replicator = ReplicatorFromSource(surface, 0);
}

// The object comes by one of two routes. If the item type has the "volumeVoxel.channel" tag, the
// tag names a channel whose value is queried for the interface; otherwise the item itself is
// asked. When the tag is present but the channel yields nothing, the item is not tried as a second
// choice.
void FindVoxel(VolumeElt *e, CineEval *start) {
  CineItem *voxel = FirstLink(e->item, "volumeVoxel");
  if (!voxel)
    return;
  const GUID *iid = GUIDLookup(VOXEL_IID_TEXT);
  if (!iid)
    return;
  const char *channel = CineTypeGetTag(CineItemType(voxel), "volumeVoxel.channel", 1);
  XObject ifc = NULL;
  if (channel) {
    const int32_t index = CineItemLookupChannel(voxel, channel);
    XObject value = index >= 0 && start ? (XObject)CineEvalChannelVal(start, voxel, index) : NULL;
    ifc = value ? XObjectQuery(value, iid) : NULL;
  } else {
    ifc = CineItemInterface(voxel, iid);
  }
  if (!ifc)
    return;
  e->voxel = ifc;
  e->voxelItem = voxel;
}

/* The rotation turning +Z onto the direction v, composed onto m (m = R m). */
void AlignTo(Matrix *m, const Vector *v) {
  const double len = sqrt(v->x * v->x + v->y * v->y + v->z * v->z);
  // A zero vector has no direction, so m stays as it is and the division below is avoided.
  if (len <= 0.0)
    return;
  const double from[3] = {0, 0, 1}, to[3] = {v->x / len, v->y / len, v->z / len};
  Matrix r;
  MatrixVectorRotation(&r, from, to);
  MatrixCompose(m, &r);
}

// Sets the transform, position, velocity, shutter and density scale. Must follow FindSurface and
// the particle source lookup, because both change which transform is used and whether the element
// is aligned.
void Placement(VolumeElt *e, CineEval *start, CineEval *end) {
  // An element with a linked surface sits where the surface item is, not where the volume item is.
  CineItem *place = e->surfaceItem ? e->surfaceItem : e->item;
  Vector p1;
  XfrmWorldTransform3Off(start, place, &e->xfrm, &e->position);
  // Velocity is a displacement over the interval, not a rate: x going from 1 at start to 3 at end
  // gives 2. With no end evaluation both positions come from start and the velocity is zero.
  XfrmWorldPosition(end ? end : start, place, &p1);
  e->velocity.x = p1.x - e->position.x, e->velocity.y = p1.y - e->position.y;
  e->velocity.z = p1.z - e->position.z;
  // The 0.5 stays unless the render camera has both channels and its motionBlur is on.
  // VolumeEltAddParticle scales particle velocities by this value.
  e->shutter = 0.5;
  CineItem *camera = RenderCamera(CineItemContext(e->item), start);
  if (camera) {
    const int32_t blur = CineItemLookupChannel(camera, "motionBlur");
    const int32_t len = CineItemLookupChannel(camera, "blurLen");
    if (blur >= 0 && len >= 0 && CineEvalChannelInt(start, camera, blur))
      e->shutter = CineEvalChannel(start, camera, len);
  }
  const int32_t moving = e->velocity.x != 0 || e->velocity.y != 0 || e->velocity.z != 0;
  // With a particle source, its transform is kept apart from the element's, since
  // VolumeEltAddParticle places particles by the source and orients them by e->xfrm. The element
  // itself is then not turned along its motion, and neither is one placed by a surface.
  if (e->particleSource) {
    XfrmWorldTransform3Off(start, e->particleSource, &e->sourceXfrm, &e->sourcePosition);
  } else if (e->align && moving && !e->surfaceItem) {
    AlignTo(&e->xfrm, &e->velocity);
  }
  // Taken after the alignment above, so that ixfrm belongs to the final xfrm.
  e->ixfrm = e->xfrm;
  MatrixTranspose(&e->ixfrm);
  if (e->densityScaleOn) {
    // Measures how long a unit diagonal becomes under xfrm. A uniform scale of 2 gives 2; scales
    // of 1, 1 and 2 give sqrt((1 + 1 + 4) / 3), about 1.41.
    const double k = 1.0 / sqrt(3.0);
    Vector in = {k, k, k}, out;
    MatrixMultiply(&out, &e->xfrm, &in);
    e->densityScale = sqrt(out.x * out.x + out.y * out.y + out.z * out.z);
  } else {
    e->densityScale = 1.0;
  }
  if (DBtest("volume") > 0 && e->motion) {
    DBprintf("Volume item position = {%lf, %lf, %lf} \n", e->position.x, e->position.y,
             e->position.z);
    for (int c = 0; c < 3; c++)
      DBprintf(c == 0 ? "Volume item xfrm = {%lf, %lf, %lf} \n" : "                  {%lf, %lf, %lf} \n",
               e->xfrm.m[0][c], e->xfrm.m[1][c], e->xfrm.m[2][c]);
  }
}

/* The local box (min x, y, z, max x, y, z) and the half sizes. */
void LocalBox(VolumeElt *e, double box[6]) {
  const double r = e->radius;
  if (e->geoType == VOLGEO_CYLINDER) {
    const double h = e->height / 2;
    const double b[6] = {-r, -r, -h, r, r, h};
    memcpy(box, b, sizeof b);
    // For a cylinder the three numbers are radius, low z and high z, the order in which
    // VolumePrimCreate hands them to PCylinderSetSize. Radius 1 and height 4 give 1, -2, 2, so the
    // second entry is negative by design of the layout.
    e->halfSize[0] = r, e->halfSize[1] = -h, e->halfSize[2] = h;
  } else {
    const double b[6] = {-r, -r, -r, r, r, r};
    memcpy(box, b, sizeof b);
    e->halfSize[0] = e->halfSize[1] = e->halfSize[2] = r;
  }
  if (!e->evalSurface)
    return;
  BBox bound;
  memset(&bound, 0, sizeof bound);
  // If the surface gives no bound, the box of the geometric shape filled in above remains in use.
  if (TBX_CALL(TBXSURFACE, TbxSurface, e->evalSurface, Bound)(e->evalSurface, &bound) == 0) {
    box[0] = bound.minimum[0], box[1] = bound.minimum[1], box[2] = bound.minimum[2];
    box[3] = bound.maximum[0], box[4] = bound.maximum[1], box[5] = bound.maximum[2];
  }
  // Set to 1 for a surface element whether or not the bound call succeeded, so the solid's size no
  // longer follows radius or height.
  e->halfSize[0] = e->halfSize[1] = e->halfSize[2] = 1.0;
  if (DBtest("volume") > 0)
    DBprintf(" -> Surface bbox[] = {%lf, %lf, %lf}, {%lf, %lf, %lf}, disp = %lf \n", box[0],
             box[1], box[2], box[3], box[4], box[5], 0.0);
}

struct ReplicaBox {
  BBox box;
  int32_t any;
};

int32_t ReplicaVisit(void *data, const Vector *position, const Matrix *, const ReplicaInfo *,
                     CineItem *) {
  ReplicaBox *r = (ReplicaBox *)data;
  // The first position has to initialise the box, not expand it, or the zeroed box would pull the
  // origin in. WorldBox seeds the box itself and sets any beforehand.
  if (!r->any)
    BBoxInit(&r->box, position);
  else
    BBoxExpand(&r->box, position);
  r->any = 1;
  return 0;
}

/* The world box of the local box's corners. */
void WorldBox(VolumeElt *e, const double local[6], BBox *world, CineEval *start) {
  for (int k = 0; k < 8; k++) {
    // The three bits of k choose minimum or maximum per axis: k = 5 takes maximum x, minimum y and
    // maximum z. All eight corners are needed, because after a rotation any of them may be an
    // extreme.
    Vector c = {local[(k & 1) ? 3 : 0], local[(k & 2) ? 4 : 1], local[(k & 4) ? 5 : 2]}, w;
    MatrixMultiply(&w, &e->xfrm, &c);
    w.x += e->position.x, w.y += e->position.y, w.z += e->position.z;
    if (k == 0)
      BBoxInit(world, &w);
    else
      BBoxExpand(world, &w);
  }
  if (DBtest("volume") > 0)
    DBprintf("Volume Item (%s) bbox[] = {%lf, %lf, %lf}, {%lf, %lf, %lf} \n",
             CineItemUniqueName(e->item), world->minimum[0], world->minimum[1], world->minimum[2], world->maximum[0],
             world->maximum[1], world->maximum[2]);
  if (!e->replicator || !start)
    return;
  ReplicaBox r;
  memset(&r, 0, sizeof r);
  // Starting from the element's own position keeps that place inside the box even when the
  // enumeration visits nothing.
  BBoxInit(&r.box, &e->position);
  r.any = 1;
  ReplicatorEnumerate(e->replicator, start, 0, ReplicaVisit, &r, NULL);
  // The box of replica positions is widened by half the element's size on each side. With an
  // element 2 wide and replicas from x = 0 to x = 10, the result runs from -1 to 11. The half
  // sizes are saved first because the next lines overwrite world.
  const double hx = (world->maximum[0] - world->minimum[0]) / 2, hy = (world->maximum[1] - world->minimum[1]) / 2,
               hz = (world->maximum[2] - world->minimum[2]) / 2;
  world->minimum[0] = r.box.minimum[0] - hx, world->minimum[1] = r.box.minimum[1] - hy, world->minimum[2] = r.box.minimum[2] - hz;
  world->maximum[0] = r.box.maximum[0] + hx, world->maximum[1] = r.box.maximum[1] + hy, world->maximum[2] = r.box.maximum[2] + hz;
  e->replicaBox = 1;
}

int32_t PrimitiveType(int32_t geoType) {
  switch (geoType) {
    case VOLGEO_SPHERE:
    case VOLGEO_CUMULUS:
      return PRIM_SPHERE;
    case VOLGEO_CUBE:
      return PRIM_CUBE;
    case VOLGEO_CYLINDER:
      return PRIM_CYLINDER;
    // For any other shape the type is 0, and VolumePrimCreate then calls no size setter and leaves
    // p->size alone.
    default:
      return 0;
  }
}

// Must match the signature of the method at index 5 of the voxel interface, since XCOM_METHOD
// calls that entry through this type. The box is three minima followed by three maxima.
typedef KxResult (*VoxelBoundFunc)(XObject self, float box[6]);

/* A voxel source replaces the main primitive by a cube over its bound. */
void VoxelPrimitive(VolumeElt *e, CineEval *start, const float color[3]) {
  float b[6] = {0, 0, 0, 0, 0, 0};
  XCOM_METHOD(e->voxel, 5, VoxelBoundFunc)(e->voxel, b);
  Matrix4Ident(&e->voxelXfrm);
  Matrix4Ident(&e->voxelXfrmCopy);
  Matrix4Ident(&e->voxelIXfrm);
  if (start) {
    Matrix4 own;
    XfrmWorldTransform4(start, e->voxelItem, &e->voxelXfrm);
    XfrmWorldTransform4(start, e->item, &own);
    // Joins the voxel item's world transform with the volume item's, and the eight corners below
    // go through the combined matrix.
    Matrix4Compose(&e->voxelXfrm, &own);
    BBox box;
    for (int k = 0; k < 8; k++) {
      Vector c = {b[(k & 1) ? 3 : 0], b[(k & 2) ? 4 : 1], b[(k & 4) ? 5 : 2]}, w;
      Matrix4Multiply(&w, &e->voxelXfrm, &c);
      if (k == 0)
        BBoxInit(&box, &w);
      else
        BBoxExpand(&box, &w);
    }
    b[0] = (float)box.minimum[0], b[1] = (float)box.minimum[1], b[2] = (float)box.minimum[2];
    b[3] = (float)box.maximum[0], b[4] = (float)box.maximum[1], b[5] = (float)box.maximum[2];
    e->voxelXfrmCopy = e->voxelXfrm;
    e->voxelIXfrm = e->voxelXfrm;
    // A matrix that cannot be inverted gives the identity, so voxelIXfrm never holds the remains
    // of a failed inversion.
    if (!Matrix4Invert(&e->voxelIXfrm))
      Matrix4Ident(&e->voxelIXfrm);
  }
  // Overwrites the bound that VolumeEltBuild had already widened by the velocity.
  memcpy(e->bound, b, sizeof b);
  const double half[3] = {(b[3] - b[0]) / 2.0, (b[4] - b[1]) / 2.0, (b[5] - b[2]) / 2.0};
  const Vector centre = {(b[0] + b[3]) / 2.0, (b[1] + b[4]) / 2.0, (b[2] + b[5]) / 2.0};
  const VolumePrim *old = e->mainPrim;
  // Read before the old primitive is destroyed. The random value is carried over and not drawn
  // again, which leaves the element's random sequence where it was.
  const float time = old->time, random = old->random;
  VolumePrimDestroy(e->mainPrim);
  // Cleared before the new one is created: if that call raises, the armed VolumeEltFree would
  // otherwise destroy the old primitive a second time.
  e->mainPrim = NULL;
  e->primType = PRIM_CUBE;
  e->mainPrim = VolumePrimCreate(e->item, PRIM_CUBE, half, &centre, &e->velocity, &e->xfrm,
                                 (float)Clamp(e->dissolve, 0, 1), time, 0.0f, random, color);
}

void ClipRecord(VolumeElt *e, CineItem *clip, CineEval *start) {
  // Counted before it is filled, so a raise further down still has VolumeEltFree release what this
  // record already holds.
  VolumeClip *c = &e->clips[e->clipCount++];
  c->item = clip;
  const int32_t stack = CineItemLookupChannel(clip, "imageStack");
  void *value = stack >= 0 && start ? CineEvalChannelVal(start, clip, stack) : NULL;
  Image image = value ? ImageStackBaseImage(EvalStackExoExtract(value)) : NULL;
  if (image) {
    c->image = image; /* the stack's result: our reference */
    ImageGetSize(image, &c->width, &c->height);
  }
  // The four range gradients are read from consecutive channels beginning at colorRange.R. An item
  // without that channel, or a build without start, leaves them unset.
  const int32_t range = CineItemLookupChannel(clip, "colorRange.R");
  for (int k = 0; range >= 0 && start && k < 4; k++)
    c->range[k] = GradStackCopy((GradStack *)CineEvalChannelVal(start, clip, range + k));
}

/* A sprite's images: the clip its texture-layer link names, or the clip members (not the
   children) of the group it names, in member order. */
void SpriteClips(VolumeElt *e, CineEval *start) {
  CineItem *link = FirstLink(e->item, "shadeLoc");
  if (!link)
    return;
  int32_t count = 0;
  if (CineItemTestType(link, kClipType))
    count = 1;
  else if (CineItemTestType(link, kGroupType))
    count = GroupMemberItemTypeCount(link, kClipType, 1, -1, 0);
  if (count <= 0)
    return;
  e->clips = (VolumeClip *)StdAlloc((size_t)count * sizeof(VolumeClip));
  if (CineItemTestType(link, kClipType))
    ClipRecord(e, link, start);
  else
    for (int32_t i = 0; i < count; i++)
      ClipRecord(e, GroupMemberItemTypeByIndex(link, kClipType, 1, -1, 0, i), start);
}

// Fits VolumeEltFree to the untyped cleanup signature that CkptArm1 takes.
void EltFreeArm(void *e) { VolumeEltFree((VolumeElt *)e); }

// Two cleanups for a primitive. The first returns just the record and is armed inside
// VolumePrimCreate; the second destroys the solid as well and is armed by VolumeEltAddParticle
// once it has a finished primitive.
void PrimFreeArm(void *p) { FreeHeap(p, sizeof(VolumePrim)); }
void PrimDestroyArm(void *p) { VolumePrimDestroy((VolumePrim *)p); }

void ReleaseObject(XObject o) {
  if (o)
    XObjectRelease(o);
}

void FreePrimVisit(void *, void *element) { VolumePrimDestroy((VolumePrim *)element); }

// Gives the tree the box stored in the primitive and leaves the supplied buffer unused, so box
// must be filled in before the primitive is added.
float *PrimBounds(void *, const void *element, float *) {
  return ((VolumePrim *)element)->box;
}

}  // namespace

/*
** VolumePrimCreate: a primitive of the solid type with the record as the
** solid's data.  Raises 0x80000002 (nothing kept).
*/
VolumePrim *VolumePrimCreate(CineItem *item, int32_t type, const double size[3],
                             const Vector *position, const Vector *velocity, const Matrix *xfrm,
                             float dissolve, float time, float third, float random,
                             const float color[3]) {
  // The nonzero branch is the raise path: the armed cleanup is dealt with, the error is passed on,
  // and the NULL after it just satisfies the return type.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VolumePrim *p = (VolumePrim *)StdAlloc(sizeof *p);
  CkptArm1(0, PrimFreeArm, p);
  PrimObj *solid = PrimObjCreate(type, p);
  p->solid = solid;
  // A copy, since the cone and cylinder case replaces it and the caller's matrix must stay as it
  // was.
  Matrix m = *xfrm;
  switch (type) {
    case PRIM_SPHERE:
      PSphereSetSize(solid, size[0], size[1], size[2]);
      p->size = (float)size[0];
      break;
    case PRIM_CUBE:
      PCubeSetSize(solid, size[0], size[1], size[2]);
      p->size = (float)size[0];
      break;
    case PRIM_CONE:
    case PRIM_CYLINDER: {
      // Cones and cylinders get a half turn in their own space before the caller's transform.
      // MatrixCompose applies its second argument after the first, so flip has to be the starting
      // matrix.
      Matrix flip;
      MatrixIdent(&flip);
      MatrixRotate(&flip, M_PI, 1);
      m = flip;
      MatrixCompose(&m, xfrm);
      // A cone takes half of size[0], where a cylinder takes it whole; the other two values pass
      // through alike.
      if (type == PRIM_CONE)
        PConeSetSize(solid, size[0] / 2, size[1], size[2]);
      else
        PCylinderSetSize(solid, size[0], size[1], size[2]);
      // Here the size on record is the third entry, the high z for a cylinder, whereas spheres and
      // cubes record the first.
      p->size = (float)size[2];
      break;
    }
    default:
      break;
  }
  PrimObjSetPos(solid, position);
  PrimObjSetVel(solid, velocity);
  PrimObjSetXfrm(solid, &m);
  // Taken after size, position, velocity and transform are set, because the box is that of the
  // placed solid.
  memcpy(p->box, PrimObjBBox(solid), sizeof p->box);
  p->item = item;
  p->dissolve = dissolve, p->time = time, p->third = third, p->random = random;
  memcpy(p->color, color, sizeof p->color);
  CkptEnd();
  return p;
}

/* VolumePrimDestroy: the solid and the record; null does nothing. */
void VolumePrimDestroy(VolumePrim *prim) {
  if (!prim)
    return;
  PrimObjDestroy(prim->solid);
  FreeHeap(prim, sizeof *prim);
}

/* VolumeEltWorkerScratch: see rvolumeint.h. */
void **VolumeEltWorkerScratch(VolumeElt *elt, int32_t worker) {
  // A worker index outside the table gives NULL, as does an element without lights, so callers
  // must test the result before use.
  if (!elt || !elt->lightScratch || worker < 0 || worker >= elt->workerCount)
    return NULL;
  return elt->lightScratch[worker];
}

/* VolumeEltFree: everything the element owns, in its order, then the record. */
void VolumeEltFree(VolumeElt *e) {
  if (!e)
    return;
  for (int32_t i = 0; i < e->clipCount; i++) {
    ReleaseObject(e->clips[i].image);
    for (int k = 0; k < 4; k++)
      GradStackRelease(e->clips[i].range[k]);
  }
  if (e->clips)
    FreeHeap(e->clips, (size_t)e->clipCount * sizeof(VolumeClip));
  ReleaseObject(e->evalSurface);
  ReleaseObject(e->voxel);
  VolumePrimDestroy(e->mainPrim);
  ReleaseObject(e->particleObject);
  if (e->lightScratch) {
    // The array size depends on lights->count, so the scratch has to go before the light list is
    // freed below.
    const size_t perWorker = (size_t)e->lights->count * sizeof(void *);
    for (int32_t w = 0; w < e->workerCount; w++)
      if (e->lightScratch[w])
        FreeHeap(e->lightScratch[w], perWorker);
    FreeHeap(e->lightScratch, (size_t)e->workerCount * sizeof(void **));
  }
  // The interfaces are released while the list still exists; the loop further down frees the list
  // storage alone.
  for (uint32_t i = 0; e->surfaces && i < e->surfaces->count; i++)
    XObjectRelease((XObject)e->surfaces->elements[i]);
  for (int k = 0; k < 4; k++)
    GradStackRelease(e->rgbaGrad[k]);
  GradStackRelease(e->sizeGrad);
  GradStackRelease(e->densGrad);
  ReleaseObject(e->sizeEffect);
  ReleaseObject(e->densEffect);
  ReleaseObject(e->rgbaEffect);
  // For all three lists this frees the array and its header, not the elements. Lights and matched
  // entries are left untouched.
  Ord *lists[3] = {e->surfaces, e->lights, e->matched};
  for (Ord *o : lists) {
    if (!o)
      continue;
    OrdFree(o);
    FreeHeap(o, sizeof(Ord));
  }
  if (e->prims) {
    BoxTreeFreeNode(e->prims, &e->prims->root, FreePrimVisit);
    for (void *p = e->prims->root.elements; p;) {
      // The link lives inside the record, so it is read before the record is freed.
      void *next = ((VolumePrim *)p)->link;
      VolumePrimDestroy((VolumePrim *)p);
      p = next;
    }
    // The primitives just destroyed must not be reachable from the root when the tree itself is
    // taken down.
    e->prims->root.elements = NULL;
    BoxTreeDestroy(e->prims);
  }
  StringFree((char *)e->material);
  StringFree((char *)e->sizeInput);
  StringFree((char *)e->densInput);
  StringFree((char *)e->rgbaInput);
  FreeHeap(e, sizeof *e);
}

/* VolumeEltBuild: the element of the item over the shutter; raises (nothing kept). */
VolumeElt *VolumeEltBuild(CineEval *start, CineEval *end, CineItem *item) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The readers set just the fields of their own kind, and later code tests the others for zero or
  // null, so this record depends on starting out zeroed.
  VolumeElt *e = (VolumeElt *)StdAlloc(sizeof *e);
  CkptArm1(0, EltFreeArm, e);
  e->item = item;
  e->workerCount = WorkerCount();
  // Compares the two evaluation pointers, not their times: passing the same evaluation twice means
  // no motion. VoxelPrimitive runs only when this is set.
  e->motion = start != end;
  const Reader r = {start, item};
  // An item of none of the four types passes through with no channels read and, below, no texture
  // effects.
  if (IsType(item, gVolumeType))
    ReadVolume(e, r), ReadColorGradients(e, r);
  else if (IsType(item, gSpriteType))
    ReadSprite(e, r), ReadColorGradients(e, r);
  else if (IsType(item, gRenderBoolType))
    ReadBoolean(e, r);
  else if (IsType(item, gBlobType))
    ReadBlob(e, r);
  e->dissolve = start ? CineEvalChannel(start, item, VCH_DISSOLVE) : 0.0;
  e->stepMin = 6;
  // The effects are created from the input names, so the channels must have been read by now.
  if (e->kind == VOLKIND_VOLUME || e->kind == VOLKIND_SPRITE || e->kind == VOLKIND_BLOB)
    e->sizeEffect = Effect(e->sizeInput);
  if (e->kind == VOLKIND_VOLUME || e->kind == VOLKIND_SPRITE)
    e->rgbaEffect = Effect(e->rgbaInput);
  if (e->kind == VOLKIND_VOLUME)
    e->densEffect = Effect(e->densInput);
  FindLights(e);
  e->particleSource = ReplicatorParticle(item);
  if (e->particleSource) {
    const int32_t obj = CineItemLookupChannel(item, "particleObj");
    XObject value = obj >= 0 && start ? (XObject)CineEvalChannelVal(start, item, obj) : NULL;
    // The channel value is borrowed, so a reference of our own is added to balance the release in
    // VolumeEltFree.
    if (value)
      e->particleObject = XObjectAddRef(value);
  }
  if (e->useSrf)
    FindSurface(e, start);
  FindVoxel(e, start);
  // Identity defaults for a build without start, where Placement is skipped and WorldBox and the
  // main primitive still need a valid transform.
  MatrixIdent(&e->xfrm);
  MatrixIdent(&e->ixfrm);
  e->densityScale = 1.0;
  if (start)
    Placement(e, start, end);
  double local[6];
  LocalBox(e, local);
  BBox world;
  WorldBox(e, local, &world, start);
  e->primType = PrimitiveType(e->geoType);
  // Clamped here, ahead of the other limits, because the main primitive created next stores the
  // value.
  e->dissolve = Clamp(e->dissolve, 0.0, 1.0);
  const float white[3] = {1, 1, 1};
  // Each draw advances e->randomSeed, and VolumeEltAddParticle goes on from the same seed, so an
  // added or dropped draw here changes the numbers that later particles receive.
  const float random = NextRandom(&e->randomSeed);
  e->mainPrim = VolumePrimCreate(item, e->primType, e->halfSize, &e->position, &e->velocity,
                                 &e->xfrm, (float)e->dissolve,
                                 start ? (float)CineEvalTime(start) : 0.0f, 0.0f, random, white);
  // Falloff turned round: 0.25 gives a bias of 0.75, and a falloff of 1 or more gives 0.
  e->bias = Clamp(1.0 - e->falloff, 0.0, 1.0);
  const double v[3] = {e->velocity.x, e->velocity.y, e->velocity.z};
  double *lo = world.minimum, *hi = world.maximum;
  for (int k = 0; k < 3; k++) {
    // Stretches the box over the whole motion by moving just the side the element travels towards.
    // For x from -1 to 1, a velocity of 2 gives -1 to 3 and a velocity of -2 gives -3 to 1.
    if (v[k] > 0)
      hi[k] += v[k];
    else
      lo[k] += v[k];
  }
  for (int k = 0; k < 3; k++)
    e->bound[k] = (float)lo[k], e->bound[k + 3] = (float)hi[k];
  // Has to come after the bound above is stored, since it writes its own over it.
  if (e->motion && e->voxel)
    VoxelPrimitive(e, start, white);
  if (e->kind == VOLKIND_SPRITE)
    SpriteClips(e, start);
  // From here on the raw channel values are brought into range. The phase value is kept short of
  // -1 and 1, while sizeRand and level may reach their ends.
  e->phaseFwd = Clamp(e->phaseFwd, -0.999, 0.999);
  e->sizeRand = Clamp(e->sizeRand, -1.0, 1.0);
  e->level = Clamp(e->level, 0.0, 1.0);
  if (e->texAmplitude < 0)
    e->texAmplitude = 0;
  if (e->shadOpacity < 0)
    e->shadOpacity = 0;
  if (e->density < 0)
    e->density = 0;
  if (e->nearClip < 0.001)
    e->nearClip = 0.001;
  if (e->stepMin < 6)
    e->stepMin = 6;
  e->updateFlags = 0;
  CkptEnd();
  return e;
}

/*
** VolumeEltAddParticle: one particle of the element's particle object as a
** primitive of the box tree; the element bound grows to its box.  Raises
** (the primitive made so far is freed).
*/
void VolumeEltAddParticle(void *data, const ParticleSampleRecord *pt) {
  // The untyped argument is the element itself. Build it first with VolumeEltBuild: this uses its
  // transforms, half sizes, primitive type and random seed.
  VolumeElt *e = (VolumeElt *)data;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // The tree is made for the first particle, so an element that receives none keeps a null prims.
  if (!e->prims)
    e->prims = BoxTreeCreate(e, PrimBounds);
  Matrix orient = e->xfrm;
  if (e->useXfrm)
    MatrixCompose(&orient, &pt->frame);
  // The offset moves the particle along its own turned y axis, before the placement transform
  // below. With an identity orientation and posOffset 2, the point simply goes up by 2 in y.
  Vector axis = {0, 1, 0}, turned;
  MatrixMultiply(&turned, &orient, &axis);
  Vector pos = {pt->position[0], pt->position[1], pt->position[2]};
  if (e->posOffset != 0.0f) {
    pos.x += turned.x * e->posOffset, pos.y += turned.y * e->posOffset;
    pos.z += turned.z * e->posOffset;
  }
  const Matrix *placeX = e->particleSource ? &e->sourceXfrm : &e->xfrm;
  const Vector *placeP = e->particleSource ? &e->sourcePosition : &e->position;
  Vector world;
  MatrixMultiply(&world, placeX, &pos);
  world.x += placeP->x, world.y += placeP->y, world.z += placeP->z;
  // Brings the particle velocity to the same footing as e->velocity, a displacement. With shutter
  // 0.5 the factor is 1/48, so a velocity of 48 becomes 1.
  const double scale = e->shutter / 24.0;
  Vector vel = {pt->velocity[0] * scale, pt->velocity[1] * scale, pt->velocity[2] * scale};
  // A particle with no velocity of its own moves with the element.
  if (vel.x == 0 && vel.y == 0 && vel.z == 0)
    vel = e->velocity;
  float id = pt->id;
  // An id of exactly 0 counts as unset and is replaced by a random draw. The new value goes to the
  // packet and the primitive.
  if (id == 0.0f)
    id = NextRandom(&e->randomSeed);
  float size = 1.0f, sampleDissolve = 0.0f;
  SVPktParticle *packet = e->vector ? SVParticleSample(e->vector) : NULL;
  if (packet) {
    // The packet is reused from particle to particle, so it is cleared and filled before the size
    // effect and the slices are evaluated on the same vector.
    memset(packet, 0, sizeof *packet);
    packet->size = 1.0f, packet->ID = id, packet->age = pt->age, packet->length = pt->pathLength;
    packet->dissolve = pt->dissolve;
    packet->velocity[0] = (float)vel.x, packet->velocity[1] = (float)vel.y;
    packet->velocity[2] = (float)vel.z;
    if (e->sizeGrad)
      packet->size *= (float)GradStackEvaluate(e->sizeGrad, VolumeInputValue(e->sizeEffect, e->vector));
    if (e->dissolveSlice)
      TBX_CALL(TBXSLICE, TbxSlice, e->dissolveSlice, Evaluate)(e->dissolveSlice, e->vector);
    SVPktDissolve *d = SVDissolvePacket(e->vector);
    sampleDissolve = d ? d->dissolve : 0.0f;
    // The dissolve slice runs first so that a fully dissolved or zero-sized particle skips the
    // particle slice.
    if (sampleDissolve < 1.0f && packet->size > 0 && e->particleSlice)
      TBX_CALL(TBXSLICE, TbxSlice, e->particleSlice, Evaluate)(e->particleSlice, e->vector);
    // Read back at this point because the gradient, and possibly the slice, may have changed the
    // size in the packet.
    size = packet->size;
  } else if (e->sizeGrad) {
    // Without a packet there is no input value to look up, so the gradient is taken at 0.
    size = (float)GradStackEvaluate(e->sizeGrad, 0.0);
  }
  // A size of zero or less makes no primitive, and neither the index count nor the bound changes.
  if (size > 0.0f) {
    // sizeRand blends between the full size and the size times the id. With size 1, id 0.5 and
    // sizeRand 0.5 the factor is 1 + (0.5 - 1) * 0.5 = 0.75, then times pt->size.
    const double w = (size + (pt->id * size - size) * e->sizeRand) * pt->size;
    double half[3] = {e->halfSize[0] * w, e->halfSize[1] * w, e->halfSize[2] * w};
    const float color[3] = {pt->color[0] * pt->luminance, pt->color[1] * pt->luminance,
                            pt->color[2] * pt->luminance};
    const double speed = sqrt(vel.x * vel.x + vel.y * vel.y + vel.z * vel.z);
    if (e->align && speed > 0) {
      AlignTo(&orient, &vel);
      const double hl = sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
      if (e->stretch != 0.0 && hl > 0) {
        // Lengthens the local z axis, the one AlignTo has just laid along the motion, in
        // proportion to speed over the particle's size. Stretch 0.5, speed 4 and hl 2 give 0.5 * 4
        // / 2 + 1 = 2.
        Vector s = {1, 1, e->stretch * speed / hl + 1};
        Matrix st;
        MatrixIdent(&st);
        MatrixScale(&st, &s);
        // The scale is the starting matrix so that it acts in the particle's own space, before the
        // rotation; the other order would stretch along world z.
        Matrix o = st;
        MatrixCompose(&o, &orient);
        orient = o;
      }
    }
    const double dissolve =
        1.0 - (1.0 - e->dissolve) * (1.0 - sampleDissolve) * (1.0 - (packet ? packet->dissolve : pt->dissolve));
    VolumePrim *p = VolumePrimCreate(e->item, e->primType, half, &world, &vel, &orient,
                                     (float)dissolve, pt->age, pt->pathLength, id, color);
    // Until the tree takes it, nothing else refers to this primitive, so its cleanup is armed as
    // soon as it exists.
    CkptArm1(0, PrimDestroyArm, p);
    // Indices start at 0, and the count has already gone up when it is tested on the next line.
    PrimObjSetIndex(p->solid, e->primCount++);
    // The first particle replaces the bound that VolumeEltBuild made from the item's own shape;
    // the later ones widen it. An element that gets no particles keeps the built bound.
    if (e->primCount == 1) {
      memcpy(e->bound, p->box, sizeof e->bound);
    } else {
      for (int k = 0; k < 3; k++) {
        if (p->box[k] < e->bound[k])
          e->bound[k] = p->box[k];
        if (p->box[k + 3] > e->bound[k + 3])
          e->bound[k + 3] = p->box[k + 3];
      }
    }
    // From here the tree holds the primitive, and VolumeEltFree destroys it along with the tree.
    // Its box must already be final, as the tree sorts by it through PrimBounds.
    BoxTreeAddElement(e->prims, p);
  }
  CkptEnd();
}
