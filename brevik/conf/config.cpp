/*
** The configuration database.
**
** Minimal form: only the safe-mode flag is kept here; the XML configuration
** database, its kits and the reader that consults the flag come with the
** application services.
*/
#include "brevik/config.h"

static int32_t gSafeMode;

void ConfigSetSafeMode(int32_t flag) {
  gSafeMode = flag;
}

int32_t ConfigGetSafeMode(void) {
  return gSafeMode;
}
