/*
** The evaluation objects' test module: C against the public headers.  It
** calls the objects only through their method tables (the typed slot
** prototypes of talmor/eval.h and brevik/attrib.h), so that a slot in the
** wrong place or of the wrong type shows as a wrong result here.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/attrib.h>

#include "evalplugin.h"

/* This and the wrappers below pass the object as its own first argument and return the method's
   status unchanged, so a test sees exactly what the slot answered. */
KxResult EvalPlugReadInt(XObject reader, XObject item, int32_t channel, int32_t *out) {
  return XCOM_METHOD(reader, CHANREAD_SLOT_INT, ChanReadIntFunc)(reader, item, channel, out);
}

KxResult EvalPlugReadFloat(XObject reader, XObject item, int32_t channel, double *out) {
  return XCOM_METHOD(reader, CHANREAD_SLOT_FLOAT, ChanReadFloatFunc)(reader, item, channel, out);
}

/* Only the status is reported. The value starts as NULL and is released here if one came back, so
   the caller has nothing to free. */
KxResult EvalPlugReadValue(XObject reader, XObject item, int32_t channel) {
  XObject value = NULL;
  KxResult rc = XCOM_METHOD(reader, CHANREAD_SLOT_VALUE, ChanReadObjFunc)(reader, item, channel,
                                                                         &value);
  if (value)
    XCOM_METHOD(value, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(value);
  return rc;
}

/* The time is the return value itself, so this slot has no status to report. */
double EvalPlugTime(XObject reader) {
  return XCOM_METHOD(reader, CHANREAD_SLOT_TIME, ChanTimeFunc)(reader);
}

KxResult EvalPlugSetTime(XObject reader, double time) {
  return XCOM_METHOD(reader, CHANREAD_SLOT_SETTIME, ChanSetTimeFunc)(reader, time);
}

KxResult EvalPlugWriteInt(XObject writer, XObject item, int32_t channel, int32_t value) {
  return XCOM_METHOD(writer, CHANWRITE_SLOT_INT, ChanWriteIntFunc)(writer, item, channel, value);
}

KxResult EvalPlugWriteFloat(XObject writer, XObject item, int32_t channel, double value) {
  return XCOM_METHOD(writer, CHANWRITE_SLOT_FLOAT, ChanWriteFloatFunc)(writer, item, channel,
                                                                      value);
}

KxResult EvalPlugWriteFloatKey(XObject writer, XObject item, int32_t channel, double value,
                               int32_t always) {
  return XCOM_METHOD(writer, CHANWRITE_SLOT_FLOATKEY, ChanWriteFloatKeyFunc)(writer, item, channel,
                                                                            value, always);
}

/* The state slot has the same prototype as the integer write; only the slot number tells them
   apart. */
KxResult EvalPlugSetState(XObject writer, XObject item, int32_t channel, int32_t state) {
  return XCOM_METHOD(writer, CHANWRITE_SLOT_STATE, ChanWriteIntFunc)(writer, item, channel, state);
}

KxResult EvalPlugWriteEncodedKey(XObject writer, XObject item, int32_t channel, const char *text) {
  return XCOM_METHOD(writer, CHANWRITE_SLOT_ENCKEY, ChanWriteTextFunc)(writer, item, channel, text);
}

/* ---- The doubler ----------------------------------------------------------------------------- */

typedef struct Doubler {
  /* Both names are kept as pointers, not copied, so the caller's strings must live as long as the
     definition is in use. */
  const char *input;
  const char *output;
  XObject eval;   /* the instance's evaluation interface (held) */
} Doubler;

/* One record serves every doubler instance: a new definition replaces the names, a new allocation
   the held interface. */
static Doubler gDoubler;
static EvalPlugProbe gProbe;

static void *DoublerAlloc(void *userData, CineModEvalObj *evalObj, CineItem *item,
                          XObject itemObject) {
  Doubler *d = (Doubler *)userData;
  XObject eval = CineModEvalToExport(evalObj);
  XObject self = CineItemAsXObject(item);
  int32_t in = -1, out = -1, unused = -1;
  (void)itemObject;
  EvalAddNameFunc addName = XCOM_METHOD(eval, EVALUATION_SLOT_ADDNAME, EvalAddNameFunc);
  EvalAddChannelFunc add = XCOM_METHOD(eval, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc);
  /* Two declarations that name no channel of the item, made only to record their status.
     DoublerEvaluate uses the fixed indices 0 and 1, so neither of these may take up an index. */
  gProbe.unknownName = addName(eval, self, "no such channel", CINE_MODCHAN_INPUT, &unused);
  /* Channels count from 0, so the count itself is the first index past the end. */
  gProbe.pastChannels = add(eval, self, CineChannelCount(item), CINE_MODCHAN_INPUT, &unused);
  addName(eval, self, d->input, CINE_MODCHAN_INPUT, &in);
  addName(eval, self, d->output, CINE_MODCHAN_OUTPUT, &out);
  /* The shared record may still hold the interface of an earlier allocation; that reference is
     dropped before the pointer is overwritten. */
  if (d->eval)
    XCOM_METHOD(d->eval, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(d->eval);
  /* Keeps the reference that came with the export, so none is added here; DoublerFree gives it
     back. */
  d->eval = eval;
  if (gProbe.held)
    XCOM_METHOD(gProbe.held, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(gProbe.held);
  /* A second reference, owned by the probe, so that a test can still call the interface after the
     instance has been freed. */
  gProbe.held = XCOM_METHOD(eval, XCOM_SLOT_ADDREF, XCOMAddRefFunc)(eval) > 0 ? eval : NULL;
  return d;
}

static void DoublerEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *node) {
  Doubler *d = (Doubler *)instance;
  XObject a = CineModAttrsToExport(attrs);
  int32_t unused = -1;
  double in = 0.0, past = 0.0;
  const char *name = NULL;
  (void)userData;
  (void)node;
  gProbe.runs++;
  /* Declares a time input during a run, when allocation is over, and records how that is answered. */
  gProbe.lateDeclare = XCOM_METHOD(d->eval, EVALUATION_SLOT_ADDTIME, EvalAddTimeFunc)(d->eval,
                                                                                     &unused);
  gProbe.count = XCOM_METHOD(a, ATTR_SLOT_COUNT, AttrCountFunc)(a);
  /* Reads one past the last attribute: with two declared, index 2. */
  gProbe.pastAttributes =
      XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, gProbe.count, &past);
  if (XCOM_METHOD(a, ATTR_SLOT_TYPENAME, AttrNameFunc)(a, 0, &name) == 0)
    gProbe.typeName = name;
  gProbe.read = XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, 0, &in);
  /* Writes twice the input, so 1.5 gives 3.0. If the read failed, in is still 0 and so is the
     output. */
  XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, 1, 2.0 * in);
  /* The attributes are exported anew for each run, and that reference ends with the run. */
  XCOM_METHOD(a, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(a);
}

