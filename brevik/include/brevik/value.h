/*
** Value objects of brevik1804 (unit strm): values handed across interfaces
** as component objects, the value service of the "global" object, the
** lookup of value conversions, value arrays, object arrays and visitors.
**
** A value object carries one value of a value type (exotype.h).  The
** general one, the "exo" object, wraps a value of any type and offers the
** value2 interface (typed get and set, copy, compare), ValueMath (step,
** add, scale, blend, detent) and the two text interfaces ValueTextRaw and
** ValueTextDisplay.  Asked for another interface, it asks its type for an
** interface object over the same value (the valuearray view of a 3-vector,
** MatrixValue of a matrix ...); that object sends the queries it cannot
** answer back to the value object.  A type may also make its own value
** objects ("objref" values give an "exo.objref.valRef" object).
**
** Objects come read-only or writable: a read-only object refuses every
** change with 0x80000009.  Objects made over a caller's value never own
** it: the caller keeps the value alive while the object and every interface
** object taken from it live.  Objects of another kind (a plug-in's own) are
** refused as the other side of Copy, Compare and Blend with 0x80000003.
**
** Method tables: slots 0 to 2 are query, add reference and release
** (xcom.h); the slots below follow.  Results are KxResult codes unless
** stated.
*/
#ifndef BREVIK_VALUE_H
#define BREVIK_VALUE_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/exotype.h"
#include "brevik/export.h"
#include "brevik/ord.h"
#include "brevik/texthint.h"
#include "brevik/xcom.h"

/* Interface identifiers and aliases (registered by ExoTypeStartup). */
#define VALUE2_IID_TEXT           "83065459-D9EA-11E8-AEB4-E200E9309701" /* "value2" */
#define VALUE_OLD_IID_TEXT        "62E1DBE9-2FFE-4B5C-B286-E54E79415303" /* "value" */
#define VALUEMATH_IID_TEXT        "752B4D2E-6F13-4B2C-B0B3-0BA8CA6B0692"
#define VALUETEXTRAW_IID_TEXT     "5CB3EEDB-E4E0-499E-B0BA-A7FB51BABE3C"
#define VALUETEXTDISPLAY_IID_TEXT "5407328B-DE99-4F15-866F-F6E214FFA412"
#define VALUESTREAM_IID_TEXT      "2884D6EE-4BA7-46D6-A776-8EE22C9FD414"
#define VALUEARRAY_IID_TEXT       "6DAC2F05-D95B-11E8-9684-E200E9309701" /* "valuearray" */
#define VALUEARRAY1_IID_TEXT      "A964962F-9028-4CA3-9612-17D360DF92BA"
#define MATRIXVALUE_IID_TEXT      "EF9FDE7B-E7FA-48B2-838E-A5A8F7D5C254"
#define QUATERNIONVALUE_IID_TEXT  "B8697DEB-DCD0-4C86-B822-702D5EDEFA76"
#define VALUEREFERENCE_IID_TEXT   "0567BC88-F782-426E-98C5-8302FD52D9E4"
#define OBJECTARRAY_IID_TEXT      "D1E1BA61-700E-48AD-AADA-6865148FCC40"
#define VISITOR_IID_TEXT          "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
#define VALUESERVICE_IID_TEXT     "DD2C3059-2CD0-4C7D-860C-CF353CFB2F92" /* "valueservice" */
#define VALUECONVERSION_IID_TEXT  "AE427D16-AA5E-4135-8722-38D69F48F9EC" /* "valueconversion" */

/* Result codes of the value objects. */
#define VALUE_E_READONLY ((KxResult)0x80000009u) /* a change through a read-only object */
#define VALUE_E_RANGE    ((KxResult)0x80000015u) /* an index out of range */

