/*
** The default objects of the tool packets and the small service objects,
** the translators between the older and newer tool interfaces, the default
** tests and the bag-generator and path-step factories.
**
** A default object serves as the value of an object packet when no tool
** supplies one.  Method tables are writable (the object model fills slots
** 0 to 2); the tables of the path generator, particle generator, path step
** and bag generator are filled here at start-up, the others are static.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/xcom.h>

#include "tpipe/tpipeint.h"

// Returned by the default path's position and tangent methods, which still fill the caller's
// vector. The result, not the vector, tells a caller that there is no path.
#define TP_RANGE ((KxResult)0x80000015u)

/* ---- Falloff, symmetry, texture, element centre and axis ------------------------------------ */

static double DefFalloffWeight(XObject, void *, const double *, void *) { return 1.0; }
// A weight of 1.0 at any position or pixel leaves whatever is multiplied by it unchanged, so a
// pipe without a falloff tool acts at full strength.
static double DefFalloffScreen(XObject, void *, int32_t, int32_t) { return 1.0; }
// This and the next three report KXe_NOTIMPL and write no output, so a caller has to test the
// result before it reads anything it passed in to be filled.
static KxResult DefSymmetryNone(XObject) { return KXe_NOTIMPL; }
static KxResult DefTextureNone(XObject) { return KXe_NOTIMPL; }
static KxResult DefEltCenterNone(XObject) { return KXe_NOTIMPL; }
static KxResult DefEltAxisNone(XObject) { return KXe_NOTIMPL; }

// These four addresses identify the defaults: the TV...IsDefault tests below compare an object's
// table slot with them. Replacing a default method in its table without changing the constant here
// makes the test answer 0 for the default object.
const XCOMMethod kTPipeFalloffWeight = (XCOMMethod)DefFalloffWeight;
const XCOMMethod kTPipeFalloffScreen = (XCOMMethod)DefFalloffScreen;
const XCOMMethod kTPipeEltCenterMethod = (XCOMMethod)DefEltCenterNone;
const XCOMMethod kTPipeEltAxisMethod = (XCOMMethod)DefEltAxisNone;

// The position in the table is the slot number, so the order must agree with
// TOOLFALLOFF_SLOT_WEIGHT and TOOLFALLOFF_SLOT_SCREEN, through which the tests and the older
// falloff's translator index it.
static XCOMMethod gDefFalloff[5] = {NULL, NULL, NULL, (XCOMMethod)DefFalloffWeight,
                                    (XCOMMethod)DefFalloffScreen};
static XCOMMethod gDefSymmetry[4] = {NULL, NULL, NULL, (XCOMMethod)DefSymmetryNone};
static XCOMMethod gDefTexture[4] = {NULL, NULL, NULL, (XCOMMethod)DefTextureNone};
static XCOMMethod gDefEltCenter[4] = {NULL, NULL, NULL, (XCOMMethod)DefEltCenterNone};
static XCOMMethod gDefEltAxis[4] = {NULL, NULL, NULL, (XCOMMethod)DefEltAxisNone};

/* ---- The path generator and the particle generator -------------------------------------------- */

static KxResult DefPathPosition(XObject, void *, double, double *p) {
  // A null p is accepted. Otherwise the origin is stored even though the call fails, so p never
  // keeps stale values.
  if (p)
    p[0] = p[1] = p[2] = 0.0;
  return TP_RANGE;
}
static double DefPathLength(XObject, void *) { return 0.0; }
static KxResult DefPathTangent(XObject, void *, double, double *v) {
  // The comma keeps both assignments under the one condition. The vector is (0, 0, 1), of unit
  // length, so code that normalises it without testing the result does not divide by zero.
  if (v)
    v[0] = v[1] = 0.0, v[2] = 1.0;
  return TP_RANGE;
}
static KxResult DefPathZero6(XObject, void *) { return 0; }
static KxResult DefPathZero7(XObject, void *) { return 0; }
static KxResult DefPathNone8(XObject, void *) { return KXe_NOTIMPL; }
// Slot 9 answers a plain number rather than a status: -1, where slots 6 and 7 answer 0.
static int32_t DefPathMinus9(XObject, void *) { return -1; }
static KxResult DefPathNone10(XObject, void *) { return KXe_NOTIMPL; }
// Succeeds without calling the step object it is given, so walking the default path yields no
// steps and no error.
static KxResult DefPathWalk(XObject, void *, XObject, double, double, double) { return 0; }
static double DefPathZero12(XObject, void *) { return 0.0; }

