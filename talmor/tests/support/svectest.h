// Test support of the svec unit: start and stop, owners of vector types and
// sample vectors, and the texts of the unit's log.
#ifndef TALMOR_TESTS_SVECTEST_H
#define TALMOR_TESTS_SVECTEST_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <talmor/svec.h>
#include <talmor/svpacket.h>

// Starts the sample-vector unit (for AddStartedEnvironment); 1 on success.
int32_t StartSVecUnits();
void StopSVecUnits();

struct ReleaseXObject {
  void operator()(XObjectPair *object) const { XObjectRelease(object); }
};
// One reference to an object (a vector type), released at the end.
using ObjectRef = std::unique_ptr<XObjectPair, ReleaseXObject>;

struct DestroyGV {
  void operator()(GV *vector) const { GVDestroy(vector); }
};
using GVRef = std::unique_ptr<GV, DestroyGV>;

// A type of the category holding the packets with the flags.
ObjectRef MakeType(const char *category, const std::vector<std::pair<const char *, uint32_t>> &packets);

// The messages of the "sampleVector" log, oldest first, and its clearing.
std::vector<std::string> SVecLogTexts();
void ClearSVecLog();

#endif
