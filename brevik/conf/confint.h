/*
** Internals of the configuration database, shared by its sources:
** config.cpp (parms, value nodes, the merged view and its passes),
** configval.cpp (typed values, lists, hashes, removal, marks),
** conffile.cpp (file records, the writer, the database and the file
** calls), confread.cpp (the reader of configuration files and basis
** folders) and confkit.cpp (kits, their conditions and their aliases).
**
** Two kinds of node trees exist.  A file tree hangs below the root node of
** a file record; its nodes own their value and key texts and have no
** source.  The merged view of a level hangs below the level's root node;
** each of its nodes points to the file-tree node that supplies it (source)
** and reads its value and key through that node, so a merged node never
** holds a text of its own.
*/
#ifndef BREVIK_CONF_CONFINT_H
#define BREVIK_CONF_CONFINT_H

#include <stdint.h>

#include "brevik/config.h"
#include "brevik/dstring.h"
#include "brevik/ord.h"

/* Levels of the database stack: the database and up to 3 direct levels above it. */
#define CONFIG_LEVELS 4

/* Parm flags. */
#define PARM_DEFINED    1u /* defined by ConfigAddParm (not only named by a file) */
#define PARM_USERNAME   2u /* its values are user-visible texts */
#define PARM_STRUCTURAL 4u /* only holds other parms: layers combine its children */
#define PARM_KEEP       8u /* left alone by a partial rebuild */

/* Node flags. */
#define NODE_USER     1u /* the node has its copy in the user layer */
#define NODE_LOWER    2u /* a lower layer also defines it */
#define NODE_EXPORT   4u /* export mark */
#define NODE_MARK     8u /* mark of ConfigMarkValue and ConfigMarkParm */

/* File record flags. */
#define CFILE_READ     0x01u
#define CFILE_MERGED   0x02u
#define CFILE_FOLDER   0x04u
#define CFILE_NOIMPORT 0x08u /* not written as "import" */
#define CFILE_ASGIVEN  0x10u /* path used as given */
#define CFILE_KITINDEX 0x20u
#define CFILE_SKIPPED  0x40u
#define CFILE_SYSTEM   0x80u

/* Folder flags of a basis added by path. */
#define BASIS_CREATE   1u /* make the folder when missing */
#define BASIS_SYSTEM   2u /* a system folder (read in safe mode too) */
#define BASIS_NOIMPORT 4u /* not written as "import" */

/* Resolved types of a file record. */
#define CFILE_TYPE_FILE       1
#define CFILE_TYPE_FOLDER     2
#define CFILE_TYPE_UNRESOLVED 3

/* Read failures: a missing or unopenable file, a rejected one. */
#define CONF_E_NOFILE   ((KxResult)0x80000017u)
#define CONF_E_REJECTED ((KxResult)0x80000019u)

typedef struct ConfigGroup ConfigGroup;
typedef struct ConfigFile ConfigFile;
typedef struct ConfigKit ConfigKit;

struct ConfigParm {
  ConfigParm *next;
  ConfigParm *prev;
  ConfigParm *parent;
  ConfigParm *childHead;
  ConfigParm *childTail;
  const char *name;   /* interned */
  const char *format; /* interned, or null */
  ConfigSyncFunc sync;
  ConfigIndirectFunc indirect;
  ConfigParm *dependsOn;
  const TextHint **hints; /* one per format character, or null */
  int32_t hintCount;
  int32_t type;
  uint32_t flags;
};

/* The nodes of one parm under one node. */
struct ConfigGroup {
  ConfigGroup *next;
  ConfigGroup *prev;
  ConfigAtom *owner;
  ConfigParm *parm;
  ConfigAtom *head;
  ConfigAtom *tail;
};

struct ConfigAtom {
  ConfigAtom *next;
  ConfigAtom *prev;
  ConfigGroup *group; /* null for a root */
  ConfigGroup *groupHead;
  ConfigGroup *groupTail;
  ConfigAtom *source; /* merged nodes: the file-tree node that supplies this one */
  char *value;        /* file-tree nodes only */
  char *key;          /* file-tree nodes only (HASH elements) */
  uint32_t flags;
};

/* A configuration file record (one per distinct path, shared by count). */
struct ConfigFile {
  ConfigFile *next; /* the global list, in creation order */
  ConfigFile *prev;
  ConfigAtom root;
  char *path;       /* as given; null for a user layer held in memory */
  char *resolved;   /* the local path, once resolved */
  int32_t type;     /* CFILE_TYPE_* */
  ConfigFile *parent;
  Ord imports;      /* ConfigFile * */
  uint32_t flags;
  int32_t refs;
};

