/*
** Start-up and shut-down of the stream unit, the "ioservice" interface that
** the unit adds to the "global" object, and the loader options it keeps.
*/
#include "brevik/strmunit.h"

#include "blkint.h"
#include "brevik/ckpt.h"
#include "brevik/guid.h"
#include "brevik/recstore.h"
#include "brevik/xcom.h"
#include "parlo/lang.h"
#include "recint.h"

static int32_t gStartCount;
static XObject gLoaderOptions; /* one reference held, or null */

static const GUID kIOServiceIID = {0x9970CCAD, 0x7322, 0x4CD6,
                                   {0xA6, 0xBA, 0x96, 0x3A, 0x63, 0xDE, 0x57, 0xD7}};

static void DefineTypes(void) {
  XCOMDefineObject(BLK_TYPE_READBIN, BlkReadRelease);
  XCOMAddInterface(BLK_TYPE_READBIN, &kBlkReadIID, gBlkReadBinMethods);
  XCOMDefineObject(BLK_TYPE_WRITEBIN, BlkWriteRelease);
  XCOMAddInterface(BLK_TYPE_WRITEBIN, &kBlkWriteIID, gBlkWriteBinMethods);
  BlkTextDefineTypes();
  BlkXMLDefineTypes();
}

/* ---- Loader options ------------------------------------------------------ */

XObject StreamGetLoaderOptions(void) { return gLoaderOptions; }

KxResult StreamSetLoaderOptions(XObject options) {
  /* The new reference first, so storing the object already held is safe. */
  XObject old = gLoaderOptions;
  gLoaderOptions = XObjectAddRef(options);
  XObjectRelease(old);
  return 0;
}

void StreamClearLoaderOptions(void) { StreamSetLoaderOptions(NULL); }

/* ---- The "ioservice" interface of "global" ------------------------------- */

static KxResult IOReserved(XObject) { return KXe_NOTIMPL; }

static KxResult IOSetLoaderOptions(XObject, XObject options) {
  return StreamSetLoaderOptions(options);
}

static XObject IOGetLoaderOptions(XObject) { return StreamGetLoaderOptions(); }

static KxResult IOOpenStore(XObject, void *, const char *path, const char *kind, int32_t flags,
                            XObject *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t created = RecordStoreOpen(path, kind, flags, out);
  CkptEnd();
  return created;
}

static XCOMMethod gIOServiceMethods[IOSERVICE_SLOT_TOTAL] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)IOReserved,
    (XCOMMethod)IOSetLoaderOptions,
    (XCOMMethod)IOGetLoaderOptions,
    (XCOMMethod)IOOpenStore,
};

/* ---- Start-up and shut-down ---------------------------------------------- */

int32_t StreamStartup(void) {
  if (++gStartCount != 1)
    return 1;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    gStartCount--; /* not running: the next call tries again */
    return 0;
  }
  if (!XCOMStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, XCOMShutdown);
  ParloSetLanguage(NULL);
  GUIDSetAlias(IOSERVICE_ALIAS, IOSERVICE_IID_TEXT);
  GUIDSetAlias("sideeffect", "3414D56B-31DE-47C7-B751-092B51591DD2");
  GUIDSetAlias(MONITOR_ALIAS, MONITOR_IID_TEXT);
  GUIDSetClass(NULL, "sideeffect");
  DefineTypes();
  XCOMAddInterface("global", &kIOServiceIID, gIOServiceMethods);
  RecStoreDefineType();
  ManagedStoresStartup();
  CkptEnd();
  return 1;
}

void StreamShutdown(void) {
  if (gStartCount <= 0 || --gStartCount != 0)
    return;
  ManagedStoresShutdown();
  StreamClearLoaderOptions();
  XCOMShutdown();
}
