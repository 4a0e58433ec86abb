/*
** File references and virtual devices (unit afile).
**
** A reference keeps its path split into components (the deepest existing
** folder, then one name per component) and resolves it lazily by walking
** the components through virtual devices: the disk device ("fileDev", the
** built-in server "$file") for folders on disk, plug-in devices of class
** "virtualdevice" for files that open as folders.  Quick resolution (for
** type, mode, name, size and date) stops at the last file inside a plug-in
** device; full resolution (for scans and FileRefResolve) extracts it and
** offers it to the devices too.
**
** The host list of the devices is shared by every thread that resolves a
** reference, so its use is serialised by one recursive lock; the record of
** the files this process extracted lives under the same lock.
**
** Extraction paths lie below the "temp" system path; every name in them is
** escaped, the folder is checked (links resolved) to lie inside "temp",
** and the file is made exclusively without following a link before the
** device writes it, so an entry's name can neither leave the folder nor
** reuse a file planted there.
*/
#include "brevik/fileref.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/hash.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/opalfile.h"
#include "brevik/ord.h"
#include "brevik/plug.h"
#include "brevik/port.h"
#include "brevik/syspath.h"
#include "brevik/sysinfo.h"
#include "brevik/value.h"
#include "afile/afilestate.h"
#include "parlo/compare.h"

#define M(f) (XCOMMethod)(f)

const GUID kAFileVDevIID = {0x60B61E9D, 0x17F3, 0x4068,
                            {0x85, 0xC2, 0x37, 0x99, 0xA7, 0x3F, 0x5D, 0x95}};
const GUID kAFileRefIID = {0xA18B9A9D, 0x6623, 0x4463,
                           {0xB6, 0xAF, 0x46, 0x97, 0x71, 0xB4, 0x14, 0x85}};
const GUID kAFileVisitorIID = {0xC8FCAD70, 0xDDDF, 0x499E,
                               {0xA0, 0x3B, 0xA0, 0x8B, 0x90, 0x6D, 0x3E, 0x53}};

static const char kDiskType[] = "fileDev";
static const char kRefType[] = "exFileRef";

/* Resolution states (flags bits 0-1) and the other flags. */
#define STATE_MASK    3u
#define STATE_NONE    0u /* not resolved */
#define STATE_EARLY   1u /* stopped at a file inside a plug-in device */
#define STATE_DONE    2u /* every component walked, with a device */
#define STATE_FAILED  3u /* no device holds the path */
#define FLAG_INPLUGIN 4u /* the device is a plug-in device opened for a file */
#define FLAG_PLAIN    8u /* never opens plug-in devices */

typedef struct FileRefChildren {
  Ord files;     /* FileRef *, one reference each, scan order */
  Ord folders;   /* FileRef *, one reference each, scan order */
  Ord sorted[3]; /* copies of files for orders 1 to 3 (no references) */
  int32_t scanned;
  int32_t time;  /* MSRuntime of the last scan */
} FileRefChildren;

struct FileRef {
  Ord components; /* char *, owned */
  char *path;
  XObject device; /* virtualdevice interface, one reference; or null */
  DString resolved;
  DString sizeText;
  FileRefChildren *children;
  volatile int32_t refCount;
  uint32_t flags;
};

/* The device host list and the extraction record, under gDeviceLock. */
static MTCriticalSection gDeviceLock;
static HostList *gDeviceList;
static StrHash *gExtracted; /* paths this process extracted (values unused) */
static int32_t gListenerKey;

static void LockDevices(void) { MTEnterCS(gDeviceLock); }
static void UnlockDevices(void) { MTLeaveCS(gDeviceLock); }

/* ---- Device calls ------------------------------------------------------------- */

static KxResult DevOpen(XObject dev, const char *path) {
  return XCOM_METHOD(dev, VDEV_SLOT_OPEN, VDevOpenFunc)(dev, path);
}

static KxResult DevSelect(XObject dev, const char *sub, FileRef *ref) {
  return XCOM_METHOD(dev, VDEV_SLOT_SELECT, VDevSelectFunc)(dev, sub, ref);
}

static int32_t DevType(XObject dev) {
  int32_t type = 0;
  if (XCOM_METHOD(dev, VDEV_SLOT_TYPE, VDevTypeFunc)(dev, &type) < 0)
    return 0;
  return type;
}

static double DevSize(XObject dev) {
  double size = -1.0;
  if (XCOM_METHOD(dev, VDEV_SLOT_SIZE, VDevSizeFunc)(dev, &size) < 0)
    return -1.0;
  return size;
}

/* DStringRead2's reader over a device's text slot (extra: the slot). */
static KxResult ReadSlot(void *dev, void *slot, char *buffer, int32_t length) {
  XObject d = (XObject)dev;
  return XCOM_METHOD(d, (int32_t)(intptr_t)slot, VDevTextFunc)(d, buffer, length);
}

