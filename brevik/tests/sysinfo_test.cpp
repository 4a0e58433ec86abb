// Clocks, the stopwatch, processor features and system facts, checked
// against the kernel's own reports (/proc, sysconf, getconf, uname).
#include <brevik/db.h>
#include <brevik/sysinfo.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbcapture.h"

namespace {

// Gives the command's standard output without its trailing newlines, so that callers can compare
// it with a string or turn it into a number. A command that cannot be started gives an empty
// string, the same as one that prints nothing; the exit status is not looked at.
std::string Shell(const char *command) {
  std::string out;
  FILE *p = popen(command, "r");
  if (!p)
    return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// The value of "key : value" in /proc/cpuinfo for the first processor.
std::string CpuInfo(const char *key) {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string k = line.substr(0, colon);
    // Keys are padded with tabs before the colon. With the padding gone they are compared whole,
    // so asking for "model" does not stop at "model name".
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t'))
      k.pop_back();
    // Skips the colon and the space after it: in "flags\t\t: fpu" the colon is at 7 and the value
    // starts at 9. A line that ends at its colon gives an empty value, since substr would throw
    // for a start past the end.
    if (k == key)
      return line.substr(colon + 2 <= line.size() ? colon + 2 : line.size());
  }
  return "";
}

int64_t MonotonicMicroseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened before multiplying, and the nanoseconds are cut, not rounded: 1 s and
  // 2999 ns give 1000002.
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// ---- clocks --------------------------------------------------------------

TEST(SysClocks, ResetClocksStartAtZeroAndFollowTheMonotonicClock) {
  MSTimeReset();
  USTimeReset();
  int32_t ms = MSTime();
  int64_t us = USTime();
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 50);
  EXPECT_GE(us, 0);
  EXPECT_LE(us, 50000);
  MSSleep(20);
  // The lower bounds are the length of the sleep; the upper one is loose because a busy machine
  // may wake the test late.
  EXPECT_GE(MSTime(), 20);
  EXPECT_GE(USTime(), 20000);
  EXPECT_LT(MSTime(), 5000);
}

TEST(SysClocks, RuntimeClocksAreTheRawCounters) {
  // The two readings enclose both calls, so the bounds need no tolerance as long as all of them
  // read one clock.
  int64_t before = MonotonicMicroseconds();
  int64_t us = USRuntime();
  int32_t ms = MSRuntime();
  int64_t after = MonotonicMicroseconds();
  EXPECT_GE(us, before);
  EXPECT_LE(us, after);
  // Milliseconds of the same clock, cut to 32 bits.
  int32_t lo = (int32_t)(uint32_t)(before / 1000), hi = (int32_t)(uint32_t)(after / 1000);
  // The difference is taken unsigned and then judged by its sign, so the check holds across the
  // 32-bit wrap: from 0x7FFFFFFF to 0x80000000 is +1, though as signed numbers the second is the
  // smaller.
  EXPECT_GE((int32_t)((uint32_t)ms - (uint32_t)lo), 0);
  EXPECT_LE((int32_t)((uint32_t)ms - (uint32_t)hi), 0);
}

TEST(SysClocks, SlotsKeepTheirOwnMarks) {
  // A second argument of 1 sets the slot's mark and gives 0; with 0 the call gives the time since
  // that mark.
  EXPECT_EQ(OPAL_MSTime(5, 1), 0);
  EXPECT_EQ(OPAL_USTime(5, 1), 0);
  MSSleep(15);
  int32_t ms = OPAL_MSTime(5, 0);
  int64_t us = OPAL_USTime(5, 0);
  EXPECT_GE(ms, 15);
  EXPECT_LT(ms, 5000);
  EXPECT_GE(us, 15000);
  EXPECT_LT(us, 5000000);
  // A slot never set measures from the counter's origin.
  int64_t raw = OPAL_USTime(7, 0);
  // The clock is read again after the slot, hence the tolerance of 0.1 s. This needs slot 7 to be
  // unmarked by anything that ran earlier in the process.
  EXPECT_NEAR((double)raw, (double)MonotonicMicroseconds(), 100000.0);
  // Slots outside the table do nothing.
  EXPECT_EQ(OPAL_MSTime(-1, 1), 0);
  EXPECT_EQ(OPAL_MSTime(OPAL_TIME_SLOTS, 0), 0);
  EXPECT_EQ(OPAL_USTime(1 << 20, 0), 0);
}

