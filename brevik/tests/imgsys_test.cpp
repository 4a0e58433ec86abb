// The image system: the counted start and stop (a failed first start,
// at every allocation in turn, is undone and lowers the count so the next
// start works), the settings and their life across a shut-down, the tile
// limit, the format registry and the file-type providers of movies and
// floating-point images, the value type "image", and the "images" events
// of the end of editing and of resolution refreshes.
#include <brevik/afile.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "mtsupport.h"

namespace {

int32_t Nothing() { return 1; }
void NothingToStop() {}

::testing::Environment *const gEnv = AddStartedEnvironment(Nothing, NothingToStop);

// The image system started for one test.
struct Started : ::testing::Test {
  void SetUp() override { ASSERT_EQ(ImageStartup(), 1); }
  void TearDown() override { ImageShutdown(); }
};

// The units the image system starts are held up here, and what it
// registers with them stays (as it does after a shut-down), so that the
// sweep walks through the image system's own steps.
TEST(ImageStartup, AFailedFirstStartIsUndoneAndTheNextStartWorks) {
  ASSERT_EQ(MTStartup(), 1);
  ASSERT_EQ(HostStartup(), 1);
  ASSERT_EQ(CacheStartup(), 1);
  ASSERT_EQ(LogStartup(), 1);
  ASSERT_EQ(ImageStartup(), 1);
  ImageShutdown();
  int64_t allowed = 0;
  for (;; allowed++) {
    ASSERT_LT(allowed, 20000);
    int32_t started = -1;
    FaultRun run = RunWithAllocationBudget([](void *p) { *static_cast<int32_t *>(p) = ImageStartup(); },
                                           &started, allowed);
    if (run.counts.injected == 0) {
      ASSERT_EQ(started, 1);
      ImageShutdown();
      break;
    }
    ASSERT_EQ(run.code, 0) << allowed;  // the failure is the answer, nothing raised
    ASSERT_EQ(started, 0) << allowed;
    ASSERT_EQ(ImagePlaceholder(), nullptr) << allowed;
    // The count went back to 0: this start builds everything.
    ASSERT_EQ(ImageStartup(), 1) << allowed;
    ASSERT_NE(ImagePlaceholder(), nullptr) << allowed;
    ASSERT_NE(CacheLookup(IMAGE_LOAD_CACHE), nullptr) << allowed;
    ImageShutdown();
    ASSERT_EQ(ImagePlaceholder(), nullptr) << allowed;
  }
  EXPECT_GT(allowed, 20);
  LogShutdown();
  CacheShutdown();
  HostShutdown();
  MTShutdown();
}

TEST(ImageStartup, CountedStartsAndStops) {
  ASSERT_EQ(ImageStartup(), 1);
  ASSERT_EQ(ImageStartup(), 1);
  ImageShutdown();
  EXPECT_NE(ImagePlaceholder(), nullptr);
  EXPECT_NE(HostLookupServer("loader2", IMAGE_TARGA_FORMAT, 0), nullptr);
  ImageShutdown();
  EXPECT_EQ(ImagePlaceholder(), nullptr);
  ImageShutdown();  // a stop too many does nothing
  ASSERT_EQ(ImageStartup(), 1);
  EXPECT_NE(ImagePlaceholder(), nullptr);
  ImageShutdown();
}

TEST(ImageSettings, DefaultsSettersAndLifeAcrossAShutdown) {
  EXPECT_STREQ(ImageGetDefaultFormat(), "$Targa");
  EXPECT_STREQ(VideoGetDefaultFormat(), "pyFFMPEGMov");
  EXPECT_EQ(ImageGetIsLoadLimited(), 0);
  EXPECT_EQ(ImageGetLoadLimit(), 4096);
  EXPECT_EQ(ImageGetTileLimit(), 268435456.0);
  EXPECT_EQ(ImageGetDefaultAA(), 1);
  ASSERT_EQ(ImageStartup(), 1);
  EXPECT_EQ(CacheAbsoluteMaxMemory(CacheLookup(IMAGE_TILE_CACHE)), 268435456u);
  EXPECT_EQ(CacheAbsoluteMaxMemory(CacheLookup(IMAGE_LOAD_CACHE)), UINT64_MAX);
  std::string longName(600, 'f');
  ImageSetDefaultFormat(longName.c_str());
  EXPECT_EQ(std::string(ImageGetDefaultFormat()), longName.substr(0, 511));
  ImageSetDefaultFormat(nullptr);
  EXPECT_EQ(strlen(ImageGetDefaultFormat()), 511u);
  VideoSetDefaultFormat("mov");
  ImageSetDefaultAA(4);
  ImageSetTileLimit(1048576.0);
  EXPECT_EQ(CacheAbsoluteMaxMemory(CacheLookup(IMAGE_TILE_CACHE)), 1048576u);
  ImageSetTileLimit(-3.0);
  EXPECT_EQ(CacheAbsoluteMaxMemory(CacheLookup(IMAGE_TILE_CACHE)), 0u);
  ImageSetTileLimit(2097152.0);
  ImageShutdown();
  ASSERT_EQ(ImageStartup(), 1);
  EXPECT_STREQ(VideoGetDefaultFormat(), "mov");
  EXPECT_EQ(ImageGetDefaultAA(), 4);
  EXPECT_EQ(CacheAbsoluteMaxMemory(CacheLookup(IMAGE_TILE_CACHE)), 2097152u);
  ImageSetDefaultFormat(IMAGE_TARGA_FORMAT);
  VideoSetDefaultFormat("pyFFMPEGMov");
  ImageSetDefaultAA(1);
  ImageSetTileLimit(268435456.0);
  ImageShutdown();
}

XObject NoInstance(void *, Server *) { return nullptr; }

struct Types {
  std::vector<std::string> seen;
  static void Visit(void *client, const char *description, const char *text, const char *name) {
    static_cast<Types *>(client)->seen.push_back(std::string(name) + "|" + description + "|" + text);
  }
};

TEST_F(Started, FormatRegistryAndFileTypeProviders) {
  int32_t targa = ImageFormatIndex(IMAGE_TARGA_FORMAT);
  ASSERT_GE(targa, 0);
  EXPECT_STREQ(ImageFormatName(nullptr, targa), IMAGE_TARGA_FORMAT);
  EXPECT_STREQ(ImageFormatUserName(nullptr, targa), "Targa");
  EXPECT_STREQ(ImageFormatUserName(nullptr, -1), "(none)");
  EXPECT_STREQ(ImageFormatUserName(nullptr, ImageNumFormats()), "(none)");
  EXPECT_EQ(ImageFormatName(nullptr, ImageNumFormats()), nullptr);
  EXPECT_EQ(ImageFormatIndex("$Nothing"), -1);

  // No server writes floating-point images yet.
  Types none;
  FileTypeScan("image_float", 2, Types::Visit, &none);
  FileTypeScan("image_float", 1, Types::Visit, &none);
  EXPECT_TRUE(none.seen.empty());

  {
    // The host lives with the image system here: these go at its shut-down.
    Server *exr = HostAddBuiltIn("saver", "$testexr", NoInstance, nullptr);
    HostAddTag(exr, "server.username", "Test EXR");
    HostAddTag(exr, "saver.outClass", "image");
    HostAddTag(exr, "saver.dosType", "exr");
    HostAddTag(exr, "saver.imageFloat", "1");
    Server *plain = HostAddBuiltIn("saver", "$testpng", NoInstance, nullptr);
    HostAddTag(plain, "saver.outClass", "image");
    HostAddTag(plain, "saver.dosType", "png");
    Server *stereo = HostAddBuiltIn(MOVIE_ALIAS, "$stereomovie", NoInstance, nullptr);
    HostAddTag(stereo, "server.username", "Stereo movie");
    HostAddTag(stereo, "loader.dosPattern", "*.smv");
    HostAddTag(stereo, "saver.dosType", "smv");
    HostAddTag(stereo, "movie.stereoscopic", "1");
    Server *flat = HostAddBuiltIn(MOVIE_ALIAS, "$flatmovie", NoInstance, nullptr);
    HostAddTag(flat, "server.username", "Flat movie");
    HostAddTag(flat, "loader.dosPattern", "*.fmv");
  }
  Types floats;
  FileTypeScan("image_float", 2, Types::Visit, &floats);
  EXPECT_EQ(floats.seen, (std::vector<std::string>{"$testexr|Test EXR|exr"}));
  EXPECT_STREQ(FileTypeLookup("image_float", "$testexr", 2), "exr");

  EXPECT_EQ(VideoNumFormats(), 2);
  int32_t flatIndex = VideoFormatIndex("$flatmovie");
  ASSERT_GE(flatIndex, 0);
  EXPECT_STREQ(VideoFormatName(nullptr, flatIndex), "$flatmovie");
  EXPECT_STREQ(VideoFormatUserName(nullptr, flatIndex), "Flat movie");
  EXPECT_EQ(VideoFormatName(nullptr, 2), nullptr);
  EXPECT_STREQ(VideoFormatUserName(nullptr, -1), "(none)");
  EXPECT_EQ(VideoFormatIndex("$nomovie"), -1);
  Types stereo, flat, all;
  FileTypeScan("movie_st", 1, Types::Visit, &stereo);
  FileTypeScan("movie_nost", 1, Types::Visit, &flat);
  FileTypeScan(MOVIE_ALIAS, 1, Types::Visit, &all);
  EXPECT_EQ(stereo.seen, (std::vector<std::string>{"$stereomovie|Stereo movie|*.smv"}));
  EXPECT_EQ(flat.seen, (std::vector<std::string>{"$flatmovie|Flat movie|*.fmv"}));
  EXPECT_EQ(all.seen.size(), 2u);
  EXPECT_STREQ(FileTypeLookup("movie_st", "$stereomovie", 0), "Stereo movie");
  EXPECT_EQ(FileTypeLookup("movie_st", "$flatmovie", 0), nullptr);
  EXPECT_STREQ(FileTypeLookup("movie_nost", "$flatmovie", 1), "*.fmv");
  EXPECT_EQ(FileTypeLookup("movie_nost", "$flatmovie", 2), nullptr);  // no saver type
}

TEST_F(Started, TheValueTypeImageHoldsAReference) {
  ExoType *type = ExoTypeLookup(0, "image");
  ASSERT_NE(type, nullptr);
  Image image = ImageCreate(IMAGE_GREY, 2, 2);
  void *a = type->alloc(type), *b = type->alloc(type);
  EXPECT_EQ(type->info(type, a, EXO_I_RAWPTR, nullptr), nullptr);
  EXPECT_EQ(type->method(type, a, EXO_M_SET, image), 1);
  XObjectRelease(image);  // the value keeps it
  EXPECT_EQ(type->info(type, a, EXO_I_RAWPTR, nullptr), image);
  EXPECT_EQ(type->method(type, b, EXO_M_COPY, a), 1);
  Image held = (Image)type->info(type, b, EXO_I_OBJECT, nullptr);
  EXPECT_EQ(held, image);
  XObjectRelease(held);
  EXPECT_EQ(type->method(type, a, EXO_M_READ, nullptr), 1);
  EXPECT_EQ(type->method(type, a, EXO_M_COMPARE, b), -1);
  type->free(type, a);
  EXPECT_EQ(ImageWidth((Image)type->info(type, b, EXO_I_RAWPTR, nullptr)), 2);
  type->free(type, b);
}

struct Events {
  std::vector<std::string> seen;
  Events() { GlobalPortAttach(IMAGE_PORT, this, Listen); }
  ~Events() { GlobalPortDetach(IMAGE_PORT, this); }
  static void Listen(void *key, void *, uint32_t event, uint64_t data) {
    const ImageEvent *e = reinterpret_cast<const ImageEvent *>(data);
    static_cast<Events *>(key)->seen.push_back(
        std::to_string(event) + " " + std::to_string(ImageWidth(e->image)) + " " +
        std::to_string(e->x0) + "," + std::to_string(e->y0) + "," + std::to_string(e->x1) + "," +
        std::to_string(e->y1));
  }
};

TEST_F(Started, EditEndsAndRefreshesAreAnnounced) {
  Events events;
  Image image = ImageCreate(IMAGE_RGBAFP, 7, 3);
  ImageEditEnd(image);
  ImageInstSetRes(image);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"2 7 0,0,0,0", "4 7 0,0,6,2"}));
  // From another thread the event waits for the main thread; the image is
  // kept alive by the event until then.
  events.seen.clear();
  OnThreads(1, [&](int) { ImageEditEnd(image); });
  EXPECT_TRUE(events.seen.empty());
  XObjectRelease(image);
  PortProcessQueued();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"2 7 0,0,0,0"}));
  ImageEditEnd(nullptr);
  EXPECT_EQ(events.seen.size(), 1u);
}

}  // namespace
