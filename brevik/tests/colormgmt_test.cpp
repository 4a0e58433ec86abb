// Colour management: configurations found below the search folder the
// configuration names and through "OCIO", the test colour-mapping module
// (a real plug-in module standing in for "ocioserver") reporting colour
// spaces and serving mappings, defaults and active mappings with their
// announcements, the service of "global", per-thread name buffers, and
// colour-mapped duplication and edit-cache saving through the module.
#include <brevik/ckpt.h>
#include <brevik/colormgmt.h>
#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "plugsupport.h"
#include "testfiles.h"

namespace {

ScratchDir *gDir;
std::vector<std::string> gAnnounced;

std::string Root() { return gDir->Path("configs"); }
std::string Studio() { return gDir->Path("other/studio.ocio"); }

void Announced(void *, void *, uint32_t event, uint64_t data) {
  gAnnounced.push_back(std::to_string(event) + " " + *reinterpret_cast<const char *const *>(data));
}

void Touch(const std::string &path) { WriteWholeFile(path, "ocio_profile_version: 1\n"); }

// The module's exported counters.
void *CmsModule() {
  return dlopen((ProgramDir() + "/testmodules/cmsmodule.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
}
int32_t ModuleCalls(int slot) {
  auto fn = (int32_t(*)(int32_t))dlsym(CmsModule(), "CmsModuleCalls");
  return fn ? fn(slot) : -1;
}
void ModuleFailLines(int on) {
  auto fn = (void (*)(int32_t))dlsym(CmsModule(), "CmsModuleFailLines");
  if (fn)
    fn(on);
}

int32_t Start() {
  if (!StartInOrder({{ImageStartup, ImageShutdown}, {ColorMappingStartup, ColorMappingShutdown}}))
    return 0;
  gDir = new ScratchDir("cms");
  for (const char *d : {"configs", "configs/A", "configs/B", "configs/B/C", "configs/flare-default",
                        "configs/empty", "other"})
    mkdir(gDir->Path(d).c_str(), 0700);
  Touch(gDir->Path("configs/A/config.ocio"));
  Touch(gDir->Path("configs/B/C/config.ocio"));
  Touch(gDir->Path("configs/flare-default/config.ocio"));
  WriteWholeFile(gDir->Path("configs/B/notes.txt"), "not a configuration\n");
  Touch(Studio());
  SetColorSearchPath(Root());
  setenv("OCIO", Studio().c_str(), 1);
  GlobalPortAttach(CMS_PORT, &gAnnounced, Announced);
  AddTestModule("cmsmodule", ProgramDir() + "/testmodules/cmsmodule.so");
  ConfigMasterEnable();
  return 1;
}

void Stop() {
  GlobalPortDetach(CMS_PORT, &gAnnounced);
  ColorMappingShutdown();
  ImageShutdown();
  unsetenv("OCIO");
  delete gDir;
}

::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (int32_t i = 0; i < CMSGetOCIOConfigCount(); i++)
    names.push_back(CMSGetOCIOConfigName(i));
  return names;
}

// The configurations a depth-first walk of the folder finds, in the order
// the directory listing gives (folders first, then files), as Python sees it.
std::vector<std::string> PythonWalk(const std::string &folder) {
  std::string out = RunPython(gDir->path(), R"(
import os, sys
def walk(d):
    entries = list(os.scandir(d))
    for e in [e for e in entries if e.is_dir(follow_symlinks=False)]:
        walk(e.path)
    for e in [e for e in entries if not e.is_dir(follow_symlinks=False)]:
        if 'config.ocio' in e.path:
            print(os.path.basename(os.path.dirname(e.path)))
walk(sys.stdin.read())
)",
                              folder);
  std::vector<std::string> names;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    names.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// Restarts colour management and runs the discovery again (a later enable).
void Rediscover(const char *ocio) {
  ColorMappingShutdown();
  if (ocio)
    setenv("OCIO", ocio, 1);
  else
    unsetenv("OCIO");
  ASSERT_EQ(ColorMappingStartup(), 1);
  ConfigMasterEnable();
}

// The file's start again (and the colour module's, when asked): each case
// finds the configurations, the defaults and the colour spaces as the start
// makes them, whatever cases ran before it.
void Restart(bool module) {
  Stop();
  ASSERT_EQ(Start(), 1);
  if (module)
    StartColorModule();
}

TEST(ColorDiscovery, SearchFolderDepthFirstThenTheEnvironmentFile) {
  Restart(false);
  std::vector<std::string> expected = PythonWalk(Root());
  expected.push_back("studio");
  EXPECT_EQ(Names(), expected);
  std::vector<std::string> sorted(expected.begin(), expected.end() - 1);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"A", "C", "flare-default"}));
  int32_t a = CMSGetConfigIndex("A");
  ASSERT_GE(a, 0);
  EXPECT_EQ(std::string(CMSGetOCIOConfigFullPath(a)), Root() + "/A/config.ocio");
  EXPECT_EQ(std::string(CMSGetOCIOConfigFullPath(CMSGetConfigIndex("studio"))), Studio());
  EXPECT_EQ(CMSGetConfigIndex("a"), -1);
  EXPECT_EQ(CMSGetOCIOConfigName(CMSGetOCIOConfigCount()), nullptr);
  EXPECT_EQ(std::string(ColorManagementGetOCIOConfigSearchPath()), Root());
  EXPECT_EQ(CMS_OCIO_EnvironmentVariableSet(), 1);
  // The environment's file is the default configuration, every default space cleared.
  EXPECT_STREQ(ColorManagementDefaultOCIOConfig(), "studio");
  EXPECT_STREQ(ColorManagementDefault8BitColorspace(), "(none)");
  EXPECT_STREQ(ColorManagementDefault16BitColorspace(), "(none)");
  EXPECT_STREQ(ColorManagementDefaultFloatColorspace(), "(none)");
  EXPECT_STREQ(ColorManagementDefaultViewColorspace(), "(none)");
  EXPECT_STREQ(ColorManagementDefaultNumericColorspace(), "(none)");
  EXPECT_STREQ(ColorManagementDefaultColorOutputColorspace(), "auto");
  EXPECT_STREQ(ColorManagementDefaultUtilityOutputColorspace(), "(none)");
}

