/*
** Meta-data kinds served by plug-in servers of class "meshmetadata": the
** server kind table, the definitions from servers (swept when the
** configuration is enabled, else one at a time as the host settles them),
** the entries' data, and the element-value object "meshmetaserver.xtra"
** through which a server's validate method stores per-point and
** per-polygon values.
*/
#include <ctype.h>
#include <string.h>

#include <brevik/config.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/texthint.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/ikxmesh.h"

namespace {

const char kClass[] = "meshmetadata";
const char kXtraType[] = "meshmetaserver.xtra";
const char kPluginPort[] = "plugin-database";

/* A server kind's entry data. */
struct MeshMetaServerInst {
  XObject instance;
  Xtra *points;   /* "meshdata.point": values of the root's points */
  Xtra *polygons; /* "meshdata.polygon": values of the root's polygons */
};

/* The data of an element-value object. */
struct MeshMetaXtraContext {
  XObject meta; /* the server instance's meta-data interface */
  Xtra *points;
  Xtra *polygons;
  uint32_t locked;
};

/* One element's value in a value slot. */
struct MeshMetaElementValue {
  void *element;
  XObject meta; /* uncounted values only: a reference to the server's interface */
  void *value;
  uint32_t counted;
};

struct ServerKinds {
  StrHash *table; /* server name -> kind */
  int32_t swept;  /* the configuration-enable sweep ran */
  int32_t listening;
};
ServerKinds gSrv;

/* The change words of the tag "meshmetadataflags"; the end value gives every bit. */
const TextHint kFlagWords[] = {
    {0x20, "position"}, {0x1, "points"},          {0x2, "polygons"}, {0x4, "pol_tags"},
    {0x100, "pol_type"}, {0x10, "map_continuity"}, {0x200, "map_uv"}, {0x800, "map_other"},
    {0x8, "map_list"},  {0x80, "delta"},           {-1, NULL},
};

const GUID *MetaIID(void) { return GUIDLookup(MESHMETADATA_IID_TEXT); }
const GUID *XtraIID(void) { return GUIDLookup(MESHXTRADATA_IID_TEXT); }

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* ---- Definitions from servers ------------------------------------------------------ */

void DefineFromServer(Server *server) {
  const char *name = server ? ServerName(server) : NULL;
  if (!gSrv.table || !name || StrHashLookup(gSrv.table, name))
    return;
  uint32_t mask = PVDecodeServerFlags(ServerGetInfoTag(server, "meshmetadataflags"));
  if (StrHashAdd(gSrv.table, name, NULL, 0) != 1)
    CkptRecover(KXe_OUTOFMEMORY);
  /* The kind's name is the table's copy of the key. */
  MeshMeta *kind = MeshMetaDefinePri(StrHashLookupKey(gSrv.table, name), NULL, mask, 0, 0);
  if (!kind) {
    StrHashRemove(gSrv.table, name);
    return;
  }
  kind->server = server;
  StrHashAdd(gSrv.table, name, kind, 1);
}

/* The configuration-enable sweep: every server of the class, once per start. */
void Sweep(void *) {
  if (!gSrv.table || gSrv.swept)
    return;
  gSrv.swept = 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  int32_t n = HostNumServers(kClass);
  for (int32_t i = 0; i < n; i++)
    DefineFromServer(ServerByIndex(kClass, i));
  CkptEnd();
}

/* Until the sweep, a server the host settles is defined at once. */
void PluginListen(void *, void *, uint32_t event, uint64_t data) {
  if (event != HOST_EVENT_SETTLED || gSrv.swept || !gSrv.table || !data)
    return;
  const char *cls = (const char *)(uintptr_t)data;
  if (strcmp(cls, kClass) != 0)
    return;
  const char *name = cls + strlen(cls) + 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  DefineFromServer(HostLookupServer(kClass, name, 0));
  CkptEnd();
}

/* ---- Element values ------------------------------------------------------------------- */

/* The value slots' release callback. */
void ReleaseValue(void *entry, void *) {
  MeshMetaElementValue *v = (MeshMetaElementValue *)entry;
  if (!v->value)
    return;
  void *value = v->value;
  XObject meta = v->meta;
  v->value = NULL;
  v->meta = NULL;
  if (v->counted) {
    XObjectRelease((XObject)value);
  } else if (meta) {
    int slot = (((MeshElt *)v->element)->flags & MESH_ELT_POINT) ? MESHMETADATA_SLOT_FREEPOINT
                                                                  : MESHMETADATA_SLOT_FREEPOLY;
    typedef KxResult (*FreeFn)(XObject self, void *value);
    XCOM_METHOD(meta, slot, FreeFn)(meta, value);
  }
  if (meta)
    XObjectRelease(meta);
}

MeshMetaXtraContext *Context(XObject self) {
  return (MeshMetaXtraContext *)((XCOMInstance *)self->instance)->data;
}

KxResult Set(XObject self, void *element, void *value, int32_t counted, int32_t polygon) {
  MeshMetaXtraContext *c = Context(self);
  Xtra *slot = polygon ? c->polygons : c->points;
  if (!value || !element || c->locked || !slot)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XtraSet(slot, element, NULL);
  MeshMetaElementValue *v = (MeshMetaElementValue *)XtraGetAlloc(slot, element);
  if (!v) {
    CkptEnd();
    return KXe_FAILED;
  }
  v->element = element;
  v->counted = counted ? 1u : 0u;
  if (counted)
    XObjectAddRef((XObject)value);
  else
    v->meta = XObjectAddRef(c->meta);
  v->value = value;
  CkptEnd();
  return 0;
}

KxResult Get(XObject self, void *element, void **out, int32_t polygon) {
  MeshMetaXtraContext *c = Context(self);
  Xtra *slot = polygon ? c->polygons : c->points;
  if (!slot)
    return KXe_FAILED;
  MeshMetaElementValue *v = element ? (MeshMetaElementValue *)XtraFastGetDB(slot, element) : NULL;
  if (!v)
    return KXe_NOTFOUND;
  if (!v->value)
    return KXe_FAILED;
  if (out)
    *out = v->value;
  return 0;
}

KxResult Clear(XObject self, void *element, int32_t polygon) {
  MeshMetaXtraContext *c = Context(self);
  Xtra *slot = polygon ? c->polygons : c->points;
  if (c->locked || !slot)
    return KXe_FAILED;
  if (element)
    XtraSet(slot, element, NULL);
  return 0;
}

KxResult SetPoint(XObject s, void *e, void *v) { return Set(s, e, v, 0, 0); }
KxResult SetPointRef(XObject s, void *e, void *v) { return Set(s, e, v, 1, 0); }
KxResult GetPoint(XObject s, void *e, void **out) { return Get(s, e, out, 0); }
KxResult ClearPoint(XObject s, void *e) { return Clear(s, e, 0); }
KxResult SetPoly(XObject s, void *e, void *v) { return Set(s, e, v, 0, 1); }
KxResult SetPolyRef(XObject s, void *e, void *v) { return Set(s, e, v, 1, 1); }
KxResult GetPoly(XObject s, void *e, void **out) { return Get(s, e, out, 1); }
KxResult ClearPoly(XObject s, void *e) { return Clear(s, e, 1); }

XCOMMethod gXtraMethods[13] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)SetPoint,
    (XCOMMethod)SetPointRef,
    (XCOMMethod)GetPoint,
    (XCOMMethod)GetPoint,
    (XCOMMethod)ClearPoint,
    (XCOMMethod)SetPoly,
    (XCOMMethod)SetPolyRef,
    (XCOMMethod)GetPoly,
    (XCOMMethod)GetPoly,
    (XCOMMethod)ClearPoly,
};

