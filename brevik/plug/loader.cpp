/*
** Loaders and savers (unit plug): the load-information object, the search
** for the loader that recognises a file, old-style loaders, load targets,
** and saving through savers.
**
** Each thread keeps a stack of the load jobs it runs (loads may nest, a
** loader reading a file that names another) and its own host list of
** "loader2" servers, so loader instances are made once per thread and the
** loader that read the last file is asked first.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/sysinfo.h"
#include "plug/plugint.h"

// Finds the loader that recognises a file, lets the client's callback load through it, and
// verifies and saves objects through savers. LoaderFindAny pushes a LoadJob from its own C stack
// on the thread's LoadStack and scans the thread's loaders; on a match Recognise sets loaderIfc
// for the length of the callback. LoaderLoadObject and LoaderLoadData take no job argument: they
// reach the innermost one through CurrentJob, so they work only inside that callback. Old-style
// loaders take the same route, the Old functions turning the job into an OldLoadInfo record and
// back. Savers use no job.
#define LOAD_STACK_DEPTH 8

// The pointers are borrowed: each job lives in the LoaderFindAny frame that pushed it, and PopJob
// removes it before that frame returns. jobs[count - 1] is the innermost load.
typedef struct LoadStack {
  LoadJob *jobs[LOAD_STACK_DEPTH];
  int32_t count;
} LoadStack;

typedef struct LoadTarget {
  const GUID *cls;       /* canonical */
  const GUID *alternate; /* the class an old-style loader names, or null */
  LoaderTargetCreateFunc create;
  LoaderTargetFinishFunc finish;
} LoadTarget;

static const GUID kMonitorIID = {0x2B514D4C, 0x5142, 0x4687, {0xBC, 0xEF, 0xB0, 0xFD, 0x44, 0xA3, 0x31, 0x46}};
static const GUID kOldLoaderIID = {0x73333A41, 0x3C0A, 0x4B0E, {0xA7, 0xC5, 0xD7, 0x66, 0x09, 0x82, 0x7A, 0x2D}};
static const GUID kMessageIID = {0xDDDBF46A, 0x0865, 0x4AB7, {0x99, 0x62, 0x72, 0xE7, 0xB4, 0x77, 0xFD, 0x22}};
static const GUID kValueStreamIID = {0x2884D6EE, 0x4BA7, 0x46D6, {0xA7, 0x76, 0x8E, 0xE2, 0x2C, 0x9F, 0xD4, 0x14}};

/* ---- Per-thread state ----------------------------------------------------- */

static void DestroyLoaderList(void *value, void *data) { HostListDestroy((HostList *)value); }

// The job slot is given the size of a LoadStack, and Stack uses its value as that storage. The
// loader slot has size 0 because its value is a pointer that ThreadLoaders sets later;
// DestroyLoaderList disposes of it.
void HostLoaderSlots(void) {
  gHost.jobSlot = MTSlotCreate(sizeof(LoadStack), NULL, NULL);
  gHost.loaderSlot = MTSlotCreate(0, DestroyLoaderList, NULL);
}

static void FreeTarget(void *target) { FreeHeap(target, sizeof(LoadTarget)); }

// The slots are set to null afterwards, so a later Stack returns null, ThreadLoaders raises, and a
// second call here does not destroy a slot twice.
void HostFreeLoaderState(void) {
  if (gHost.loaderSlot)
    MTSlotDestroy(gHost.loaderSlot);
  if (gHost.jobSlot)
    MTSlotDestroy(gHost.jobSlot);
  gHost.loaderSlot = gHost.jobSlot = NULL;
  OrdFreeAll(&gHost.targets, FreeTarget);
}

/* This thread's job stack; null on a thread without a thread record. */
static LoadStack *Stack(void) {
  return (gHost.jobSlot && MTSysGetThreadID()) ? (LoadStack *)MTSlotGet(gHost.jobSlot) : NULL;
}

static LoadJob *CurrentJob(void) {
  LoadStack *stack = Stack();
  return (stack && stack->count > 0) ? stack->jobs[stack->count - 1] : NULL;
}

