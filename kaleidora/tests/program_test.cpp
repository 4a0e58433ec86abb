// The program's command line: a wrong one gets one line on standard error
// and exit status 2; options are matched without regard to case; the report
// goes to standard output and the debug lines to standard error.  The
// program built beside this test runs as a child process.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kaleidoratest.h"
#include "testfiles.h"

namespace {

struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string out, err;
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class ProgramTest : public ::testing::Test {
 protected:
  ScratchDir dir{"program"};

  // Runs the program with the words in folder (the test's folder when empty), its output
  // streams into files.
  Outcome Run(const std::vector<std::string> &words, const std::string &folder = std::string()) {
    Outcome o;
    o.status = RunKaleidora(words, folder, dir.Path("out"), dir.Path("err"));
    o.out = ReadWholeFile(dir.Path("out"));
    o.err = ReadWholeFile(dir.Path("err"));
    return o;
  }
};

TEST_F(ProgramTest, AWrongCommandLineIsNamedInOneLineWithStatusTwo) {
  std::string missing = dir.Path("no/such/folder/run.log");
  struct Case {
    std::vector<std::string> words;
    const char *named;  // the word the line names
  } cases[] = {
      {{"-bogus"}, "\"-bogus\""},
      {{"-debugx"}, "\"-debugx\""},  // no option is named so
      {{"scene.ovx", "-debug:trace", "-Other"}, "\"-Other\""},
      {{"--"}, "\"--\""},
      {{"-dblog"}, "\"-dblog\""},
      {{"-DBON"}, "\"-DBON\""},
      {{"-dboff", "-dbon:ckpt"}, "\"-dboff\""},
      {{"-dblog:" + missing}, missing.c_str()},
      {{"-DbLog:" + dir.path()}, dir.path().c_str()},  // a folder
      {{"-dblog:"}, "\"\""},
  };
  for (const Case &c : cases) {
    std::string line = c.words[0] + (c.words.size() > 1 ? " ..." : "");
    Outcome o = Run(c.words);
    EXPECT_EQ(o.status, 2) << line;
    EXPECT_EQ(o.out, "") << line;
    std::vector<std::string> err = Lines(o.err);
    ASSERT_EQ(err.size(), 1u) << line << ": " << o.err;
    EXPECT_EQ(err[0].rfind("Kaleidora: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.named), std::string::npos) << err[0];
  }
}

TEST_F(ProgramTest, HelpIsMatchedWithoutRegardToCaseAndEnds) {
  const std::vector<std::string> words[] = {{"--help"}, {"--HELP"}, {"-H"}, {"-h"}, {"-Help"},
                                            {"-bogus", "--Help"}};
  for (const std::vector<std::string> &w : words) {
    Outcome o = Run(w);
    EXPECT_EQ(o.status, 0) << w[0];
    EXPECT_EQ(o.out.rfind("Usage: Kaleidora ", 0), 0u) << w[0] << ": " << o.out;
    EXPECT_NE(o.out.find("matched without regard to case"), std::string::npos);
    EXPECT_EQ(o.out.find("runtime check"), std::string::npos) << w[0];
    EXPECT_EQ(o.err, "") << w[0];
  }
}

// Every report line is the heading or "  <label> : <value>".
void ExpectOnlyReport(const std::string &out) {
  std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 10u) << out;
  EXPECT_EQ(lines[0], "Kaleidora runtime check");
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(": "), std::string::npos) << lines[i];
  }
}

TEST_F(ProgramTest, TheReportGoesToStandardOutputAndDebugLinesToStandardError) {
  // Words the options of the command line take, in any case.
  Outcome quiet = Run({"-SafeMode", "-DBTIME"});
  EXPECT_EQ(quiet.status, 0);
  ExpectOnlyReport(quiet.out);
  EXPECT_EQ(quiet.err, "");

  // An unknown level name is the normal level, as the option's rule says.
  Outcome named = Run({"-debug:nonsense"});
  EXPECT_EQ(named.status, 0);
  EXPECT_NE(named.out.find("  debug level      : 2 (normal)\n"), std::string::npos) << named.out;

  // The checkpoint channel prints the frame that fails on purpose: on
  // standard error and in the log, never among the report's lines.
  std::string log = dir.Path("run.log");
  Outcome traced = Run({"-Debug:3", "-DBON:ckpt", "-dblog:" + log});
  EXPECT_EQ(traced.status, 0);
  ExpectOnlyReport(traced.out);
  EXPECT_NE(traced.out.find("  channel ckpt        : prints\n"), std::string::npos) << traced.out;
  EXPECT_NE(traced.err.find("80000017"), std::string::npos) << traced.err;
  EXPECT_EQ(ReadWholeFile(log), traced.err);
}

