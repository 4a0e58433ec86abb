// The test programs' own main (main.cpp): the test files of a library are
// linked into one program, and each CTest test runs the cases of one file.
#pragma once

// True when a case defined in the source file `file` (as its own __FILE__
// names it) is to run in this process.  A global test environment that starts
// something for the cases of its file asks this in SetUp: in a program that
// runs one file's cases, the other files' environments stay idle.  Valid from
// the start of the run (RUN_ALL_TESTS) on.
bool TestFileRuns(const char *file);
