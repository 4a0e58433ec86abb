// Test support of the program's tests: the program built beside them run as a
// child process, and the generator's first-image scene
// (scripts/make_first_scene.py) written at a size of the test's own.
#ifndef KALEIDORA_TESTS_KALEIDORATEST_H
#define KALEIDORA_TESTS_KALEIDORATEST_H

#include <string>
#include <utility>
#include <vector>

// Runs Kaleidora with the words in folder (the test's own when empty), its standard
// output and error into the files out and err (each created anew), with the environment
// env (null: the test's own).  The exit status, -1 when the program did not exit.
int RunKaleidora(const std::vector<std::string> &words, const std::string &folder, const std::string &out,
                 const std::string &err, char *const *env = nullptr);

// Writes the scene to path at width x height pixels, with each (from, to)
// replacement of its text made once (a test failure when from is missing).
void WriteFirstScene(const std::string &path, int width, int height,
                     const std::vector<std::pair<std::string, std::string>> &edits = {});

#endif
