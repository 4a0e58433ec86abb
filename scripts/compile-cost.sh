#!/usr/bin/env bash
# Prints what each part of a build tree cost to compile, read from the
# build's own log (<tree>/.ninja_log):
#
#   bash scripts/compile-cost.sh [TREE]   (TREE: the project's build-test by default)
#
# One row per folder of the project (parlo, brevik, ..., fuzz), in seconds
# summed over the jobs: the library's own code, its tests (test programs,
# their support code and test modules, precompiled headers included), its
# benchmarks (with their precompiled header), and the links of all of them.
# A job's time is its wall time, which is its CPU time when the build ran
# no more jobs than there were free cores.  Every output counts once, as it
# was last built; a job that made several outputs counts once.  Output a
# cache hit made costs what the hit cost, so a warm build shows the cache's
# cost, not the compiler's.
set -euo pipefail
tree=${1:-$(dirname "$0")/../build-test}
log=$tree/.ninja_log
if [ ! -f "$log" ]; then
  echo "compile-cost: no build log $log" >&2
  exit 1
fi

awk -F '\t' '
  NR == 1 || /^#/ { next }
  { last[$4] = $1 "\t" $2 "\t" $5 }   # the latest entry of each output
  END {
    for (out in last) {
      split(last[out], f, "\t")
      job = last[out]
      if (job in seen) continue       # one job, several outputs
      seen[job] = 1
      secs = (f[2] - f[1]) / 1000
      part = ""; kind = ""
      if (match(out, /^[a-z0-9_]+\/CMakeFiles\/[^\/]+\.dir\//)) {
        part = substr(out, 1, index(out, "/") - 1)
        target = out
        sub(/^[^\/]+\/CMakeFiles\//, "", target)
        sub(/\.dir\/.*/, "", target)
        if (part == "fuzz") kind = "tests"
        else if (target ~ /^[a-z]+[0-9]+$/ || part == "kaleidora") kind = "code"
        else if (target ~ /_bench_/) kind = "bench"
        else kind = "tests"
      } else if (out ~ /^(bin|lib)\//) {
        kind = "links"
        name = out
        sub(/.*\//, "", name)
        sub(/^lib/, "", name)
        if (name == "Kaleidora") part = "kaleidora"
        else if (match(name, /^[a-z]+/)) part = substr(name, 1, RLENGTH)
        if (out ~ /^bin\/testmodules\// || part == "testmodule") part = "test modules"
      } else {
        continue                      # steps of the build system itself
      }
      if (!(part in parts)) { parts[part] = 1; order[++n] = part }
      cost[part, kind] += secs
      total[kind] += secs
    }
    printf "compile time per part (s, from %s):\n", file
    printf "  %-13s %9s %9s %11s %9s\n", "part", "library", "tests", "benchmarks", "links"
    # The folders in build order as far as they are known, then the others.
    m = split("parlo brevik talmor spindle kaleidora fuzz", known, " ")
    for (i = 1; i <= m; i++) if (known[i] in parts) { row(known[i]); done[known[i]] = 1 }
    for (i = 1; i <= n; i++) if (!(order[i] in done)) row(order[i])
    printf "  %-13s %9.0f %9.0f %11.0f %9.0f\n", "all", total["code"], total["tests"],
           total["bench"], total["links"]
  }
  function row(p) {
    printf "  %-13s %9.0f %9.0f %11.0f %9.0f\n", p, cost[p, "code"], cost[p, "tests"],
           cost[p, "bench"], cost[p, "links"]
  }
' file="$log" "$log"
