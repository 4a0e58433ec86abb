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
// empty result.
std::vector<double> RunPythonOracle(const char *script, const std::string &input);

// One /usr/bin/python3 for many oracle runs of a test: each Run executes
// script on input as RunPythonOracle does, in globals of its own, so that
// the runs stay independent; only the modules the scripts import are loaded
// once.  The interpreter starts at the first Run and ends with the object.
// For scripts that read their standard input and print; one thread at a time.
class PythonOracleProcess {
 public:
  PythonOracleProcess() = default;
  ~PythonOracleProcess();
  PythonOracleProcess(const PythonOracleProcess &) = delete;
  PythonOracleProcess &operator=(const PythonOracleProcess &) = delete;

  std::vector<double> Run(const char *script, const std::string &input);

 private:
  bool Start();
  int pid_ = -1;
  int to_ = -1;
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
