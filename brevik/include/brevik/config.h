/*
** The configuration database of brevik1804 (unit conf).
**
** Code defines configuration parameters (ConfigParm) in a tree: top-level
** parms form one list, each parm has child parms, a name (matched without
** regard to ASCII case), a type (ATOM, LIST or HASH) and a value format of
** one character per value field.  Parms live until the last
** ConfigShutdown.
**
** Values live in value nodes (ConfigAtom) that form a second tree below the
** parms: under a node, the nodes of one child parm form a group (at most one
** node for an ATOM, any number for a LIST or a HASH, whose elements carry a
** key text).  Values come in layers: the basis files (the system's and the
** kits' defaults) and, above them, the user layer.  Callers work on one
** merged view in which every node knows which layer supplies its value;
** every change goes into the user layer.  A null context node in the calls
** below means the root of the current level's merged view.
**
** Handles of merged nodes stay valid only until the next rebuild of the
** view: the view is rebuilt on the next access after a store pass or a file
** change (and by ConfigValidate), so never keep a node across validation or
** sync passes; look it up again.
**
** Value formats: one character per field, written separated by one space:
**   f  double    "%.7g" (so a double reads back as its 7-digit rounding);
**                read as a decimal number
**   i  int32_t   through the field's hint table (choice name, "+" flags
**                or number); read as the next word through TextHintDecode
**   s  text      raw when it is the last field (read: the rest of the text,
**                white space before it skipped), else a word, quoted when
**                it is empty, begins with a quote or holds white space
**   t  text word as s; read as the last field: the next white-space-
**                delimited word as it is; else as s
**   x  uint32_t  four-character code: "'abcd'" when all four bytes are
**                printable (32 to 126), else hexadecimal
** For a HASH parm the first character is the key's format and the rest the
** value's; hint positions count the key's first.
**
** Safe mode: while it is set, the database opens without reading the
** user's own configuration files (only the system's basis folders
** "resource:" and "module:Scripts" are read) and is never saved.  The
** "safemode" command-line option sets it.
**
** The database is used from the main thread only and takes no lock.  Sync
** and enable callbacks run synchronously inside the calls that say so; a
** sync function that raises is stopped there and the pass goes on with the
** others.
*/
#ifndef BREVIK_CONFIG_H
#define BREVIK_CONFIG_H

#include <stdint.h>
#include <brevik/dstring.h>
#include <brevik/export.h>
#include <brevik/ord.h>
#include <brevik/texthint.h>

/* A parm definition and a value node (opaque). */
typedef struct ConfigParm ConfigParm;
typedef struct ConfigAtom ConfigAtom;

/* Parm types. */
#define CONFIG_ATOM 0
#define CONFIG_LIST 1
#define CONFIG_HASH 2

/* Bits of ConfigTestValue. */
#define CONFIG_TEST_USER   1 /* the value is in the user layer */
#define CONFIG_TEST_BASIS  2 /* a lower layer defines it */
#define CONFIG_TEST_SET    4 /* a user copy exists or can be made at once */
#define CONFIG_TEST_COPY   8 /* the node has its user copy */

/* Bits of ConfigExport's flags. */
#define CONFIG_EXPORT_ADD    1 /* read an existing file at the path first and add to it */
#define CONFIG_EXPORT_IMPORT 2 /* keep the written file as a basis of the current level */

/* A sync function: direction 0 after the view was rebuilt (load your
** settings), 1 before the configuration is stored (write them). */
typedef void (*ConfigSyncFunc)(ConfigParm *parm, int32_t direction);
/* An enable callback. */
typedef void (*ConfigEnableFunc)(void *data);
/* An indirect function: appends to array further nodes that node refers to. */
typedef void (*ConfigIndirectFunc)(ConfigAtom *node, Ord *array, ConfigParm *parm);
/* A visitor of ConfigMarkEnumerate: non-zero stops the walk with that result. */
typedef int32_t (*ConfigMarkFunc)(void *data, ConfigAtom *node);
/* The marking callback of ConfigExport. */
typedef void (*ConfigExportFunc)(void *data);