TEST(ColorModule, ReportsColourSpacesAndServesMappings) {
  Restart(true);
  EXPECT_EQ(CMSGetAvailableColorspacesCount("flare-default"), 2);
  EXPECT_EQ(CMSGetAvailableColorspacesCount("nope"), 0);
  EXPECT_STREQ(CMSGetAvailableColorspaceNameByIndex("C", 1), "linear");
  EXPECT_STREQ(CMSGetAvailableColorspaceNameByIndex("C", 2), "errorval");
  EXPECT_STREQ(CMSGetAvailableColorspaceNameByIndex("nope", 0), "errorval");
  EXPECT_EQ(CMSGetColorspaceIndexByName("A", "linear"), 1);
  EXPECT_EQ(CMSGetColorspaceIndexByName("A", "Linear"), -1);

  const char *first = CMSGetAvailableColorspaceNameCombByIndex("flare-default", 0);
  EXPECT_STREQ(first, "flare-default:sRGB");
  const char *second = CMSGetAvailableColorspaceNameCombByIndex("studio", 1);
  EXPECT_EQ(first, second);  // the same buffer, overwritten
  EXPECT_STREQ(first, "studio:linear");
  EXPECT_STREQ(CMSGetAvailableColorspaceNameCombByIndex("studio", -1), "errorval");
  // Another thread has a buffer of its own.
  std::string other;
  const char *otherBuffer = nullptr;
  std::thread([&] {
    otherBuffer = CMSGetAvailableColorspaceNameCombByIndex("A", 0);
    other = otherBuffer;
  }).join();
  EXPECT_EQ(other, "A:sRGB");
  EXPECT_NE(otherBuffer, first);
  EXPECT_STREQ(first, "studio:linear");

  XObject forward = CMSMakeColorMapping("flare-default:sRGB", 0);
  XObject inverse = CMSMakeColorMapping("flare-default:sRGB", 1);
  ASSERT_NE(forward, nullptr);
  ASSERT_NE(inverse, nullptr);
  using PixelFn = KxResult (*)(XObject, const float *, float *, int32_t);
  float in[3] = {0.5f, 0.0f, 1.0f}, out[3], back[3];
  XCOM_METHOD(forward, 4, PixelFn)(forward, in, out, 3);
  XCOM_METHOD(inverse, 4, PixelFn)(inverse, out, back, 3);
  EXPECT_NEAR(out[0], 1.055 * pow(0.5, 1 / 2.4) - 0.055, 1e-6);
  EXPECT_NEAR(back[0], 0.5f, 1e-6);
  XObjectRelease(forward);
  XObjectRelease(inverse);
  EXPECT_EQ(CMSMakeColorMapping("flare-default:sRGB", 2), nullptr);  // the module refuses
  EXPECT_EQ(CMSMakeColorMapping("flare-default:rec709", 0), nullptr);
  EXPECT_EQ(CMSMakeColorMapping(nullptr, 0), nullptr);
}

