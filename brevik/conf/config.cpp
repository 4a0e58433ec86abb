/*
** The configuration database: parms, value nodes, the merged view of the
** layers and its sync passes, the enable queue, lock and safe mode.
**
** The database stack has 4 levels.  Level 0 is opened at start-up; its top
** file is the user layer (the database file, or without one a layer held in
** memory) and its imports are the basis files; direct levels lie above it.  The merged view of
** level 0 is rebuilt lazily: a store pass or a file change marks it invalid,
** and the next access with a null context (or ConfigValidate) merges the
** files again, imports first.
**
** Everything runs on the main thread; nothing here takes a lock.  Creating
** calls run in checkpoint frames: running out of memory frees what the call
** made and gives null or 0.
*/
#include "brevik/config.h"

#include <string.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/gstring.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "brevik/strmunit.h"
#include "brevik/undo.h"
#include "confint.h"

typedef struct EnableCall {
  ConfigEnableFunc fn;
  void *data;
} EnableCall;

/* One level of the database stack: its top file and the root of its merged view. */
typedef struct ConfigLevel {
  ConfigFile *top;
  ConfigAtom root;
} ConfigLevel;

static int32_t gStartCount;
static int32_t gEnabled;
static int32_t gSafeMode;
static int32_t gLocked;
static int32_t gValid;     /* the merged view of level 0 is up to date */
static int32_t gSyncDepth; /* sync passes and partial invalidations under way */
static int32_t gLevel = -1;
static ConfigLevel gLevels[CONFIG_LEVELS];
static ConfigParm *gTopHead;
static ConfigParm *gTopTail;
static Ord gSyncs;     /* ConfigParm *, in registration order */
static Ord gDirty;     /* ConfigParm * (null: every top-level parm), pointer order */
static Ord gEnable;    /* EnableCall *, in queue order */
static Ord gOptional;  /* tracked pointers */
static Ord gRequired;
static Ord gDependsOn; /* ConfigParm * with a depends-on parm */
int32_t gConfNoUserDatabase;

static void FailLine(int32_t line, const char *text) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)line, text, "");
}

/* Runs fn in a frame of its own; a failure it raises is dropped (the raise logs it). */
void ConfDropFailure(void (*fn)(void)) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  fn();
  CkptEnd();
}

/* ---- Levels ------------------------------------------------------------------ */

ConfigFile *ConfTopFile(void) { return gLevel >= 0 ? gLevels[gLevel].top : NULL; }

ConfigAtom *ConfLevelRoot(void) { return gLevel >= 0 ? &gLevels[gLevel].root : NULL; }

static ConfigLevel *LevelOfRoot(const ConfigAtom *node) {
  for (int32_t i = 0; i <= gLevel; i++)
    if (node == &gLevels[i].root)
      return &gLevels[i];
  return NULL;
}

int32_t ConfIsLevelRoot(const ConfigAtom *node) { return node && LevelOfRoot(node) != NULL; }

int32_t ConfLocked(void) { return gLocked; }

int32_t ConfLevel(void) { return gLevel; }

ConfigFile *ConfDatabaseFile(void) { return gLevel >= 0 ? gLevels[0].top : NULL; }

int32_t ConfSafeMode(void) { return gSafeMode; }

void ConfInvalidate(void) { gValid = 0; }

int32_t ConfViewValid(void) { return gValid; }

void ConfHoldView(void) { gValid = gLevel == 0; }

/* ---- Groups and nodes -------------------------------------------------------- */

ConfigGroup *ConfFindGroup(const ConfigAtom *owner, const ConfigParm *parm) {
  for (ConfigGroup *g = owner ? owner->groupHead : NULL; g; g = g->next)
    if (g->parm == parm)
      return g;
  return NULL;
}

ConfigGroup *ConfMakeGroup(ConfigAtom *owner, ConfigParm *parm) {
  ConfigGroup *g = ConfFindGroup(owner, parm);
  if (g)
    return g;
  g = (ConfigGroup *)StdAlloc(sizeof *g);
  g->owner = owner;
  g->parm = parm;
  g->prev = owner->groupTail;
  if (owner->groupTail)
    owner->groupTail->next = g;
  else
    owner->groupHead = g;
  owner->groupTail = g;
  return g;
}

