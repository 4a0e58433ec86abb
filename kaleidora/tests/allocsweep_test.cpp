// Kaleidora's whole run (start-up, command line, scene load, render, frame store, saves,
// shut-down) of a 16 x 12 render of the first-image scene with one allocation failing:
// every allocation of the command line's and then every 97th of the run, each in a run of
// its own, the heap's fault injection armed for the program's whole life by a module
// preloaded into it.  The module forks each failing run from one process stopped where it
// arms the injection, before the program's main: the runs share the loading of the
// libraries, not one allocation of the engine's heap.  Every run ends with status 0 and the right image, or status 2 and
// a "Kaleidora: " line on standard error; the sanitizers report nothing (no leak); and
// every file that was in the folder before is as it was, unless the run saved it whole.
// The right image is the run without a failure, judged by numpy's closed form, within a
// level of it: rendered on several threads, pixels vary by a level from run to run.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kaleidoratest.h"
#include "testfiles.h"


namespace {

const char kTarga[] = "firstFinal Color Output0000.tga";
const char kStats[] = "frame0000-stats.xml";
const char kThumb[] = "frame0000-thumb.png";
const char kStored[] = "frame0000-pass0000.tmp";

// The numpy oracle of the image: kaleidora/tests/oracles/firstimage.py's closed form of
// the generator's scene at 16 x 12 (argv: the scripts and oracles folders, the image, the
// scene); prints the image's size, the pixels judged and the largest difference.
const char kJudge[] = R"PY(
import sys
sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[2])
import numpy as np
from PIL import Image
import make_first_scene as g
import firstimage as f
g.WIDTH, g.HEIGHT = 16, 12
ours = np.asarray(Image.open(sys.argv[3]).convert('RGB')).astype(float)
value, kind = f.closed_form(g, f.albedo(sys.argv[4]))
want = f.encode(value, g.GAMMA)
same = np.ones_like(kind, bool)
pad = np.pad(kind, 1, mode='edge')
for dy in (-1, 0, 1):
    for dx in (-1, 0, 1):
        same &= pad[1 + dy:1 + dy + kind.shape[0], 1 + dx:1 + dx + kind.shape[1]] == kind
print(ours.shape[1], ours.shape[0], int(same.sum()), float(np.abs(ours - want).max(axis=-1)[same].max()))
)PY";

struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string err;
};

std::map<std::string, std::string> Files(const std::string &folder) {
  std::map<std::string, std::string> files;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        files[e->d_name] = ReadWholeFile(folder + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

class AllocationSweep : public ::testing::Test {
 protected:
  ScratchDir dir{"allocsweep"};
  std::string work = dir.Path("work");

  // The program's environment with the module preloaded and its fault injection set to
  // mode.
  static std::vector<std::string> Environment(const std::string &mode) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0)
        env.push_back(*e);
    // The module comes before the sanitizer's run time in the list of preloaded objects.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    env.push_back("LD_PRELOAD=" + ProgramDir() + "/testmodules/heapfail.so");
    env.push_back("KALEIDORA_HEAPFAIL=" + mode);
    return env;
  }

  static std::vector<char *> Pointers(std::vector<std::string> &env) {
    std::vector<char *> envp;
    for (std::string &e : env)
      envp.push_back(&e[0]);
    envp.push_back(nullptr);
    return envp;
  }

  // Runs the program on the scene in the work folder, its allocations counted.
  Outcome Count() {
    std::vector<std::string> env = Environment("count");
    env.push_back("KALEIDORA_HEAPCOUNT=" + dir.Path("count"));
    Outcome o;
    o.status = RunKaleidora({"first.ovx"}, work, "/dev/null", dir.Path("err"), Pointers(env).data());
    o.err = ReadWholeFile(dir.Path("err"));
    return o;
  }

  // The module's server of runs (see heapfail.c), its requests and replies through pipes
  // it finds as descriptors 100 and 101.
  class Server {
   public:
    explicit Server(AllocationSweep &sweep) : sweep_(sweep) {
      int request[2], reply[2];
      if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
      }
      std::vector<std::string> env = Environment("serve 100 101");
      env.push_back("KALEIDORA_HEAPDIR=" + sweep.work);
      env.push_back("KALEIDORA_HEAPERR=" + sweep.dir.Path("err"));
      const std::string program = ProgramDir() + "/Kaleidora", scene = "first.ovx";
      char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(scene.c_str()), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, sweep.dir.Path("server-err").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, request[0], 100);
      posix_spawn_file_actions_adddup2(&actions, reply[1], 101);
      EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, Pointers(env).data()), 0);
      posix_spawn_file_actions_destroy(&actions);
      close(request[0]);
      close(reply[1]);
      request_ = request[1];
      reply_ = reply[0];
    }
    ~Server() {
      if (request_ >= 0)
        close(request_);
      if (reply_ >= 0)
        close(reply_);
      int status = 0;
      if (pid_ > 0) {
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the server: " << ReadWholeFile(sweep_.dir.Path("server-err"));
      }
    }

    // A run with only the allocation after the first n failing.
    Outcome Run(int64_t n) {
      Outcome o;
      const std::string line = std::to_string(n) + "\n";
      std::string answer;
      char c;
      if (write(request_, line.data(), line.size()) == (ssize_t)line.size())
        while (read(reply_, &c, 1) == 1 && c != '\n')
          answer += c;
      if (answer.empty())
        ADD_FAILURE() << "the server left: " << ReadWholeFile(sweep_.dir.Path("server-err"));
      else
        o.status = std::stoi(answer);
      o.err = ReadWholeFile(sweep_.dir.Path("err"));
      return o;
    }

   private:
    AllocationSweep &sweep_;
    pid_t pid_ = -1;
    int request_ = -1, reply_ = -1;
  };

  // The work folder holding the scene and the files a user had there before.
  void Prepare(const std::map<std::string, std::string> &before) {
    RemoveTree(work);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0) << work;
    for (const auto &f : before)
      WriteWholeFile(work + "/" + f.first, f.second);
  }
};