// A data word is the scene file: one that is missing, cannot be read or is no scene gets
// one line on standard error and status 2, with nothing saved; one that cannot be read is
// named with the system's reason.
TEST_F(ProgramTest, AMissingOrBrokenSceneFileEndsWithStatusTwo) {
  ASSERT_EQ(RunCommand("mkdir '" + dir.Path("folder.ovx") + "' && echo ok"), "ok\n");
  WriteWholeFile(dir.Path("broken.ovx"), "<?xml version=\"1.0\"?>\n<not-a-scene/>\n");
  // An item element misspelt: the scene loads without the cube and its render fails, and
  // the engine lets go of the failed job before the program's job is gone.
  WriteFirstScene(dir.Path("damaged.ovx"), 16, 12, {{"<item id=\"mesh003\"", "<itXm id=\"mesh003\""}});
  // Markup that is not well-formed (xmllint: "attributes construct error") is no scene
  // file, nor is one whose root end tag is cut: neither renders what is left of it.
  WriteFirstScene(dir.Path("malformed.ovx"), 16, 12,
                  {{"<action id=\"3\" name=\"setup\" type=\"0\">",
                    "<action id=\"3\"<action id=\"4\" name=\"x\" type=\"9\"> name=\"setup\" type=\"0\">"}});
  WriteFirstScene(dir.Path("cut.ovx"), 16, 12, {{"</orvan-cinema>\n", "</orvan-cinema"}});
  WriteWholeFile(dir.Path("empty.ovx"),
                 "<?xml version=\"1.0\"?>\n<orvan-cinema>\n"
                 "  <item id=\"polyRender001\" type=\"polyRender\" name=\"\"/>\n</orvan-cinema>\n");
  struct Case {
    const char *scene, *says;
  } cases[] = {
      {"nothere.ovx", "cannot read the scene file \"nothere.ovx\": No such file or directory"},
      {"folder.ovx", "cannot read the scene file \"folder.ovx\": Is a directory"},
      {"/dev/null", "cannot read the scene file \"/dev/null\": it is not a plain file"},
      {"broken.ovx", "is not a scene file"},
      {"empty.ovx", "the render failed (86400005)"},  // a render item without an output
      {"damaged.ovx", "the render failed (80000000)"},
      {"malformed.ovx", "is not a scene file"},
      {"cut.ovx", "is not a scene file"},
  };
  for (const Case &c : cases) {
    Outcome o = Run({c.scene}, dir.path());
    EXPECT_EQ(o.status, 2) << c.scene;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.scene << ": " << o.err;
    EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << c.scene << ": " << o.err;
    EXPECT_EQ(o.out.find(".tga"), std::string::npos) << o.out;
  }
  // A scene its user may not read (the superuser reads any: the program then runs as
  // "nobody"), in a folder the user may write.
  const std::string folder = dir.Path("locked");
  ASSERT_EQ(RunCommand("mkdir '" + folder + "' && echo ok"), "ok\n");
  WriteFirstScene(folder + "/locked.ovx", 16, 12, {});
  ASSERT_EQ(RunCommand("chmod 000 '" + folder + "/locked.ovx' && chmod 777 '" + dir.path() + "' '" + folder +
                       "' && echo ok"),
            "ok\n");
  const std::string as = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
  EXPECT_EQ(RunCommand("cd '" + folder + "' && " + as + "'" + ProgramDir() + "/Kaleidora' locked.ovx >out 2>err; echo $?"),
            "2\n");
  EXPECT_EQ(ReadWholeFile(folder + "/err"), "Kaleidora: cannot read the scene file \"locked.ovx\": Permission denied\n");
  EXPECT_EQ(ReadWholeFile(folder + "/out"), "");
}

