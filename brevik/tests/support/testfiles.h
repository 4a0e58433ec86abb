// Test support: a scratch folder per test, whole-file reads and writes, and
// outside commands whose output a test compares.
#ifndef BREVIK_TESTS_TESTFILES_H
#define BREVIK_TESTS_TESTFILES_H

#include <string>
#include <vector>

// A fresh folder under /tmp ("/tmp/orvan-<tag>-XXXXXX"), removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const char *tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return dir_; }
  std::string Path(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Removes path and everything under it, in this process (no shell); a test
// failure when it cannot.  A path that does not exist is no failure.
void RemoveTree(const std::string &path);

// Writes bytes to path (a test failure when it cannot).
void WriteWholeFile(const std::string &path, const std::string &bytes);
// The bytes of path, empty when it cannot be read.
std::string ReadWholeFile(const std::string &path);
// The names of the entries in path's folder that begin with path's own name
// and end in ".tmp" (what a save writes beside a file before renaming it),
// sorted.
std::vector<std::string> TemporariesBeside(const std::string &path);
// While it lives, writes that would make a file longer than 16 bytes fail
// (as on a full disk), whoever runs the test, root too.
class WritesFail {
 public:
  WritesFail();
  ~WritesFail();
  WritesFail(const WritesFail &) = delete;
  WritesFail &operator=(const WritesFail &) = delete;

 private:
  unsigned long long savedSoft_, savedHard_;
};
// The path of a file of the source tree (relative names it below the root),
// from the ORVAN_SOURCE_DIR that CTest sets for every test; a test failure
// when it is not set.
std::string SourcePath(const char *relative);
// The running test program's own path (a program holds the tests of a
// whole folder, so its name is not a test's), and its folder: the build's
// bin folder.
std::string ProgramPath();
std::string ProgramDir();
// Runs cmd through the shell and returns its standard output; a non-zero
// exit is a test failure.
std::string RunCommand(const std::string &cmd);
// Runs one test of the running test program (filter, e.g. "Suite.Name") in
// a fresh child process with the extra environment entries ("NAME=value")
// added to ours, its standard output discarded; a test failure unless the
// child exits with 0.  program, when given, is the path to start the
// program by (a link to it under another name, say).
void RunTestInChild(const std::string &filter, const std::vector<std::string> &extraEnv,
                    const std::string &program = std::string());

#endif