static KxResult DefPartZero3(XObject, void *) { return 0; }
static KxResult DefPartNone4(XObject, void *, int32_t) { return KXe_NOTIMPL; }
static KxResult DefPartNone5(XObject, void *, void *) { return KXe_NOTIMPL; }
static KxResult DefPartNone6(XObject, void *, const double *, void *) { return KXe_NOTIMPL; }

// Slots 0 to 2 stay null here until the object model fills them. TPipe_DefineDefaultObjects writes
// the rest before the table is handed over.
static XCOMMethod gDefPathGen[13];
static XCOMMethod gDefPartGen[7];

/* ---- The path step and the bag generator ----------------------------------------------------- */

struct TPipePathWalk {
  // Belongs to whoever called ToolPathStepAllocate. It is passed to step unchanged and is not
  // freed with the walk, so it must stay valid as long as steps can arrive.
  void *data;
  int32_t count;
  ToolPathStepFunc step;
};

// The instance data of one bag generator. The size is fixed when the generator is made and holds
// for each block it hands out; block remembers only the latest of them.
struct TPipeBag {
  void *block;
  int32_t size;
};

// Valid only for objects whose data came from the matching factory below. The methods cast the
// result without a check, so putting one of them in another object's table would misread that
// object's data.
static inline void *InstanceData(XObject self) { return ((XCOMInstance *)self->instance)->data; }

static KxResult WalkReset(XObject self) {
  ((TPipePathWalk *)InstanceData(self))->count = 0;
  return 0;
}
// The count rises even when there is no step function, so it gives the calls since the last reset,
// not the callbacks made. After a reset and three steps it is 3.
static KxResult WalkStep(XObject self, double t, const double *position) {
  TPipePathWalk *w = (TPipePathWalk *)InstanceData(self);
  if (w->step)
    w->step(w->data, t, position);
  w->count++;
  return 0;
}
static KxResult WalkNothing(XObject) { return 0; }

// A call with first not 0 needs no work, because the factory has already built the record. With
// first 0 the record is released, and the size given must be that of the type allocated in
// ToolPathStepAllocate.
static void WalkRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(TPipePathWalk));
}

// Makes a block of the generator's size and, when source is given, copies that many bytes into it,
// so source must hold at least b->size bytes. If the allocation raises, the error is passed on and
// b->block keeps its former value.
static void *BagAllocate(XObject self, void *, const void *source) {
  TPipeBag *b = (TPipeBag *)InstanceData(self);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  void *block = StdAlloc((size_t)b->size);
  // The frame guards only the allocation. It must be closed before the function returns, since an
  // open frame would refer to a stack frame that is gone.
  CkptEnd();
  if (block && source)
    memcpy(block, source, (size_t)b->size);
  b->block = block;
  return block;
}
// The heap is told the block's size, which is taken from this generator. A block therefore has to
// come back to a generator of the same size as the one that made it. Null is ignored.
static void BagFree(XObject self, void *block) {
  TPipeBag *b = (TPipeBag *)InstanceData(self);
  if (block)
    FreeHeap(block, (size_t)b->size);
}

// Frees the record alone. Blocks handed out are not released with the generator; each needs its
// own BagFree while the generator still exists.
static void BagRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(TPipeBag));
}

static XCOMMethod gDefPathWalk[6];
static XCOMMethod gDefBagGen[5];

/* ---- Definitions ---------------------------------------------------------------------------------- */

void TPipe_DefineObject(const char *name, XCOMRefFunc ref, const GUID *iid, XCOMMethod *methods) {
  // Both tests make a repeated definition harmless: a name or interface already present keeps its
  // first table. The object comes first because the interface is added to it by name.
  if (!XCOMObjectDefined(name))
    XCOMDefineObject(name, ref);
  if (!XCOMInterfaceDefined(name, iid))
    XCOMAddInterface(name, iid, methods);
}

