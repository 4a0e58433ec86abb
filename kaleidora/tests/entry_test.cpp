// The program's entry: every command-line word reaches the store as given (absolute paths
// too), the engine's own options are accepted, and a scene renders in safe mode and with a
// configuration folder of its own.
#include <string>

#include <gtest/gtest.h>

#include "testfiles.h"

namespace {

std::string Quote(const std::string &word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The program's status, standard output and standard error for the words, run in folder.
struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome RunProgram(const ScratchDir &dir, const std::vector<std::string> &words)
{
    std::string cmd = "cd " + Quote(dir.path()) + " && " + Quote(ProgramDir() + "/Kaleidora");
    for (const std::string &w : words)
        cmd += " " + Quote(w);
    cmd += " >out 2>err; echo $?";
    Outcome r;
    r.status = std::stoi(RunCommand(cmd));
    r.out = ReadWholeFile(dir.Path("out"));
    r.err = ReadWholeFile(dir.Path("err"));
    return r;
}

TEST(KaleidoraEntry, WordsReachTheStoreAsGiven)
{
    ScratchDir dir{"entry"};
    // A data word is the scene: the line that names the missing file names it as given.
    const char *const kMissing = "No such file or directory";
    for (auto [scene, why] : {std::pair{"/abs/a b/first.ovx", kMissing}, {"a\"b", kMissing}, {"/", "Is a directory"}}) {
        Outcome r = RunProgram(dir, {scene});
        EXPECT_EQ(r.status, 2) << scene;
        EXPECT_EQ(r.err, std::string("Kaleidora: cannot read the scene file \"") + scene + "\": " + why + "\n") << scene;
    }
    Outcome r = RunProgram(dir, {"-debug:trace"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("debug level      : 3 (trace)"), std::string::npos) << r.out;
    for (const char *word : {"-config", "-PATH:", "-configx:a"}) {
        r = RunProgram(dir, {"x.ovx", word});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << word << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("\"") + word + "\""), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(KaleidoraEntry, ASceneRendersInSafeModeAndWithItsOwnConfigurationFolder)
{
    ScratchDir dir{"entryscene"};
    ASSERT_EQ(RunCommand("/usr/bin/python3 " + Quote(SourcePath("scripts/make_first_scene.py")) + " " +
                         Quote(dir.Path("first.ovx")) + " >/dev/null && echo ok"),
              "ok\n");
    ASSERT_EQ(RunCommand("mkdir " + Quote(dir.Path("conf")) + " && echo ok"), "ok\n");
    const std::vector<std::string> runs[] = {{"-safemode", "first.ovx"},
                                             {"first.ovx", "-config:" + dir.Path("conf")},
                                             {"-Path:temp=" + dir.path(), "first.ovx"}};
    for (const std::vector<std::string> &words : runs) {
        Outcome r = RunProgram(dir, words);
        EXPECT_EQ(r.status, 0) << words[0] << " " << words[1] << ": " << r.err;
        EXPECT_NE(r.out.find("first"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(".tga\n"), std::string::npos) << r.out;
    }
}

} // namespace
