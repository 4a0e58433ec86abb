/*
** The value-type registry: the built-in types, definition and lookup by
** name and by code, selection by storage class, the text entry points, and
** the start-up and shut-down of the value types.
**
** The registry keeps two ordered arrays of the same records, one sorted by
** name in plain byte order and one by code, both searched by bisection.  It
** has no lock: types are defined during start-up on the main thread.
*/
#include "brevik/exotype.h"

#include <string.h>

#include "brevik/db.h"
#include "brevik/guid.h"
#include "brevik/ord.h"
#include "brevik/port.h"
#include "brevik/xcom.h"
#include "exoint.h"
#include "parlo/lang.h"
#include "valueint.h"

// Looked up from the "value2" alias near the end of ExoTypeStartup and set back to null by the
// last ExoTypeShutdown, so it is valid only between the two.
const GUID *gValue2Class;

static Ord gByName;
static Ord gByCode;
// Advances only after a successful registration and survives shutdown. After a restart, "color"
// and "objref" therefore get higher codes than before, while the built-ins with fixed codes keep
// theirs. Do not store a defined code across a restart.
static int32_t gNextCode = EXO_FIRSTDEFINED; /* never reset */
static int32_t gStartCount;
static ExoExternalFunc gExternal;
// Indexed by the letter as an unsigned char; null where no built-in has that letter. The entries
// point at the static records below.
ExoType *gExoLetters[256];

int ExoTypesStarted(void) { return gStartCount > 0; }

/* ---- The built-in types ----------------------------------------------------
**
** In registration order.  The letter of the "@" compound names follows
** each record; "d" is given to "distance" and then to "focallength", so it
** names the focal length.
*/

#define WORD(p) ((uint64_t)(uintptr_t)(p))
#define FIXED(name, code, size, info, method) {name, code, size, ExoFixedAlloc, ExoFixedFree, info, method}

static ExoType tInteger = FIXED("integer", EXO_INTEGER, 4, ExoIntegerInfo, ExoIntegerMethod);
static ExoType tBoolean = FIXED("boolean", EXO_BOOLEAN, 4, ExoBooleanInfo, ExoBooleanMethod);
static ExoType tAxis = FIXED("axis", EXO_AXIS, 4, ExoAxisInfo, ExoAxisMethod);
static ExoType tMemory = FIXED("memory", EXO_MEMORY, 8, ExoMemoryInfo, ExoMemoryMethod);
static ExoType tPixel = FIXED("pixel", EXO_PIXEL, 4, ExoPixelInfo, ExoPixelMethod);
static ExoType tFloat = FIXED("float", EXO_FLOAT, 8, ExoFloatInfo, ExoFloatMethod);
static ExoType tDistance = FIXED("distance", EXO_DISTANCE, 8, ExoDistanceInfo, ExoDistanceMethod);
static ExoType tForce = FIXED("force", EXO_FORCE, 8, ExoForceInfo, ExoForceMethod);
static ExoType tAcceleration =
    FIXED("acceleration", EXO_ACCELERATION, 8, ExoAccelerationInfo, ExoAccelerationMethod);
static ExoType tSpeed = FIXED("speed", EXO_SPEED, 8, ExoSpeedInfo, ExoSpeedMethod);
static ExoType tMass = FIXED("mass", EXO_MASS, 8, ExoMassInfo, ExoMassMethod);
static ExoType tPercent = FIXED("percent", EXO_PERCENT, 8, ExoPercentInfo, ExoPercentMethod);
static ExoType tAngle = FIXED("angle", EXO_ANGLE, 8, ExoAngleInfo, ExoAngleMethod);
static ExoType tTime = FIXED("time", EXO_TIME, 8, ExoTimeInfo, ExoTimeMethod);
static ExoType tLight = FIXED("light", EXO_LIGHT, 8, ExoLightInfo, ExoLightMethod);
static ExoType tFPixel = FIXED("fpixel", EXO_FPIXEL, 8, ExoFPixelInfo, ExoFPixelMethod);
static ExoType tString = {"string", EXO_STRING, 0, ExoTextAlloc, ExoTextFree, ExoTextInfo, ExoTextMethod};
static ExoType tFilePath = {"filepath", EXO_FILEPATH, 0, ExoTextAlloc, ExoTextFree, ExoTextInfo, ExoTextMethod};
static ExoType tVertMapName = {"vertmapname", EXO_VERTMAPNAME, 0, ExoTextAlloc, ExoTextFree,
                               ExoTextInfo, ExoTextMethod};