/*
** value2 (an "exo" object):
**   3  clone (XObject *out): a new writable object over a copy
**   4  copy (XObject other): read-only 0x80000009; another type or kind of
**      object 0x80000003; refused copy 0x80000000
**   5  compare (XObject other, int32_t *out or null): out = sign of (this -
**      other); 0 when equal, 1 otherwise; an object of another kind, or of
**      another type that is not a number of the same storage, 0x80000003
**   6  storage () -> int32_t EXO_STORE_* (0 for object values)
**   7  type (ExoType **out)
**   8  reserved: 0x80000001
**   9  get integer (int32_t *out)   10 set integer (int32_t)
**   11 get number (double *out)     12 set number (double)
**      integers and numbers convert (toward zero); texts read their
**      leading number; other storage 0x80000000
**   13 get text (char *buffer, int32_t length): the raw text
**   14 set text (const char *): the display parse
**   15 intrinsic () -> void *: the raw pointer of the value
** The older "value" interface has the same methods without slots 7 and 8
** (its slots 7 to 13 are value2's 9 to 15); translators present each over
** objects that offer the other.
*/
typedef KxResult (*Value2CloneFunc)(XObject self, XObject *out);
typedef KxResult (*Value2CopyFunc)(XObject self, XObject other);
typedef KxResult (*Value2CompareObjFunc)(XObject self, XObject other, int32_t *out);
typedef int32_t (*Value2StorageKindFunc)(XObject self);
typedef KxResult (*Value2TypeFunc)(XObject self, ExoType **out);
typedef KxResult (*Value2ReservedFunc)(XObject self);
typedef KxResult (*Value2GetIntFunc)(XObject self, int32_t *out);
typedef KxResult (*Value2SetIntValueFunc)(XObject self, int32_t value);
typedef KxResult (*Value2GetFltFunc)(XObject self, double *out);
typedef KxResult (*Value2SetFltFunc)(XObject self, double value);
typedef KxResult (*Value2GetStringFunc)(XObject self, char *buffer, int32_t length);
typedef KxResult (*Value2SetStringFunc)(XObject self, const char *text);
typedef void *(*Value2IntrinsicFunc)(XObject self);

#define VALUE2_SLOT_CLONE     3
#define VALUE2_SLOT_COPY      4
#define VALUE2_SLOT_COMPARE   5
#define VALUE2_SLOT_STORAGE   6
#define VALUE2_SLOT_TYPE      7
#define VALUE2_SLOT_RESERVED  8
#define VALUE2_SLOT_GETINT    9
#define VALUE2_SLOT_SETINT    10
#define VALUE2_SLOT_GETFLT    11
#define VALUE2_SLOT_SETFLT    12
#define VALUE2_SLOT_GETSTRING 13
#define VALUE2_SLOT_SETSTRING 14
#define VALUE2_SLOT_INTRINSIC 15

/*
** ValueMath: 3 step (int32_t count), 4 detent () -> int32_t 2/1/0,
** 5 add (double), 6 scale (double), 7 blend (XObject other, double t).
** Changes through a read-only object 0x80000009; a change the type refuses
** 0x80000001; blend with a null object 0x80000000.
*/
typedef KxResult (*ValueMathStepCountFunc)(XObject self, int32_t count);
typedef int32_t (*ValueMathDetentFunc)(XObject self);
typedef KxResult (*ValueMathNumberFunc)(XObject self, double value);
typedef KxResult (*ValueMathBlendFunc)(XObject self, XObject other, double t);

/*
** ValueTextRaw and ValueTextDisplay: 3 encode (char *buffer, int32_t
** length): 0, 0x80000000 when the type has no such text, 0x8000001e when
** the buffer is too short; 4 decode (const char *text): read-only
** 0x80000009, no raw parser 0x80000001, refused 0x80000000 (the display
** decode falls back to the raw parser).
*/
typedef KxResult (*ValueTextEncodeFunc)(XObject self, char *buffer, int32_t length);
typedef KxResult (*ValueTextDecodeFunc)(XObject self, const char *text);

/* ValueStream: 3 write (BlkWrite), 4 read (BlkRead; read-only 0x80000009). */
typedef KxResult (*ValueStreamWriteFunc)(XObject self, BlkWrite w);
typedef KxResult (*ValueStreamReadFunc)(XObject self, BlkRead r);