// The interface identifiers in gTP must be set before this runs, as they are the keys under which
// the tables are registered.
void TPipe_DefineDefaultObjects(void) {
  TPipe_DefineObject("def.falloff", NULL, gTP.falloff, gDefFalloff);
  TPipe_DefineObject("def.symmetry", NULL, gTP.symmetry, gDefSymmetry);
  TPipe_DefineObject("def.texture", NULL, gTP.texture, gDefTexture);
  TPipe_DefineObject("def.eltcenter", NULL, gTP.eltCenter, gDefEltCenter);
  TPipe_DefineObject("def.eltaxis", NULL, gTP.eltAxis, gDefEltAxis);
  const XCOMMethod path[13] = {
      NULL, NULL, NULL, (XCOMMethod)DefPathPosition, (XCOMMethod)DefPathLength,
      (XCOMMethod)DefPathTangent, (XCOMMethod)DefPathZero6, (XCOMMethod)DefPathZero7,
      (XCOMMethod)DefPathNone8, (XCOMMethod)DefPathMinus9, (XCOMMethod)DefPathNone10,
      (XCOMMethod)DefPathWalk, (XCOMMethod)DefPathZero12};
  // Starts at 3 so that slots 0 to 2, which belong to the object model, are not overwritten with
  // the nulls of the local table if this runs again.
  for (int i = 3; i < 13; i++)
    gDefPathGen[i] = path[i];
  gDefPartGen[3] = (XCOMMethod)DefPartZero3;
  gDefPartGen[4] = (XCOMMethod)DefPartNone4;
  gDefPartGen[5] = (XCOMMethod)DefPartNone5;
  gDefPartGen[6] = (XCOMMethod)DefPartNone6;
  TPipe_DefineObject("def.pathgen", NULL, gTP.pathGen, gDefPathGen);
  TPipe_DefineObject("def.partgen", NULL, gTP.partGen, gDefPartGen);
  // These two tables are filled before their definitions below, so the object model receives them
  // with their methods in place.
  gDefPathWalk[3] = (XCOMMethod)WalkReset;
  gDefPathWalk[4] = (XCOMMethod)WalkStep;
  gDefPathWalk[5] = (XCOMMethod)WalkNothing;
  gDefBagGen[3] = (XCOMMethod)BagAllocate;
  gDefBagGen[4] = (XCOMMethod)BagFree;
  TPipe_DefineObject("def.pathwalk", WalkRef, gTP.pathStep, gDefPathWalk);
  TPipe_DefineObject("def.baggenerator", BagRef, gTP.bagGen, gDefBagGen);
}

/* ---- Translators ------------------------------------------------------------------------------------
** Each method reaches the interface it wraps through XTransOther.
*/

static inline XObject Under(XObject self) { return XTransOther(self); }

/* "tool" over "tool2": slots 3 to 9 as they are, 10 and 12 not implemented, 11 answers 0. */
static KxResult OldToolReset(XObject self) {
  // The wrapped object is both the source of the method and its first argument. Passing self
  // instead would make the tool's method read the translator's instance data as its own. The other
  // translators follow the same pattern.
  XObject t = Under(self);
  return XCOM_METHOD(t, TOOL2_SLOT_RESET, Tool2ResetMethod)(t);
}
static KxResult OldToolObject(XObject self, XObject object) {
  XObject t = Under(self);
  return XCOM_METHOD(t, TOOL2_SLOT_OBJECT, Tool2ObjectMethod)(t, object);
}
static XObject OldToolVType(XObject self) {
  XObject t = Under(self);
  return XCOM_METHOD(t, TOOL2_SLOT_VTYPE, Tool2VTypeMethod)(t);
}
static const char *OldToolOrder(XObject self) {
  XObject t = Under(self);
  return XCOM_METHOD(t, TOOL2_SLOT_ORDER, Tool2OrderMethod)(t);
}
static uint32_t OldToolTask(XObject self) {
  XObject t = Under(self);
  return XCOM_METHOD(t, TOOL2_SLOT_TASK, Tool2TaskMethod)(t);
}
static KxResult OldToolSequence(XObject self, XObject sequence) {
  XObject t = Under(self);
  return XCOM_METHOD(t, TOOL2_SLOT_SEQUENCE, Tool2SequenceMethod)(t, sequence);
}
static uint32_t OldToolTaskTest(XObject self, uint32_t task) {
  XObject t = Under(self);
  return XCOM_METHOD(t, TOOL2_SLOT_TASKTEST, Tool2TaskTestMethod)(t, task);
}
static KxResult OldToolNone10(XObject, void *, void *) { return KXe_NOTIMPL; }
static KxResult OldToolZero11(XObject, XObject) { return 0; }
static KxResult OldToolNone12(XObject, void *, void *) { return KXe_NOTIMPL; }

