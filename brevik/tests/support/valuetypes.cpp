#include "valuetypes.h"

#include <brevik/exotype.h>
#include <brevik/strmunit.h>

int32_t StartValueTypes(void) { return ExoTypeStartup() && StreamStartup(); }

void StopValueTypes(void) {
  StreamShutdown();
  ExoTypeShutdown();
}
