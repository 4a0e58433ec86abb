/*
** Value types of brevik1804 (unit strm): the type record and its handler
** protocol, the process-wide registry of types by name and by code, the
** text encoding and decoding of values, compound types and pointer types.
**
** Every setting, attribute, channel and configuration value has a value
** type: a named record with a numeric code and handlers that allocate,
** free, parse, print, compare, combine and stream its values.  Code outside
** a type's own handlers never looks inside a value; it calls the info
** handler (operations that read the value) and the method handler
** (operations that change it or the type) with an operation code.
**
** Codes 1 to 33 are the fixed built-in types; "color" is the first type
** ExoTypeDefine numbers (4096 on a first start) and "objref" the second
** (4097); every later definition takes the next code.  Defined codes
** depend on the order of definition and change between runs: files and
** peers store type names, never those codes.
**
** The registry has no lock: every type is defined during start-up on the
** main thread, before worker threads run; lookups, encoding and decoding
** then run on any thread.
**
** Failures (out of memory 0x80000002) travel by checkpoints through the
** caller's frame unless a function says otherwise.
*/
#ifndef BREVIK_EXOTYPE_H
#define BREVIK_EXOTYPE_H

#include <stdint.h>

#include "brevik/blk.h"
#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/export.h"

typedef struct ExoType ExoType;

/* Handlers.  info returns a pointer-sized result (0 or null: not
** available); method returns 1 done, 0 failed, -1 not supported. */
typedef void *(*ExoAllocFunc)(ExoType *type);
typedef void (*ExoFreeFunc)(ExoType *type, void *value);
typedef void *(*ExoInfoFunc)(ExoType *type, void *value, uint32_t op, void *arg);
typedef int32_t (*ExoMethodFunc)(ExoType *type, void *value, uint32_t op, void *arg);

/*
** The type record.  size is the value size in bytes for scalar types, the
** component type's name (const char *) for the 3-vector types, the
** component definitions (ExoCompDef *) for compound types and the pointer
** type's definition for pointer types.  The registry keeps the record and
** its name by pointer: they must outlive the registration.
*/
struct ExoType {
  const char *name;
  int32_t code;
  uint64_t size;
  ExoAllocFunc alloc;
  ExoFreeFunc free;
  ExoInfoFunc info;
  ExoMethodFunc method;
};

/* Built-in type codes. */
#define EXO_INTEGER      1
#define EXO_FLOAT        2
#define EXO_DISTANCE     3
#define EXO_PERCENT      4
#define EXO_ANGLE        5
#define EXO_TIME         6
#define EXO_LIGHT        7
#define EXO_STRING       8
#define EXO_UVCOORD      9
#define EXO_BOOLEAN      10
#define EXO_AXIS         11
#define EXO_MEMORY       12
#define EXO_PIXEL        13
#define EXO_FPIXEL       14
#define EXO_FILEPATH     15
#define EXO_DATETIME     16
#define EXO_DATE         17
#define EXO_TIMEOFDAY    18
#define EXO_COLOR1       19
#define EXO_VERTMAPNAME  20
#define EXO_SPEED        21
#define EXO_ACCELERATION 22
#define EXO_FORCE        23
#define EXO_MASS         24
#define EXO_QUATERNION   25
#define EXO_FOCALLENGTH  26
#define EXO_MATRIX3      27
#define EXO_MATRIX4      28
#define EXO_FLOAT3       29
#define EXO_DISTANCE3    30
#define EXO_PERCENT3     31
#define EXO_ANGLE3       32
#define EXO_NONE         33
#define EXO_FIRSTDEFINED 4096

/* Info operations. */
#define EXO_I_DISPLAY    3      /* ExoTextBuffer: display text; the text or 0 */
#define EXO_I_RAW        4      /* ExoTextBuffer: raw text */
#define EXO_I_OBJECT     9      /* int32_t flags (bit 0 writable): the type's own value object */
#define EXO_I_DETENT     10     /* 2 major, 1 minor, 0 none */
#define EXO_I_STORAGE    15     /* EXO_STORE_*; works without a value */
#define EXO_I_INTERFACE  16     /* ExoInterfaceQuery: an extra interface object */
#define EXO_I_DISPLAYDS  19     /* DString: display text; the string or 0 */
#define EXO_I_RAWDS      20     /* DString: raw text */
#define EXO_I_RAWPTR     0xFFF1 /* the plain value: integer, double, characters, pointer */
#define EXO_I_WRITE      0xFFF2 /* BlkWrite: writes the value to a block stream */
#define EXO_I_X          0x58202020u
#define EXO_I_Y          0x59202020u
#define EXO_I_Z          0x5A202020u
#define EXO_I_RED        0x52454420u
#define EXO_I_GREEN      0x47524545u
#define EXO_I_BLUE       0x424C5545u

