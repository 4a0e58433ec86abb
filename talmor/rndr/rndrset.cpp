/*
** The process-wide render settings: worker threads, network rendering and
** its weekly schedule, cache sizes, gammas, directories, the output name
** pattern and the stored-frame bookkeeping.
**
** Plain values without a lock, set by the main thread between renders.
** The thread setters announce on the global port "rendersystem"; the last
** stored frame and the seconds switch are kept in the configuration as
** "LastStored" and "InSeconds".
*/
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <brevik/config.h>
#include <brevik/port.h>
#include <brevik/sysinfo.h>

#include "talmor/rndjob.h"
#include "talmor/rndr.h"

#define SETTING_TEXT 1024

static struct {
  int32_t threads, autoThreads, useNetwork;
  int32_t scheduleActive, scheduleOnStartup, alwaysAvailable, everyDay, allDay;
  int32_t dayAvailable[7];
  double dayStart[7], dayEnd[7];
  double jobSize;
  uint64_t cacheSize, frameCacheSize;
  double outputGamma, outputGammaInverse, sourceGamma;
  int32_t independentGamma, bakeBorder, fieldRendering, previewThumb;
  int32_t lastStored, inSeconds;
  char bucketDir[SETTING_TEXT], frameDir[SETTING_TEXT], pattern[SETTING_TEXT];
} gSet = {1, 1, 0, 1, 0, 1, 1, 1,
          {1, 1, 1, 1, 1, 1, 1},
          {0, 0, 0, 0, 0, 0, 0},
          {23.99, 23.99, 23.99, 23.99, 23.99, 23.99, 23.99},
          2.0, 0, 1073741824ull, 1.0, 1.0, 2.2, 0, 3, 0, 3, -1, -1,
          "", "", RENDER_DEFAULT_OUTPUT_PATTERN};

static int32_t ClampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

/* The processors the process may run on (its affinity mask: under taskset or a
   container's CPU set that is fewer than the machine has); the machine's logical
   processors when the mask cannot be read. */
int32_t RenderProcessorCount(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0)
      return n;
  }
  uint32_t n = GetSystemLogicalCoreCount();
  return n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)n;
}

static void Announce(uint32_t event, int32_t value) {
  Port *port = GlobalPortAcquire("rendersystem", NULL, NULL, NULL);
  if (port)
    PortNotify(port, NULL, event, (uint64_t)(uint32_t)value);
}

/* ---- Threads and network ------------------------------------------------------------------------- */

int32_t RenderThreads(void) { return gSet.threads; }
int32_t RenderAutoThreads(void) { return gSet.autoThreads; }

void RenderSetThreads(int32_t n) {
  gSet.threads = ClampI(n, 1, RenderProcessorCount());
  Announce(1, gSet.threads);
}

void RenderSetAutoThreads(int32_t on) {
  gSet.autoThreads = on;
  Announce(2, on);
}

int32_t RenderUseNetwork(void) { return gSet.useNetwork; }
void RenderSetUseNetwork(int32_t on) { gSet.useNetwork = on; }
int32_t ScheduleActive(void) { return gSet.scheduleActive; }
void SetScheduleActive(int32_t on) { gSet.scheduleActive = on; }
int32_t StartScheduleOnStartup(void) { return gSet.scheduleOnStartup; }
void SetStartScheduleOnStartup(int32_t on) { gSet.scheduleOnStartup = on; }
int32_t AlwaysAvailableForNetworkJob(void) { return gSet.alwaysAvailable; }
void SetAlwaysAvailableForNetworkJob(int32_t on) { gSet.alwaysAvailable = on; }
int32_t AvailableEveryDayForNetworkJob(void) { return gSet.everyDay; }
void SetAvailableEveryDayForNetworkJob(int32_t on) { gSet.everyDay = on; }
int32_t AvailableAllDayForNetworkJob(void) { return gSet.allDay; }
void SetAvailableAllDayForNetworkJob(int32_t on) { gSet.allDay = on; }

/* One getter and setter per weekday, Monday (0) to Sunday (6). */
#define WEEKDAY(Day, i)                                                                 \
  int32_t Available##Day##ForNetworkJob(void) { return gSet.dayAvailable[i]; }          \
  void SetAvailable##Day##ForNetworkJob(int32_t on) { gSet.dayAvailable[i] = on; }      \
  double StartTime##Day##ForNetworkJob(void) { return gSet.dayStart[i]; }               \
  void SetStartTime##Day##ForNetworkJob(double hours) { gSet.dayStart[i] = hours; }     \
  double EndTime##Day##ForNetworkJob(void) { return gSet.dayEnd[i]; }                   \
  void SetEndTime##Day##ForNetworkJob(double hours) { gSet.dayEnd[i] = hours; }
RENDER_WEEKDAYS(WEEKDAY)
#undef WEEKDAY

double RenderNetworkJobSize(void) { return gSet.jobSize; }
void RenderSetNetworkJobSize(double size) {
  gSet.jobSize = size >= 1.0 ? (size <= 8.0 ? size : 8.0) : 1.0; /* NaN gives 1 */
}

/* ---- Caches and gammas ------------------------------------------------------------------------------ */

#define MIN_CACHE 16777216ull
#define FOUR_GIB  4294967296ull

uint64_t RenderDefaultCacheSize(uint64_t memory) {
  return memory / 2 > FOUR_GIB ? memory - FOUR_GIB : memory / 2;
}

