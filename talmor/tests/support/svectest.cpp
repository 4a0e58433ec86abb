#include "svectest.h"

#include <brevik/log.h>

#include "faultinject.h"
#include "logsupport.h"

int32_t StartSVecUnits() {
  EnsureCkptBlock();
  return SVecStartup();
}

void StopSVecUnits() { SVecShutdown(); }

ObjectRef MakeType(const char *category,
                   const std::vector<std::pair<const char *, uint32_t>> &packets) {
  ObjectRef type(VTypeAllocate(category));
  for (const auto &p : packets)
    EXPECT_EQ(VTypeAddPacket(type.get(), p.first, p.second), 1) << p.first;
  return type;
}

std::vector<std::string> SVecLogTexts() {
  LogSubSystem log = LogSubSystemLookup("sampleVector");
  if (!log)
    return {};
  std::vector<std::string> texts = EntryTexts(log);
  XObjectRelease(log);
  return texts;
}

void ClearSVecLog() {
  LogSubSystem log = LogSubSystemLookup("sampleVector");
  if (log) {
    LogSubSystemClearAll(log);
    XObjectRelease(log);
  }
}
