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
// The read end of a pipe (a FIFO at path), opened without waiting for a
// writer and read by a thread of its own until the writer closes it, or,
// while no writer has come, until Finish.  With quitEarly the read end is
// closed once the first bytes are in, so the writer's next bytes have no
// reader.  ok() is false when the pipe could not be opened.
class PipeReader {
 public:
  PipeReader(const std::string &path, bool quitEarly);
  ~PipeReader();
  PipeReader(const PipeReader &) = delete;
  PipeReader &operator=(const PipeReader &) = delete;

  bool ok() const;
  // Waits for the thread and gives the bytes it read.
  std::string Finish();

 private:
  struct State;
  State *state_;
};
// Makes path a fresh pipe (in place of what was there), runs save, which
// writes path, with a PipeReader on it (quitEarly as given) and SIGPIPE
// ignored, and gives the bytes the reader got.  A test failure unless path
// is still a pipe afterwards with no temporary file (TemporariesBeside)
// left beside it.
std::string SaveIntoPipe(const std::string &path, bool quitEarly, void (*save)(void *), void *data);
template <class F>
std::string SaveIntoPipe(const std::string &path, bool quitEarly, F save) {
  return SaveIntoPipe(path, quitEarly, [](void *f) { (*static_cast<F *>(f))(); }, &save);
}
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
