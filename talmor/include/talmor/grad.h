/*
** Envelopes and gradients (unit grad).
**
** An envelope (Env) is the keyframe curve of one channel value: keys
** (EnvKey) in ascending time, each with a time, flags and two sides (0 in,
** towards the previous key; 1 out, towards the next), each side holding a
** type word (slope type in the low byte, ENV_WEIGHT_MANUAL, user bits
** above), a value, a slope and a weight.  Envelope-wide settings say how
** the curve runs between keys (interpolation), outside them (pre- and
** post-behaviour) and whether it closes on itself (cycle: the last key then
** mirrors the first).  Values are doubles in a floating-point envelope and
** 32-bit integers in an integer envelope.  Key times are equal within
** ENV_TIME_TOLERANCE.
**
** A gradient (Grad) maps an input value to an output value through a curve
** envelope that may change over time: a list of time keys (GradKey), each
** holding a curve envelope, kept structurally parallel; GradGetEnvelope
** gives the curve for time 0, interpolated between the time keys around it.
**
** Edits.  Every change of envelope data is an undoable step handed to the
** undo service (brevik/undo.h): it needs an open undo block, or undo
** suspended in the calling thread (the change is then made at once and
** nothing is recorded).  Failures (out of memory, the undo service's
** refusal) are raised into the caller's checkpoint frame and leave the
** envelope as it was before the failing step.  Edits run on the main
** thread, announce themselves on the envelope's port (ENV_EV_*) and trace
** on the debug channel "envelope".
**
** Threads.  Evaluation (EnvEvaluate, EnvEvaluateInt, EnvBoundsValue*, the
** key queries) writes nothing: any number of threads may evaluate one
** envelope at once, as long as no thread edits it meanwhile.  Automatic
** slopes are computed when keys or settings change and stored in the keys,
** so the stored slopes always answer for the current keys.
**
** The key list (EnvGetKeyList) may be walked but not changed by callers.
*/
#ifndef TALMOR_GRAD_H
#define TALMOR_GRAD_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/blk.h>
#include <brevik/elist.h>
#include <brevik/exotype.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct Env Env;
typedef struct EnvKey EnvKey;
typedef struct Grad Grad;
typedef struct GradKey GradKey;

/* Envelope types (EnvType). */
#define ENV_TYPE_FLOAT 0
#define ENV_TYPE_INT   1

/* Interpolation (EnvInterpolation). */
#define ENV_INTERP_CURVE   0
#define ENV_INTERP_LINEAR  1
#define ENV_INTERP_STEPPED 2

/* Behaviours before the first and after the last key. */
#define ENV_BEH_RESET          0
#define ENV_BEH_CONSTANT       1
#define ENV_BEH_REPEAT         2
#define ENV_BEH_OSCILLATE      3
#define ENV_BEH_OFFSET         4
#define ENV_BEH_LINEAR         5
#define ENV_BEH_NONE           6
#define ENV_BEH_OSCILLATE_FREE 7
#define ENV_BEH_OFFSET_FREE    8

/* Slope types (low byte of a side's type word). */
#define ENV_SLOPE_MANUAL    0
#define ENV_SLOPE_AUTO      1
#define ENV_SLOPE_LINEARIN  2
#define ENV_SLOPE_LINEAROUT 4
#define ENV_SLOPE_FLAT      8
#define ENV_SLOPE_AUTOFLAT  16
#define ENV_SLOPE_STEPPED   32
#define ENV_SLOPE_SMOOTH    64

/* Weight type: the manual-weight bit of a side's type word. */
#define ENV_WEIGHT_AUTO   0
#define ENV_WEIGHT_MANUAL 0x100

/* Key flags; the other bits are user flags. */
#define ENVKEY_BREAK_VALUE  1
#define ENVKEY_BREAK_SLOPE  2
#define ENVKEY_BREAK_WEIGHT 4
#define ENVKEY_OUT_ACTIVE   8

