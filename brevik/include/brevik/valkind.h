/*
** Value kinds of brevik1804 (unit strm): integer ranges, patterns, generic
** values and array values.  Each kind is a component object that offers the
** value2 interface (value.h) and is reached as the external value type
** "+intrange", "+pattern", "+generic" or "+array" (plug.h): the value2
** server of that name makes its values.  Each kind also registers a server
** of class "valueconversion" ("intrange.convert", "pattern.convert",
** "generic.conversion", "array.convert").
**
** value2 on these objects: 3 clone, 4 copy (another object of the same
** kind; 0x80000000 otherwise), 5 compare, 6 storage class (0, an object),
** 7 type name (const char **out: "+intrange", "+pattern", "+generic",
** "+array"), 8 sub-type name (generic values: the held value's type name;
** arrays: the element type's name; the others 0x80000001), 15 wrapped object
** (null).  The other slots answer 0x80000001 unless said below.  The general
** value objects of value.h hand out the type record in slot 7 instead; the
** kinds read the type name of either (the value type's name for those).
**
** Conversion servers (value.h): slot 3 test(from name, to name) answers 0
** when the server converts; slot 4 convert(from object, from name, to
** object, to name).
**
** A value of any kind is used by one thread at a time.  The start-ups run on
** the main thread (they register servers and object types).  Failures
** travel by checkpoints unless a function says otherwise.
*/
#ifndef BREVIK_VALKIND_H
#define BREVIK_VALKIND_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

#define INTRANGE_IID_TEXT "FEAF19EC-B819-4C46-ABA3-EC8593F8BE8C" /* alias "intrange" */
#define PATTERN_IID_TEXT  "16EE409B-6B63-4CB0-8DE6-C3D9AD124DBE" /* alias "pattern" */

/* An integer range: the "intrange" interface of a range object. */
typedef XObject IntRng;

/* value2 slot 7 of the kinds (and slot 8 of generic values and arrays). */
typedef KxResult (*Value2TypeNameFunc)(XObject self, const char **out);
/* value2 slot 15 of the kinds. */
typedef XObject (*Value2WrappedObjectFunc)(XObject self);

/*
** The "intrange" interface of a range object.  Test slots answer 0 for yes
** and 1 for no; the others 0, or 0x80000000 when there is nothing to give
** (current is then left as it was):
**   3 all before ()           4 all after ()
**   5 next (int32_t *out)     6 previous (int32_t *out)
**   7 minimum (int32_t *out)  8 maximum (int32_t *out)   (walk the set, ascending)
**   9 first (int32_t *out)    10 last (int32_t *out)     (walk the text order)
**   11 current (int32_t *out) 12 test (int32_t value): 0 when it belongs
** The range's ValueTextRaw and ValueTextDisplay (slot 3 get text, 0x8000001e
** when it does not fit; slot 4 set text, always 0) and ValueStream (one
** string) carry its text form.
*/
typedef KxResult (*IntRangeTestFunc)(XObject self);
typedef KxResult (*IntRangeStepFunc)(XObject self, int32_t *out);
typedef KxResult (*IntRangeMemberFunc)(XObject self, int32_t value);

#define INTRANGE_SLOT_ALLBEFORE 3
#define INTRANGE_SLOT_ALLAFTER  4
#define INTRANGE_SLOT_NEXT      5
#define INTRANGE_SLOT_PREV      6
#define INTRANGE_SLOT_MIN       7
#define INTRANGE_SLOT_MAX       8
#define INTRANGE_SLOT_FIRST     9
#define INTRANGE_SLOT_LAST      10
#define INTRANGE_SLOT_CURRENT   11
#define INTRANGE_SLOT_TEST      12

/*
** The "pattern" interface of a pattern (a cyclic list of booleans):
**   3 test (uint32_t a, uint32_t b): 0 when the list is not empty and the
**     entry at (a + b) modulo the count (unsigned 32-bit) is true, else 1
**   4 list (int32_t start, int32_t end, char *buffer, int32_t length): the
**     positions p, start <= p < end, whose entry ((uint32_t)p modulo the
**     count) is true, as "%d" joined by ", "; 0x80000000 for a null buffer,
**     end < start or a length of 0; 0x8000001e when it does not fit
** Patterns also answer valuearray (value.h) as an array of booleans: 3 type
** (1), 4 type name ("boolean"), 5 count, 8 add integer, 12 get integer, 16
** reset, 17 remove, 19 set integer; ValueTextRaw and ValueTextDisplay
** ("True, False, ..."; parsing reads the first of TtYy1 / FfNn0 of each
** comma-separated item); ValueStream (the count and every entry as I4).
*/
typedef KxResult (*PatternTestFunc)(XObject self, uint32_t a, uint32_t b);
typedef KxResult (*PatternListFunc)(XObject self, int32_t start, int32_t end, char *buffer,
                                    int32_t length);

#define PATTERN_SLOT_TEST 3
#define PATTERN_SLOT_LIST 4

