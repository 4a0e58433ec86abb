/*
** The sample-channel service of the "global" object: how shading code
** links channels of items to per-sample values and reads them.
**
** Two method tables: the nodal evaluators' (nodal.cpp) while nodal shading
** is enabled when the service is defined, and the one below otherwise:
** nothing links (-1), every read gives its default (the value the caller
** read when it made its evaluator), every channel counts as not driven per
** sample and every map as unlinked.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/plug.h>

#include "talmor/shade.h"
#include "talmor/tblx.h"

#include "tblx/tblxint.h"

#define SCHAN_SERVER "tableau.sampleChannels"
#define SCHAN_OFF    "tableau.sampleChannelsOff"

static int32_t S_Add(XObject self, XObject eval, XObject item, int32_t channel, int32_t *map,
                     uint32_t flags) {
  (void)self, (void)eval, (void)item, (void)channel, (void)map, (void)flags;
  return -1;
}
static int32_t S_AddName(XObject self, XObject eval, XObject item, const char *name, int32_t *map,
                         uint32_t flags) {
  (void)self, (void)eval, (void)item, (void)name, (void)map, (void)flags;
  return -1;
}
static double S_Float(XObject self, XObject nodal, int32_t *map, int32_t index, double deflt) {
  (void)self, (void)nodal, (void)map, (void)index;
  return deflt;
}
static int32_t S_Int(XObject self, XObject nodal, int32_t *map, int32_t index, int32_t deflt) {
  (void)self, (void)nodal, (void)map, (void)index;
  return deflt;
}
static XObject S_Value(XObject self, XObject nodal, int32_t *map, int32_t index, XObject deflt) {
  (void)self, (void)nodal, (void)map, (void)index;
  return deflt;
}
static int32_t S_Test(XObject self, XObject item, int32_t channel) {
  (void)self, (void)item, (void)channel;
  return 1;
}
static int32_t S_TestName(XObject self, XObject item, const char *name) {
  (void)self, (void)item, (void)name;
  return 1;
}
static int32_t S_Unmapped(XObject self, const int32_t *map, int32_t count) {
  (void)self, (void)map, (void)count;
  return 1;
}

static XCOMMethod gOffMethods[11] = {
    NULL, NULL, NULL,
    (XCOMMethod)S_Add, (XCOMMethod)S_AddName, (XCOMMethod)S_Float, (XCOMMethod)S_Int,
    (XCOMMethod)S_Value, (XCOMMethod)S_Test, (XCOMMethod)S_TestName, (XCOMMethod)S_Unmapped,
};

static XCOMMethod gNodalMethods[11] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)NodalService_Add,
    (XCOMMethod)NodalService_AddName,
    (XCOMMethod)NodalService_Float,
    (XCOMMethod)NodalService_Int,
    (XCOMMethod)NodalService_Value,
    (XCOMMethod)NodalService_Test,
    (XCOMMethod)NodalService_TestName,
    (XCOMMethod)NodalService_Unmapped,
};

/* data: the object type name of the table chosen. */
static XObject AllocService(void *data, Server *server) {
  (void)server;
  return XObjectAllocate((const char *)data, NULL, GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
}

/* SampleChannelServiceDefine: see tblx.h. */
int32_t SampleChannelServiceDefine(void) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  const GUID *iid = GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT);
  if (!iid)
    CkptRecover(KXe_FAILED);
  if (!XCOMObjectDefined(SCHAN_SERVER)) {
    XCOMDefineObject(SCHAN_SERVER, NULL);
    XCOMAddInterface(SCHAN_SERVER, iid, gNodalMethods);
  }
  if (!XCOMObjectDefined(SCHAN_OFF)) {
    XCOMDefineObject(SCHAN_OFF, NULL);
    XCOMAddInterface(SCHAN_OFF, iid, gOffMethods);
  }
  const char *table = ShadeNodalIsEnabled() ? SCHAN_SERVER : SCHAN_OFF;
  Server *server = HostAddBuiltIn("serviceExtension", SCHAN_SERVER, AllocService, (void *)table);
  if (!server || !HostAddTag(server, "extension.guid", SAMPLECHANNEL_SERVICE_IID_TEXT))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 1;
}