/* This thread's loader list, made on first use.  Raises. */
static HostList *ThreadLoaders(void) {
  if (!gHost.loaderSlot || !MTSysGetThreadID())
    DB_CHECK_FAILED("plug", KXe_FAILED, "loading on a thread the thread layer does not know", "");
  HostList *list = (HostList *)MTSlotGet(gHost.loaderSlot);
  // Nested loads on a thread share this list. A loader instance in the middle of an outer load is
  // busy, so the inner scan makes a second entry for that server instead of re-entering the
  // instance.
  if (!list) {
    list = HostListCreate("loader2");
    MTSlotSet(gHost.loaderSlot, list);
  }
  return list;
}

/* ---- Load targets ----------------------------------------------------------- */

void LoaderDefineTarget(const GUID *cls, const char *alternate, LoaderTargetCreateFunc create,
                        LoaderTargetFinishFunc finish) {
  if (!HostUp() || !cls)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LoadTarget *target = (LoadTarget *)StdAlloc(sizeof *target);
  // Armed with 0, unlike the arms with 1 in this unit: the target is freed if a later step raises,
  // but stays alive after CkptEnd, when gHost.targets owns it until HostFreeLoaderState.
  CkptArm1(0, FreeTarget, target);
  target->cls = GUIDCannonical(cls);
  target->alternate = alternate ? GUIDLookup(alternate) : NULL;
  target->create = create;
  target->finish = finish;
  OrdAppend(&gHost.targets, target);
  CkptEnd();
}

/* The first target of class cls or export-equivalent to it. */
static LoadTarget *TargetFor(const GUID *cls) {
  // Targets are tried in the order they were defined, so an earlier equivalent target wins over a
  // later exact one. A null cls ends the loop at once and gives null.
  for (uint32_t i = 0; cls && i < gHost.targets.count; i++) {
    LoadTarget *t = (LoadTarget *)gHost.targets.elements[i];
    if (GUIDCompare(t->cls, cls) == 0 || XCOMIsExportEquivalent(cls, t->cls))
      return t;
  }
  return NULL;
}

// Maps the class an old-style loader reports to the target that declared it as its alternate; the
// caller then works with that target's cls.
static LoadTarget *TargetOfAlternate(const GUID *cls) {
  for (uint32_t i = 0; cls && i < gHost.targets.count; i++) {
    LoadTarget *t = (LoadTarget *)gHost.targets.elements[i];
    if (t->alternate && GUIDCompare(t->alternate, cls) == 0)
      return t;
  }
  return NULL;
}

/* ---- The load-information object ---------------------------------------------- */

static LoadJob *JobOf(XObject self) { return (LoadJob *)((XCOMInstance *)self->instance)->data; }

// Returns 0 when the job wants cls and 1 when it does not. Neither is negative, so a test for
// failure codes does not tell them apart. index is the position in the job's class list and is
// left untouched on 1.
static KxResult InfoTestClass(XObject self, const GUID *cls, int32_t *index) {
  LoadJob *job = JobOf(self);
  for (uint32_t i = 0; i < job->classes.count; i++) {
    if (GUIDCompare((const GUID *)job->classes.elements[i], cls) == 0) {
      if (index)
        *index = (int32_t)i;
      return 0;
    }
  }
  return 1;
}

// Keeps the caller's pointer, not a copy of the GUID; it must stay valid until Recognise replaces
// it with the pointer from GUIDClassPtr. The flag is what tells Recognise not to fall back on the
// server's class list.
static KxResult InfoSetClass(XObject self, const GUID *cls) {
  LoadJob *job = JobOf(self);
  job->targetClass = cls;
  job->setFlags |= LOADERINFO_SET_CLASS;
  return 0;
}

static KxResult InfoSetFlags(XObject self, int32_t value) {
  LoadJob *job = JobOf(self);
  job->flags = value;
  job->setFlags |= LOADERINFO_SET_FLAGS;
  return 0;
}

static KxResult InfoSetFormat(XObject self, const char *name) {
  // Setting the string may raise, and the caller expects a code, so a raise is turned into the
  // return value here.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  LoadJob *job = JobOf(self);
  DStringSet(&job->format, name ? name : "");
  job->setFlags |= LOADERINFO_SET_FORMAT;
  CkptEnd();
  return 0;
}

