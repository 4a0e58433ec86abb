/*
** Kits: folders whose "index.cfg" declares a kit name and the conditions
** under which its files load.  A kit is made on its first mention (by an
** index file or a "nokit" element) and lives until the last
** ConfigShutdown.  Loaded kits offer their folders as the path aliases
** "kit_<name>" (priority 90 among the alias clients).
**
** The condition words are those stored kits were written for: "win" and
** "app64" hold and "unix" does not, on every platform.
*/
#include <string.h>

#include <charconv>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "confint.h"
#include "parlo/compare.h"

#define KIT_ALIAS_PRIORITY 90
#define LIBRARY_VERSION    1804
#define BUILD_NUMBER       541817

static ConfigKit *gKitHead;
static ConfigKit *gKitTail;
static Ord gKitSorted;   /* ConfigKit *, the mentioned kits by name */
static int32_t gKitStale = 1;
static int32_t gAppVersion = -1;
static int32_t gMustMatch;

/* ---- Kits -------------------------------------------------------------------- */

static ConfigKit *FindKit(const char *name) {
  for (ConfigKit *k = gKitHead; k; k = k->next)
    if (CIstrcmp(k->name, name, 1) == 0)
      return k;
  return NULL;
}

static void FreeKit(ConfigKit *kit) {
  StringFree(kit->name);
  DStringFree(&kit->alias);
  DStringFree(&kit->folder);
  DStringFree(&kit->version);
  FreeHeap(kit, sizeof *kit);
}

static void FreeKitArm(void *kit) { FreeKit((ConfigKit *)kit); }

/* A new kit of name at the end of the list.  Raises 0x80000002. */
static ConfigKit *NewKit(const char *name) {
  ConfigKit *kit = (ConfigKit *)StdAlloc(sizeof *kit);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeKitArm, kit);
  kit->name = StringCopy(name);
  DSprintf(&kit->alias, "kit_%s", name);
  kit->enabled = 1;
  CkptEnd();
  if (gKitTail)
    gKitTail->next = kit;
  else
    gKitHead = kit;
  gKitTail = kit;
  gKitStale = 1;
  return kit;
}

/* The kit of name, made when unknown; null (logged) for an illegal name.  Raises 0x80000002. */
static ConfigKit *KitGet(const char *name) {
  if (!name || !InternalIdentOK(name, 1, "_", NULL)) {
    DBLprintf(1, "kit name {%s} illegal\n", name ? name : "");
    return NULL;
  }
  ConfigKit *kit = FindKit(name);
  return kit ? kit : NewKit(name);
}

ConfigKit *ConfKitMention(const char *name) {
  ConfigKit *kit = KitGet(name);
  if (kit && !kit->mentioned) {
    kit->mentioned = 1;
    gKitStale = 1;
  }
  return kit;
}

void ConfKitDisable(const char *name) {
  ConfigKit *kit = KitGet(name);
  if (!kit)
    return;
  if (kit->loaded)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)__LINE__, "kit already loaded:", name);
  kit->enabled = 0;
}

void ConfKitsChanged(void) { gKitStale = 1; }

void ConfKitEachDisabled(void (*fn)(void *data, const char *name), void *data) {
  for (ConfigKit *k = gKitHead; k; k = k->next)
    if (k->mentioned && !k->enabled)
      fn(data, k->name);
}

static int CompareKits(const void *a, const void *b) {
  return ParloCompare(((const ConfigKit *)a)->name, ((const ConfigKit *)b)->name);
}

/* The sorted listing, rebuilt when stale; null when memory ran out. */
static Ord *Sorted(void) {
  if (!gKitStale)
    return &gKitSorted;
  gKitSorted.count = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    gKitSorted.count = 0;
    return NULL;
  }
  for (ConfigKit *k = gKitHead; k; k = k->next)
    if (k->mentioned)
      OrdInsert(&gKitSorted, k, CompareKits);
  CkptEnd();
  gKitStale = 0;
  return &gKitSorted;
}

static ConfigKit *KitAt(int32_t index) {
  Ord *sorted = Sorted();
  if (!sorted || index < 0 || (uint32_t)index >= sorted->count)
    return NULL;
  return (ConfigKit *)sorted->elements[index];
}

int32_t ConfigKitCount(void) {
  Ord *sorted = Sorted();
  return sorted ? (int32_t)sorted->count : 0;
}

int32_t ConfigKitLookup(const char *name) {
  Ord *sorted = Sorted();
  for (uint32_t i = 0; name && sorted && i < sorted->count; i++)
    if (strcmp(((ConfigKit *)sorted->elements[i])->name, name) == 0)
      return (int32_t)i;
  return -1;
}

const char *ConfigKitName(int32_t index) {
  ConfigKit *kit = KitAt(index);
  return kit ? kit->name : NULL;
}

