/*
** System facts, the command-line store and start-up tables.
**
** The store keeps heap copies of the program's words in one array and, for
** the data words, pointers to those copies in another; a flag word per
** argument records how it was classified and whether an option table has
** consumed it.  Its clean-up runs from the global clean-up list.  Debug
** channels named on the command line are copied by the debug layer, so they
** outlive the store.
*/
#include "brevik/cline.h"

#include <string.h>

#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/gstring.h"
#include "brevik/heap.h"
#include "brevik/texthint.h"

/* ---- System facts --------------------------------------------------------- */

namespace {

struct SysFacts {
  int32_t headless;
  int32_t clientDefinedQt;
  int32_t clientDefinedUI;
  int32_t versionMajor;
  int32_t versionMinor;
  int32_t versionSP;
  char versionName[128];
  int32_t buildNumber;
  char vlBuildNumber[128];
  char iconResourceName[128];
};

} // namespace

static SysFacts gSys;
static int32_t gSysStarts;
static bool gSysEverStarted;

int32_t SysStartup(void) {
  if (!gSysEverStarted) {
    memset(&gSys, 0, sizeof(gSys));
    gSysEverStarted = true;
  }
  gSysStarts++;
  return 1;
}

void SysShutdown(void) {
  if (gSysStarts > 0)
    gSysStarts--;
}

int32_t SysIsHeadless(void) { return gSys.headless; }
void SysSetHeadless(int32_t flag) { gSys.headless = flag; }
int32_t SysHasClientDefinedQt(void) { return gSys.clientDefinedQt; }
void SysSetClientDefinedQt(int32_t flag) { gSys.clientDefinedQt = flag; }
int32_t SysHasClientDefinedUI(void) { return gSys.clientDefinedUI; }
void SysSetClientDefinedUI(int32_t flag) { gSys.clientDefinedUI = flag; }

int32_t SysVersionMajor(void) { return gSys.versionMajor; }
void SysSetVersionMajor(int32_t value) { gSys.versionMajor = value; }
int32_t SysVersionMinor(void) { return gSys.versionMinor; }
void SysSetVersionMinor(int32_t value) { gSys.versionMinor = value; }
int32_t SysVersionSP(void) { return gSys.versionSP; }
void SysSetVersionSP(int32_t value) { gSys.versionSP = value; }
int32_t SysBuildNumber(void) { return gSys.buildNumber; }
void SysSetBuildNumber(int32_t value) { gSys.buildNumber = value; }

int32_t SysVersionInternal(void) {
  return gSys.versionMajor * 100 + gSys.versionMinor * 10 + gSys.versionSP;
}

static const char *FactText(const char *field) {
  return field[0] ? field : NULL;
}

/* Copies text into a 128-byte fact field, cut to 127 characters; null keeps it. */
static void SetFactText(char *field, const char *text) {
  if (text)
    SafeStrncpy(field, text, 128);
}

const char *SysVersionName(void) { return FactText(gSys.versionName); }
void SysSetVersionName(const char *text) { SetFactText(gSys.versionName, text); }
const char *SysVlBuildNumber(void) { return FactText(gSys.vlBuildNumber); }
void SysSetVlBuildNumber(const char *text) { SetFactText(gSys.vlBuildNumber, text); }
const char *SysIconResourceName(void) { return FactText(gSys.iconResourceName); }

void SysSetIconResourceName(const char *text) {
  DBLprintf(4, "icon resource name set %s -- never used\n", text ? text : "(null)");
  SetFactText(gSys.iconResourceName, text);
}

int32_t SysIs64Bit(void) {
  return 1;
}

/* ---- Command-line store --------------------------------------------------- */

static Ord gFullArgs;        /* copies of every word, index 0 the module path */
static Ord gDataArgs;        /* pointers into gFullArgs */
static uint32_t *gArgFlags;  /* one CLINE_* flag word per full argument */
static uint32_t gArgFlagCount;
static bool gCleanupRegistered;

static void StoreRelease(void) {
  if (gArgFlags)
    FreeHeap(gArgFlags, (size_t)gArgFlagCount * sizeof(uint32_t));
  gArgFlags = NULL;
  gArgFlagCount = 0;
  OrdFreeAllStrings(&gFullArgs);
  OrdFree(&gDataArgs);
}

static void StoreCleanup(void *) {
  StoreRelease();
  gCleanupRegistered = false;
}

void CLineInitialize(void) {
  StoreRelease();
  if (!gCleanupRegistered && GlobalListSetCleanup(StoreCleanup, NULL))
    gCleanupRegistered = true;
}

void CLineInsert(const char *text) {
  OrdAppendString(&gFullArgs, text);
}

void CLineStripArgs(int count, const char *const *texts) {
  CLineInitialize();
  for (int i = 0; i < count; i++)
    CLineInsert(texts[i]);
  CLineValidate();
}

Ord *CLineFullArguments(void) {
  return &gFullArgs;
}

Ord *CLineDataArguments(void) {
  return &gDataArgs;
}

uint32_t CLineArgumentFlags(int32_t index) {
  if (!gArgFlags || index < 1 || (uint32_t)index >= gArgFlagCount || (uint32_t)index >= gFullArgs.count)
    return 0;
  return gArgFlags[index];
}

/* ---- Option matching ------------------------------------------------------ */