TEST(ColorDefaults, SettersGettersActiveMappingsAndAnnouncements) {
  Restart(true);
  gAnnounced.clear();
  ColorManagementSetDefaultViewColorspace("flare-default:sRGB");
  EXPECT_STREQ(ColorManagementDefaultViewColorspace(), "flare-default:sRGB");
  XObject display = CMSDisplayColormapping();
  XObject inverse = CMSDisplayInverseColormapping();
  EXPECT_NE(display, nullptr);
  EXPECT_NE(inverse, nullptr);
  EXPECT_EQ(gAnnounced, (std::vector<std::string>{"0 Display color space changed"}));
  // An empty name only clears the default: the active mappings stay.
  ColorManagementSetDefaultViewColorspace("");
  EXPECT_STREQ(ColorManagementDefaultViewColorspace(), "(none)");
  XObject still = CMSDisplayColormapping();
  EXPECT_EQ(still, display);
  XObjectRelease(still);
  XObjectRelease(display);
  XObjectRelease(inverse);

  gAnnounced.clear();
  ColorManagementSetDefaultNumericColorspace("A:linear");
  XObject numeric = CMSNumericColormapping();
  EXPECT_NE(numeric, nullptr);
  XObjectRelease(numeric);
  EXPECT_EQ(gAnnounced, (std::vector<std::string>{"0 Numeric color space changed"}));

  ColorManagementSetDefault8BitColorspace("A:sRGB");
  ColorManagementSetDefault16BitColorspace(nullptr);
  ColorManagementSetDefaultFloatColorspace("A:linear");
  EXPECT_STREQ(ColorManagementDefault8BitColorspace(), "A:sRGB");
  EXPECT_STREQ(ColorManagementDefault16BitColorspace(), "(none)");
  EXPECT_STREQ(ColorManagementDefaultFloatColorspace(), "A:linear");

  // Applying the defaults again makes the numeric mapping anew (the view's is cleared).
  gAnnounced.clear();
  EXPECT_EQ(ColorMappingInitialize(), 1);
  EXPECT_EQ(gAnnounced, (std::vector<std::string>{"0 Numeric color space changed"}));
  EXPECT_STREQ(ColorManagementDefault8BitColorspace(), "A:sRGB");

  // Choosing a configuration clears every default and both active mappings.
  gAnnounced.clear();
  ColorManagementSetDefaultOCIOConfig("flare-default");
  EXPECT_STREQ(ColorManagementDefaultOCIOConfig(), "flare-default");
  EXPECT_STREQ(ColorManagementDefault8BitColorspace(), "(none)");
  EXPECT_STREQ(ColorManagementDefaultNumericColorspace(), "(none)");
  EXPECT_EQ(CMSDisplayColormapping(), nullptr);
  EXPECT_EQ(CMSNumericColormapping(), nullptr);
  EXPECT_EQ(CMSDisplayInverseColormapping(), nullptr);
  EXPECT_EQ(gAnnounced, (std::vector<std::string>{"0 Display color space changed",
                                                  "0 Numeric color space changed"}));
  ColorManagementSetDefaultOCIOConfig(nullptr);
  EXPECT_STREQ(ColorManagementDefaultOCIOConfig(), "(none)");
}