/* A kit: a folder whose "index.cfg" declares it (global list in creation order). */
struct ConfigKit {
  ConfigKit *next;
  char *name;      /* as first met */
  DString alias;   /* "kit_<name>" */
  DString folder;  /* the folder of its index file */
  DString version;
  int32_t enabled; /* 1 until disabled ("nokit", ConfigKitSetEnable) */
  int32_t loaded;  /* an index file declaring it was accepted */
  int32_t mentioned;
};

/* ---- config.cpp ------------------------------------------------------------- */

/* The parm of a node; null for a root. */
static inline ConfigParm *NodeParm(const ConfigAtom *node) {
  return node && node->group ? node->group->parm : nullptr;
}
/* The value and key texts as the node shows them. */
static inline const char *NodeValue(const ConfigAtom *node) {
  return node->source ? node->source->value : node->value;
}
static inline const char *NodeKey(const ConfigAtom *node) {
  return node->source ? node->source->key : node->key;
}

/* The current level's top file and merged root; null when no level is open. */
ConfigFile *ConfTopFile(void);
ConfigAtom *ConfLevelRoot(void);
/* Whether node is the root of a level's merged view. */
int32_t ConfIsLevelRoot(const ConfigAtom *node);

/* Groups.  ConfFindGroup: null when missing; ConfMakeGroup raises 0x80000002. */
ConfigGroup *ConfFindGroup(const ConfigAtom *owner, const ConfigParm *parm);
ConfigGroup *ConfMakeGroup(ConfigAtom *owner, ConfigParm *parm);

/* Node links inside a group. */
void ConfLinkAfter(ConfigGroup *group, ConfigAtom *node, ConfigAtom *after); /* null: head */
void ConfUnlink(ConfigAtom *node);

/* Frees every group below node (file trees free their texts too). */
void ConfFreeGroups(ConfigAtom *node);
/* Unlinks node from its group and frees it with everything below it. */
void ConfFreeNode(ConfigAtom *node);

/*
** The merged parent node under which parm's group lies, reached from
** context (null: the level root, after validation).  With create, ATOM
** parents on the way get their user copies.  Null when parm is not below
** the context's parm or a parent is not an ATOM (logged).
*/
ConfigAtom *ConfResolveParent(ConfigAtom *context, ConfigParm *parm, int32_t create);

/*
** Makes the user copy of a merged node of parm under the merged parent:
** node is the existing merged node (null: none; LIST elements are always
** new), key the element's key for a HASH.  The merged node, or null.
** Raises 0x80000002 after freeing what it made.
*/
ConfigAtom *ConfMakeUserCopy(ConfigAtom *parent, ConfigParm *parm, ConfigAtom *node,
                             const char *key);

/* The store pass: the sync functions with direction 1; leaves the view invalid. */
void ConfStorePass(void);
/* Marks the merged view of level 0 invalid; whether it is valid; marks it
** valid again (after a store pass that left its nodes as they were). */
void ConfInvalidate(void);
int32_t ConfViewValid(void);
void ConfHoldView(void);
/* Runs fn in a checkpoint frame of its own, dropping what it raises. */
void ConfDropFailure(void (*fn)(void));
/* 1 while locked (ConfigLock). */
int32_t ConfLocked(void);
/* The flag that no user database existed at opening. */
extern int32_t gConfNoUserDatabase;
/* The safe-mode flag. */
int32_t ConfSafeMode(void);
/* The top file of level 0 (the database), or null before start-up. */
ConfigFile *ConfDatabaseFile(void);
/*
** The parm name below parent (any ASCII case), made when missing with the
** given type but not defined (as a file names it).  No store pass runs.
** Raises 0x80000002.
*/
ConfigParm *ConfImplyParm(ConfigParm *parent, const char *name, int32_t type);
/*
** The user layer or the basis files of the current level changed: level 0
** is merged again on its next access (with dropNodes its merged nodes go
** now, for trees they point into are about to change); a direct level is
** merged again at once.  Raises what the merge raises.
*/
void ConfViewChanged(int32_t dropNodes);
/*
** Direct levels.  ConfPushLevel: top becomes the top file of a new level,
** merged at once (imports first, then top as the user layer); 0 when all
** levels are in use (nothing changed).  ConfPopLevel: frees the merged
** nodes of the current direct level and returns its top file (the caller
** owns its reference); null when no direct level is pushed.
*/
int32_t ConfPushLevel(ConfigFile *top);
ConfigFile *ConfPopLevel(void);
/* The current level index (-1 before start-up). */
int32_t ConfLevel(void);

/* ---- configval.cpp ---------------------------------------------------------- */

