// Test support of the base utility layer and the crash reporter: Python
// oracles and checks run in a child process.
#ifndef BASE_TESTS_BASESUPPORT_H
#define BASE_TESTS_BASESUPPORT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Runs script under /usr/bin/python3 with input on its standard input and
// returns its standard output; a non-zero exit is a test failure.
std::string RunPython(const std::string &script, const std::string &input = std::string());

// One environment change: set name to value, or unset it when value is null.
using EnvChange = std::pair<const char *, const char *>;

// Runs body in a forked child after applying the environment changes (and,
// with dropToNobody under root, after giving up root for user and group
// nobody); a test failure unless every check of body held there.  For code
// that reads process-wide state once, such as the environment.
void RunInChild(const std::vector<EnvChange> &env, const std::function<void()> &body,
                bool dropToNobody = false);

// Splits text into its lines (without their line ends).
std::vector<std::string> Lines(const std::string &text);

#endif
