/*
** The "externalrender" interface class, under which render servers
** register: a counted start that names it once.
*/
#include <brevik/guid.h>

#include "proc/procint.h"

#define EXTERNALRENDER_TEXT "4D764AD2-E3B8-4689-93E0-613107E044B8"

static int32_t gExternalRenderStarts;

static void ExternalRenderFailedStart(void) { gExternalRenderStarts = 0; }

/* ExternalRenderStartup: see proc.h. */
int32_t ExternalRenderStartup(void) {
  if (++gExternalRenderStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, ExternalRenderFailedStart);
  GUIDSetAlias("externalrender", EXTERNALRENDER_TEXT);
  GUIDSetClass(NULL, "externalrender");
  CkptEnd();
  return 1;
}

/* ExternalRenderShutdown: see proc.h. */
void ExternalRenderShutdown(void) {
  if (gExternalRenderStarts > 0)
    gExternalRenderStarts--;
}
