/*
** The evaluation objects' test module (evalplugin.c): plug-in code in C
** that reaches "action.rw", "cineeval", "eval.cache", "mod.eval" and
** "mod.etor" only through their method tables, as a plug-in built
** elsewhere would.
*/
#ifndef TALMOR_TESTS_EVALPLUGIN_H
#define TALMOR_TESTS_EVALPLUGIN_H

#include <stdint.h>

#include <brevik/xcom.h>
#include <talmor/eval.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel read slots 4, 5, 3 (the value object released again), 8, 12. */
KxResult EvalPlugReadInt(XObject reader, XObject item, int32_t channel, int32_t *out);
KxResult EvalPlugReadFloat(XObject reader, XObject item, int32_t channel, double *out);
KxResult EvalPlugReadValue(XObject reader, XObject item, int32_t channel);
double EvalPlugTime(XObject reader);
KxResult EvalPlugSetTime(XObject reader, double time);

/* Channel write slots 4, 5, 9, 10 and 15. */
KxResult EvalPlugWriteInt(XObject writer, XObject item, int32_t channel, int32_t value);
KxResult EvalPlugWriteFloat(XObject writer, XObject item, int32_t channel, double value);
KxResult EvalPlugWriteFloatKey(XObject writer, XObject item, int32_t channel, double value,
                               int32_t always);
KxResult EvalPlugSetState(XObject writer, XObject item, int32_t channel, int32_t state);
KxResult EvalPlugWriteEncodedKey(XObject writer, XObject item, int32_t channel, const char *text);

/* What the doubler saw: codes of declarations and reads it made on
** purpose, its attribute count and first type name, its runs, and its
** "mod.eval" object (held until EvalPlugReset). */
typedef struct EvalPlugProbe {
  KxResult unknownName;     /* declaring a channel name the item lacks */
  KxResult pastChannels;    /* declaring the channel index past the item's */
  KxResult lateDeclare;     /* declaring during an evaluation */
  KxResult pastAttributes;  /* reading the attribute past the count */
  KxResult read;            /* reading its input */
  int32_t count;
  const char *typeName;
  int32_t runs;
  XObject held;
} EvalPlugProbe;

/* Defines the modifier name over items of typeName: it declares input
** and output by channel name and writes twice the input into the output. */
void EvalPlugDefineDoubler(const char *name, const char *typeName, const char *input,
                           const char *output);
const EvalPlugProbe *EvalPlugProbes(void);
/* Releases the held object and clears the probe. */
void EvalPlugReset(void);

/* What the scaler saw in its last run: the type of its attributes object,
** its attribute count, the code of reading past it, its output's type name,
** the time step, the bake sample and set-data codes, whether the data read
** back, the alternate and setup-alternate codes, its runs, releases of its data, input-recomputed calls (last
** channel and code) and its evaluation object (held until EvalPlugReset). */
typedef struct EvalPlugScalerProbe {
  const char *objectType;
  int32_t count;
  KxResult pastAttributes;
  const char *typeName;
  double timeStep;
  KxResult bakeSample;
  KxResult setData;
  int32_t dataBack;
  KxResult alternate;          /* slot 7 */
  const char *alternateType;   /* the type of the object it gave */
  KxResult setupOverAlternate; /* slot 11 while the alternate is set */
  int32_t runs;
  int32_t released;
  int32_t told, toldChannel, toldCode;
  XObject held;
} EvalPlugScalerProbe;

/* Defines the modifier name over items of typeName: each allocation keeps
** its own record; it writes three times the input into the output and
** keeps data in the cache (or frame) through slot 9. */
void EvalPlugDefineScaler(const char *name, const char *typeName, const char *input,
                          const char *output);
EvalPlugScalerProbe *EvalPlugScalerProbes(void);

#ifdef __cplusplus
}
#endif

#endif