void FreeContext(void *context) { FreeHeap(context, sizeof(MeshMetaXtraContext)); }

/* The object's reference callback: the context goes at the last reference. */
void XtraRef(void *data, int32_t first) {
  if (!first && data)
    FreeContext(data);
}

void FreeInst(void *data) {
  MeshMetaServerInst *d = (MeshMetaServerInst *)data;
  if (d->instance)
    XObjectRelease(d->instance);
  if (d->points)
    XtraFree(d->points);
  if (d->polygons)
    XtraFree(d->polygons);
  FreeHeap(d, sizeof *d);
}

}  // namespace

/* PVDecodeServerFlags: the change mask of a "meshmetadataflags" text (0 for null). */
uint32_t PVDecodeServerFlags(const char *text) {
  uint32_t mask = 0;
  if (!text)
    return 0;
  char word[64];
  while (*text) {
    while (*text == ',' || isspace((unsigned char)*text))
      text++;
    size_t n = 0;
    while (text[n] && text[n] != ',' && !isspace((unsigned char)text[n]))
      n++;
    if (!n)
      break;
    if (n >= sizeof word) {
      mask = 0xFFFFFFFFu; /* no word of the table is that long */
    } else {
      memcpy(word, text, n);
      word[n] = 0;
      mask |= (uint32_t)TextHintDecode(word, kFlagWords);
    }
    text += n;
  }
  return mask;
}

void PVServerDefineObject(void) {
  if (XCOMObjectDefined(kXtraType))
    return;
  XCOMDefineObject(kXtraType, XtraRef);
  XCOMAddInterface(kXtraType, XtraIID(), gXtraMethods);
}