static XCOMMethod gOldTool[13] = {
    NULL, NULL, NULL, (XCOMMethod)OldToolReset, (XCOMMethod)OldToolObject,
    (XCOMMethod)OldToolVType, (XCOMMethod)OldToolOrder, (XCOMMethod)OldToolTask,
    (XCOMMethod)OldToolSequence, (XCOMMethod)OldToolTaskTest, (XCOMMethod)OldToolNone10,
    (XCOMMethod)OldToolZero11, (XCOMMethod)OldToolNone12};

/* The identifier pair: slots 3 and 4 forward up to three pointer-sized arguments, 5 is empty. */
typedef KxResult (*PairMethod)(XObject self, void *a, void *b, void *c);
// The argument types are unknown here, so pointers and integers of pointer size pass through as
// they are. A floating-point argument cannot be forwarded this way.
static KxResult PairSlot3(XObject self, void *a, void *b, void *c) {
  XObject o = Under(self);
  return XCOM_METHOD(o, 3, PairMethod)(o, a, b, c);
}
static KxResult PairSlot4(XObject self, void *a, void *b, void *c) {
  XObject o = Under(self);
  return XCOM_METHOD(o, 4, PairMethod)(o, a, b, c);
}
static KxResult PairNone5(XObject) { return KXe_NOTIMPL; }
static XCOMMethod gPair[6] = {NULL, NULL, NULL, (XCOMMethod)PairSlot3, (XCOMMethod)PairSlot4,
                              (XCOMMethod)PairNone5};

/* The older falloff over the falloff. */
static double OldFalloffWeight(XObject self, void *context, const double *position) {
  XObject o = Under(self);
  return XCOM_METHOD(o, TOOLFALLOFF_SLOT_WEIGHT, ToolFalloffWeightMethod)(o, context, position,
                                                                          NULL);
}
// The older interface gives screen positions as doubles, the newer takes whole pixels. The casts
// cut toward zero: 12.9 becomes 12 and -0.5 becomes 0.
static double OldFalloffScreen(XObject self, void *context, double x, double y) {
  XObject o = Under(self);
  return XCOM_METHOD(o, TOOLFALLOFF_SLOT_SCREEN, ToolFalloffScreenMethod)(o, context, (int32_t)x,
                                                                          (int32_t)y);
}
static XCOMMethod gOldFalloff[5] = {NULL, NULL, NULL, (XCOMMethod)OldFalloffWeight,
                                    (XCOMMethod)OldFalloffScreen};

/* The older particle generator over the newer, in its two forms. */
typedef KxResult (*PartGen3Method)(XObject self, void *a);
typedef KxResult (*PartGen4Method)(XObject self, void *a, int32_t b);
typedef KxResult (*PartGen5Method)(XObject self, void *a, void *b);
typedef KxResult (*PartGen6Method)(XObject self, void *a, const double *direction, void *b);
typedef KxResult (*PartGen6ShortMethod)(XObject self, void *a, void *b);
static KxResult OldPart3(XObject self, void *a) {
  XObject o = Under(self);
  return XCOM_METHOD(o, 3, PartGen3Method)(o, a);
}
// Only the low 32 bits of b reach the newer method, which takes an int32_t there.
static KxResult OldPart4(XObject self, void *a, intptr_t b) {
  XObject o = Under(self);
  return XCOM_METHOD(o, 4, PartGen4Method)(o, a, (int32_t)b);
}
static KxResult OldPart5(XObject self, void *a, void *b) {
  XObject o = Under(self);
  return XCOM_METHOD(o, 5, PartGen5Method)(o, a, b);
}
static KxResult OldPart6Equivalent(XObject self, void *a, void *, void *c) {
  XObject o = Under(self);
  return XCOM_METHOD(o, 6, PartGen6ShortMethod)(o, a, c);
}
static KxResult OldPart6Export(XObject self, void *a, void *b) {
  // The older call has no direction to give, so the newer method always gets +z. The array is
  // static, so its address stays valid after the call returns.
  static const double kUp[3] = {0.0, 0.0, 1.0};
  XObject o = Under(self);
  return XCOM_METHOD(o, 6, PartGen6Method)(o, a, kUp, b);
}
// The two particle tables share slots 3 to 5 and differ only in slot 6, where the argument lists
// differ. Exchanging them would shift the arguments of that call.
static XCOMMethod gOldPartEquivalent[7] = {NULL, NULL, NULL, (XCOMMethod)OldPart3,
                                           (XCOMMethod)OldPart4, (XCOMMethod)OldPart5,
                                           (XCOMMethod)OldPart6Equivalent};
