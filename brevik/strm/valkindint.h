/*
** Internals of the value kinds of unit strm (integer ranges, patterns,
** generic values and array values): the helpers they share to read other
** value objects, reach conversion servers and register themselves with the
** plug-in host.  Nothing here is exported.
*/
#ifndef BREVIK_STRM_VALKINDINT_H
#define BREVIK_STRM_VALKINDINT_H

#include <stdint.h>

#include "brevik/dstring.h"
#include "brevik/exotype.h"
#include "brevik/plug.h"
#include "brevik/valkind.h"
#include "brevik/xcom.h"

/* The identifiers of the kinds' own interfaces (valkind.h has their texts). */
extern const GUID kIntRangeIID;
extern const GUID kPatternIID;

/* The object types of each kind, defined by ValueKindsDefineTypes. */
void IntRangeDefineTypes(void);
void PatternDefineTypes(void);
void GenericDefineTypes(void);
void ArrayDefineTypes(void);

/*
** Sets the aliases "intrange" and "pattern" and defines the object types of
** all four kinds once per life of the object model (they live as long as
** the model that saw them defined; the alias "intrange" is declared its own
** class only here, which marks them defined).
*/
void ValueKindsDefineTypes(void);

/*
** One value kind's unit: its value2 server, the object type and record of
** its values, its conversion server and what it starts besides the value
** types.
*/
struct ValueKindUnit {
  const char *server;           /* the "value2" server's name */
  const char *type;             /* the object type of the values */
  size_t recordSize;            /* each value's record, zero-filled */
  void (*init)(void *record);   /* sets up a new record, or null */
  const char *converter;        /* the "valueconversion" server, also its object type */
  int32_t (*dependStart)(void); /* started after the value types, or null */
  void (*dependStop)(void);
  int32_t count;                /* the start count */
};

/*
** ValueKindStart: counted start of a unit.  The first call, in its own
** frame, starts the value types and the unit's dependency (each armed to
** stop again on failure), defines the kinds' object types and registers the
** two servers unless the host still lists them (they outlive a unit whose
** count went back to 0).  Returns 1; a failure (0x80000000 when the host
** refuses a server, as it does when it is not running) is passed to the
** caller's frame, 0 when there is none, and the count stays 0.
** ValueKindStop: the last call stops the dependency and the value types.
*/
int32_t ValueKindStart(ValueKindUnit *unit);
void ValueKindStop(ValueKindUnit *unit);

/* A new value of the unit (its value2 interface, one reference, a fresh record); raises. */
XObject ValueKindNew(const ValueKindUnit *unit);

/* The value2 slots every kind answers alike: 6 storage class (an object),
** the slots a kind does not offer (0x80000001), 15 no wrapped object. */
int32_t ValueKindObjectStorage(XObject self);
XObject ValueKindNoWrapped(XObject self);

/* Slot 7 of a kind: name into *out (0x80000000 for a null out). */
KxResult ValueKindGiveName(const char *name, const char **out);

/*
** The data of the system-made object behind object (looking through
** translators) when it is an instance of the object type kind; else null.
*/
void *ValueKindRecord(XObject object, const char *kind);

/*
** The type name of any value object: the value type's name for the value
** objects whose value2 slot 7 hands out the type record ("exo" and
** "attr.wrap"), else the text slot 7 writes.  0, 0x80000003 for null,
** 0x80000004 without value2, or the slot's failure; *out is null then.
*/
KxResult ValueKindTypeName(XObject object, const char **out);

/* The storage class (EXO_STORE_*) of the type named name; -1 when there is no such type. */
int32_t ValueKindStorage(const char *name);

/*
** Converts from (its type named fromName) into to (named toName) through
** the conversion server between the two names: 0x80000000 when there is
** none, else the server's answer.  Failures on the way are returned.
*/
KxResult ValueKindConvert(XObject from, const char *fromName, XObject to, const char *toName);

/* The text of a value object (value2 slot 13) into ds, grown until it fits; 0 or the failure. */
KxResult ValueKindGetText(XObject object, DString *ds);

/* The slot callers: value2 copy (slot 4) and set text (slot 14) of any object; 0x80000003 for null. */
KxResult ValueKindCopy(XObject to, XObject from);
KxResult ValueKindSetText(XObject to, const char *text);

/* Clones a value object (value2 slot 3) into *out; the slot's answer. */
KxResult ValueKindClone(XObject object, XObject *out);

/*
** ValueKindValue2: the value2 interface of object (one reference) in place
** of object, whose reference is given up; null for null.  Raises
** 0x80000004 when it has none.
** ValueKindNewOf: a new writable value of type (its value2 interface, one
** reference), null for a null type; raises.  ValueKindNewValue: the same
** of the type named name (null when there is none).
*/
XObject ValueKindValue2(XObject object);
XObject ValueKindNewOf(ExoType *type);
XObject ValueKindNewValue(const char *name);

/* Armed release of an object. */
void ValueKindReleaseArm(void *object);

/* Compares two texts that may be null (null equals only null). */
int ValueKindSameName(const char *a, const char *b);

#endif