/*
** valuearray (the vector objects "vector.ro" / "vector.rw" and the value
** array "ordvaluearray"):
**   3 storage (int32_t *out)     4 element type name (const char **out)
**   5 count () -> int32_t        9 append a double (double)
**   10 append a value (raw scalar)
**   13 get a double (int32_t index, double *out)
**   14 get the text (int32_t index, char *buffer, int32_t length)
**   16 reset                     20 set a double (int32_t index, double)
**   21 set a value (int32_t index, raw scalar)
** Slots an object does not offer answer 0x80000001; an index out of range
** 0x80000015; the read-only vector refuses changes with 0x80000001.
*/
typedef KxResult (*ValueArrayIntOutFunc)(XObject self, int32_t *out);
typedef KxResult (*ValueArrayNameFunc)(XObject self, const char **out);
typedef int32_t (*ValueArrayCountFunc)(XObject self);
typedef KxResult (*ValueArrayAppendFltFunc)(XObject self, double value);
typedef KxResult (*ValueArrayAppendFunc)(XObject self, const void *raw);
typedef KxResult (*ValueArrayGetFltFunc)(XObject self, int32_t index, double *out);
typedef KxResult (*ValueArrayGetTextFunc)(XObject self, int32_t index, char *buffer, int32_t length);
typedef KxResult (*ValueArrayResetFunc)(XObject self);
typedef KxResult (*ValueArraySetFltFunc)(XObject self, int32_t index, double value);
typedef KxResult (*ValueArraySetFunc)(XObject self, int32_t index, const void *raw);

#define VALUEARRAY_SLOT_STORAGE 3
#define VALUEARRAY_SLOT_TYPE    4
#define VALUEARRAY_SLOT_COUNT   5
#define VALUEARRAY_SLOT_APPENDF 9
#define VALUEARRAY_SLOT_APPEND  10
#define VALUEARRAY_SLOT_GETF    13
#define VALUEARRAY_SLOT_GETTEXT 14
#define VALUEARRAY_SLOT_RESET   16
#define VALUEARRAY_SLOT_SETF    20
#define VALUEARRAY_SLOT_SET     21
#define VALUEARRAY_SLOT_TOTAL   22

/*
** The object slots of valuearray, offered by the array and pattern values
** (valkind.h): 7 add a value object (XObject), 8 add an integer (int32_t),
** 11 get a value object (int32_t index, XObject *out), 12 get an integer
** (int32_t index, int32_t *out), 17 remove (int32_t index), 18 set a value
** object (int32_t index, XObject), 19 set an integer (int32_t index,
** int32_t).  Slots 10 and 21 take a text there.
*/
typedef KxResult (*ValueArrayAddValueFunc)(XObject self, XObject value);
typedef KxResult (*ValueArrayAddIntFunc)(XObject self, int32_t value);
typedef KxResult (*ValueArrayAddTextFunc)(XObject self, const char *text);
typedef KxResult (*ValueArrayGetValueFunc)(XObject self, int32_t index, XObject *out);
typedef KxResult (*ValueArrayGetIntFunc)(XObject self, int32_t index, int32_t *out);
typedef KxResult (*ValueArrayRemoveFunc)(XObject self, int32_t index);
typedef KxResult (*ValueArraySetValueFunc)(XObject self, int32_t index, XObject value);
typedef KxResult (*ValueArraySetIntFunc)(XObject self, int32_t index, int32_t value);
typedef KxResult (*ValueArraySetTextFunc)(XObject self, int32_t index, const char *text);

#define VALUEARRAY_SLOT_ADDVALUE 7
#define VALUEARRAY_SLOT_ADDINT   8
#define VALUEARRAY_SLOT_ADDTEXT  10
#define VALUEARRAY_SLOT_GETVALUE 11
#define VALUEARRAY_SLOT_GETINT   12
#define VALUEARRAY_SLOT_REMOVE   17
#define VALUEARRAY_SLOT_SETVALUE 18
#define VALUEARRAY_SLOT_SETINT   19
#define VALUEARRAY_SLOT_SETTEXT  21