BREVIK_BEGIN_DECLS

/* ---- System ------------------------------------------------------------------ */

/*
** ConfigStartup: counted start; the first call starts the undo system
** (suspended until its master enable), the neutral file system and the
** stream system, clears the state, listens on the global port
** "application-events" (event 5 saves as ConfigSave does), offers the kit
** aliases and opens level 0 of the database: the file ConfigSetDatabase
** named, with its basis files (without a name the user layer is held in
** memory, with the custom basis paths as its basis).  1; 0 when that failed
** (nothing is left started).
** ConfigShutdown: counted stop; the last call frees every value node, file
** record, kit, parm, registration and queued callback, forgets the names
** and settings of the files calls below, and stops the three systems.
*/
BREVIK_API int32_t ConfigStartup(void);
BREVIK_API void ConfigShutdown(void);

/*
** ConfigMasterEnable: enables the system.  With the debug channel "babel"
** on, every value of a user-name parm is replaced by Jibberish first.  Then
** the view is validated, the queued enable callbacks run in queue order and
** are freed, and the view is validated again.  A callback queued while they
** run waits for the next enable.  A callback that raises ends the enable:
** the callbacks after it are dropped with the queue and the failure passes
** to the caller's frame.
** ConfigWaitForEnable: queues fn(data) for the master enable.  After the
** enable it prints the failed-check line "Can't wait for enable when
** already enabled!" and still queues it, so it runs only at a later
** enable.  Out of memory raises 0x80000002.
*/
BREVIK_API void ConfigMasterEnable(void);
BREVIK_API void ConfigWaitForEnable(ConfigEnableFunc fn, void *data);

/*
** ConfigIsEnabled: 1 once the master enable has run (until the shut-down),
** else 0: a unit that starts after it does at once what it would queue.
*/
BREVIK_API int32_t ConfigIsEnabled(void);

/*
** ConfigValidate: rebuilds the merged view of level 0 when it is invalid:
** the basis files in import order, then the user layer; atoms and hash
** elements of later layers replace earlier ones (parms that only hold
** others combine their children), list elements of all layers follow one
** another.  Outside a sync pass the load pass follows: every registered
** sync function with direction 0, in registration order.
*/
BREVIK_API void ConfigValidate(void);

/*
** Partial invalidation: ConfigPartialInvalidateBegin enters one (the new
** sync depth); ConfigPartialInvalidateParm marks a parm dirty (null: every
** top-level parm): 1 added, 0 already there; the outermost
** ConfigPartialInvalidateEnd rebuilds only the top-level parms that hold a
** dirty parm (nothing when none is dirty).
*/
BREVIK_API int32_t ConfigPartialInvalidateBegin(void);
BREVIK_API int32_t ConfigPartialInvalidateParm(ConfigParm *parm);
BREVIK_API void ConfigPartialInvalidateEnd(void);

/* ConfigLock: while flag is set, ConfigSet, ConfigSave and ConfigReset do nothing (and succeed). */
BREVIK_API void ConfigLock(int32_t flag);

/* Stores the safe-mode flag. */
BREVIK_API void ConfigSetSafeMode(int32_t flag);
/* The safe-mode flag, 0 until set. */
BREVIK_API int32_t ConfigGetSafeMode(void);

/* ---- Parms ---------------------------------------------------------------------- */

/*
** ConfigAddParm: defines the parm name below parent (null: top level) with
** a type and a format (null: none).  A defined parm of that name (any ASCII
** case) is returned only when the call gives no format, the same type and
** the parm has no format; any other call on it gives null.  A parm that a
** file named but no code defined becomes defined (keeping the file's type,
** with a logged line when the types differ).  Outside a sync pass the store
** pass runs first.  Null before start-up, for a null name and when out of
** memory.
** ConfigParmType: the type; ConfigParmName: the name as first met.
*/
BREVIK_API ConfigParm *ConfigAddParm(ConfigParm *parent, const char *name, int32_t type,
                                     const char *format);
BREVIK_API int32_t ConfigParmType(ConfigParm *parm);
BREVIK_API const char *ConfigParmName(ConfigParm *parm);

