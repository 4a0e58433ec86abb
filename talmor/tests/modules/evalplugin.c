/*
** The evaluation objects' test module: C against the public headers.  It
** calls the objects only through their method tables (the typed slot
** prototypes of talmor/eval.h and brevik/attrib.h), so that a slot in the
** wrong place or of the wrong type shows as a wrong result here.
*/
#include <string.h>

#include <brevik/attrib.h>

#include "evalplugin.h"

KxResult EvalPlugReadInt(XObject reader, XObject item, int32_t channel, int32_t *out) {
  return XCOM_METHOD(reader, CHANREAD_SLOT_INT, ChanReadIntFunc)(reader, item, channel, out);
}

KxResult EvalPlugReadFloat(XObject reader, XObject item, int32_t channel, double *out) {
  return XCOM_METHOD(reader, CHANREAD_SLOT_FLOAT, ChanReadFloatFunc)(reader, item, channel, out);
}

KxResult EvalPlugReadValue(XObject reader, XObject item, int32_t channel) {
  XObject value = NULL;
  KxResult rc = XCOM_METHOD(reader, CHANREAD_SLOT_VALUE, ChanReadObjFunc)(reader, item, channel,
                                                                         &value);
  if (value)
    XCOM_METHOD(value, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(value);
  return rc;
}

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

KxResult EvalPlugSetState(XObject writer, XObject item, int32_t channel, int32_t state) {
  return XCOM_METHOD(writer, CHANWRITE_SLOT_STATE, ChanWriteIntFunc)(writer, item, channel, state);
}

KxResult EvalPlugWriteEncodedKey(XObject writer, XObject item, int32_t channel, const char *text) {
  return XCOM_METHOD(writer, CHANWRITE_SLOT_ENCKEY, ChanWriteTextFunc)(writer, item, channel, text);
}

/* ---- The doubler ----------------------------------------------------------------------------- */

typedef struct Doubler {
  const char *input;
  const char *output;
  XObject eval;   /* the instance's evaluation interface (held) */
} Doubler;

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
  gProbe.unknownName = addName(eval, self, "no such channel", CINE_MODCHAN_INPUT, &unused);
  gProbe.pastChannels = add(eval, self, CineChannelCount(item), CINE_MODCHAN_INPUT, &unused);
  addName(eval, self, d->input, CINE_MODCHAN_INPUT, &in);
  addName(eval, self, d->output, CINE_MODCHAN_OUTPUT, &out);
  if (d->eval)
    XCOM_METHOD(d->eval, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(d->eval);
  d->eval = eval;
  if (gProbe.held)
    XCOM_METHOD(gProbe.held, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(gProbe.held);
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
  gProbe.lateDeclare = XCOM_METHOD(d->eval, EVALUATION_SLOT_ADDTIME, EvalAddTimeFunc)(d->eval,
                                                                                     &unused);
  gProbe.count = XCOM_METHOD(a, ATTR_SLOT_COUNT, AttrCountFunc)(a);
  gProbe.pastAttributes =
      XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, gProbe.count, &past);
  if (XCOM_METHOD(a, ATTR_SLOT_TYPENAME, AttrNameFunc)(a, 0, &name) == 0)
    gProbe.typeName = name;
  gProbe.read = XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, 0, &in);
  XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, 1, 2.0 * in);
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
  if (d && d->eval) {
    XCOM_METHOD(d->eval, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(d->eval);
    d->eval = NULL;
  }
}

static const CineMod2Callbacks kDoubler = {NULL, DoublerAlloc, DoublerEvaluate, DoublerKeep,
                                           DoublerFree, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

void EvalPlugDefineDoubler(const char *name, const char *typeName, const char *input,
                           const char *output) {
  gDoubler.input = input;
  gDoubler.output = output;
  CineMod2Define(name, typeName, NULL, &kDoubler, &gDoubler, 0);
}

const EvalPlugProbe *EvalPlugProbes(void) { return &gProbe; }

void EvalPlugReset(void) {
  if (gProbe.held)
    XCOM_METHOD(gProbe.held, XCOM_SLOT_RELEASE, XCOMReleaseFunc)(gProbe.held);
  memset(&gProbe, 0, sizeof gProbe);
}