// Two outputs of one frame never share a file, and a file name pattern that cannot be
// expanded fails the save: status 2, one line naming the output and the pattern, and no
// image written; a pattern that tells the outputs apart saves both.
TEST_F(ProgramTest, AnOutputPatternThatCannotNameEachOutputFailsTheSaveWithItsReason) {
  ASSERT_EQ(RunCommand("/usr/bin/python3 '" + SourcePath("scripts/make_first_scene.py") + "' '" +
                       dir.Path("first.ovx") + "' >/dev/null && echo ok"),
            "ok\n");
  const std::string first = ReadWholeFile(dir.Path("first.ovx"));
  struct Case {
    const char *name, *pattern;  // the pattern as the scene file holds it
    int status;
    const char *says;
    long targas;  // the images written and named: the second output of "one" is not
  } cases[] = {
      {"one", "x", 2, "\"Final Color Output\" and \"Second Output\" would both be saved to", 1},
      {"open", "img[&lt;output&gt;", 2,
       "\"Final Color Output\" has a file name pattern that cannot be expanded: \"img[<output>\"", 0},
      {"bogus", "&lt;bogus&gt;", 2, "cannot be expanded: \"<bogus>\"", 0},
      {"apart", "[&lt;output&gt;]&lt;FFFF&gt;", 0, "", 2},
  };
  for (const Case &c : cases) {
    std::string scene = first;
    auto put = [&](const std::string &after, const std::string &text) {
      const size_t at = scene.find(after);
      ASSERT_NE(at, std::string::npos) << after;
      scene.insert(at + after.size(), text);
    };
    put("name=\"Light Material\"/>\n", "  <item id=\"renderOutput010\" type=\"renderOutput\" name=\"Second Output\"/>\n");
    put("<link>2 1</link>\n", "    <link>a 1</link>\n");
    put("chan=\"aa\" val=\"0\"/>\n", std::string("    <chan item=\"1\" chan=\"outPat\" type=\"string\">") +
                                          c.pattern + "</chan>\n");
    const std::string folder = dir.Path(c.name);
    ASSERT_EQ(RunCommand("mkdir -p '" + folder + "' && echo ok"), "ok\n");
    WriteWholeFile(folder + "/case.ovx", scene);
    Outcome o = Run({"case.ovx"}, folder);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.name << ": " << o.err;
    const std::vector<std::string> paths = Lines(o.out);
    const long targas = std::count_if(paths.begin(), paths.end(), [](const std::string &p) {
      return p.size() > 4 && p.compare(p.size() - 4, 4, ".tga") == 0;
    });
    EXPECT_EQ(targas, c.targas) << c.name << ": " << o.out;
    EXPECT_EQ(RunCommand("ls '" + folder + "' | awk '/[.]tga$/ { n++ } END { print n + 0 }'"), std::to_string(c.targas) + "\n") << c.name;
  }
}

// A file that cannot be written, or a feature the renderer lacks, fails the run with
// status 2 and says which file or output and why; a stored frame that cannot be
// written leaves the one an earlier render stored as it was.
TEST_F(ProgramTest, AWriteThatCannotBeMadeFailsTheRunSayingWhy) {
  ASSERT_EQ(RunCommand("/usr/bin/python3 '" + SourcePath("scripts/make_first_scene.py") + "' '" +
                       dir.Path("first.ovx") + "' >/dev/null && echo ok"),
            "ok\n");
  const std::string first = ReadWholeFile(dir.Path("first.ovx"));
  struct Case {
    const char *name, *setting;  // a setup value added to the scene
    bool limited;                // files stop at 100 KB: the Targa fits, the stored frame not
    const char *says;
  } cases[] = {
      {"stored", "", true, "the stored frame could not be written to \""},
      {"buckets", "<fval item=\"1\" chan=\"bktWrite\" val=\"1\"/>", false,
       "the buckets could not be written to bucket files: no bucket folder is set"},
      {"type4", "<fval item=\"1\" chan=\"rendType\" val=\"4\"/>", false,
       "the render item's render type is 4, which renders no frame"},
  };
  for (const Case &c : cases) {
    std::string scene = first;
    const std::string at = "    <chan item=\"5\" chan=\"wposMatrix\"";
    scene.insert(scene.find(at), std::string("    ") + c.setting + "\n");
    const std::string folder = dir.Path(c.name);
    ASSERT_EQ(RunCommand("mkdir -p '" + folder + "' && echo ok"), "ok\n");
    WriteWholeFile(folder + "/case.ovx", scene);
    std::string before;
    if (c.limited) {
      WriteWholeFile(folder + "/plain.ovx", first);
      ASSERT_EQ(Run({"plain.ovx"}, folder).status, 0);
      before = ReadWholeFile(folder + "/frame0000-pass0000.tmp");
      ASSERT_GT(before.size(), 200000u);
    }
    // Past the limit a write fails with EFBIG (the signal is ignored).
    const std::string status = RunCommand(
        "cd '" + folder + "' && bash -c \"trap '' XFSZ; " + (c.limited ? "ulimit -f 100; " : "") + "exec '" +
        ProgramDir() + "/Kaleidora' case.ovx\" >out 2>err; echo $?");
    const std::string err = ReadWholeFile(folder + "/err");
    EXPECT_EQ(status, "2\n") << c.name << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("(00000000)"), std::string::npos) << c.name << ": " << err;
    if (c.limited) {
      EXPECT_NE(err.find("frame0000-pass0000.tmp\": File too large"), std::string::npos) << err;
      EXPECT_TRUE(ReadWholeFile(folder + "/frame0000-pass0000.tmp") == before)
          << "the earlier stored frame is kept whole";
      EXPECT_NE(ReadWholeFile(folder + "/out").find("caseFinal Color Output0000.tga"), std::string::npos);
    }
  }
}

