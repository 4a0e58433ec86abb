/*
** Attributes of brevik1804 (unit strm): the named, typed settings that
** objects expose through the Attributes interface, the flat functions that
** read and write them on any object, the dynamic attribute block
** ("dynattributes"), the attribute wrapper ("attr.wrap") that presents one
** attribute as a value object, and the binary attribute record.
**
** Attributes interface (117957D0-5A13-11D7-A18C-000A95765C9E), slots after
** query, add reference and release; results are KxResult codes unless
** stated, and an index at or past the count answers 0x80000015:
**   3  count () -> int32_t (a plain count)
**   4  name (int32_t index, const char **out)
**   5  lookup (const char *name, int32_t *out): 0x80000017 when absent
**   6  storage (int32_t index, int32_t *out): EXO_STORE_*
**   7  type name (int32_t index, const char **out)
**   8  hints (int32_t index) -> const TextHint * or null (no result code)
**   9  value object (int32_t index, XObject *out, int32_t writable)
**   10 get integer (int32_t index, int32_t *out)   11 set integer (index, int32_t)
**   12 get number (int32_t index, double *out)     13 set number (index, double)
**   14 get text (int32_t index, char *buffer, int32_t length)
**   15 set text (int32_t index, const char *text)
**
** Functions named Attrib... take any object and ask it for the interface
** (released again before they return); AttribID... take the interface.
** Objects without the interface give the neutral result (0, null, -1).
** No locks: a block or wrapper is used by one thread at a time.
*/
#ifndef BREVIK_ATTRIB_H
#define BREVIK_ATTRIB_H

#include <stdint.h>

#include "brevik/dstring.h"
#include "brevik/exotype.h"
#include "brevik/export.h"
#include "brevik/strm.h"
#include "brevik/texthint.h"
#include "brevik/xcom.h"

#define ATTRIBUTES_IID_TEXT "117957D0-5A13-11D7-A18C-000A95765C9E"

#define ATTR_SLOT_COUNT    3
#define ATTR_SLOT_NAME     4
#define ATTR_SLOT_LOOKUP   5
#define ATTR_SLOT_TYPE     6
#define ATTR_SLOT_TYPENAME 7
#define ATTR_SLOT_HINTS    8
#define ATTR_SLOT_VALUE    9
#define ATTR_SLOT_GETINT   10
#define ATTR_SLOT_SETINT   11
#define ATTR_SLOT_GETFLT   12
#define ATTR_SLOT_SETFLT   13
#define ATTR_SLOT_GETTEXT  14
#define ATTR_SLOT_SETTEXT  15
#define ATTR_SLOT_TOTAL    16

typedef int32_t (*AttrCountFunc)(XObject self);
typedef KxResult (*AttrNameFunc)(XObject self, int32_t index, const char **out);
typedef KxResult (*AttrLookupFunc)(XObject self, const char *name, int32_t *out);
typedef KxResult (*AttrTypeFunc)(XObject self, int32_t index, int32_t *out);
typedef const TextHint *(*AttrHintsFunc)(XObject self, int32_t index);
typedef KxResult (*AttrValueFunc)(XObject self, int32_t index, XObject *out, int32_t writable);
typedef KxResult (*AttrGetIntFunc)(XObject self, int32_t index, int32_t *out);
typedef KxResult (*AttrSetIntFunc)(XObject self, int32_t index, int32_t value);
typedef KxResult (*AttrGetFltFunc)(XObject self, int32_t index, double *out);
typedef KxResult (*AttrSetFltFunc)(XObject self, int32_t index, double value);
typedef KxResult (*AttrGetTextFunc)(XObject self, int32_t index, char *buffer, int32_t length);
typedef KxResult (*AttrSetTextFunc)(XObject self, int32_t index, const char *text);

/* The text argument of AttribGet for text attributes. */
typedef struct AttribTextBuffer {
  char *buffer;
  int32_t length;
} AttribTextBuffer;

BREVIK_BEGIN_DECLS