/*
** Generic values hold (a reference to) one other value object, or nothing.
** ValueReference (value.h): 3 is set () -> 0 held, 1 not; 4 get object
** (XObject *out): the held value with a reference, 0x80000000 when empty;
** 5 set object (XObject): a generic given stands for the value it holds
** (nested ones unwrap); null empties (0x80000003 when already empty); 0
** when a value is held afterwards, 0x80000000 when not.
**
** Arrays hold values of one element type (the first value added chooses
** it) and share their body with their copies until one of them changes.
** valuearray (value.h): 3 type (0), 4 element type name, 5 count, 7 add
** value, 8 add integer, 9 add number, 10 add text, 11 get value, 12 get
** integer, 13 get number, 14 get text, 16 reset, 17 remove, 18 set value,
** 19 set integer, 20 set number, 21 set text; integers, numbers and texts
** go through the types "integer", "float" and "string", converted when the
** element type stores otherwise.  ValueMath: 4 detent (0), 7 interpolate
** (another array, double t) element by element.
*/

BREVIK_BEGIN_DECLS

/* ---- Integer ranges ---------------------------------------------------------
**
** A range names a set of integers in a short text: pieces "N" or "N-M"
** (descending when N > M) separated by ",", an optional leading "..." (every
** integer below the smallest member belongs too) and trailing "..." (every
** integer above the largest).  Reading stops without error at the first
** thing that does not fit; what was read before stays.  A text that adds no
** integer takes all-after from all-before ("..." alone is every integer).
** The range keeps the
** set (sorted disjoint intervals) and the text order of the integers each
** piece added, for printing and walking.
**
** IntRangeStartup: counted; the first call starts the value types and the
** plug-in host, defines the object types and registers the servers
** "intrange" (value2) and "intrange.convert".  Returns 1; a failure of the
** first call undoes it and passes to the caller's frame (0 when there is
** none).  IntRangeShutdown: the last call stops the host and the value types.
*/
BREVIK_API int32_t IntRangeStartup(void);
BREVIK_API void IntRangeShutdown(void);

/* A new empty range (its "intrange" interface, one reference), or null. */
BREVIK_API IntRng IntRngAllocate(void);

/*
** IntRngToString: the text form into buffer; the buffer, or null when range
** lacks the text interface or the text does not fit.
** IntRngFromString: parses text into the range; 0 (also when it lacks the
** interface), or a raised failure.
** IntRngToDString: the text form into ds; 0, or 0x80000000 for a null ds, a
** range without the interface or any failure.
*/
BREVIK_API char *IntRngToString(IntRng range, char *buffer, int32_t length);
BREVIK_API KxResult IntRngFromString(IntRng range, const char *text);
BREVIK_API KxResult IntRngToDString(IntRng range, DString *ds);

/* 1 when the range has the all-before / all-after flag, else 0 (0 for null). */
BREVIK_API int32_t IntRngAllBefore(IntRng range);
BREVIK_API int32_t IntRngAllAfter(IntRng range);

/* The walking calls of the "intrange" interface; 0x80000003 for a null range. */
BREVIK_API KxResult IntRngNext(IntRng range, int32_t *out);
BREVIK_API KxResult IntRngPrev(IntRng range, int32_t *out);
BREVIK_API KxResult IntRngMin(IntRng range, int32_t *out);
BREVIK_API KxResult IntRngMax(IntRng range, int32_t *out);
BREVIK_API KxResult IntRngFirst(IntRng range, int32_t *out);
BREVIK_API KxResult IntRngLast(IntRng range, int32_t *out);
BREVIK_API KxResult IntRngCurrent(IntRng range, int32_t *out);

/* 1 when value belongs to the range (or the range is null), else 0. */
BREVIK_API int32_t IntRngTest(IntRng range, int32_t value);

/* Test-driver entry points kept for older callers: they do nothing. */
BREVIK_API void UTestInitialize(void);
BREVIK_API void UTestDone(void);
BREVIK_API void UTestTest(const char *name, int32_t passed);
BREVIK_API void UTestSetResult(int32_t result);
BREVIK_API void UTestExecuteArgs(const char *args);
/* These answer 0 or null. */
BREVIK_API DString *UTestDSResult(void);
BREVIK_API void *UTestAlloc(size_t size);
BREVIK_API char *UTestCopyString(const char *text);
BREVIK_API int32_t UTestExecute(const char *command);

/* ---- Patterns, generic values, arrays ---------------------------------------
**
** PatternStartup: counted; the first call starts the value types and the
** plug-in host, defines the object types and registers "pattern" (value2)
** and "pattern.convert".  1; failures as IntRangeStartup.
** GenericExoStartup: counted; the first call starts the value types and
** registers "generic" (value2) and "generic.conversion".  The plug-in host
** must be running: without it the call fails with 0x80000000 as a failed
** first call does (0, the count stays 0).
** ArrayExoStartup: counted; starts the value types and the generic values,
** then registers "array" (value2) and "array.convert"; the host must be
** running as for the generic values.
** Each shut-down's last call stops what its start-up started.
*/
BREVIK_API int32_t PatternStartup(void);
BREVIK_API void PatternShutdown(void);
BREVIK_API int32_t GenericExoStartup(void);
BREVIK_API void GenericExoShutdown(void);
BREVIK_API int32_t ArrayExoStartup(void);
BREVIK_API void ArrayExoShutdown(void);

BREVIK_END_DECLS

#endif