// Slots 0 to 2 are left to the object system. The order of the others is the interface: callers
// reach methods by index, so an entry moved here breaks them without a compile error.
static XCOMMethod gLoadInfoMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)InfoTestClass, (XCOMMethod)InfoSetClass,
    (XCOMMethod)InfoSetFlags,  (XCOMMethod)InfoSetFormat,
};

/* Interfaces the object does not list: the monitor, the target object, or
** a target object made now by a load target. */
static XObject InfoContainer(void *data, const GUID *iid) {
  LoadJob *job = (LoadJob *)data;
  if (!job || !iid)
    return NULL;
  if (GUIDCompare(iid, &kMonitorIID) == 0)
    return XObjectAddRef(job->monitor);
  // Once there is a target object it alone answers, even when it lacks iid; no second target is
  // made for the same job. The first target interface a loader asks for therefore settles the
  // target until ResetJob.
  if (job->targetObject)
    return XObjectQuery(job->targetObject, iid);
  LoadTarget *target = TargetFor(iid);
  XObject object = target && target->create ? target->create(NULL) : NULL;
  if (!object) {
    DBLprintf(2, "Load target ifc not found: %s\n", GUIDGetName(iid));
    return NULL;
  }
  // The job owns the created reference, released by ResetJob or FreeJob; the caller gets a
  // separate one from the query.
  job->targetObject = object;
  job->targetObjectClass = target->cls;
  return XObjectQuery(object, iid);
}

/* ---- Old-style loaders ---------------------------------------------------------- */

static void FreeClassArray(void *array, size_t size) { FreeHeap(array, size); }

/* The old record of the current job, its class array armed to be freed. */
static LoadJob *OldRecord(OldLoadInfo *record, XObject monitor) {
  // The caller must have its checkpoint open, because the class array is armed in it. The array,
  // and so record->classes, is valid until the caller's CkptEnd. fileName and format are borrowed
  // from the job's strings.
  LoadJob *job = CurrentJob();
  if (!job)
    CkptRecover(KXe_FAILED);
  // One slot more than there are classes: 2 classes give 3 slots, and an empty list still gives an
  // array of 1. The loop below fills the first count slots.
  size_t size = (job->classes.count + 1) * sizeof(const GUID *);
  const GUID **classes = (const GUID **)StdAlloc(size);
  CkptArm2PS(1, FreeClassArray, classes, size);
  for (uint32_t i = 0; i < job->classes.count; i++)
    classes[i] = (const GUID *)job->classes.elements[i];
  memset(record, 0, sizeof *record);
  record->file = DStringString(&job->fileName);
  record->classes = classes;
  record->monitor = monitor;
  record->options = job->options;
  if (job->setFlags & LOADERINFO_SET_FORMAT)
    record->format = DStringString(&job->format);
  return job;
}

static KxResult OldRecognise(XObject self, const char *file, XObject loadInfo) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  OldLoadInfo record;
  // The monitor is read with its own null test because the argument is evaluated before OldRecord
  // can raise for a missing job.
  LoadJob *job = OldRecord(&record, CurrentJob() ? CurrentJob()->monitor : NULL);
  XObject old = XTransOther(self);
  KxResult code = XCOM_METHOD(old, 3, OldLoaderRecogniseFunc)(old, &record);
  // An old loader may report success without naming a class; that counts as not recognised, so the
  // scan goes on to the next loader.
  if (code >= 0 && !record.targetClass)
    code = KXe_NOTFOUND;
  if (code >= 0) {
    job->targetClass = record.targetClass;
    job->setFlags |= LOADERINFO_SET_CLASS;
    if (record.flagA || record.flagB) {
      // flagB outranks flagA: flagA alone gives 1, flagB alone or both give 2. With neither set,
      // the job's flags stay marked as unset.
      job->flags = record.flagB ? 2 : 1;
      job->setFlags |= LOADERINFO_SET_FLAGS;
    }
    if (record.format) {
      DStringSet(&job->format, record.format);
      job->setFlags |= LOADERINFO_SET_FORMAT;
    }
    // ResetJob cleared job->options before this call in a scan, so a value here comes from this
    // loader. It is handed to the target's create and kept in the job for finish and for the
    // loader's clean-up.
    if (record.options) {
      LoadTarget *alternate = TargetOfAlternate(record.targetClass);
      if (alternate) {
        job->targetObjectClass = alternate->cls;
        // Looked up again by class, since TargetFor returns the first matching target, which may
        // be defined earlier than the one that named the alternate. The old target object is
        // released before the new one takes its place.
        LoadTarget *target = TargetFor(alternate->cls);
        if (target && target->create) {
          XObjectRelease(job->targetObject);
          job->targetObject = target->create(record.options);
        }
      }
      job->options = record.options;
    }
  }
  CkptEnd();
  return code;
}