/* A text slot (name or date) into out, the buffer growing while the device
** answers 0x8000001e; 1, or 0 (out cleared) when it fails.  Raises out of
** memory. */
static int ReadDevText(XObject dev, int32_t slot, DString *out) {
  KxResult rc = DStringRead2(out, ReadSlot, dev, (void *)(intptr_t)slot, 0);
  if (rc == KXe_OUTOFMEMORY)
    CkptRecover(rc);
  if (rc >= 0)
    return 1;
  DStringClear(out);
  return 0;
}

/* ---- The disk device ---------------------------------------------------------- */

typedef struct DiskDevice {
  DString root;
  DString sub;
  DString full;
  DString entryName;
  DString entryPath;
  OPAL_FileAttr selection;
  OPAL_FileAttr entry;
  XObject visitor; /* during a scan */
  KxResult visitFailure;
} DiskDevice;

static void DiskFree(DiskDevice *d) {
  DStringFree(&d->root);
  DStringFree(&d->sub);
  DStringFree(&d->full);
  DStringFree(&d->entryName);
  DStringFree(&d->entryPath);
  XObjectRelease(d->visitor);
  FreeHeap(d, sizeof *d);
}

static void DiskRef(void *data, int32_t first) {
  if (!first && data)
    DiskFree((DiskDevice *)data);
}

static DiskDevice *Disk(XObject self) { return (DiskDevice *)((XCOMInstance *)self->instance)->data; }

static KxResult DiskSelect(XObject self, const char *sub, FileRef *ref) {
  (void)ref;
  DiskDevice *d = Disk(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  DStringSet(&d->sub, sub ? sub : "");
  DStringSet(&d->full, DStringString(&d->root));
  const char *p = DStringString(&d->sub);
  DString piece;
  DStringInit(&piece);
  CkptArm1(1, DStringFreeArm, &piece);
  while (*p) {
    const char *end = strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n == 0)
      DB_CHECK_FAILED(AFILE_UNIT, KXe_BADARG, "empty piece of a sub-path:", DStringString(&d->sub));
    DStringSet(&piece, "");
    DStringAppendN(&piece, p, (int32_t)n);
    if (FilePathComposeDS(&d->full, DStringString(&piece), DStringString(&d->full)) < 0)
      CkptRecover(KXe_FAILED);
    p += n;
    if (*p == '/') {
      p++;
      if (!*p)
        DB_CHECK_FAILED(AFILE_UNIT, KXe_BADARG, "empty piece of a sub-path:", DStringString(&d->sub));
    }
  }
  memset(&d->selection, 0, sizeof d->selection);
  d->selection.size = -1.0;
  KxResult rc = KXe_NOTFOUND;
  if (OPAL_FileGetAttr(DStringString(&d->full), &d->selection) &&
      (d->selection.type == 1 || d->selection.type == 2))
    rc = 0;
  CkptEnd();
  return rc;
}

static KxResult DiskOpen(XObject self, const char *path) {
  DiskDevice *d = Disk(self);
  if (!path || FileTestType(path) != 2)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  DStringSet(&d->root, path);
  CkptEnd();
  return DiskSelect(self, "", NULL);
}

static KxResult DiskExtract(XObject self, const char *path) {
  (void)self;
  (void)path;
  return KXe_NOTIMPL;
}

/* One entry of a scan: made current, then the visitor runs.  A failure
** (of the visitor, or out of memory here) is kept and ends the scan, which
** OPAL_FileScanDir does when its callback raises. */
static void DiskScanEntry(void *user, const char *path, const OPAL_FileAttr *attr) {
  DiskDevice *d = (DiskDevice *)user;
  if (CKPT_BEGIN()) {
    KxResult code = KXe_FAILED;
    CkptSuckCode(&code);
    d->visitFailure = code;
    CkptThrow(code);
    return;
  }
  const char *slash = strrchr(path, '/');
  DStringSet(&d->entryName, slash ? slash + 1 : path);
  d->entry = *attr;
  KxResult rc = XCOM_METHOD(d->visitor, 3, VisitorEvaluateFunc)(d->visitor);
  if (rc < 0)
    CkptThrow(rc);
  CkptEnd();
}

