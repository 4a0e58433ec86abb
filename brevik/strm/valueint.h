/*
** Internals of the value objects of unit strm: the interface identifiers,
** the records behind the objects and the start-up steps that define their
** kinds.  Nothing here is exported.
*/
#ifndef BREVIK_STRM_VALUEINT_H
#define BREVIK_STRM_VALUEINT_H

#include <stdint.h>

#include "brevik/exotype.h"
#include "brevik/value.h"
#include "brevik/xcom.h"

/* The interface identifiers (value.h has their texts). */
extern const GUID kValue2IID;
extern const GUID kValueOldIID;
extern const GUID kValueMathIID;
extern const GUID kValueTextRawIID;
extern const GUID kValueTextDisplayIID;
extern const GUID kValueStreamIID;
extern const GUID kValueArrayIID;
extern const GUID kValueArray1IID;
extern const GUID kMatrixValueIID;
extern const GUID kQuaternionValueIID;
extern const GUID kValueReferenceIID;
extern const GUID kObjectArrayIID;
extern const GUID kVisitorIID;
extern const GUID kValueServiceIID;
extern const GUID kValueConversionIID;
extern const GUID kAttributesIID;

/* Object type names. */
#define VALUE_TYPE_EXO       "exo"
#define VALUE_TYPE_ATTRWRAP  "attr.wrap"

/* Bits of the value objects' flags. */
#define VALUEOBJ_WRITABLE 1u
#define VALUEOBJ_OWNED    2u

/*
** The head every value object of the "exo" family starts with: the packet
** of "exo" objects, and the first fields of an "attr.wrap" record.
*/
struct ValueObjHead {
  ExoType *type;
  void *value;
  uint8_t flags;
};
static_assert(sizeof(ValueObjHead) == 24, "the exo packet is 24 bytes");

/*
** The value behind another value object of this family (looked for through
** translators; an "attr.wrap" object is loaded first), or null for any
** other object.
*/
ValueObjHead *ValueObjPeer(XObject other);

/* Clone (value2 slot 3) of a value of type: a new writable owned object. */
KxResult ValueObjClone(ExoType *type, void *value, XObject *out);

/* The exo object's raw Encode (ValueTextRaw slot 3) of a value. */
KxResult ValueObjEncodeRaw(ExoType *type, void *value, char *buffer, int32_t length);

/* Armed actions: XObjectRelease of an object; the type's free of a value. */
void ValueReleaseArm(void *object);
void ValueFreeArm(void *type, void *value);

/* The instance data of a system-made object. */
static inline void *ValueInstanceData(XObject self) { return ((XCOMInstance *)self->instance)->data; }

/* Start-up steps, each defining its object kinds and interfaces. */
void ValueObjDefineTypes(void);     /* exoobj.cpp: "exo", translators */
void ValueVecDefineTypes(void);     /* exovec.cpp: vector, matrix, quaternion, objref objects */
void ValuePointerDefineTypes(void); /* exoptr.cpp: "exo.pointer" */
void AttribDefineTypes(void);       /* attrib.cpp: "attr.wrap", "dynattributes" */
void ValueArrayDefineTypes(void);   /* valarray.cpp: arrays, visitors, valuearray translators */
void TextEncodingDefineTypes(void); /* textenc.cpp */
void TextEncodingForgetTypes(void); /* at the value types' shut-down: objects are made by hand again */
void ValueServiceDefine(void);      /* exoconv.cpp: the value service on "global" */

/* The conversion cache (exoconv.cpp): made at start-up, freed at shut-down. */
void ValueConversionCacheCreate(void);
void ValueConversionCacheDestroy(void);

/* The registered value2 GUID, kept by start-up for the attribute wrappers. */
extern const GUID *gValue2Class;

#endif