TEST(SysStopwatch, EndStoresTheResultThatElapsedAndIterationsUse) {
  TimerStart();
  MSSleep(25);
  int32_t ms = TimerEnd();
  EXPECT_GE(ms, 25);
  EXPECT_EQ(TimerMS(), ms);
  char buf[TIMER_ELAPSED_SIZE];
  char expect[32];
  // Hundredths are cut, not rounded: 1239 ms prints as " 1.23".
  snprintf(expect, sizeof expect, "%2d.%02d", ms / 1000, (ms / 10) % 100);
  EXPECT_STREQ(TimerElapsed(buf), expect);
  // Scales the count to one second: 500 iterations in 25 ms are 20000.
  EXPECT_EQ(TimerIterations(500), (int32_t)(500 * 1000.0 / ms));

  // A zero result: -1 iterations and " 0.00".
  for (int i = 0; i < 100 && TimerMS() != 0; i++) {
    TimerStart();
    TimerEnd();
  }
  ASSERT_EQ(TimerMS(), 0);
  EXPECT_EQ(TimerIterations(500), -1);
  EXPECT_STREQ(TimerElapsed(buf), " 0.00");
  EXPECT_EQ(TimerElapsed(nullptr), nullptr);
}

// ---- processor -----------------------------------------------------------

TEST(SysProcessor, CpuidWordsMatchTheKernelsReport) {
  uint32_t a = 0, b = 0, c = 0, d = 0;
  uint32_t eax = CPUIDFeatures(&a, &b, &c, &d);
  EXPECT_EQ(eax, a);
  EXPECT_EQ(CPUIDFeatures(nullptr, nullptr, nullptr, nullptr), a);
  std::string family = CpuInfo("cpu family"), model = CpuInfo("model"),
              stepping = CpuInfo("stepping");
  if (family.empty() || model.empty())
    GTEST_SKIP() << "no /proc/cpuinfo family and model";
  // The extended family is added first, because the model test below looks at the sum. For example
  // 0x906EA has family 6, and its model is 0xE plus 9 << 4, which is 0x9E or 158; the lowest four
  // bits give stepping 10.
  uint32_t fam = (a >> 8) & 0xF, mod = (a >> 4) & 0xF;
  if (fam == 0xF)
    fam += (a >> 20) & 0xFF;
  if (fam == 0x6 || fam >= 0xF)
    mod += ((a >> 16) & 0xF) << 4;
  EXPECT_EQ(fam, (uint32_t)std::stoul(family));
  EXPECT_EQ(mod, (uint32_t)std::stoul(model));
  if (!stepping.empty() && stepping != "unknown") {
    EXPECT_EQ(a & 0xF, (uint32_t)std::stoul(stepping));
  }
  // The kernel lists "fpu" for edx bit 0 and "sse2" for bit 26.
  std::string flags = " " + CpuInfo("flags") + " ";
  EXPECT_EQ((d & 1u) != 0, flags.find(" fpu ") != std::string::npos);
  EXPECT_EQ((d & (1u << 26)) != 0, flags.find(" sse2 ") != std::string::npos);
}

TEST(SysProcessor, AvxAnswersAgreeWithTheKernel) {
  // The kernel lists "avx" only when the processor has it and the system
  // saves its state.
  std::string flags = " " + CpuInfo("flags") + " ";
  // The spaces on both sides make this a whole-word search, so "avx2" or "avx512f" alone does not
  // count as "avx".
  bool kernelAvx = flags.find(" avx ") != std::string::npos;
  EXPECT_EQ(SystemHasAVX() != 0, kernelAvx);
  EXPECT_EQ(SystemHasAVX(), CPUHasAVX() && OSSupportsAVX());
  uint32_t c = 0;
  CPUIDFeatures(nullptr, nullptr, &c, nullptr);
  EXPECT_EQ(CPUHasAVX(), (c & 0x10000000u) ? 1 : 0);
  EXPECT_EQ(CPUHasAVX(), CPUHasAVX());  // cached
}

// ---- system facts --------------------------------------------------------

TEST(SysFacts, MemoryAndCoresMatchTheKernel) {
  std::ifstream f("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (f >> key) {
    if (key == "MemTotal:") {
      f >> kb;
      break;
    }
    // Drops the rest of the line, so that the next word read is again a key.
    f.ignore(1 << 10, '\n');
  }
  ASSERT_GT(kb, 0u);
  EXPECT_EQ(GetSystemMemoryTotal(), kb * 1024);
  EXPECT_EQ(GetPhysicalMemorySize(), kb * 1024);

  unsigned online = (unsigned)std::stoul(Shell("getconf _NPROCESSORS_ONLN"));
  // The reported count stops at 64: with 96 processors online, 64 is expected.
  EXPECT_EQ(GetSystemLogicalCoreCount(), online > 64 ? 64u : online);
}

TEST(SysFacts, ResidentSetGrowsWhenPagesAreTouched) {
  size_t before = getCurrentResidentSetSize();
  EXPECT_GT(before, 0u);
  const size_t size = 32u << 20;
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Anonymous pages become resident only when written, so mapping alone would not move the figure.
  // Both sizes are read before the block is unmapped.
  memset(p, 1, size);
  size_t now = getCurrentResidentSetSize();
  size_t peak = getPeakResidentSetSize();
  munmap(p, size);
  // Allows 1 MB for other pages that leave meanwhile: from 10 MB before, at least 41 MB is
  // expected.
  EXPECT_GE(now, before + size - (1u << 20));
  EXPECT_GE(peak, now);
}