/* Sides. */
#define ENV_SIDE_IN  0
#define ENV_SIDE_OUT 1

/* Envelope events, announced on the envelope's port. */
#define ENV_EV_DESTROYED 1 /* EnvDestroy begins */
#define ENV_EV_KEYADDED  2 /* a key was inserted */
#define ENV_EV_KEYCHANGED 3 /* a key's value, tangents, break state or active side */
#define ENV_EV_RETIMED   4 /* key times changed without reordering */
#define ENV_EV_KEYREMOVE 5 /* a key is about to be unlinked */
#define ENV_EV_CHANGED   6 /* keys in bulk, or a setting */

/* Gradient events, announced on the gradient's client port. */
#define GRAD_EV_DESTROYED 257
#define GRAD_EV_KEYADDED  259
#define GRAD_EV_CURVE     260
#define GRAD_EV_KEYREMOVE 261
#define GRAD_EV_RETIMED   262
#define GRAD_EV_TYPES     263
#define GRAD_EV_CHANGED   264

/* The whole time line, and the tolerance of key times (seconds). */
#define ENV_TIME_ALL       33600000.0
#define ENV_TIME_TOLERANCE 0.0001

/* Modes of EnvKeyTimeCompare. */
#define ENV_CMP_EQ 0
#define ENV_CMP_LT 1
#define ENV_CMP_LE 2
#define ENV_CMP_GT 3
#define ENV_CMP_GE 4

/* Result codes of the access objects. */
#define ENV_E_OTHERKIND ((KxResult)0x8000001cu) /* value of the other numeric kind */
#define ENV_E_READONLY  ((KxResult)0x80000009u) /* a read-only object */

/*
** The envelope access object "env.access" (EnvToExport), slots after 0 to 2:
**   3 () -> 0 floating point, 1 integer
**   4 (XObject *out) a key access object over the envelope; 0
**   5 (double time, double *out) the value; 0x8000001c for an integer object
**   6 (double time, int32_t *out) the value; 0x8000001c for a float object
**   7 (int32_t selector) 1: the pre-behaviour, other: the post-behaviour
**   8 (int32_t behaviour, int32_t mask) bit 0 pre, bit 1 post; 0
**   9 () clears the keys; 0
**  10 () -> the interpolation
**  11 (int32_t mode) sets the interpolation; 0
** The changing slots answer 0x80000009 on a read-only object.  Once the
** envelope has been destroyed every slot but 3 answers 0x80000017.
*/
#define ENVACCESS_IID_TEXT "E39EB451-6C35-47F4-8A7D-FF96671C0DEF"
#define ENVACCESS_TYPE     "env.access"
#define ENVACCESS_SLOT_TYPE        3
#define ENVACCESS_SLOT_KEYS        4
#define ENVACCESS_SLOT_VALUE       5
#define ENVACCESS_SLOT_VALUEINT    6
#define ENVACCESS_SLOT_ENDS        7
#define ENVACCESS_SLOT_SETENDS     8
#define ENVACCESS_SLOT_CLEAR       9
#define ENVACCESS_SLOT_INTERP      10
#define ENVACCESS_SLOT_SETINTERP   11