/* The render cache starts at the default size of the installed memory. */
uint64_t RenderCacheSize(void) {
  if (!gSet.cacheSize)
    gSet.cacheSize = RenderDefaultCacheSize(GetPhysicalMemorySize());
  return gSet.cacheSize;
}
void RenderSetCacheSize(uint64_t bytes) { gSet.cacheSize = bytes < MIN_CACHE ? MIN_CACHE : bytes; }
uint64_t RenderFrameCacheSize(void) { return gSet.frameCacheSize; }
void RenderSetFrameCacheSize(uint64_t bytes) {
  gSet.frameCacheSize = bytes < MIN_CACHE ? MIN_CACHE : bytes;
}


double RenderOutputGamma(void) { return gSet.outputGamma; }
double RenderOutputGammaInverse(void) { return gSet.outputGammaInverse; }
void RenderSetOutputGamma(double gamma) {
  gSet.outputGamma = gamma > 0.01 ? gamma : 0.01;
  gSet.outputGammaInverse = 1.0 / gSet.outputGamma;
}
double RenderSourceImageGamma(void) { return gSet.sourceGamma; }
void RenderSetSourceImageGamma(double gamma) { gSet.sourceGamma = gamma > 0.01 ? gamma : 0.01; }
int32_t RenderIndependentGamma(void) { return gSet.independentGamma; }
void RenderSetIndependentGamma(int32_t on) { gSet.independentGamma = on; }
int32_t RenderBakeBorderSize(void) { return gSet.bakeBorder; }
void RenderSetBakeBorderSize(int32_t pixels) { gSet.bakeBorder = pixels; }
int32_t RenderFieldRendering(void) { return gSet.fieldRendering; }
void RenderSetFieldRendering(int32_t mode) { gSet.fieldRendering = mode; }
int32_t RenderPreviewThumb(void) { return gSet.previewThumb; }
void RenderSetPreviewThumb(int32_t mode) { gSet.previewThumb = mode; }

/* ---- Texts ------------------------------------------------------------------------------------------ */

/* A text longer than the buffer is cut at 1023 bytes. */
static void CopyText(char *to, const char *text) { snprintf(to, SETTING_TEXT, "%s", text ? text : ""); }

const char *RenderBucketDir(void) { return gSet.bucketDir; }
void RenderSetBucketDir(const char *dir) { CopyText(gSet.bucketDir, dir); }
const char *RenderFrameDir(void) { return gSet.frameDir; }
void RenderSetFrameDir(const char *dir) { CopyText(gSet.frameDir, dir); }
const char *RenderOutputPattern(void) { return gSet.pattern; }
void RenderSetOutputPattern(const char *pattern) { CopyText(gSet.pattern, pattern); }

/*
** RenderBucketDirBySlot: the bucket directory of a network slot, cut to
** the buffer of RENDER_BUCKET_DIR_BYTES bytes.
*/
void RenderBucketDirBySlot(int32_t slot, char *buffer) {
  if (!buffer)
    return;
  if (RenderWithNestedBucketFilesIsEnabled())
    snprintf(buffer, RENDER_BUCKET_DIR_BYTES, "%s/Slot%04d", gSet.bucketDir, (int)slot);
  else
    snprintf(buffer, RENDER_BUCKET_DIR_BYTES, "%s", gSet.bucketDir);
}

/* ---- Stored frames --------------------------------------------------------------------------------- */

/* The child parm name of parent (null: top level), or null; raises nothing. */
static ConfigParm *Child(ConfigParm *parent, const char *name) {
  int32_t n = ConfigParmCount(parent);
  for (int32_t i = 0; i < n; i++) {
    ConfigParm *p = ConfigParmByIndex(parent, i);
    if (p && strcmp(ConfigParmName(p), name) == 0)
      return p;
  }
  return NULL;
}

/* The configuration parms "Render", "LastStored" and "InSeconds" (each
** defined when the configuration does not have it yet). */
void RenderDefineConfig(void) {
  ConfigParm *render = Child(NULL, "Render");
  if (!render)
    render = ConfigAddParm(NULL, "Render", CONFIG_ATOM, NULL);
  if (!render)
    return;
  if (!Child(render, "LastStored"))
    ConfigAddParm(render, "LastStored", CONFIG_ATOM, "i");
  if (!Child(render, "InSeconds"))
    ConfigAddParm(render, "InSeconds", CONFIG_ATOM, "i");
}

/* The atom of "Render/<name>", or null when the parms are not defined. */
static ConfigAtom *Atom(const char *name, int32_t create) {
  ConfigParm *render = Child(NULL, "Render");
  ConfigParm *parm = render ? Child(render, name) : NULL;
  return parm ? ConfigFindAtom(NULL, parm, create) : NULL;
}

static int32_t ReadAtom(const char *path, int32_t *value) {
  ConfigAtom *atom = Atom(path, 0);
  return atom && ConfigRawGet(atom) && ConfigGet(atom, value);
}

int32_t RenderLastStored(void) {
  int32_t value;
  if (ReadAtom("LastStored", &value))
    gSet.lastStored = value;
  return gSet.lastStored;
}

void RenderSetLastStored(int32_t n) {
  gSet.lastStored = ClampI(n, 0, 9);
  ConfigSet(Atom("LastStored", 1), gSet.lastStored);
}

int32_t RenderInSeconds(void) {
  if (gSet.inSeconds != -1)
    return gSet.inSeconds;
  int32_t value = -1;
  if (!ReadAtom("InSeconds", &value))
    value = -1;
  gSet.inSeconds = ClampI(value, 0, 1);
  return gSet.inSeconds;
}

void RenderSetInSeconds(int32_t n) {
  gSet.inSeconds = ClampI(n, 0, 1);
  ConfigSet(Atom("InSeconds", 1), gSet.inSeconds);
}