static KxResult DiskScan(XObject self, XObject visitor) {
  DiskDevice *d = Disk(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v = XObjectMorph(visitor, &kAFileVisitorIID);
  XObjectRelease(d->visitor);
  d->visitor = v;
  d->visitFailure = 0;
  OPAL_FileScanDir(DStringString(&d->full), DiskScanEntry, d);
  XObjectRelease(d->visitor);
  d->visitor = NULL;
  KxResult rc = d->visitFailure;
  CkptEnd();
  return rc;
}

static const OPAL_FileAttr *DiskCurrent(DiskDevice *d) { return d->visitor ? &d->entry : &d->selection; }

static KxResult DiskType(XObject self, int32_t *out) {
  *out = DiskCurrent(Disk(self))->type;
  return 0;
}

static KxResult DiskSize(XObject self, double *out) {
  *out = DiskCurrent(Disk(self))->size;
  return 0;
}

/* The path of the current entry: the scan entry's below the selection. */
static const char *DiskCurrentPath(DiskDevice *d) {
  if (!d->visitor)
    return DStringString(&d->full);
  FilePathComposeDS(&d->entryPath, DStringString(&d->entryName), DStringString(&d->full));
  return DStringString(&d->entryPath);
}

/* The display name (mode 0) or the date (mode 1) of the current entry;
** during a scan the name is the entry's own. */
static KxResult DiskText(XObject self, int32_t mode, char *buffer, int32_t length) {
  DiskDevice *d = Disk(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  DString text;
  DStringInit(&text);
  CkptArm1(1, DStringFreeArm, &text);
  if (mode == 0 && d->visitor)
    DStringSet(&text, DStringString(&d->entryName));
  else
    OPAL_FileStringAttr(DiskCurrentPath(d), DiskCurrent(d), &text, mode);
  KxResult rc = DStringGetRC(&text, buffer, length);
  CkptEnd();
  return rc;
}

static KxResult DiskName(XObject self, char *buffer, int32_t length) {
  return DiskText(self, 0, buffer, length);
}

static KxResult DiskDate(XObject self, char *buffer, int32_t length) {
  return DiskText(self, 1, buffer, length);
}

static XCOMMethod gDiskMethods[] = {nullptr,        nullptr,         nullptr,        M(DiskOpen),
                                    M(DiskSelect),  M(DiskExtract),  M(DiskScan),    M(DiskType),
                                    M(DiskName),    M(DiskDate),     M(DiskSize)};

/* A new disk device (its virtualdevice interface, one reference).  Raises. */
static XObject NewDiskDevice(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  DiskDevice *d = (DiskDevice *)StdAlloc(sizeof *d);
  CkptArm2PS(0, StdFreeArm, d, sizeof *d);
  d->selection.size = -1.0;
  XObject dev = XObjectAllocate(kDiskType, d, &kAFileVDevIID);
  if (!dev)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return dev;
}

/* The allocate function of the built-in server "$file". */
static XObject DiskAlloc(void *data, Server *server) {
  (void)data;
  (void)server;
  return NewDiskDevice();
}

/* ---- Records ------------------------------------------------------------------ */

static void FreeChildren(FileRefChildren *c);

static void ReleaseDevice(FileRef *ref) {
  XObjectRelease(ref->device);
  ref->device = NULL;
  ref->flags &= ~FLAG_INPLUGIN;
}

static void FreeRecord(FileRef *ref) {
  OrdFreeAll(&ref->components, StringFreeArm);
  StringFree(ref->path);
  ReleaseDevice(ref);
  DStringFree(&ref->resolved);
  DStringFree(&ref->sizeText);
  FreeChildren(ref->children);
  FreeHeap(ref, sizeof *ref);
}

static void FreeRecordArm(void *ref) { FreeRecord((FileRef *)ref); }

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

FileRef *FileRefAddRef(FileRef *ref) {
  if (ref)
    __atomic_add_fetch(&ref->refCount, 1, __ATOMIC_ACQ_REL);
  return ref;
}

void FileRefDestroy(FileRef *ref) {
  if (ref && __atomic_sub_fetch(&ref->refCount, 1, __ATOMIC_ACQ_REL) == 0)
    FreeRecord(ref);
}

static void DestroyArm(void *ref) { FileRefDestroy((FileRef *)ref); }

static void DropAll(Ord *refs) {
  while (refs->count)
    FileRefDestroy((FileRef *)OrdPop(refs));
  OrdFree(refs);
}

static void ClearChildren(FileRefChildren *c) {
  DropAll(&c->files);
  DropAll(&c->folders);
  for (Ord &sorted : c->sorted)
    OrdFree(&sorted);
  c->scanned = 0;
  c->time = 0;
}

static void FreeChildren(FileRefChildren *c) {
  if (!c)
    return;
  ClearChildren(c);
  FreeHeap(c, sizeof *c);
}

static void FreeNamesArm(void *names) { OrdFreeAll((Ord *)names, StringFreeArm); }

/*
** The components of path: the deepest existing folder (or the text left
** when no folder part remains), then the names below it in order.  Raises.
*/
static void SplitComponents(FileRef *ref, const char *path) {
  DString rest, name, folder;
  DStringInit(&rest);
  DStringInit(&name);
  DStringInit(&folder);
  Ord names; /* in reverse order */
  OrdInit(&names);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &rest);
  CkptArm1(1, DStringFreeArm, &name);
  CkptArm1(1, DStringFreeArm, &folder);
  CkptArm1(1, FreeNamesArm, &names);
  DStringSet(&rest, path);
  for (;;) {
    if (FileTestType(DStringString(&rest)) == 2)
      break;
    FileParseNameDS(DStringString(&rest), &name, &folder);
    if (DStringLength(&folder) == 0 || DStringIsSame(&folder, DStringString(&rest)))
      break;
    if (DStringLength(&name) > 0) {
      OrdSetMax(&names, names.count + 1); /* room first: the append cannot raise */
      OrdAppend(&names, StringCopy(DStringString(&name)));
    }
    DStringSet(&rest, DStringString(&folder));
  }
  OrdSetMax(&ref->components, names.count + 1);
  OrdAppend(&ref->components, StringCopy(DStringString(&rest)));
  while (names.count)
    OrdAppend(&ref->components, OrdPop(&names)); /* room was made: cannot raise */
  CkptEnd();
}

/* The components of a child of a folder on disk whose entry a scan has
** just seen, without asking the disk again: a folder is its own first
** component, a file lies in the folder.  Raises. */
static void ChildComponents(FileRef *ref, const char *parentPath, const char *name, int folder) {
  OrdSetMax(&ref->components, 2); /* room first: the appends cannot raise */
  OrdAppend(&ref->components, StringCopy(folder ? ref->path : parentPath));
  if (!folder)
    OrdAppend(&ref->components, StringCopy(name));
}

/* A new reference on path; with parentPath a child entry of that folder
** on disk (ChildComponents).  Raises. */
static FileRef *NewRef(const char *path, int plain, const char *parentPath, const char *name,
                       int folder) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  FileRef *ref = (FileRef *)StdAlloc(sizeof *ref);
  CkptArm1(0, FreeRecordArm, ref);
  ref->refCount = 1;
  ref->flags = plain ? FLAG_PLAIN : 0;
  ref->path = StringCopy(path);
  if (parentPath)
    ChildComponents(ref, parentPath, name, folder);
  else
    SplitComponents(ref, path);
  CkptEnd();
  return ref;
}