/*
** ConfigFindParm: the parm at path below parent (null: top level), names
** separated by "." or "/" (empty names skipped), each looked up among the
** children of the previous one.  An unknown name prints "ConfigFindParm():
** Undefined config parameter ..." and raises 0x80000000 into the caller's
** frame (null when there is none).
** ConfigParmCount / ConfigParmByIndex: the defined children of parent in
** definition order; null past the end.
*/
BREVIK_API ConfigParm *ConfigFindParm(ConfigParm *parent, const char *path);
BREVIK_API int32_t ConfigParmCount(ConfigParm *parent);
BREVIK_API ConfigParm *ConfigParmByIndex(ConfigParm *parent, int32_t index);

/*
** ConfigParmSetHint: the hint table (kept, not copied) of format field
** index (0 is the first character, a HASH key's).  1; 0 for a null parm or
** an index outside the format.
** ConfigParmSetUserName: marks the parm's values as user-visible texts
** (the store pass runs first when the view is valid).
** ConfigParmSetIndirect: the function ConfigMarkParm follows.
** ConfigParmSetDependsOn: records that parm depends on other.
*/
BREVIK_API int32_t ConfigParmSetHint(ConfigParm *parm, int32_t index, const TextHint *table);
BREVIK_API void ConfigParmSetUserName(ConfigParm *parm);
BREVIK_API void ConfigParmSetIndirect(ConfigParm *parm, ConfigIndirectFunc fn);
BREVIK_API void ConfigParmSetDependsOn(ConfigParm *parm, ConfigParm *other);

/*
** ConfigSetSyncFunc: registers the parm (once) and sets its sync function;
** calls it at once with direction 0 when the view is valid and the system
** enabled.  1; 0 for a null parm or when out of memory.
*/
BREVIK_API int32_t ConfigSetSyncFunc(ConfigParm *parm, ConfigSyncFunc fn);

/* ConfigTrackSetOptional / ConfigTrackSetRequired: record a tracked pointer
** (required ones only when not null).  Nothing reads them yet. */
BREVIK_API void ConfigTrackSetOptional(void *pointer);
BREVIK_API void ConfigTrackSetRequired(void *pointer);

/* ---- Value nodes ------------------------------------------------------------------ */

/*
** ConfigFindAtom: the node of the ATOM parm under context (parm must be a
** child, or a descendant through ATOM parms, of the context's parm), or
** null.  With create, the node has its user copy (made now, with its
** parents', when missing; a new copy has no value until one is written).
** A null or non-ATOM parm logs and gives null.
** ConfigLookupAtom: the same for the parm at path below the context's parm
** (ConfigFindParm: an unknown name raises 0x80000000).
*/
BREVIK_API ConfigAtom *ConfigFindAtom(ConfigAtom *context, ConfigParm *parm, int32_t create);
BREVIK_API ConfigAtom *ConfigLookupAtom(ConfigAtom *context, const char *path, int32_t create);

/*
** ConfigRawGet: the node's value text, or null.
** ConfigRawSet: writes a copy of text (null: no value) into the node's user
** copy, made first when missing; a node of a file tree is written directly.
** 1; 0 for a null node, when no copy can be made (a list element of a
** lower layer cannot be overridden) or when out of memory.
*/
BREVIK_API const char *ConfigRawGet(ConfigAtom *node);
BREVIK_API int32_t ConfigRawSet(ConfigAtom *node, const char *text);

/*
** ConfigGet: decodes the node's value through its parm's format into the
** out-pointers, one per value field (double *, int32_t *, const char **,
** uint32_t *; null skips the field).  Texts come from a ring of 32 strings
** of the database: each stays valid until 32 further text fields were
** decoded.  1 when every field was read; 0 otherwise or for a null node.  A
** node without value reads only under the format "s" or "t" (the empty
** text).
** ConfigSet: encodes the values (double, int32_t, const char *, uint32_t;
** one per value field) and writes them (ConfigRawSet) when the text
** differs.  1; 0 for a null node, an unknown format character or a failed
** write; 1 without writing while locked.
*/
BREVIK_API int32_t ConfigGet(ConfigAtom *node, ...);
BREVIK_API int32_t ConfigSet(ConfigAtom *node, ...);

