// The engine session: reading the client, the start-up table and its entry
// selection, the command-line options and the runtime's own entries.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <brevik/cline.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/port.h>
#include <brevik/syspath.h>
#include <brevik/undo.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <visor/visor.h>

#include "faultinject.h"
#include "headless.h"
#include "testfiles.h"

namespace {

// Entry numbers land here in call order, starts and stops apart. They are globals because Record
// is a plain function with nowhere else to keep them, so a test clears both before the run it
// measures.
std::vector<int32_t> gStarts, gStops;
void Record(int32_t entry, int32_t stop) { (stop ? gStops : gStarts).push_back(entry); }

TEST_F(SessionTest, StartUpReadsTheClientInOrderAndFallsBackOnFailingNames) {
  client.appUsernameFails = client.vendorFails = client.vendorUsernameFails = true;
  ASSERT_TRUE(Start(client)) << std::hex << OrvanStartupResult();
  // Only the first eleven calls are compared, so whatever start-up asks the client later is left
  // open. The range needs at least eleven recorded calls.
  std::vector<int32_t> first(client.calls.begin(), client.calls.begin() + 11);
  // The sequence is not ascending: 6 and 7 come after 10. Moving a client call within start-up
  // breaks this check even if the published names stay right.
  EXPECT_EQ(first, (std::vector<int32_t>{0, 3, 4, 5, 8, 9, 10, 6, 7, 22, 23}));
  EXPECT_STREQ(GStringGet("appName"), "Kaleidora");
  // With the user name call failing, the plain application name stands in. The next test gets
  // "Kaleidora Studio" from the same key when the call succeeds.
  EXPECT_STREQ(GStringGet("appUsername"), "Kaleidora");
  EXPECT_STREQ(GStringGet("appVendor"), "Quendale");
  EXPECT_STREQ(GStringGet("appVendorUsername"), "The Velmont Group LLC");
  EXPECT_STREQ(SysVersionName(), "13.0v1");
  // The build string is the version name, a dot and the build number: "13.0v1" and 541817 give
  // "13.0v1.541817".
  EXPECT_STREQ(SysVlBuildNumber(), "13.0v1.541817");
  EXPECT_EQ(SysBuildNumber(), 541817);
  EXPECT_EQ(SysIsHeadless(), 1);
  EXPECT_EQ(WManModifiersDown(), 0);  // no client-defined UI: nothing registered
}

TEST_F(SessionTest, NamesTheClientGivesArePublished) {
  ASSERT_TRUE(Start(client)) << std::hex << OrvanStartupResult();
  EXPECT_STREQ(GStringGet("appUsername"), "Kaleidora Studio");
  EXPECT_STREQ(GStringGet("appVendor"), "Velmont");
  EXPECT_STREQ(GStringGet("appVendorUsername"), "Velmont Ltd");
}

TEST_F(SessionTest, QuietRuntimeFlagSilencesDebugOutputAndPrefixesItsLines) {
  client.runtimeFlags = APPCLIENT_RUNTIME_QUIET;
  ASSERT_TRUE(Start(client));
  EXPECT_EQ(DBlevel(), 0);
  // A line printed once the level is raised again carries the prefix "#".
  DBenable(DB_NORMAL);
  // Text still waiting in the stdio buffer would otherwise be written after the redirection and
  // turn up in the captured output.
  fflush(stdout);
  testing::internal::CaptureStdout();
  DBprintf("quiet session line\n");
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // The level returns to the 0 that start-up left and the prefix is dropped, so this test leaves
  // neither of them set.
  DBenable(0);
  DBsetPrefix(nullptr);
  EXPECT_EQ(out, "#quiet session line\n");
}

TEST_F(SessionTest, ClientDefinedInterfaceGetsTheInputCallbacks) {
  client.runtimeFlags = APPCLIENT_RUNTIME_CLIENTUI | APPCLIENT_RUNTIME_NOTHEADLESS;
  ASSERT_TRUE(Start(client));
  // Just the low three bits of the client's answer come through: 0xfd & 7 is 5.
  EXPECT_EQ(WManModifiersDown(), 0xfd & 7);
  EXPECT_DOUBLE_EQ(WManInputAttr(4, nullptr), 2.0);
  // Presetting rc gives the check below a defined value to read even if the call leaves it
  // untouched. The call above passes null instead, so the result pointer is optional there.
  KxResult rc = 1;
  EXPECT_DOUBLE_EQ(WManInputAttr(-2, &rc), 0.0);
  EXPECT_EQ(rc, KXe_BADARG);
  EXPECT_EQ(WManPointer(3), 103);
  Stop();
  EXPECT_EQ(WManPointer(3), 0);  // forgotten with the session
}

TEST_F(SessionTest, FailingClientsGiveNullAndShutDownIsThenANoOp) {
  client.appNameFails = true;
  EXPECT_EQ(orvan_Startup(client.Object(), 0), nullptr);
  EXPECT_EQ(OrvanStartupResult(), KXe_FAILED);
  // The hook goes in after the failed start, with -1 so that no entry is made to fail. Whatever
  // gStops then holds can come only from the shutdown below.
  OrvanSetStartupTraceForTest(-1, Record);
  gStops.clear();
  orvan_Shutdown();  // nothing was left running: no entry is stopped
  EXPECT_TRUE(gStops.empty());
  // A null client is told apart from a failing one by the result code alone, since both return
  // null.
  EXPECT_EQ(orvan_Startup(nullptr, 0), nullptr);
  EXPECT_EQ(OrvanStartupResult(), KXe_BADARG);
}

TEST(EntrySelection, RequirementWordsAgainstModes) {
  // One requirement word and the runtime flags it is tested against, followed by the expected
  // answer in each of three modes.
  struct Case {
    int32_t word;
    uint32_t runtime;
    // The modes match the last two arguments of OrvanEntryEnabled: 0, 0 for byDefault, 1, 0 for
    // headless and 0, 1 for clientUI.
    int32_t byDefault, headless, clientUI;
  } cases[] = {
      {0, 0, 1, 1, 1},          {0x2, 0, 0, 1, 0},          {0x400, 0, 0, 0, 1},
      {0x1, 0, 1, 0, 0},        {0x1 | 0x20, 0, 0, 0, 0},   {0x1 | 0x20, 0x20, 1, 0, 0},
      {0x402, 0, 0, 1, 1},      {0x20, 0x20, 1, 1, 1},      {0x20, 0x800, 0, 0, 0},
      {0x3, 0, 1, 1, 0},        {0x401 | 0x40, 0x40, 1, 0, 1},
  };
  // Mode bits are alternatives, while 0x20 and 0x40 are added conditions on the runtime flags. So
  // 0x402 passes headless or with a client UI but not by default; 0x21 fails everywhere with
  // runtime 0, and with runtime 0x20 passes by default only.
  for (const Case &c : cases) {
    EXPECT_EQ(OrvanEntryEnabled(c.word, c.runtime, 0, 0), c.byDefault) << std::hex << c.word;
    EXPECT_EQ(OrvanEntryEnabled(c.word, c.runtime, 1, 0), c.headless) << std::hex << c.word;
    EXPECT_EQ(OrvanEntryEnabled(c.word, c.runtime, 0, 1), c.clientUI) << std::hex << c.word;
  }
}

TEST_F(SessionTest, AFailingEntryStopsTheEntriesBeforeItNewestFirst) {
  // Indexed by entry and added to 0x85300000, so a failure in entry 3 must give 0x85300012.
  // Several entries share a code (11, 12 and 20 all have 0xb2), which is why the stop list is
  // checked as well. A new entry needs its code inserted at its own position.
  static const uint32_t kCodes[25] = {0x3,  0x6,  0xc,  0x12, 0x15, 0x1e, 0x21, 0x24, 0x65,
                                      0x66, 0x67, 0xb2, 0xb2, 0xa8, 0xa9, 0xa9, 0xa9, 0xa9,
                                      0xa9, 0xa9, 0xb2, 0xa9, 0xa9, 0xa9, 0x397};
  for (int32_t k = 0; k < 25; k++) {
    HeadlessClient fresh;
    // The resource folder must be carried over to each new client, because start-up ends the
    // process when that folder is missing.
    fresh.resource = client.resource;
    gStarts.clear();
    gStops.clear();
    // The first argument picks the entry that is made to fail; Record sees the entries as they
    // start and stop.
    OrvanSetStartupTraceForTest(k, Record);
    EXPECT_EQ(orvan_Startup(fresh.Object(), 0), nullptr) << k;
    EXPECT_EQ(OrvanStartupResult(), (KxResult)(0x85300000u + kCodes[k])) << k;
    std::vector<int32_t> expected;
    // The failing entry itself is not expected among the stops: k = 3 gives 2, 1, 0, and k = 0
    // gives an empty list.
    for (int32_t i = k - 1; i >= 0; i--)
      expected.push_back(i);
    EXPECT_EQ(gStops, expected) << k;
    // The failing entry does count as started, so k = 3 records four starts but three stops.
    EXPECT_EQ((int32_t)gStarts.size(), k + 1) << k;
  }
  // Removes the hook and the forced failure, which would otherwise outlast this test.
  OrvanSetStartupTraceForTest(-1, nullptr);
}

TEST_F(SessionTest, StartsAndStopsThreeTimesInOneProcess) {
  for (int i = 0; i < 3; i++) {
    HeadlessClient fresh;
    fresh.resource = client.resource;
    gStarts.clear();
    gStops.clear();
    OrvanSetStartupTraceForTest(-1, Record);
    ASSERT_TRUE(Start(fresh)) << i << std::hex << " " << OrvanStartupResult();
    // The particle start-up starts the render meshes: the mesh item types exist.
    EXPECT_EQ(CineLookupType("mesh"), 4) << i;
    EXPECT_EQ(CineLookupType("meshInst"), 7) << i;
    // The proxy start-up starts the triangle surfaces: their item type
    // exists, with the same code in every session.
    int32_t triSurf = CineLookupType("triSurf");
    EXPECT_GT(triSurf, 0) << i;
    // Being static, this is set in the first round only, so the later rounds compare their code
    // with the first session's.
    static int32_t firstTriSurf = triSurf;
    EXPECT_EQ(triSurf, firstTriSurf) << i;
    EXPECT_EQ(orvan_Startup(fresh.Object(), 0), nullptr);  // one session at a time
    Stop();
    // Still 25 after the refused second start, so that attempt started no entry and left the
    // running session to be stopped in full.
    EXPECT_EQ(gStarts.size(), 25u);
    ASSERT_EQ(gStops.size(), 25u);
    EXPECT_EQ(gStops.front(), 24);
    EXPECT_EQ(gStops.back(), 0);
    EXPECT_EQ(fresh.refs, 1);  // the session released the client
  }
}

// Once the engine has started, a scene file holding a triangle-surface item and a proxy item
// loads both, the proxy with the file and item it shows; saved again and read back, both come
// back.  (The file holds no triangles: a triangle-surface item's group lives in bake stores.)
TEST_F(SessionTest, SceneFilesLoadTriangleSurfaceAndProxyItems) {
  client.runtimeFlags = APPCLIENT_RUNTIME_KEEPCINEMA;  // the engine's own scene reader and saver
  ASSERT_TRUE(Start(client)) << std::hex << OrvanStartupResult();
  // Type codes are looked up after the start because start-up is what makes these item types
  // exist.
  const int32_t triSurf = CineLookupType("triSurf"), proxy = CineLookupType("proxy");
  ASSERT_GT(triSurf, 0);
  ASSERT_GT(proxy, 0);
  const std::string path = dir.Path("kinds.ovx"), again = dir.Path("kinds again.ovx");
  // Both channel values sit in the action named "setup", where the text helper reads them. The
  // parent ids chain edit (1) to scene (2) to setup (3).
  WriteWholeFile(path,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orvan-cinema>\n"
                 "  <item id=\"triSurf001\" type=\"triSurf\" name=\"Converted\"/>\n"
                 "  <item id=\"proxy002\" type=\"proxy\" name=\"Shown\"/>\n"
                 "  <action id=\"1\" name=\"edit\" type=\"9\">\n    <parent>2</parent>\n"
                 "    <layers enabled=\"1\" flags=\"0\" ltype=\"0\" owner=\"0\" mask=\"0\"/>\n"
                 "  </action>\n"
                 "  <action id=\"2\" name=\"scene\" type=\"1\">\n    <parent>3</parent>\n"
                 "    <layers enabled=\"1\" flags=\"0\" ltype=\"0\" owner=\"0\" mask=\"0\"/>\n"
                 "  </action>\n"
                 "  <action id=\"3\" name=\"setup\" type=\"0\">\n"
                 "    <layers enabled=\"1\" flags=\"0\" ltype=\"0\" owner=\"0\" mask=\"0\"/>\n"
                 "    <chan item=\"2\" chan=\"scene\" type=\"filepath\">parts.ovx</chan>\n"
                 "    <chan item=\"2\" chan=\"itemRender\" type=\"string\">Cube</chan>\n"
                 "  </action>\n</orvan-cinema>\n");
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // A failed load therefore returns null, and each caller has to assert on the result.
  auto load = [&](const std::string &file) {
    Cinema *scene = nullptr;
    PortProcessQueued();
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    EXPECT_EQ(Catch([&] { scene = CinemaRawLoad(file.c_str(), nullptr, nullptr); }), 0) << file;
    UndoBlock_End();
    EXPECT_TRUE(scene) << file;
    return scene;
  };
  // A missing value becomes "(none)", so the comparison fails with readable text instead of
  // following a null pointer.
  auto text = [](Cinema *scene, CineItem *item, const char *name) {
    const DString *t = (const DString *)CineActionValueCust(
        CineActionGetDefault(scene, CINE_ACTION_SETUP), item, CineItemLookupChannel(item, name));
    return std::string(t ? DStringString(t) : "(none)");
  };
  Cinema *first = load(path);
  ASSERT_TRUE(first);
  // The null element marks the second round. The loop variable is a copy, so loading into it
  // leaves first intact, and the cast gives both list elements the one type the list needs.
  for (Cinema *scene : {first, (Cinema *)nullptr}) {
    if (!scene) {  // the second round: what the saver wrote
      // Starts at 0 so that a save which never returns a value counts as not saved.
      int32_t saved = 0;
      UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
      EXPECT_EQ(Catch([&] { saved = CinemaSave(first, "$Cinema", again.c_str(), nullptr, nullptr); }), 0);
      UndoBlock_End();
      ASSERT_EQ(saved, 1);
      scene = load(again);
      ASSERT_TRUE(scene);
    }
    SCOPED_TRACE(scene == first ? "written by hand" : "saved");
    CineItem *surface = CinemaAnyItem(scene, triSurf), *shown = CinemaAnyItem(scene, proxy);
    ASSERT_TRUE(surface);
    ASSERT_TRUE(shown);
    EXPECT_STREQ(CineItemName(surface), "Converted");
    EXPECT_STREQ(CineItemName(shown), "Shown");
    EXPECT_EQ(text(scene, shown, "scene"), "parts.ovx");
    EXPECT_EQ(text(scene, shown, "itemRender"), "Cube");
  }
}

TEST_F(SessionTest, AMissingResourceFolderEndsTheProcess) {
  // In this style the child process runs the test binary afresh for this one test, rather than
  // continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  client.resource = dir.Path("nowhere");
  EXPECT_EXIT(orvan_Startup(client.Object(), 0), ::testing::ExitedWithCode(10),
              "System paths incorrect");
}

TEST_F(SessionTest, DefaultRegistryKeysFollowTheNamesAndVersion) {
  ASSERT_TRUE(Start(client));
  EXPECT_STREQ(FileGetRegistryKey(10), "SOFTWARE\\Velmont\\Kaleidora\\CurrentVerContentDir");
  // Key 5 lies under a version number where key 10 lies under "CurrentVer": 13, 0 and 1 from
  // version 13.0v1 run together as 1301.
  EXPECT_STREQ(FileGetRegistryKey(5), "SOFTWARE\\Velmont\\Kaleidora\\1301\\DocsDir");
}

TEST_F(SessionTest, ClientRegistryKeysReplaceTheDefaults) {
  // "help" takes over key 5, which otherwise ends in DocsDir. The entry "nopath" must not make
  // start-up fail.
  client.registryKeys = {{"help", "SOFTWARE\\Own\\Help"}, {"nopath", "ignored"}};
  ASSERT_TRUE(Start(client));
  EXPECT_STREQ(FileGetRegistryKey(5), "SOFTWARE\\Own\\Help");
}

TEST_F(SessionTest, AnApplicationPathThatNeverFitsStopsAt64KB) {
  // Keeps a value set in the surrounding environment from influencing the result.
  unsetenv("ORVAN_SAMPLE");
  client.shortName = "sample";
  ASSERT_TRUE(Start(client));
  const char *sample = FileSystemPath(FileSystemPathIndex("sample"));
  // The two bounds work together: the buffer offered to the client must grow to at least 32768,
  // showing that longer paths were really tried, yet never pass 65536.
  EXPECT_LE(client.largestAppPathBuffer, 65536);
  EXPECT_GE(client.largestAppPathBuffer, 32768);
  (void)sample;
}

TEST_F(SessionTest, PathAndConfigOptionsFromTheClientsWords) {
  std::string folder = dir.Path("CONTENT2");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The option name matches in either letter case, but an underscore in or after it, or a missing
  // "=", leaves the content path alone.
  struct Case {
    std::string word;
    bool setsContent;
  } cases[] = {
      {"-path:Content=" + folder, true},
      {"-path:content=" + folder, true},
      {"-path:contentcontentcontentc=" + folder, false},  // 25 letters
      {"-path:con_tent=" + folder, false},
      {"-path:content_=" + folder, false},
      {"-path:content" + folder, false},
  };
  for (const Case &c : cases) {
    HeadlessClient fresh;
    fresh.resource = client.resource;
    fresh.argv = {c.word};
    ASSERT_TRUE(Start(fresh)) << c.word;
    const char *content = FileSystemPath(10);
    // A path that is null or holds some other folder both count as not set, so a default content
    // folder does not upset the false rows.
    EXPECT_EQ(content && folder == content, c.setsContent) << c.word;
    Stop();
  }
}

TEST_F(SessionTest, ConfigurationDatabaseNameFromOptionsAndVersion) {
  std::string cfg = dir.Path("cfg");
  ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0);
  // Without the debug flag the file is named by build number. With it the version is used, in two
  // forms: 13.0 stays "13.0", while 9.0 with sp 2 becomes "902".
  struct Case {
    uint32_t debugFlags;
    int32_t major, minor, sp;
    const char *file;
  } cases[] = {
      {0, 13, 0, 1, "KALEIDORA_541817.CFG"},
      {APPCLIENT_DEBUG_VERSION, 13, 0, 1, "KALEIDORA13.0.CFG"},
      {APPCLIENT_DEBUG_VERSION, 9, 0, 2, "KALEIDORA902.CFG"},
  };
  for (const Case &c : cases) {
    HeadlessClient fresh;
    fresh.resource = client.resource;
    fresh.debugFlags = c.debugFlags;
    fresh.major = c.major, fresh.minor = c.minor, fresh.sp = c.sp;
    // The option follows an ordinary word, so it has to be found beyond the first position.
    fresh.argv = {"scene.lxo", "-config:" + cfg};
    ASSERT_TRUE(Start(fresh));
    EXPECT_STREQ(OrvanConfigFolder(), cfg.c_str());
    // Must be fatal, since the next line builds a string from this pointer.
    ASSERT_NE(ConfigGetDatabase(), nullptr);
    EXPECT_EQ(std::string(ConfigGetDatabase()), cfg + "/" + c.file);
    Stop();
  }
}