static ExoType tUVCoord = FIXED("uvcoord", EXO_UVCOORD, 8, ExoFloatInfo, ExoFloatMethod);
// For the vector types the size word is not a byte count: it carries a pointer to the element
// type's name, which VectorObject reads back. Code that takes size as bytes must not be given
// these records.
static ExoType tFloat3 = {"float3", EXO_FLOAT3, WORD("float"), ExoVec3Alloc, ExoVec3Free, ExoVec3Info, ExoVec3Method};
static ExoType tDistance3 = {"distance3", EXO_DISTANCE3, WORD("distance"), ExoVec3Alloc, ExoVec3Free,
                             ExoVec3Info, ExoVec3Method};
static ExoType tPercent3 = {"percent3", EXO_PERCENT3, WORD("percent"), ExoVec3Alloc, ExoVec3Free,
                            ExoVec3Info, ExoVec3Method};
static ExoType tAngle3 = {"angle3", EXO_ANGLE3, WORD("angle"), ExoVec3Alloc, ExoVec3Free, ExoVec3Info, ExoVec3Method};
// The code stays 0 until ExoTypeDefine numbers the record during start-up, and changes with each
// restart. "objref" below works the same way.
static ExoType tColor = {"color", 0, WORD("percent"), ExoVec3Alloc, ExoVec3Free, ExoColorInfo, ExoColorMethod};
static ExoType tColor1 = FIXED("color1", EXO_COLOR1, 8, ExoColor1Info, ExoColor1Method);
static ExoType tNone = {"none", EXO_NONE, 0, ExoNoneAlloc, ExoNoneFree, ExoNoneInfo, ExoNoneMethod};
// Sizes are in bytes and also tell the shapes apart: 72 is nine doubles, 128 is sixteen, and the
// quaternion's 32 is four. The shared matrix code derives its element count from them.
static ExoType tMatrix3 = {"matrix3", EXO_MATRIX3, 72, ExoMatrixAlloc, ExoFixedFree, ExoMatrixInfo, ExoMatrixMethod};
static ExoType tMatrix4 = {"matrix4", EXO_MATRIX4, 128, ExoMatrixAlloc, ExoFixedFree, ExoMatrixInfo, ExoMatrixMethod};
static ExoType tQuaternion = {"quaternion", EXO_QUATERNION, 32, ExoQuaternionAlloc, ExoFixedFree,
                              ExoQuaternionInfo, ExoQuaternionMethod};
static ExoType tFocalLength = FIXED("focallength", EXO_FOCALLENGTH, 8, ExoFocalInfo, ExoFocalMethod);
static ExoType tDateTime = FIXED("datetime", EXO_DATETIME, 8, ExoDateTimeInfo, ExoDateTimeMethod);
static ExoType tDate = FIXED("date", EXO_DATE, 8, ExoDateInfo, ExoDateMethod);
static ExoType tTimeOfDay = FIXED("timeofday", EXO_TIMEOFDAY, 8, ExoTimeOfDayInfo, ExoTimeOfDayMethod);
static ExoType tObjRef = {"objref", 0, 0, ExoObjRefAlloc, ExoObjRefFree, ExoObjRefInfo, ExoObjRefMethod};

struct BuiltIn {
  ExoType *type;
  char letter;  /* 0: none */
  bool defined; /* numbered by ExoTypeDefine */
};