/*
** Lists.  ConfigListCount / ConfigListByIndex: the nodes of the parm's
** group under context, in order (any parm type).  ConfigListAppend: a new
** user element (no value) of the LIST parm; null for another type (logged).
** ConfigListMove: moves a user-only element right after after (a user-only
** element of the same list), or, with a null after, to the front of the run
** of user-only elements before it.  1; 0 otherwise.
*/
BREVIK_API int32_t ConfigListCount(ConfigAtom *context, ConfigParm *parm);
BREVIK_API ConfigAtom *ConfigListByIndex(ConfigAtom *context, ConfigParm *parm, int32_t index);
BREVIK_API ConfigAtom *ConfigListAppend(ConfigAtom *context, ConfigParm *parm);
BREVIK_API int32_t ConfigListMove(ConfigAtom *node, ConfigAtom *after);

/*
** Hashes.  ConfigFindHash / ConfigAddHash: the element of the HASH parm
** whose key is the one value given (encoded with the key's format
** character), found / found or created with its user copy.
** ConfigHashCount / ConfigHashByIndex: as the list calls, HASH parms only.
** ConfigGetHash: decodes the element's key into out (as ConfigGet).
** ConfigGetRawHash: the key text, null for a node without one.
** Another parm type logs "expected HASH parm: ..." and gives null or 0.
*/
BREVIK_API ConfigAtom *ConfigFindHash(ConfigAtom *context, ConfigParm *parm, ...);
BREVIK_API ConfigAtom *ConfigAddHash(ConfigAtom *context, ConfigParm *parm, ...);
BREVIK_API int32_t ConfigHashCount(ConfigAtom *context, ConfigParm *parm);
BREVIK_API ConfigAtom *ConfigHashByIndex(ConfigAtom *context, ConfigParm *parm, int32_t index);
BREVIK_API int32_t ConfigGetHash(ConfigAtom *node, void *out);
BREVIK_API const char *ConfigGetRawHash(ConfigAtom *node);

/*
** Removal: only nodes that exist in the user layer alone can be removed
** (with their user copies and everything below).  ConfigRemValue: 1
** removed, else 0.  ConfigClear: removes the whole group of parm under
** context when every node of it is user-only (1; an empty group gives 1, a
** missing one 0); else removes nothing and gives 0.  ConfigMakeEmpty: clears
** so every group of a defined child parm of the node's parm.
*/
BREVIK_API int32_t ConfigRemValue(ConfigAtom *node);
BREVIK_API int32_t ConfigClear(ConfigAtom *context, ConfigParm *parm);
BREVIK_API void ConfigMakeEmpty(ConfigAtom *node);

/*
** ConfigTestValue: where the node's value comes from (CONFIG_TEST_* bits):
** -1 for null; 13 for a value of the user layer, 15 when a lower layer also
** defines it; else 2, or 6 for an ATOM whose user copy can be made at once
** (its parent has one or is the level root) unless its parm has both a
** format and children.
** ConfigValueFilepath: the path, as recorded, of the file that supplies the
** node's value; null for the user layer held in memory.
*/
BREVIK_API int32_t ConfigTestValue(ConfigAtom *node);
BREVIK_API const char *ConfigValueFilepath(ConfigAtom *node);

/*
** ConfigGenHashStringDS: a fresh key "%05d%06d" (random, then the time in
** seconds plus a counter), with ":" and suffix appended when suffix is not
** empty; written into ds, whose text is returned.
** ConfigGenHashString: the same in the calling thread's rolling buffer;
** unsafe (logged at level 3).
*/
BREVIK_API const char *ConfigGenHashStringDS(const char *suffix, DString *ds);
BREVIK_API const char *ConfigGenHashString(const char *suffix);