/*
** MatrixValue ("matrix3.ro/rw", "matrix4.ro/rw"; M the value):
**   3 get 3x3 (Matrix *out)        4 get 4x4 (Matrix4 *out)
**   5 get translation (Vector *out)
**   6 transform (const Vector *in, Vector *out): M in (3x3), in M (4x4)
**   7 set from 3x3 (const Matrix *) 8 set from 4x4 (const Matrix4 *)
**   9 set translation (const Vector *)   10 reset to the identity
**   11 compose with a 3x3 (const Matrix *)  12 with a 4x4 (const Matrix4 *)
**   13 invert (0x80000000 and M kept when singular)   14 transpose
** Slots 7 to 14 of the read-only objects answer 0x80000009.
** QuaternionValue ("quaternion.ro/rw"; Q the value):
**   3 get (Quaternion *out)   4 get the matrix (Matrix *out): the row-vector
**   rotation of Q normalised   5 get angle and axis (double *, Vector *)
**   6 set (const Quaternion *)   7 set from a row-vector rotation matrix
**   (const Matrix *)   8 set from angle and axis (double, const Vector *)
** Slots 6 to 8 of the read-only object answer 0x80000009.
*/
#define MATRIXVALUE_SLOT_GET3       3
#define MATRIXVALUE_SLOT_GET4       4
#define MATRIXVALUE_SLOT_GETTRANS   5
#define MATRIXVALUE_SLOT_TRANSFORM  6
#define MATRIXVALUE_SLOT_SET3       7
#define MATRIXVALUE_SLOT_SET4       8
#define MATRIXVALUE_SLOT_SETTRANS   9
#define MATRIXVALUE_SLOT_RESET      10
#define MATRIXVALUE_SLOT_COMPOSE3   11
#define MATRIXVALUE_SLOT_COMPOSE4   12
#define MATRIXVALUE_SLOT_INVERT     13
#define MATRIXVALUE_SLOT_TRANSPOSE  14
#define QUATVALUE_SLOT_GET          3
#define QUATVALUE_SLOT_GETMATRIX    4
#define QUATVALUE_SLOT_GETANGLEAXIS 5
#define QUATVALUE_SLOT_SET          6
#define QUATVALUE_SLOT_SETMATRIX    7
#define QUATVALUE_SLOT_SETANGLEAXIS 8

typedef KxResult (*ValueMatrixFunc)(XObject self, void *matrix);
typedef KxResult (*ValueMatrixTransformFunc)(XObject self, const void *in, void *out);
typedef KxResult (*ValueMatrixOpFunc)(XObject self);
typedef KxResult (*ValueQuatAngleAxisFunc)(XObject self, double *angle, void *axis);
typedef KxResult (*ValueQuatSetAngleAxisFunc)(XObject self, double angle, const void *axis);

/*
** ValueReference ("exo.objref.valRef", "exo.pointer"): 3 is empty () ->
** int32_t 1/0; 4 get (XObject *out): the object with a reference for the
** caller, 0x80000000 when empty; 5 set (XObject object): read-only
** 0x80000009.
*/
typedef int32_t (*ValueRefEmptyFunc)(XObject self);
typedef KxResult (*ValueRefGetFunc)(XObject self, XObject *out);
typedef KxResult (*ValueRefSetFunc)(XObject self, XObject object);

/* ObjectArray: 3 count () -> int32_t; 4 get (int32_t index, XObject *out). */
typedef int32_t (*ObjectArrayCountFunc)(XObject self);
typedef KxResult (*ObjectArrayGetFunc)(XObject self, int32_t index, XObject *out);

/* Visitors: 3 evaluate () -> the callback's result or its failure code. */
typedef KxResult (*VisitorFunc)(void *data1, void *data2);
typedef void (*VisitorCleanupFunc)(void *data1, void *data2);
typedef KxResult (*VisitorEvaluateFunc)(XObject self);