void ConfLinkAfter(ConfigGroup *group, ConfigAtom *node, ConfigAtom *after) {
  node->group = group;
  node->prev = after;
  node->next = after ? after->next : group->head;
  if (node->next)
    node->next->prev = node;
  else
    group->tail = node;
  if (after)
    after->next = node;
  else
    group->head = node;
}

void ConfUnlink(ConfigAtom *node) {
  ConfigGroup *g = node->group;
  if (!g)
    return;
  if (node->prev)
    node->prev->next = node->next;
  else
    g->head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    g->tail = node->prev;
  node->next = node->prev = NULL;
  node->group = NULL;
}

static void FreeNodeBody(ConfigAtom *node) {
  ConfFreeGroups(node);
  StringFree(node->value);
  StringFree(node->key);
  FreeHeap(node, sizeof *node);
}

static void FreeGroup(ConfigGroup *g) {
  ConfigAtom *n = g->head;
  while (n) {
    ConfigAtom *next = n->next;
    FreeNodeBody(n);
    n = next;
  }
  FreeHeap(g, sizeof *g);
}

void ConfFreeGroups(ConfigAtom *node) {
  ConfigGroup *g = node->groupHead;
  while (g) {
    ConfigGroup *next = g->next;
    FreeGroup(g);
    g = next;
  }
  node->groupHead = node->groupTail = NULL;
}

void ConfFreeNode(ConfigAtom *node) {
  ConfUnlink(node);
  FreeNodeBody(node);
}

static void DiscardGroup(ConfigGroup *g) {
  ConfigAtom *owner = g->owner;
  if (g->prev)
    g->prev->next = g->next;
  else
    owner->groupHead = g->next;
  if (g->next)
    g->next->prev = g->prev;
  else
    owner->groupTail = g->prev;
  FreeGroup(g);
}

static ConfigAtom *AppendNew(ConfigGroup *g) {
  ConfigAtom *n = (ConfigAtom *)StdAlloc(sizeof *n);
  ConfLinkAfter(g, n, g->tail);
  return n;
}

static ConfigAtom *FindKey(ConfigGroup *g, const char *key) {
  for (ConfigAtom *n = g->head; n; n = n->next) {
    const char *k = NodeKey(n);
    if (strcmp(k ? k : "", key ? key : "") == 0)
      return n;
  }
  return NULL;
}

/* ---- Parms ----------------------------------------------------------------- */

static void FreeParms(ConfigParm *parm) {
  while (parm) {
    ConfigParm *next = parm->next;
    FreeParms(parm->childHead);
    FreeHeap(parm->hints, (size_t)parm->hintCount * sizeof *parm->hints);
    FreeHeap(parm, sizeof *parm);
    parm = next;
  }
}

static ConfigParm *FirstChild(const ConfigParm *parent) {
  return parent ? parent->childHead : gTopHead;
}

/* The child of parent named by the n bytes at name (any ASCII case). */
static ConfigParm *FindChildN(const ConfigParm *parent, const char *name, size_t n) {
  for (ConfigParm *p = FirstChild(parent); p; p = p->next)
    if (strlen(p->name) == n && CIstrncmp(p->name, name, (int32_t)n) == 0)
      return p;
  return NULL;
}

/* Appends a new parm below parent.  Raises 0x80000002. */
static ConfigParm *NewParm(ConfigParm *parent, const char *name, int32_t type) {
  const char *interned = GString(name);
  ConfigParm *parm = (ConfigParm *)StdAlloc(sizeof *parm);
  parm->parent = parent;
  parm->name = interned;
  parm->type = type;
  ConfigParm **head = parent ? &parent->childHead : &gTopHead;
  ConfigParm **tail = parent ? &parent->childTail : &gTopTail;
  parm->prev = *tail;
  if (*tail)
    (*tail)->next = parm;
  else
    *head = parm;
  *tail = parm;
  return parm;
}

ConfigParm *ConfImplyParm(ConfigParm *parent, const char *name, int32_t type) {
  ConfigParm *parm = FindChildN(parent, name, strlen(name));
  return parm ? parm : NewParm(parent, name, type);
}

/* Whether parm lies below ancestor (every parm lies below the null root). */
static int32_t IsBelow(const ConfigParm *parm, const ConfigParm *ancestor) {
  if (!ancestor)
    return 1;
  for (const ConfigParm *p = parm ? parm->parent : NULL; p; p = p->parent)
    if (p == ancestor)
      return 1;
  return 0;
}