// Order matters in two ways: a later record takes over a letter used earlier, and "color" is
// numbered before "objref".
static const BuiltIn kBuiltIns[] = {
    {&tInteger, 'i', false},   {&tBoolean, 'b', false},     {&tAxis, 'x', false},
    {&tMemory, 'm', false},    {&tPixel, 'X', false},       {&tFloat, 'f', false},
    {&tDistance, 'd', false},  {&tForce, 0, false},         {&tAcceleration, 0, false},
    {&tSpeed, 0, false},       {&tMass, 0, false},          {&tPercent, 'p', false},
    {&tAngle, 'a', false},     {&tTime, 0, false},          {&tLight, 0, false},
    {&tFPixel, 0, false},      {&tString, 's', false},      {&tFilePath, 0, false},
    {&tVertMapName, 0, false}, {&tUVCoord, 'u', false},     {&tFloat3, 0, false},
    {&tDistance3, 0, false},   {&tPercent3, 0, false},      {&tAngle3, 0, false},
    {&tColor, 0, true},        {&tColor1, 0, false},        {&tNone, 0, false},
    {&tMatrix3, 0, false},     {&tMatrix4, 0, false},       {&tQuaternion, 0, false},
    {&tFocalLength, 'd', false}, {&tDateTime, 'y', false},  {&tDate, 'c', false},
    {&tTimeOfDay, 'h', false}, {&tObjRef, 0, true},
};

/* ---- The two arrays ------------------------------------------------------- */

/* Index of the record named name, or ~(its insertion point). */
static int SearchName(const char *name) {
  // Among "angle", "axis", "time", a search for "boolean" tries index 1, moves lo to 2, then hi to
  // 1, and returns ~2 = -3, meaning insert at 2. An empty array skips the loop and gives ~0.
  int lo = 0, hi = (int)gByName.count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) >> 1;
    int c = strcmp(((ExoType *)gByName.elements[mid])->name, name);
    if (c == 0)
      return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  // The complement is negative even for position 0, so callers can tell "insert at 0" (-1) from
  // "found at 0" (0) by the sign alone.
  return ~lo;
}

/* Index of the first record of code, or ~(its insertion point). */
static int SearchCode(int32_t code) {
  int lo = 0, hi = (int)gByCode.count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) >> 1;
    int32_t c = ((ExoType *)gByCode.elements[mid])->code;
    if (c == code)
      return mid;
    if (c < code)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return ~lo;
}

/*
** Inserts a record into both arrays at its bisection places (after records
** of an equal code).  Both arrays grow first, so a failure (0x80000002,
** raised) leaves neither holding the record.
*/
static int32_t Register(ExoType *type) {
  OrdIncrementMax(&gByName, 1);
  OrdIncrementMax(&gByCode, 1);
  int n = SearchName(type->name);
  // A name already present is not refused here; the new record goes in front of the one found.
  // ExoTypeDefine rules out duplicates before it calls, and the built-ins of the table are
  // registered without that test.
  OrdInsertX(&gByName, type, n < 0 ? ~n : n);
  int c = SearchCode(type->code);
  if (c < 0)
    c = ~c;
  // The bisection can land anywhere in a run of equal codes, so step to its end. With codes 5, 5,
  // 5 it lands on index 1 and the new record goes in at 3.
  while (c < (int)gByCode.count && ((ExoType *)gByCode.elements[c])->code == type->code)
    c++;
  OrdInsertX(&gByCode, type, c);
  return type->code;
}

// Returns the new code, or 0 for a null or unnamed record, a call before start-up, or a name
// already taken; only the last is silent. The arrays keep the caller's pointer and its name
// pointer, so both must stay valid while the type is registered.
int32_t ExoTypeDefine(ExoType *type) {
  if (!type || !type->name) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "strm", (int)__LINE__, "value type without a name", "");
    return 0;
  }
  if (!ExoTypesStarted()) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "strm", (int)__LINE__,
              "value type defined before ExoTypeStartup:", type->name);
    return 0;
  }
  if (SearchName(type->name) >= 0)
    return 0;
  // The code must be set before Register, which sorts by it. The counter moves only afterwards, so
  // a failure raised in Register leaves the number for the next definition.
  type->code = gNextCode;
  Register(type);
  gNextCode++;
  return type->code;
}

/* ---- Lookup ---------------------------------------------------------------- */