/* The ring of decoded strings: made and freed with the database. */
void ConfRingInit(void);
void ConfRingFree(void);
/* Sets or clears flag on node and every node below it. */
void ConfSetFlagTree(ConfigAtom *node, uint32_t flag, int32_t on);
/* node, or for null the root of the current level's top file (null without a level). */
ConfigAtom *ConfTopRoot(ConfigAtom *node);

/* ---- conffile.cpp ----------------------------------------------------------- */

/* The first record of the global list. */
ConfigFile *ConfFirstFile(void);
/*
** ConfFileGet: the record of path (null: a new record of a user layer held
** in memory), found (one more reference) or created.  Raises 0x80000002.
** ConfFileRelease: drops one reference; at zero the record is unlinked and
** freed and its imports released in turn.
** ConfFileReleaseAll: frees every record (shut-down).
*/
ConfigFile *ConfFileGet(const char *path, ConfigFile *parent);
void ConfFileRelease(ConfigFile *file);
void ConfFileReleaseAll(void);
/* The record whose tree holds node, or null (a merged node). */
ConfigFile *ConfFileOfNode(const ConfigAtom *node);
/*
** ConfResolveFile: the local path of the record (cached), or null when it
** is skipped or names nothing (printed); with create, a missing folder is
** made.  Raises nothing.
*/
const char *ConfResolveFile(ConfigFile *file, int32_t create);
/*
** ConfFileText: the text as a configuration file holds it (UTF-8; a byte
** that begins no UTF-8 character converted as Windows-1252; control bytes
** XML cannot hold left out): text itself when it needs no change, else the
** text in scratch.  Raises 0x80000002.
*/
const char *ConfFileText(const char *text, DString *scratch);
/* Starts and stops the file part: the "application-events" listener and the kit aliases. */
void ConfFilesStartup(void);
void ConfFilesShutdown(void);
/* Frees the database path, the application name and the custom basis paths (the last stop). */
void ConfForgetDatabase(void);
/*
** ConfOpenDatabaseFiles: after level 0 was opened with top: the standard
** basis folders of a first run (or safe mode), the custom basis paths and
** every unread file.  Raises 0x80000002.
*/
void ConfOpenDatabaseFiles(ConfigFile *top);
/* ConfAddCustomBasis: the custom basis paths become imports of file.  Raises. */
void ConfAddCustomBasis(ConfigFile *file);

/* ---- confread.cpp ----------------------------------------------------------- */

/*
** ConfAddBasis: the record of path (found or made, parent: the importing
** file) appended to parent's imports, flagged by folderFlags (BASIS_*); a
** folder is scanned for its ".cfg" files and kit index files, appended
** after it.  The record, or null when nothing names it.  Raises 0x80000002.
*/
ConfigFile *ConfAddBasis(ConfigFile *parent, const char *path, uint32_t folderFlags);
/* ConfReadAll: reads every record neither read nor a folder, until none is left (failures are the files').
** ConfReadAllCode: the same; 0x80000002 when a read ran out of memory, else 0. */
void ConfReadAll(void);
KxResult ConfReadAllCode(void);
/* ConfReadFile: reads one record's file: 0, or the failure (see confread.cpp); raises nothing. */
KxResult ConfReadFile(ConfigFile *file);
/* ConfEmptyFile: frees the tree of the record and releases its imports. */
void ConfEmptyFile(ConfigFile *file);

/* ---- confkit.cpp ------------------------------------------------------------ */

/*
** ConfKitMention: the kit name as an index file declares it: the kit
** (made on first mention, marked mentioned), or null when the name is
** illegal (logged).  Raises 0x80000002.
** ConfKitDisable: "nokit": the kit becomes disabled (made when unknown).
** ConfKitsChanged: the sorted listing is rebuilt on its next use.
*/
ConfigKit *ConfKitMention(const char *name);
void ConfKitDisable(const char *name);
void ConfKitsChanged(void);
/*
** ConfCondition: the value of a condition text of an "and" or "or"
** attribute: 1 true, 0 false, -1 unknown; *appMatch becomes 1 when the
** text named the application (without "!").
*/
int32_t ConfCondition(const char *text, int32_t *appMatch);
/* The application name for conditions (null while none is set); whether kits must name it. */
const char *ConfAppName(void);
int32_t ConfKitsMustMatch(void);
/* Calls fn(data, name) for every kit mentioned and disabled, in creation order (the "nokit" list). */
void ConfKitEachDisabled(void (*fn)(void *data, const char *name), void *data);
/* Registers the kit alias resolver; frees every kit; forgets the version and the kit rule (last stop). */
void ConfKitsStartup(void);
void ConfKitsShutdown(void);
void ConfKitsForgetSettings(void);

#endif
