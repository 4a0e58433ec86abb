/*
** The test module "recallsaver": a saver of layered images that writes no
** file but, while it saves, recalls pass 1 of stored frame 3 as the current
** frame buffer, as a saver that looks at another pass would.  Its module
** object offers one server, "recalllayers" of the class "saver", tagged as a
** layered-image saver.  Verify (slot 3) and Save (slot 4) answer 0; Save
** answers 0x80000000 when the recall fails.
*/
#include <stdint.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <orvan/rdriver.h>

#define EXPORT __attribute__((visibility("default")))

#define E_FAILED ((KxResult)0x80000000u)
#define E_NOIFC  ((KxResult)0x80000004u)
#define E_RANGE  ((KxResult)0x80000015u)
#define E_UNKNOWN ((KxResult)0x80000017u)

#include "staticobj.h"

static KxResult Verify(XObject self, XObject object, XObject message) {
  (void)self, (void)object, (void)message;
  return 0;
}

static KxResult SaveFile(XObject self, XObject object, const char *file, XObject monitor) {
  (void)self, (void)object, (void)file, (void)monitor;
  return FrameRecall(NULL, 3, 1, 0, NULL) ? 0 : E_FAILED;
}

static HostTagEntry gEntries[] = {{"server", "recalllayers", &kSaver},
                                  {"saver.outClass", LAYEREDIMAGE_ALIAS, NULL},
                                  {"saver.dosType", "lyr", NULL},
                                  {"server.username", "Recalling layers (test)", NULL}};

#define SAVER_SERVER "recalllayers"
#include "savermodule.h"