TEST(ColorService, SlotsOfTheGlobalObject) {
  Restart(true);
  XObject svc = GlobalService(GUIDLookup(COLORMAPPINGSERVICE_ALIAS));
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_COUNT, CMSSvcCountFunc)(svc), CMSGetOCIOConfigCount());
  const char *name = nullptr, *path = nullptr;
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_NAME, CMSSvcTextFunc)(svc, 0, &name), 0);
  EXPECT_STREQ(name, CMSGetOCIOConfigName(0));
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_PATH, CMSSvcTextFunc)(svc, 0, &path), 0);
  EXPECT_STREQ(path, CMSGetOCIOConfigFullPath(0));
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_NAME, CMSSvcTextFunc)(svc, 99, &name), IMAGE_E_RANGE);
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_ADDSPACE, CMSSvcAddSpaceFunc)(svc, "nope", "x"), KXe_FAILED);
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_ADDSPACE, CMSSvcAddSpaceFunc)(svc, "A", "ACES"), 0);
  EXPECT_EQ(CMSGetColorspaceIndexByName("A", "ACES"), 2);
  XObject mapping = nullptr;
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_MAKE, CMSSvcMakeFunc)(svc, "A:sRGB", 0, &mapping), 0);
  EXPECT_NE(mapping, nullptr);
  XObjectRelease(mapping);
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_MAKE, CMSSvcMakeFunc)(svc, "A:none", 0, &mapping), KXe_FAILED);
  EXPECT_EQ(mapping, nullptr);
  EXPECT_EQ(XCOM_METHOD(svc, CMSSVC_SLOT_DISPLAY, CMSSvcMappingFunc)(svc, &mapping), 0);
  EXPECT_EQ(mapping, nullptr);  // none active: the environment's configuration has no default view
  XObjectRelease(svc);
}

// Colour-mapped duplication runs the mapping's line slot on every row:
// slot 7 without the flag, slot 6 with it; the pixels equal the module's
// own pixel conversion.
TEST(ColorDuplication, LinesGoThroughTheMapping) {
  Restart(true);
  const int32_t w = 37, h = 29;
  Image src = MakeImage(IMAGE_RGBAFP, w, h, RandomPixels(IMAGE_RGBAFP, w * h, 11));
  XObject mapping = CMSMakeColorMapping("C:sRGB", 0);
  ASSERT_NE(mapping, nullptr);
  int32_t six = ModuleCalls(6), seven = ModuleCalls(7);
  Image copy = ImageDuplicateWithColorMapping(src, IMAGE_RGBAFP, mapping, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ModuleCalls(7) - seven, h);
  EXPECT_EQ(ModuleCalls(6), six);
  using PixelFn = KxResult (*)(XObject, const float *, float *, int32_t);
  std::string a = ImageBytes(src, IMAGE_RGBAFP), b = ImageBytes(copy, IMAGE_RGBAFP);
  const float *in = reinterpret_cast<const float *>(a.data());
  const float *got = reinterpret_cast<const float *>(b.data());
  for (int32_t i = 0; i < w * h; i++) {
    float want[4];
    XCOM_METHOD(mapping, 4, PixelFn)(mapping, in + 4 * i, want, 4);
    ASSERT_EQ(memcmp(want, got + 4 * i, sizeof want), 0) << "pixel " << i;
  }
  XObjectRelease(copy);
  Image flagged = ImageDuplicateWithColorMapping(src, IMAGE_RGBA, mapping, 1);
  ASSERT_NE(flagged, nullptr);
  EXPECT_EQ(ModuleCalls(6) - six, h);
  EXPECT_EQ(ImageGetFormat(flagged), IMAGE_RGBA);
  XObjectRelease(flagged);
  // A mapping that fails gives no copy.
  ModuleFailLines(1);
  EXPECT_EQ(ImageDuplicateWithColorMapping(src, IMAGE_RGBAFP, mapping, 0), nullptr);
  ModuleFailLines(0);
  XObjectRelease(mapping);
  XObjectRelease(src);
}

