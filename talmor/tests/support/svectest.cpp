/*
 * Starts the sample-vector unit for tests and reads back what it holds: the packets of a vector
 * type and the texts of its log. It also supplies threads that begin work together and a Python
 * script that computes recoloured values independently. Configuration is enabled only once the
 * unit has started.
 */
#include "svectest.h"

#include <latch>
#include <thread>

#include <brevik/config.h>
#include <brevik/log.h>

#include "faultinject.h"
#include "logsupport.h"

int32_t StartSVecUnits() {
  EnsureCkptBlock();
  return SVecStartup();
}

void StopSVecUnits() { SVecShutdown(); }

int32_t StartSVecWithEffects() {
  if (StartSVecUnits() != 1)
    return 0;
  ConfigMasterEnable();
  return 1;
}

ObjectRef MakeType(const char *category,
                   const std::vector<std::pair<const char *, uint32_t>> &packets) {
  ObjectRef type(VTypeAllocate(category));
  for (const auto &p : packets)
    EXPECT_EQ(VTypeAddPacket(type.get(), p.first, p.second), 1) << p.first;
  return type;
}

// The slot yields a packet's index within the category, and VPacketName turns that into a name, or
// "?" if there is none. A packet with the write flag is listed as "w" even when it is also read.
std::set<std::string> TypePackets(XObject type) {
  std::set<std::string> packets;
  EXPECT_STREQ(XCOM_METHOD(type, VTYPE_SLOT_CATEGORY, VTypeCategoryMethod)(type), "sample");
  const int32_t n = XCOM_METHOD(type, VTYPE_SLOT_COUNT, VTypeCountMethod)(type, 0);
  for (int32_t i = 0; i < n; i++) {
    uint32_t flags = 0;
    int32_t index = XCOM_METHOD(type, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(type, 0, i, &flags);
    const char *name = VPacketName("sample", index);
    packets.insert(std::string(name ? name : "?") + (flags & VTYPE_WRITE ? " w" : " r"));
  }
  return packets;
}

// Each thread waits at the latch until all n have arrived, so no fn call begins while threads are
// still being created. The lambdas hold fn and the latch by reference, which the joins before
// returning make valid.
void RunTogether(int n, const std::function<void(int)> &fn) {
  std::latch go(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++)
    threads.push_back(EngineThread([&, i] {
      go.arrive_and_wait();
      fn(i);
    }));
  for (std::thread &t : threads)
    t.join();
}

std::vector<std::string> SVecLogTexts() {
  LogSubSystem log = LogSubSystemLookup("sampleVector");
  if (!log)
    return {};
  std::vector<std::string> texts = EntryTexts(log);
  // The texts are copies, so the reference from the lookup can go before they are returned.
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

// Case i starts at number 1 + 9 * i, after the count, so the second case begins at number 10.
const char *const kRecolorOracle = R"PY(
import sys, colorsys
v = [float(x) for x in sys.stdin.read().split()]
n = int(v[0]); out = []
for i in range(n):
    c, s, t = v[1 + 9 * i:4 + 9 * i], v[4 + 9 * i:7 + 9 * i], v[7 + 9 * i:10 + 9 * i]
    hc, sc, vc = colorsys.rgb_to_hsv(*c)
    hs, ss, vs = colorsys.rgb_to_hsv(*s)
    ht, st, vt = colorsys.rgb_to_hsv(*t)
    sat = max(0.0, (sc - ss + st) * (1 - (1 - st) ** 5))
    val = max(0.0, vc - vs + vt)
    moved = colorsys.hsv_to_rgb(ht, sat, val)
    L = 0.3 * s[0] + 0.59 * s[1] + 0.11 * s[2]
    wv = 1 - (1 - vt) ** 10
    ws = 1 - (vt * (1 - st)) ** 10
    for k in range(3):
        m = t[k] * L + (moved[k] - t[k] * L) * wv
        out.append(t[k] + (m - t[k]) * ws)
print(' '.join('%.9g' % x for x in out))
)PY";