static int32_t DoublerKeep(void *userData, void *instance, CineItem *item, void *node) {
  (void)userData;
  (void)instance;
  (void)item;
  (void)node;
  return 1;
}

static void DoublerFree(void *userData, void *instance) {
  Doubler *d = (Doubler *)instance;
  (void)userData;
  /* The record is static and outlives the instance. Without clearing the pointer, the next
     DoublerAlloc would release the same reference again. */
  if (d && d->eval) {
    XCOM_METHOD(d->eval, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(d->eval);
    d->eval = NULL;
  }
}

static const CineMod2Callbacks kDoubler = {NULL, DoublerAlloc, DoublerEvaluate, DoublerKeep,
                                           DoublerFree, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

/* The names are set before the definition because DoublerAlloc reads them from the record. */
void EvalPlugDefineDoubler(const char *name, const char *typeName, const char *input,
                           const char *output) {
  gDoubler.input = input;
  gDoubler.output = output;
  CineMod2Define(name, typeName, NULL, &kDoubler, &gDoubler, 0);
}

const EvalPlugProbe *EvalPlugProbes(void) { return &gProbe; }

static void ScalerReset(void);

/* Held references are released before the memory is cleared, or their pointers would be lost. The
   doubler's own record is left alone, as DoublerFree looks after its interface. */
void EvalPlugReset(void) {
  ScalerReset();
  if (gProbe.held)
    XCOM_METHOD(gProbe.held, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(gProbe.held);
  memset(&gProbe, 0, sizeof gProbe);
}

/* ---- The scaler ------------------------------------------------------------------------------ */

/* Each allocation has its own record (a stand-alone evaluator's steps are
** allocated beside the scene's instances). */
typedef struct Scaler {
  XObject eval;   /* the evaluation interface it declared on (held) */
  /* Attribute indices handed back by the declarations; -1 until then. */
  int32_t in, out;
} Scaler;

/* Shared by all scalers, unlike their records: the latest definition decides the names for later
   allocations. */
static const char *gScalerNames[2];
static EvalPlugScalerProbe gScaler;
/* Only its address matters, as a mark to recognise; the value is never read. */
static int gScalerData;

static void *ScalerAlloc(void *userData, CineModEvalObj *evalObj, CineItem *item,
                         XObject itemObject) {
  /* Owned by the instance and freed in ScalerFree. */
  Scaler *s = (Scaler *)calloc(1, sizeof *s);
  XObject self = CineItemAsXObject(item);
  EvalAddNameFunc addName;
  (void)userData;
  (void)itemObject;
  s->eval = CineModEvalToExport(evalObj);
  s->in = s->out = -1;
  addName = XCOM_METHOD(s->eval, EVALUATION_SLOT_ADDNAME, EvalAddNameFunc);
  addName(s->eval, self, gScalerNames[0], CINE_MODCHAN_INPUT, &s->in);
  addName(s->eval, self, gScalerNames[1], CINE_MODCHAN_OUTPUT, &s->out);
  return s;
}

static void ScalerEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *node) {
  Scaler *s = (Scaler *)instance;
  XObject a = CineModAttrsToExport(attrs);
  XObject value = NULL;
  double in = 0.0, past = 0.0, fraction = 0.0;
  const char *name = NULL;
  (void)userData;
  (void)node;
  gScaler.runs++;
  gScaler.objectType = XObjectType(a);
  gScaler.count = XCOM_METHOD(a, ATTR_SLOT_COUNT, AttrCountFunc)(a);
  gScaler.pastAttributes = XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, gScaler.count, &past);
  /* Uses the index stored at declaration, where the doubler relies on fixed ones. */
  if (XCOM_METHOD(a, ATTR_SLOT_TYPENAME, AttrNameFunc)(a, s->out, &name) == 0)
    gScaler.typeName = name;
  gScaler.timeStep = XCOM_METHOD(s->eval, EVALUATION_SLOT_TIMESTEP, EvalTimeStepFunc)(s->eval);
  gScaler.bakeSample = XCOM_METHOD(s->eval, EVALUATION_SLOT_BAKESAMPLE, EvalBakeSampleFunc)(
      s->eval, s->in, 0, &fraction, &value);
  /* Stores a known address and reads it back in the same run. ScalerReleaseData later counts the
     release of that same address. */
  gScaler.setData = XCOM_METHOD(s->eval, EVALUATION_SLOT_SETDATA, EvalSetDataFunc)(s->eval,
                                                                                 &gScalerData);
  gScaler.dataBack = XCOM_METHOD(s->eval, EVALUATION_SLOT_GETDATA, EvalGetDataFunc)(s->eval) ==
                     (void *)&gScalerData;
  /* An alternate, then the setup alternate over it (refused), then none. */
  gScaler.alternate = XCOM_METHOD(s->eval, EVALUATION_SLOT_ALTERNATE, EvalAlternateFunc)(s->eval,
                                                                                        &value);
  /* The type is read before the release below, while the object is surely alive. */
  gScaler.alternateType = value ? XObjectType(value) : NULL;
  if (value)
    XCOM_METHOD(value, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(value);
  gScaler.setupOverAlternate =
      XCOM_METHOD(s->eval, EVALUATION_SLOT_ALTSETUP, EvalPlainFunc)(s->eval);
  /* Cleared before the input is read, so that the read does not go through the alternate set
     above. */
  XCOM_METHOD(s->eval, EVALUATION_SLOT_CLEARALT, EvalPlainFunc)(s->eval);
  XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, s->in, &in);
  XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, s->out, 3.0 * in);
  /* Each run replaces the probe's reference. Releasing first is fine even for the same interface,
     because the instance's record holds a reference of its own. */
  if (gScaler.held)
    XCOM_METHOD(gScaler.held, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(gScaler.held);
  gScaler.held = XCOM_METHOD(s->eval, XCOM_SLOT_ADDREF, XCOMAddRefFunc)(s->eval) > 0 ? s->eval
                                                                                  : NULL;
  XCOM_METHOD(a, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(a);
}

/* The interface is released before the record holding its pointer is freed. */
static void ScalerFree(void *userData, void *instance) {
  Scaler *s = (Scaler *)instance;
  (void)userData;
  if (s->eval)
    XCOM_METHOD(s->eval, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(s->eval);
  free(s);
}

/* Counts only the address stored by ScalerEvaluate, so any other data would not show up in the
   probe. */
static void ScalerReleaseData(void *userData, void *instance, void *data) {
  (void)userData;
  (void)instance;
  if (data == (void *)&gScalerData)
    gScaler.released++;
}

/* Keeps the channel and code of the last call only; told says how many calls there were. */
static void ScalerRecomputed(void *userData, void *instance, CineItem *item, int32_t channel,
                             int32_t code) {
  (void)userData;
  (void)instance;
  (void)item;
  gScaler.told++;
  gScaler.toldChannel = channel;
  gScaler.toldCode = code;
}

static const CineMod2Callbacks kScaler = {NULL, ScalerAlloc, ScalerEvaluate, NULL,
                                          ScalerFree, NULL, NULL, NULL, ScalerReleaseData,
                                          ScalerRecomputed, NULL, NULL};

/* No user data is passed: the names go through the static array, which has to be filled before an
   allocation reads it. */
void EvalPlugDefineScaler(const char *name, const char *typeName, const char *input,
                          const char *output) {
  gScalerNames[0] = input;
  gScalerNames[1] = output;
  CineMod2Define(name, typeName, NULL, &kScaler, NULL, 0);
}

/* Not const, unlike the doubler's probe, so a test may change fields between runs. */
EvalPlugScalerProbe *EvalPlugScalerProbes(void) { return &gScaler; }

/* Releases the held interface, then zeroes the probe. The names stay, so a scaler already defined
   can still be allocated after a reset. */
static void ScalerReset(void) {
  if (gScaler.held)
    XCOM_METHOD(gScaler.held, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(gScaler.held);
  memset(&gScaler, 0, sizeof gScaler);
}
