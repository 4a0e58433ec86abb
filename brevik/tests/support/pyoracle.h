// Test support: independent oracles computed by Debian's Python
// (/usr/bin/python3 with numpy, scipy and shapely, installed by
// scripts/setup.sh).
#ifndef BREVIK_TESTS_PYORACLE_H
#define BREVIK_TESTS_PYORACLE_H

#include <string>
#include <vector>

// Runs script under /usr/bin/python3 with input on its standard input and
// returns the numbers it prints (white-space separated).  A script that
// cannot run or exits non-zero is reported as a test failure and gives an
// empty result.  The runs of a program share one interpreter (a
// PythonOracleProcess), so numpy and the other modules load once; each
// script still runs as if alone (see PythonOracleProcess).  Safe to call
// from several threads; a forked copy of the test starts its own.
std::vector<double> RunPythonOracle(const char *script, const std::string &input);

// As RunPythonOracle (the same interpreter), but gives what the script
// printed, as it printed it; on a failure, what it printed before it.
std::string RunPythonText(const char *script, const std::string &input);

// One /usr/bin/python3 for many oracle runs: each Run executes script on
// input in the caller's working folder and environment, in globals of its
// own, with standard input and output on files of its own (which commands
// the script runs share), and puts back what a script may leave changed
// (sys.path, sys.argv, the recursion limit, the warning filters, numpy's
// error and print settings), so that the runs stay independent; only the
// modules the scripts import are loaded once.  The interpreter starts at the
// first Run and ends with the object; one that stops answering fails that
// run and is replaced at the next.  One thread at a time.
class PythonOracleProcess {
 public:
  PythonOracleProcess() = default;
  ~PythonOracleProcess();
  PythonOracleProcess(const PythonOracleProcess &) = delete;
  PythonOracleProcess &operator=(const PythonOracleProcess &) = delete;

  std::vector<double> Run(const char *script, const std::string &input);
  // As Run, but gives what the script printed, as it printed it.
  std::string RunText(const char *script, const std::string &input);

 private:
  bool Start();
  // Runs script on input; text gets what it printed.  False (a test
  // failure) unless the script ran and ended with status 0.
  bool Exchange(const char *script, const std::string &input, std::string *text);
  void Stop();
  int owner_ = -1;  // the process that started the interpreter
  int pid_ = -1;
  int fd_ = -1;     // our end of the socket (from_ reads it)
  FILE *from_ = nullptr;
};

// Appends the values to text, separated by spaces, each with 17 significant
// digits so that doubles survive the round trip exactly.
void AppendNumbers(std::string *text, const double *values, size_t count);

// Appends a point set: its count, then the points' x, y, z (count points of
// three consecutive doubles).
void AppendPointSet(std::string *text, const double *xyz, size_t count);

// A Python prelude (imports sys and numpy as np) defining point_sets(): the
// point sets of the standard input, written by AppendPointSet, each as an
// n x 3 array.
extern const char *const kPyPointSets;

// A script for RunPythonOracle: reads the image file named on the first input line with
// OpenImageIO and prints its width and height, then the values of each channel named on
// the second line (white-space separated), row by row.
extern const char *const kPyReadChannels;

#endif
