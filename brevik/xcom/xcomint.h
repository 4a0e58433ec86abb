/*
** Internal records of the component object model (unit xcom).
**
** xcom.cpp holds object types, instances, the query and the model's start-up;
** guid.cpp the identifier registry and the GUID service; xtrans.cpp the
** translators.  The state below is shared between them.
*/
#ifndef BREVIK_XCOM_XCOMINT_H
#define BREVIK_XCOM_XCOMINT_H

#include <stdint.h>
#include <string.h>

#include "brevik/btree.h"
#include "brevik/db.h"
#include "brevik/elist.h"
#include "brevik/guid.h"
#include "brevik/hash.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/xcom.h"

/* The failed-check line of this unit, printed without raising. */
#define XCOM_FAIL_LINE(a, b) \
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "xcom", (int)__LINE__, (a), (b))
/* The failed-check line, then the raise of code. */
#define XCOM_CHECK_FAILED(code, a, b) DB_CHECK_FAILED("xcom", (code), (a), (b))

/* One interface of a type: {owning type, identifier (not copied), table}. */
struct XCOMInterface {
  XCOMObjectType *type;
  const GUID *iid;
  XCOMMethod *methods;
};

struct XCOMObjectType {
  const char *name;                     /* the definer's text, also the table key */
  XCOMRefFunc ref;
  XCOMContainerFunc container;
  XCOMContainer2Func container2;
  XCOMPacketCompareFunc packetCompare;
  XCOMPacketFreeFunc packetFree;
  uint64_t packetSize;                  /* 0: no packet */
  MTCriticalSection lock;               /* guards merge, live, detached, creation */
  Ord interfaces;                       /* XCOMInterface*, in the order added */
  LMap *merge;                          /* data -> instance, null when not merging */
  int32_t live;                         /* created and not finally released */
  int32_t detached;                     /* detached and not finally released */
};

/*
** An instance block is the XCOMInstance header, the interface pairs, then
** the packet copy of a packet type.  data and master are read without the
** type's lock and so are read and written as relaxed atomics.  The detached
** flag lets the final release of a detached instance count it off the
** detached count and leave the merge map alone.
*/
static inline XObjectPair *XcomPairs(XCOMInstance *inst) {
  return (XObjectPair *)(inst + 1);
}

/* Registry record: the value first, so the record is a GUID pointer. */
struct GUIDRecord {
  GUID value;
  GUIDRecord *cls;   /* the value's class, or null */
  EList entries;     /* GUIDAlias, in registration order */
};

struct GUIDAlias {
  ENode node;
  char *name;          /* heap copy */
  GUIDRecord *record;
  uint32_t kind;       /* 0: the value's own text form; 1: an alias name */
};

struct XCOMTranslator {
  ENode node;
  const GUID *presented;
  const GUID *required;
  XCOMMethod *methods;
  int32_t mode;
};

/* A translator instance; its address is the interface pointer handed out. */
struct XTrans {
  XCOMMethod *methods;
  XObject other;       /* the wrapped interface, holding one reference */
  int32_t refCount;
};

/* Process-wide state of the model. */
struct XcomState {
  int32_t startCount;
  StrHash *types;              /* name -> XCOMObjectType, keys not copied */
  MTCriticalSection registryLock;
  Ord *registry;               /* GUIDRecord*, in GUIDCompare order */
  StrHash *aliases;            /* name -> GUIDAlias, keys copied */
  const GUID *anyInterface;
  EList translators;           /* XCOMTranslator, in registration order */
  int32_t translatorsReady;
};

extern XcomState gXcom;

/* Equality by value; the same pointer (or two nulls) is equal at once. */
static inline int XcomGuidEqual(const GUID *a, const GUID *b) {
  if (a == b)
    return 1;
  return a && b && memcmp(a, b, sizeof(GUID)) == 0;
}

/* guid.cpp: registry creation and release (XCOMStartup / XCOMShutdown). */
void XcomRegistryCreate(void);
void XcomRegistryFree(void);
/* The method table of the GUID service interface. */
extern XCOMMethod gXcomGuidService[];

/* xtrans.cpp */
void XcomTranslatorsFree(void);
/*
** The translator step of a query on p for iid: for each translator (those
** of mode 1 skipped when systemOnly) that presents iid, p's own slot 0 is
** asked for the required interface and, when it has it, a translator
** instance over it is stored in *out.  0 then; 0x80000004 (and *out null)
** when none applies; another failure code when a translator instance could
** not be made.
*/
KxResult XcomTranslate(XObject p, const GUID *iid, XObject *out, int systemOnly);
/* 1 when p's slot 0 is the translator query. */
int XcomIsTranslator(XObject p);

/* xcom.cpp: the system's slots 0 to 2 of every interface of a type. */
KxResult XcomSystemQuery(XObject p, const GUID *iid, XObject *out);
int32_t XcomSystemAddRef(XObject p);
int32_t XcomSystemRelease(XObject p);
/* 1 when p's slot 0 is the system query. */
int XcomIsSystemObject(XObject p);

#endif