// The README's main command: the generator's first-image scene renders, and the Targa,
// its statistics and its thumbnail are read by tools no one here wrote; the thumbnail
// samples the Targa's pixels.
TEST_F(ProgramTest, TheFirstImageSceneSavesATargaItsStatisticsAndAThumbnail) {
  const std::string scene = dir.Path("first.ovx");
  ASSERT_EQ(RunCommand("/usr/bin/python3 '" + SourcePath("scripts/make_first_scene.py") + "' '" +
                       scene + "' >/dev/null && echo ok"),
            "ok\n");
  // Files of the user's named as fixed temporary names would be are never touched.
  const char *const kUsers[] = {"frame0000-stats.xml.tmp", "frame0000-pass0000.tmp.part"};
  for (const char *name : kUsers)
    WriteWholeFile(dir.Path(name), std::string("the user's own ") + name);
  Outcome o = Run({scene}, dir.path());
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char *name : kUsers)
    EXPECT_EQ(ReadWholeFile(dir.Path(name)), std::string("the user's own ") + name);
  EXPECT_EQ(RunCommand("cd '" + dir.path() + "' && ls | grep -cE '\\.[A-Za-z0-9]{6}\\.tmp$' || true"), "0\n");  // none left
  std::vector<std::string> paths = Lines(o.out);
  ASSERT_EQ(paths.size(), 3u) << o.out;
  EXPECT_NE(paths[0].find(".tga"), std::string::npos);
  EXPECT_NE(paths[1].find("-stats.xml"), std::string::npos);
  EXPECT_NE(paths[2].find("-thumb.png"), std::string::npos);
  EXPECT_NE(o.err.find("rendering 100%"), std::string::npos) << o.err;  // progress
  // Pillow, ImageMagick and netpbm read the same 160 x 120 pixels.
  const std::string check =
      "cd '" + dir.path() + "' && "
      "identify -format '%w %h\\n' '" + paths[0] + "' && "
      "tgatoppm '" + paths[0] + "' > t.ppm 2>/dev/null && "
      "convert '" + paths[0] + "' -depth 8 rgb:im.rgb && "
      "/usr/bin/python3 -c \"\n"
      "import numpy as np; from PIL import Image\n"
      "a = np.asarray(Image.open('" + paths[0] + "').convert('RGB'))\n"
      "b = np.asarray(Image.open('t.ppm').convert('RGB'))\n"
      "c = np.fromfile('im.rgb', np.uint8).reshape(a.shape)\n"
      "print(int((a == b).all() and (a == c).all()))\n\"";
  EXPECT_EQ(RunCommand(check), "160 120\n1\n");
  // The statistics pass xmllint and count a camera ray for every pixel.
  EXPECT_EQ(RunCommand("xmllint --noout '" + paths[1] + "' && echo valid"), "valid\n");
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c \"\n"
                       "import xml.etree.ElementTree as E\n"
                       "r = E.parse('" + paths[1] + "').getroot()\n"
                       "v = [int(a.text) for a in r.iter('attribute') if a.get('name') == 'numCameraRays']\n"
                       "print(int(len(v) > 0 and v[0] >= 19200))\n\""),
            "1\n");
  EXPECT_EQ(RunCommand("pngcheck -q '" + paths[2] + "' && echo png"), "png\n");
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c \"from PIL import Image; "
                       "print(*Image.open('" + paths[2] + "').size)\""),
            "128 96\n");
  // Its pixels are the Targa's at (x 160 / 128, y 120 / 96).
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c \"\n"
                       "import numpy as np; from PIL import Image\n"
                       "a = np.asarray(Image.open('" + paths[0] + "').convert('RGB'))\n"
                       "t = np.asarray(Image.open('" + paths[2] + "').convert('RGB'))\n"
                       "rows = [y * 120 // 96 for y in range(96)]; cols = [x * 160 // 128 for x in range(128)]\n"
                       "print(int((a[rows][:, cols] == t).all()))\n\""),
            "1\n");
}

}  // namespace