// The kernel's VmRSS and VmHWM lines of /proc/self/status, in bytes.
void StatusSizes(size_t *rss, size_t *hwm) {
  std::ifstream f("/proc/self/status");
  std::string key;
  size_t kb;
  *rss = *hwm = 0;
  // Goes word by word; values and units match neither key and pass by. A line that is absent
  // leaves its size at 0.
  while (f >> key) {
    if (key == "VmRSS:" && f >> kb) *rss = kb << 10;
    if (key == "VmHWM:" && f >> kb) *hwm = kb << 10;
  }
}

// Both sizes come from the kernel's one account: the peak is never below
// the current size, and each lies between the status lines read around it.
TEST(SysFacts, PeakAndCurrentResidentSetsComeFromOneAccount) {
  const size_t step = 4u << 20;
  std::vector<void *> blocks;
  for (int i = 0; i < 8; i++) {
    size_t rss0, hwm0, rss1, hwm1;
    StatusSizes(&rss0, &hwm0);
    // The current size is read before the peak, so growth between the two calls cannot put it
    // above the peak.
    size_t now = getCurrentResidentSetSize();
    size_t peak = getPeakResidentSetSize();
    StatusSizes(&rss1, &hwm1);
    EXPECT_GE(peak, now) << "round " << i;
    EXPECT_GE(peak, hwm0) << "round " << i;
    EXPECT_LE(peak, hwm1) << "round " << i;
    // The peak only rises, so its bounds are exact. The current size can move either way between
    // readings, so it gets the lower and higher of the two plus 256 KB of slack.
    EXPECT_GE(now + (256u << 10), std::min(rss0, rss1)) << "round " << i;
    EXPECT_LE(now, std::max(rss0, rss1) + (256u << 10)) << "round " << i;
    void *p = mmap(nullptr, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 1, step);
    blocks.push_back(p);
    // Six blocks, 24 MB, go back here, so the last two rounds run with the current size well below
    // the peak.
    if (i == 5)  // give some back: the peak stays
      for (void *b : blocks) munmap(b, step);
    // Forgets the unmapped addresses; the loop at the end would otherwise unmap them again,
    // whatever is mapped there by then.
    if (i == 5) blocks.clear();
  }
  for (void *b : blocks) munmap(b, step);
}

TEST(SysFacts, DebuggerIsSeenOnlyWhenOneIsAttached) {
  std::string status;
  {
    std::ifstream f("/proc/self/status");
    std::stringstream s;
    s << f.rdbuf();
    status = s.str();
  }
  // A tracer process id of 0 means none, so the test also holds when it is itself run under a
  // debugger.
  bool traced = status.find("TracerPid:\t0\n") == std::string::npos;
  EXPECT_EQ(DBIsDebuggerAttached(), traced ? 1 : 0);

  // A child that asks its parent to trace it sees a debugger.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves by _exit, so it neither goes on with the parent's tests nor flushes output
    // buffers copied from it. Code 2 is kept for a refused request, which the parent turns into a
    // skip.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      _exit(2);
    _exit(DBIsDebuggerAttached() == 1 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 2)
    GTEST_SKIP() << "ptrace is not allowed here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(SysFacts, OperatingSystemRecordNamesTheDistributionAndKernel) {
  // The record is built, and logged at the verbose level, on the first call:
  // made in a child so that this test sees that call.
  auto child = [] {
    // The capture has to stand before the first GetOSVersion call, as the lines searched for are
    // logged only then.
    DbCapture cap(4);
    const OSVersionInfo *os = GetOSVersion();
    bool ok = os == GetOSVersion() && cap.contains(" Operating System:\n") &&
              cap.contains(std::string(" - Name:      ").append(os->name).append("\n").c_str()) &&
              cap.contains(std::string(" - Version:   ").append(os->version).append("\n").c_str());
    _exit(ok ? 0 : 1);
  };
  // Comes before this process's own call below: a forked child would otherwise inherit the
  // finished record and log nothing.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");

  const OSVersionInfo *os = GetOSVersion();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(GetOSVersion(), os);
  EXPECT_EQ(os->version, Shell("uname -r"));
  if (access("/etc/os-release", R_OK) != 0)
    GTEST_SKIP() << "no /etc/os-release";
  // Sourcing the file lets the shell undo its quoting, and printf adds no newline.
  std::string name = Shell(". /etc/os-release; printf %s \"$NAME\"");
  std::string version = Shell(". /etc/os-release; printf %s \"$VERSION\"");
  EXPECT_EQ(os->name, name);
  // VERSION may be absent, and the full name is then the name alone, with no space after it.
  EXPECT_EQ(os->fullName, version.empty() ? name : name + " " + version);
}

}  // namespace