/*
** Marks of file-tree nodes (a null node: the current level's top file).
** ConfigMarkValue: sets (on) or clears the mark of the node and everything
** below it.  ConfigMarkParm: the same for every node of parm (every node
** when null) at or below node; with followIndirect also for the nodes that
** the indirect functions of the visited parms name (each once).
** ConfigValueIsMarked: 1 when marked.  ConfigMarkEnumerate: calls fn(data,
** node) for the top file's root and every node below it, depth first,
** parents first, whose parm is parm (all when null), whatever their marks;
** the first non-zero result ends the walk and is returned, else 0.
*/
BREVIK_API void ConfigMarkValue(ConfigAtom *node, int32_t on);
BREVIK_API void ConfigMarkParm(ConfigAtom *node, ConfigParm *parm, int32_t followIndirect,
                               int32_t on);
BREVIK_API int32_t ConfigValueIsMarked(ConfigAtom *node);
BREVIK_API int32_t ConfigMarkEnumerate(ConfigParm *parm, ConfigMarkFunc fn, void *data);

/* ---- Files, the database and kits ----------------------------------------------
**
** Configuration files are XML (UTF-8): the root "configuration", then
** "nokit" elements (a disabled kit), "import" elements (a basis file or
** folder of this file) and the value elements "atom", "list" and "hash"
** with the attributes "type" (the parm), "key" (hash elements) and "val"
** (the value; else the element's text, when it holds no value elements),
** nested like the parms.  Basis files come from folders: every ".cfg" file
** of a folder, and the "index.cfg" of every folder in it that has one (a
** kit, loaded only when the conditions of its root hold).  The user's
** database is the top file of level 0; its imports, read first, are the
** basis files.  Without a database file (a first run) the standard folders
** "resource:", "module:Scripts", "user:Configs", "configs:", "user:Scripts",
** "scripts:", "user:Kits", "userkits:", "content:Kits" and "kits:" are its
** imports.  A path may hold a path alias ("kit_<name>:" names a loaded kit's
** folder) and "%NAME%" environment references.
*/

/*
** ConfigSetDatabase: names the database before the first ConfigStartup,
** which opens it: appName (kept for kit conditions), a version suffix and
** a folder (or the database file itself).  A non-empty folder also sets the
** system path "prefs" (to the folder, or the file's folder).  The path is
** ConfigGenerateName's.  The names live until the last ConfigShutdown.
** ConfigGetDatabase: the database path, or null.
** ConfigGenerateName: the database path into ds: folder itself when it is
** an absolute path that is no existing folder; else appName and suffix in
** upper case with ".CFG", below folder (an existing absolute folder) or
** the "prefs" folder.  Failures pass to the caller's frame.
*/
BREVIK_API void ConfigSetDatabase(const char *appName, const char *suffix, const char *folder);
BREVIK_API const char *ConfigGetDatabase(void);
BREVIK_API void ConfigGenerateName(DString *ds, const char *appName, const char *suffix,
                                   const char *folder);

/*
** ConfigSetAppVersion: the application's version for the "major" and
** "rel" kit conditions (-1 until set).
** ConfigKitsMustMatchApp: from now on a kit's index file loads only when
** one of its conditions names the application.
** ConfigAddCustomBasisPath: one more basis file or folder of the database
** (and of direct files), never written as "import"; for the next opening.
** ConfigHasUserConfig: 0 while no database file existed at opening (until
** the first store pass), else 1.
** All four last until the last ConfigShutdown.
*/
BREVIK_API void ConfigSetAppVersion(int32_t version);
BREVIK_API void ConfigKitsMustMatchApp(void);
BREVIK_API void ConfigAddCustomBasisPath(const char *path);
BREVIK_API int32_t ConfigHasUserConfig(void);