static void SetKeep(ConfigParm *first, int32_t on) {
  for (ConfigParm *p = first; p; p = p->next) {
    p->flags = on ? (p->flags | PARM_KEEP) : (p->flags & ~PARM_KEEP);
    SetKeep(p->childHead, on);
  }
}

/* Whether a parm only holds others, so that layers combine its children. */
static int32_t JudgeStructural(const ConfigParm *p) {
  if (!(p->flags & PARM_DEFINED))
    return 0;
  switch (p->type) {
  case CONFIG_ATOM:
    return p->format == NULL;
  case CONFIG_HASH:
    if (!p->format || strlen(p->format) != 1)
      return 0;
    for (const ConfigParm *c = p->childHead; c; c = c->next)
      if ((c->flags & PARM_DEFINED) && c->type != CONFIG_HASH)
        return 0;
    return 1;
  default:
    return 0;
  }
}

static void ComputeStructural(ConfigParm *first, int32_t judge) {
  for (ConfigParm *p = first; p; p = p->next) {
    int32_t s = judge && JudgeStructural(p);
    p->flags = s ? (p->flags | PARM_STRUCTURAL) : (p->flags & ~PARM_STRUCTURAL);
    ComputeStructural(p->childHead, s);
  }
}

/*
** ConfigAddParm: see config.h.  The store pass runs before a parm is made
** or defined (outside sync passes).  Null when out of memory.
*/
ConfigParm *ConfigAddParm(ConfigParm *parent, const char *name, int32_t type, const char *format) {
  if (gStartCount <= 0 || !name || type < CONFIG_ATOM || type > CONFIG_HASH)
    return NULL;
  /* Read again after the frame opens: kept in memory across it. */
  ConfigParm *volatile parm = FindChildN(parent, name, strlen(name));
  if (parm && (parm->flags & PARM_DEFINED))
    return ((!format || !*format) && parm->type == type && !parm->format) ? parm : NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  if (gSyncDepth == 0)
    ConfStorePass();
  const char *fmt = (format && *format) ? GString(format) : NULL;
  ConfigParm *defined = parm ? parm : NewParm(parent, name, type);
  if (defined->type != type)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)__LINE__,
              "existing parm redefined with new type:", name);
  if (defined->hints && defined->format != fmt) {
    FreeHeap(defined->hints, (size_t)defined->hintCount * sizeof *defined->hints);
    defined->hints = NULL;
    defined->hintCount = 0;
  }
  defined->format = fmt;
  defined->flags |= PARM_DEFINED;
  CkptEnd();
  return defined;
}

int32_t ConfigParmType(ConfigParm *parm) { return parm ? parm->type : 0; }

const char *ConfigParmName(ConfigParm *parm) { return parm ? parm->name : NULL; }

/*
** ConfigFindParm: see config.h.  Raises 0x80000000 for an unknown name
** (after printing which one).
*/
ConfigParm *ConfigFindParm(ConfigParm *parent, const char *path) {
  ConfigParm *parm = parent;
  const char *s = path ? path : "";
  for (;;) {
    while (*s == '.' || *s == '/')
      s++;
    if (!*s)
      return parm;
    const char *e = s;
    while (*e && *e != '.' && *e != '/')
      e++;
    ConfigParm *child = FindChildN(parm, s, (size_t)(e - s));
    if (!child) {
      DBprintf("ConfigFindParm(): Undefined config parameter \"%.*s\" in path \"%s\"\n",
               (int)(e - s), s, s);
      CkptRecover(KXe_FAILED);
      return NULL;
    }
    parm = child;
    s = e;
  }
}

int32_t ConfigParmCount(ConfigParm *parent) {
  int32_t n = 0;
  if (gStartCount > 0)
    for (ConfigParm *p = FirstChild(parent); p; p = p->next)
      n += (p->flags & PARM_DEFINED) != 0;
  return n;
}

ConfigParm *ConfigParmByIndex(ConfigParm *parent, int32_t index) {
  if (gStartCount <= 0 || index < 0)
    return NULL;
  for (ConfigParm *p = FirstChild(parent); p; p = p->next)
    if ((p->flags & PARM_DEFINED) && index-- == 0)
      return p;
  return NULL;
}