/*
** The key access object "key.access": a cursor over the keys of one
** envelope.  Side codes: 1 in, 2 out, 3 both (setters; other codes are
** refused with 0x80000003); getters read the active side for other codes.
** Slope-type indices 0 to 7 stand for the codes 0, 1, 2, 4, 8, 16, 32, 64.
** Results: 0, 0x80000009 not editable, 0x80000017 no current key (or the
** step found none, or the envelope is gone), 0x8000001c the other value
** kind, 0x80000003 a side code or slope-type index out of range, or the
** code of a failed edit.  Slots after 0 to 2:
**   3 First ()   4 Last ()   5 Next ()   6 Previous ()
**   7 Find (double time, int32_t mode: 0 at, 1 before, 2 after)
**   8 GetTime (double *out)
**   9 GetBroken (int32_t unused, int32_t *parts, int32_t *active side)
**  10 GetValue (double *out, int32_t side)
**  11 GetValueInt (int32_t *out, int32_t side)
**  12 GetSlopeType (int32_t *index, int32_t *weight type, int32_t side)
**  13 GetSlope (double *out, int32_t side)
**  14 GetWeight (double *out, int32_t side)
**  15 SetTime (double time)
**  16 SetValue (double value, int32_t side)
**  17 SetValueInt (int32_t value, int32_t side)
**  18 SetSlope (double slope, int32_t side)
**  19 SetSlopeType (int32_t index, int32_t side)
**  20 SetWeight (double weight, int32_t reset, int32_t side)
**  21 AddKey (double time, double value)
**  22 AddKeyInt (double time, int32_t value)
**  23 Delete ()
*/
#define KEYACCESS_IID_TEXT "D1D0261F-22CF-4E5D-822E-76B5DEC98AE4"
#define KEYACCESS_TYPE     "key.access"
#define KEYACCESS_SLOT_FIRST        3
#define KEYACCESS_SLOT_LAST         4
#define KEYACCESS_SLOT_NEXT         5
#define KEYACCESS_SLOT_PREVIOUS     6
#define KEYACCESS_SLOT_FIND         7
#define KEYACCESS_SLOT_GETTIME      8
#define KEYACCESS_SLOT_GETBROKEN    9
#define KEYACCESS_SLOT_GETVALUE     10
#define KEYACCESS_SLOT_GETVALUEINT  11
#define KEYACCESS_SLOT_GETSLOPETYPE 12
#define KEYACCESS_SLOT_GETSLOPE     13
#define KEYACCESS_SLOT_GETWEIGHT    14
#define KEYACCESS_SLOT_SETTIME      15
#define KEYACCESS_SLOT_SETVALUE     16
#define KEYACCESS_SLOT_SETVALUEINT  17
#define KEYACCESS_SLOT_SETSLOPE     18
#define KEYACCESS_SLOT_SETSLOPETYPE 19
#define KEYACCESS_SLOT_SETWEIGHT    20
#define KEYACCESS_SLOT_ADDKEY       21
#define KEYACCESS_SLOT_ADDKEYINT    22
#define KEYACCESS_SLOT_DELETE       23

/* The input/output hooks of EnvIOInit; the arguments are the hooks' own. */
typedef int32_t (*EnvSaveHookFunc)(void *a, void *b, void *c, void *d, void *e);
typedef int32_t (*EnvLoadHookFunc)(void *a, void *b, void *c, void *d);
typedef struct EnvIOHooks {
  EnvSaveHookFunc save;
  EnvLoadHookFunc load;
} EnvIOHooks;

TALMOR_BEGIN_DECLS

/*
** GradientStartup: counted; the first call starts the value types
** (ExoTypeStartup), defines the object type "gradstack.eval" and the value
** type "gradstack"; 1, or 0 when that failed (the count stays 0).
** GradientShutdown: counted; the last call stops the value types.
*/
TALMOR_API int32_t GradientStartup(void);
TALMOR_API void GradientShutdown(void);

/* ---- Envelopes: creation, settings, queries ------------------------------ */

TALMOR_API Env *EnvCreate(void *data);
TALMOR_API Env *EnvCreateInt(void *data);
TALMOR_API void EnvDestroy(Env *env);
TALMOR_API void EnvDestroyNoUndo(Env *env);
TALMOR_API int32_t EnvCopy(Env *dst, const Env *src);
TALMOR_API void EnvClearKeys(Env *env);

