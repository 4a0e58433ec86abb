/*
** Component objects (unit xcom).
**
** A component object is an instance of a named object type that offers one
** or more interfaces, each named by a GUID.  Callers hold interface pointers
** (XObject), never the instance itself.  An interface pointer is the address
** of a pair {method table, instance}; a method table is an array of C
** function pointers whose first parameter is the interface pointer:
**
**     slot 0  query:   KxResult (*)(XObject self, const GUID *iid, XObject *out)
**     slot 1  add ref: int32_t  (*)(XObject self)    -> the new count
**     slot 2  release: int32_t  (*)(XObject self)    -> the remaining count
**     slot 3… the interface's own methods (results are KxResult codes unless
**             the interface says otherwise)
**
** A plug-in written in C against this header can make objects of the same
** shape (foreign objects): only the first word of the pair and slots 0 to 2
** of its table are relied on.  A definer's method table stays owned by the
** definer and must stay writable: XCOMAddInterface and XCOMAddTranslator
** store the system's slots 0 to 2 into it, so a definer leaves them empty.
**
** Types, interfaces and translators are defined during start-up, before
** objects are used from several threads; they are not locked.  Instances may
** then be allocated, queried, add-ref'd and released from any thread:
** reference counts change atomically and each type's own lock guards its
** merge map and counts.  The functions below open checkpoint frames, so the
** calling thread must own a checkpoint block.
**
** Translators present one interface on top of an object that offers
** another; see XCOMAddTranslator.  Identifiers are compared by value, so any
** pointer to an equal GUID will do.
*/
#ifndef BREVIK_XCOM_H
#define BREVIK_XCOM_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/guid.h"

/* One entry of a method table; cast to the slot's own type to call it. */
typedef void (*XCOMMethod)(void);

/*
** An interface pair.  For a system-made object the second word points back
** to the instance; for a translator instance it is the wrapped interface.
*/
typedef struct XObjectPair {
  XCOMMethod *methods;
  void *instance;
} XObjectPair;

typedef XObjectPair *XObject;

/* The types of slots 0 to 2. */
typedef KxResult (*XCOMQueryFunc)(XObject self, const GUID *iid, XObject *out);
typedef int32_t (*XCOMAddRefFunc)(XObject self);
typedef int32_t (*XCOMReleaseFunc)(XObject self);

/* Slot indexes of every method table. */
#define XCOM_SLOT_QUERY   0
#define XCOM_SLOT_ADDREF  1
#define XCOM_SLOT_RELEASE 2
#define XCOM_SLOT_FIRST   3 /* the interface's first own method */

/* The method in slot i of obj's table, cast to type t. */
#define XCOM_METHOD(obj, i, t) ((t)((obj)->methods[(i)]))

/*
** Type callbacks.  The reference callback is called with first = 1 when an
** instance's count goes from 0 to 1 and with first = 0 when it returns to 0.
** Container callbacks answer queries the type's interfaces do not; a
** non-null result hands over one reference.
*/
typedef void (*XCOMRefFunc)(void *data, int32_t first);
typedef XObject (*XCOMContainerFunc)(void *data, const GUID *iid);
typedef XObject (*XCOMContainer2Func)(void *data, const GUID *iid, XObject self);
typedef int (*XCOMPacketCompareFunc)(const void *a, const void *b);
typedef void (*XCOMPacketFreeFunc)(void *data);

/* An object type (opaque). */
typedef struct XCOMObjectType XCOMObjectType;

/*
** The header of a system-made instance, which the second word of each of its
** interface pairs points to; the pairs follow it in the same block.  A
** method reaches its data as ((XCOMInstance *)self->instance)->data.  The
** count is changed atomically by slots 1 and 2 only.
*/
typedef struct XCOMInstance {
  XCOMObjectType *type;
  void *data;          /* the user's data, or the instance's packet copy */
  XObject master;      /* queries it cannot answer go here; no reference held */
  int32_t refCount;
  uint32_t detached;   /* set once XObjectDelete has detached the data */
} XCOMInstance;

/* A translator instance (opaque); its address is the XObject handed out. */
typedef struct XTrans XTrans;

/* Translator modes (XCOMAddTranslator). */
#define XCOM_TRANS_PLAIN      0
#define XCOM_TRANS_EQUIVALENT 1
#define XCOM_TRANS_EXPORT     2

