/*
 * Starts the built program as a child process with its output sent to files, and prepares scene
 * files by running the Python generator, then patching the text it wrote. The two helpers share no
 * state; both report failures through gtest.
 */
#include "kaleidoratest.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testfiles.h"

extern char **environ;

int RunKaleidora(const std::vector<std::string> &words, const std::string &folder, const std::string &out,
                 const std::string &err, char *const *env) {
  std::string program = ProgramDir() + "/Kaleidora";
  // These pointers borrow from program and words, so both must outlive the spawn.
  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (const std::string &w : words)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so relative out and err paths resolve before the folder
  // changes.
  if (!folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env ? env : environ);
  posix_spawn_file_actions_destroy(&actions);
  // ASSERT_EQ needs a void function, hence EXPECT_EQ and the check below.
  EXPECT_EQ(spawned, 0) << program;
  int status = 0;
  // A child killed by a signal fails WIFEXITED and gives -1.
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    return WEXITSTATUS(status);
  return -1;
}

void WriteFirstScene(const std::string &path, int width, int height,
                     const std::vector<std::pair<std::string, std::string>> &edits) {
  ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" + SourcePath("scripts") +
                       "'); import make_first_scene as g; g.WIDTH, g.HEIGHT = " + std::to_string(width) + ", " +
                       std::to_string(height) + "; open(sys.argv[1], 'w').write(g.scene())\" '" + path +
                       "' && echo ok"),
            "ok\n");
  std::string text = ReadWholeFile(path);
  for (const auto &e : edits) {
    // Edits apply in order, each to the first match, so a later one sees earlier replacements.
    size_t at = text.find(e.first);
    ASSERT_NE(at, std::string::npos) << e.first;
    text.replace(at, e.first.size(), e.second);
  }
  WriteWholeFile(path, text);
}