FileRef *FileRefCreate(const char *path) {
  if (!path || FileTestType(path) == 0)
    return NULL;
  return NewRef(path, 1, NULL, NULL, 0);
}

FileRef *FileRefCreateV(const char *path) { return path ? NewRef(path, 0, NULL, NULL, 0) : NULL; }

const char *FileRefPath(FileRef *ref) { return ref ? ref->path : NULL; }

/* ---- Plug-in devices ---------------------------------------------------------- */

typedef struct DeviceProbe {
  const char *path;
  Server *server;
} DeviceProbe;

static int32_t ProbeDevice(void *data, Server *server, XObject instance) {
  DeviceProbe *probe = (DeviceProbe *)data;
  XObject dev = XObjectQuery(instance, &kAFileVDevIID);
  if (!dev)
    return HOSTLIST_GO;
  KxResult rc = DevOpen(dev, probe->path);
  XObjectRelease(dev);
  if (rc < 0)
    return HOSTLIST_GO;
  probe->server = server;
  return HOSTLIST_FRONT;
}

/* A new plug-in device opened on path (one reference), or null when none
** takes it.  A failure of the chosen device is raised. */
static XObject OpenPluginDevice(const char *path) {
  DeviceProbe probe = {path, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm0(1, UnlockDevices);
  LockDevices();
  if (!gDeviceList)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", AFILE_UNIT, (int)__LINE__,
              "virtual device attempted before plug-ins", path);
  else
    HostListScan(gDeviceList, ProbeDevice, &probe);
  CkptEnd();
  if (!probe.server)
    return NULL;

  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject instance = ServerAllocate(probe.server);
  CkptArm1(1, ReleaseArm, instance);
  XObject dev = XObjectMorph(instance, &kAFileVDevIID);
  CkptArm1(0, ReleaseArm, dev);
  CkptMethod(DevOpen(dev, path));
  CkptEnd();
  return dev;
}

/* ---- Extraction ------------------------------------------------------------------ */

/* Appends text escaped: ASCII letters and digits kept, "/" kept when
** slashes is set (without a leading one), every other byte "_%02x". */
static void AppendEscaped(DString *out, const char *text, int slashes, int keepDots) {
  char hex[4];
  int start = 1;
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    int c = *p;
    int keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (keepDots && c == '.');
    if (slashes && c == '/') {
      if (!start && p[1] && p[1] != '/')
        DStringAppend(out, "/");
      continue;
    }
    start = 0;
    if (keep) {
      hex[0] = (char)c;
      hex[1] = 0;
    } else {
      static const char digits[] = "0123456789abcdef";
      hex[0] = '_';
      hex[1] = digits[c >> 4];
      hex[2] = digits[c & 15];
      hex[3] = 0;
    }
    DStringAppend(out, hex);
  }
}

/* Appends one escaped folder part, with a "/" before it unless out is
** empty; a part of slashes only adds nothing. */
static void AppendPart(DString *out, const char *text) {
  if (!text || text[strspn(text, "/")] == 0)
    return;
  if (DStringLength(out) > 0)
    DStringAppend(out, "/");
  AppendEscaped(out, text, 1, 0);
}

/* 1 when the folder, with its links resolved, lies strictly inside root
** (also resolved). */
static int ResolvesInside(const char *folder, const char *root) {
  char *f = realpath(folder, NULL);
  char *r = realpath(root, NULL);
  int inside = 0;
  if (f && r) {
    size_t n = strlen(r);
    inside = strncmp(f, r, n) == 0 && (f[n] == '/' || (n == 1 && r[0] == '/' && f[1]));
  }
  free(f);
  free(r);
  return inside;
}