/* Method operations. */
#define EXO_M_PARSE      3      /* display text (units, expressions) */
#define EXO_M_PARSERAW   4      /* raw text */
#define EXO_M_RELEASE    5      /* release the type itself (value null), once at the last shut-down */
#define EXO_M_COMPARE    6      /* the other value's raw pointer: sign of (this - other) */
#define EXO_M_STEP       7      /* ExoStep */
#define EXO_M_ADD        11     /* the other value's raw pointer */
#define EXO_M_MULTIPLY   12     /* the other value's raw pointer */
#define EXO_M_SCALE      13     /* double * */
#define EXO_M_CLEAR      14
#define EXO_M_BLEND      17     /* ExoBlend */
#define EXO_M_ADDNUMBER  24     /* double * */
#define EXO_M_COPY       0xFFF0 /* another value of the type */
#define EXO_M_SET        0xFFF1 /* a raw pointer */
#define EXO_M_READ       0xFFF2 /* BlkRead */

/* Storage classes (EXO_I_STORAGE). */
#define EXO_STORE_OBJECT 0
#define EXO_STORE_INT    1
#define EXO_STORE_FLOAT  2
#define EXO_STORE_TEXT   3

/* Selection flags of ExoTypeCount and ExoTypeByIndex. */
#define EXO_SEL_INT     1
#define EXO_SEL_FLOAT   2
#define EXO_SEL_TEXT    4
#define EXO_SEL_POINTER 8  /* names beginning with "&" */
#define EXO_SEL_OTHER   16 /* every type no set earlier bit takes */

/* Step flags (ExoStep.flags). */
#define EXO_STEP_FINE   1
#define EXO_STEP_COARSE 2
#define EXO_STEP_SCALE  4 /* the step follows the record's scale */

/* Argument records. */
typedef struct ExoTextBuffer {
  char *text;
  int32_t capacity; /* bytes, the terminator included */
} ExoTextBuffer;

typedef struct ExoStep {
  double scale;
  int32_t count;  /* negative steps go down */
  uint32_t flags; /* EXO_STEP_* */
} ExoStep;

typedef struct ExoBlend {
  void *other; /* the other value's storage */
  double t;
} ExoBlend;

typedef struct ExoInterfaceQuery {
  const void *iid; /* const GUID * */
  int32_t flags;   /* bit 0: the object may change the value */
} ExoInterfaceQuery;

/* Resolver of "+" names (ExoSetExternals). */
typedef ExoType *(*ExoExternalFunc)(const char *name);

BREVIK_BEGIN_DECLS

/* ---- Start-up and registry ---------------------------------------------- */

/*
** ExoTypeStartup: counted start of the value types; the first call starts
** the object model and the ports, registers the GUID aliases
** "valueservice", "valueconversion" (a class of its own), "value2" (a
** class of its own), "value" (of the value2 class), "valuearray" and
** "scriptquery", registers the built-in types, adds the value service to
** the "global" object, defines the value-object kinds, the attribute
** blocks, value arrays, visitors and text-encoding objects with their
** translators (value.h, attrib.h, textenc.h), creates the conversion cache
** and the global port "units".  Returns 1; a failure undoes what was done and passes to the
** caller's frame (0 when it cannot be passed on).
** ExoTypeShutdown: counted stop; the last call sends EXO_M_RELEASE to every
** type in code order, frees the conversion cache, empties the registry and stops the ports and the
** object model.  The next free code is never reset: a second full start
** numbers "color" and "objref" anew.
*/
BREVIK_API int32_t ExoTypeStartup(void);
BREVIK_API void ExoTypeShutdown(void);

/*
** ExoTypeDefine: registers a caller-owned record (filled but for code)
** under the next free code and returns the code; 0 when the name is taken
** (nothing registered).
*/
BREVIK_API int32_t ExoTypeDefine(ExoType *type);

/*
** ExoTypeLookup: the type with code when code > 0 and one is registered;
** else the type named name (byte-exact).  A name beginning with "+" goes to
** the external resolver when one is installed (its answer, null included,
** is returned without a message); one beginning with "@" is a compound type
** of one letter per component, defined on first use (null, without a
** message, for a letter that names no type).  Otherwise an unknown name
** logs "exotype %s not found\n" at level 1 and gives null.  No name and no
** registered code gives null.
** ExoTypeByCode: the type with that code; null for a code of 0 or less or
** one not registered.
*/
BREVIK_API ExoType *ExoTypeLookup(int32_t code, const char *name);
BREVIK_API ExoType *ExoTypeByCode(int32_t code);