TALMOR_API int32_t EnvInterpolation(const Env *env);
TALMOR_API void EnvSetInterpolation(Env *env, int32_t mode);
TALMOR_API void EnvSetInterpolationDirect(Env *env, int32_t mode);
TALMOR_API int32_t EnvPreBehavior(const Env *env);
TALMOR_API int32_t EnvPostBehavior(const Env *env);
TALMOR_API void EnvSetPreBehavior(Env *env, int32_t behavior);
TALMOR_API void EnvSetPostBehavior(Env *env, int32_t behavior);
TALMOR_API void EnvSetPreBehaviorDirect(Env *env, int32_t behavior);
TALMOR_API void EnvSetPostBehaviorDirect(Env *env, int32_t behavior);
TALMOR_API int32_t EnvCycle(const Env *env);
TALMOR_API void EnvSetCycle(Env *env, int32_t flag);
TALMOR_API void EnvSetCycleDirect(Env *env, int32_t flag);
TALMOR_API int32_t EnvType(const Env *env);
TALMOR_API void *EnvData(const Env *env);
TALMOR_API void EnvSetData(Env *env, void *data);
TALMOR_API void EnvSetPort(Env *env, Port *port);
TALMOR_API EList *EnvGetKeyList(Env *env);

TALMOR_API int32_t EnvGetDefaultInterpolation(void);
TALMOR_API void EnvSetDefaultInterpolation(int32_t mode);
TALMOR_API int32_t EnvGetDefaultBehavior(void);
TALMOR_API void EnvSetDefaultBehavior(int32_t behavior);
TALMOR_API int32_t EnvKeyDefaultSlopeType(void);
TALMOR_API void EnvKeySetDefaultSlopeType(int32_t type);
TALMOR_API int32_t EnvKeyDefaultWeightType(void);
TALMOR_API void EnvKeySetDefaultWeightType(int32_t type);

TALMOR_API int32_t EnvIsKeyed(const Env *env);
TALMOR_API int32_t EnvIsAnimated(const Env *env);
TALMOR_API double EnvBoundsTime(const Env *env, double *first, double *last);
TALMOR_API int32_t EnvTestValidTime(const Env *env, double t);
TALMOR_API void EnvClampAll(void);

/* ---- Key fields ---------------------------------------------------------- */

TALMOR_API double EnvKeyTime(const EnvKey *key);
TALMOR_API double EnvKeyValue(const Env *env, const EnvKey *key);
TALMOR_API int32_t EnvKeyValueInt(const Env *env, const EnvKey *key);
TALMOR_API double EnvKeyGetTangentValue(const EnvKey *key, int32_t side);
TALMOR_API int32_t EnvKeyGetTangentValueInt(const EnvKey *key, int32_t side);
TALMOR_API int32_t EnvKeyGetActiveValue(const EnvKey *key);
TALMOR_API int32_t EnvKeyIsBroken(const Env *env, const EnvKey *key, uint32_t mask);
TALMOR_API int32_t EnvKeyGetBreakTypes(const Env *env, const EnvKey *key);
TALMOR_API int32_t EnvKeyGetSlopeType(const Env *env, const EnvKey *key, int32_t side);
TALMOR_API int32_t EnvKeyGetWeightType(const Env *env, const EnvKey *key, int32_t side);
TALMOR_API double EnvKeyGetSlopeValue(const Env *env, const EnvKey *key, int32_t side);
TALMOR_API int32_t EnvKeySetUserFlag(Env *env, EnvKey *key, uint32_t mask);
TALMOR_API int32_t EnvKeyClearUserFlag(Env *env, EnvKey *key, uint32_t mask);
TALMOR_API int32_t EnvKeyGetUserFlag(const EnvKey *key, uint32_t mask);
TALMOR_API uint32_t EnvKeyTangentSetUserFlag(EnvKey *key, int32_t side, uint32_t mask);
TALMOR_API uint32_t EnvKeyTangentClearUserFlag(EnvKey *key, int32_t side, uint32_t mask);
TALMOR_API uint32_t EnvKeyTangentGetUserFlag(const EnvKey *key, int32_t side, uint32_t mask);
TALMOR_API void EnvKeySetRawTangents(Env *env, EnvKey *key, int32_t side, double value,
                                     int32_t slopeType, double slope, int32_t weightType,
                                     double weight, uint32_t flags);
