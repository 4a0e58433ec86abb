// ctest label: thread (also run under ThreadSanitizer)
// The plug-in module loader "$OPAL": its server and tags, loading, entering
// and unloading real shared libraries, the files it refuses, and the
// per-thread records of one loader used from two threads.  Whether a library
// is mapped is read from /proc/self/maps.
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/opalmod.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <string>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

int32_t Start() { return StartInOrder({{MTStartup, MTShutdown}, {HostStartup, HostShutdown}}); }
void Stop() {
  HostShutdown();
  MTShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

const int32_t kMarker = 0x4B584D31;  // what the good module's object answers

// The test modules are built into the testmodules folder beside the program.
std::string ModulesDir() { return ProgramDir() + "/testmodules"; }

std::string Module(const char *name) {
  std::string path = ModulesDir() + "/" + name + ".so";
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? real : path;
}

bool Mapped(const std::string &path) {
  return ReadWholeFile("/proc/self/maps").find(path) != std::string::npos;
}

// Calls of the loader's slots.
KxResult Recognise(XObject loader, const char *path, LoadJob *record) {
  XObject info = XObjectAllocate(LOADERINFO_TYPE, record, nullptr);
  KxResult code = XCOM_METHOD(loader, OPAL_LOADER_SLOT_RECOGNISE, OPAL_LoaderRecogniseFunc)(loader, path, info);
  XObjectRelease(info);
  return code;
}
KxResult Instance(XObject loader, XObject *out) {
  return XCOM_METHOD(loader, OPAL_LOADER_SLOT_INSTANCE, OPAL_LoaderInstanceFunc)(loader, nullptr, nullptr, out);
}
void Cleanup(XObject loader) { XCOM_METHOD(loader, OPAL_LOADER_SLOT_CLEANUP, OPAL_LoaderCleanupFunc)(loader); }
int32_t Marker(XObject module) { return XCOM_METHOD(module, 3, int32_t (*)(XObject))(module); }

// One loader instance per test.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server *server = HostLookupServer("loader2", OPAL_LOADER_SERVER, 0);
    ASSERT_NE(server, nullptr);
    loader_ = ServerAllocate(server);
    ASSERT_NE(loader_, nullptr);
  }
  void TearDown() override { XObjectRelease(loader_); }

  XObject loader_ = nullptr;
  ScratchDir dir_{"opalmod"};
};

TEST_F(LoaderTest, ServerTagsAndUnusedSlots) {
  Server *server = HostLookupServer("loader2", "$OPAL", 0);
  EXPECT_STREQ(ServerClass(server), "loader2");
  EXPECT_STREQ(ServerGetInfoTag(server, "loader.classList"), "module2");
  EXPECT_STREQ(ServerGetInfoTag(server, "loader.dosPattern"), "*.kx;*.so");
  EXPECT_STREQ(ServerGetInfoTag(server, "loader.threadsafe"), "Yes");
  EXPECT_STREQ(XObjectType(loader_), OPAL_LOADER_TYPE);
  XObject object = nullptr;
  EXPECT_EQ(XCOM_METHOD(loader_, 5, OPAL_LoaderLoadDataFunc)(loader_, nullptr, nullptr, nullptr), KXe_NOTIMPL);
  EXPECT_EQ(XCOM_METHOD(loader_, 7, OPAL_LoaderOptionsFunc)(loader_, &object), KXe_NOTIMPL);
}

// A copy of the good module under a name of its own: an entered module stays
// loaded for the rest of the process, so each test that enters one uses its
// own file.
std::string CopyOfGoodModule(const ScratchDir &dir, const char *name) {
  std::string path = dir.Path(name);
  WriteWholeFile(path, ReadWholeFile(Module("goodmodule")));
  return path;
}

TEST_F(LoaderTest, EnteredModuleStaysLoadedAfterCleanup) {
  std::string path = CopyOfGoodModule(dir_, "entered.so");
  ASSERT_FALSE(Mapped(path));
  LoadJob info = {};
  ASSERT_EQ(Recognise(loader_, path.c_str(), &info), 0);
  EXPECT_TRUE(Mapped(path));
  EXPECT_EQ(info.flags, 1);
  EXPECT_EQ(info.setFlags, LOADERINFO_SET_FLAGS);

  XObject kept = nullptr;
  for (int i = 0; i < 2; i++) {  // the entry may be called again
    XObject module = nullptr;
    ASSERT_EQ(Instance(loader_, &module), 0);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Marker(module), kMarker);
    if (i == 0)
      kept = module;
    else
      XObjectRelease(module);
  }
  Cleanup(loader_);
  EXPECT_TRUE(Mapped(path));
  EXPECT_EQ(Marker(kept), kMarker);  // its code is still there
  EXPECT_EQ(XObjectRelease(kept), 0);

  // The thread's record is cleared: no entry to call.
  XObject module = reinterpret_cast<XObject>(&info);
  EXPECT_EQ(Instance(loader_, &module), KXe_FAILED);
  EXPECT_EQ(module, nullptr);
  Cleanup(loader_);  // nothing to unload
}

TEST_F(LoaderTest, ModuleNotEnteredIsUnloadedByCleanup) {
  std::string path = CopyOfGoodModule(dir_, "recognised.so");
  LoadJob info = {};
  ASSERT_EQ(Recognise(loader_, path.c_str(), &info), 0);
  EXPECT_TRUE(Mapped(path));
  Cleanup(loader_);
  EXPECT_FALSE(Mapped(path));
}

