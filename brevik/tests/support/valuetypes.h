// Test support: the value types and the stream unit running for a test
// program, as the units that define value types start them.
#ifndef BREVIK_TESTS_VALUETYPES_H
#define BREVIK_TESTS_VALUETYPES_H

#include <stdint.h>

// ExoTypeStartup, then StreamStartup; 1 when both started.
int32_t StartValueTypes(void);
// The stops in reverse order.
void StopValueTypes(void);

#endif
