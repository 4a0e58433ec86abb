/*
** Particle feature packages: for every feature of category "particle" a
** writable and a read-only item package that carry the feature as
** channels, served by the module "pfeatures".
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/plug.h>

#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/vertex.h"
#include "psysint.h"

#define MODULE2_IID_TEXT    HOST_MODULE2_GUID
#define SERVERLIST_IID_TEXT HOST_TAGLIST_GUID

/* The name a package object holds (interned). */
static const char *PackageName(XObject self) { return (const char *)((XCOMInstance *)self->instance)->data; }

/*
** "pfeature.pkg" slot 3: the package's channels through the channel
** builder: one channel per vector feature (or per "matrix3", stored as a
** "matrix4"), else one per component ("name.k"), prefixed "ro_" in the
** read-only package.
*/
static KxResult PkgAddChannels(XObject self, XObject addChan) {
  int32_t readOnly = 0;
  const char *ident = FeaturePkgIdent(PackageName(self), &readOnly);
  if (!ident || !addChan)
    return KXe_BADARG;
  const CineAddChanMethods *m = (const CineAddChanMethods *)addChan->methods;
  const char *prefix = readOnly ? "ro_" : "";
  const int32_t dim = VertexFeatureDimension(ident);
  ExoType *type = VertexFeatureExoType(ident);
  const char *typeName = type && type->name ? type->name : "float";
  const char *vector = VertexFeatureVectorType(ident);
  char name[256];
  KxResult rc = 0;
  if (vector) {
    snprintf(name, sizeof name, "%s%s", prefix, ident);
    rc = m->BeginChannel(addChan, name, typeName);
    if (!KX_FAILED(rc))
      rc = m->VectorMode(addChan, vector);
  } else if (!strcmp(typeName, "matrix3")) {
    snprintf(name, sizeof name, "%s%s", prefix, ident);
    rc = m->BeginChannel(addChan, name, "matrix4");
    if (!KX_FAILED(rc))
      rc = m->ValueType(addChan, "matrix4");
  } else if (dim == 1) {
    snprintf(name, sizeof name, "%s%s", prefix, ident);
    rc = m->BeginChannel(addChan, name, typeName);
  } else {
    for (int32_t k = 0; k < dim && !KX_FAILED(rc); k++) {
      snprintf(name, sizeof name, "%s%s.%d", prefix, ident, k);
      rc = m->BeginChannel(addChan, name, typeName);
    }
  }
  return KX_FAILED(rc) ? rc : 0;
}

/*
** Every slot below has the type of its field in the method table its callers
** call it through: a slot of another type, even one the caller's arguments
** would fit, is not one the caller may call.  A slot filled in by hand must
** convert to its field's type unchanged, else the build stops.
*/
#define PF_SLOT(table, field, f) ((XCOMMethod) static_cast<decltype(table::field)>(f))
#define PF_NONE(table, field) XCOM_NOTIMPL(decltype(table::field))
#define PF_ZERO(table, field) XCOM_ANSWER(decltype(table::field), 0)

/* "pfeature.inst": the packages only carry channels; detaching and slot 11 do nothing (and answer 0). */
static XCOMMethod gInstMethods[14] = {NULL,
                                      NULL,
                                      NULL,
                                      PF_NONE(CinePackageInstMethods, AttachItem),
                                      PF_ZERO(CinePackageInstMethods, DetachItem),
                                      PF_NONE(CinePackageInstMethods, SynthName),
                                      PF_ZERO(CinePackageInstMethods, DuplicateType),
                                      PF_ZERO(CinePackageInstMethods, AllowParent),
                                      PF_NONE(CinePackageInstMethods, NewItem),
                                      PF_NONE(CinePackageInstMethods, Notify5),
                                      PF_NONE(CinePackageInstMethods, BatchEnd),
                                      PF_ZERO(CinePackageInstMethods, Query7),
                                      PF_NONE(CinePackageInstMethods, Added),
                                      PF_NONE(CinePackageInstMethods, Removed)};