/*
** The value service ("valueservice" on the "global" object):
**   3  reserved: 0x80000001
**   4  encode a hint (int32_t value, const TextHint *, char *buffer, int32_t
**      length): 0 or the failure (0x8000001e buffer too short)
**   5  decode a hint (const char *text, const TextHint *, int32_t *out):
**      the status of TextHintDecodeResult
**   6  create a value (const char *type name, XObject *out): 0x80000017
**      for an unknown type
**   7  storage of a type (const char *type name, int32_t *out)
**   8  duplicate a hint (const TextHint *, TextHint **out): 0x80000000
**      when none is made
**   9  free a hint (TextHint *)     10 float test (float) -> int32_t
**   11 frames per second () -> double
**   12 frame from time (double) -> double   13 time from frame (double)
**   14 frame from time at a rate (double, double) -> double
**   15 time from frame at a rate (double, double): 0 for rate 0
**   16 conversion server (const char *from, const char *to, XObject *out):
**      0x80000000 with a null object when none converts
** Conversion servers (class "valueconversion"): 3 test (const char *from,
** const char *to) -> 0 when the server converts; 4 convert (XObject from,
** const char *from name, XObject to, const char *to name): sets the to
** value from the from value.
*/
typedef KxResult (*ValueConversionTestFunc)(XObject self, const char *from, const char *to);
typedef KxResult (*ValueConversionConvertFunc)(XObject self, XObject from, const char *fromName,
                                                XObject to, const char *toName);
#define VALUECONVERSION_SLOT_TEST    3
#define VALUECONVERSION_SLOT_CONVERT 4

BREVIK_BEGIN_DECLS

/* ---- Value objects -------------------------------------------------------- */

/*
** ExoValueToExport: a value object over value (not owned: the caller keeps
** it alive and frees it), writable when writable is non-zero: the type's own
** object when it makes one, else an "exo" object.  A null value gives an
** object over a new value of the type that it owns.  Null for a null type;
** failures pass to the caller's frame.
** NewExoValueToExport: a writable object owning a new value of the type.
** ExoValueExtract: the value held by an "exo" object; any other object is
** returned itself (type is not used).
*/
BREVIK_API XObject ExoValueToExport(ExoType *type, void *value, int32_t writable);
BREVIK_API XObject NewExoValueToExport(ExoType *type);
BREVIK_API void *ExoValueExtract(ExoType *type, XObject object);

/* ExoEncodeBuffer: ExoEncode (exotype.h) under the name the value objects use. */
BREVIK_API int32_t ExoEncodeBuffer(ExoType *type, void *value, int32_t display, char *buffer,
                                   int32_t length);

/*
** ValueObjEncode, ValueObjEncodeDS, ValueObjDecode: the object's text into
** a buffer, into a dynamic string, or its value from text: through
** ValueTextDisplay when display is set, else (or when that is missing or
** fails) through ValueTextRaw.  1 on success, 0 otherwise (nothing raised).
*/
BREVIK_API int32_t ValueObjEncode(XObject object, int32_t display, char *buffer, int32_t length);
BREVIK_API int32_t ValueObjEncodeDS(XObject object, int32_t display, DString *ds);
BREVIK_API int32_t ValueObjDecode(XObject object, int32_t display, const char *text);

/* ---- Value conversions -----------------------------------------------------
**
** ValueConversionFind: the "valueconversion" server that converts values of
** the type named from into the type named to (the first in server order
** whose test answers 0), or null; null names or equal names give null
** without asking.  Answers, misses included, are cached under the lower-case
** pair until the value types stop or the plug-in host shuts down; a pair is
** asked once however many threads look it up.  A server that fails is
** skipped; a miss after one is not cached.
** ValueObjTestConversion: 1 when a server converts, else 0.
** ValueObjConversion: a new instance of that server (one reference), or null.
** ValueConversionFlush: forgets every cached answer.
*/
BREVIK_API void *ValueConversionFind(const char *from, const char *to);
BREVIK_API int32_t ValueObjTestConversion(const char *from, const char *to);
BREVIK_API XObject ValueObjConversion(const char *from, const char *to);
BREVIK_API void ValueConversionFlush(void);

