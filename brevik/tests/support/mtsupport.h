// Test support: running a function on threads of the thread layer, which
// own a checkpoint block and a thread record (thread slots, tethers).
#ifndef BREVIK_TESTS_MTSUPPORT_H
#define BREVIK_TESTS_MTSUPPORT_H

#include <functional>

// Runs fn(i) for i in 0..n-1 on n threads of the thread layer at once and
// waits for them; each must end with exit code 0.
void OnThreads(int n, std::function<void(int)> fn);

#endif