/* ConfigParmSetHint: see config.h.  0 also when the table array cannot be made. */
int32_t ConfigParmSetHint(ConfigParm *parm, int32_t index, const TextHint *table) {
  if (!parm || !parm->format || index < 0 || (size_t)index >= strlen(parm->format))
    return 0;
  if (!parm->hints) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return 0;
    }
    int32_t n = (int32_t)strlen(parm->format);
    parm->hints = (const TextHint **)StdAlloc((size_t)n * sizeof *parm->hints);
    parm->hintCount = n;
    CkptEnd();
  }
  parm->hints[index] = table;
  return 1;
}

/* ConfigParmSetUserName: see config.h.  A failing sync function is logged by its frame. */
void ConfigParmSetUserName(ConfigParm *parm) {
  if (!parm)
    return;
  ConfDropFailure(ConfStorePass);
  parm->flags |= PARM_USERNAME;
}

void ConfigParmSetIndirect(ConfigParm *parm, ConfigIndirectFunc fn) {
  if (parm)
    parm->indirect = fn;
}

void ConfigParmSetDependsOn(ConfigParm *parm, ConfigParm *other) {
  if (!parm)
    return;
  parm->dependsOn = other;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (OrdLookup(&gDependsOn, parm, NULL) < 0)
    OrdAppend(&gDependsOn, parm);
  CkptEnd();
}

static void Track(Ord *ord, void *pointer) {
  if (gStartCount <= 0)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  OrdAppend(ord, pointer);
  CkptEnd();
}

void ConfigTrackSetOptional(void *pointer) { Track(&gOptional, pointer); }

void ConfigTrackSetRequired(void *pointer) {
  if (pointer)
    Track(&gRequired, pointer);
}

/* ---- Sync passes --------------------------------------------------------------- */

/* Calls one sync function; a raise inside it is dropped (logged by the raise) so the pass goes on. */
static void CallSync(ConfigParm *parm, int32_t direction) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  parm->sync(parm, direction);
  CkptEnd();
}

/* Calls the sync function of every parm registered when the pass began, in registration order. */
static void RunSyncs(int32_t direction) {
  uint32_t n = gSyncs.count;
  for (uint32_t i = 0; i < n && i < gSyncs.count; i++) {
    ConfigParm *p = (ConfigParm *)gSyncs.elements[i];
    if (p->sync)
      CallSync(p, direction);
  }
}

static void Rebuild(void);

/*
** The rebuild of the dirty parts: every parm but those of the dirty
** top-level parms (a dirty parm stands for its top-level ancestor, whose
** groups are the unit of the rebuild) is kept; the view is merged again
** for the rest.  When the view was not valid to begin with everything is
** merged again.  The depth returns to 0.
*/
static void PartialRebuild(void) {
  int32_t partial = gValid;
  SetKeep(gTopHead, 1);
  for (uint32_t i = 0; i < gDirty.count; i++) {
    ConfigParm *p = (ConfigParm *)gDirty.elements[i];
    if (!p) {
      SetKeep(gTopHead, 0);
      break;
    }
    while (p->parent)
      p = p->parent;
    p->flags &= ~PARM_KEEP;
    SetKeep(p->childHead, 0);
  }
  if (!partial)
    SetKeep(gTopHead, 0);
  gValid = 0;
  if (CKPT_BEGIN()) {
    SetKeep(gTopHead, 0);
    gSyncDepth = 0;
    gDirty.count = 0;
    CkptPropagate();
    return;
  }
  ConfigValidate(); /* the depth is above 0: no load pass */
  CkptEnd();
  SetKeep(gTopHead, 0);
  gSyncDepth = 0;
  gDirty.count = 0;
}

/* The load pass after a full rebuild: the sync functions with direction 0. */
static void LoadPass(void) {
  gSyncDepth = 1;
  gDirty.count = 0;
  RunSyncs(0);
  if (gDirty.count)
    PartialRebuild();
  gSyncDepth = 0;
}

/*
** The store pass: when the view of level 0 is valid, the sync functions
** write their settings (direction 1); the view is left invalid so that the
** next access merges anew.
*/
void ConfStorePass(void) {
  if (!gValid || gLevel != 0)
    return;
  gConfNoUserDatabase = 0;
  int32_t outer = gSyncDepth == 0;
  if (outer)
    gDirty.count = 0;
  gSyncDepth++;
  RunSyncs(1);
  if (gDirty.count && outer)
    PartialRebuild();
  else
    gSyncDepth--;
  gValid = 0;
}

/* ---- Merging ------------------------------------------------------------------------ */