/* ---- Value arrays, object arrays, visitors ---------------------------------
**
** ValueArrayFromOrd: an "ordvaluearray" object (its valuearray interface)
** over the values of array, taken over (the array is left empty; null: an
** empty array) and freed with the object.  The element type is looked up by
** name; without one the array answers only its count (0x80000001
** elsewhere) and its elements are not freed (there is no type to free them).
** ValueArrayGetDString: the text of element index of a text array into ds
** and its text; null for other arrays or on failure.
** ArrayObjCreate: an "ordarrayobj" object taking over the objects of array
** (one reference each; the array is left empty), released with it.
** ArrayObjGetBacking: the array inside an object array.
** SpawnVisitorF: a visitor calling callback(data1, data2); cleanup (may be
** null) is called with the two words at its last release.  SpawnVisitor:
** without a clean-up.  VisitorSetData, VisitorGetData: its two words (the
** outputs may be null).
*/
BREVIK_API XObject ValueArrayFromOrd(const char *typeName, Ord *array);
BREVIK_API const char *ValueArrayGetDString(XObject array, int32_t index, DString *ds);
BREVIK_API XObject ArrayObjCreate(Ord *array);
BREVIK_API Ord *ArrayObjGetBacking(XObject array);
BREVIK_API XObject SpawnVisitor(VisitorFunc callback, void *data1, void *data2);
BREVIK_API XObject SpawnVisitorF(VisitorFunc callback, void *data1, void *data2,
                                 VisitorCleanupFunc cleanup);
BREVIK_API void VisitorSetData(XObject visitor, void *data1, void *data2);
BREVIK_API void VisitorGetData(XObject visitor, void **data1, void **data2);

BREVIK_END_DECLS

#ifdef __cplusplus
/*
** The type of each slot of value2, valuearray (its raw forms; the array
** and pattern values take texts at 10 and 21), ValueMath and MatrixValue,
** for the methods a table leaves unimplemented or read-only:
** VALUE2_NI(slot), VALUEARRAY_NI(slot), VALUEARRAY_TEXT_NI(slot),
** VALUEMATH_NI(slot), and VALUEARRAY_RO(slot), MATRIXVALUE_RO(slot),
** QUATVALUE_RO(slot) answering 0x80000009.
*/
template <int Slot> struct Value2Slot;
template <> struct Value2Slot<3> { typedef Value2CloneFunc F; };
template <> struct Value2Slot<4> { typedef Value2CopyFunc F; };
template <> struct Value2Slot<5> { typedef Value2CompareObjFunc F; };
template <> struct Value2Slot<6> { typedef Value2StorageKindFunc F; };
template <> struct Value2Slot<7> { typedef Value2TypeFunc F; };
template <> struct Value2Slot<8> { typedef Value2ReservedFunc F; };
template <> struct Value2Slot<9> { typedef Value2GetIntFunc F; };
template <> struct Value2Slot<10> { typedef Value2SetIntValueFunc F; };
template <> struct Value2Slot<11> { typedef Value2GetFltFunc F; };
template <> struct Value2Slot<12> { typedef Value2SetFltFunc F; };
template <> struct Value2Slot<13> { typedef Value2GetStringFunc F; };
template <> struct Value2Slot<14> { typedef Value2SetStringFunc F; };
template <> struct Value2Slot<15> { typedef Value2IntrinsicFunc F; };