static KxResult OldInstance(XObject self, XObject loadInfo, XObject monitor, XObject *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  OldLoadInfo record;
  OldRecord(&record, monitor);
  XObject old = XTransOther(self);
  KxResult code = XCOM_METHOD(old, 4, OldLoaderInstanceFunc)(old, &record, out);
  CkptEnd();
  return code;
}

static KxResult OldLoadObject(XObject self, XObject loadInfo, XObject monitor, XObject object) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  OldLoadInfo record;
  LoadJob *job = OldRecord(&record, monitor);
  XObject old = XTransOther(self);
  KxResult code = XCOM_METHOD(old, 5, OldLoaderLoadObjectFunc)(old, &record, object);
  // targetObjectClass was set during recognition or by InfoContainer. finish runs whatever code
  // the loader returned, but is skipped when the loader raised, as control has then left for the
  // branch at the top.
  LoadTarget *target = job->targetObjectClass ? TargetFor(job->targetObjectClass) : NULL;
  if (target && target->finish)
    target->finish(job->targetObject, job->options);
  CkptEnd();
  return code;
}

// Runs as an armed clean-up through CleanupArm, where there is no caller to take a code, so a
// raise is swallowed. It rebuilds the record from CurrentJob, hence the job must still be on the
// stack at this point.
static void OldCleanup(XObject self) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  OldLoadInfo record;
  LoadJob *job = OldRecord(&record, CurrentJob() ? CurrentJob()->monitor : NULL);
  XObject old = XTransOther(self);
  XCOM_METHOD(old, 6, OldLoaderCleanupFunc)(old, &record, job->options);
  CkptEnd();
}

// Needs no record and no current job, unlike its neighbours, because LoaderReadOptions calls it
// outside a load.
static KxResult OldOptions(XObject self, XObject *out) {
  XObject old = XTransOther(self);
  return XCOM_METHOD(old, 7, OldLoaderOptionsFunc)(old, out);
}

// Same slot order as loader2: 3 recognise, 4 instance, 5 load object, 6 clean-up, 7 options.
// Recognise and the Loader functions call by these numbers without knowing whether the loader is
// old-style.
static XCOMMethod gOldLoaderMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)OldRecognise, (XCOMMethod)OldInstance, (XCOMMethod)OldLoadObject,
    (XCOMMethod)OldCleanup,   (XCOMMethod)OldOptions,
};

void HostDefineLoaderTypes(void) {
  // The type must exist before LoaderFindAny allocates its information object. InfoContainer
  // serves requests for interfaces other than the one added here.
  XCOMDefineObject(LOADERINFO_TYPE, NULL);
  XCOMAddInterface(LOADERINFO_TYPE, &kLoadInfoIID, gLoadInfoMethods);
  XCOMSetContainer(LOADERINFO_TYPE, InfoContainer);
  /* Old loaders are presented as loader2. */
  XCOMAddTranslator(&kOldLoaderIID, &kLoader2IID, gOldLoaderMethods, XCOM_TRANS_EQUIVALENT);
}

/* ---- The search ------------------------------------------------------------------ */

/* The job and what the scan learned. */
typedef struct Search {
  LoadJob *job;
  int32_t tried; /* loaders asked to recognise the file */
} Search;

static int32_t InJob(void *data, const GUID *cls) {
  LoadJob *job = (LoadJob *)data;
  for (uint32_t i = 0; i < job->classes.count; i++)
    if (GUIDCompare((const GUID *)job->classes.elements[i], cls) == 0)
      return 1;
  return 0;
}

