/*
** Fuzzing harness: the statistics files "-stats.xml" kept beside stored
** frames, read back whenever stored frames are listed.  The input is the
** file.  The harness recalls it into a statistics object, stores that
** object as another frame's file and recalls it again, and checks that
** every pass with attributes comes back with the same names, type names
** and values (passes without attributes are not written).
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>

#include "fuzz.h"

namespace {

/* A statistics object: frames of passes (attributes objects it holds). */
struct Stats {
  XObjectPair pair;
  int32_t refs;
  std::vector<std::vector<XObject>> frames;
};

XCOMMethod gMethods[8];

Stats *Of(XObject self) { return reinterpret_cast<Stats *>(self); }

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  *out = NULL;
  if (GUIDCompare(iid, GUIDLookup(RENDERSTATS_IID_TEXT)) != 0)
    return (KxResult)0x80000004u;
  Of(self)->refs++;
  *out = self;
  return 0;
}
int32_t AddRef(XObject self) { return ++Of(self)->refs; }
int32_t Release(XObject self) {
  Stats *s = Of(self);
  if (--s->refs > 0)
    return s->refs;
  for (auto &f : s->frames)
    for (XObject p : f)
      XObjectRelease(p);
  delete s;
  return 0;
}
KxResult FrameCount(XObject self, int32_t *out) {
  *out = (int32_t)Of(self)->frames.size();
  return 0;
}
KxResult PassCount(XObject self, int32_t f, int32_t *out) {
  *out = (int32_t)Of(self)->frames[f].size();
  return 0;
}
KxResult Pass(XObject self, int32_t f, int32_t p, XObject *out) {
  *out = XObjectAddRef(Of(self)->frames[f][p]);
  return 0;
}

XObject NewStats() {
  Stats *s = new Stats;
  s->pair.methods = gMethods;
  s->pair.instance = s;
  s->refs = 1;
  return &s->pair;
}

KxResult FramePath(int32_t frame, int32_t, DString *path) {
  char name[512];
  snprintf(name, sizeof name, "%s/frame%04d", FuzzScratchFolder(), (int)frame);
  DStringSet(path, name);
  return 0;
}
XObject StatsCreate(void) { return NewStats(); }
KxResult StatsAppend(XObject stats, int32_t newFrame, XObject attrs) {
  Stats *s = Of(stats);
  if (newFrame || s->frames.empty())
    s->frames.emplace_back();
  s->frames.back().push_back(attrs);
  return 0;
}

RenderJobFuncs gTable;

/* Passes with attributes, frame by frame: "name type value" texts, values exact. */
std::vector<std::vector<std::string>> Contents(XObject stats) {
  std::vector<std::vector<std::string>> out;
  for (auto &f : Of(stats)->frames)
    for (XObject a : f) {
      std::vector<std::string> pass;
      for (int32_t i = 0; i < AttribCount(a); i++) {
        std::string line = std::string(AttribName(a, i)) + "\t" + AttribTypeName(a, i) + "\t";
        char text[64];
        int32_t storage = AttribType(a, i);
        if (storage == EXO_STORE_INT) {
          int32_t v = 0;
          AttribGet(a, i, &v);
          line += std::to_string(v);
        } else if (storage == EXO_STORE_FLOAT) {
          double v = 0;
          AttribGet(a, i, &v);
          snprintf(text, sizeof text, "%a", isnan(v) ? NAN : v);
          line += text;
        } else if (storage == EXO_STORE_TEXT) {
          char buffer[2048] = "";
          AttribTextBuffer tb = {buffer, (int32_t)sizeof buffer};
          AttribGet(a, i, &tb);
          line += buffer;
        }
        pass.push_back(line);
      }
      if (!pass.empty())
        out.push_back(pass);
    }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  if (!started) {
    FuzzStartup();
    if (!ExoTypeStartup())
      FuzzFail("the value types start");
    gMethods[0] = (XCOMMethod)Query;
    gMethods[1] = (XCOMMethod)AddRef;
    gMethods[2] = (XCOMMethod)Release;
    gMethods[RENDERSTATS_SLOT_FRAMECOUNT] = (XCOMMethod)FrameCount;
    gMethods[RENDERSTATS_SLOT_PASSCOUNT] = (XCOMMethod)PassCount;
    gMethods[RENDERSTATS_SLOT_PASS] = (XCOMMethod)Pass;
    gTable.RSrv_FramePath = FramePath;
    gTable.RSrv_StatsCreate = StatsCreate;
    gTable.RSrv_StatsAppend = StatsAppend;
    RenderJobSetFuncs(&gTable);
    started = true;
  }
  char path[512];
  snprintf(path, sizeof path, "%s/frame0000%s", FuzzScratchFolder(), RENDER_STATS_SUFFIX);
  FuzzWriteFile(path, data, size);
  XObject first = NULL, second = NULL;
  KxResult code = RSrvFrameRecallStats(0, &first);
  if (first && code == 0 && RSrvFrameStoreStats(1, first) == 0) {
    if (RSrvFrameRecallStats(1, &second) != 0 || !second)
      FuzzFail("a stored statistics file reads back");
    if (Contents(first) != Contents(second))
      FuzzFail("the statistics come back as they were stored");
  }
  if (first)
    XObjectRelease(first);
  if (second)
    XObjectRelease(second);
  return 0;
}
