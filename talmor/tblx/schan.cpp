/*
** The sample-channel service of the "global" object: how shading code
** links channels of items to per-sample values and reads them.
**
** Not yet complete: this is the service as it answers while nodal shading
** is off: nothing links (-1), every read gives its default (the value the
** caller read when it made its evaluator), every channel counts as not
** driven per sample and every map as unlinked.  The nodal evaluator gives
** the full service when the render scene is built.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/plug.h>

#include "talmor/tblx.h"

#define SCHAN_SERVER "tableau.sampleChannels"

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

static XCOMMethod gServiceMethods[11] = {
    NULL, NULL, NULL,
    (XCOMMethod)S_Add, (XCOMMethod)S_AddName, (XCOMMethod)S_Float, (XCOMMethod)S_Int,
    (XCOMMethod)S_Value, (XCOMMethod)S_Test, (XCOMMethod)S_TestName, (XCOMMethod)S_Unmapped,
};

static XObject AllocService(void *data, Server *server) {
  (void)data;
  (void)server;
  return XObjectAllocate(SCHAN_SERVER, NULL, GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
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
    XCOMAddInterface(SCHAN_SERVER, iid, gServiceMethods);
  }
  Server *server = HostAddBuiltIn("serviceExtension", SCHAN_SERVER, AllocService, NULL);
  if (!server || !HostAddTag(server, "extension.guid", SAMPLECHANNEL_SERVICE_IID_TEXT))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 1;
}