TALMOR_API void EnvKeySetRawWeight(EnvKey *key, double weight, int32_t side);
TALMOR_API EnvKey *EnvKeyCopy(const EnvKey *key);
TALMOR_API void EnvKeyFree(EnvKey *key);

/* ---- Evaluation ---------------------------------------------------------- */

TALMOR_API double EnvEvaluate(const Env *env, double t);
TALMOR_API int32_t EnvEvaluateInt(const Env *env, double t);
TALMOR_API int32_t EnvBoundsValue(const Env *env, double t0, double t1, double *min, double *max);
TALMOR_API int32_t EnvBoundsValueInt(const Env *env, double t0, double t1, int32_t *min,
                                     int32_t *max);
TALMOR_API double EnvKeyGetWeightValue(const Env *env, const EnvKey *key, int32_t side);
TALMOR_API double EnvKeyGetAutoWeightValue(const Env *env, const EnvKey *key, int32_t side);
TALMOR_API void EnvKeyGetHandle(const Env *env, const EnvKey *key, void *reserved, int32_t side,
                                double *time, double *value);
TALMOR_API double EnvKeyGetSpan(const Env *env, const EnvKey *key, int32_t side);
TALMOR_API int32_t EnvKeyTimeCompare(double a, double b, int32_t mode);
TALMOR_API int32_t EnvKeyQuantise(Env *env, EnvKey *key);

/* ---- Key-list operations ------------------------------------------------- */

TALMOR_API EnvKey *EnvFirstKey(const Env *env);
TALMOR_API EnvKey *EnvLastKey(const Env *env);
TALMOR_API EnvKey *EnvNextKey(Env *env, double t);
TALMOR_API EnvKey *EnvPrevKey(Env *env, double t);
TALMOR_API void EnvShiftAllKeys(Env *env, double dt);
TALMOR_API void EnvRippleKeys(Env *env, double t, double dt);
TALMOR_API void EnvMoveKeyArray(const Ord *pairs, double dt);
TALMOR_API void EnvScaleKeyArray(const Ord *pairs, double scale, double pivot);
TALMOR_API void EnvBoxScaleKeyArray(const Ord *pairs, const BBox *box, const double c0[3],
                                    const double c1[3], const double c2[3], const double c3[3],
                                    int32_t snap);
TALMOR_API void EnvDelKeyRange(Env *env, double t0, double t1);
TALMOR_API void EnvScaleAllKeys(Env *env, double pivot, double scale, int32_t values);
TALMOR_API void EnvScaleValues(Env *env, double pivot, double scale);
TALMOR_API void EnvKeySetValue(Env *env, EnvKey *key, double value);
TALMOR_API EnvKey *EnvKeyPasteCopy(Env *env, const EnvKey *key, double t);
TALMOR_API void EnvShiftKeys(Env *env, double dt);
TALMOR_API void EnvShiftValues(Env *env, double dv);
TALMOR_API void EnvShiftValuesInt(Env *env, int32_t dv);
TALMOR_API void EnvScaleKeys(Env *env, double pivot, double scale);

/* ---- Key editing --------------------------------------------------------- */

