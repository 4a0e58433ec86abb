/*
 * Keeps two file-wide stores: a log of calls and a table of tool definitions keyed by tool name.
 * Defining a tool fills its table entry and registers a callback table; when the pipe later calls
 * back, the callbacks find the entry again through the tool object's name. Vector types are built
 * on first request and held in the entry until the tool is redefined or the types are released.
 */
#include "tooltest.h"

#include <string.h>

#include <map>
#include <memory>

#include <brevik/exotype.h>
#include <talmor/svec.h>

#include "../../tpipe/tpipeint.h"
#include "svectest.h"

namespace {

std::vector<std::string> gCalls;

struct TestToolDef {
  // Names are copied into strings, since the type may be built long after the caller's array is
  // gone.
  std::vector<std::pair<std::string, uint32_t>> packets;
  uint32_t claims = 0;
  ObjectRef type;
};
std::map<std::string, TestToolDef> gDefs;

// The order must match the kAttr enum, because Address and Store switch on the index; the entry
// with the null name ends the list.
const ToolAttrDesc kAttributes[kAttrCount + 1] = {
    {"mode", EXO_INTEGER, nullptr},   {"size", EXO_FLOAT, nullptr},
    {"label", EXO_STRING, nullptr},   {"offset", EXO_FLOAT3, nullptr},
    {"locked", EXO_INTEGER, nullptr}, {nullptr, 0, nullptr},
};
const ToolAttrDesc kNoAttributes[1] = {{nullptr, EXO_INTEGER, nullptr}};

// Only Data and Store log, for example "name:store 1"; queries for the type, task or address leave
// no entry.
void Record(ToolObj *tool, const std::string &what) {
  gCalls.push_back(std::string(ToolObjName(tool)) + ":" + what);
}

KxResult Data(ToolObj *tool, int32_t mode) {
  Record(tool, "data " + std::to_string(mode));
  return 0;
}

XObject VectorType(ToolObj *tool) {
  auto it = gDefs.find(ToolObjName(tool));
  if (it == gDefs.end())
    return nullptr;
  // A reference, not a copy, so the type made here stays in the table and later calls return the
  // same object. The entry keeps the reference; the caller gets a plain pointer.
  TestToolDef &s = it->second;
  if (!s.type) {
    std::vector<std::pair<const char *, uint32_t>> packets;
    for (auto &p : s.packets)
      packets.emplace_back(p.first.c_str(), p.second);
    s.type = MakeType("tool", packets);
  }
  return s.type.get();
}

uint32_t TaskTest(ToolObj *tool, uint32_t task) {
  auto it = gDefs.find(ToolObjName(tool));
  return it != gDefs.end() && it->second.claims == task ? 1u : 0u;
}

void *Address(ToolObj *tool, int32_t index) {
  ToolTestData *d = (ToolTestData *)ToolObjAttrData(tool);
  switch (index) {
  case kAttrMode: return &d->mode;
  case kAttrSize: return &d->size;
  case kAttrLabel: return d->label;
  case kAttrOffset: return d->offset;
  case kAttrLocked: return &d->locked;
  }
  return nullptr;
}

int32_t Store(ToolObj *tool, int32_t index, const void *value) {
  // Logged before the switch, so refused stores (offset and locked, which answer 0) appear too.
  Record(tool, "store " + std::to_string(index));
  ToolTestData *d = (ToolTestData *)ToolObjAttrData(tool);
  switch (index) {
  case kAttrMode: d->mode = *(const int32_t *)value; return 1;
  case kAttrSize: d->size = *(const double *)value; return 1;
  case kAttrLabel:
    strncpy(d->label, (const char *)value, sizeof d->label - 1);
    return 1;
  default: return 0;
  }
}

const ToolCallbacks kCallbacks = {Data,    VectorType, nullptr, nullptr, nullptr, Address, Store,
                                  nullptr, TaskTest,   nullptr, nullptr, nullptr, nullptr};
const ToolCallbacks kNoValueCallbacks = {Data,    VectorType, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, TaskTest,   nullptr, nullptr, nullptr, nullptr};

}  // namespace

void DefineTestTool(const char *name, uint32_t flags,
                    const std::vector<std::pair<const char *, uint32_t>> &packets, bool withData,
                    bool withValueCallbacks, uint32_t claims) {
  TestToolDef &s = gDefs[name];
  s.claims = claims;
  s.packets.clear();
  for (auto &p : packets)
    s.packets.emplace_back(p.first, p.second);
  // Without this, VectorType would go on returning a type built from the previous packets.
  s.type.reset();
  ToolObjDefine(name, withValueCallbacks ? &kCallbacks : &kNoValueCallbacks, kAttributes, flags,
                withData ? (int32_t)sizeof(ToolTestData) : 0);
}

void DefineBareTestTool(const char *name, uint32_t flags) {
  // Creates an empty entry if there is none, so VectorType makes a type without packets instead of
  // answering null; an existing entry keeps its packets and claims.
  gDefs[name];
  ToolObjDefine(name, &kCallbacks, kNoAttributes, flags, 0);
}

const std::vector<std::string> &ToolCalls() { return gCalls; }
void ClearToolCalls() { gCalls.clear(); }

void ReleaseTestToolTypes() {
  // Definitions stay, so a later request builds the type anew.
  for (auto &s : gDefs)
    s.second.type.reset();
}

std::vector<NodeState> PipeState(ToolPipe *pipe) {
  std::vector<NodeState> out;
  for (uint32_t i = 0; i < pipe->nodes.count; i++) {
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    out.push_back({n->name, n->flags, n->orderKey});
  }
  return out;
}

std::vector<std::string> PipeNames(ToolPipe *pipe) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < ToolPipeCount(pipe); i++)
    out.push_back(ToolPipeName(pipe, i));
  return out;
}
