/*
** Plug-in module loading (unit opalvnt).
**
** Plug-in modules are shared libraries (ELF, x86-64) that export one entry
** function with C linkage, _IKxModule_Create, which takes no arguments and
** returns the module object that registers the module's servers:
**
**     extern "C" __attribute__((visibility("default")))
**     XObject _IKxModule_Create(void);
**
** The platform layer supplies their loader: the built-in server "$OPAL" of
** class "loader2", with the tags
**
**     "loader.classList"  = "module2"
**     "loader.dosPattern" = "*.kx;*.so"
**     "loader.threadsafe" = "Yes"
**
** Its instances (object type "OPAL.piload") offer the "loader2" interface:
**
**   slot 3  recognise (const char *path, XObject loadInfo): the file must
**           begin with an ELF header for a 64-bit x86-64 image; it is then
**           opened with dlopen on its absolute path (RTLD_NOW | RTLD_LOCAL)
**           and the entry looked up.  With the entry the load-information
**           object's slot 5 is called with 1 and the result is 0.  A file
**           that cannot be opened (failed-check line, unit opalvnt), is not
**           such an image, does not load ("DLL not found -- " at level 1) or
**           lacks the entry (it is unloaded again) gives 0x80000017; a load
**           information object without its interface gives 0x80000004.
**   slot 4  make the module object (XObject, XObject, XObject *out): calls
**           the entry and stores its object in *out (0).  A null object
**           prints "DLL module allocation failed!\n" at level 1 and gives
**           0x80000000; so does a call on a thread that has loaded nothing.
**   slot 5  0x80000001.
**   slot 6  clean-up: closes the library this thread loaded when its entry
**           has not been called (a file recognised but not entered); an
**           entered library stays loaded, for its module object lives on.
**           Either way the thread's record is cleared.
**   slot 7  0x80000001.
**
** Each thread keeps its own record per loader instance (a thread slot of
** the thread layer), so several threads may load, enter and unload modules
** through one instance at once; a thread must be one the thread layer knows
** (started by it or attached), else slot 3 and slot 4 give 0x80000000.  The
** last release of an instance frees the records; libraries still open stay
** loaded.
**
** A module finds the libraries it depends on through its own RUNPATH (for
** instance $ORIGIN for libraries beside it).  The process-wide library
** search folder that other platforms set around the load has no
** counterpart here, so nothing process-wide changes during a load.
*/
#ifndef BREVIK_OPALMOD_H
#define BREVIK_OPALMOD_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

/* The module entry: its name and type. */
#define OPAL_MODULE_ENTRY_NAME "_IKxModule_Create"
typedef XObject (*OPAL_ModuleEntryFunc)(void);

/* The loader's server and object type. */
#define OPAL_LOADER_SERVER "$OPAL"
#define OPAL_LOADER_TYPE   "OPAL.piload"

/* Raised inside slot 4 when the entry returns no object. */
#define OPAL_E_MODULEALLOC ((KxResult)0x84300002u)

/* Slots of the "loader2" interface and their types. */
#define OPAL_LOADER_SLOT_RECOGNISE 3
#define OPAL_LOADER_SLOT_INSTANCE  4
#define OPAL_LOADER_SLOT_LOADDATA  5
#define OPAL_LOADER_SLOT_CLEANUP   6
#define OPAL_LOADER_SLOT_OPTIONS   7

typedef KxResult (*OPAL_LoaderRecogniseFunc)(XObject self, const char *path, XObject loadInfo);
typedef KxResult (*OPAL_LoaderInstanceFunc)(XObject self, XObject loadInfo, XObject monitor,
                                            XObject *out);
typedef KxResult (*OPAL_LoaderLoadDataFunc)(XObject self, XObject loadInfo, XObject monitor,
                                            XObject object);
typedef void (*OPAL_LoaderCleanupFunc)(XObject self);
typedef KxResult (*OPAL_LoaderOptionsFunc)(XObject self, XObject *out);

BREVIK_BEGIN_DECLS

/*
** OPAL_InstallLoaders: defines "OPAL.piload" with its "loader2" interface,
** registers the built-in server "$OPAL" (HostAddBuiltIn) and adds its three
** tags (HostAddTag).  1; 0 when the server could not be registered.  The
** host calls it once during its start-up, after the "loader2" alias exists.
*/
BREVIK_API int32_t OPAL_InstallLoaders(void);

BREVIK_END_DECLS

#endif