static_assert(sizeof gInstMethods == sizeof(CinePackageInstMethods), "pfeature.inst slots");

static KxResult PkgNewInstance(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = XObjectAllocate("pfeature.inst", (void *)PackageName(self), GUIDLookup(CINE_PACKAGEINST2_IID_TEXT));
  CkptEnd();
  return 0;
}
static KxResult PkgSupport(XObject, const GUID *) { return 1; }
static XCOMMethod gPkgMethods[8] = {NULL,
                                    NULL,
                                    NULL,
                                    PF_SLOT(CinePackageMethods, AddChannels, PkgAddChannels),
                                    PF_SLOT(CinePackageMethods, NewInstance, PkgNewInstance),
                                    PF_SLOT(CinePackageMethods, SupportIfc, PkgSupport),
                                    PF_NONE(CinePackageMethods, PostLoad),
                                    PF_NONE(CinePackageMethods, Collect)};
static_assert(sizeof gPkgMethods == sizeof(CinePackageMethods), "pfeature.pkg slots");

/* PFeaturePackageObject: see psysint.h. */
XObject PFeaturePackageObject(const char *name) {
  if (!name || !FeaturePkgIdent(name, NULL))
    return NULL;
  return XObjectAllocate("pfeature.pkg", (void *)GString(name), GUIDLookup(CINE_PACKAGE2_IID_TEXT));
}

/* "pfeature.mod" on the module interface: slot 3 the server object of a package name. */
static KxResult ModCreate(XObject, const char *name, const char *, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (!name || !FeaturePkgIdent(name, NULL))
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = PFeaturePackageObject(name);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}
static XCOMMethod gModMethods[5] = {NULL, NULL, NULL, (XCOMMethod) static_cast<HostModuleInstanceFunc>(ModCreate),
                                    XCOM_NOTIMPL(HostModuleTagsFunc)};

/* Its server list: the count, and each server's class word, name and interface. */
static int32_t ListCount(XObject) { return PVFPackageCount(); }
static void FreeNameArm(void *ds) { DStringFree((DString *)ds); }
static KxResult ListServer(XObject, int32_t index, HostTagEntry *out) {
  if (index < 0 || index >= PVFPackageCount())
    return (KxResult)0x80000015u;
  if (!out)
    return KXe_BADARG;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, FreeNameArm, &ds);
  out->key = "server";
  out->value = GString(PVFPackageByIndex(index, &ds));
  out->cls = GUIDLookup(CINE_PACKAGE2_IID_TEXT);
  CkptEnd();
  return 0;
}

static XCOMMethod gListMethods[5] = {NULL, NULL, NULL, (XCOMMethod) static_cast<HostTagCountFunc>(ListCount),
                                     (XCOMMethod) static_cast<HostTagEntryFunc>(ListServer)};

static XObject ModuleAllocate(void *, Server *) { return XObjectAllocate("pfeature.mod", NULL, GUIDLookup(MODULE2_IID_TEXT)); }

/* PSys_DefineFeaturePackages: see psysint.h. */
void PSys_DefineFeaturePackages(void) {
  if (!XCOMObjectDefined("pfeature.pkg")) {
    XCOMDefineObject("pfeature.inst", NULL);
    XCOMAddInterface("pfeature.inst", GUIDLookup(CINE_PACKAGEINST2_IID_TEXT), gInstMethods);
    XCOMDefineObject("pfeature.pkg", NULL);
    XCOMAddInterface("pfeature.pkg", GUIDLookup(CINE_PACKAGE2_IID_TEXT), gPkgMethods);
    XCOMDefineObject("pfeature.mod", NULL);
    XCOMAddInterface("pfeature.mod", GUIDLookup(MODULE2_IID_TEXT), gModMethods);
    XCOMAddInterface("pfeature.mod", GUIDLookup(SERVERLIST_IID_TEXT), gListMethods);
  }
  HostAddBuiltIn("module2", "pfeatures", ModuleAllocate, NULL); /* null before the host starts */
}