/*
** ConfigSave: writes the database file (after a validation and the store
** pass): the disabled kits, the imports and the user values.  The file is
** written beside its place and renamed over it when complete, and the
** previous file is kept as "<database>.bak"; a save that fails leaves the
** database file as it was.  1 written, or while locked; 0 without a
** database file, when it cannot be written, and in safe mode (whose
** session read none of the user's values, so it never replaces them).
** ConfigRevert: the store pass runs, then the current level's top file is
** read again from the disk (a file that cannot be read keeps its values).
** 1; 0 without a file.
** ConfigReset: drops every user value of the current level (the store pass
** runs first); the basis values stay.  Nothing while locked.
** ConfigBasisAdd: adds the file at path (read now when it was not) as the
** last basis of the current level's top file.  1; 0 for a null path,
** before start-up or when out of memory.
** ConfigBasisCount / ConfigBasisByIndex: the imports of the current level's
** top file, as recorded (null past the end).  ConfigBasisRemove: 0.
** ConfigBasisPath: the resolved paths of every basis folder, in the order
** they were met (the array and its texts are the database's).
*/
BREVIK_API int32_t ConfigSave(void);
BREVIK_API int32_t ConfigRevert(void);
BREVIK_API void ConfigReset(void);
BREVIK_API int32_t ConfigBasisAdd(const char *path);
BREVIK_API int32_t ConfigBasisCount(void);
BREVIK_API const char *ConfigBasisByIndex(int32_t index);
BREVIK_API int32_t ConfigBasisRemove(void);
BREVIK_API Ord *ConfigBasisPath(void);

/*
** Kits, listed by name (the kits some index file declared).
** ConfigKitCount: their number.  ConfigKitLookup: the index of the kit of
** exactly that name, or -1.  ConfigKitName / ConfigKitVersion /
** ConfigKitEnable: name, version text (empty when none) and enabled flag;
** null or 0 for an index out of range.  ConfigKitSetEnable: takes effect
** when the kit's index file is read next; a disabled kit is saved as
** "nokit".
*/
BREVIK_API int32_t ConfigKitCount(void);
BREVIK_API int32_t ConfigKitLookup(const char *name);
BREVIK_API const char *ConfigKitName(int32_t index);
BREVIK_API const char *ConfigKitVersion(int32_t index);
BREVIK_API int32_t ConfigKitEnable(int32_t index);
BREVIK_API void ConfigKitSetEnable(int32_t index, int32_t flag);

/*
** ConfigExport: moves marked user values of the current level (with parm:
** every value of that parm; with a null parm those fn(data) marks through
** ConfigExportValue and ConfigExportParm) out of the user layer into the
** configuration file at path (used as given), and writes it.
** CONFIG_EXPORT_ADD reads the existing file first and adds to it (a file
** that cannot be read fails the export); CONFIG_EXPORT_IMPORT keeps the
** file as a basis of the current level, so the values stay visible from
** there.  1 written; 0 when it could not be written (the values then stay
** where they were and the file is as it was).
** ConfigExportValue: sets (on) the export mark of the node and everything
** below it, or clears it there and on every node above it.
** ConfigExportParm: on: marks every node of parm (every node when parm is
** null) at or below node with everything below it, unmarking the others;
** off: unmarks those nodes, what lies below and above them.  A merged node
** stands for its value's file node; a null node for the top file's root.
** ConfigImport: 1 (does nothing).
*/
BREVIK_API int32_t ConfigExport(const char *path, ConfigParm *parm, ConfigExportFunc fn,
                                void *data, int32_t flags);
BREVIK_API void ConfigExportValue(ConfigAtom *node, int32_t on);
BREVIK_API void ConfigExportParm(ConfigAtom *node, ConfigParm *parm, int32_t on);
BREVIK_API int32_t ConfigImport(void);

/*
** Direct levels: a standalone configuration file opened as a level above
** the database, so that every call with a null context reads and edits it.
** ConfigPushDirect: opens path (a missing file starts empty) with the
** custom basis paths as its basis.  1; 0 when 3 direct levels are open
** already, when the file is shared with the levels below (a basis file,
** the database, a file pushed already; "attempt to access basis config for
** direct I/O"), when the file cannot be read whole (it cannot be opened,
** its conditions reject it, a read fails), or when out of memory; the
** levels are as they were and the file is not written.
** ConfigPopDirect: writes the top level's file (as an export does, without
** "nokit") and pops the level, whether or not the write succeeded.  1
** written; 0 when it could not be, or no direct level is open.
*/
BREVIK_API int32_t ConfigPushDirect(const char *path);
BREVIK_API int32_t ConfigPopDirect(void);

BREVIK_END_DECLS

#endif
