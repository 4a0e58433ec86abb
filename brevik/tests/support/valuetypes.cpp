#include "valuetypes.h"

#include <brevik/exotype.h>
#include <brevik/strmunit.h>

// A stream start that fails stops the value types again.
int32_t StartValueTypes(void) {
  if (!ExoTypeStartup())
    return 0;
  if (StreamStartup())
    return 1;
  ExoTypeShutdown();
  return 0;
}

void StopValueTypes(void) {
  StreamShutdown();
  ExoTypeShutdown();
}