// An edited image saved through the mapping: the Targa written holds the
// mapped pixels, as ImageMagick reads them and Python computes them.
TEST(ColorEditCache, SavesThroughTheMappingAsAReadableTarga) {
  Restart(true);
  const int32_t w = 19, h = 7;
  std::string bytes = RandomPixels(IMAGE_RGBA, w * h, 5);
  Image image = MakeImage(IMAGE_RGBA, w, h, bytes);
  std::string path = gDir->Path("edited.tga");
  ImageMetrics *m = new ImageMetrics();
  m->layer = -1;
  snprintf(m->fileName, sizeof m->fileName, "%s", path.c_str());
  snprintf(m->formatName, sizeof m->formatName, "%s", IMAGE_TARGA_FORMAT);
  ASSERT_EQ(IEditCacheSetImage("doc", path.c_str(), image, m), 1);
  XObject mapping = CMSMakeColorMapping("A:sRGB", 0);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(IEditCacheSaveWithColorMapping("doc", nullptr, mapping), 1);
  WriteWholeFile(gDir->Path("source.rgba"), bytes);
  std::string verdict = RunPython(gDir->path(), R"(
import subprocess, sys
w, h = 19, 7
got = subprocess.run(['/usr/bin/convert', 'edited.tga', '-depth', '8', 'rgba:-'],
                     check=True, capture_output=True).stdout
src = open('source.rgba', 'rb').read()
def enc(c):
    return 12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055
bad = 0
for i in range(w * h * 4):
    want = src[i] if i % 4 == 3 else round(enc(src[i] / 255.0) * 255)
    if abs(got[i] - want) > 1:
        bad += 1
print(len(got), bad)
)");
  EXPECT_EQ(verdict, std::to_string(w * h * 4) + " 0\n");
  IEditCachePurge("doc");
  EXPECT_EQ(IEditCacheBaseImage(path.c_str(), nullptr), nullptr);
  XObjectRelease(mapping);
  XObjectRelease(image);
  delete m;
}

// A start in a life of the configuration that ends with no enable (its
// queued discovery dropped with the configuration) leaves the discovery to
// the next life's start and enable.
TEST(ColorRediscovery, ALifeOfTheConfigurationWithNoEnableLeavesTheNextItsDiscovery) {
  std::vector<std::string> expected = PythonWalk(Root());
  expected.push_back("studio");
  Stop();
  ASSERT_EQ(ColorMappingStartup(), 1);
  ColorMappingShutdown();
  ASSERT_EQ(Start(), 1);
  EXPECT_EQ(Names(), expected);
  EXPECT_STREQ(ColorManagementDefaultOCIOConfig(), "studio");
}

// Each restart finds the search folder's configurations again.
TEST(ColorRediscovery, EnvironmentFilesThatAreNotConfigurationsAddNothing) {
  std::string missing = gDir->Path("other/missing.ocio");
  std::string text = gDir->Path("other/notes.txt");
  WriteWholeFile(text, "x\n");
  for (const std::string &ocio : {missing, text}) {
    Rediscover(ocio.c_str());
    EXPECT_EQ(CMS_OCIO_EnvironmentVariableSet(), 1) << ocio;
    EXPECT_EQ(CMSGetOCIOConfigCount(), 3) << ocio;
    EXPECT_EQ(CMSGetConfigIndex("missing"), -1);
    EXPECT_STREQ(ColorManagementDefaultOCIOConfig(), "flare-default");
    EXPECT_STREQ(ColorManagementDefaultFloatColorspace(), "flare-default:linear");
  }
  Rediscover(nullptr);
  EXPECT_EQ(CMS_OCIO_EnvironmentVariableSet(), 0);
  EXPECT_EQ(CMSGetOCIOConfigCount(), 3);
  // The file's start again: the environment file, its configuration and the
  // defaults as the other cases find them.
  Stop();
  ASSERT_EQ(Start(), 1);
}

}  // namespace
