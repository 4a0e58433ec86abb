// Test support of the svec unit: start and stop, owners of vector types and
// sample vectors, and the texts of the unit's log.
#ifndef TALMOR_TESTS_SVECTEST_H
#define TALMOR_TESTS_SVECTEST_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <talmor/svec.h>
#include <talmor/svpacket.h>

// Starts the sample-vector unit (for AddStartedEnvironment); 1 on success.
int32_t StartSVecUnits();
void StopSVecUnits();

// Starts the sample-vector unit and enables the configuration, which
// defines the built-in texture effects and the packet effects of the
// "packetEffect" servers registered by then; 1 on success.  Stop it with
// StopSVecUnits.
int32_t StartSVecWithEffects();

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

// The packets of a vector-type interface (an effect object's, say) through
// its slots, each as "name w" (written) or "name r"; a category other than
// "sample" is a test failure.
std::set<std::string> TypePackets(XObject type);

// A Python script (for RunPythonOracle) recolouring with colorsys.  Input:
// the count, then per case colour, source and target (nine numbers).
// Output: the three components of each recoloured colour.
extern const char *const kRecolorOracle;

// Runs fn(0) to fn(n - 1) on n engine threads released together; returns
// when all have ended.
void RunTogether(int n, const std::function<void(int)> &fn);

// The messages of the "sampleVector" log, oldest first, and its clearing.
std::vector<std::string> SVecLogTexts();
void ClearSVecLog();

#endif