/*
** ExoTypeCount: the number of registered types the flags select
** (EXO_SEL_*: a type's category is the first of its storage class bit (1,
** 2, 4) and the pointer bit (8) that is set in flags and fits it, else bit
** 16 of flags).  ExoTypeByIndex: the index-th selected type in byte order
** of the names, or null.
*/
BREVIK_API int32_t ExoTypeCount(int32_t flags);
BREVIK_API ExoType *ExoTypeByIndex(int32_t flags, int32_t index);

/* ExoSetExternals: installs the resolver of "+" names (null removes it). */
BREVIK_API void ExoSetExternals(ExoExternalFunc resolver);

/* ---- Text of values ------------------------------------------------------
**
** ExoEncodeDS: the display (display non-zero) or raw text of value into ds:
**   the type's dynamic-string operation, else its buffer operation with a
**   buffer of at least 1024 bytes.  1 when the type gave text; 0 leaves ds
**   empty.
** ExoEncode: the same into buffer (length bytes, the terminator included);
**   0 leaves "" there (when length > 0).  A text that does not fit raises
**   0x8000001e into the caller's frame.
** EncodeValue, EncodeValueRaw: display and raw text by type code into a
**   buffer, as ExoEncode; EncodeValueDS, EncodeValueRawDS into a dynamic
**   string.  A code below 1 or not registered does nothing (the buffer and
**   the string are left as they are).
** DecodeValue: parses display text into value (EXO_M_PARSE, falling back
**   to EXO_M_PARSERAW when the type has no display parser); DecodeValueRaw:
**   raw text (EXO_M_PARSERAW).  An unknown code does nothing; the handler's
**   result is not reported.
*/
BREVIK_API int32_t ExoEncodeDS(ExoType *type, void *value, int32_t display, DString *ds);
BREVIK_API int32_t ExoEncode(ExoType *type, void *value, int32_t display, char *buffer,
                             int32_t length);
BREVIK_API void EncodeValue(int32_t code, void *value, char *buffer, int32_t length);
BREVIK_API void EncodeValueRaw(int32_t code, void *value, char *buffer, int32_t length);
BREVIK_API void EncodeValueDS(int32_t code, void *value, DString *ds);
BREVIK_API void EncodeValueRawDS(int32_t code, void *value, DString *ds);
BREVIK_API void DecodeValue(int32_t code, const char *text, void *value);
BREVIK_API void DecodeValueRaw(int32_t code, const char *text, void *value);

/*
** ExoTypeSupportsStrings: 1 when a value object of the type offers a text
** interface (ValueTextRaw or ValueTextDisplay, value.h), else 0; failures
** give 0.
*/
BREVIK_API int32_t ExoTypeSupportsStrings(ExoType *type);

/* ---- Compound types ------------------------------------------------------
**
** A compound value holds component values of other types under 32-bit
** keys and is written to block streams as one sub-block per present
** component (its key is the block's identifier).  A compound value is an
** array of value pointers, one per component in definition order, null
** for an absent one; components are made on first set.  Component types
** are found by name as ExoTypeLookup finds them; a component whose type is
** unknown is skipped.
**
** "@" types: "@" followed by one letter per component (i integer, b
** boolean, x axis, m memory, X pixel, f float, d focallength, p percent, a
** angle, s string, u uvcoord, y datetime, c date, h timeofday), component
** i keyed 0xF00 + i, without a block name (so they stream in the binary
** form only).
*/
typedef struct ExoCompDef {
  uint32_t key;          /* 0 ends a list */
  const char *blockName; /* the block's name in the text and XML forms */
  const char *typeName;
} ExoCompDef;

/* ExoCompWrite's getter: the component's raw value, or null when absent. */
typedef void *(*ExoCompGetFunc)(void *word, void *object, uint32_t key, void *reserved);
/* ExoCompRead's setter: the component's raw value, null when absent. */
typedef void (*ExoCompSetFunc)(void *word, void *object, uint32_t key, void *raw);

/*
** ExoCompNewType_FromDef: a compound type over defs (kept by reference; the
** caller keeps them alive) named by a copy of name, registered with
** ExoTypeDefine.  When the name is taken the record is returned
** unregistered (code 0); the caller may release it with EXO_M_RELEASE.
*/
BREVIK_API ExoType *ExoCompNewType_FromDef(const char *name, const ExoCompDef *defs);