// The filter for HostListTScan. It runs before an instance is made for a server without one, so
// loaders for other classes are not instantiated.
static int32_t ListsWantedClass(void *data, Server *server) {
  LoadJob *job = ((Search *)data)->job;
  return HostClassWords(ServerGetInfoTag(server, "loader.classList"), InJob, job, NULL);
}

static int32_t FirstClass(void *data, const GUID *cls) {
  *(const GUID **)data = cls;
  return 1;
}

/* The one class a loader's list names, or null when it names none or more. */
static const GUID *OnlyClass(Server *server) {
  const GUID *cls = NULL;
  int32_t words = 0;
  const char *list = ServerGetInfoTag(server, "loader.classList");
  // The first pass only counts. A list naming one class goes on to the second pass, which fetches
  // it; with two names the choice would be ambiguous, so the result is null.
  HostClassWords(list, NULL, NULL, &words);
  if (words != 1)
    return NULL;
  HostClassWords(list, FirstClass, &cls, NULL);
  return cls;
}

static void LeaveLoaderLock(void *unused) { MTLeaveCS(gHost.loaderLock); }

// Reaches OldCleanup for a translated old-style loader.
static void CleanupArm(void *ifc) {
  XObject loader = (XObject)ifc;
  XCOM_METHOD(loader, 6, LoaderCleanupFunc)(loader);
}

/* Resets what one loader's recognise may set in the job. */
static void ResetJob(LoadJob *job) {
  // Without this, a loader that sets only some fields would inherit the class, format or target
  // object of the loader asked before it. setFlags must be cleared too, since it decides which
  // fields count as set.
  XObjectRelease(job->targetObject);
  job->targetObject = NULL;
  job->targetObjectClass = NULL;
  job->targetClass = NULL;
  job->flags = 0;
  job->options = NULL;
  job->setFlags = 0;
  DStringClear(&job->format);
}

/* The scan callback: one loader's recognise, then the client callback. */
static int32_t Recognise(void *data, Server *server, XObject instance) {
  Search *search = (Search *)data;
  LoadJob *job = search->job;
  volatile int32_t answer = HOSTLIST_GO;
  if (CKPT_BEGIN()) {
    // The interface is about to be released or already is, so the job must not offer it to
    // LoaderLoadObject any longer.
    job->loaderIfc = NULL;
    CkptPropagate();
    return HOSTLIST_STOP;
  }
  // Counted before the loader is called, so a loader that fails still shows that the class had a
  // candidate; LoaderFindAny reports KXe_NOTFOUND when this stays 0.
  search->tried++;
  XObject ifc = XObjectMorph(instance, &kLoader2IID);
  CkptArm1(1, HostReleaseArm, ifc);
  const char *safe = ServerGetInfoTag(server, "loader.threadsafe");
  // Only a tag starting with exactly "Yes" avoids the lock; "yes" or a missing tag takes it. The
  // lock is held until CkptEnd, thus through the client callback and the loading done in it, not
  // just through recognition.
  if (!safe || strncmp(safe, "Yes", 3) != 0) {
    CkptArm1(1, LeaveLoaderLock, NULL);
    MTEnterCS(gHost.loaderLock);
  }
  ResetJob(job);
  const char *file = DStringString(&job->fileName);
  int32_t start = 0;
  if (gHost.scanLog) {
    DBSprintf_SkipDBtest(NULL, "DTBFileScanLog -   Testing file \"%s\" with server %s...", file,
                         ServerName(server));
    start = MSRuntime();
  }
  KxResult result = XCOM_METHOD(ifc, 3, LoaderRecogniseFunc)(ifc, file, job->loadInfo);
  if (gHost.scanLog)
    DBSprintf_SkipDBtest(NULL, "   %s; recognize took %d ms\n", result >= 0 ? "Matched" : "Failed",
                         (int)(MSRuntime() - start));
  /* From here on the loader's clean-up runs however the job ends. */
  CkptArm1(1, CleanupArm, ifc);
  if (result >= 0) {
    // A class set by the loader must be one GUIDClassPtr knows. If none was set, the server's list
    // must name exactly one: a list of A gives A, a list of A and B turns the match into
    // KXe_ALREADYSET.
    if (job->setFlags & LOADERINFO_SET_CLASS) {
      const GUID *cls = GUIDClassPtr(job->targetClass);
      if (cls)
        job->targetClass = cls;
      else
        result = HOST_E_RANGE;
    } else {
      job->targetClass = OnlyClass(server);
      if (!job->targetClass)
        result = KXe_ALREADYSET;
    }
  }
  if (result >= 0 && !(job->setFlags & LOADERINFO_SET_FORMAT))
    DStringSet(&job->format, ServerName(server));
  // answer stays HOSTLIST_GO here, so the next loader is asked. If all fail, the code of the last
  // one asked remains in job->result.
  if (result < 0) {
    job->result = result;
  } else {
    // Set before the callback because LoaderLoadObject, LoaderLoadData and LoaderFormat read them
    // from the current job.
    job->loaderServer = server;
    job->loaderIfc = ifc;
    if (gHost.scanLog) {
      DBSprintf_SkipDBtest(NULL, "DTBFileScanLog -   Tripping client callback for recognized file \"%s\"...",
                           file);
      start = MSRuntime();
    }
    KxResult code = job->callback ? job->callback(job->data, job) : 0;
    if (gHost.scanLog)
      DBSprintf_SkipDBtest(NULL, "   Callback took %d ms\n", (int)(MSRuntime() - start));
    // The callback's code replaces whatever LoaderLoadObject or LoaderLoadData stored, so a
    // callback must return a load failure itself to have it reported. Both answers end the scan;
    // success also moves this loader to the front.
    job->result = code;
    answer = code < 0 ? HOSTLIST_STOP : HOSTLIST_FRONT;
  }
  CkptEnd();
  // Cleared after CkptEnd, because the loader's own clean-up still runs inside it and the
  // reference is released there.
  job->loaderIfc = NULL;
  return answer;
}