// The options of one command line never carry over to the next store of words: the
// configuration folder is this line's "-config:" value or none.
TEST(EngineOptions, TheConfigurationFolderIsTheStoredLinesOwn) {
  EnsureCkptBlock();
  const char *const withFolder[] = {"prog", "-config:/one/folder"};
  const char *const without[] = {"prog", "scene.ovx"};
  const char *const another[] = {"prog", "-Config:/two"};
  // Lines with and without the option alternate, so each null expectation directly follows a line
  // that did set a folder and would expose a leftover value.
  struct Step {
    const char *const *words;
    const char *folder;
  } steps[] = {{withFolder, "/one/folder"}, {without, nullptr}, {another, "/two"}, {without, nullptr}};
  for (const Step &step : steps) {
    // The words are stored first and the options then read from that store. The count of 2 has to
    // match the length of every word array above.
    ASSERT_EQ(Catch([&] {
                CLineStripArgs(2, step.words);
                OrvanApplyOptions();
              }),
              0);
    const char *folder = OrvanConfigFolder();
    if (step.folder)
      EXPECT_STREQ(folder, step.folder) << step.words[1];
    else
      EXPECT_EQ(folder, nullptr) << step.words[1];
  }
  GlobalListCleanup();
}

TEST_F(SessionTest, ClientAliasesBecomeSystemPathsOrPathAliases) {
  std::string folder = dir.Path("ASSET2");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // "asset" names a system path, so its alias must replace that path, which is what the checks
  // below read back.
  client.aliases = {{"asset", folder}, {"program", folder}, {"myalias", folder}};
  ASSERT_TRUE(Start(client));
  const char *asset = FileSystemPath(FileSystemPathIndex("asset"));
  // Stops the test on null, because comparing a std::string with a null pointer is undefined.
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(folder, asset);
}

}  // namespace
