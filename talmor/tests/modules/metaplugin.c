/*
** The mesh meta-data servers' test module: C against the public headers.
** Its server objects answer the "meshmetadata" interface (validate in slot
** 3, the releases of uncounted point and polygon values in slots 4 and 5);
** they store values through the element-value object's table only.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/guid.h>
#include <talmor/pvmath.h>

#include "metaplugin.h"

/* Offers "meshmetadata" servers whose validation writes to a mesh's points through the method
   table of the element-value object it is handed, and keeps a tally of the results in one static
   probe. A test registers the servers, sets the target points, lets validations run and then
   compares the probe's counts, for instance values stored against values freed. The probe, the
   target list and the kept element-value object are shared by all the servers, so their counts add
   up together until MetaPlugReset. */
#define VALUE_IID_TEXT "6B0D2C55-3E31-4C8E-9B6E-3A1F4D7C2E10"

typedef KxResult (*SetFunc)(XObject self, void *element, void *value);
typedef KxResult (*GetFunc)(XObject self, void *element, void **out);

static MetaPlugProbe gProbe;
static void **gTargets;
static int32_t gTargetCount;
static XObject gKept; /* the last validation's element-value object, one reference */

static void Release(XObject object) {
  if (object)
    XCOM_METHOD(object, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(object);
}

static XObject AddRef(XObject object) {
  XCOM_METHOD(object, XCOM_SLOT_ADDREF, XCOMAddRefFunc)(object);
  return object;
}

/* ---- Counted values: module objects whose last release is counted ---- */

static XCOMMethod gValueMethods[3];

/* The call with first zero marks the object's end, so valueFrees can be matched against
   valueObjects. */
static void ValueRef(void *data, int32_t first) {
  (void)data;
  if (!first)
    gProbe.valueFrees++;
}

/* ---- The servers ---- */

static KxResult Validate(XObject self, XObject mesh, XObject context, uint32_t mask) {
  (void)self;
  (void)mesh;
  /* Validations past the sixteenth are still counted but their masks are dropped: with validates
     at 16, masks[15] was the last one written. */
  if (gProbe.validates < 16)
    gProbe.masks[gProbe.validates] = mask;
  gProbe.validates++;
  SetFunc set = XCOM_METHOD(context, MESHXTRADATA_SLOT_SETPOINT, SetFunc);
  GetFunc get = XCOM_METHOD(context, MESHXTRADATA_SLOT_GETPOINT, GetFunc);
  for (int32_t i = 0; i < gTargetCount; i++) {
    int32_t *value = (int32_t *)malloc(sizeof *value);
    *value = i;
    KxResult rc = set(context, gTargets[i], value);
    /* A refused block still belongs to this function, so it is freed here and the read-back is
       skipped. */
    if (rc != 0) {
      free(value);
      if (!gProbe.setRc)
        gProbe.setRc = rc;
      continue;
    }
    gProbe.uncountedSet++;
    void *back = NULL;
    rc = get(context, gTargets[i], &back);
    /* A getter that succeeds but yields another pointer is recorded as 0x80000000, which keeps it
       distinct from 0, the value for no failure. */
    if ((rc != 0 || back != value) && !gProbe.readRc)
      gProbe.readRc = rc ? rc : (KxResult)0x80000000u;
  }
  /* The counted value goes one past the uncounted targets: with a count of 3 they use indexes 0 to
     2 and it uses index 3. */
  if (gTargetCount > 0) {
    XObject counted = XObjectAllocate("metaplug.value", NULL, GUIDLookup(VALUE_IID_TEXT));
    gProbe.valueObjects++;
    KxResult rc = XCOM_METHOD(context, MESHXTRADATA_SLOT_SETPOINTREF, SetFunc)(
        context, gTargets[gTargetCount], counted);
    if (rc != 0 && !gProbe.setRc)
      gProbe.setRc = rc;
    Release(counted); /* the slot holds its own reference */
    int32_t stray = 0;
    gProbe.polygonRc =
        XCOM_METHOD(context, MESHXTRADATA_SLOT_SETPOLY, SetFunc)(context, gTargets[0], &stray);
  }
  /* At most one element-value object is held; the new reference lasts until the next validation or
     MetaPlugReset. */
  Release(gKept);
  gKept = AddRef(context);
  return 0;
}

static KxResult FreePoint(XObject self, void *value) {
  (void)self;
  gProbe.pointFrees++;
  free(value);
  return 0;
}

static KxResult FreePolygon(XObject self, void *value) {
  (void)self;
  gProbe.polygonFrees++;
  free(value);
  return 0;
}

static XCOMMethod gServerMethods[6] = {NULL, NULL, NULL, (XCOMMethod)Validate,
                                       (XCOMMethod)FreePoint, (XCOMMethod)FreePolygon};

static XObject Allocate(void *data, Server *server) {
  (void)data;
  (void)server;
  return XObjectAllocate("metaplug.server", NULL, GUIDLookup(MESHMETADATA_IID_TEXT));
}

static Server *Offer(const char *name, const char *flags, int32_t points) {
  Server *s = HostAddBuiltIn("meshmetadata", name, Allocate, NULL);
  if (!s || !HostAddTag(s, "meshmetadataflags", flags))
    return NULL;
  if (points && !HostAddTag(s, "meshdata.point", "1"))
    return NULL;
  return s;
}

static void DefineTypes(void) {
  /* Both registration functions come through here, so the types are defined once whichever runs
     first. */
  if (XCOMObjectDefined("metaplug.server"))
    return;
  XCOMDefineObject("metaplug.server", NULL);
  XCOMAddInterface("metaplug.server", GUIDLookup(MESHMETADATA_IID_TEXT), gServerMethods);
  XCOMDefineObject("metaplug.value", ValueRef);
  XCOMAddInterface("metaplug.value", GUIDLookup(VALUE_IID_TEXT), gValueMethods);
}

int32_t MetaPlugRegister(void) {
  DefineTypes();
  return Offer("metaplug.points", "points, position", 1) &&
         Offer("metaplug.every", "points, nosuchword", 1);
}

Server *MetaPlugRegisterLate(void) {
  DefineTypes();
  return Offer("metaplug.late", "polygons", 0);
}

MetaPlugProbe *MetaPlugProbeGet(void) { return &gProbe; }

void MetaPlugTargets(void **points, int32_t count) {
  gTargets = points;
  gTargetCount = count;
}

/* Also returns 0 when no object is kept or there are no targets, so 0 alone does not show that a
   setter ran. */
KxResult MetaPlugLateSet(void) {
  if (!gKept || !gTargetCount)
    return 0;
  int32_t value = 0;
  return XCOM_METHOD(gKept, MESHXTRADATA_SLOT_SETPOINT, SetFunc)(gKept, gTargets[0], &value);
}

/* The target list and its count survive a reset; later validations go on using them until
   MetaPlugTargets is called again. */
void MetaPlugReset(void) {
  Release(gKept);
  gKept = NULL;
  memset(&gProbe, 0, sizeof gProbe);
}