BREVIK_BEGIN_DECLS

/* ---- Start-up ------------------------------------------------------------ */

/*
** Counted start of the model.  The first call creates the type table, the
** GUID registry with its lock and the translator list, registers the
** any-interface identifier "00000000-0000-0000-0000-0000000000C4" and the
** alias "guidservice", and defines the merging object type "global" whose
** first interface is the GUID service.  Returns 1; 0 when the first call's
** work failed and the failure could not be passed to a caller's frame (what
** it made is undone and the model stays stopped).
*/
BREVIK_API int32_t XCOMStartup(void);

/*
** Counted stop.  The call that brings the count to 0 frees the translators,
** every type (printing "unreleased objects: <type> (live/detached)" at level
** 1 for a type with live instances, which are not freed) and the registry.
** Registry pointers and names are invalid afterwards.
*/
BREVIK_API void XCOMShutdown(void);

/* ---- Object types -------------------------------------------------------- */

/*
** Defines the object type name (the text is kept, not copied) with an empty
** interface list and the reference callback ref (may be null).  Returns 1.
** A name already defined prints the failed-check line "redefinition of
** object type:" and keeps the first definition.  Out of memory is passed to
** the caller's frame.
*/
BREVIK_API int32_t XCOMDefineObject(const char *name, XCOMRefFunc ref);

/* XCOMObjectDefined: 1 when the object type name is defined, else 0 (also before start-up). */
BREVIK_API int32_t XCOMObjectDefined(const char *name);

/*
** XCOMInterfaceDefined: 1 when the object type name offers the interface
** iid, else 0 (also for an undefined type or before start-up).
*/
BREVIK_API int32_t XCOMInterfaceDefined(const char *name, const GUID *iid);

/*
** Appends the interface {iid, methods} to the type (iid is kept, not
** copied) and stores the system's query, add reference and release in slots
** 0 to 2 of methods.  Returns 1.  Every interface is added before the
** type's first instance: while instances are alive the call prints the
** failed-check line and raises 0x80000003.  An undefined type name prints
** the failed-check line and raises 0x80000017 (so do the other type
** settings below).
*/
BREVIK_API int32_t XCOMAddInterface(const char *name, const GUID *iid, XCOMMethod *methods);

/*
** Makes the type a packet type: every instance holds its own copy of size
** bytes taken from the data pointer at creation, and its data is that copy.
** compare (or, when null, a byte comparison) orders packets for merging;
** free is called with the data when an instance is freed or detached.
** Returns 1.
*/
BREVIK_API int32_t XCOMSetPacket(const char *name, size_t size, XCOMPacketCompareFunc compare,
                                 XCOMPacketFreeFunc free);

/* Sets the type's container callbacks; each returns 1. */
BREVIK_API int32_t XCOMSetContainer(const char *name, XCOMContainerFunc container);
BREVIK_API int32_t XCOMSetContainer2(const char *name, XCOMContainer2Func container);

/*
** on non-zero: instances are merged, so that allocations over equal data
** (by the packet compare, the packet bytes or the data pointer) share one
** instance.  0: merging off.
*/
BREVIK_API void XCOMMergeInst(const char *name, int32_t on);

/* ---- Instances ----------------------------------------------------------- */

/*
** The interface iid (the type's first interface when null) of an instance
** of the type over data, holding one reference.  A merging type hands out
** its existing instance for equal data; a new instance is made otherwise.
** master (may be null, no reference is held on it) replaces the instance's
** master.  An interface the type lacks prints the failed-check line and
** raises 0x80000004; null when a failure cannot be passed on.
*/
BREVIK_API XObject XObjectSubAllocate(const char *name, void *data, XObject master, const GUID *iid);
/* XObjectSubAllocate without a master. */
BREVIK_API XObject XObjectAllocate(const char *name, void *data, const GUID *iid);

/*
** n new instances of the type at once, one over each of data[0 .. n), each
** holding one reference to its interface iid (the type's first interface
** when null), stored in out[0 .. n); no master.  The type is looked up and
** its lock taken once for the batch.  Returns n.  The type must be neither a
** packet nor a merging type, else, like null arrays or n < 0, it prints the
** failed-check line and raises 0x80000003; an interface the type lacks
** raises 0x80000004 and an unknown name 0x80000017.  On any failure no
** instance is left and out[0 .. n) is null (0 when a failure cannot be
** passed on).
*/
BREVIK_API int32_t XObjectAllocateEach(const char *name, void *const *data, int32_t n, const GUID *iid,
                                       XObject *out);

