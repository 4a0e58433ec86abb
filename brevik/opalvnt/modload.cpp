/*
** The plug-in module loader "$OPAL" (unit opalvnt).  See opalmod.h.
*/
#include "brevik/opalmod.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brevik/afile.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/mt.h"
#include "brevik/plug.h"

/* "loader2" and the load-information interface, by value. */
static const GUID loader2Interface = {
    0x7711F608, 0xB8FF, 0x48BF, {0x81, 0xED, 0xCE, 0xBD, 0xE5, 0x4D, 0x34, 0xDE}};
static const GUID loadInfoInterface = {
    0x4CA8BE1A, 0x6ADE, 0x4F93, {0x99, 0xF6, 0x1F, 0x0E, 0xFC, 0x8A, 0x58, 0x1E}};

/* One thread's record of one loader instance; zero-filled at first use. */
typedef struct OpalLoadRecord {
    void *library;              /* dlopen handle, null when none */
    intptr_t pending;           /* set by a load, cleared once the entry has run */
    OPAL_ModuleEntryFunc entry; /* the library's entry, null when none */
} OpalLoadRecord;

/* The calling thread's record (null on a thread the thread layer does not
** know).  Raises 0x80000002. */
static OpalLoadRecord *ThreadRecord(XObject self)
{
    MTSlot slot = (MTSlot)((XCOMInstance *)self->instance)->data;
    return (OpalLoadRecord *)MTSlotGet(slot);
}

/* The record inside a frame of its own: 0 with *out set, or the failure. */
static KxResult FetchRecord(XObject self, OpalLoadRecord **out)
{
    if (CKPT_BEGIN()) return CkptLatchCode();
    *out = ThreadRecord(self);
    CkptEnd();
    return *out ? 0 : KXe_FAILED;
}

/* 1 when the first bytes are the ELF header of a 64-bit x86-64 image. */
static int IsModuleImage(const Elf64_Ehdr *header, ssize_t length)
{
    if (length < (ssize_t)sizeof *header) return 0;
    return memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
           header->e_ident[EI_CLASS] == ELFCLASS64 && header->e_ident[EI_DATA] == ELFDATA2LSB &&
           header->e_machine == EM_X86_64;
}

/* Reads the first bytes of the file at path; raises 0x80000017 when it
** cannot be opened (with the failed-check line) or is no module image. */
static void CheckImage(const char *path)
{
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0) DB_CHECK_FAILED("opalvnt", KXe_NOTFOUND, "", "");
    Elf64_Ehdr header;
    ssize_t length = -1;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        do {
            length = pread(fd, &header, sizeof header, 0);
        } while (length < 0 && errno == EINTR);
    }
    close(fd);
    if (!IsModuleImage(&header, length)) CkptRecover(KXe_NOTFOUND);
}

/* Loads the module at path into rec; 0, or 0x80000017 when it does not
** load or lacks the entry.  Raises the failures of CheckImage. */
static KxResult LoadModule(OpalLoadRecord *rec, const char *path, XObject loadInfo)
{
    CheckImage(path);

    /* dlopen searches the library folders for a name without "/", so the
    ** file is always named by its absolute path. */
    DString full;
    DStringInit(&full);
    CkptArm1(1, DStringFreeArm, &full);
    if (path[0] == '/') {
        DStringSet(&full, path);
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) CkptRecover(KXe_NOTFOUND);
        FilePathComposeDS(&full, path, cwd);
    }
    void *library = dlopen(DStringString(&full), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        DBLprintf(1, "DLL not found -- ");
        return KXe_NOTFOUND;
    }
    void *symbol = dlsym(library, OPAL_MODULE_ENTRY_NAME);
    if (!symbol) {
        dlclose(library);
        return KXe_NOTFOUND;
    }
    rec->library = library;
    rec->entry = reinterpret_cast<OPAL_ModuleEntryFunc>(symbol);
    rec->pending = 1;

    XObject info = XObjectMorph(loadInfo, &loadInfoInterface);
    XCOM_METHOD(info, 5, KxResult (*)(XObject, int32_t))(info, 1);
    XObjectRelease(info);
    return 0;
}

