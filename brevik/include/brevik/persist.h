/*
** Persistent settings (unit persist).
**
** A client (typically a plug-in) keeps its own values in the configuration
** database without defining configuration parms by hand.  Through the
** persistence service on the "global" object it describes a tree of
** entries once; each entry becomes a configuration parm of type ATOM, LIST
** or HASH under a top-level ATOM parm named after the configuration.  The
** client then reads and writes the values through "persist.entry" objects:
** each presents the value nodes of its parm as counted, selectable elements
** (the current node) with one typed attribute, "0", the value.  Entries
** nest: the elements of an entry live inside the current element of its
** parent entry.  Values are stored in the configuration's formats ("i", "f"
** or "s", after a "s" key for a HASH); nothing is written to a file of its
** own.
**
** The service and the entries are used from the main thread, as the
** configuration database is.  Entry objects stay valid after their tree is
** freed (a failed configuration, or the last stop): their calls then answer
** 0x80000009.
*/
#ifndef BREVIK_PERSIST_H
#define BREVIK_PERSIST_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

#define PERSISTSERVICE_IID_TEXT "4CB5705E-C705-499D-9561-6FD369CEFE99"
#define PERSISTENTRY_IID_TEXT   "BD3F1DF5-967B-441F-86A7-A091F2E6CDA5"

/* Kinds of the service's start-entry call (not the parm types). */
#define PERSIST_KIND_ATOM 0
#define PERSIST_KIND_HASH 1
#define PERSIST_KIND_LIST 2

/* The most entries a configuration can be defining at once (nesting). */
#define PERSIST_MAX_DEPTH 23

/*
** The persistence service, slots after 0 to 2:
**   3  reserved: 0x80000001
**   4  configure (const char *name, XObject visitor): defines the top-level
**      parm name, then calls the visitor's slot 3 (VISITOR_IID_TEXT), in
**      which the client defines its entries with slots 5, 7 and 6; then
**      defines the parms of every entry.  0x80000009 while another
**      configuration runs; a parm that can not be defined (a name used
**      twice under one parent) prints the failed-check line "persist - parm
**      already defined: <name>" and fails with 0x80000003, and so does a
**      visitor that fails (with its code): the tree is then freed.
**   5  start entry (const char *name, int32_t kind): a child of the entry
**      being defined, itself now being defined.  PERSIST_KIND_*, else
**      0x80000003; outside a configuration 0x80000009; deeper than
**      PERSIST_MAX_DEPTH 0x80000015.
**   6  end entry (XObject *out): the innermost entry's "persist.entry"
**      object (one reference); it is no longer being defined.  0x80000009
**      when no entry is being defined.
**   7  add value (const char *type name): the value type of the innermost
**      entry; storage integer, number or text.  A second value 0x80000009,
**      an unknown or other type 0x80000003.
**
** The persist-entry interface (PERSISTENTRY_IID_TEXT), slots after 0 to 2;
** each answers 0x80000009 before the entry's parm is defined, and
** 0x8000001c when the element of the parent entry it lives in can not be
** found (none selected in a LIST or HASH parent):
**   3  count (int32_t *out): the elements of a LIST or HASH; an ATOM 1 when
**      its value node exists (it becomes current), else 0
**   4  select (int32_t index): LIST, HASH: that element becomes current
**      (0x80000015 past the count); ATOM: index 0 selects the value node
**      (0x80000015 otherwise or when it does not exist)
**   5  lookup (const char *key): HASH only: the element of the key
**      becomes current; 0x80000017 when absent
**   6  append (): ATOM: its value node (made when missing); LIST: a new
**      element; it becomes current.  HASH 0x80000009.
**   7  insert (const char *key): HASH only: the element of the key, found
**      or made, becomes current
**   8  remove (): removes the user value of the current node: 0x80000009
**      when that fails, 0x8000001c when there is none
**   9  clear (): removes every element of the entry in its parent's element
**   10 raw key (const char **out): HASH only, of the current element
** Selecting calls forget the current nodes of the entry and its children
** first; remove and clear forget them afterwards.
**
** The Attributes interface of an entry (attrib.h) has one attribute, "0",
** when the entry has a value type: its storage and type name, no hints, no
** value object (0x80000001), get and set of its storage (others
** 0x80000009) on the current node (for an ATOM found, and for a set made,
** when none is current; else 0x8000001c); 0x80000000 when the database
** refuses.  The text get copies into the caller's buffer and answers
** 0x8000001e when the text was cut.
*/
typedef KxResult (*PersistConfigureFunc)(XObject self, const char *name, XObject visitor);
typedef KxResult (*PersistStartEntryFunc)(XObject self, const char *name, int32_t kind);
typedef KxResult (*PersistEndEntryFunc)(XObject self, XObject *out);
typedef KxResult (*PersistAddValueFunc)(XObject self, const char *typeName);

typedef KxResult (*PersistCountFunc)(XObject self, int32_t *out);
typedef KxResult (*PersistSelectFunc)(XObject self, int32_t index);
typedef KxResult (*PersistKeyFunc)(XObject self, const char *key);
typedef KxResult (*PersistVoidFunc)(XObject self);
typedef KxResult (*PersistRawKeyFunc)(XObject self, const char **out);

#define PERSIST_SLOT_CONFIGURE 4
#define PERSIST_SLOT_START     5
#define PERSIST_SLOT_END       6
#define PERSIST_SLOT_ADDVALUE  7

#define PERSISTENTRY_SLOT_COUNT  3
#define PERSISTENTRY_SLOT_SELECT 4
#define PERSISTENTRY_SLOT_LOOKUP 5
#define PERSISTENTRY_SLOT_APPEND 6
#define PERSISTENTRY_SLOT_INSERT 7
#define PERSISTENTRY_SLOT_REMOVE 8
#define PERSISTENTRY_SLOT_CLEAR  9
#define PERSISTENTRY_SLOT_RAWKEY 10

BREVIK_BEGIN_DECLS

/*
** PersistStartup: counted start; the first call starts the plug-in host
** (and with it the configuration database), defines "persist.entry" and
** adds the persistence service to "global".  1; 0 on failure (nothing is
** left started).
** PersistShutdown: the last call frees every entry tree and stops the host.
*/
BREVIK_API int32_t PersistStartup(void);
BREVIK_API void PersistShutdown(void);

BREVIK_END_DECLS

#endif
