/*
** The render-time scene (unit tblx).
**
** A Tableau is the render-time scene of one time sample: elements of five
** kinds (surface, volume, light, filter, proxy), one list per kind in the
** order they were added, the instances of those elements, the environment
** shaders, the sample's time and duration, a queue of pending updates and a
** private event port.  A texture context (TxCon) owns one Tableau per time
** sample of a frame and fills it by asking every item of the scene for its
** elements through the item's Tableau source (TableauItemQuery).  Every
** element and instance carries a layered shader (LShader): priority-ordered
** layers over one vector type, sliced per requested vector type and
** evaluated per sample vector.
**
** Objects meet through interfaces whose method tables are spelled out below
** as X-macro lists: X(slot, Name, result, parameters); slot 3 is the first
** method after the three housekeeping slots of every XObject.
**
** Threads.  A texture context, its Tableaus and its shader caches are built
** and changed on the context's thread while no render worker runs.  While
** workers run they read elements, instances and shaders without a lock, and
** the few things built lazily on worker threads (proxy expansion, element
** vertex descriptions, UV gradients, shader slices) are built under the
** render-scene lock (talmor/rlock.h); the kind lists, instance lists and
** sub-element lists only grow then, each new entry published with a release
** store, so a reader never sees a half-made element.  Elements are removed
** only between frames.  Slice evaluation takes no lock.
**
** Failures travel by checkpoints: the calling thread must own a checkpoint
** block; functions raise into the caller's frame unless a result code is
** named.
*/
#ifndef TALMOR_TBLX_H
#define TALMOR_TBLX_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"
#include "talmor/svec.h"

typedef struct Tableau Tableau;
typedef struct TableauElt TableauElt;
typedef struct TableauInst TableauInst;
typedef struct TableauMap TableauMap;
typedef struct TxCon TxCon;
typedef struct MeshBin MeshBin;
typedef struct NodalEvaluator NodalEvaluator;

/* Element kinds, in the order an added object is asked for them. */
#define TABLEAU_SURFACE 0
#define TABLEAU_VOLUME  1
#define TABLEAU_LIGHT   2
#define TABLEAU_FILTER  3
#define TABLEAU_PROXY   4
#define TABLEAU_KINDS   5

/* Events of a Tableau's port (code, data). */
#define TABLEAUe_CHANNEL   0 /* &{CineItem *item; int32_t channel} */
#define TABLEAUe_UPDATE    1 /* the flags, sign-extended */
#define TABLEAUe_ALL       2 /* 0 */
#define TABLEAUe_KIND      3 /* &(int32_t kind) */
#define TABLEAUe_DESTROYED 4 /* the Tableau */
#define TABLEAUe_ELEMENT   5 /* &{TableauElt *element; int32_t code} */
#define TABLEAUe_INSTANCE  6 /* &{TableauInst *instance; int32_t code} */

/* Element event codes (0 to 4 surfaces, 5 to 9 lights, 10 to 14 volumes). */
#define TBXe_SURF_ADDED     0
#define TBXe_REMOVED        1
#define TBXe_GEOMETRY       2
#define TBXe_XFRM           3
#define TBXe_SHADERS        4
#define TBXe_LIGHT_ADDED    5
#define TBXe_VOLUME_ADDED   10
/* Instance event codes. */
#define TBXe_INST_ADDED     0
#define TBXe_INST_REMOVED   1
#define TBXe_INST_XFRM      2

/* The two-word record of events 0, 5 and 6 (alive for the notification only). */
typedef struct TableauEventRec {
  void *object;  /* the item, element or instance */
  int32_t code;  /* the channel index or event code */
} TableauEventRec;

/* Kind-interface results. */
#define TBX_UNBOUNDED  ((KxResult)0x05500001) /* no bound */
#define TBX_SUBDIVIDED ((KxResult)0x05500002) /* a success: subdivision geometry */
#define TBXe_RANGE     ((KxResult)0x80000015) /* feature index or type out of range */

/* Vertex feature types (first character in the most significant byte). */
#define TBX_FEATURE_BASE 0x20767274u /* " vrt" */
#define TBX_FEATURE_TXUV 0x54585556u /* "TXUV" */
#define TBX_FEATURE_DPDU 0x64706475u /* "dpdu" */
#define TBX_FEATURE_TBAS 0x54424153u /* "TBAS" */
#define TBX_FEATURE_MORF 0x4D4F5246u /* "MORF" */
#define TBX_FEATURE_PRTI 0x70727469u /* "prti" */

/* Interface identifiers. */
#define TABLEAUSINK_IID_TEXT      "76C4EDD9-5FF9-4342-BB08-EFCD0B344004"
#define TABLEAULISTENER_IID_TEXT  "848C5B64-4C9F-404E-8E3F-CF725007F74D"
#define TABLEAUUPDATER_IID_TEXT   "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
#define TABLEAUITEMQUERY_IID_TEXT "9CC7F9F4-9540-4EEA-8EE9-710D58EC68F9"
#define TABLEAUITEMQUERY0_IID_TEXT "1121C167-F934-4421-8ABE-32F8E4659324" /* plug-in form */
#define TABLEAUINSTANCE_IID_TEXT  "77837A98-2BC5-466C-834F-DC937642558B"
#define TABLEAUINSTANCE0_IID_TEXT "9B57D0DB-C0B4-435E-8CDD-E3DDCF66172D" /* "tableauInstance" */
#define TABLEAUSURFACE_IID_TEXT   "F785D229-6BA5-4C8E-9994-3E502053B83C"
#define TABLEAUSURFACE0_IID_TEXT  "B5769A8B-6254-42E3-862F-0A811E716E21" /* plug-in form */
#define TABLEAUVOLUME_IID_TEXT    "97962302-4B49-4282-B259-F347F1012818"
#define TABLEAULIGHT_IID_TEXT     "7FE816D1-4A7F-4BE5-9689-4991C03CAEE0"
#define TABLEAUFILTER_IID_TEXT    "FD1326E7-EECF-4EAC-B9AD-B1D64E7503BE"
#define TABLEAUPROXY_IID_TEXT     "FB34BD64-099C-4B30-8EF7-2BB04CA0E92C"
#define TRIANGLESOUP_IID_TEXT     "17536C2D-07BD-49C8-8348-CEBDE4D3A856"
#define TABLEAUVERTEXSVC_IID_TEXT "8DF92316-3172-465A-A199-254792D37732"
#define TABLEAUSHADER_IID_TEXT    "A0E3B574-B0AC-4530-A43F-7CC8DA536E25"
#define LSHADERSLICE_IID_TEXT     "47B885B9-B1D9-4F86-829F-A6AABBD7FFF7"
#define SURFACE_IID_TEXT          "75006BDB-93F7-4A41-8B8C-E710D80D3F1A"

/* ---- Interfaces ------------------------------------------------------------------------ */

/*
** tableauSink: "tableau", "tableau.ctxt" and "instanceable.tableau.fake".
** A method an implementation lacks answers 0x80000001.
*/
#define TABLEAUSINK_METHODS(X)                                                                  \
  X(3, Time, KxResult, (XObject self, float *time, float *duration))                            \
  X(4, AddElement, KxResult, (XObject self, XObject object, XObject shader))                    \
  X(5, AddInstance, KxResult, (XObject self, XObject instance, XObject element, XObject shader)) \
  X(6, Evaluation, KxResult, (XObject self, int32_t selector, XObject *eval))                   \
  X(7, ItemTest, KxResult, (XObject self, XObject item))                                        \
  X(8, BinShader, KxResult, (XObject self, XObject item, XObject bin, XObject *shader))         \
  X(9, InstanceItem, XObject, (XObject self))                                                   \
  X(10, UpdateElements, KxResult, (XObject self, XObject object, int32_t flags))                \
  X(11, UpdateAll, KxResult, (XObject self))                                                    \
  X(12, EltEvent, KxResult, (XObject self, XObject element, int32_t code))                      \
  X(13, InstEvent, KxResult, (XObject self, XObject instance, int32_t code))                    \
  X(14, AddInstanceItem, KxResult,                                                              \
    (XObject self, XObject item, XObject instItem, XObject instance, XObject vertex,           \
     const float *data))                                                                        \
  X(15, AddInstanceableElement, KxResult, (XObject self, XObject surface, XObject bin))
#define TABLEAUSINK_SLOTS 16

/* tableauListener: reached through a Tableau port's translator. */
#define TABLEAULISTENER_METHODS(X)                                                              \
  X(3, Channel, KxResult, (XObject self, XObject tableau, XObject item, int32_t channel))       \
  X(4, KindCleared, KxResult, (XObject self, XObject tableau, int32_t event, int32_t *kind))    \
  X(5, Destroyed, KxResult, (XObject self, XObject tableau, int32_t event, Tableau *which))
#define TABLEAULISTENER_SLOTS 6

/* tableauUpdater: objects queued through tableauSink UpdateElements. */
#define TABLEAUUPDATER_METHODS(X) X(3, Apply, KxResult, (XObject self))
#define TABLEAUUPDATER_SLOTS 4