/*
** The codes are dense: the built-ins 1 to 33 lead the code array and the
** types defined since start-up close it with consecutive codes.  So two
** guesses, each checked against the record found there, answer nearly
** every lookup before a bisection does.
*/
static inline ExoType *FindCode(int32_t code) {
  if (code <= 0)
    return nullptr;
  ExoType **e = (ExoType **)gByCode.elements;
  int64_t n = gByCode.count;
  // First guess: code 7 should sit at index 6. The test against n comes first and keeps the read
  // inside the array.
  if (code <= n && e[code - 1]->code == code)
    return e[code - 1];
  if (n) {
    // Second guess, counted back from the last record: with 40 records ending in code 1006, code
    // 1003 gives 39 - 3 = 36. A code above the last one gives an index past the end, which the
    // range test rejects. The 64-bit arithmetic keeps the difference from overflowing.
    int64_t i = n - 1 - ((int64_t)e[n - 1]->code - code);
    if (i >= 0 && i < n && e[i]->code == code)
      return e[i];
  }
  int i = SearchCode(code);
  return i >= 0 ? e[i] : nullptr;
}

ExoType *ExoTypeByCode(int32_t code) { return FindCode(code); }

// A positive code that is found wins and the name is then not looked at. The name serves when the
// code is zero, negative or unknown.
ExoType *ExoTypeLookup(int32_t code, const char *name) {
  if (code > 0) {
    ExoType *t = FindCode(code);
    if (t)
      return t;
  }
  if (!name)
    return nullptr;
  int i = SearchName(name);
  if (i >= 0)
    return (ExoType *)gByName.elements[i];
  // A registered name takes precedence over both prefixes. Without a resolver a "+" name falls
  // through to the message below; with one, its answer is final, even null.
  if (name[0] == '+' && gExternal)
    return gExternal(name);
  if (name[0] == '@')
    return ExoCompResolveLetters(name);
  DBLprintf(1, "exotype %s not found\n", name);
  return nullptr;
}

// Holds one resolver at a time: a new one replaces the old, and null turns external names off.
// Shutdown does not clear it.
void ExoSetExternals(ExoExternalFunc resolver) { gExternal = resolver; }

/* The category the selection flags give a type, 0 when it is not selected. */
static int32_t Category(ExoType *t, int32_t flags) {
  // Asks with a null value, so every info function must answer EXO_I_STORAGE without touching the
  // value.
  int32_t storage = (int32_t)(intptr_t)t->info(t, nullptr, EXO_I_STORAGE, nullptr);
  if ((flags & EXO_SEL_INT) && storage == EXO_STORE_INT)
    return EXO_SEL_INT;
  if ((flags & EXO_SEL_FLOAT) && storage == EXO_STORE_FLOAT)
    return EXO_SEL_FLOAT;
  if ((flags & EXO_SEL_TEXT) && storage == EXO_STORE_TEXT)
    return EXO_SEL_TEXT;
  // Tested after the storage classes, so a "&" type stored as an integer counts as EXO_SEL_INT
  // when both flags are given.
  if ((flags & EXO_SEL_POINTER) && t->name[0] == '&')
    return EXO_SEL_POINTER;
  // Reached by any type that matched no requested class, whatever its storage. EXO_SEL_OTHER alone
  // therefore selects every type.
  return flags & EXO_SEL_OTHER;
}

int32_t ExoTypeCount(int32_t flags) {
  int32_t n = 0;
  for (uint32_t i = 0; i < gByName.count; i++)
    if (Category((ExoType *)gByName.elements[i], flags))
      n++;
  return n;
}

// Indexes run over the selected types in name order, from 0 to ExoTypeCount(flags) - 1. Defining
// another type can shift them, so do not keep an index across definitions.
ExoType *ExoTypeByIndex(int32_t flags, int32_t index) {
  if (index < 0)
    return nullptr;
  for (uint32_t i = 0; i < gByName.count; i++) {
    ExoType *t = (ExoType *)gByName.elements[i];
    // The count goes down only for selected types because && stops at a type of category 0. Index
    // 2 thus passes two selected types and returns the third.
    if (Category(t, flags) && index-- == 0)
      return t;
  }
  return nullptr;
}

