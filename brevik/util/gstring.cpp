/*
** Interned strings, global string pairs and the global clean-up list.
**
** Both string tables are StrHash tables that copy their keys.  The interning
** table maps every text to null and hands out its own key copy; the pair
** table maps a name to an interned value.  Each table is created on first use
** and registers its own destruction on the clean-up list, which also forgets
** the table so that a later use starts a new one.
*/
#include "brevik/gstring.h"

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/elist.h"
#include "brevik/hash.h"
#include "brevik/heap.h"

namespace {

struct CleanupRecord {
  ENode node;
  GlobalCleanupFunc fn;
  void *data;
};

} // namespace

static EList gCleanups;
static bool gCleanupsReady;

static StrHash *gInterned; /* every interned text, value null */
static StrHash *gPairs;    /* name -> interned value */

/* ---- Global clean-up list ------------------------------------------------- */

int GlobalListSetCleanup(GlobalCleanupFunc fn, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CleanupRecord *r = (CleanupRecord *)StdAlloc(sizeof(CleanupRecord));
  CkptArm2PS(0, StdFreeArm, r, sizeof(CleanupRecord));
  r->fn = fn;
  r->data = data;
  if (!gCleanupsReady) {
    NewList(&gCleanups);
    gCleanupsReady = true;
  }
  AddHead(&gCleanups, &r->node);
  CkptEnd();
  return 1;
}

void GlobalListCleanup(void) {
  if (!gCleanupsReady)
    return;
  while (ENode *n = RemHead(&gCleanups)) {
    CleanupRecord *r = (CleanupRecord *)n;
    r->fn(r->data);
    FreeHeap(r, sizeof(CleanupRecord));
  }
}

/* ---- Tables ------------------------------------------------------------- */

static void DestroyTable(void *location) {
  StrHash **table = (StrHash **)location;
  StrHashDestroy(*table);
  *table = NULL;
}

/*
** Creates the table held at *location and registers its destruction; a
** failure releases the table again and is passed to the caller's frame.
** Returns the table, null when the failure could not be passed on.
*/
static StrHash *TableOnFirstUse(StrHash **location) {
  if (*location)
    return *location;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  *location = StrHashCreate(1);
  CkptArm1(0, DestroyTable, location);
  GlobalListSetCleanup(DestroyTable, location);
  CkptEnd();
  return *location;
}

/* ---- Interned strings and pairs ------------------------------------------ */

const char *GString(const char *text) {
  if (!text)
    return NULL;
  StrHash *table = TableOnFirstUse(&gInterned);
  if (!table)
    return NULL;
  StrHashAdd(table, text, NULL, 0);
  return StrHashLookupKey(table, text);
}

void GStringPair(const char *name, const char *value) {
  if (!name) {
    DB_CHECK_FAILED("util", KXe_BADARG, "global string being set without a name:", "");
    return;
  }
  StrHash *pairs = TableOnFirstUse(&gPairs);
  if (!pairs)
    return;
  if (StrHashLookupRW(pairs, name)) {
    DB_CHECK_FAILED("util", KXe_ALREADYSET, "global string being reset:", name);
    return;
  }
  const char *interned = GString(value);
  if (value && !interned)
    return;
  StrHashAdd(pairs, name, (void *)interned, 0);
}

const char *GStringGet(const char *name) {
  const char *value = gPairs && name ? (const char *)StrHashLookup(gPairs, name) : NULL;
  if (!value)
    DB_CHECK_FAILED("util", KXe_NOTFOUND, "global string not found:", name ? name : "");
  return value;
}