static void PopJob(void *stack) { ((LoadStack *)stack)->count--; }

static void FreeJob(void *data) {
  LoadJob *job = (LoadJob *)data;
  XObjectRelease(job->targetObject);
  XObjectRelease(job->loadInfo);
  OrdFree(&job->classes);
  DStringFree(&job->fileName);
  DStringFree(&job->format);
}

// Returns 1 when a loader recognised the file and the callback did not fail, else 0. Raises from
// loaders or the callback pass on to the caller after the job has been popped and freed.
int32_t LoaderFindAny(const char *fileName, const char *const *classes, LoaderClientFunc callback,
                      void *data, XObject monitor) {
  if (!HostUp() || !fileName)
    return 0;
  LoadJob job;
  // FreeJob is armed before the fields are filled, so it must find null pointers and empty strings
  // in a job that a raise left half built.
  memset(&job, 0, sizeof job);
  Search search = {&job, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeJob, &job);
  job.callback = callback;
  job.data = data;
  job.monitor = monitor;
  for (int i = 0; classes && classes[i]; i++) {
    // Unknown class names are logged and skipped. If no name is known, InJob accepts no class, no
    // loader is tried and the result is KXe_NOTFOUND.
    const GUID *cls = GUIDClass(classes[i]);
    if (cls)
      OrdAppend(&job.classes, (void *)cls);
    else
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "plug", (int)__LINE__, "Loading, no class:", classes[i]);
  }
  FileStringToLocalDS(fileName, &job.fileName);
  // The object's data is the address of this local job, so it must not be used once this call has
  // returned.
  job.loadInfo = XObjectAllocate(LOADERINFO_TYPE, &job, NULL);

  LoadStack *stack = Stack();
  if (!stack)
    DB_CHECK_FAILED("plug", KXe_FAILED, "loading on a thread the thread layer does not know", "");
  // Eight loads may be active on a thread; the ninth raises before it is stored. This also ends
  // the recursion of a file that names itself.
  if (stack->count >= LOAD_STACK_DEPTH)
    DB_CHECK_FAILED("plug", KXe_CKPTOVERFLOW, "loads nested too deep:", fileName);
  // Pushed before the scan, since old-style loaders and the client callback find their job through
  // CurrentJob.
  stack->jobs[stack->count++] = &job;
  CkptArm1(1, PopJob, stack);

  HostListTScan(ThreadLoaders(), ListsWantedClass, Recognise, &search);
  if (search.tried == 0)
    job.result = KXe_NOTFOUND; /* no loader lists a wanted class */
  int32_t found = job.result >= 0;
  CkptEnd();
  return found;
}