/* ---- Text ------------------------------------------------------------------ */

int32_t ExoEncodeDS(ExoType *type, void *value, int32_t display, DString *ds) {
  if (!type || !ds)
    return 0;
  // First offer the type the growing string. Types that do not answer this operation, such as the
  // vectors, return null and get the fixed buffer below instead.
  if (type->info(type, value, display ? EXO_I_DISPLAYDS : EXO_I_RAWDS, ds))
    return 1;
  // Storing at index 1023 makes the string grow, so the type has at least 1024 bytes to write
  // into.
  if (ds->capacity < 1024)
    DStringSetChar(ds, 1023, 0);
  ds->buffer[0] = 0;
  ExoTextBuffer buffer = {ds->buffer, ds->capacity};
  if (type->info(type, value, display ? EXO_I_DISPLAY : EXO_I_RAW, &buffer)) {
    // Ends the text even if the type filled the whole buffer.
    ds->buffer[ds->capacity - 1] = 0;
    return 1;
  }
  DStringClear(ds);
  return 0;
}

static void FreeStringArm(void *ds) { DStringFree((DString *)ds); }

int32_t ExoEncode(ExoType *type, void *value, int32_t display, char *buffer, int32_t length) {
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  // An arm with 1 also runs at CkptEnd, so the temporary string is freed on success and on failure
  // alike. Arms with 0, as in start-up, run only on failure.
  CkptArm1(1, FreeStringArm, &ds);
  int32_t made = ExoEncodeDS(type, value, display, &ds);
  // Runs even when nothing was made: the string is then empty, and so is the caller's text.
  DStringGet(&ds, buffer, length);
  CkptEnd();
  return made;
}

// An unknown code leaves the buffer untouched, so the caller should set it beforehand if it prints
// the result regardless. The three variants below behave the same way.
void EncodeValue(int32_t code, void *value, char *buffer, int32_t length) {
  ExoType *t = FindCode(code);
  if (t)
    ExoEncode(t, value, 1, buffer, length);
}

void EncodeValueRaw(int32_t code, void *value, char *buffer, int32_t length) {
  ExoType *t = FindCode(code);
  if (t)
    ExoEncode(t, value, 0, buffer, length);
}

void EncodeValueDS(int32_t code, void *value, DString *ds) {
  ExoType *t = FindCode(code);
  if (t)
    ExoEncodeDS(t, value, 1, ds);
}

void EncodeValueRawDS(int32_t code, void *value, DString *ds) {
  ExoType *t = FindCode(code);
  if (t)
    ExoEncodeDS(t, value, 0, ds);
}

void DecodeValue(int32_t code, const char *text, void *value) {
  ExoType *t = FindCode(code);
  // -1 means the type does not know the display parse, and only then is the raw parse tried. A
  // parse that fails with 0, as a vector's does on bad text, is not repeated.
  if (t && t->method(t, value, EXO_M_PARSE, (void *)text) == -1)
    t->method(t, value, EXO_M_PARSERAW, (void *)text);
}

void DecodeValueRaw(int32_t code, const char *text, void *value) {
  ExoType *t = FindCode(code);
  if (t)
    t->method(t, value, EXO_M_PARSERAW, (void *)text);
}

/* ---- Start-up and shut-down ------------------------------------------------ */

static void FreeRegistry(void) {
  OrdFree(&gByName);
  OrdFree(&gByCode);
}

/* The release handlers free defined records that are still listed; the
** arrays themselves stay untouched until every record had its call. */
static void ReleaseDefined(void) {
  for (uint32_t i = 0; i < gByCode.count; i++) {
    ExoType *t = (ExoType *)gByCode.elements[i];
    // The null value marks a type-wide operation. The record may be gone after this call, so
    // nothing may read t afterwards.
    t->method(t, nullptr, EXO_M_RELEASE, nullptr);
  }
}

static void ReleaseTypes(void) {
  ReleaseDefined();
  FreeRegistry();
}

static void DestroyUnitsPort(void) {
  PortDestroy(gUnitsPort);
  gUnitsPort = nullptr;
}