void PVServerTableStart(void) {
  gSrv.table = StrHashCreate(1);
  if (!gSrv.table)
    CkptRecover(KXe_OUTOFMEMORY);
  gSrv.swept = 0;
}

void PVServerTableStop(void) {
  if (gSrv.table)
    StrHashDestroy(gSrv.table);
  gSrv.table = NULL;
}

void PVServerListenStart(void) {
  ConfigWaitForEnable(Sweep, NULL);
  if (!GlobalPortAttach(kPluginPort, &gSrv, PluginListen))
    CkptRecover(KXe_FAILED);
  gSrv.listening = 1;
}

void PVServerListenStop(void) {
  if (gSrv.listening)
    GlobalPortDetach(kPluginPort, &gSrv);
  gSrv.listening = 0;
}

/*
** PVServerCreate: takes (kind, mesh); the entry data: the server's new
** instance and, as its tags ask, value slots on the root's points and
** polygons.  Raises the allocation's failure (nothing kept).
*/
void *PVServerCreate(MeshMeta *kind, Mesh *mesh) {
  MeshMetaServerInst *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshMetaServerInst *d = (MeshMetaServerInst *)StdAlloc(sizeof *d);
  CkptArm1(0, FreeInst, d);
  d->instance = ServerAllocate(kind->server);
  Mesh *root = MeshInstRoot(mesh);
  if (ServerGetInfoTag(kind->server, "meshdata.point"))
    d->points = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), root,
                          (int32_t)sizeof(MeshMetaElementValue), ReleaseValue, NULL);
  if (ServerGetInfoTag(kind->server, "meshdata.polygon"))
    d->polygons = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), root,
                            (int32_t)sizeof(MeshMetaElementValue), ReleaseValue, NULL);
  made = d;
  CkptEnd();
  return made;
}

/*
** PVServerValidate: takes (entry data, mesh, change bits); 1 when the
** server's validate method succeeded (or the instance has no meta-data
** interface), 0 for any failure, which is absorbed.  The element-value
** object accepts values only while the method runs.
*/
int32_t PVServerValidate(void *data, Mesh *mesh, uint32_t changes) {
  uint32_t sdk = MeshSDKChangeMaskFromInternal(changes);
  MeshMetaServerInst *d = (MeshMetaServerInst *)data;
  if (!d || !d->instance)
    return 0;
  int32_t volatile result = 0;
  MeshMetaXtraContext *volatile pending = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  XObject meta = XObjectQuery(d->instance, MetaIID());
  if (!meta) {
    CkptEnd();
    return 1;
  }
  CkptArm1(1, ReleaseArm, meta);
  XObject meshObject = MeshToExport(mesh, 0);
  if (meshObject)
    CkptArm1(1, ReleaseArm, meshObject);
  MeshMetaXtraContext *c = (MeshMetaXtraContext *)StdAlloc(sizeof *c);
  pending = c;
  CkptArm2(0, CkptFreeAndClearPtr, (void *)&pending, (void *)FreeContext);
  c->meta = meta;
  c->points = d->points;
  c->polygons = d->polygons;
  c->locked = 1;
  XObject context = XObjectAllocate(kXtraType, c, XtraIID());
  pending = NULL;
  if (!context)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, context);
  c->locked = 0;
  CkptArm2PI(1, CkptAssignInt, &c->locked, 1);
  typedef KxResult (*ValidateFn)(XObject self, XObject mesh, XObject context, uint32_t mask);
  KxResult rc = XCOM_METHOD(meta, MESHMETADATA_SLOT_VALIDATE, ValidateFn)(meta, meshObject,
                                                                         context, sdk);
  if (rc < 0)
    CkptRecover(rc);
  result = 1;
  CkptEnd();
  return result;
}

void PVServerFree(void *data) {
  if (data)
    FreeInst(data);
}

/*
** MeshMetaServerValidate: takes (mesh, server name); the server instance
** of the named kind, validated on the mesh, with one added reference.
** Raises 0x80000017 for a name no server kind has.
*/
XObject MeshMetaServerValidate(Mesh *mesh, const char *serverName) {
  if (!mesh || !serverName || !*serverName)
    return NULL;
  MeshMeta *kind = gSrv.table ? (MeshMeta *)StrHashLookup(gSrv.table, serverName) : NULL;
  if (!kind) {
    CkptRecover(KXe_NOTFOUND);
    return NULL;
  }
  MeshMetaServerInst *d = (MeshMetaServerInst *)MeshMetaValidate(kind, mesh);
  return d && d->instance ? XObjectAddRef(d->instance) : NULL;
}
