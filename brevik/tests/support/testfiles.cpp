/*
 * Gives tests scratch folders, whole-file reading and writing, forced write failures, child
 * processes and pipes to save into. ScratchDir and WritesFail undo their effect on the folder and
 * the size limit when they go out of scope. SaveIntoPipe joins several parts: it makes a pipe,
 * lets a PipeReader drain it on a thread while the save runs, then checks that the pipe is still
 * there and no temporary file is left. Problems are mostly reported as test failures, not as
 * return values.
 */
#include "testfiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include <thread>
#include <gtest/gtest.h>

extern char **environ;

ScratchDir::ScratchDir(const char *tag) {
  std::string name = std::string("/tmp/orvan-") + tag + "-XXXXXX";
  // mkdtemp replaces the X's in name itself. If it fails, dir_ stays empty and the destructor
  // removes nothing.
  if (mkdtemp(name.data()))
    dir_ = name;
  EXPECT_FALSE(dir_.empty()) << "cannot make " << name;
}

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void RemoveTree(const std::string &path) {
  // FTW_DEPTH visits a folder after its contents, since remove needs it empty; FTW_PHYS removes
  // links without following them. A path that does not exist counts as removed.
  if (nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT)
    return;
  // What this process may not walk (a folder a test made unreadable), rm may.
  std::string cmd = "rm -rf '" + path + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

ScratchDir::~ScratchDir() {
  if (!dir_.empty())
    RemoveTree(dir_);
}

void WriteWholeFile(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  // Ends only this function on failure; the caller runs on.
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

std::string ReadWholeFile(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty string as an empty file.
  if (!f)
    return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

std::vector<std::string> TemporariesBeside(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> found;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string entry = e->d_name;
      // For "out.kx", both "out.kx.tmp" and "out.kx.12.tmp" match. The added 4 keeps the name and
      // the suffix from overlapping, so "a.tmp" is not its own temporary.
      if (entry.size() >= name.size() + 4 && entry.compare(0, name.size(), name) == 0 &&
          entry.compare(entry.size() - 4, 4, ".tmp") == 0)
        found.push_back(entry);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

WritesFail::WritesFail() {
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  savedSoft_ = saved.rlim_cur;
  savedHard_ = saved.rlim_max;
  // Only the soft limit drops, to 16 bytes per file; keeping the hard limit lets the destructor
  // raise it again without privileges. It holds for the whole process, so files written by other
  // threads are limited too.
  struct rlimit small = {16, saved.rlim_max};
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
}

WritesFail::~WritesFail() {
  struct rlimit saved = {(rlim_t)savedSoft_, (rlim_t)savedHard_};
  setrlimit(RLIMIT_FSIZE, &saved);
}

std::string RunCommand(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  // pclose waits for the command; a non-zero exit is a test failure, but the output read so far is
  // still returned.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

void RunTestInChild(const std::string &filter, const std::vector<std::string> &extraEnv,
                    const std::string &program) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink does not end the text with a zero byte; the size passed above leaves room for it.
  exe[n] = 0;
  if (!program.empty()) {
    ASSERT_LT(program.size(), sizeof exe);
    strcpy(exe, program.c_str());
  }
  std::string option = "--gtest_filter=" + filter;
  // The extra entries go first because getenv takes the first match, so they override inherited
  // variables of the same name.
  std::vector<std::string> env = extraEnv;
  for (char **e = environ; *e; e++)
    env.push_back(*e);
  std::vector<char *> envp;
  // envp points into the strings of env, so env must not change from here until the spawn.
  for (auto &text : env)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  char *argv[] = {exe, option.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, exe, &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << filter << ": child status " << status;
}

std::string SourcePath(const char *relative) {
  const char *root = getenv("ORVAN_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ORVAN_SOURCE_DIR is not set: run the tests through ctest";
  // The fallback avoids building a string from null, as the failure above does not end the
  // function.
  return std::string(root ? root : ".") + "/" + relative;
}

std::string ProgramPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  EXPECT_GT(n, 0);
  return std::string(path, n > 0 ? (size_t)n : 0);
}

std::string ProgramDir() {
  std::string exe = ProgramPath();
  return exe.substr(0, exe.rfind('/'));
}

struct PipeReader::State {
  int fd = -1;
  bool quit = false;
  std::atomic<bool> stop{false};
  std::string bytes;
  std::thread thread;

  void Run() {
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      // Until a writer has come and gone, the pipe shows no hang-up.
      if (poll(&p, 1, 100) == 0) {
        // The stop request is looked at only after 100 ms without an event, so bytes already in
        // the pipe are read first.
        if (stop.load())
          break;
        continue;
      }
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0)
        bytes.append(buffer, (size_t)n);
      // Zero bytes means the writers have closed. With quit set, one read of at most 4096 bytes is
      // enough, and the close below leaves the writer without a reader.
      if (n == 0 || (n > 0 && quit))
        break;
    }
    close(fd);
  }
};

PipeReader::PipeReader(const std::string &path, bool quitEarly) : state_(new State) {
  state_->quit = quitEarly;
  // Without O_NONBLOCK, opening a pipe for reading would wait for a writer, which comes only
  // later.
  state_->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (state_->fd >= 0)
    state_->thread = std::thread([s = state_] { s->Run(); });
}

PipeReader::~PipeReader() {
  Finish();
  delete state_;
}

// Stays true after the thread has closed the descriptor, because fd keeps its number.
bool PipeReader::ok() const { return state_->fd >= 0; }

std::string PipeReader::Finish() {
  state_->stop.store(true);
  // The join makes bytes readable without a lock, and the joinable test lets the destructor call
  // Finish again.
  if (state_->thread.joinable())
    state_->thread.join();
  return state_->bytes;
}

std::string SaveIntoPipe(const std::string &path, bool quitEarly, void (*save)(void *), void *data) {
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "cannot make the pipe " << path;
    return std::string();
  }
  PipeReader reader(path, quitEarly);
  EXPECT_TRUE(reader.ok()) << path;
  // When the reader quits early, a write must fail with EPIPE instead of ending the test process.
  void (*pipeWas)(int) = signal(SIGPIPE, SIG_IGN);
  save(data);
  signal(SIGPIPE, pipeWas);
  const std::string got = reader.Finish();
  struct stat st;
  // A save that renames a temporary file over path would leave a regular file here.
  EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the pipe was replaced";
  EXPECT_TRUE(TemporariesBeside(path).empty());
  return got;
}
