// Benchmark support of PyxGL: one GL context for the whole program.
#ifndef PYXGL_BENCH_GLBENCH_H
#define PYXGL_BENCH_GLBENCH_H

// One surfaceless GL 3.2 core context (Mesa's llvmpipe, in software) for
// the program, made current on the benchmark thread through
// GLContextTracker::makeCurrent (as a host that makes its own EGL contexts
// current would), with the entry points loaded; false when none can be made.
bool MakeContext();

#endif
