// Test support of the tool pipe: a definer of test tools standing in for the modelling host.
// Its tools record every callback the pipe makes, take their vector types (packets of the
// category "tool") from a table the test fills, and keep their attributes in value blocks or,
// for the tools defined with data, in a private record through callbacks 5 and 6.
#ifndef TALMOR_TESTS_TOOLTEST_H
#define TALMOR_TESTS_TOOLTEST_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <talmor/tpipe.h>

// The private record of the tools with data: mode (integer), size (float), label (string),
// offset (object: a "float3"), locked (integer whose store is refused).
struct ToolTestData {
  int32_t mode;
  double size;
  char label[64];
  double offset[3];
  int32_t locked;
};

// The attributes of every test tool, in this order.
enum { kAttrMode, kAttrSize, kAttrLabel, kAttrOffset, kAttrLocked, kAttrCount };

// Defines a test tool: name, task number and definition flags, the packets its vector type
// holds with their access flags, whether it keeps its values in private data, and whether it
// has the value callbacks 5 and 6 (only with data); its task test answers 1 for the task code
// claims (0: none).  Callbacks are recorded as "name:what".
void DefineTestTool(const char *name, uint32_t flags,
                    const std::vector<std::pair<const char *, uint32_t>> &packets,
                    bool withData = false, bool withValueCallbacks = true, uint32_t claims = 0);

// A tool whose descriptor array begins with a null name (no attributes).
void DefineBareTestTool(const char *name, uint32_t flags);

// The callbacks recorded since the last ClearToolCalls, oldest first.
const std::vector<std::string> &ToolCalls();
void ClearToolCalls();

// Releases the vector types the test tools made (before the unit stops).
void ReleaseTestToolTypes();

// The names, flags and order keys of a pipe's nodes, for comparing states.
struct NodeState {
  std::string name;
  uint32_t flags;
  std::string key;
  bool operator==(const NodeState &o) const {
    return name == o.name && flags == o.flags && key == o.key;
  }
};
std::vector<NodeState> PipeState(ToolPipe *pipe);
std::vector<std::string> PipeNames(ToolPipe *pipe);

#endif