int32_t LoaderFind(const char *fileName, const char *className, LoaderClientFunc callback,
                   void *data, XObject monitor) {
  const char *classes[2] = {className, NULL};
  return LoaderFindAny(fileName, classes, callback, data, monitor);
}

/* ---- The current job ----------------------------------------------------------------- */

XObject LoaderLoadObject(void) {
  LoadJob *job = CurrentJob();
  if (!job || !job->loaderIfc)
    return NULL;
  XObject object = NULL;
  job->result = XCOM_METHOD(job->loaderIfc, 4, LoaderInstanceFunc)(job->loaderIfc, job->loadInfo,
                                                                     job->monitor, &object);
  if (job->result < 0) {
    // A loader may have stored an object before failing; it is released here, so the caller gets
    // either a complete object with its reference or null.
    XObjectRelease(object);
    return NULL;
  }
  return object;
}

KxResult LoaderLoadData(XObject object) {
  LoadJob *job = CurrentJob();
  if (!job || !job->loaderIfc)
    return KXe_FAILED;
  job->result = XCOM_METHOD(job->loaderIfc, 5, LoaderLoadObjectFunc)(job->loaderIfc, job->loadInfo,
                                                                       job->monitor, object);
  return job->result;
}

// During the callback this is the format set by the loader or, failing that, the server's name.
// The text belongs to the job or the server, so copy it if it must outlast the load.
const char *LoaderFormat(void) {
  LoadJob *job = CurrentJob();
  if (!job)
    return NULL;
  if (DStringLength(&job->format) > 0)
    return DStringString(&job->format);
  return job->loaderServer ? ServerName(job->loaderServer) : NULL;
}

// The interface is borrowed: no reference is added, and Recognise releases its own after the
// callback.
XObject LoaderLoadCurrent(void) {
  LoadJob *job = CurrentJob();
  return job ? job->loaderIfc : NULL;
}

XObject LoaderReadOptions(const char *name, BlkRead stream) {
  if (!HostUp() || !name)
    return NULL;
  // Volatile because it changes after CKPT_BEGIN and is read in the recovery branch; otherwise
  // that branch could see a stale value and leak the object.
  volatile XObject options = NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(options);
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject instance = HostListLookup(ThreadLoaders(), name, 1);
  if (!instance)
    CkptRecover(KXe_NOTFOUND);
  XObject ifc = XObjectMorph(instance, &kLoader2IID);
  CkptArm1(1, HostReleaseArm, ifc);
  XObject made = NULL;
  KxResult code = XCOM_METHOD(ifc, 7, LoaderOptionsFunc)(ifc, &made);
  // Stored before the code is tested, so an object made by a loader that then reports failure is
  // released by the recovery branch.
  options = made;
  if (code < 0 || !options)
    CkptRecover(code < 0 ? code : KXe_NOTFOUND);
  // Options without this interface are returned as the loader made them, and stream is not read.
  XObject reader = XObjectQuery(options, &kValueStreamIID);
  if (reader) {
    CkptArm1(1, HostReleaseArm, reader);
    code = XCOM_METHOD(reader, 4, ValueStreamFunc)(reader, stream);
    if (code < 0)
      CkptRecover(code);
  }
  CkptEnd();
  return options;
}

/* ---- Savers ------------------------------------------------------------------------- */

/* Stores code in the message unless it holds a failure already. */
static void TellMessage(XObject message, KxResult code) {
  XObject ifc = XObjectQuery(message, &kMessageIID);
  if (!ifc)
    return;
  // The first failure is kept, so a more precise code already set by the saver is not overwritten
  // by the general one.
  if (XCOM_METHOD(ifc, 3, MessageCodeFunc)(ifc) >= 0)
    XCOM_METHOD(ifc, 4, MessageSetCodeFunc)(ifc, code);
  XObjectRelease(ifc);
}

