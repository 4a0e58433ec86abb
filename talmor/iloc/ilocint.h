/*
** Private records of the iloc unit: transform programs, the instance data
** of the transform modifiers, the failed-check line and the start-up hooks
** the unit's start-up (ILocatorStartup) calls.
*/
#ifndef TALMOR_ILOC_ILOCINT_H
#define TALMOR_ILOC_ILOCINT_H

#include <stdint.h>
#include <string.h>

#include <brevik/matrix4.h>
#include <brevik/ord.h>
#include <brevik/umath.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"

#include "../item/itemint.h"

#define ILOC_UNIT "iloc"

/* Prints "#[fail] <iloc>:line a b" at debug level 1 (nothing is raised). */
void Iloc_Fail(int line, const char *a, const char *b);

/* ---- Transform programs ------------------------------------------------------------------------
** The instance data of the transform-kind modifiers and of "xfrmcore": an
** array of steps ended by a step whose function is null.  Steps share one
** running matrix during an evaluation; each reads its inputs from the
** attributes from its first index on.
*/
typedef struct XfrmStep XfrmStep;
typedef void (*XfrmStepFn)(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running);

struct XfrmStep {
  XfrmStepFn fn;
  int32_t first;  /* first attribute index */
  CineItem *xfrm; /* the transform whose matrix a compose step reads, or null */
};

/* The step functions (the rules of the transform matrices). */
void XfrmStep_Translate(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running);
void XfrmStep_Rotate(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running);
void XfrmStep_Scale(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running);
void XfrmStep_Shear(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running);
void XfrmStep_Identity(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running);
void XfrmStep_Compose(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running);

/*
** The program builder.  With an evaluation object channels are declared on
** it (mode 2 outputs, 1 inputs); without one the declared indexes are
** counted from 0.  In still-valid mode (check non-null) each added step is
** compared with the next step of check, and a mismatch raises 0x80000007.
*/
typedef struct XfrmBuilder {
  Cinema *scene;
  void *userData;
  CineModEvalObj *eval;
  int32_t counter;       /* next attribute index without an evaluation object */
  XfrmStep *steps;       /* heap block of max steps while building */
  uint32_t count, max;
  const XfrmStep *check; /* still-valid mode: the instance's steps */
  uint32_t checked;      /* steps compared so far */
} XfrmBuilder;

#define XFRM_E_MISMATCH ((KxResult)0x80000007u)

typedef void (*XfrmBuildFn)(XfrmBuilder *builder, CineItem *item);

/* The user data of a program modifier: its builder. */
typedef struct XfrmProgramDef {
  XfrmBuildFn build;
} XfrmProgramDef;

/* The callback tables of the program modifiers, whose user data is an
** XfrmProgramDef: the transform kinds (test: no channel link drives the
** matrix) and "xfrmcore" (test: the item has "xfrmCore" links); and of
** "$inverse". */
extern const CineMod2Callbacks Xfrm_KindCallbacks, Xfrm_CoreCallbacks, Xfrm_InverseCallbacks;
extern const XfrmProgramDef Xfrm_TranslationProgram, Xfrm_RotationProgram, Xfrm_ScaleProgram,
    Xfrm_ShearProgram, Xfrm_CoreProgram;

int32_t XfrmBuilder_Channel(XfrmBuilder *builder, CineItem *item, int32_t channel, int32_t output);
void XfrmBuilder_Step(XfrmBuilder *builder, XfrmStepFn fn, int32_t first, CineItem *xfrm);

/* Rotation R (column-vector Matrix) of the angles (X, Y, Z) in the order
** (clamped to 0 to 5); the Matrix4 m gets its transpose, no translation. */
void Xfrm_RotationMatrix(Matrix4 *m, int32_t order, double ax, double ay, double az);
/* The scale step's zero rule: one or two factors equal to 0 become 0.0001. */
void Xfrm_ZeroRule(double *s0, double *s1, double *s2);

/* ---- Instance data of the core package's modifiers ------------------------------------------ */

typedef struct XfrmInverseInst {
  CineItem *partner;
  int32_t partnerType;
} XfrmInverseInst;

typedef struct XfrmWorldInst {
  CineItem *item;
  int32_t stacked; /* the item has a transform stack */
  int32_t attr[6]; /* inputs wscl, wrot, wpos, output world; stacked: inputs local, wparent */
} XfrmWorldInst;

typedef struct XfrmWParentInst {
  CineItem *parent; /* null with a link or without a located parent */
  int32_t link;     /* parentMatrix is the target of a "chanLinks" link */
  int32_t input;    /* attribute of the input, -1 without one */
  int32_t output;
} XfrmWParentInst;

typedef struct XfrmWPivotInst {
  CineItem *item;
  CineItem *pivot;    /* kind 3, or null */
  CineItem *pivotRot; /* kind 6, or null */
  int32_t attr[6];    /* world, pivot (-1), wparent, pivot rotation (-1), out 5, out 6 */
} XfrmWPivotInst;

/* ---- Stack helpers shared by the unit ------------------------------------------------------- */

/* The role of a transform (setup action, time 0). */
int32_t Xfrm_Role(CineItem *xfrm);
/* 1 for items of type 24 or below. */
int32_t Xfrm_IsLocated(CineItem *item);
/* 1 for items of type 18 or below. */
int32_t Xfrm_IsTransform(CineItem *item);
/* Links xfrm last in owner's stack ("xfrmCore"). */
void Xfrm_LinkLast(CineItem *xfrm, CineItem *owner);
/* 1 when the item's "matrix"-like channel is the target of a "chanLinks" link. */
int32_t Xfrm_ChannelLinked(CineItem *item, int32_t channel);
/* The item type of a new transform of standard kind 0 to 3 (a pivot is a
** translation). */
int32_t Xfrm_ItemTypeOfKind(XfrmStdKind kind);

/* ---- Callbacks of the core transform package ------------------------------------------------ */

/* Item creation with a source (copy, instance, replacement). */
extern const CinePackageFuncs Xfrm_CoreFuncs;
/* Collect: the stacks of the collection's items join it. */
void Xfrm_CoreCollect(XObject collection, int32_t mode);
/* Item events: event 6 (scene loaded) converts pivots of the older layout;
** 1 when it did something. */
KxResult Xfrm_CoreEvent(CineItem *item, void *local, int32_t code, void *argument);

/* ---- Locators, scene item, deformers, locator object ----------------------------------------
** The definitions ILocatorStartup makes besides the transform system's, in
** its order.  Each raises the failure of the definition it makes.
*/
void ILoc_DefineGLState(void);      /* value type "glstate" */
void ILoc_DefinePackages(void);     /* "locator", "light", "camera", "groupLocator", "uistate" */
void ILoc_DefineLayerXfrm(void);    /* value type "layerXfrm" */
void Scene_DefinePackage(void);     /* "scene" */
void ILoc_DefineTypes(void);        /* types 48, 3, 6, 5, 17 */
void ILoc_DefineDeformers(void);    /* modifiers "$rotDef" and "$locDef" */
void ILoc_DefineLocatorObject(void); /* object type "locator.item" */
void ILoc_DefineDeformObjects(void); /* object types "locator.deform", "rotation.def" */
void ILoc_DefineLocatorQuery(void); /* the locator package's query for "locator.item" */

/* The scene item's part of the unit's "cinema-db" listener (the
** configuration change).  Raises. */
void Scene_DbEvent(Cinema *scene, uint32_t code, void *data);

#endif