TALMOR_API EnvKey *EnvGetKey(Env *env, double t);
TALMOR_API int32_t EnvKeySetTime(Env *env, EnvKey *key, double t);
TALMOR_API void EnvDelKey(Env *env, EnvKey *key);
TALMOR_API EnvKey *EnvAddKey(Env *env, double t, double value);
TALMOR_API EnvKey *EnvAddKeyInt(Env *env, double t, int32_t value);
TALMOR_API void EnvKeySetValueInt(Env *env, EnvKey *key, int32_t value);
TALMOR_API void EnvKeySetTangentValue(Env *env, EnvKey *key, int32_t side, double value);
TALMOR_API void EnvKeySetTangentValueInt(Env *env, EnvKey *key, int32_t side, int32_t value);
TALMOR_API int32_t EnvKeySetActiveValue(Env *env, EnvKey *key, int32_t which);
TALMOR_API void EnvKeySetSlopeValue(Env *env, EnvKey *key, int32_t side, double slope);
TALMOR_API void EnvKeySetSlopeType(Env *env, EnvKey *key, int32_t side, int32_t type);
TALMOR_API void EnvKeySetWeightValue(Env *env, EnvKey *key, int32_t side, double weight);
TALMOR_API void EnvKeySetWeightType(Env *env, EnvKey *key, int32_t side, int32_t type);
TALMOR_API int32_t EnvKeyBreak(Env *env, EnvKey *key, int32_t part);
TALMOR_API int32_t EnvKeyUnify(Env *env, EnvKey *key, int32_t part);
TALMOR_API int32_t EnvKeyUnifyAll(Env *env, EnvKey *key);
TALMOR_API void EnvKeyTangentInvert(Env *env, EnvKey *key, int32_t swap);

/* ---- Storage and access objects ------------------------------------------ */

TALMOR_API int32_t EnvSave(const Env *env, BlkWrite writer);
TALMOR_API int32_t EnvLoad(Env *env, BlkRead reader);
TALMOR_API void EnvIOInit(const EnvIOHooks *hooks);
TALMOR_API int32_t EnvSaveLWIO(void *a, void *b, void *c, void *d, void *e);
TALMOR_API int32_t EnvLoadLWIO(void *a, void *b, void *c, void *d);
TALMOR_API XObject EnvToExport(Env *env, int32_t editable);

/* ---- Gradients ----------------------------------------------------------- */

TALMOR_API Grad *GradCreate(void *data);
TALMOR_API void GradDestroy(Grad *grad);
TALMOR_API void GradDestroyNoUndo(Grad *grad);
TALMOR_API int32_t GradCopy(Grad *dst, const Grad *src);
TALMOR_API void GradClearKeys(Grad *grad);
TALMOR_API void *GradGetData(const Grad *grad);
TALMOR_API void GradSetData(Grad *grad, void *data);
TALMOR_API void GradSetIOTypes(Grad *grad, ExoType *input, ExoType *output);
TALMOR_API void GradIOTypes(const Grad *grad, ExoType **input, ExoType **output);
TALMOR_API void GradSetPort(Grad *grad, Port *port);
TALMOR_API void GradSetBehavior(Grad *grad, int32_t end, int32_t behavior);
TALMOR_API int32_t GradBehavior(const Grad *grad, int32_t end);
TALMOR_API int32_t GradIsAnimated(const Grad *grad);
TALMOR_API GradKey *GradFirstKey(const Grad *grad);
TALMOR_API GradKey *GradLastKey(const Grad *grad);
TALMOR_API GradKey *GradGetKey(Grad *grad, double t);
TALMOR_API GradKey *GradNextKey(Grad *grad, double t);
TALMOR_API GradKey *GradPrevKey(Grad *grad, double t);
TALMOR_API double GradKeyTime(const GradKey *key);
TALMOR_API GradKey *GradCreateKey(Grad *grad, Env *curve, double t);
TALMOR_API void GradDeleteKey(Grad *grad, GradKey *key);
TALMOR_API void GradKeySetTime(Grad *grad, GradKey *key, double t);
TALMOR_API void GradKeyQuantise(Grad *grad, GradKey *key);
TALMOR_API void GradShiftAllKeys(Grad *grad, double offset);
TALMOR_API void GradScaleAllKeys(Grad *grad, double pivot, double factor);
TALMOR_API Env *GradGetEnvelope(Grad *grad, double t);
TALMOR_API int32_t GradSave(const Grad *grad, BlkWrite writer);
TALMOR_API int32_t GradLoad(Grad *grad, BlkRead reader);

TALMOR_END_DECLS