/* Slot 3: test and load. */
static KxResult LoaderRecognise(XObject self, const char *path, XObject loadInfo)
{
    OpalLoadRecord *rec = NULL;
    KxResult code = FetchRecord(self, &rec);
    if (code) return code;
    if (CKPT_BEGIN()) return CkptLatchCode();
    code = LoadModule(rec, path, loadInfo);
    CkptEnd();
    return code;
}

/* Slot 4: make the module object. */
static KxResult LoaderInstance(XObject self, XObject loadInfo, XObject monitor, XObject *out)
{
    if (!out) return KXe_BADARG;
    *out = NULL;
    OpalLoadRecord *rec = NULL;
    KxResult code = FetchRecord(self, &rec);
    if (code) return code;
    if (!rec->entry) return KXe_FAILED; /* nothing loaded on this thread */
    if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        return KXe_FAILED;
    }
    XObject module = rec->entry();
    if (!module) {
        DBLprintf(1, "DLL module allocation failed!\n");
        CkptRecover(OPAL_E_MODULEALLOC);
    }
    *out = module;
    rec->pending = 0;
    CkptEnd();
    return 0;
}

/* Slots 5 (load object) and 7 (options): not implemented. */
static KxResult NoLoadObject(XObject self, XObject loadInfo, XObject monitor, XObject object)
{
    (void)self;
    (void)loadInfo;
    (void)monitor;
    (void)object;
    return KXe_NOTIMPL;
}

static KxResult NoOptions(XObject self, XObject *out)
{
    (void)self;
    (void)out;
    return KXe_NOTIMPL;
}

/* Slot 6: unload a library this thread loaded but did not enter; an entered
** one stays loaded, its module object being in use. */
static void LoaderCleanup(XObject self)
{
    OpalLoadRecord *rec = NULL;
    if (FetchRecord(self, &rec)) return;
    if (!rec->library) return;
    if (rec->pending) dlclose(rec->library);
    rec->library = NULL;
    rec->entry = NULL;
    rec->pending = 0;
}

static XCOMMethod loaderMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)LoaderRecognise,
    (XCOMMethod)LoaderInstance,
    (XCOMMethod)NoLoadObject,
    (XCOMMethod)LoaderCleanup,
    (XCOMMethod)NoOptions,
};

/* The last release of a loader frees every thread's record. */
static void LoaderReference(void *data, int32_t first)
{
    if (!first) MTSlotDestroy((MTSlot)data);
}

/* The server's allocate function: a loader over a new thread slot. */
static void ReleaseSlot(void *slot)
{
    MTSlotDestroy((MTSlot)slot);
}

static XObject LoaderFactory(void *data, Server *server)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
    }
    MTSlot slot = MTSlotCreate(sizeof(OpalLoadRecord), NULL, NULL);
    CkptArm1(0, ReleaseSlot, slot);
    XObject loader = XObjectAllocate(OPAL_LOADER_TYPE, slot, NULL);
    CkptEnd();
    return loader;
}

int32_t OPAL_InstallLoaders(void)
{
    if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        return 0;
    }
    XCOMDefineObject(OPAL_LOADER_TYPE, LoaderReference);
    XCOMAddInterface(OPAL_LOADER_TYPE, &loader2Interface, loaderMethods);
    Server *server = HostAddBuiltIn("loader2", OPAL_LOADER_SERVER, LoaderFactory, NULL);
    if (server) {
        HostAddTag(server, "loader.classList", "module2");
        HostAddTag(server, "loader.dosPattern", "*.kx;*.so");
        HostAddTag(server, "loader.threadsafe", "Yes");
    }
    CkptEnd();
    return server ? 1 : 0;
}