TEST_F(LoaderTest, RelativePathNamesTheFileInTheCurrentFolder) {
  std::string path = Module("goodmodule");
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(ModulesDir().c_str()), 0);
  LoadJob info = {};
  KxResult code = Recognise(loader_, "goodmodule.so", &info);
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(Mapped(path));
  Cleanup(loader_);
  EXPECT_FALSE(Mapped(path));
}

TEST_F(LoaderTest, RefusedFiles) {
  std::string good = ReadWholeFile(Module("goodmodule"));
  ASSERT_GT(good.size(), 4096u);
  std::string elf32 = good;
  elf32[4] = 1;  // 32-bit class
  WriteWholeFile(dir_.Path("x.kx"), "this is a text file\n");
  WriteWholeFile(dir_.Path("short.kx"), "\x7f" "ELF");
  WriteWholeFile(dir_.Path("elf32.kx"), elf32);
  WriteWholeFile(dir_.Path("cut.so"), good.substr(0, 200));  // a header, then nothing
  ASSERT_EQ(mkdir(dir_.Path("folder.kx").c_str(), 0700), 0);

  struct Case {
    std::string path;
    const char *line;  // what the level-1 output holds, null for nothing
  } cases[] = {
      {dir_.Path("x.kx"), nullptr},
      {dir_.Path("short.kx"), nullptr},
      {dir_.Path("elf32.kx"), nullptr},
      {dir_.Path("folder.kx"), nullptr},
      {dir_.Path("missing.kx"), "#[fail] <opalvnt>"},
      {dir_.Path("cut.so"), "DLL not found -- "},
      {Module("noentry"), nullptr},
  };
  for (const Case &c : cases) {
    DbCapture capture(1);
    LoadJob info = {};
    EXPECT_EQ(Recognise(loader_, c.path.c_str(), &info), KXe_NOTFOUND) << c.path;
    EXPECT_FALSE(Mapped(c.path)) << c.path;
    EXPECT_EQ(info.setFlags, 0u) << c.path;
    if (c.line)
      EXPECT_TRUE(capture.contains(c.line)) << c.path << ": " << capture.text();
    else
      EXPECT_EQ(capture.text(), "") << c.path;
    XObject module = nullptr;
    EXPECT_EQ(Instance(loader_, &module), KXe_FAILED) << c.path;
  }
}

TEST_F(LoaderTest, EntryWithoutObjectAndLoadInfoWithoutItsInterface) {
  std::string path = Module("nullentry");
  LoadJob info = {};
  ASSERT_EQ(Recognise(loader_, path.c_str(), &info), 0);
  {
    DbCapture capture(1);
    XObject module = nullptr;
    EXPECT_EQ(Instance(loader_, &module), KXe_FAILED);
    EXPECT_EQ(module, nullptr);
    EXPECT_TRUE(capture.contains("DLL module allocation failed!\n")) << capture.text();
  }
  Cleanup(loader_);
  EXPECT_FALSE(Mapped(path));

  // The loader itself offers no load-information interface.
  path = Module("goodmodule");
  KxResult code = XCOM_METHOD(loader_, OPAL_LOADER_SLOT_RECOGNISE, OPAL_LoaderRecogniseFunc)(loader_, path.c_str(), loader_);
  EXPECT_EQ(code, KXe_NOINTERFACE);
  Cleanup(loader_);
  EXPECT_FALSE(Mapped(path));
}

// Two threads on one loader: each loads its own module, both enter only
// after both have loaded, so a shared record would give one of them the
// other's entry.
struct ThreadJob {
  XObject loader;
  const char *path;
  std::barrier<> *sync;
  KxResult loaded = 1, entered = 1;
  int32_t marker = 0;
};

int32_t RunJob(MTThread, void *argument) {
  ThreadJob *job = static_cast<ThreadJob *>(argument);
  LoadJob info = {};
  job->loaded = Recognise(job->loader, job->path, &info);
  job->sync->arrive_and_wait();
  XObject module = nullptr;
  job->entered = Instance(job->loader, &module);
  if (module) {
    job->marker = Marker(module);
    XObjectRelease(module);
  }
  job->sync->arrive_and_wait();
  Cleanup(job->loader);
  return 0;
}

TEST_F(LoaderTest, EachThreadKeepsItsOwnModule) {
  std::string good = CopyOfGoodModule(dir_, "threaded.so"), null = Module("nullentry");
  std::barrier<> sync(2);
  ThreadJob a{loader_, good.c_str(), &sync}, b{loader_, null.c_str(), &sync};
  MTThread ta = MTThreadCreate(RunJob, &a, MT_PRIORITY_NORMAL);
  MTThread tb = MTThreadCreate(RunJob, &b, MT_PRIORITY_NORMAL);
  MTThreadRun(ta);
  MTThreadRun(tb);
  EXPECT_EQ(MTThreadWait(ta), 0);
  EXPECT_EQ(MTThreadWait(tb), 0);
  MTThreadDestroy(ta);
  MTThreadDestroy(tb);
  EXPECT_EQ(a.loaded, 0);
  EXPECT_EQ(b.loaded, 0);
  EXPECT_EQ(a.entered, 0);
  EXPECT_EQ(a.marker, kMarker);
  EXPECT_EQ(b.entered, KXe_FAILED);
  EXPECT_TRUE(Mapped(good));  // entered: stays loaded
  EXPECT_FALSE(Mapped(null));
}

}  // namespace