/*
** The word (after its "-") names the option: equal characters, the word's
** lowered, until the name ends together with the word or at a ":" in it;
** 32 equal characters are a match.
*/
static bool OptionNamed(const char *name, const char *word) {
  for (int i = 0; i < 32; i++) {
    unsigned char n = (unsigned char)name[i], w = (unsigned char)word[i];
    if (n == 0)
      return w == 0 || w == ':';
    if (LowerCase(w) != n)
      return false;
  }
  return true;
}

void CLineParseOptions(const CLineOption *table) {
  if (!table || !gArgFlags)
    return;
  uint32_t n = gFullArgs.count < gArgFlagCount ? gFullArgs.count : gArgFlagCount;
  for (const CLineOption *option = table; option->name; option++) {
    const char *name = option->name;
    bool takesValue = name[0] == ':';
    if (takesValue)
      name++;
    for (uint32_t i = 1; i < n; i++) {
      if ((gArgFlags[i] & (CLINE_OPTION | CLINE_CONSUMED)) != CLINE_OPTION)
        continue;
      const char *word = (const char *)gFullArgs.elements[i];
      if (!OptionNamed(name, word + 1))
        continue;
      const char *colon = strchr(word, ':');
      const char *value = colon ? colon + 1 : NULL;
      gArgFlags[i] |= CLINE_CONSUMED;
      if (takesValue && !value)
        gArgFlags[i] |= CLINE_NOVALUE;
      else if (option->handler)
        option->handler((int32_t)option->data, value);
    }
  }
}

/* ---- Built-in options ----------------------------------------------------- */

enum {
  kOptDebug = 1,
  kOptLogFile,
  kOptChannelOn,
  kOptChannelOff,
  kOptTimeStamps,
  kOptSafeMode,
};

static const TextHint kDebugLevels[] = {
    {DB_QUIET, "quiet"}, {DB_ERROR, "error"},   {DB_NORMAL, "normal"},
    {DB_TRACE, "trace"}, {DB_VERBOSE, "verbose"}, {DB_NORMAL, NULL},
};

static void BuiltInOption(int32_t what, const char *value) {
  switch (what) {
  case kOptDebug:
    DBenable(TextHintDecode(value, kDebugLevels));
    break;
  case kOptLogFile:
    DBlogFile(value);
    break;
  case kOptChannelOn:
    DBselect(value, DB_ON);
    break;
  case kOptChannelOff:
    DBselect(value, DB_OFF);
    break;
  case kOptTimeStamps:
    DBtime();
    break;
  case kOptSafeMode:
    ConfigSetSafeMode(1);
    break;
  }
}

static const CLineOption kBuiltInOptions[] = {
    {"debug", kOptDebug, BuiltInOption},
    {":dblog", kOptLogFile, BuiltInOption},
    {":dbon", kOptChannelOn, BuiltInOption},
    {":dboff", kOptChannelOff, BuiltInOption},
    {"dbtime", kOptTimeStamps, BuiltInOption},
    {"safemode", kOptSafeMode, BuiltInOption},
    {NULL, 0, NULL},
};

/*
** The flag array is released, and the data words found so far forgotten, if
** classifying fails.  A store is classified once; a later call only applies
** the built-in options again to the words still unconsumed.
*/
void CLineValidate(void) {
  uint32_t n = gFullArgs.count;
  if (!gArgFlags && n > 0) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    size_t bytes = (size_t)n * sizeof(uint32_t);
    uint32_t *flags = (uint32_t *)StdAlloc(bytes);
    CkptArm2PS(0, StdFreeArm, flags, bytes);
    CkptArm2PI(0, CkptAssignInt, &gDataArgs.count, (int32_t)gDataArgs.count);
    for (uint32_t i = 1; i < n; i++) {
      const char *word = (const char *)gFullArgs.elements[i];
      if (word[0] == '-') {
        flags[i] = CLINE_OPTION;
      } else {
        flags[i] = CLINE_DATA;
        OrdAppend(&gDataArgs, (void *)word);
      }
    }
    CkptEnd();
    gArgFlags = flags;
    gArgFlagCount = n;
  }
  CLineParseOptions(kBuiltInOptions);
}

/* ---- Start-up tables ------------------------------------------------------ */

static inline bool TableEnd(const BootstrapEntry *e) {
  return !e->start && !e->stop;
}

/* Runs the entry's stop in a frame of its own: a stop that raises (an
** allocation that fails while it tears down) ends only itself, and the
** entries before it are still stopped. */
static void StopEntry(const BootstrapEntry *e) {
  if (!e->enabled || !e->stop)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  e->stop();
  CkptEnd();
}

KxResult BootstrapStart(const BootstrapEntry *table) {
  if (!table)
    return 0;
  volatile int32_t at = 0;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    for (int32_t i = at - 1; i >= 0; i--)
      StopEntry(&table[i]);
    return code;
  }
  while (!TableEnd(&table[at])) {
    const BootstrapEntry *e = &table[at];
    if (e->start && e->enabled && !e->start()) {
      uint32_t own = e->code & 0xFFFFu;
      CkptRecover(own ? KXe_STARTUPCODE(own) : KXe_STARTUPFAILED);
    }
    at = at + 1;
  }
  CkptEnd();
  return 0;
}

void BootstrapStop(const BootstrapEntry *table) {
  if (!table)
    return;
  int32_t n = 0;
  while (!TableEnd(&table[n]))
    n++;
  for (int32_t i = n - 1; i >= 0; i--)
    StopEntry(&table[i]);
}