static XCOMMethod gOldPartExport[7] = {NULL, NULL, NULL, (XCOMMethod)OldPart3,
                                       (XCOMMethod)OldPart4, (XCOMMethod)OldPart5,
                                       (XCOMMethod)OldPart6Export};

/* XCOMAddTranslator presents its second identifier over its first, in mode 2 the first over the second. */
void TPipe_DefineTranslators(void) {
  XCOMAddTranslator(gTP.tool2, gTP.tool, gOldTool, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(gTP.pairB, gTP.pairA, gPair, XCOM_TRANS_EQUIVALENT);
  // In this mode the first identifier is the one presented: a caller asking for falloff0 reaches a
  // falloff object through gOldFalloff.
  XCOMAddTranslator(gTP.falloff0, gTP.falloff, gOldFalloff, XCOM_TRANS_EXPORT);
  XCOMAddTranslator(gTP.partGen, gTP.partGen0, gOldPartEquivalent, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(gTP.partGen0, gTP.partGen, gOldPartExport, XCOM_TRANS_EXPORT);
}

/* ---- Exports ------------------------------------------------------------------------------------- */

extern "C" {

// Compares the method, not the object, so any object whose weight slot holds the default function
// counts. Weight and screen are tested apart: a falloff that replaces only the weight answers 0
// here and 1 in the screen test. Null gives 0.
int32_t TVFalloffIsDefault(XObject falloff) {
  TPIPE_MAIN();
  return falloff && falloff->methods[TOOLFALLOFF_SLOT_WEIGHT] == kTPipeFalloffWeight;
}

int32_t TVFalloffScreenIsDefault(XObject falloff) {
  TPIPE_MAIN();
  return falloff && falloff->methods[TOOLFALLOFF_SLOT_SCREEN] == kTPipeFalloffScreen;
}

int32_t TVElementCenterIsDefault(XObject center) {
  TPIPE_MAIN();
  return center && center->methods[3] == kTPipeEltCenterMethod;
}

int32_t TVElementAxisIsDefault(XObject axis) {
  TPIPE_MAIN();
  return axis && axis->methods[3] == kTPipeEltAxisMethod;
}

// Makes a generator whose blocks all have size bytes. Failures raise, so a caller with a frame of
// its own does not see a null result.
XObject ToolBagGenAllocate(int32_t size) {
  TPIPE_MAIN();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TPipeBag *b = (TPipeBag *)StdAlloc(sizeof *b);
  // Armed with 0, the release runs only if an error is raised before CkptEnd. Afterwards the
  // object owns the record and BagRef frees it.
  CkptArm2PS(0, StdFreeArm, b, sizeof *b);
  b->size = size;
  XObject o = XObjectAllocate("def.baggenerator", b, gTP.bagGen);
  // Turns a null result into a raised error, so that the armed release frees the record instead of
  // leaking it.
  if (!o)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return o;
}

// A null function is allowed: WalkStep then only counts. As in ToolBagGenAllocate, the record is
// freed on failure and otherwise passes to the object, to be freed by WalkRef.
XObject ToolPathStepAllocate(ToolPathStepFunc function, void *data) {
  TPIPE_MAIN();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TPipePathWalk *w = (TPipePathWalk *)StdAlloc(sizeof *w);
  CkptArm2PS(0, StdFreeArm, w, sizeof *w);
  w->data = data;
  w->step = function;
  XObject o = XObjectAllocate("def.pathwalk", w, gTP.pathStep);
  if (!o)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return o;
}

}  // extern "C"
