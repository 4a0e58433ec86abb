/*
** The capsule objects of the texture-locator unit: "inst.capsule", which
** carries an instance's values to the locator stack's map path, and
** "data.capsule", the built-in package of item data capsules.
**
** Not yet complete: both carry no data and offer only the common methods;
** their methods come with the locator stack's evaluation and the item
** capsules.
*/
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "txtrint.h"

#define INST_CAPSULE_IID_TEXT "68DD1902-E5AB-4591-BF93-B83C856D1908"
#define DATA_CAPSULE_IID_TEXT "01DA3920-484A-415F-AFF7-5A274B77AC3A"
/* The translator presents the capsule interface on filters that have the map path. */
#define CAPSULE_MAP_IID_TEXT  "81F4F08A-7A37-42DE-ACDE-FC5490E519C6"
#define TXTR_MAP_PATH_IID_TEXT "3DC4AA9C-DEF6-4794-B0BE-F23D2869BCDC"

static XCOMMethod gInstMethods[3];
static XCOMMethod gDataMethods[3];
static XCOMMethod gTranslatorMethods[3];

static void NoData(void *, int32_t) {}

/* Defines the object type with its one interface, each step once. */
static void DefineObject(const char *name, const char *iidText, XCOMMethod *methods) {
  const GUID *iid = GUIDLookup(iidText);
  if (!XCOMObjectDefined(name) && !XCOMDefineObject(name, NoData))
    CkptRecover(KXe_FAILED);
  if (!XCOMInterfaceDefined(name, iid) && !XCOMAddInterface(name, iid, methods))
    CkptRecover(KXe_FAILED);
}

/* The "package2" server's object. */
static XObject NewDataCapsule(void *, Server *) {
  return XObjectAllocate("data.capsule", NULL, GUIDLookup(DATA_CAPSULE_IID_TEXT));
}

/* Txtr_DefineCapsules: see txtrint.h.  The object types and the translator stay for the
   process; the built-in server is made again when the host has lost it. */
void Txtr_DefineCapsules(void) {
  static int32_t translated;
  DefineObject("inst.capsule", INST_CAPSULE_IID_TEXT, gInstMethods);
  if (!translated) {
    XCOMAddTranslator(GUIDLookup(CAPSULE_MAP_IID_TEXT), GUIDLookup(TXTR_MAP_PATH_IID_TEXT), gTranslatorMethods,
                      XCOM_TRANS_EXPORT);
    translated = 1;
  }
  DefineObject("data.capsule", DATA_CAPSULE_IID_TEXT, gDataMethods);
  if (!HostLookupServer("package2", "data.capsule", 0) &&
      !HostAddBuiltIn("package2", "data.capsule", NewDataCapsule, NULL))
    CkptRecover(KXe_FAILED);
}
