#!/usr/bin/env bash
# Prints what each part of a build tree cost to compile, read from the
# build's own log (<tree>/.ninja_log):
#
#   bash scripts/compile-cost.sh [TREE]   (TREE: the project's build-test by default)
#
# One row per folder of the project that builds something (parlo, brevik,
# pyx/core, fuzz, ...), in seconds summed over the jobs: its library code,
# its tests (test programs, their support code and test modules; for fuzz/,
# the harnesses), its benchmarks, and the links of all of them.  The
# precompiled headers that all tests (and all benchmarks) share have a row of
# their own.  A job's time is its wall time, which is its CPU time when the
# build ran no more jobs than there were free cores.  Every output counts
# once, as it was last built; a job that made several outputs counts once.
# An output a cache hit made costs what the hit cost, so a warm build shows
# the cache's cost, not the compiler's.
set -euo pipefail
tree=${1:-$(dirname "$0")/../build-test}
log=$tree/.ninja_log
if [ ! -f "$log" ] || [ ! -f "$tree/build.ninja" ]; then
  echo "compile-cost: no build log $log" >&2
  exit 1
fi

# build.ninja names the object folder of each linked file (OBJECT_DIR, then
# TARGET_FILE): that gives a link's folder.
awk -F '\t' '
  FILENAME != logfile {
    if ($0 ~ /^  OBJECT_DIR = /) { dir = $0; sub(/^  OBJECT_DIR = /, "", dir) }
    else if ($0 ~ /^  TARGET_FILE = / && dir != "") {
      file = $0; sub(/^  TARGET_FILE = /, "", file); linkdir[file] = dir; dir = ""
    }
    next
  }
  /^#/ { next }
  {
    if (!($4 in last)) seq[++n] = $4
    last[$4] = $1 "\t" $2 "\t" $5     # the latest entry of each output
  }
  END {
    for (i = 1; i <= n; i++) {
      out = seq[i]
      split(last[out], f, "\t")
      job = last[out]
      if (job in seen) continue       # one job, several outputs
      seen[job] = 1
      secs = (f[2] - f[1]) / 1000
      if (out in linkdir) {
        kind = "links"; objdir = linkdir[out]
      } else if (match(out, /\/CMakeFiles\/[^\/]+\.dir\//)) {
        objdir = substr(out, 1, RSTART + RLENGTH - 2)
        rest = substr(out, RSTART + RLENGTH)
        kind = "code"
        if (rest ~ /^(tests|testbatch)\//) kind = "tests"
        else if (rest ~ /^bench\//) kind = "bench"
      } else {
        continue                      # steps of the build system itself
      }
      part = objdir; sub(/\/CMakeFiles\/.*/, "", part)
      target = objdir; sub(/.*\/CMakeFiles\//, "", target); sub(/\.dir$/, "", target)
      # A test support library built in unity groups compiles Unity/ files.
      if (kind == "code" && target ~ /_testsupport$/) kind = "tests"
      if (out ~ /cmake_pch\.hxx\.gch$/) {
        part = "precompiled"
        kind = target ~ /_bench_/ ? "bench" : "tests"
      } else if (part == "fuzz" && kind == "code") {
        kind = "tests"                # the harnesses
      }
      if (!(part in parts)) { parts[part] = 1; order[++m] = part }
      cost[part, kind] += secs
      total[kind] += secs
    }
    printf "compile time per part (s, from %s):\n", logfile
    printf "  %-24s %9s %9s %11s %9s\n", "part", "library", "tests", "benchmarks", "links"
    for (i = 1; i <= m; i++) row(order[i], cost[order[i], "code"], cost[order[i], "tests"],
                                 cost[order[i], "bench"], cost[order[i], "links"])
    row("all", total["code"], total["tests"], total["bench"], total["links"])
  }
  function row(p, a, b, c, d) {
    printf "  %-24s %9.0f %9.0f %11.0f %9.0f\n", p, a, b, c, d
  }
' logfile="$log" "$tree/build.ninja" "$log"
