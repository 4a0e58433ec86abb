/*
** The configuration database.
**
** Minimal form: the counted start and stop, the parm tree, the sync
** registrations, the queue of enable callbacks and the safe-mode flag.  The
** value nodes, the configuration files and kits, the merged view and its
** sync passes come with the configuration database's own work; the undo
** system that the start-up also starts is not built yet.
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

/* Parm flags. */
#define PARM_DEFINED 1u

struct ConfigParm {
  ConfigParm *next;
  ConfigParm *prev;
  ConfigParm *parent;
  ConfigParm *childHead;
  ConfigParm *childTail;
  const char *name;   /* interned */
  const char *format; /* interned, or null */
  ConfigSyncFunc sync;
  int32_t type;
  uint32_t flags;
};

typedef struct EnableCall {
  ConfigEnableFunc fn;
  void *data;
} EnableCall;

static int32_t gStartCount;
static int32_t gEnabled;
static int32_t gSafeMode;
static ConfigParm *gTopHead;
static ConfigParm *gTopTail;
static Ord gSyncs;  /* ConfigParm *, in registration order */
static Ord gEnable; /* EnableCall *, in queue order */

/* ---- Parms ----------------------------------------------------------------- */

static void FreeParms(ConfigParm *parm) {
  while (parm) {
    ConfigParm *next = parm->next;
    FreeParms(parm->childHead);
    FreeHeap(parm, sizeof *parm);
    parm = next;
  }
}

static ConfigParm *FindChild(ConfigParm *parent, const char *name) {
  for (ConfigParm *p = parent ? parent->childHead : gTopHead; p; p = p->next)
    if (CIstrcmp(p->name, name, 1) == 0)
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

/* Defines parm (made when null), with its format.  Raises 0x80000002. */
static ConfigParm *DefineParm(ConfigParm *parent, ConfigParm *parm, const char *name, int32_t type,
                              const char *format) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  const char *fmt = (format && *format) ? GString(format) : NULL;
  ConfigParm *defined = parm ? parm : NewParm(parent, name, type);
  if (defined->type != type)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)__LINE__,
              "existing parm redefined with new type:", name);
  defined->format = fmt;
  defined->flags |= PARM_DEFINED;
  CkptEnd();
  return defined;
}

ConfigParm *ConfigAddParm(ConfigParm *parent, const char *name, int32_t type, const char *format) {
  if (gStartCount <= 0 || !name)
    return NULL;
  ConfigParm *parm = FindChild(parent, name);
  if (parm && (parm->flags & PARM_DEFINED))
    return (!format && parm->type == type && !parm->format) ? parm : NULL;
  return DefineParm(parent, parm, name, type, format);
}

int32_t ConfigParmType(ConfigParm *parm) { return parm ? parm->type : 0; }

const char *ConfigParmName(ConfigParm *parm) { return parm ? parm->name : NULL; }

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
  return 1;
}

/* ---- Enable ------------------------------------------------------------------ */

static void FreeEnableCall(void *call) { FreeHeap(call, sizeof(EnableCall)); }

void ConfigWaitForEnable(ConfigEnableFunc fn, void *data) {
  if (gEnabled)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "conf", (int)__LINE__,
              "Can't wait for enable when already enabled!", "");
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

void ConfigMasterEnable(void) {
  gEnabled = 1;
  /* The queue is taken first: callbacks queued meanwhile wait for the next enable. */
  Ord queue = gEnable;
  OrdInit(&gEnable);
  for (uint32_t i = 0; i < queue.count; i++) {
    EnableCall *call = (EnableCall *)queue.elements[i];
    if (call->fn)
      call->fn(call->data);
  }
  OrdFreeAll(&queue, FreeEnableCall);
}

/* ---- Start and stop ---------------------------------------------------------- */

static void ClearState(void) {
  FreeParms(gTopHead);
  gTopHead = gTopTail = NULL;
  OrdFree(&gSyncs);
  OrdFreeAll(&gEnable, FreeEnableCall);
  gEnabled = 0;
}

static void StartFailed(void) { gStartCount = 0; }

int32_t ConfigStartup(void) {
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm0(0, StartFailed);
  if (!NFileStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, NFileShutdown);
  if (!StreamStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, StreamShutdown);
  ClearState();
  CkptEnd();
  return 1;
}

void ConfigShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  ClearState();
  StreamShutdown();
  NFileShutdown();
}

/* ---- Safe mode ----------------------------------------------------------------- */

void ConfigSetSafeMode(int32_t flag) { gSafeMode = flag; }

int32_t ConfigGetSafeMode(void) { return gSafeMode; }
