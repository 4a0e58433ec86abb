// MIP-map records: the level walk of a record, the sharing of records by
// their keys, and the end of an edit through an image instance, which
// makes the parent's maps build their levels again (not level 0).
#include <brevik/image.h>
#include <brevik/imgedit.h>
#include <brevik/iutils.h>
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <utility>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "iutilsupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartUtilities, StopUtilities, true);

std::vector<std::pair<int32_t, int32_t>> gWalk;

int32_t Record(MipMap *, int32_t w, int32_t h, int32_t level) {
  EXPECT_EQ(level, (int32_t)gWalk.size());
  gWalk.push_back({w, h});
  return 100 + level;
}

TEST(MipRecords, WalkLevels) {
  struct Case {
    int32_t w, h;
    std::vector<std::pair<int32_t, int32_t>> levels;
  } cases[] = {
      {100, 60, {{100, 60}, {64, 32}, {32, 16}, {16, 8}, {8, 4}, {4, 2}, {2, 1}, {1, 1}}},
      {1, 1, {{1, 1}}},
      {64, 1, {{64, 1}, {32, 1}, {16, 1}, {8, 1}, {4, 1}, {2, 1}, {1, 1}}},
      {3, 5, {{3, 5}, {2, 4}, {1, 2}, {1, 1}}},
  };
  for (const Case &c : cases) {
    Image image = ImageCreate(IMAGE_RGB, c.w, c.h);
    MIPmap *map = MIPmapCreate(image, MIP_WRAP_REPEAT, MIP_WRAP_REPEAT, MIP_FILTER_LINEAR, 1, 1);
    gWalk.clear();
    EXPECT_EQ(MipMapWalkLevels(map, Record), 100 + (int32_t)c.levels.size() - 1);
    EXPECT_EQ(gWalk, c.levels) << c.w << " x " << c.h;
    MIPmapDestroy(map);
    XObjectRelease(image);
  }
  EXPECT_EQ(MipMapWalkLevels(nullptr, Record), 0);
}

TEST(MipRecords, LookupsShareARecordByItsKeys) {
  Image image = ImageCreate(IMAGE_RGBA, 16, 16);
  MIPmap *a = MIPmapCreate(image, 1, 2, 1, 1.5f, 2.0f);
  MIPmap *b = MIPmapCreate(image, 1, 2, 1, 1.5f, 2.0f);
  EXPECT_EQ(a, b); // the use count went up twice
  MIPmap *c = MIPmapCreate(image, 1, 2, 2, 1.5f, 2.0f);
  MIPmap *d = MIPmapCreate(image, 1, 2, 1, 1.5f, 3.0f);
  EXPECT_NE(c, a);
  EXPECT_NE(d, a);
  // A NaN key never matches, so each lookup makes a record of its own.
  MIPmap *n1 = MIPmapCreate(image, 1, 2, 1, NAN, 2.0f);
  MIPmap *n2 = MIPmapCreate(image, 1, 2, 1, NAN, 2.0f);
  EXPECT_NE(n1, n2);
  for (MIPmap *m : {a, b, c, d, n1, n2})
    MIPmapDestroy(m);
  XObjectRelease(image);
}

void White(void *, int32_t, int32_t, float colour[4], float *) {
  colour[0] = colour[1] = colour[2] = colour[3] = 1.0f;
}

TEST(MipRecords, EditEndOnAnInstanceRebuildsTheParentsLevels) {
  Image image = MakeImage(IMAGE_RGBA, 64, 64, std::string(64 * 64 * 4, '\0'));
  MIPmap *map = MIPmapCreate(image, 1, 1, 1, 1.0f, 1.0f);
  int32_t w, h;
  std::vector<float> before = LevelTexels(map, 2, &w, &h);
  int64_t built0;
  MIPmapTestCounts(&built0, nullptr, nullptr);
  Image inst = ImageInstCreate(image, 1.0f, 0);
  ImageEdit(inst, White, nullptr);
  // Level 0 is the image itself and shows the edit at once; the built
  // levels keep the old pixels until the edit ends.
  float texel[4];
  ASSERT_EQ(MIPmapTestTexel(map, 0, 5, 5, texel), 0);
  EXPECT_EQ(texel[0], 1.0f);
  EXPECT_EQ(LevelTexels(map, 2, &w, &h), before);
  ImageEditEnd(inst);
  std::vector<float> after = LevelTexels(map, 2, &w, &h);
  for (float v : after)
    EXPECT_EQ(v, 1.0f);
  int64_t built1;
  MIPmapTestCounts(&built1, nullptr, nullptr);
  EXPECT_GT(built1, built0);
  ImageInstDestroy(inst);
  MIPmapDestroy(map);
  XObjectRelease(image);
}

}  // namespace
