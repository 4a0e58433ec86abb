/*
 * Gives tests a Python oracle and a way to run checks in a separate process. RunPython puts script
 * and input into two temporary files, which live until the command has returned. RunInChild forks,
 * sets up the environment and runs the body; the child's exit status carries the result back,
 * since failures recorded there never reach the parent's memory.
 */
#include "basesupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testfiles.h"

namespace {

// A temporary file holding text, removed with the object.
class TempText {
 public:
  explicit TempText(const std::string &text) {
    char name[] = "/tmp/orvan-basepy-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd < 0)
      return;
    close(fd);
    path_ = name;
    WriteWholeFile(path_, text);
  }
  ~TempText() {
    if (!path_.empty())
      unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string RunPython(const std::string &script, const std::string &input) {
  TempText code(script), data(input);
  if (code.path().empty() || data.path().empty())
    return std::string();
  return RunCommand("/usr/bin/python3 " + code.path() + " < " + data.path());
}

void RunInChild(const std::vector<EnvChange> &env, const std::function<void()> &body,
                bool dropToNobody) {
  // Text still buffered at the fork would be written by both processes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const EnvChange &change : env) {
      if (change.second)
        setenv(change.first, change.second, 1);
      else
        unsetenv(change.first);
    }
    // The group must go first, since setgid needs the root rights that setuid gives up.
    if (dropToNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(3);
    body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers and static destructors copied from the parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a check failed in the child (status " << status << ")";
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts.
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}