/* A name of only dots ("." or ".."). */
static int OnlyDots(const char *name) {
  if (!*name)
    return 0;
  for (; *name; name++)
    if (*name != '.')
      return 0;
  return 1;
}

/*
** Makes the file of the entry at path afresh: anything at the path goes (a
** folder there refuses), the file is created exclusively without following
** a link, then the device writes it.  1 when extracted, 0 when not; the
** device's failure is raised.  The device lock is held.
*/
static int ExtractFresh(const char *path, XObject device) {
  struct stat st;
  if (lstat(path, &st) == 0 && (S_ISDIR(st.st_mode) || unlink(path) != 0))
    return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return 0;
  close(fd);
  KxResult rc = XCOM_METHOD(device, VDEV_SLOT_EXTRACT, VDevExtractFunc)(device, path);
  if (rc < 0) {
    unlink(path);
    if (rc == KXe_NOTIMPL)
      return 0;
    CkptRecover(rc);
  }
  if (!gExtracted)
    gExtracted = StrHashCreate(1);
  StrHashAdd(gExtracted, path, NULL, 1);
  return 1;
}

/* The extraction folder of component n into folder: 1 when it was made
** inside the "temp" folder.  Raises. */
static int ExtractionFolder(FileRef *ref, uint32_t n, DString *folder, DString *name) {
  const char *temp = FileSystemPath(SYSPATH_TEMP);
  if (!temp || !*temp)
    return 0;
  DString rel;
  DStringInit(&rel);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &rel);
  FileParseNameDS((const char *)ref->components.elements[0], name, folder);
  AppendPart(&rel, DStringString(folder));
  AppendPart(&rel, DStringString(name));
  for (uint32_t i = 1; i < n; i++)
    AppendPart(&rel, (const char *)ref->components.elements[i]);
  DStringAppend(&rel, "$");
  if (FilePathComposeDS(folder, DStringString(&rel), temp) < 0)
    CkptRecover(KXe_FAILED);
  FileMakeDir(DStringString(folder));
  int inside = FileTestType(DStringString(folder)) == 2 && ResolvesInside(DStringString(folder), temp);
  if (!inside)
    DBprintf("extraction folder {%s} is not inside {%s}\n", DStringString(folder), temp);
  CkptEnd();
  return inside;
}

/*
** The extraction path of component n into out: 1 when the entry's file is
** ready there (extracted now, or earlier by this process), else 0.  The
** device's failure to extract is raised.
*/
static int ExtractEntry(FileRef *ref, uint32_t n, XObject device, DString *out) {
  DString name, folder;
  DStringInit(&name);
  DStringInit(&folder);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &name);
  CkptArm1(1, DStringFreeArm, &folder);
  int ready = 0;
  const char *entry = (const char *)ref->components.elements[n];
  if (ExtractionFolder(ref, n, &folder, &name)) {
    DStringSet(&name, "");
    AppendEscaped(&name, entry, 0, !OnlyDots(entry));
    if (DStringLength(&name) > 0 &&
        FilePathComposeDS(out, DStringString(&name), DStringString(&folder)) >= 0) {
      const char *path = DStringString(out);
      CkptArm0(1, UnlockDevices);
      LockDevices();
      struct stat st;
      if (gExtracted && StrHashLookupKey(gExtracted, path) && lstat(path, &st) == 0 &&
          S_ISREG(st.st_mode))
        ready = 1; /* this process extracted it before */
      else
        ready = ExtractFresh(path, device);
    }
  }
  CkptEnd();
  return ready;
}

/* ---- Resolution ---------------------------------------------------------------- */

/* The device of a failed walk goes; armed for a raise. */
static void AbandonWalk(void *ref) {
  FileRef *r = (FileRef *)ref;
  ReleaseDevice(r);
  r->flags &= ~STATE_MASK;
}

/* Replaces the walk's device by dev, which now holds the sub-path's root. */
static void TakeDevice(FileRef *ref, XObject dev, DString *sub) {
  XObjectRelease(ref->device);
  ref->device = dev;
  ref->flags |= FLAG_INPLUGIN;
  DStringSet(sub, "");
}