/* TableauItemQuery: "tableau.itemQuery" (the Tableau source of an item). */
#define TABLEAUITEMQUERY_METHODS(X)                                                             \
  X(3, AddElements, KxResult, (XObject self, XObject context))                                  \
  X(4, AddElementsSingle, KxResult, (XObject self, XObject context))                            \
  X(5, AddInstance, KxResult, (XObject self, XObject context, XObject argument))                \
  X(6, Value, KxResult, (XObject self, XObject context, void **value))                          \
  X(7, IndexQuery, KxResult, (XObject self, int32_t index, int32_t *value))                     \
  X(8, BinValue, KxResult, (XObject self, XObject context, XObject bin, void **value))          \
  X(9, Test, KxResult, (XObject self, int32_t code, int32_t *value))
#define TABLEAUITEMQUERY_SLOTS 10

/*
** The same interface as the channel value of an "inst.channel" item type
** uses it (the instanceable path): 3 compares with another value (0 equal),
** 4 adds the elements for the start and end values, 5 gives a source
** object offering the "surface" interface.
*/
#define TABLEAUINSTANCEABLE_METHODS(X)                                                          \
  X(3, Compare, KxResult, (XObject self, XObject other))                                        \
  X(4, AddElements, KxResult, (XObject self, XObject context, XObject start, XObject end))      \
  X(5, Source, KxResult, (XObject self, XObject *surface))
#define TABLEAUINSTANCEABLE_SLOTS 6

/* tableauInstance: "tableau.instance", "tableau.instVec", mesh surfaces and instances. */
#define TABLEAUINSTANCE_METHODS(X)                                                              \
  X(3, InitParticleSample, KxResult, (XObject self, GV *sample))                                \
  X(4, Transform, KxResult, (XObject self, int32_t which, double position[3], Matrix *matrix))  \
  X(5, Dissolve, KxResult, (XObject self, double *dissolve))                                    \
  X(6, VertexDescription, KxResult, (XObject self, XObject *vertex))                            \
  X(7, CopyVertex, KxResult, (XObject self, float *values))
#define TABLEAUINSTANCE_SLOTS 8

/* The four methods every kind interface begins with. */
#define TABLEAUKIND_METHODS(X)                                                                  \
  X(3, Bound, KxResult, (XObject self, float box[6]))                                           \
  X(4, FeatureCount, int32_t, (XObject self, uint32_t type))                                    \
  X(5, FeatureByIndex, KxResult, (XObject self, uint32_t type, int32_t index, const char **name)) \
  X(6, SetVertex, KxResult, (XObject self, XObject vertex))
#define TABLEAUKIND_SLOTS 7

/* tableauSurface (slot 9 is not implemented by mesh surfaces). */
#define TABLEAUSURFACE_METHODS(X)                                                               \
  TABLEAUKIND_METHODS(X)                                                                        \
  X(7, Sample, KxResult, (XObject self, const float box[6], float rate, XObject soup))          \
  X(8, MaxDisplacement, KxResult, (XObject self, float *displacement))                          \
  X(9, Reserved, KxResult, (XObject self))
#define TABLEAUSURFACE_SLOTS 10

/* tableauProxy. */
#define TABLEAUPROXY_METHODS(X)                                                                 \
  TABLEAUKIND_METHODS(X)                                                                        \
  X(7, Sample, KxResult, (XObject self, const float box[6], XObject sink))
#define TABLEAUPROXY_SLOTS 8

/*
** tableauLight: after the four common methods, 7 Sample (the point of the
** light at (u, v) and the time into point; b and c are the light code's),
** 8 AddGeometry (the geometry cache's surface collection context: the
** light's surfaces appended; 0x80000001 when it has none), 9 the light
** code's per-sample evaluation, 10 ShadowMap (the light's deep shadow map
** stored through map).
*/
#define TABLEAULIGHT_SLOTS 11
enum { TBXLIGHT_SLOT_Sample = 7, TBXLIGHT_SLOT_AddGeometry = 8, TBXLIGHT_SLOT_ShadowMap = 10 };
typedef KxResult (*TbxLightSampleFunc)(XObject self, float u, float v, const float reference[3],
                                       float point[3], float b[3], float c[3], float time);
typedef KxResult (*TbxLightAddGeometryFunc)(XObject self, void *collect);
typedef KxResult (*TbxLightShadowMapFunc)(XObject self, void **map);
/* Slot 9 of a light element: EmitPhotons (photon count, worker index, the
** light cache's light source, the worker bucket's sample vector) traces
** the worker's share (slots or columns equal to it modulo 8) of the
** light's photons; 0. */
enum { TBXLIGHT_SLOT_EmitPhotons = 9 };
typedef KxResult (*TbxLightEmitPhotonsFunc)(XObject self, int32_t count, int32_t worker,
                                            XObject source, struct GV *sample);
/*
** tableauVolume: slots 7 to 11.  Roles answers the role mask (1 marched,
** 2 clipping, 4 surface volume); March adds the volume's steps along the
** sample's ray to its volume ray; ClipIntersect answers the distance to
** the clipping boundary (0 or less for none), writing the boundary's
** normals into "surface.normal", and whether the volume's own surface
** applies there; ClipAt answers a value above 0 inside.
*/
#define TABLEAUVOLUME_METHODS(X)                                                                \
  TABLEAUKIND_METHODS(X)                                                                        \
  X(7, Roles, uint32_t, (XObject self))                                                         \
  X(8, RenderInit, KxResult, (XObject self, GV *sample))                                        \
  X(9, March, KxResult,                                                                         \
    (XObject self, XObject density, XObject volume, XObject sample, XObject raycast,           \
     XObject raymarch))                                                                         \
  X(10, ClipIntersect, KxResult,                                                                \
    (XObject self, XObject density, XObject sample, XObject raycast, double *distance,          \
     int32_t *ownSurface))                                                                      \
  X(11, ClipAt, KxResult,                                                                       \
    (XObject self, XObject density, XObject sample, XObject raycast, const double position[3], \
     int32_t world, double *value))
#define TABLEAUVOLUME_SLOTS 12
/* tableauFilter: the four common methods. */
#define TABLEAUFILTER_SLOTS 7

/* TriangleSoup: the receiver surfaces are sampled into. */
#define TRIANGLESOUP_METHODS(X)                                                                 \
  X(3, TestBox, int32_t, (XObject self, const float box[6]))                                    \
  X(4, Segment, KxResult, (XObject self, uint32_t segment, int32_t type))                       \
  X(5, Vertex, KxResult, (XObject self, const float *values, uint32_t *index))                  \
  X(6, Polygon, KxResult, (XObject self, uint32_t i, uint32_t j, uint32_t k))                   \
  X(7, Connect, void, (XObject self, int32_t mode))
#define TRIANGLESOUP_SLOTS 8

/* TableauVertexService on "global". */
#define TABLEAUVERTEXSVC_METHODS(X)                                                             \
  X(3, Reserved, KxResult, (XObject self))                                                      \
  X(4, NewDescription, KxResult, (XObject self, XObject *vertex))                               \
  X(5, FromSurface, KxResult, (XObject self, XObject surface, XObject vertex))
#define TABLEAUVERTEXSVC_SLOTS 6

/* tableauShader ("lShader") and the slice interface ("slice.lShader"). */
#define TABLEAUSHADER_METHODS(X)                                                                \
  X(3, SetupLayers, KxResult, (XObject self, void *argument1, void *argument2))                 \
  X(4, Slice, KxResult, (XObject self, XObject type, void *context, XObject *slice))
#define TABLEAUSHADER_SLOTS 5
#define LSHADERSLICE_METHODS(X) X(3, Evaluate, KxResult, (XObject self, GV *sample))
#define LSHADERSLICE_SLOTS 4

/*
** The "surface" interface as instanceable surfaces offer it: 3 bound, 6
** element count, 7 element by index (0x80000015 past the end), 8 tag count
** of a tag type, 9 tag by index; slots 4, 5 and 10 answer 0x80000001.
*/
#define SURFACE_METHODS(X)                                                                      \
  X(3, Bound, KxResult, (XObject self, BBox *box))                                              \
  X(4, Reserved4, KxResult, (XObject self))                                                     \
  X(5, Reserved5, KxResult, (XObject self))                                                     \
  X(6, Count, KxResult, (XObject self, int32_t *count))                                         \
  X(7, ByIndex, KxResult, (XObject self, int32_t index, XObject *element))                      \
  X(8, TagCount, KxResult, (XObject self, uint32_t type, int32_t *count))                       \
  X(9, TagByIndex, KxResult, (XObject self, uint32_t type, int32_t index, const char **text))   \
  X(10, Reserved10, KxResult, (XObject self))
#define SURFACE_SLOTS 11