// The image of a run beside the reference's: the same header, every channel within a
// level (the render on several threads varies by that much from run to run).
bool SameImage(const std::string &bytes, const std::string &reference) {
  if (bytes.size() != reference.size() || bytes.compare(0, 18, reference, 0, 18) != 0)
    return false;
  for (size_t i = 18; i < bytes.size(); i++)
    if (abs((int)(unsigned char)bytes[i] - (int)(unsigned char)reference[i]) > 1)
      return false;
  return true;
}

// What a file saved whole looks like, its numbers varying from run to run (times, the
// last bit of a pixel): the image within a level of the reference's, the thumbnail a
// whole PNG, the statistics' closing element, the stored frame's size and header.
bool SavedWhole(const std::string &name, const std::string &bytes, const std::string &reference) {
  static const char kPngEnd[] = "IEND\xae\x42\x60\x82";
  if (name == kTarga)
    return SameImage(bytes, reference);
  if (name == kThumb)
    return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0 && bytes.size() > 20 &&
           bytes.compare(bytes.size() - 8, 8, kPngEnd, 8) == 0;
  if (name == kStats)
    return bytes.rfind("<?xml", 0) == 0 && bytes.size() > 20 &&
           bytes.compare(bytes.size() - 14, 14, "</statistics>\n") == 0;
  if (name == kStored)
    return bytes.size() == reference.size() && bytes.compare(0, 16, reference, 0, 16) == 0;
  return bytes == reference;
}