/*
** Detaches data from its merged instance: later allocations over equal data
** make a new instance, the packet free callback is called with the data and
** the old instance lives on with null data for those who hold it.  Nothing
** for a type that does not merge or data without an instance.
*/
BREVIK_API void XObjectDelete(const char *name, void *data);

/* The type name of a system-made object; null for null or any other object. */
BREVIK_API const char *XObjectType(XObject obj);

/* Stores master (no reference held; null clears it) in a system-made object. */
BREVIK_API void XObjectSetMaster(XObject obj, XObject master);

/* Calls slot 1 of obj (when not null) and returns obj. */
BREVIK_API XObject XObjectAddRef(XObject obj);

/* Calls slot 2 of obj and returns its result; 0 for null. */
BREVIK_API int32_t XObjectRelease(XObject obj);

/*
** The interface iid of obj (system-made or foreign) holding one reference;
** null when obj is null or lacks it.  Other failures of the query are
** passed to the caller's frame (null when there is none).
*/
BREVIK_API XObject XObjectQuery(XObject obj, const GUID *iid);

/*
** As XObjectQuery, but raises: 0x80000003 for a null obj, 0x80000004 when it
** lacks the interface, any other failure of the query as it came.
*/
BREVIK_API XObject XObjectMorph(XObject obj, const GUID *iid);

/* ---- Translators --------------------------------------------------------- */

/*
** Registers a translator.  Mode 2 presents a on objects that have b; every
** other mode presents b on objects that have a.  The system's translator
** query, add reference and release are stored in slots 0 to 2 of methods;
** slots 3 and up are the registrant's methods, called with the translator
** instance (XTransOther gives the wrapped interface).  Queries on
** system-made objects use translators of every mode but 1; queries on
** foreign objects use all.  A registration outside mode 1 that would let a
** query chain back to its own identifier (a cycle such as B from A and A
** from B) prints the failed-check line and raises 0x80000003.  Out of
** memory is passed to the caller's frame.
*/
BREVIK_API void XCOMAddTranslator(const GUID *a, const GUID *b, XCOMMethod *methods, int32_t mode);

/* The interface a translator instance wraps (no reference added). */
BREVIK_API XObject XTransOther(XObject trans);

/*
** The data pointer of the system-made instance behind obj, looking through
** translator instances; null for null or when a foreign object is reached.
** The two names are the same function.
*/
BREVIK_API void *XObjectCastTrans(XObject obj);
BREVIK_API void *XObjectCastTransPrefix(XObject obj);

/*
** The required identifiers of the mode-1 translators that present id, in
** registration order: stores the first capacity of them in out (out may be
** null when capacity is 0) and returns how many there are, so a result above
** capacity means out was too short.
*/
BREVIK_API int32_t XCOMEquivalentInterfaces(const GUID *id, const GUID **out, int32_t capacity);

/* 1 when a equals b or a translator of mode 0 or 2 presents a and requires b. */
BREVIK_API int32_t XCOMIsExportEquivalent(const GUID *a, const GUID *b);

BREVIK_END_DECLS

#ifdef __cplusplus
#include <type_traits>

/*
** XCOM_NOTIMPL(F): a method of exactly the slot type F (a pointer to a
** function type) that does nothing and answers 0x80000001 (KXe_NOTIMPL),
** 0 for a floating result, null for a pointer and nothing for void.
** XCOM_ANSWER(F, code) answers the code instead.  A slot a table leaves
** unimplemented is so called through a pointer of its own type, never
** through one of another.
*/
template <typename F, KxResult Code = KXe_NOTIMPL> struct XCOMAnswering;
template <typename R, typename... A, KxResult Code> struct XCOMAnswering<R (*)(A...), Code> {
  static R Call(A...) {
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else if constexpr (std::is_floating_point_v<R>)
      return 0;
    else
      return (R)Code;
  }
};
#define XCOM_NOTIMPL(F) ((XCOMMethod)&XCOMAnswering<F>::Call)
#define XCOM_ANSWER(F, code) ((XCOMMethod)&XCOMAnswering<F, (code)>::Call)
#endif

#endif