/*
** Merges the file tree below src into the merged node target: atoms and
** hash elements find or make their one merged node, list elements are
** always new.  A node that already had a source (a lower layer) loses its
** children first unless its parm is structural.
*/
static void MergeTree(ConfigAtom *src, ConfigAtom *target, int32_t user) {
  for (ConfigGroup *g = src->groupHead; g; g = g->next) {
    ConfigParm *p = g->parm;
    if (!(p->flags & PARM_DEFINED) || !g->head)
      continue;
    if (gSyncDepth > 0 && (p->flags & PARM_KEEP))
      continue;
    ConfigGroup *tg = ConfMakeGroup(target, p);
    for (ConfigAtom *s = g->head; s; s = s->next) {
      ConfigAtom *t = NULL;
      if (p->type == CONFIG_ATOM)
        t = tg->head;
      else if (p->type == CONFIG_HASH)
        t = FindKey(tg, s->key);
      if (!t)
        t = AppendNew(tg);
      if (t->source) {
        if (!(p->flags & PARM_STRUCTURAL))
          ConfFreeGroups(t);
        t->flags |= NODE_LOWER;
      }
      t->source = s;
      if (user)
        t->flags |= NODE_USER;
      MergeTree(s, t, user);
    }
  }
}

/* Merges a file's imports (depth first, each before the file) and then the file. */
static void MergeFile(ConfigFile *file, ConfigAtom *root, int32_t user) {
  if (!file || (file->flags & (CFILE_FOLDER | CFILE_MERGED)))
    return;
  file->flags |= CFILE_MERGED;
  for (uint32_t i = 0; i < file->imports.count; i++)
    MergeFile((ConfigFile *)file->imports.elements[i], root, 0);
  MergeTree(&file->root, root, user);
}

/* Merges a direct level at once: its top file's imports, then the file as the user layer. */
static void MergeLevel(ConfigLevel *level) {
  for (ConfigFile *f = ConfFirstFile(); f; f = f->next)
    f->flags &= ~CFILE_MERGED;
  MergeFile(level->top, &level->root, 1);
}

void ConfViewChanged(int32_t dropNodes) {
  if (gLevel < 0)
    return;
  ConfigLevel *level = &gLevels[gLevel];
  if (gLevel == 0) {
    if (dropNodes)
      ConfFreeGroups(&level->root);
    gValid = 0;
    return;
  }
  ConfFreeGroups(&level->root);
  MergeLevel(level);
}

/*
** ConfPushLevel: a failure of the merge pops the level again (its merged
** nodes freed) and is passed on; the caller keeps its reference of top.
*/
int32_t ConfPushLevel(ConfigFile *top) {
  if (gLevel < 0 || gLevel + 1 >= CONFIG_LEVELS)
    return 0;
  ConfigLevel *level = &gLevels[gLevel + 1];
  memset(&level->root, 0, sizeof level->root);
  level->top = top;
  gLevel++;
  if (CKPT_BEGIN()) {
    ConfFreeGroups(&level->root);
    level->top = NULL;
    gLevel--;
    CkptPropagate();
    return 0;
  }
  MergeLevel(level);
  CkptEnd();
  return 1;
}

ConfigFile *ConfPopLevel(void) {
  if (gLevel <= 0)
    return NULL;
  ConfigLevel *level = &gLevels[gLevel];
  ConfFreeGroups(&level->root);
  ConfigFile *top = level->top;
  level->top = NULL;
  gLevel--;
  return top;
}

/* Rebuilds the merged view of level 0 (during a sync pass only the groups not kept). */
static void Rebuild(void) {
  ConfigAtom *root = &gLevels[0].root;
  gValid = 1;
  ComputeStructural(gTopHead, 1);
  ConfigGroup *g = root->groupHead;
  while (g) {
    ConfigGroup *next = g->next;
    if (gSyncDepth == 0 || !(g->parm->flags & PARM_KEEP))
      DiscardGroup(g);
    g = next;
  }
  for (ConfigFile *f = ConfFirstFile(); f; f = f->next)
    f->flags &= ~CFILE_MERGED;
  MergeFile(gLevels[0].top, root, 1);
}

/*
** ConfigValidate: see config.h.  Running out of memory leaves the view
** invalid (the next access tries again) and is passed on.
*/
void ConfigValidate(void) {
  if (gValid || gLevel != 0)
    return;
  if (!gEnabled)
    FailLine(__LINE__, "Config validated before master enable");
  if (CKPT_BEGIN()) {
    gValid = 0;
    CkptPropagate();
    return;
  }
  Rebuild();
  CkptEnd();
  if (gSyncDepth == 0)
    LoadPass();
}