// A frame buffer's storage is asked for without raising (its caller gives the failure
// back as a code): when it cannot be had, the run fails with a message and every file
// the user had is as it was; the statistics of the frame that never rendered are not
// written over the old ones.  At 1600 x 1200 the buffer (23 MB) is the run's first
// allocation of 4 MB or more.
TEST_F(AllocationSweep, AFrameBufferThatCannotBeHadLeavesTheFilesAsTheyWere) {
  WriteFirstScene(dir.Path("first.ovx"), 1600, 1200);
  const std::map<std::string, std::string> before = {
      {"first.ovx", ReadWholeFile(dir.Path("first.ovx"))},
      {kTarga, "the old image"},
      {kStats, "the old statistics"},
      {kThumb, "the old thumbnail"},
  };
  Prepare(before);
  std::vector<std::string> env = Environment("large 4000000");
  env.push_back("KALEIDORA_HEAPCOUNT=" + dir.Path("count"));
  const int status = RunKaleidora({"first.ovx"}, work, "/dev/null", dir.Path("err"), Pointers(env).data());
  const std::string err = ReadWholeFile(dir.Path("err"));
  std::istringstream counted(ReadWholeFile(dir.Path("count")));
  int64_t allocations = 0, injected = -1;
  counted >> allocations >> injected;
  EXPECT_EQ(injected, 1);
  EXPECT_EQ(status, 2) << err;
  EXPECT_NE(err.find("Kaleidora: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  std::map<std::string, std::string> after = Files(work);
  for (const auto &f : after)
    EXPECT_TRUE(before.count(f.first) && before.at(f.first) == f.second)
        << f.first << " is not as it was: " << f.second.substr(0, 120);
  EXPECT_EQ(after.size(), before.size());
}

TEST_F(AllocationSweep, EveryRunEndsRightOrWithAMessageAndLeavesTheFilesWhole) {
  WriteFirstScene(dir.Path("first.ovx"), 16, 12);
  const std::string scene = ReadWholeFile(dir.Path("first.ovx"));

  // The run without a failure: its allocations counted, its image judged by numpy.
  Prepare({{"first.ovx", scene}});
  Outcome whole = Count();
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::istringstream counted(ReadWholeFile(dir.Path("count")));
  int64_t allocations = 0, injected = -1;
  counted >> allocations >> injected;
  ASSERT_GT(allocations, 1000);
  ASSERT_EQ(injected, 0);
  std::map<std::string, std::string> reference = Files(work);
  for (const char *name : {kTarga, kStats, kThumb, kStored})
    ASSERT_TRUE(reference.count(name)) << name;
  WriteWholeFile(dir.Path("judge.py"), kJudge);
  std::istringstream judged(RunCommand("/usr/bin/python3 '" + dir.Path("judge.py") + "' '" + SourcePath("scripts") +
                                       "' '" + SourcePath("kaleidora/tests/oracles") + "' '" + work + "/" + kTarga +
                                       "' '" + work + "/first.ovx'"));
  int width = 0, height = 0, count = 0;
  double worst = 99;
  judged >> width >> height >> count >> worst;
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 12);
  EXPECT_GT(count, 100);
  EXPECT_LE(worst, 1.25);

  // Before each run the folder holds the user's files: older outputs of the same names
  // and files named as fixed temporary names would be.  (An older stored frame is the
  // engine's own temporary file, which a render deletes as stale.)
  const std::map<std::string, std::string> before = {
      {"first.ovx", scene},
      {kTarga, "the old image"},
      {kStats, "the old statistics"},
      {kThumb, "the old thumbnail"},
      {"frame0000-stats.xml.tmp", "the user's own"},
      {"frame0000-pass0000.tmp.part", "the user's own"},
  };
  std::vector<int64_t> budgets;
  for (int64_t n = 0; n < 8; n++)
    budgets.push_back(n);
  for (int64_t n = 8; n < allocations; n += 97)
    budgets.push_back(n);
  int failed = 0, rendered = 0;
  // A server gone (a run that killed it) makes the writes fail, not the test program.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Server server(*this);
  for (int64_t n : budgets) {
    Prepare(before);
    Outcome o = server.Run(n);
    const std::string at = "allocation " + std::to_string(n) + " failing";
    EXPECT_TRUE(o.status == 0 || o.status == 2) << at << ": status " << o.status << "\n" << o.err;
    EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << at << "\n" << o.err;
    EXPECT_EQ(o.err.find("runtime error"), std::string::npos) << at << "\n" << o.err;
    if (o.status == 2) {
      EXPECT_NE(o.err.find("Kaleidora: "), std::string::npos) << at << "\n" << o.err;
    }
    std::map<std::string, std::string> after = Files(work);
    if (o.status == 0) {
      EXPECT_TRUE(SameImage(after[kTarga], reference[kTarga])) << at << ": the image";
    }
    for (const auto &f : after) {
      auto old = before.find(f.first);
      auto made = reference.find(f.first);
      const bool kept = old != before.end() && f.second == old->second;
      const bool whole = made != reference.end() && SavedWhole(f.first, f.second, made->second);
      EXPECT_TRUE(kept || whole) << at << ": " << f.first << " is neither the old file nor one saved whole";
    }
    for (const auto &f : before)
      EXPECT_TRUE(after.count(f.first)) << at << ": " << f.first << " is gone";
    (o.status == 0 ? rendered : failed)++;
    if (::testing::Test::HasFailure())
      break;
  }
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_GT(failed, 100);
  printf("%zu runs: %d rendered, %d failed with a message\n", budgets.size(), rendered, failed);
}

}  // namespace