/* ExoCompNew, ExoCompFree: the alloc and free handlers of compound types. */
BREVIK_API void *ExoCompNew(ExoType *type);
BREVIK_API void ExoCompFree(ExoType *type, void *value);

/*
** ExoCompGet: the info handler of compound types.  EXO_I_WRITE writes one
** block per present component; a component key gives the component's raw
** value (null when absent) and, with a non-null record, stores the
** component's type in its first word; anything else (storage class
** included) gives null.
*/
BREVIK_API void *ExoCompGet(ExoType *type, void *value, uint32_t key, void *record);

/*
** ExoCompSet: EXO_M_COPY (and for ExoCompNewType_FromDef types EXO_M_SET)
** copies another compound value of the type component by component;
** EXO_M_READ reads component blocks from a block reader; a component key
** with an argument sets the component from that raw value (made when
** absent; the component type's result is returned), with null frees it (1).
** An unknown key, or any key of a type without components, gives -1.
*/
BREVIK_API int32_t ExoCompSet(ExoType *type, void *value, uint32_t key, void *arg);

/* ExoCompExoGet: the component's value, made when absent, and its type through typeOut; null for an unknown key. */
BREVIK_API void *ExoCompExoGet(ExoType *type, void *value, uint32_t key, ExoType **typeOut);

/*
** ExoCompWrite: writes a client's data in component form: getter(word,
** object, key, null) gives each component's raw value (null: absent).
** ExoCompRead: reads component blocks and hands each component's raw value
** (null when absent) to setter(word, object, key, raw); 1, or 0 when a
** failure was raised inside (it is not passed on).
*/
BREVIK_API void ExoCompWrite(void *object, void *word, const ExoCompDef *defs, ExoCompGetFunc getter,
                             BlkWrite w);
BREVIK_API int32_t ExoCompRead(void *object, void *word, const ExoCompDef *defs, ExoCompSetFunc setter,
                               BlkRead r);

/* ---- Pointer types -------------------------------------------------------
**
** A pointer type's value refers to an object of the client's own (its
** target) and behaves like any other value: the client's callbacks turn
** text into a target and a target into text.  When a target is deleted the
** client tells the type (ExoPointerDelete), and every value that pointed
** at it keeps the target's last raw text instead.  Pointer type names begin
** with "&".
**
** Callbacks:
**   parse(type name, value, op, text) -> the target for text (op is
**     EXO_M_PARSE or EXO_M_PARSERAW); never called with a null text;
**   buffer encoder(target, buffer, raw, op): the target's text into a fixed
**     buffer (raw is op - 19: 0 display, 1 raw); 0, or 0x8000001e to be
**     called again with a larger buffer;
**   text encoder(target, ds, raw, op): the target's text into a dynamic
**     string (optional; used before the buffer encoder).
** Encoders are called with a null target for a value that points nowhere
** and keeps no text.
*/
typedef void *(*ExoPointerParseFunc)(const char *typeName, void *value, uint32_t op,
                                     const char *text);
typedef KxResult (*ExoPointerBufferFunc)(void *target, ExoTextBuffer *buffer, int32_t raw,
                                         uint32_t op);
typedef void (*ExoPointerTextFunc)(void *target, DString *ds, int32_t raw, uint32_t op);

/*
** ExoPointerDefine2: defines a pointer type named name (kept by pointer)
** and returns its code, 0 when the name is taken.  A name not beginning
** with "&" prints the failed-check line and raises 0x80000003 (0 when the
** raise cannot be passed on).  interfaceFlag and clientWord are kept for
** the definer.  ExoPointerDefine: the same without a text encoder.
*/
BREVIK_API int32_t ExoPointerDefine(const char *name, ExoPointerParseFunc parse,
                                    ExoPointerBufferFunc bufferEncoder, int32_t interfaceFlag,
                                    void *clientWord);
BREVIK_API int32_t ExoPointerDefine2(const char *name, ExoPointerParseFunc parse,
                                     ExoPointerBufferFunc bufferEncoder,
                                     ExoPointerTextFunc textEncoder, int32_t interfaceFlag,
                                     void *clientWord);

/*
** ExoPointerDelete: every live value of the pointer type that points at
** target keeps its raw text (unless the current checkpoint frame is
** recovering, or that encoding fails) and then points nowhere.  Nothing for
** a type whose name does not begin with "&".
*/
BREVIK_API void ExoPointerDelete(ExoType *type, void *target);

BREVIK_END_DECLS

#endif