const char *ConfigKitVersion(int32_t index) {
  ConfigKit *kit = KitAt(index);
  return kit ? DStringString(&kit->version) : NULL;
}

int32_t ConfigKitEnable(int32_t index) {
  ConfigKit *kit = KitAt(index);
  return kit ? kit->enabled : 0;
}

void ConfigKitSetEnable(int32_t index, int32_t flag) {
  ConfigKit *kit = KitAt(index);
  if (kit)
    kit->enabled = flag != 0;
}

/* ---- The alias client --------------------------------------------------------- */

/*
** The alias client stays registered while the file services run, which
** may be longer than the database: a start asks first whether it is there
** still.  While it asks, the client offers only the probe name (no kit's:
** kit names begin with a letter).
*/
#define PROBE_ALIAS "kit_0"
static int32_t gProbing;

static const char *KitResolve(PathAliasMatchFunc match, void *data, int32_t flag) {
  (void)flag;
  if (gProbing)
    return match(data, PROBE_ALIAS, "/");
  for (ConfigKit *k = gKitHead; k; k = k->next) {
    if (!k->loaded)
      continue;
    const char *found = match(data, DStringString(&k->alias), DStringString(&k->folder));
    if (found)
      return found;
  }
  return NULL;
}

static void EndProbe(int32_t) { gProbing = 0; }

/* ConfKitsStartup: registers the client unless it is registered already.  Raises 0x80000002. */
void ConfKitsStartup(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  gProbing = 1;
  CkptArm1I(1, EndProbe, 0);
  const char *registered = NFileGetAlias(PROBE_ALIAS, 0);
  CkptEnd();
  if (!registered)
    NFileAddAliasClient(KitResolve, KIT_ALIAS_PRIORITY);
}

void ConfKitsShutdown(void) {
  while (gKitHead) {
    ConfigKit *next = gKitHead->next;
    FreeKit(gKitHead);
    gKitHead = next;
  }
  gKitTail = NULL;
  OrdFree(&gKitSorted);
  gKitStale = 1;
}

void ConfKitsForgetSettings(void) {
  gAppVersion = -1;
  gMustMatch = 0;
}

void ConfigSetAppVersion(int32_t version) { gAppVersion = version; }

void ConfigKitsMustMatchApp(void) { gMustMatch = 1; }

int32_t ConfKitsMustMatch(void) { return gMustMatch; }

/* ---- Conditions -------------------------------------------------------------- */

#define GO_ON (-2) /* the test does not apply: the next one is tried */

/*
** A comparison condition: word, one operator character and a decimal
** integer n, tested as value op n.  GO_ON when the text does not begin with
** word or the operator is unknown; -1 when the number does not parse.
*/
static int32_t Compare(const char *text, const char *word, int64_t value) {
  size_t n = strlen(word);
  if (strncmp(text, word, n) != 0)
    return GO_ON;
  char op = text[n];
  if (!op || !strchr("<[=>]", op))
    return GO_ON;
  const char *digits = text + n + 1, *end = digits + strlen(digits);
  int64_t number = 0;
  std::from_chars_result r = std::from_chars(digits, end, number);
  if (digits == end || r.ptr != end || r.ec != std::errc())
    return -1;
  if (op == '<' || op == '[')
    return value < number;
  if (op == '=')
    return value == number;
  return value > number;
}

/* The condition without its "!": 1, 0 or -1. */
static int32_t Evaluate(const char *text, int32_t negated, int32_t *appMatch) {
  static const struct {
    const char *word;
    int32_t value;
  } kWords[] = {{"all", 1}, {"app32", 0}, {"x86", 0}, {"app64", 1}, {"x64", 1}, {"mac", 0},
                {"osx", 0}, {"win", 1},   {"nt", 1},  {"unix", 0},  {"db", 0}};
  for (const auto &w : kWords)
    if (strcmp(text, w.word) == 0)
      return w.value;
  int32_t c;
  if (gAppVersion > 0 && (c = Compare(text, "major", gAppVersion / 100)) != GO_ON)
    return c;
  if ((c = Compare(text, "lib", LIBRARY_VERSION)) != GO_ON)
    return c;
  if (gAppVersion > 0 && (c = Compare(text, "rel", gAppVersion)) != GO_ON)
    return c;
  if (strncmp(text, "ver", 3) == 0) {
    c = Compare(text, "ver", BUILD_NUMBER);
    return c == GO_ON ? -1 : c;
  }
  const char *app = ConfAppName();
  if (!app)
    return -1;
  if (strcmp(text, app) != 0)
    return 0;
  if (!negated)
    *appMatch = 1;
  return 1;
}

int32_t ConfCondition(const char *text, int32_t *appMatch) {
  int32_t negated = text[0] == '!';
  int32_t c = Evaluate(text + negated, negated, appMatch);
  if (c < 0)
    return -1;
  return negated ? !c : c;
}