/* The walk of the components (quick, or full with full set).  Raises. */
static void Walk(FileRef *ref, int full) {
  uint32_t state = ref->flags & STATE_MASK;
  if (full ? (state != STATE_NONE && state != STATE_EARLY) : state != STATE_NONE)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  DString sub, extracted;
  DStringInit(&sub);
  DStringInit(&extracted);
  CkptArm1(1, DStringFreeArm, &sub);
  CkptArm1(1, DStringFreeArm, &extracted);
  CkptArm1(0, AbandonWalk, ref);
  ReleaseDevice(ref);
  ref->flags &= ~STATE_MASK;
  DStringClear(&ref->resolved);

  const char *first = (const char *)ref->components.elements[0];
  if (FileTestType(first) == 2) {
    ref->device = NewDiskDevice();
    /* Its answer is not needed: a folder that went meanwhile fails the
    ** selects below.  Running out of memory is passed on. */
    if (DevOpen(ref->device, first) == KXe_OUTOFMEMORY)
      CkptRecover(KXe_OUTOFMEMORY);
    DStringSet(&ref->resolved, first);
  }
  uint32_t n = ref->components.count;
  int early = 0;
  for (uint32_t i = 1; i < n && ref->device; i++) {
    const char *component = (const char *)ref->components.elements[i];
    if (DStringLength(&sub) > 0)
      DStringAppend(&sub, "/");
    DStringAppend(&sub, component);
    KxResult rc = DevSelect(ref->device, DStringString(&sub), ref);
    if (rc == KXe_NOTFOUND) {
      ReleaseDevice(ref);
      break;
    }
    CkptMethod(rc);
    if (FilePathComposeDS(&ref->resolved, component, DStringString(&ref->resolved)) < 0)
      CkptRecover(KXe_FAILED);
    if ((ref->flags & FLAG_PLAIN) || DevType(ref->device) == 2)
      continue;
    int last = i == n - 1;
    int inside = (ref->flags & FLAG_INPLUGIN) != 0;
    if (!inside) {
      XObject dev = OpenPluginDevice(DStringString(&ref->resolved));
      if (dev)
        TakeDevice(ref, dev, &sub);
    } else if (last && !full) {
      early = 1;
      break;
    } else if (ExtractEntry(ref, i, ref->device, &extracted)) {
      XObject dev = OpenPluginDevice(DStringString(&extracted));
      if (dev || last)
        DStringSet(&ref->resolved, DStringString(&extracted)); /* the entry's own file */
      if (dev)
        TakeDevice(ref, dev, &sub);
    }
  }
  ref->flags |= (!ref->device ? STATE_FAILED : (early ? STATE_EARLY : STATE_DONE));
  CkptEnd();
}

/* Quick resolution in a frame of the caller's function: raised failures
** pass on. */
static XObject QuickDevice(FileRef *ref) {
  Walk(ref, 0);
  return ref->device;
}

const char *FileRefResolve(FileRef *ref) {
  if (!ref)
    return NULL;
  Walk(ref, 1);
  return ref->device ? DStringString(&ref->resolved) : NULL;
}

int32_t FileRefType(FileRef *ref) {
  if (!ref)
    return 0;
  XObject dev = QuickDevice(ref);
  if (!dev)
    return 0;
  if ((ref->flags & STATE_MASK) == STATE_EARLY)
    return FILEREF_INNER;
  return DevType(dev);
}

int32_t FileRefMode(FileRef *ref) {
  if (!ref || !QuickDevice(ref))
    return 0;
  if (ref->flags & FLAG_INPLUGIN)
    return 1;
  return FileTestMode(DStringString(&ref->resolved));
}

const char *FileRefNameDS(FileRef *ref, DString *out) {
  XObject dev = ref ? QuickDevice(ref) : NULL;
  if (!dev || !ReadDevText(dev, VDEV_SLOT_NAME, out)) {
    DStringClear(out);
    return NULL;
  }
  return DStringString(out);
}

int32_t FileRefDateDS(FileRef *ref, DString *out) {
  XObject dev = ref ? QuickDevice(ref) : NULL;
  if (!dev) {
    DStringClear(out);
    return 0;
  }
  ReadDevText(dev, VDEV_SLOT_DATE, out);
  return 1;
}

double FileRefSizeF(FileRef *ref) {
  XObject dev = ref ? QuickDevice(ref) : NULL;
  return dev ? DevSize(dev) : -1.0;
}

const char *FileRefSize(FileRef *ref) {
  XObject dev = ref ? QuickDevice(ref) : NULL;
  if (!dev)
    return NULL;
  double s = DevSize(dev);
  if (s < 10240.0)
    DSprintf(&ref->sizeText, "%d", (int)s);
  else if (s < 10485760.0)
    DSprintf(&ref->sizeText, "%d KB", (int)(s / 1024.0 + 0.5));
  else
    DSprintf(&ref->sizeText, "%d MB", (int)(s / 1048576.0 + 0.5));
  return DStringString(&ref->sizeText);
}

/* ---- Scans ------------------------------------------------------------------------ */

typedef struct ScanVisit {
  FileRef *parent;
  XObject device;
  DString name;
  DString path;
} ScanVisit;

/* One entry of the device's scan becomes a child.  Raises. */
static KxResult VisitEntry(void *data1, void *data2) {
  (void)data2;
  ScanVisit *v = (ScanVisit *)data1;
  FileRef *parent = v->parent;
  if (!ReadDevText(v->device, VDEV_SLOT_NAME, &v->name) || DStringLength(&v->name) == 0)
    return 0;
  if (FilePathComposeDS(&v->path, DStringString(&v->name), parent->path) < 0)
    CkptRecover(KXe_FAILED);
  int plain = (parent->flags & FLAG_PLAIN) != 0;
  int folder = DevType(v->device) == 2;
  FileRef *child;
  if (plain && parent->components.count == 1)
    child = NewRef(DStringString(&v->path), 1, parent->path, DStringString(&v->name), folder);
  else
    child = plain ? FileRefCreate(DStringString(&v->path)) : FileRefCreateV(DStringString(&v->path));
  if (!child)
    return 0;
  CkptArm1(0, DestroyArm, child);
  OrdAppend(folder ? &parent->children->folders : &parent->children->files, child);
  return 0;
}