/* ---- Gradient stacks ----------------------------------------------------- */

/*
** A gradient stack is the evaluated form of a gradient channel: a chain of
** filters, each mapping an input value to an output value from the value
** of the filter below it.  Stack records are held through a count; filters
** are shared between stacks copied from one another and live while a stack
** or a filter above refers to them.  Every count changes atomically, and a
** filter never changes once pushed, so stacks may be evaluated, copied and
** released on any thread.
**
** A filter's evaluate function gets its data, a cell holding the filter
** below it (empty when there is none) and the input; it may evaluate the
** filter below with GradFilterEvaluate.
*/
typedef struct GradStack GradStack;
typedef struct GradFilter GradFilter;
typedef double (*GradFilterEvalFunc)(void *data, GradFilter **below, double x);
typedef void (*GradFilterReleaseFunc)(void *data);

/* The evaluation interface of "gradstack.eval" objects: slot 3 evaluate
** (double) -> double, 4 hold () -> 0, 5 drop () -> 0. */
#define GRADSTACK_EVAL_IID_TEXT "ACCD7C33-D246-4FE5-ABA0-079F225BBB34"
#define GRADSTACK_TYPE_NAME "gradstack"
#define GRADSTACK_OBJECT_NAME "gradstack.eval"
typedef double (*GradStackEvalMethod)(XObject self, double x);
typedef KxResult (*GradStackHoldMethod)(XObject self);

TALMOR_BEGIN_DECLS

/*
** GradStackCreate: a stack with no filter, count 1; null when a failure is
** passed on (out of memory 0x80000002 goes to the caller's frame).
** GradStackCopy: a new record, count 1, sharing the chain of stack (its top
** filter gets one more count); later pushes on either leave the other as
** it was.  GradStackAddRef: one more holder.  GradStackDestroy and
** GradStackRelease (one function): one holder less; the last releases the
** chain and frees the record.  Null is ignored by all.
*/
TALMOR_API GradStack *GradStackCreate(void);
TALMOR_API GradStack *GradStackCopy(GradStack *stack);
TALMOR_API void GradStackAddRef(GradStack *stack);
TALMOR_API void GradStackDestroy(GradStack *stack);
TALMOR_API void GradStackRelease(GradStack *stack);

/*
** GradStackAddFilter: pushes a filter {evaluate, release, data, source} on
** top; 1, or 0 when a failure is passed on (data stays the caller's then).
** GradStackAddEnvelope: pushes a filter over a private copy of envelope
** (made with undo suspended) giving curve(x) + weight * below (weight 0: the
** curve alone, nothing below is evaluated).  GradStackAddLinear: pushes
** factor * below + offset (factor 0: the offset alone).
*/
TALMOR_API int32_t GradStackAddFilter(GradStack *stack, void *source, void *data,
                                      GradFilterEvalFunc evaluate, GradFilterReleaseFunc release);
TALMOR_API int32_t GradStackAddEnvelope(GradStack *stack, void *source, const Env *envelope,
                                        double weight);
TALMOR_API int32_t GradStackAddLinear(GradStack *stack, void *source, double factor, double offset);

/*
** GradStackEvaluate: the top filter's value at x; 0 for an empty stack and
** for an x that is not a finite 32-bit float (infinities, not a number,
** magnitudes beyond the float range).  GradFilterEvaluate: the value of the
** filter in the cell at x, 0 for an empty cell or such an x.
*/
TALMOR_API double GradStackEvaluate(const GradStack *stack, double x);
TALMOR_API double GradFilterEvaluate(GradFilter **cell, double x);

/*
** GradStackRangeEnv: the input range of the top filter's envelope, first
** to last key; 33600000 and -33600000 (empty) when the top filter is not
** an envelope filter (GradStackAddEnvelope) with keys, or there is none.
*/
TALMOR_API void GradStackRangeEnv(const GradStack *stack, double *minimum, double *maximum);

TALMOR_END_DECLS

#endif