/* Slot constants TBX_<IFC>_SLOT_<Name> and method types Tbx<Ifc><Name>Func. */
#define TBX_DECLARE_(prefix, type, slot, name, result, params) \
  enum { prefix##_SLOT_##name = slot };                        \
  typedef result(*type##name##Func) params;
#define TBX_SINK_(s, n, r, p) TBX_DECLARE_(TBXSINK, TbxSink, s, n, r, p)
#define TBX_LISTENER_(s, n, r, p) TBX_DECLARE_(TBXLISTENER, TbxListener, s, n, r, p)
#define TBX_UPDATER_(s, n, r, p) TBX_DECLARE_(TBXUPDATER, TbxUpdater, s, n, r, p)
#define TBX_QUERY_(s, n, r, p) TBX_DECLARE_(TBXQUERY, TbxQuery, s, n, r, p)
#define TBX_INSTANCEABLE_(s, n, r, p) TBX_DECLARE_(TBXINSTABLE, TbxInstable, s, n, r, p)
#define TBX_INSTANCE_(s, n, r, p) TBX_DECLARE_(TBXINST, TbxInst, s, n, r, p)
#define TBX_KIND_(s, n, r, p) TBX_DECLARE_(TBXKIND, TbxKind, s, n, r, p)
#define TBX_SOUP_(s, n, r, p) TBX_DECLARE_(TBXSOUP, TbxSoup, s, n, r, p)
#define TBX_VSVC_(s, n, r, p) TBX_DECLARE_(TBXVSVC, TbxVSvc, s, n, r, p)
#define TBX_SHADER_(s, n, r, p) TBX_DECLARE_(TBXSHADER, TbxShader, s, n, r, p)
#define TBX_SLICE_(s, n, r, p) TBX_DECLARE_(TBXSLICE, TbxSlice, s, n, r, p)
#define TBX_SURFIFC_(s, n, r, p) TBX_DECLARE_(TBXSURFACE, TbxSurface, s, n, r, p)
#define TBX_VOLUME_(s, n, r, p) TBX_DECLARE_(TBXVOLUME, TbxVolume, s, n, r, p)
TABLEAUSINK_METHODS(TBX_SINK_)
TABLEAULISTENER_METHODS(TBX_LISTENER_)
TABLEAUUPDATER_METHODS(TBX_UPDATER_)
TABLEAUITEMQUERY_METHODS(TBX_QUERY_)
TABLEAUINSTANCEABLE_METHODS(TBX_INSTANCEABLE_)
TABLEAUINSTANCE_METHODS(TBX_INSTANCE_)
TABLEAUKIND_METHODS(TBX_KIND_)
TRIANGLESOUP_METHODS(TBX_SOUP_)
TABLEAUVERTEXSVC_METHODS(TBX_VSVC_)
TABLEAUSHADER_METHODS(TBX_SHADER_)
LSHADERSLICE_METHODS(TBX_SLICE_)
SURFACE_METHODS(TBX_SURFIFC_)
TABLEAUVOLUME_METHODS(TBX_VOLUME_)
enum { TBXSURF_SLOT_Sample = 7, TBXSURF_SLOT_MaxDisplacement = 8, TBXPROXY_SLOT_Sample = 7 };
typedef KxResult (*TbxSurfSampleFunc)(XObject self, const float box[6], float rate, XObject soup);
typedef KxResult (*TbxSurfMaxDisplacementFunc)(XObject self, float *displacement);
typedef KxResult (*TbxProxySampleFunc)(XObject self, const float box[6], XObject sink);

/* Calls the method name of the interface (prefix and type as above) on obj. */
#define TBX_CALL(prefix, type, obj, name) XCOM_METHOD((obj), prefix##_SLOT_##name, type##name##Func)

/* ---- Records handed to the unit ------------------------------------------------------------ */

/*
** The callbacks of an item package's Tableau source (TableauItemPackage);
** any may be null.  The context is its record, the item its record.
** Callbacks raise their failures.
*/
typedef struct TableauItemFuncs {
  void (*addElements)(void *data, CineItem *item, TxCon *context);
  void (*addElementsSingle)(void *data, CineItem *item, TxCon *context);
  void (*addInstance)(void *data, CineItem *item, TxCon *context, XObject argument,
                      CineItem *instanceItem);
  void *(*value)(void *data, CineItem *item, TxCon *context);
  void (*indexQuery)(void *data, CineItem *item, int32_t index, int32_t *value);
  void *(*binValue)(CineItem *item, TxCon *context, XObject tags); /* no client data */
  int32_t (*test)(void *data, CineItem *item, int32_t code);
} TableauItemFuncs;

/* What TbxInstanceAllocate takes: 32 doubles in this order. */
typedef struct TbxInstanceDesc {
  double position[2][3];  /* first, second */
  Matrix matrix[2];       /* first, second */
  double id, dissolve, age, size, luminance, red, green, blue;
} TbxInstanceDesc;

/* The data of "tableau.instance" objects (shared, counted). */
typedef struct TbxInstanceData {
  double position[2][3];
  Matrix matrix[2];
  float id, age, size, dissolve, luminance, red, green, blue; /* the feature order */
  int32_t shares;                                             /* relaxed atomic */
} TbxInstanceData;

/*
** A sampler's threads lent to its soup: run(runner, task, data, count)
** calls task(data, k) once for each k below count, on the calling thread
** and on whichever of the sampler's helper threads are free, and returns
** when every one has ended.  A task raises nothing and takes no lock.
*/
typedef struct TableauThreads {
  void (*run)(void *runner, void (*task)(void *data, int32_t k), void *data, int32_t count);
  void *runner;
} TableauThreads;

/* The surface-sampling callbacks of TableauSampleSurface and TableauAllSurfaces. */
typedef struct TableauSoupFuncs {
  int32_t (*testBox)(void *data, const float box[6]);           /* may be null */
  int32_t (*filter)(void *data, TableauElt *element);          /* TableauAllSurfaces */
  int32_t (*segment)(void *data, XObject surface, uint32_t segment, int32_t type);
  void (*vertex)(void *data, const float *values);
  void (*polygon)(void *data, uint32_t i, uint32_t j, uint32_t k);
  void (*connect)(void *data, int32_t mode);                   /* may be null */
  /*
  ** May be null.  Asked by a sampler that holds the cache lock (GeoCacheLock)
  ** once it knows what it will send and needs nothing more the lock guards
  ** (step 0): 1 when the soup takes the rest without the lock; the soup has
  ** then let go of the holds it took, and the sampler lets go of its own,
  ** sends, and asks once more before it takes the lock again: step 1 all
  ** was sent, step 2 a failure cut the sending short, step 3 nothing was
  ** sent and the sampler needs the lock after all (the soup lets go of what
  ** it holds for the send and samples again holding the lock).  The soup
  ** waits for nothing the lock's holders may hold meanwhile.
  */
  int32_t (*unlocked)(void *data, int32_t step);
  /* May be null.  A sampler that knows about how many vertices and primitives it will send
     tells the soup before it sends them (it may make room for them at once, on the sampler's
     threads when it lends them: threads, else null). */
  void (*reserve)(void *data, uint64_t vertices, uint64_t primitives,
                  const TableauThreads *threads);
  /* May be null.  Runs of count vertices (values[n] each one's) and of count primitives (three
     corners each, in order), received as that many vertex or polygon calls would be. */
  void (*vertices)(void *data, const float *const *values, uint32_t count);
  void (*polygons)(void *data, const uint32_t *corners, uint32_t count);
} TableauSoupFuncs;

/* The six layer callbacks of a layered shader; any may be null; never indexed. */
typedef struct LShaderLayerFuncs {
  void (*free)(void *data);
  void (*evaluate)(void *data, GV *sample, int32_t sliceValue);
  void (*prepare)(void *data, void *argument1, void *argument2);
  int32_t (*sliceInt)(void *data, XObject wanted, void *context);
  XObject (*sliceObject)(void *data, XObject wanted, void *context);
  void (*sliceType)(void *data, XObject wanted, XObject *type);
} LShaderLayerFuncs;

/* Layer flags. */
#define LSHADERf_ALWAYS     0x01 /* in every slice */
#define LSHADERf_OUTPUT     0x02 /* its reads wanted for "shade.output"; re-run in the group pass */
#define LSHADERf_GROUPEND   0x04 /* starts the group pass */
#define LSHADERf_GROUPSTART 0x08 /* where the group pass begins */
#define LSHADERf_OPACITY    0x10 /* in slices wanting "shade.output" or "shade.opacity" */
/* What the layer writes depends only on the light's placement ("light.source"
** position, local, direction, light normal and distance): it reads no other
** packet and not what the packets it writes held before, so running it twice
** at one placement gives what running it once gives (constant writers too). */
#define LSHADERf_PLACED     0x20

typedef void (*TableauVisitFunc)(void *data, TableauElt *element);
typedef int32_t (*TableauBoundTestFunc)(void *data, const float bound[6]);
typedef void (*TableauUpdateVisitFunc)(Tableau *tableau, void *data);
typedef void (*TableauUpdateReleaseFunc)(void *data);
typedef void *(*TableauMapMakeFunc)(Tableau *tableau);
typedef void (*TableauMapReleaseFunc)(void *data);
typedef void (*TableauMapEntryReleaseFunc)(void *value, TableauMap *map);
typedef int32_t (*TxConItemFilterFunc)(TxCon *context, CineItem *item, void *data);
typedef int32_t (*TxConShadeFilterFunc)(void *data, CineItem *item);

TALMOR_BEGIN_DECLS

/* ---- Tableau ------------------------------------------------------------------------------ */

/*
** TableauCreate: a new Tableau of the time and duration (explode 1,
** events off) with its port, its "tableau" object and its groups in the
** containers 'TBLX', 'TBLE', 'TBLI'.  Raises; nothing is left made.
** TableauDestroy: releases the pending updates unvisited, sends event 3 per
** kind before freeing that kind's elements, frees environments and bake
** names, sends event 4 and frees the record (events 3 and 4 go out even
** with events off).
*/
TALMOR_API Tableau *TableauCreate(float time, float duration);
TALMOR_API void TableauDestroy(Tableau *tableau);

/*
** TableauAddElement: one element per kind interface the object answers,
** in kind order; returns the one of the highest kind (the last element).
** A null object makes the shader an environment and returns the last
** element unchanged.  Raises 0x80000017 (after the failed-check line of
** unit "tblx") when the object answers no kind, 0x80000004 when the shader
** lacks tableauShader, 0x80000003 when object and shader are null; every
** element the call made is undone and the last element reference falls
** back to what it was.
*/
TALMOR_API TableauElt *TableauAddElement(Tableau *tableau, XObject object, XObject shader);

/*
** TableauAddInstance: an instance of the element whose object is element
** (the last element when it matches, else the first in kind order); null
** and nothing done when no element has that object.  Raises 0x80000004
** when the instance object lacks tableauInstance.
*/
TALMOR_API TableauInst *TableauAddInstance(Tableau *tableau, XObject instance, XObject element,
                                           XObject shader);

/*
** TableauRemoveElement: sends instance event 1 per instance and element
** event 1, then frees the element and its instances.  The last element
** reference is cleared when it is the element, the element leaves its
** parent's sub-elements and its own sub-elements lose their parent.
** Only between frames.
*/
TALMOR_API void TableauRemoveElement(Tableau *tableau, TableauElt *element);

/* Reference the new shader first, release the old, store the new. */
TALMOR_API void TableauEltSetShader(TableauElt *element, XObject shader);
TALMOR_API void TableauInstSetShader(TableauInst *instance, XObject shader);
/* Drops the element's vertex description and UV gradients (built again on use). */
TALMOR_API void TableauEltFreeVertex(TableauElt *element);

/* Context for element sources (plain stores). */
TALMOR_API void TableauScanItem(Tableau *tableau, CineItem *item);
TALMOR_API void TableauSetInstanceItem(Tableau *tableau, CineItem *item);
TALMOR_API void TableauSetExplode(Tableau *tableau, int32_t explode);
TALMOR_API void TableauSetEltForceUVs(Tableau *tableau, int32_t force);

/* Events and updates. */
TALMOR_API Port *TableauEventPort(Tableau *tableau);
TALMOR_API void TableauEltEvent(Tableau *tableau, TableauElt *element, int32_t code);
TALMOR_API void TableauInstEvent(Tableau *tableau, TableauInst *instance, int32_t code);
TALMOR_API void TableauChannelChange(Tableau *tableau, CineItem *item, int32_t channel);
/*
** TableauUpdateElements: with events off, release(data) at once (when
** set).  Else queues {visit, release, data, flags} unless both functions
** are null, and sends event 1 with the flags.
** TableauUpdate: visits the queue in order (entries a visit queues are
** visited in the same pass, up to four times the count it started with;
** then the rest is dropped and TableauUpdateAll asked for), then releases
** every entry, also on failure.  TableauUpdateAll: releases the queue
** unvisited and sends event 2 when events are on.
*/
TALMOR_API void TableauUpdateElements(Tableau *tableau, TableauUpdateVisitFunc visit,
                                      TableauUpdateReleaseFunc release, void *data, int32_t flags);
TALMOR_API void TableauUpdate(Tableau *tableau);
TALMOR_API void TableauUpdateAll(Tableau *tableau);
TALMOR_API int32_t TableauIsUpdating(Tableau *tableau);
/* TableauEnableEvents: the events-enabled switch (the texture context sets it). */
TALMOR_API void TableauEnableEvents(Tableau *tableau, int32_t on);

/* Accessors.  Indices must be below the matching count (checked: failed-check line, null). */
TALMOR_API float TableauGetTime(Tableau *tableau, float *duration);
TALMOR_API XObject TableauToExport(Tableau *tableau);
TALMOR_API int32_t TableauEnvironmentCount(Tableau *tableau);
TALMOR_API XObject TableauEnvironment(Tableau *tableau, int32_t index);
TALMOR_API int32_t TableauEltCount(Tableau *tableau, int32_t kind);
TALMOR_API TableauElt *TableauEltByIndex(Tableau *tableau, int32_t kind, int32_t index);
TALMOR_API uint32_t TableauEltType(TableauElt *element);
TALMOR_API XObject TableauEltInterface(TableauElt *element);
TALMOR_API XObject TableauEltObject(TableauElt *element);
TALMOR_API XObject TableauEltShader(TableauElt *element);
TALMOR_API CineItem *TableauEltItem(TableauElt *element);
TALMOR_API TableauElt *TableauEltParent(TableauElt *element);
TALMOR_API Tableau *TableauEltTableau(TableauElt *element);
TALMOR_API int32_t TableauEltSubCount(TableauElt *element);
TALMOR_API TableauElt *TableauEltSubByIndex(TableauElt *element, int32_t index);
TALMOR_API int32_t TableauEltRadiusUnit(TableauElt *element);
TALMOR_API void TableauEltSetRadiusUnit(TableauElt *element, int32_t unit);
TALMOR_API int32_t TableauInstCount(TableauElt *element);
TALMOR_API TableauInst *TableauInstByIndex(TableauElt *element, int32_t index);
TALMOR_API TableauElt *TableauInstElt(TableauInst *instance);
TALMOR_API int32_t TableauInstIndex(TableauInst *instance);
TALMOR_API XObject TableauInstObject(TableauInst *instance);
TALMOR_API CineItem *TableauInstItem(TableauElt *element, int32_t index);
TALMOR_API XObject TableauInstShader(TableauInst *instance);
/* Transforms of sample 0 (start) or 1 (end); identity without an instance interface. */
TALMOR_API void TableauEltXfrm(TableauElt *element, int32_t sample, double position[3],
                               Matrix *matrix);
TALMOR_API void TableauInstXfrm(TableauElt *element, int32_t index, int32_t sample,
                                double position[3], Matrix *matrix);
TALMOR_API void TableauEltInitSample(TableauElt *element, GV *sample);
TALMOR_API void TableauInstInitSample(TableauElt *element, int32_t index, GV *sample);
/*
** TableauSetIdShift: names an instance method InitParticleSample whose whole
** work is TableauShiftParticleId by a double its object holds, and the
** function giving that double's address for such an object (valid while the
** object lives).  Elements and instances bound to the method afterwards keep
** the address and make the move themselves on every sample, without the call.
** Up to four methods; a null function forgets the method, and a fifth is
** not kept (its objects are called as before).  Call it at start-up, before
** any tableau binds an instance.
** TableauShiftParticleId: the sample's particle identifier (when the vector
** has the packet) increased by shift; a result above 1 has 1 subtracted.
*/
typedef const double *(*TableauIdShiftFunc)(XObject instance);
TALMOR_API void TableauSetIdShift(XCOMMethod method, TableauIdShiftFunc shiftOf);
TALMOR_API void TableauShiftParticleId(GV *sample, double shift);
/*
** Boxes: 1 with the box; 0 and the box (1e-10 .. 1e10 on every axis) when
** the bound fails or is unbounded.  TableauEltBoxWithInst over no
** instances gives the element's own box.
*/
TALMOR_API int32_t TableauEltBox(TableauElt *element, BBox *box);
TALMOR_API int32_t TableauEltBoxWithInst(TableauElt *element, BBox *box);
TALMOR_API int32_t TableauInstBox(TableauElt *element, int32_t index, BBox *box);

/* ---- Queries, maps and dumps --------------------------------------------------------------- */

/*
** Scans: visit(data, element) for each element of the kind that passes
** (a failing bound skips it, an unbounded one passes), with the Tableau's
** current item set to the element's item; with explode set, the proxies
** passing the same test are expanded first (under the render-scene lock).
** A visit must not remove the element it is given; a null visit only expands.
*/
TALMOR_API void TableauScan(Tableau *tableau, int32_t kind, TableauBoundTestFunc test,
                            void *testData, TableauVisitFunc visit, void *visitData);
TALMOR_API void TableauScanBox(Tableau *tableau, int32_t kind, const BBox *box,
                               TableauVisitFunc visit, void *visitData);
TALMOR_API void TableauScanRay(Tableau *tableau, int32_t kind, const float origin[3],
                               const float direction[3], TableauVisitFunc visit, void *visitData);
/* Proxy expansion, once per element, under the render-scene lock. */
TALMOR_API void TableauProxyEltSample(TableauElt *element);
TALMOR_API int32_t TableauProxyEltWasSampled(TableauElt *element);
TALMOR_API void TableauSampleSurface(TableauElt *element, const float box[6], float rate,
                                     const TableauSoupFuncs *funcs, void *data);
TALMOR_API void TableauAllSurfaces(Tableau *tableau, const float box[6],
                                   const TableauSoupFuncs *funcs, void *data);
/*
** The soup of a sampling these two run, reached without its interface: a
** sampler that sends many vertices and triangles calls the callbacks in
** its own checkpoint frame, so their raises reach it unchanged (through
** the interface each call opens a frame and hands back the code).
*/
typedef struct TableauSoupDirect {
  void (*vertex)(void *data, const float *values);
  void (*polygon)(void *data, uint32_t i, uint32_t j, uint32_t k);
  void *data;
  uint32_t *counter; /* the number the soup's Vertex gives the next vertex; the caller adds 1 */
  int32_t (*unlocked)(void *data, int32_t step); /* the soup's unlocked callback, or null */
  void (*reserve)(void *data, uint64_t vertices, uint64_t primitives,
                  const TableauThreads *threads); /* the soup's, or null */
  /* The soup's runs, or null (the caller adds a run's vertices to counter). */
  void (*vertices)(void *data, const float *const *values, uint32_t count);
  void (*polygons)(void *data, const uint32_t *corners, uint32_t count);
} TableauSoupDirect;
/*
** TableauSoupGetDirect (soup, out): 1 with out filled when soup is the soup
** of a TableauSampleSurface or TableauAllSurfaces call, else 0 (out
** untouched: send through the interface).  Valid while the soup lives.
*/
TALMOR_API int32_t TableauSoupGetDirect(XObject soup, TableauSoupDirect *out);
/*
** Clean-ups a sampling may leave until the surface it sampled is handed to
** the threads waiting for it (memory given back that nothing reads once
** the sampling is done).  TableauDeferOpen (): opens this thread's list; 1
** when it opened it, 0 when one is open already (that one stays, and its
** opener runs it).  TableauDefer (func, data): 1 with func(data) put on
** this thread's open list, 0 when none is open or the list is full (the
** caller runs it at once).  TableauDeferRun (): closes the list and runs
** what is on it, in the order it was put there; called by the opener, also
** after a raise (an armed action).  Each thread has its own list.
*/
TALMOR_API int32_t TableauDeferOpen(void);
TALMOR_API int32_t TableauDefer(void (*func)(void *data), void *data);
TALMOR_API void TableauDeferRun(void);
/* The element's vertex description (held by the element, no new reference). */
TALMOR_API XObject TableauEltVertex(TableauElt *element);
TALMOR_API int32_t TableauEltRadiusOffset(TableauElt *element);
TALMOR_API int32_t TableauEltParamLengthOffset(TableauElt *element);
TALMOR_API int32_t TableauEltRadianceOffset(TableauElt *element);
TALMOR_API const int32_t *TableauEltUVGradient(TableauElt *element, int32_t *count,
                                               const int32_t **flags);
TALMOR_API void TableauSetBakeVMap(Tableau *tableau, const char *name, uint32_t type);
TALMOR_API int32_t TableauEltBakeOK(TableauElt *element);
TALMOR_API int32_t TableauEltBakeOffset(TableauElt *element);
TALMOR_API int32_t TableauEltBakeHasTBasis(TableauElt *element);
TALMOR_API int32_t TableauEltCageBakeOffset(TableauElt *element);
TALMOR_API int32_t TableauTestBakeSurfaceItem(Tableau *tableau, CineItem *item);
/* TableauSetBakeSurfaceItems: the list the bake tests read (owned by the caller). */
TALMOR_API void TableauSetBakeSurfaceItems(Tableau *tableau, Ord *items);
TALMOR_API TableauElt *TableauGetSrfElt(Tableau *tableau, MeshBin *bin);
TALMOR_API XObject TableauInstanceableToSurface(XObject instanceable);
TALMOR_API int32_t TableauEnvironmentPacket(Tableau *tableau, const char *packet, void *buffer);

TALMOR_API TableauMap *TableauMapCreate(TableauMapMakeFunc make, TableauMapReleaseFunc release,
                                        TableauMapEntryReleaseFunc entryRelease);
TALMOR_API void TableauMapDestroy(TableauMap *map);
TALMOR_API void TableauMapStore(TableauMap *map, Tableau *tableau, void *key, void *value);
TALMOR_API void *TableauMapFind(TableauMap *map, Tableau *tableau, void *key);
TALMOR_API void TableauMapRemove(TableauMap *map, Tableau *tableau, void *key);
TALMOR_API void TableauMapEnumerate(TableauMap *map, Tableau *tableau,
                                    void (*fn)(void *data, void *key, void *value), void *data);
TALMOR_API void TableauMapClear(TableauMap *map, Tableau *tableau);
TALMOR_API void *TableauMapData(TableauMap *map, Tableau *tableau);
TALMOR_API void TableauMapSetSource(Tableau *tableau, Tableau *source);

/* TableauDump: the Tableau on the debug channel "tableaudump" (nothing when it is off). */
TALMOR_API void TableauDump(Tableau *tableau);

/* ---- Interfaces and item sources ----------------------------------------------------------- */

TALMOR_API void TableauItemPackage(const char *package, const TableauItemFuncs *funcs, void *data);
TALMOR_API XObject TbxInstanceAllocate(const TbxInstanceDesc *desc);
TALMOR_API double TbxInstanceGetParticleID(XObject instance, double fallback);
TALMOR_API double TbxInstanceGetDissolve(XObject instance);

/* ---- Layered shaders ------------------------------------------------------------------------
** A shader is its tableauShader interface pointer.
*/
TALMOR_API XObject LShaderAllocate(const char *category, void (*freeData)(void *), void *data,
                                   MeshBin *bin);
TALMOR_API void LShaderAddLayer(XObject shader, int32_t priority, const LShaderLayerFuncs *funcs,
                                const char *name, uint32_t flags, void *data);
TALMOR_API void LShaderAddPacket(XObject shader, const char *packet, uint32_t flags);
TALMOR_API void LShaderMergeVType(XObject shader, XObject type);
TALMOR_API void LShaderAddStatic(XObject shader, int32_t priority, const char *packet,
                                 const void *bytes, uint64_t size);
TALMOR_API void LShaderAddShader(XObject shader, int32_t priority, XObject object);
TALMOR_API XObject LShaderInstance(XObject shader, MeshBin *bin);
TALMOR_API void LShaderAddGroupInit(XObject shader, int32_t priority);
TALMOR_API const char *LShaderCategory(XObject shader);
TALMOR_API void LShaderEnumerateLayers(XObject shader, void (*visitor)(void *data, void *context),
                                       void *context);
TALMOR_API void LShaderEnumerateLayersR(XObject shader, void (*visitor)(void *data, void *context),
                                        void *context);
TALMOR_API void LShaderClear(XObject shader);
TALMOR_API uint32_t LShaderType(XObject shader);
TALMOR_API MeshBin *LShaderGetMeshBin(XObject shader);
TALMOR_API void *LShaderGetData(XObject shader);
TALMOR_API void LShaderEvalClearCount(void);
TALMOR_API int32_t LShaderEvalCount(void);
TALMOR_API int32_t ShaderDebug(void);
TALMOR_API void ShaderSetDebug(int32_t value);
TALMOR_API XObject HideShaderAllocate(MeshBin *bin);
TALMOR_API XObject HideShaderReference(void);
TALMOR_API void LShaderDumpCount(void);
TALMOR_API void LShaderDump(XObject shader);
TALMOR_API void LShaderSliceDump(XObject slice);
/* LShaderSlicePlaced: 1 when every layer of the layered shader's slice is
** LSHADERf_PLACED (a sub-shader's layer: when its own slice is), 0 for any
** other slice or object. */
TALMOR_API int32_t LShaderSlicePlaced(XObject slice);
/* LShaderAllocatedCount: the shaders alive now. */
TALMOR_API int32_t LShaderAllocatedCount(void);
/* The re-run switch of slice evaluation (the configured "AllowReEval"; 1 by default). */
TALMOR_API void LShaderSetReEval(int32_t on);

/* ---- Texture context ------------------------------------------------------------------------ */

TALMOR_API TxCon *TxConCreate(CineItem *render, CineAction *action);
TALMOR_API TxCon *TxConCreateSpecial(CineItem *render, CineAction *action, int32_t mode);
TALMOR_API void TxConDestroy(TxCon *context);
TALMOR_API void TxConSetMultiples(TxCon *context, int32_t count, const double *offsets);
TALMOR_API void TxConSetFrame(TxCon *context, double time);
TALMOR_API void TxConUpdateTimes(TxCon *context, double time, const double times[2]);
TALMOR_API CineEval *TxConGetEvalStart(TxCon *context);
TALMOR_API CineEval *TxConGetEvalEnd(TxCon *context);
TALMOR_API void TxConSetEvalOverrides(TxCon *context, CineEval *start, CineEval *end);
TALMOR_API CineEval *TxConGetEval(TxCon *context);
TALMOR_API CineEval *TxConGetEvalFrame(TxCon *context);
TALMOR_API Tableau *TxConUpdate(TxCon *context, int32_t sample);
TALMOR_API void TxConUpdateBegin(TxCon *context);
TALMOR_API void TxConUpdateEnd(TxCon *context);
TALMOR_API void TxConRefresh(TxCon *context, int32_t sample, int32_t kind);
TALMOR_API void TxConFlushElements(TxCon *context, int32_t sample, int32_t kind);
TALMOR_API void TxConPurge(TxCon *context);
/*
** TxConCopyStates: the context becomes a dependent of source and borrows
** source's current Tableau, which it never frees: purging or destroying
** the context leaves a borrowed Tableau alone.
*/
TALMOR_API Tableau *TxConCopyStates(TxCon *context, TxCon *source);
TALMOR_API Tableau *TxConGetTableau(TxCon *context);
TALMOR_API void TxConSetTableau(TxCon *context, Tableau *tableau);
TALMOR_API Tableau *TxConLoadProxyData(TxCon *context, int32_t sample, const BBox *box);
TALMOR_API CineItem *TxConGetRender(TxCon *context);
TALMOR_API Cinema *TxConGetCinema(TxCon *context);
TALMOR_API CineAction *TxConGetAction(TxCon *context);
TALMOR_API XObject TxConAsXObject(TxCon *context);
TALMOR_API XObject TxConToExport(TxCon *context);
TALMOR_API void TxConSetBakeItem(TxCon *context, CineItem *item);
TALMOR_API CineItem *TxConGetBakeItem(TxCon *context);
TALMOR_API void TxConSetBakeVMap(TxCon *context, const char *name);
TALMOR_API const char *TxConGetBakeVMap(TxCon *context);
TALMOR_API void TxConSetBakeCageVMap(TxCon *context, const char *name);
TALMOR_API const char *TxConGetBakeCageVMap(TxCon *context);
TALMOR_API void TxConSetForceEltUVs(TxCon *context, int32_t force);
TALMOR_API int32_t TxConGetForceEltUVs(TxCon *context);
TALMOR_API int32_t TxConIsPreview(TxCon *context);
TALMOR_API int32_t TxConIsDraft(TxCon *context);
TALMOR_API CineItem *TxConPreviewItem(TxCon *context);
TALMOR_API int32_t TxConProxy(TxCon *context);
TALMOR_API void TxConSetProxy(TxCon *context, int32_t on);
TALMOR_API TxCon *TxConMaster(void);
TALMOR_API void TxConSetMaster(TxCon *context);
TALMOR_API void TxConSetItemFilter(TxCon *context, TxConItemFilterFunc filter, void *data);
TALMOR_API void TxConSetShadeFilter(TxCon *context, CineItem *stop, TxConShadeFilterFunc filter,
                                    void *data);
TALMOR_API void TxConSetPreview(TxCon *context, CineItem *item, void *mesh,
                                const Matrix *transform, int32_t draft);
TALMOR_API void *TxConSampleMesh(TxCon *context, Matrix *transform);
TALMOR_API void TxConSetCamera(TxCon *context, CineItem *camera);
TALMOR_API CineItem *TxConGetCamera(TxCon *context);
TALMOR_API void TxConSetCameraInUse(TxCon *context, CineItem *camera);
TALMOR_API void TxConSetShadeEffect(TxCon *context, const char *name);
TALMOR_API const char *TxConGetShadeEffect(TxCon *context);
TALMOR_API void TxConFilterUpdate(TxCon *context);
TALMOR_API void TxConEnableEvents(TxCon *context);
TALMOR_API void TxConInvalidateShadeStack(TxCon *context);
TALMOR_API int32_t TxConSampleCount(TxCon *context);
TALMOR_API int32_t TxConKindRestriction(TxCon *context);
TALMOR_API void TxConDump(TxCon *context);

/* Adders (on the current sample's Tableau; one must exist). */
TALMOR_API TableauElt *TxConAddElement(TxCon *context, XObject object, XObject shader);
TALMOR_API TableauInst *TxConAddInstance(TxCon *context, XObject instance, XObject element,
                                         XObject shader);
TALMOR_API void TxConAddInstanceItem(TxCon *context, CineItem *item, CineItem *instanceItem,
                                     XObject instance);
TALMOR_API void TxConAddReplicaItem(TxCon *context, CineItem *item, XObject replica);
TALMOR_API XObject TxConReplicaInstance(TxCon *context);
TALMOR_API void TxConSetInstanceObject(TxCon *context, XObject object);
TALMOR_API XObject TxConInstanceObject(TxCon *context);
TALMOR_API void TxConAddInstanceable(TxCon *context, CineItem *item, CineItem *instanceItem,
                                     XObject instance, XObject atFrame, XObject atStart,
                                     XObject atEnd);
TALMOR_API void TxConAddInstanceableElement(TxCon *context, XObject element, XObject tags);
TALMOR_API void TxConAddBakeSurfaceItem(TxCon *context, CineItem *item);
TALMOR_API int32_t TxConFilterItem(TxCon *context, CineItem *item);

/* Render-item operations of a scene. */
TALMOR_API CineItem *CineRenderItem(Cinema *scene);
TALMOR_API int32_t CineRenderSampleVec(Cinema *scene);
TALMOR_API int32_t CineChannelIsSampleDriven(CineItem *item, int32_t channel);

/*
** Shader cache of a texture context's current time sample.
** TxConLookupShader: the layered shader of (item, bin, shader type,
** argument, dissolve), with the Tableau's instance item and its source's
** dissolve in place of item and dissolve while one is set; built from the
** shader tree on the first lookup, or an instance of the shader of another
** bin with the same key text.  Owned by the cache (a caller that keeps it
** takes a reference); null when nothing is built.  Raises (nothing kept).
** TxConLookupShaderNoInst: the same without the instance item.
** TxConReleaseShader: drops the shader's entry and the cache's reference;
** a bucket left empty goes with its key.
*/
TALMOR_API XObject TxConLookupShader(TxCon *context, CineItem *item, MeshBin *bin, int32_t type,
                                     int32_t argument, double dissolve);
TALMOR_API XObject TxConLookupShaderNoInst(TxCon *context, CineItem *item, MeshBin *bin, int32_t type,
                                           int32_t argument, double dissolve);
TALMOR_API void TxConReleaseShader(TxCon *context, XObject shader);

/* ---- Render cameras ------------------------------------------------------------------------ */

/*
** RenderCameraCount: the number of cameras a render of scene may use.
** RenderCameraByIndex: the index-th of them, null past the end.
** RenderCameraIndex: the index of the camera the render uses under the
** evaluation context eval (may be null), -1 when there is none.
** The render cameras are the render item's forward links in the scene's
** "shadeLoc" graph, in link order; n is their number.
**
** RenderCameraCount: n; 0 for a null scene or one without a render item.
** RenderCameraByIndex: index < 0 or no linked camera: any camera item of
**   the scene (null when it has none); index < n: the index-th linked
**   camera; index >= n: the FIRST linked camera.  Null for a null scene or
**   one without a render item.
** RenderCameraIndex: the render item's `cameraIndex` i under eval: -1 for
**   a null scene or evaluation, no render item, i < 0 or no linked camera;
**   i when i < n; 0 when i >= n (so it agrees with RenderCameraByIndex).
** RenderCamera: the camera of the render item's `cameraIndex` i under
**   eval: i < 0 or no linked camera: any camera; i < n: the i-th; i >= n:
**   the LAST linked camera.  Null for a null scene or evaluation or no
**   render item.
** RenderCameraAction: the same with i read in action at time.
** None of them allocates or raises.
*/
TALMOR_API int32_t RenderCameraCount(Cinema *scene);
TALMOR_API CineItem *RenderCameraByIndex(Cinema *scene, int32_t index);
TALMOR_API int32_t RenderCameraIndex(Cinema *scene, CineEval *eval);
TALMOR_API CineItem *RenderCamera(Cinema *scene, CineEval *eval);
TALMOR_API CineItem *RenderCameraAction(Cinema *scene, CineAction *action, double time);

/* ---- Render and bake item types -------------------------------------------------------------
** "render" (code 9) holds channels 0-79, "polyRender" (its sub-type, the
** scene's render item) adds 80-122, "bake" (code 57) has 11 channels.
*/
#define RENDER_TYPE 9
#define BAKE_TYPE   57
enum {
  RENDER_CHANNELS = 80,
  POLYRENDER_CHANNELS = 43,
  BAKE_CHANNELS = 11,
  RENDER_CAMERAINDEX = 75,
  RENDER_SHADESTACK = 76,
  RENDER_BINSTACK = 77,
  RENDER_SPGSTACK = 78,
  RENDER_SAMPLEVEC = 79,
  RENDER_RESX = 85,
  RENDER_RESY = 86,
  RENDER_REGX0 = 89,
  BAKE_HIDDENOUTPUT = 6
};

/*
** TableauStartup: counted start of the render-scene unit.  The first call
** starts the units it builds on (the shader tree among them) and defines
** the render, "polyRender" and bake item types with their channels, the
** bake graphs "bakeOutput", "bakeSurf", "bakesource", "baketexture" and the
** render-scene sample packets.  1 on
** success or when already started.  A failure of the first start undoes
** every step, lowers the count again (so a later call retries) and is
** passed on to the caller's checkpoint frame; 0 only when there is none.
** TableauShutdown: the call that brings the count to 0 stops the started
** units in reverse order; the types and graphs stay registered.
*/
TALMOR_API int32_t TableauStartup(void);
TALMOR_API void TableauShutdown(void);
/* The type code "polyRender" got at definition, 0 before the start. */
TALMOR_API int32_t RenderPolyType(void);

/* ---- Sample packets of the render scene -------------------------------------------------
** Category "sample".  "light.color" is written by the light material
** layers and the light code; its subsurface word is also the alternate
** (back-side) diffuse weight, caustics the photon power scale and density
** the clamp level.
*/
typedef struct LightColorPacket {
  float color[3];           /* bytes 0-11 */
  float shadowColor[3];     /* bytes 12-23 */
  float unshadowedColor[3]; /* bytes 24-35 */
  float diffuse;            /* 36 */
  float specular;           /* 40 */
  float caustics;           /* 44 */
  float subsurface;         /* 48: not blended */
  float intensity;          /* 52 */
  float density;            /* 56: not blended */
} LightColorPacket;

/*
** "light.quality" (88 bytes): what a light's shader tells the light cache.
** A negative power asks the cache to derive power and radius from the
** light's surfaces; cone cosine -1 emits in every direction.
*/
typedef struct LightQualityPacket {
  float position[3];
  float direction[3];
  float radius;
  float coneCos;
  float radiance;
  float power;
  float importance;
  int32_t directional;
  int32_t portal;
  int32_t fallType;
  int32_t shadType;
  int32_t samples;
  int32_t linkMode;
  void *linkGroup;
  CineItem *item;
} LightQualityPacket;

/*
** "light.source": one light sample as the light evaluation places it.  The
** direction points from the light sample to the shaded point; the distance
** is 1e16 for a light at infinity; the cosine is -(N . direction) at the
** surface, 1 without a normal.
*/
typedef struct LightSourcePacket {
  float position[3];        /* bytes 0-11: the light sample's world position */
  float local[3];           /* 12-23: the light's own coordinates of the sample */
  float direction[3];       /* 24-35 */
  float lightNormal[3];     /* 36-47: the light shape's normal, when it has one */
  float distance;           /* 48 */
  float cosine;             /* 52 */
  int32_t sampleIndex;      /* 56 */
  float weight;             /* 60: the sample's share of its light (the lighting service), else unused */
  void *source;             /* 64: the light record */
  void *item;               /* 72: the light item */
} LightSourcePacket;

typedef struct EnvColorPacket {
  float color[3];
  uint32_t word; /* not blended; the environment static stores its radiance here as a float */
} EnvColorPacket;

/* "environment.visibility": the environment item's visibility switches. */
typedef struct EnvVisibilityPacket {
  int32_t visCam, visInd, visRefl, visRefr;
} EnvVisibilityPacket;

/* "environment.shape": the environment sphere, and the inverse of the world
** rotation of the environment's texture locator (the identity without one). */
typedef struct EnvShapePacket {
  int32_t sphereVis;
  float size, groundHeight;
  int32_t flattenGround;
  double pos[3];
  double inverse[3][3];
} EnvShapePacket;

/*
** The render globals and camera records the render item writes into every
** sample (each field named after the channel it is copied from; "cam"
** fields come from the render camera, 0 without one).
*/
typedef struct GlobalRenderingPacket {
  float subdRate, coarseRate, fineRate, fineThresh, aaImpMin;
  int32_t multiGeo, allowFurMerge, subdAdapt, rendType, aa, aaFilter;
  int32_t camMotionBlur, field, frmPasses, camDof, camStereo, camStereoEye, camStereoComp;
  int32_t upAxis;
  int32_t bucketX, bucketY, bktOrder, bktReverse, bktWrite, bktSkip, bktRefine, aRefine;
  int32_t mergeRad, bakeDir, outputMasking, proxyExp;
} GlobalRenderingPacket;

typedef struct GlobalDisplacementPacket {
  float dispRate, dispRatio, dispJitter, edgeMin;
  int32_t dispEnable, dispSmooth, dispBump;
} GlobalDisplacementPacket;

typedef struct GlobalIndirectPacket {
  float globRange, irrRays2, irrRate, irrRatio, irrSmooth, irrRetrace;
  int32_t globEnable, globScope, globLimit, globRays, globSubs, globVols, globBump, globSuper;
  int32_t globReject, globCaus, zero, irrUsage, irrDirect2, irrRays, irrVals, irrGrads;
  int32_t irrSample, irrData, irrStart, irrEnd, irrWalk, irrLEnable, irrSEnable, radCache;
  int32_t envSample, envRays, envMIS, reserved;
  void *irrLName; /* the evaluated cache file to load */
  void *irrSName; /* the evaluated cache file to save */
} GlobalIndirectPacket;

typedef struct GlobalCausticsPacket {
  float causMult; /* 0 when caustics are off */
  int32_t causTotal, causLocal, causWalk;
} GlobalCausticsPacket;

typedef struct GlobalLightingPacket {
  float ambColor[3], ambRad, rayThresh, rayClamp, rayOffset;
  int32_t rayShadow, reflDepth, refrDepth, unbiased, specSmps, animNoise, rayAccel, batchSize;
  int32_t impBoost, directSmps, directMIS, reflSmps, refrSmps, subsSmps, noiseSeed;
  float smpThresh;
} GlobalLightingPacket;

typedef struct CameraResolutionPacket {
  int32_t width, height;
  float pAspect, dpi;
  float region[4]; /* x0, x1, y0, y1 in pixels */
} CameraResolutionPacket;

typedef struct CameraFrustumPacket {
  float position[3];
  uint32_t reserved0;
  double orientation[3][3]; /* the world rotation with its columns normalised */
  double inverse[3][3];
  float focalLen, focusDist, fStop, irisRot, irisBias, distort, ioDist, convDist;
  float blurLen, blurOff, apertureX, apertureY, offsetX, offsetY, squeeze, target, clipDist;
  int32_t clipping, filmFit, projType, irisBlades;
  uint32_t reserved1;
  void *camera;
  int32_t useMask;
  float overscan, filmRoll;
  uint32_t reserved2;
} CameraFrustumPacket;

#ifdef __cplusplus
static_assert(sizeof(LightColorPacket) == 60, "light.color is 60 bytes");
static_assert(sizeof(LightQualityPacket) == 88 && offsetof(LightQualityPacket, samples) == 60 &&
                  offsetof(LightQualityPacket, item) == 80,
              "light.quality is 88 bytes");
static_assert(sizeof(LightSourcePacket) == 80 && offsetof(LightSourcePacket, distance) == 48 &&
                  offsetof(LightSourcePacket, source) == 64,
              "light.source is 80 bytes");
static_assert(offsetof(LightColorPacket, subsurface) == 48, "light.color subsurface");
static_assert(offsetof(LightColorPacket, intensity) == 52, "light.color intensity");
static_assert(offsetof(LightColorPacket, density) == 56, "light.color density");
static_assert(sizeof(EnvColorPacket) == 16, "environment.color is 16 bytes");
static_assert(sizeof(EnvVisibilityPacket) == 16, "environment.visibility is 16 bytes");
static_assert(offsetof(EnvShapePacket, pos) == 16 && offsetof(EnvShapePacket, inverse) == 40 &&
                  sizeof(EnvShapePacket) == 112,
              "environment.shape is 112 bytes");
static_assert(sizeof(GlobalRenderingPacket) == 124, "global.rendering is 124 bytes");
static_assert(offsetof(GlobalRenderingPacket, upAxis) == 72, "global.rendering up axis");
static_assert(offsetof(GlobalRenderingPacket, proxyExp) == 120, "global.rendering proxyExp");
static_assert(sizeof(GlobalDisplacementPacket) == 28, "global.displacement is 28 bytes");
static_assert(offsetof(GlobalIndirectPacket, zero) == 64, "global.indirect word 64");
static_assert(offsetof(GlobalIndirectPacket, envMIS) == 128, "global.indirect envMIS");
static_assert(offsetof(GlobalIndirectPacket, irrLName) == 136, "global.indirect irrLName");
static_assert(sizeof(GlobalIndirectPacket) == 152, "global.indirect is 152 bytes");
static_assert(sizeof(GlobalCausticsPacket) == 16, "global.caustics is 16 bytes");
static_assert(offsetof(GlobalLightingPacket, rayShadow) == 28, "global.lighting rayShadow");
static_assert(offsetof(GlobalLightingPacket, smpThresh) == 88, "global.lighting smpThresh");
static_assert(sizeof(GlobalLightingPacket) == 92, "global.lighting is 92 bytes");
static_assert(sizeof(CameraResolutionPacket) == 32, "camera.resolution is 32 bytes");
static_assert(offsetof(CameraFrustumPacket, orientation) == 16, "camera.frustum orientation");
static_assert(offsetof(CameraFrustumPacket, inverse) == 88, "camera.frustum inverse");
static_assert(offsetof(CameraFrustumPacket, focalLen) == 160, "camera.frustum focalLen");
static_assert(offsetof(CameraFrustumPacket, clipping) == 228, "camera.frustum clipping");
static_assert(offsetof(CameraFrustumPacket, camera) == 248, "camera.frustum camera");
static_assert(offsetof(CameraFrustumPacket, filmRoll) == 264, "camera.frustum filmRoll");
static_assert(sizeof(CameraFrustumPacket) == 272, "camera.frustum is 272 bytes");
#endif

/*
** Packet accessors: the address of the packet in the sample vector
** (GVTypePacketFast).  They do not check that the vector's type holds the
** packet: the caller's vector type must include it.  SVEnvShapePacket is
** null while environment spheres are disabled (the packet is then not
** defined).  The start-up defines the packets and their indices.
*/
TALMOR_API void *SVLightColorPacket(GV *vector);
TALMOR_API void *SVLightSourcePacket(GV *vector);
TALMOR_API void *SVLightShadowPacket(GV *vector);
TALMOR_API void *SVCameraRayPacket(GV *vector);
TALMOR_API void *SVCameraPixelPacket(GV *vector);
TALMOR_API void *SVCameraFrustumPacket(GV *vector);
TALMOR_API void *SVCameraResolutionPacket(GV *vector);
TALMOR_API void *SVEnvInfiniteColorPacket(GV *vector);
TALMOR_API void *SVEnvVisibilityPacket(GV *vector);
TALMOR_API void *SVEnvFogPacket(GV *vector);
TALMOR_API void *SVGlobalLightingPacket(GV *vector);
TALMOR_API void *SVEnvShapePacket(GV *vector);

/* ---- Light links and mesh lights ----------------------------------------------------------
** The first forward "shadeLoc" link of the item whose target has the type
** counts.  The setters delete that link, append one to the new target when
** it is not null, and return the old target (null when there was none);
** further links of that type stay.  None allocates but graph growth.
*/
TALMOR_API CineItem *LightLinkGroup(CineItem *light);
TALMOR_API CineItem *LightSetLinkGroup(CineItem *light, CineItem *group);
TALMOR_API CineItem *MeshLightMesh(CineItem *light);
TALMOR_API CineItem *MeshLightSetMesh(CineItem *light, CineItem *mesh);

/* ---- Environment materials ---------------------------------------------------------------
** EnvMaterialSun: the first item of type "sunLight" the material links to
** forward in "shadeLoc", null when none (or no such type is defined).
** EnvMaterialSetSun: replaces that link by one to sun (none when sun is
** null) and returns the previous sun.
*/
TALMOR_API CineItem *EnvMaterialSun(CineItem *material);
TALMOR_API CineItem *EnvMaterialSetSun(CineItem *material, CineItem *sun);
/*
** EnvMaterialClipList: appends the context's environment clips (the media
** clips of the environments' colour layers, gathered as the environments
** are added) to list, in order.  Nothing for a null context or list.
** Raises 0x80000002 when the list cannot grow (the clips appended so far stay).
*/
TALMOR_API void EnvMaterialClipList(TxCon *context, Ord *list);

/* ---- Bake items --------------------------------------------------------------------------
** A bake item's relations are its reverse links in the graphs "bakeSurf"
** (targets), "bakesource", "bakeOutput" and "baketexture".
**
** BakeOutputCreate, BakeTextureCreate: a new item of type "bakeItemRO" /
**   "bakeItemTexture"; a failure is passed on to the caller's frame, null
**   when there is none or the type is not defined.
** BakeSet*: drop the link from the bake item's first reverse link, then,
**   when item is not null, link item to the bake item (last).
** Bake*Empty: 1 when the bake item has no link in the graph, else 0.
** BakeTestSurfaceItem, BakeTestSourceItem: 1 when item is linked itself,
**   lies under a linked group locator (or is one), or is a member of a
**   linked group; else 0.
** Bake*List: the unit's scratch list of the graph, emptied and refilled
**   with the reverse links in graph order.  The list stays owned by the
**   unit and valid until the next call that refills it; never free it.
**   MAIN THREAD ONLY: the four scratch lists are shared by every caller.
** BakeTextureLayersListRecursiveAction / ...Eval: refill the texture-layer
**   list, then append to output every image-map layer among the linked
**   layers, descending into groups and folders; children are followed
**   when the bake's `hiddenOutput` is set or their `enable` is on.  The
**   output list is appended to, never emptied.  Main thread only.
*/
TALMOR_API CineItem *BakeOutputCreate(Cinema *scene);
TALMOR_API CineItem *BakeTextureCreate(Cinema *scene);
TALMOR_API void BakeSetTarget(CineItem *bake, CineItem *item);
TALMOR_API void BakeSetSource(CineItem *bake, CineItem *item);
TALMOR_API void BakeSetOutput(CineItem *bake, CineItem *item);
TALMOR_API void BakeSetTexture(CineItem *bake, CineItem *item);
TALMOR_API int32_t BakeSurfacesEmpty(CineItem *bake);
TALMOR_API int32_t BakeSourcesEmpty(CineItem *bake);
TALMOR_API int32_t BakeRenderOutputsEmpty(CineItem *bake);
TALMOR_API int32_t BakeTextureOutputsEmpty(CineItem *bake);
TALMOR_API int32_t BakeTestSurfaceItem(CineItem *bake, CineItem *item);
TALMOR_API int32_t BakeTestSourceItem(CineItem *bake, CineItem *item);
TALMOR_API Ord *BakeSurfaceList(CineItem *bake);
TALMOR_API Ord *BakeSourcesList(CineItem *bake);
TALMOR_API Ord *BakeOutputList(CineItem *bake);
TALMOR_API Ord *BakeTextureLayersList(CineItem *bake);
TALMOR_API void BakeTextureLayersListRecursiveAction(Ord *output, CineItem *bake,
                                                     CineAction *action, double time);
TALMOR_API void BakeTextureLayersListRecursiveEval(Ord *output, CineItem *bake, CineEval *eval);

/*
** The nodal evaluator ("mod.nodalEtor" objects, answering the evaluation
** interface CINE_EVALUATION_IID_TEXT and the Attributes interface): one
** channel evaluator per render built from registered objects, each
** thread working on the one it took at its last validation.
**
** NodalEvaluatorCreate: a new evaluator for item's scene, listening on
** "cinema-db" (a removed shader item's entries go).  NodalEvaluatorWrap:
** one presenting eval (an evaluation object, one reference kept) under two
** index maps (an index with bit 0x40000000 uses the second); it is never
** rebuilt.  Both raise (nothing kept).  NodalEvaluatorDestroy: null does
** nothing; sends event 1 with the evaluator on "nshadePort", then lets go
** of the object (the record goes with its last reference).
** NodalEvaluatorObject / NodalEvaluatorFromObject: the object (no
** reference added) and back (null for another object).
** NodalEvaluatorAdd: registers object once (a reference kept); 0 or the
** failure code.  NodalEvaluatorRemove: forgets it.  An entry's method
** table holds at least ten slots; slot 9, when set, is its registration
** (self, evaluator object, null, null) -> KxResult, called at each
** rebuild to add the channels it reads (the evaluation interface's slot
** 3).  NodalEvaluatorSetAttr / SetFrame: a new marker (the frame cleared)
** or frame (the marker dropped); both ask for a rebuild.  The calls on a
** null evaluator do nothing.
** NodalEvaluatorValidate: rebuilds when the entries changed and a frame or
** marker is set (the frame evaluated under the evaluator's lock; a failure
** is raised and the previous evaluator stays), then moves the calling
** thread to the current evaluator.  SetInput, Push, Pop: on the calling
** thread's evaluator (nothing when it holds none).
** NodalEvaluatorGetEval: the frame a rebuild on this thread evaluates
** now, else null.  NodalEvaluatorRebuildCount and EntryCount: counters.
*/
TALMOR_API NodalEvaluator *NodalEvaluatorCreate(CineItem *item);
TALMOR_API NodalEvaluator *NodalEvaluatorWrap(CineItem *item, XObject eval, int32_t *first,
                                              int32_t *second);
TALMOR_API void NodalEvaluatorDestroy(NodalEvaluator *nodal);
TALMOR_API XObject NodalEvaluatorObject(NodalEvaluator *nodal);
TALMOR_API NodalEvaluator *NodalEvaluatorFromObject(XObject object);
TALMOR_API KxResult NodalEvaluatorAdd(XObject object, NodalEvaluator *nodal);
TALMOR_API void NodalEvaluatorRemove(XObject object, NodalEvaluator *nodal);
TALMOR_API void NodalEvaluatorSetAttr(CineModAttrs *attrs, NodalEvaluator *nodal);
TALMOR_API void NodalEvaluatorSetFrame(NodalEvaluator *nodal, CineEval *eval);
TALMOR_API void NodalEvaluatorValidate(NodalEvaluator *nodal);
TALMOR_API void NodalEvaluatorSetInput(NodalEvaluator *nodal, int32_t index, const void *value);
TALMOR_API void NodalEvaluatorPush(NodalEvaluator *nodal);
TALMOR_API void NodalEvaluatorPop(NodalEvaluator *nodal);
TALMOR_API CineEval *NodalEvaluatorGetEval(void);
TALMOR_API uint32_t NodalEvaluatorRebuildCount(NodalEvaluator *nodal);
TALMOR_API int32_t NodalEvaluatorEntryCount(NodalEvaluator *nodal);
/* The context's evaluator (null for null); the context's frame handed to
** it; it and the context's dependent evaluators validated in order. */
TALMOR_API NodalEvaluator *TxConGetNodalEvaluator(TxCon *context);
TALMOR_API void TxConNodalEvalSetFrame(TxCon *context);
TALMOR_API void TxConNodalEvalValidate(TxCon *context);

/*
** SampleChannelServiceDefine: offers the sample-channel service (interface
** SAMPLECHANNEL_SERVICE_IID_TEXT) on the "global" object as a service
** extension; the render-scene start-up calls it.  1, or 0 when it could
** not be registered.  Its methods are those of the nodal evaluators
** (NodalService_*) while nodal shading is enabled when it is defined
** (ShadeNodalIsEnabled); otherwise nothing links (-1), reads give their
** defaults and tests answer 1.
** The nodal methods (tblxint.h): Add / AddName (evaluation interface of a nodal evaluator,
** item object, channel, map, flags): the output index linked, stored in
** the evaluator's index map (bit 0x40000000 of flags: the second) or else
** the caller's map at the channel, -1 when none (an evaluator of its own
** links only channels driven per sample).  Float, Int, Value (nodal
** evaluator object, map, index, default): the calling thread's value of
** that output, the default without one.  Test / TestName: 0 for a channel
** driven per sample, 1 otherwise, 0xFFFFFFFF without an item.  Unmapped: 1
** when count is below 1 or every entry is -1.
*/
#define SAMPLECHANNEL_SERVICE_IID_TEXT "2055F206-1682-11E3-9F05-6ACC6088709B"
TALMOR_API int32_t SampleChannelServiceDefine(void);

TALMOR_END_DECLS

#endif