static void FreeVisitArm(void *visit) {
  ScanVisit *v = (ScanVisit *)visit;
  DStringFree(&v->name);
  DStringFree(&v->path);
}

/* FileRefScan with the age already raised to its floor. */
static int32_t ScanAged(FileRef *ref, int32_t age) {
  ScanVisit visit;
  visit.parent = ref;
  visit.device = NULL;
  DStringInit(&visit.name);
  DStringInit(&visit.path);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  Walk(ref, 1);
  if ((ref->flags & STATE_MASK) != STATE_DONE || !ref->device || DevType(ref->device) != 2) {
    CkptEnd();
    return 0;
  }
  if (!ref->children)
    ref->children = (FileRefChildren *)StdAlloc(sizeof *ref->children);
  FileRefChildren *c = ref->children;
  int32_t now = MSRuntime();
  if (age == 0 || !c->scanned || (uint32_t)(now - c->time) > (uint32_t)age) {
    ClearChildren(c);
    visit.device = ref->device;
    CkptArm1(1, FreeVisitArm, &visit);
    XObject visitor = SpawnVisitor(VisitEntry, &visit, NULL);
    CkptArm1(1, ReleaseArm, visitor);
    CkptMethod(XCOM_METHOD(ref->device, VDEV_SLOT_SCAN, VDevScanFunc)(ref->device, visitor));
    c->scanned = 1;
    c->time = now;
  }
  int32_t count = (int32_t)(c->files.count + c->folders.count);
  CkptEnd();
  return count;
}

int32_t FileRefScan(FileRef *ref, int32_t maxAge) {
  if (!ref)
    return 0;
  return ScanAged(ref, (maxAge != 0 && maxAge <= 5000) ? 5000 : maxAge);
}

int32_t FileRefSubCount(FileRef *ref, int32_t flags) {
  if (!ref || !ref->children)
    return 0;
  int32_t n = 0;
  if (flags & FILEREF_FILES)
    n += (int32_t)ref->children->files.count;
  if (flags & FILEREF_FOLDERS)
    n += (int32_t)ref->children->folders.count;
  return n;
}

/* A file and its key for one of the sorted orders. */
typedef struct SortKey {
  FileRef *ref;
  uint32_t index; /* in scan order, for ties */
  char *text;     /* name or date, owned */
  double size;
} SortKey;

static int CompareKeys(const void *a, const void *b, void *data) {
  const SortKey *x = (const SortKey *)a, *y = (const SortKey *)b;
  int order = (int)(intptr_t)data;
  int c = 0;
  if (order == FILEREF_ORDER_NAME)
    c = ParloCompare(x->text, y->text);
  else if (order == FILEREF_ORDER_SIZE)
    c = x->size < y->size ? -1 : x->size > y->size ? 1 : 0;
  else
    c = strcmp(x->text ? x->text : "", y->text ? y->text : "");
  if (c)
    return c < 0 ? -1 : 1;
  return x->index < y->index ? -1 : x->index > y->index ? 1 : 0;
}

static void FreeKeysArm(void *keys) {
  Ord *k = (Ord *)keys;
  for (uint32_t i = 0; i < k->count; i++) {
    SortKey *key = (SortKey *)k->elements[i];
    StringFree(key->text);
    FreeHeap(key, sizeof *key);
  }
  OrdFree(k);
}

/* Refills the sorted copy of an order from the files.  Raises. */
static void SortFiles(FileRefChildren *c, int order) {
  Ord *sorted = &c->sorted[order - 1];
  Ord keys;
  OrdInit(&keys);
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN()) {
    sorted->count = 0;
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeKeysArm, &keys);
  CkptArm1(1, DStringFreeArm, &text);
  OrdSetMax(&keys, c->files.count);
  for (uint32_t i = 0; i < c->files.count; i++) {
    SortKey *key = (SortKey *)StdAlloc(sizeof *key);
    OrdAppend(&keys, key);
    key->ref = (FileRef *)c->files.elements[i];
    key->index = i;
    if (order == FILEREF_ORDER_NAME) {
      FileRefNameDS(key->ref, &text);
      key->text = StringCopy(DStringString(&text));
    } else if (order == FILEREF_ORDER_SIZE) {
      key->size = FileRefSizeF(key->ref);
    } else {
      FileRefDateDS(key->ref, &text);
      key->text = StringCopy(DStringString(&text));
    }
  }
  OrdSortWithData(&keys, CompareKeys, (void *)(intptr_t)order);
  OrdSetMax(sorted, keys.count);
  sorted->count = 0;
  for (uint32_t i = 0; i < keys.count; i++)
    OrdAppend(sorted, ((SortKey *)keys.elements[i])->ref);
  CkptEnd();
}