/* Slots 6 and 15 have no operation of their own. */
template <int Slot, bool Text = false> struct ValueArraySlot;
template <bool T> struct ValueArraySlot<3, T> { typedef ValueArrayIntOutFunc F; };
template <bool T> struct ValueArraySlot<4, T> { typedef ValueArrayNameFunc F; };
template <bool T> struct ValueArraySlot<5, T> { typedef ValueArrayCountFunc F; };
template <bool T> struct ValueArraySlot<6, T> { typedef ValueArrayResetFunc F; };
template <bool T> struct ValueArraySlot<7, T> { typedef ValueArrayAddValueFunc F; };
template <bool T> struct ValueArraySlot<8, T> { typedef ValueArrayAddIntFunc F; };
template <bool T> struct ValueArraySlot<9, T> { typedef ValueArrayAppendFltFunc F; };
template <> struct ValueArraySlot<10, false> { typedef ValueArrayAppendFunc F; };
template <> struct ValueArraySlot<10, true> { typedef ValueArrayAddTextFunc F; };
template <bool T> struct ValueArraySlot<11, T> { typedef ValueArrayGetValueFunc F; };
template <bool T> struct ValueArraySlot<12, T> { typedef ValueArrayGetIntFunc F; };
template <bool T> struct ValueArraySlot<13, T> { typedef ValueArrayGetFltFunc F; };
template <bool T> struct ValueArraySlot<14, T> { typedef ValueArrayGetTextFunc F; };
template <bool T> struct ValueArraySlot<15, T> { typedef ValueArrayResetFunc F; };
template <bool T> struct ValueArraySlot<16, T> { typedef ValueArrayResetFunc F; };
template <bool T> struct ValueArraySlot<17, T> { typedef ValueArrayRemoveFunc F; };
template <bool T> struct ValueArraySlot<18, T> { typedef ValueArraySetValueFunc F; };
template <bool T> struct ValueArraySlot<19, T> { typedef ValueArraySetIntFunc F; };
template <bool T> struct ValueArraySlot<20, T> { typedef ValueArraySetFltFunc F; };
template <> struct ValueArraySlot<21, false> { typedef ValueArraySetFunc F; };
template <> struct ValueArraySlot<21, true> { typedef ValueArraySetTextFunc F; };

template <int Slot> struct ValueMathSlot;
template <> struct ValueMathSlot<3> { typedef ValueMathStepCountFunc F; };
template <> struct ValueMathSlot<4> { typedef ValueMathDetentFunc F; };
template <> struct ValueMathSlot<5> { typedef ValueMathNumberFunc F; };
template <> struct ValueMathSlot<6> { typedef ValueMathNumberFunc F; };
template <> struct ValueMathSlot<7> { typedef ValueMathBlendFunc F; };

template <int Slot> struct MatrixValueSlot { typedef ValueMatrixFunc F; };
template <> struct MatrixValueSlot<6> { typedef ValueMatrixTransformFunc F; };
template <> struct MatrixValueSlot<10> { typedef ValueMatrixOpFunc F; };
template <> struct MatrixValueSlot<13> { typedef ValueMatrixOpFunc F; };
template <> struct MatrixValueSlot<14> { typedef ValueMatrixOpFunc F; };

template <int Slot> struct QuatValueSlot { typedef ValueMatrixFunc F; };
template <> struct QuatValueSlot<5> { typedef ValueQuatAngleAxisFunc F; };
template <> struct QuatValueSlot<8> { typedef ValueQuatSetAngleAxisFunc F; };

#define VALUE2_NI(slot) XCOM_NOTIMPL(Value2Slot<slot>::F)
#define VALUEARRAY_NI(slot) XCOM_NOTIMPL(ValueArraySlot<slot>::F)
template <int Slot> using ValueArrayTextSlotType = typename ValueArraySlot<Slot, true>::F;
#define VALUEARRAY_TEXT_NI(slot) XCOM_NOTIMPL(ValueArrayTextSlotType<slot>)
#define VALUEMATH_NI(slot) XCOM_NOTIMPL(ValueMathSlot<slot>::F)
#define VALUEARRAY_RO(slot) XCOM_ANSWER(ValueArraySlot<slot>::F, VALUE_E_READONLY)
#define MATRIXVALUE_RO(slot) XCOM_ANSWER(MatrixValueSlot<slot>::F, VALUE_E_READONLY)
#define QUATVALUE_RO(slot) XCOM_ANSWER(QuatValueSlot<slot>::F, VALUE_E_READONLY)
#endif

#endif