int32_t ConfigPartialInvalidateBegin(void) {
  if (gSyncDepth == 0)
    gDirty.count = 0;
  return ++gSyncDepth;
}

int32_t ConfigPartialInvalidateParm(ConfigParm *parm) {
  if (gStartCount <= 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t added = OrdInsertUnique(&gDirty, parm, NULL);
  CkptEnd();
  return added;
}

void ConfigPartialInvalidateEnd(void) {
  if (gSyncDepth <= 0)
    return;
  if (gSyncDepth > 1 || !gDirty.count)
    gSyncDepth--;
  else
    ConfDropFailure(PartialRebuild);
}

void ConfigLock(int32_t flag) { gLocked = flag; }

/* ---- Contexts and user copies ----------------------------------------------------- */

static ConfigAtom *AtomUnder(ConfigAtom *parent, ConfigParm *parm, int32_t create);

/* The merged parent of parm's group below ctx, whose parm is ctxParm. */
static ConfigAtom *ParentUnder(ConfigAtom *ctx, ConfigParm *ctxParm, ConfigParm *parm,
                               int32_t create) {
  ConfigParm *pp = parm->parent;
  if (pp == ctxParm)
    return ctx;
  if (!pp)
    return NULL;
  if (pp->type != CONFIG_ATOM) {
    DBLprintf(1, "expected ATOM parm: %s\n", pp->name);
    return NULL;
  }
  ConfigAtom *grand = ParentUnder(ctx, ctxParm, pp, create);
  return grand ? AtomUnder(grand, pp, create) : NULL;
}

ConfigAtom *ConfResolveParent(ConfigAtom *context, ConfigParm *parm, int32_t create) {
  if (!parm)
    return NULL;
  if (!context) {
    ConfigValidate();
    context = ConfLevelRoot();
    if (!context)
      return NULL;
  } else if (create && !context->source && !ConfIsLevelRoot(context)) {
    return NULL; /* a file-tree node: user copies live in merged views only */
  }
  ConfigParm *ctxParm = NodeParm(context);
  if (!IsBelow(parm, ctxParm))
    return NULL;
  return ParentUnder(context, ctxParm, parm, create);
}

/* The user node standing behind the merged node parent, made when missing; null when none can be. */
static ConfigAtom *UserCopyOf(ConfigAtom *parent) {
  ConfigLevel *level = LevelOfRoot(parent);
  if (level)
    return &level->top->root;
  if (parent->flags & NODE_USER)
    return parent->source;
  ConfigParm *pp = NodeParm(parent);
  if (!pp || !parent->source)
    return NULL;
  ConfigAtom *grand = parent->group->owner;
  ConfigAtom *made = NULL;
  if (pp->type == CONFIG_ATOM)
    made = AtomUnder(grand, pp, 1);
  else if (pp->type == CONFIG_HASH)
    made = ConfMakeUserCopy(grand, pp, parent, NodeKey(parent));
  return made == parent ? parent->source : NULL;
}

/* The blocks of a user copy: its user node, a merged node, the key's copy. */
typedef struct NewNodes {
  ConfigAtom *user;
  ConfigAtom *merged;
  char *key;
} NewNodes;

/* Allocates a user node, a merged node when asked and a copy of key (when not null), or nothing. */
static void AllocNodes(NewNodes *out, int32_t merged, const char *key) {
  memset(out, 0, sizeof *out);
  if (CKPT_BEGIN()) {
    FreeHeap(out->user, sizeof(ConfigAtom));
    FreeHeap(out->merged, sizeof(ConfigAtom));
    CkptPropagate();
    return;
  }
  out->user = (ConfigAtom *)StdAlloc(sizeof(ConfigAtom));
  if (merged)
    out->merged = (ConfigAtom *)StdAlloc(sizeof(ConfigAtom));
  if (key)
    out->key = StringCopy(key);
  CkptEnd();
}

ConfigAtom *ConfMakeUserCopy(ConfigAtom *parent, ConfigParm *parm, ConfigAtom *node,
                             const char *key) {
  ConfigAtom *userParent = UserCopyOf(parent);
  if (!userParent)
    return NULL;
  ConfigGroup *ug = ConfMakeGroup(userParent, parm);
  ConfigGroup *mg = ConfMakeGroup(parent, parm);
  ConfigAtom *m = parm->type == CONFIG_LIST ? NULL : node;
  NewNodes made;
  AllocNodes(&made, !m, parm->type == CONFIG_HASH ? (key ? key : "") : NULL);
  ConfigAtom *u = made.user;
  u->key = made.key;
  ConfLinkAfter(ug, u, ug->tail);
  if (m) {
    m->flags |= NODE_LOWER;
    if (parm->type == CONFIG_HASH)
      ConfFreeGroups(m);
  } else {
    m = made.merged;
    ConfLinkAfter(mg, m, mg->tail);
  }
  m->source = u;
  m->flags |= NODE_USER;
  return m;
}

/* The ATOM node of parm under the merged parent; with create, with its user copy. */
static ConfigAtom *AtomUnder(ConfigAtom *parent, ConfigParm *parm, int32_t create) {
  ConfigGroup *g = ConfFindGroup(parent, parm);
  ConfigAtom *node = g ? g->head : NULL;
  if (!create || (node && (node->flags & NODE_USER)))
    return node;
  if (node && parm->format && parm->childHead)
    return NULL;
  return ConfMakeUserCopy(parent, parm, node, NULL);
}

/* ConfigFindAtom: see config.h.  Null when out of memory. */
ConfigAtom *ConfigFindAtom(ConfigAtom *context, ConfigParm *parm, int32_t create) {
  if (!parm) {
    DBLprintf(1, "expected non-NULL ATOM parm \n");
    return NULL;
  }
  if (parm->type != CONFIG_ATOM) {
    DBLprintf(1, "expected ATOM parm: %s\n", parm->name);
    return NULL;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ConfigAtom *parent = ConfResolveParent(context, parm, create);
  ConfigAtom *node = parent ? AtomUnder(parent, parm, create) : NULL;
  CkptEnd();
  return node;
}

/* ConfigLookupAtom: see config.h.  An unknown name raises 0x80000000 into the caller's frame. */
ConfigAtom *ConfigLookupAtom(ConfigAtom *context, const char *path, int32_t create) {
  ConfigParm *parm = ConfigFindParm(NodeParm(context), path);
  return parm ? ConfigFindAtom(context, parm, create) : NULL;
}

const char *ConfigRawGet(ConfigAtom *node) { return node ? NodeValue(node) : NULL; }

/* ConfigRawSet: see config.h.  0 when out of memory (nothing changed). */
int32_t ConfigRawSet(ConfigAtom *node, const char *text) {
  if (!node || !node->group)
    return 0; /* roots hold no value */
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  if (node->source && !(node->flags & NODE_USER)) {
    ConfigParm *parm = NodeParm(node);
    /* A list element of a lower layer cannot be overridden: a copy would be a new element. */
    if (parm->type == CONFIG_LIST ||
        !ConfMakeUserCopy(node->group->owner, parm, node, NodeKey(node))) {
      CkptEnd();
      return 0;
    }
  }
  ConfigAtom *target = node->source ? node->source : node;
  char *copy = StringCopy(text);
  CkptEnd();
  StringFree(target->value);
  target->value = copy;
  return 1;
}

/* ---- Sync registrations and enable --------------------------------------------------- */

int32_t ConfigSetSyncFunc(ConfigParm *parm, ConfigSyncFunc fn) {
  if (!parm)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  if (OrdLookup(&gSyncs, parm, NULL) < 0)
    OrdAppend(&gSyncs, parm);
  parm->sync = fn;
  CkptEnd();
  if (fn && gValid && gEnabled)
    CallSync(parm, 0);
  return 1;
}

static void FreeEnableCall(void *call) { FreeHeap(call, sizeof(EnableCall)); }

int32_t ConfigIsEnabled(void) { return gEnabled; }

void ConfigWaitForEnable(ConfigEnableFunc fn, void *data) {
  if (gEnabled)
    FailLine(__LINE__, "Can't wait for enable when already enabled!");
  EnableCall *call = (EnableCall *)StdAlloc(sizeof *call);
  if (!call)
    return;
  call->fn = fn;
  call->data = data;
  if (CKPT_BEGIN()) {
    FreeEnableCall(call);
    CkptPropagate();
    return;
  }
  OrdAppend(&gEnable, call);
  CkptEnd();
}

/* The letter that replaces the letters of the user-visible values below a top-level parm. */
static int BabelLetter(const ConfigParm *parm) {
  return strcmp(parm->name, "CommandHelp") == 0 ? 'H' : parm->name[0];
}

static void BabelNode(ConfigAtom *node, const ConfigParm *parm, int letter) {
  if ((parm->flags & PARM_USERNAME) && node->value)
    Jibberish(node->value, letter);
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *n = g->head; n; n = n->next)
      BabelNode(n, g->parm, letter);
}

/* Replaces every user-visible value of every file tree (debug channel "babel"). */
static void Babel(void) {
  for (ConfigFile *f = ConfFirstFile(); f; f = f->next)
    for (ConfigGroup *g = f->root.groupHead; g; g = g->next)
      for (ConfigAtom *n = g->head; n; n = n->next)
        BabelNode(n, g->parm, BabelLetter(g->parm));
}

/*
** ConfigMasterEnable: see config.h.  Running out of memory during the
** validations is dropped (the callbacks still run; the view is merged on
** the next access).
*/
void ConfigMasterEnable(void) {
  gEnabled = 1;
  if (gStartCount > 0 && DBtest("babel"))
    Babel();
  ConfDropFailure(ConfigValidate);
  /* The queue is taken first: callbacks queued meanwhile wait for the next enable. */
  Ord queue = gEnable;
  OrdInit(&gEnable);
  /* A callback's failure is the enable's: what they define is what the
  ** caller's start-up needs. */
  if (CKPT_BEGIN()) {
    OrdFreeAll(&queue, FreeEnableCall);
    CkptPropagate();
    return;
  }
  for (uint32_t i = 0; i < queue.count; i++) {
    EnableCall *call = (EnableCall *)queue.elements[i];
    if (call->fn)
      call->fn(call->data);
  }
  CkptEnd();
  OrdFreeAll(&queue, FreeEnableCall);
  ConfDropFailure(ConfigValidate);
}

/* ---- Start and stop ---------------------------------------------------------- */

static void ClearState(void) {
  for (int32_t i = gLevel; i >= 0; i--) {
    ConfFreeGroups(&gLevels[i].root);
    if (gLevels[i].top)
      ConfFileRelease(gLevels[i].top);
    gLevels[i].top = NULL;
  }
  gLevel = -1;
  ConfFileReleaseAll();
  FreeParms(gTopHead);
  gTopHead = gTopTail = NULL;
  OrdFree(&gSyncs);
  OrdFree(&gDirty);
  OrdFree(&gOptional);
  OrdFree(&gRequired);
  OrdFree(&gDependsOn);
  OrdFreeAll(&gEnable, FreeEnableCall);
  ConfKitsShutdown();
  ConfRingFree();
  gEnabled = 0;
  gValid = 0;
  gSyncDepth = 0;
  gLocked = 0;
  gConfNoUserDatabase = 0;
}

static void StartFailed(void) { gStartCount = 0; }

/*
** Opens level 0: its top file is the database file named by
** ConfigSetDatabase, or without one a user layer held in memory; then the
** basis files are found and read.
*/
static void OpenDatabase(void) {
  memset(&gLevels[0].root, 0, sizeof gLevels[0].root);
  gLevels[0].top = ConfFileGet(ConfigGetDatabase(), NULL);
  gLevel = 0;
  ConfOpenDatabaseFiles(gLevels[0].top);
}

/*
** ConfigStartup: see config.h.  Arms the stop of every system it started,
** so a failure leaves nothing started.
*/
int32_t ConfigStartup(void) {
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm0(0, StartFailed);
  if (!UndoSysStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, UndoSysShutdown);
  if (!NFileStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, NFileShutdown);
  if (!StreamStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, StreamShutdown);
  ClearState();
  CkptArm0(0, ClearState);
  ConfRingInit();
  ConfFilesStartup();
  CkptArm0(0, ConfFilesShutdown);
  OpenDatabase();
  CkptEnd();
  return 1;
}

void ConfigShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  ConfFilesShutdown();
  ClearState();
  ConfForgetDatabase();
  StreamShutdown();
  NFileShutdown();
  UndoSysShutdown();
}

/* ---- Safe mode ----------------------------------------------------------------- */

void ConfigSetSafeMode(int32_t flag) { gSafeMode = flag; }

int32_t ConfigGetSafeMode(void) { return gSafeMode; }