FileRef *FileRefSubRef(FileRef *ref, int32_t flags, int32_t index) {
  if (!ref || !ref->children || index < 0)
    return NULL;
  FileRefChildren *c = ref->children;
  if (flags & FILEREF_FOLDERS) {
    if ((uint32_t)index < c->folders.count)
      return (FileRef *)c->folders.elements[index];
    index -= (int32_t)c->folders.count;
  }
  if (!(flags & FILEREF_FILES) || (uint32_t)index >= c->files.count)
    return NULL;
  int order = flags & 15;
  if (order < FILEREF_ORDER_NAME || order > FILEREF_ORDER_DATE)
    return (FileRef *)c->files.elements[index];
  Ord *sorted = &c->sorted[order - 1];
  if (sorted->count != c->files.count)
    SortFiles(c, order); /* a raise passes on */
  return sorted->count > (uint32_t)index ? (FileRef *)sorted->elements[index] : NULL;
}

/* ---- The file reference object --------------------------------------------------- */

static FileRef *RefOf(XObject self) { return (FileRef *)((XCOMInstance *)self->instance)->data; }

static void RefObjectRef(void *data, int32_t first) {
  if (!first)
    FileRefDestroy((FileRef *)data);
}

static KxResult RefPath(XObject self, const char **out) {
  *out = FileRefPath(RefOf(self));
  return 0;
}

static KxResult RefName(XObject self, char *buffer, int32_t length) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  DString name;
  DStringInit(&name);
  CkptArm1(1, DStringFreeArm, &name);
  KxResult rc = FileRefNameDS(RefOf(self), &name) ? DStringGetRC(&name, buffer, length) : KXe_NOTFOUND;
  CkptEnd();
  return rc;
}

static KxResult RefType(XObject self, int32_t *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = FileRefType(RefOf(self));
  CkptEnd();
  return 0;
}

static KxResult RefMode(XObject self, int32_t *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = FileRefMode(RefOf(self));
  CkptEnd();
  return 0;
}

static KxResult RefChildCount(XObject self, int32_t *out) {
  FileRef *ref = RefOf(self);
  FileRefScan(ref, 1000);
  *out = FileRefSubCount(ref, FILEREF_FILES | FILEREF_FOLDERS);
  return 0;
}

static KxResult RefChild(XObject self, int32_t index, XObject *out) {
  *out = NULL;
  FileRef *child = FileRefSubRef(RefOf(self), FILEREF_FILES | FILEREF_FOLDERS, index);
  if (!child)
    return (KxResult)0x80000015u; /* out of range */
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = FileRefObjectCreate(FileRefAddRef(child));
  CkptEnd();
  return 0;
}

static XCOMMethod gRefMethods[] = {nullptr,      nullptr,    nullptr,    M(RefPath),      M(RefName),
                                   M(RefType),   M(RefMode), M(RefChildCount), M(RefChild)};

XObject FileRefObjectCreate(FileRef *ref) {
  if (!ref)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, DestroyArm, ref);
  XObject object = XObjectAllocate(kRefType, ref, &kAFileRefIID);
  if (!object)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return object;
}

/* ---- The layer ---------------------------------------------------------------------- */

static void DestroyDeviceList(void) {
  if (!gDeviceLock)
    return;
  LockDevices();
  HostList *list = gDeviceList;
  gDeviceList = NULL;
  UnlockDevices();
  HostListDestroy(list);
}

/* The host frees its servers at its shut-down: the list's entries go first. */
static void HostEvents(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  (void)data;
  if (event == HOST_EVENT_SHUTDOWN)
    DestroyDeviceList();
}

void FileRefInitServers(void) {
  HostAddBuiltIn("virtualdevice", "$file", DiskAlloc, NULL);
  HostList *list = HostListCreate("virtualdevice");
  DestroyDeviceList();
  LockDevices();
  gDeviceList = list;
  UnlockDevices();
  CkptArm0(0, DestroyDeviceList);
  GlobalPortAttach("plugin-database", &gListenerKey, HostEvents);
}

void FileRefLayerStartup(int32_t defineTypes) {
  if (defineTypes) {
    XCOMDefineObject(kDiskType, DiskRef);
    XCOMAddInterface(kDiskType, &kAFileVDevIID, gDiskMethods);
    XCOMDefineObject(kRefType, RefObjectRef);
    XCOMAddInterface(kRefType, &kAFileRefIID, gRefMethods);
  }
  gDeviceLock = MTCreateCriticalSectionForSure();
}

void FileRefLayerShutdown(void) {
  GlobalPortDetach("plugin-database", &gListenerKey);
  DestroyDeviceList();
  if (gExtracted)
    StrHashDestroy(gExtracted);
  gExtracted = NULL;
  if (gDeviceLock)
    MTDestroyCriticalSection(gDeviceLock);
  gDeviceLock = NULL;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