// Puts the count back so that a failed start does not pass for a running one, and the next
// ExoTypeStartup tries again in full.
static void StartFailed(void) { gStartCount = 0; }

int32_t ExoTypeStartup(void) {
  // The count rises before any work is done because ExoTypeDefine, called from the table loop
  // below, refuses types while it is 0. Further calls only add to it and each needs its own
  // ExoTypeShutdown.
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  // From here each undo is armed right after the step it reverses, so a failure undoes just what
  // was done.
  CkptArm0(0, StartFailed);
  ParloSetLanguage(nullptr);
  if (!XCOMStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, XCOMShutdown);
  if (!PortsStartup())
    CkptRecover(KXe_FAILED);
  CkptArm0(0, PortsShutdown);
  FreeRegistry();
  CkptArm0(0, ReleaseTypes);

  GUIDSetAlias("valueservice", "DD2C3059-2CD0-4c7d-860C-CF353CFB2F92");
  GUIDSetAlias("valueconversion", "AE427D16-AA5E-4135-8722-38D69F48F9EC");
  GUIDSetClass(nullptr, "valueconversion");
  GUIDSetAlias("value2", "83065459-D9EA-11E8-AEB4-E200E9309701");
  GUIDSetAlias("value", "62E1DBE9-2FFE-4B5C-B286-E54E79415303");
  GUIDSetAlias("valuearray", "6DAC2F05-D95B-11E8-9684-E200E9309701");
  GUIDSetAlias("scriptquery", "0434F07E-AD4A-492f-AD43-3249BD16994D");
  GUIDSetClass("value", "value2");

  for (const BuiltIn &b : kBuiltIns) {
    if (b.defined)
      ExoTypeDefine(b.type);
    else
      Register(b.type);
    if (b.letter)
      gExoLetters[(unsigned char)b.letter] = b.type;
  }

  /* The value service, the value-object kinds and their translators. */
  ValueServiceDefine();
  ValueObjDefineTypes();
  ValueVecDefineTypes();
  ValuePointerDefineTypes();
  AttribDefineTypes();
  ValueArrayDefineTypes();
  TextEncodingDefineTypes();
  CkptArm0(0, TextEncodingForgetTypes);

  ValueConversionCacheCreate();
  CkptArm0(0, ValueConversionCacheDestroy);
  // Works only after the "value2" alias above has been set.
  gValue2Class = GUIDLookup("value2");
  gUnitsPort = GlobalPortAcquire("units", nullptr, &gUnitsPort, nullptr);
  if (!gUnitsPort)
    CkptRecover(KXe_FAILED);
  CkptArm0(0, DestroyUnitsPort);
  // Success: the armed undo steps are dropped and everything stays up until the last
  // ExoTypeShutdown.
  CkptEnd();
  return 1;
}

void ExoTypeShutdown(void) {
  // Surplus calls are ignored, and only the call that brings the count to 0 tears down.
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  // The release calls come before FreeRegistry because they walk the code array. The count is
  // already 0, so a handler that tries to define a type is refused.
  ReleaseDefined();
  ValueConversionCacheDestroy();
  TextEncodingForgetTypes();
  FreeRegistry();
  gValue2Class = nullptr;
  gUnitsPort = nullptr;
  PortsShutdown();
  XCOMShutdown();
}

/* ---- Text support ------------------------------------------------------------ */

int32_t ExoTypeSupportsStrings(ExoType *type) {
  if (!type)
    return 0;
  // Unlike the other functions here, this one swallows a raised failure: a type whose probe value
  // cannot be made counts as having no text.
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  void *value = type->alloc(type);
  CkptArm2(1, ValueFreeArm, type, value);
  XObject object = ExoValueToExport(type, value, 1);
  CkptArm1(1, ValueReleaseArm, object);
  XObject text = XObjectQuery(object, &kValueTextRawIID);
  if (!text)
    text = XObjectQuery(object, &kValueTextDisplayIID);
  // After this release the pointer is only compared with null, never followed.
  XObjectRelease(text);
  CkptEnd();
  return text ? 1 : 0;
}
