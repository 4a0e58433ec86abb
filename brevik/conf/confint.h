/*
** Internals of the configuration database, shared by its sources:
** config.cpp (parms, value nodes, the merged view and its passes),
** configval.cpp (typed values, lists, hashes, removal, marks) and
** conffile.cpp (file records and the file calls).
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
#include "brevik/ord.h"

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

typedef struct ConfigGroup ConfigGroup;
typedef struct ConfigFile ConfigFile;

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
  ConfigFile *parent;
  Ord imports;      /* ConfigFile * */
  uint32_t flags;
  int32_t refs;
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
/* Clears the flag that no user database existed at opening. */
extern int32_t gConfNoUserDatabase;

/* ---- configval.cpp ---------------------------------------------------------- */

/* The ring of decoded strings: made and freed with the database. */
void ConfRingInit(void);
void ConfRingFree(void);

/* ---- conffile.cpp ----------------------------------------------------------- */

/* The first and last record of the global list. */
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
/* Starts and stops the file part: the "application-events" listener. */
void ConfFilesStartup(void);
void ConfFilesShutdown(void);

#endif