/*
** Reading.  Count: 0 without the interface.  Name, TypeName: null on
** failure.  Lookup: -1 when absent.  Type: the storage (0 on failure).
** ExoType: the value type found by name (an unknown name logs "exotype %s
** not found\n").  Hints: slot 8.
** Encode: the display text of the attribute's value object into buffer,
** else its raw text; the length of what buffer holds (0 without a value
** object).
** ValueID: slot 9 into *out; 1 on success, else 0.
*/
BREVIK_API int32_t AttribCount(XObject object);
BREVIK_API int32_t AttribIDCount(XObject attrs);
BREVIK_API const char *AttribName(XObject object, int32_t index);
BREVIK_API const char *AttribIDName(XObject attrs, int32_t index);
BREVIK_API int32_t AttribLookup(XObject object, const char *name);
BREVIK_API int32_t AttribIDLookup(XObject attrs, const char *name);
BREVIK_API int32_t AttribType(XObject object, int32_t index);
BREVIK_API int32_t AttribIDType(XObject attrs, int32_t index);
BREVIK_API const char *AttribTypeName(XObject object, int32_t index);
BREVIK_API const char *AttribIDTypeName(XObject attrs, int32_t index);
BREVIK_API ExoType *AttribExoType(XObject object, int32_t index);
BREVIK_API ExoType *AttribIDExoType(XObject attrs, int32_t index);
BREVIK_API const TextHint *AttribHints(XObject object, int32_t index);
BREVIK_API const TextHint *AttribIDHints(XObject attrs, int32_t index);
BREVIK_API int32_t AttribEncode(XObject object, int32_t index, char *buffer, int32_t length);
BREVIK_API int32_t AttribIDEncode(XObject attrs, int32_t index, char *buffer, int32_t length);
BREVIK_API int32_t AttribValueID(XObject object, int32_t index, XObject *out, int32_t writable);
BREVIK_API int32_t AttribIDValueID(XObject attrs, int32_t index, XObject *out, int32_t writable);

/*
** AttribIDWrapValue: the attribute as a value object (value2, one
** reference): its own value object when slot 9 gives one, else an
** "attr.wrap" object over a cached value of its type, loaded from the
** attribute before every method and stored back after every change when
** writable.  An unknown type name prints the failed-check line and raises
** 0x80000017; null when there is no frame to raise into.
*/
BREVIK_API XObject AttribWrapValue(XObject object, int32_t index, int32_t writable);
BREVIK_API XObject AttribIDWrapValue(XObject attrs, int32_t index, int32_t writable);

/*
** AttribGet: by storage, into value: int32_t *, double *, or an
** AttribTextBuffer *; 1 when the slot succeeded.  An object attribute prints
** the failed-check line and gives 0.  (AttribGet gives 1 whenever the object
** has the interface.)
** AttribSet: by storage from value: int32_t *, double *, const char *, or
** the raw scalar of the attribute's type; failures are raised.
** AttribGetDString: the text of a text attribute into ds; 1 or 0.
** AttribCompare: the given value against the attribute: integers the plain
** difference, numbers and texts -1 / 0 / 1 (given below, equal, above);
** -1 on failure.
** AttribCopyAll: copies the attributes of src that dst has under the same
** name and type name: 2 when the counts match and all were copied, 1 when
** the counts match or some were copied, 0 when none; -1 on failure.
*/
BREVIK_API int32_t AttribGet(XObject object, int32_t index, void *value);
BREVIK_API int32_t AttribIDGet(XObject attrs, int32_t index, void *value);
BREVIK_API void AttribSet(XObject object, int32_t index, const void *value);
BREVIK_API void AttribIDSet(XObject attrs, int32_t index, const void *value);
BREVIK_API int32_t AttribGetDString(XObject object, int32_t index, DString *ds);
BREVIK_API int32_t AttribIDGetDString(XObject attrs, int32_t index, DString *ds);
BREVIK_API int32_t AttribCompare(XObject object, int32_t index, const void *value);
BREVIK_API int32_t AttribIDCompare(XObject attrs, int32_t index, const void *value);
BREVIK_API int32_t AttribCopyAll(XObject dst, XObject src);

/*
** The attribute record: the count, then per attribute its name, its type
** name and its raw text, each as a 32-bit length (machine order) and that
** many bytes (no terminator; a value without raw text has length 0).
** AttribToWriteStrm: writes the object's record; 0, failures raised (an
** object without Attributes 0x80000004).
** AttribFromReadStrm: a new block (its Attributes interface) read from
** the stream; null when the record is broken or cut short.  Attributes of
** unknown types are skipped.
*/
BREVIK_API KxResult AttribToWriteStrm(XObject object, StrmWrite *stream);
BREVIK_API XObject AttribFromReadStrm(StrmRead *stream);

/*
** Dynamic blocks.  DynAttrSubAlloc: the Attributes interface of a new empty
** block (queries it cannot answer go to master, which may be null).
** DynAttrAddAttribute: adds name of type typeName and gives its index (an
** existing name: its index, 0 when the type name is the same, else
** 0x80000000); an unknown type 0x80000017.
** DynAttrRemoveAttribute: by name (0x80000017 when absent), else by index
** (0x80000015 out of range).
** DynAttrMimic: empties the block and gives it the names and types of
** source; 1, failures raised.
*/
BREVIK_API XObject DynAttrSubAlloc(XObject master);
BREVIK_API KxResult DynAttrAddAttribute(XObject block, const char *name, const char *typeName,
                                        int32_t *index);
BREVIK_API KxResult DynAttrRemoveAttribute(XObject block, const char *name, int32_t index);
BREVIK_API int32_t DynAttrMimic(XObject block, XObject source);

BREVIK_END_DECLS

#endif
