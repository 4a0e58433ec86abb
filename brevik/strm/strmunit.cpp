/*
** Start-up and shut-down of the stream unit: minimal version (see
** strmunit.h).
*/
#include "brevik/strmunit.h"

#include "blkint.h"
#include "brevik/ckpt.h"
#include "brevik/guid.h"
#include "brevik/xcom.h"
#include "parlo/lang.h"

static int32_t gStartCount;
static int32_t gRunning; /* the first start-up succeeded */

static void DefineTypes(void) {
  XCOMDefineObject(BLK_TYPE_READBIN, BlkReadRelease);
  XCOMAddInterface(BLK_TYPE_READBIN, &kBlkReadIID, gBlkReadBinMethods);
  XCOMDefineObject(BLK_TYPE_WRITEBIN, BlkWriteRelease);
  XCOMAddInterface(BLK_TYPE_WRITEBIN, &kBlkWriteIID, gBlkWriteBinMethods);
}

int32_t StreamStartup(void) {
  if (++gStartCount != 1)
    return 1;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  if (!XCOMStartup()) {
    CkptEnd();
    return 0;
  }
  CkptArm0(0, XCOMShutdown);
  ParloSetLanguage(NULL);
  GUIDSetAlias("ioservice", "9970CCAD-7322-4CD6-A6BA-963A63DE57D7");
  GUIDSetAlias("sideeffect", "3414D56B-31DE-47C7-B751-092B51591DD2");
  GUIDSetAlias("monitor", "2B514D4C-5142-4687-BCEF-B0FD44A33146");
  GUIDSetClass(NULL, "sideeffect");
  DefineTypes();
  CkptEnd();
  gRunning = 1;
  return 1;
}

void StreamShutdown(void) {
  if (gStartCount <= 0 || --gStartCount != 0 || !gRunning)
    return;
  gRunning = 0;
  XCOMShutdown();
}