// Brings returned codes and raises, such as an unknown format, to one form, so SaverVerify has a
// single value to judge.
static KxResult Verify(const char *format, XObject object, XObject message) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Server *server = format ? HostLookupServer("saver", format, 1) : NULL;
  if (!server)
    CkptRecover(KXe_NOTFOUND);
  XObject saver = ServerAllocateIfc(server, &kSaverIID);
  CkptArm1(1, HostReleaseArm, saver);
  KxResult code = XCOM_METHOD(saver, 3, SaverVerifyFunc)(saver, object, message);
  CkptEnd();
  return code;
}

int32_t SaverVerify(const char *format, XObject object, XObject message) {
  if (!HostUp())
    return 0;
  KxResult code = Verify(format, object, message);
  // A saver that does not implement verification does not veto the save.
  if (code >= 0 || code == KXe_NOTIMPL)
    return 1;
  if (message)
    TellMessage(message, code);
  else
    CkptRecover(code);
  return 0;
}

// Judge success by the return value: *code starts at 0 and is still 0 when HostUp fails or when a
// raise leaves this function.
int32_t SaverSave(const char *fileName, const char *format, XObject object, XObject monitor,
                  KxResult *code) {
  if (code)
    *code = 0;
  if (!HostUp())
    return 0;
  Server *server = (format && fileName) ? HostLookupServer("saver", format, 1) : NULL;
  if (!server) {
    if (code)
      *code = KXe_NOTFOUND;
    return 0;
  }
  DString local;
  DStringInit(&local);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &local);
  FileStringToLocalDS(fileName, &local);
  HostEventText(HOST_EVENT_SAVING, fileName);
  XObject saver = ServerAllocateIfc(server, &kSaverIID);
  CkptArm1(1, HostReleaseArm, saver);
  // The saver gets the local form of the name, while both events carry the name as the caller gave
  // it. The saved event is sent also when result is a failure code, but not after a raise.
  KxResult result = XCOM_METHOD(saver, 4, SaverSaveFunc)(saver, object, DStringString(&local), monitor);
  HostEventText(HOST_EVENT_SAVED, fileName);
  CkptEnd();
  if (code)
    *code = result;
  return result >= 0;
}

// Gives 1 when the tag exists and does not begin with 0; an unknown format or a missing tag gives
// 0.
int32_t SaverForceOverwrite(const char *format) {
  Server *server = format ? HostLookupServer("saver", format, 1) : NULL;
  const char *value = server ? ServerGetInfoTag(server, "saver.overwrite") : NULL;
  return (value && value[0] != '0') ? 1 : 0;
}

/* The n-th saver of the class (n < 0: none), and the count of them through count. */
static Server *NthSaver(const char *className, int32_t n, int32_t *count, const char *named) {
  // seen counts matching savers before the found one. With savers A, B and C of the class, n = 1
  // finds B; n = -1 without a name finds none and counts 3; n = -1 with the name C finds C and
  // leaves 2.
  int32_t seen = 0;
  Server *found = NULL;
  const GUID *cls = (HostUp() && className) ? GUIDClass(className) : NULL;
  if (cls) {
    int32_t total = HostNumServers("saver");
    for (int32_t i = 0; i < total && !found; i++) {
      Server *server = ServerByIndex("saver", i);
      const char *out = server ? ServerGetInfoTag(server, "saver.outClass") : NULL;
      if (!out || GUIDCompare(GUIDClass(out), cls) != 0)
        continue;
      if (seen == n || (named && strcmp(ServerName(server), named) == 0))
        found = server;
      else
        seen++;
    }
  }
  if (count)
    *count = seen;
  return found;
}

int32_t SaverNumFormats(const char *className) {
  int32_t count = 0;
  NthSaver(className, -1, &count, NULL);
  return count;
}

const char *SaverFormatName(const char *className, int32_t n) {
  return n < 0 ? NULL : ServerName(NthSaver(className, n, NULL, NULL));
}

const char *SaverFormatUserName(const char *className, int32_t n) {
  return n < 0 ? NULL : ServerUserName(NthSaver(className, n, NULL, NULL));
}

// The inverse of SaverFormatName: the index is the number of matching savers passed before the
// name. The comparison is case-sensitive, and -1 means no saver of this class has that name.
int32_t SaverFormatIndex(const char *className, const char *format) {
  int32_t index = 0;
  if (!format || !NthSaver(className, -1, &index, format))
    return -1;
  return index;
}
