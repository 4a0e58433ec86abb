/*
** Items with a place in space (unit iloc): transform items and transform
** stacks, transform matrices and their modifiers, the core transform
** package with its world matrices, and the upkeep of stacks.
**
** Every locator-like item (type 24 "xfrmcore" and every type below it) is
** placed by an ordered list of transform items, its transform stack: the
** items linked to it in the scene's "xfrmCore" graph, in the order of its
** reverse links there.  Each transform item (types 18 to 22) holds one
** 4x4 matrix in its channel 0 `matrix`, computed by the modifier of its
** kind; the owner's `localMatrix` is the product of the stack's matrices,
** first to last.  Pivots and pivot rotations are linked to their inverses
** in "xfrmLocal".
**
** Matrices are Matrix4 (brevik/matrix4.h): row vectors, translation in
** row 3; composing a with b gives a b, a applied first.  Rotation orders
** name the axes in the order applied: 0 "xyz", 1 "xzy", 2 "yxz", 3 "yzx",
** 4 "zxy", 5 "zyx".
**
** Threads.  Stack edits and lookups run on the scene thread; the matrix
** accessors run on any thread that owns the evaluation context given.  The
** process-wide settings (default rotation order, automatic standard
** transforms) are relaxed atomics.
**
** Failures: failed checks print "#[fail] <iloc>:%d %s %s" at debug level 1
** and the call returns null or 0; failures of the item, graph and action
** operations underneath raise into the caller's checkpoint frame.
*/
#ifndef TALMOR_ILOC_H
#define TALMOR_ILOC_H

#include <stdint.h>

#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/umath.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"

/* Standard transform kinds. */
typedef int32_t XfrmStdKind;
#define XFRM_STD_SCALE         0 /* "scale" */
#define XFRM_STD_ROTATION      1 /* "rotation" */
#define XFRM_STD_TRANSLATION   2 /* "translation" */
#define XFRM_STD_PIVOT         3 /* "pivot" */
#define XFRM_STD_PIVOTCOMP     4 /* "pivotComp" */
#define XFRM_STD_SHEAR         5 /* "shear" */
#define XFRM_STD_PIVOTROT      6 /* "pivotRotation" */
#define XFRM_STD_PIVOTROTCOMP  7 /* "pivotRotationComp" */

/* Item type codes of the transform system. */
#define XFRM_TYPE_TRANSFORM   18 /* "transform": plain transform (inverses) */
#define XFRM_TYPE_TRANSLATION 19 /* "translation" */
#define XFRM_TYPE_ROTATION    20 /* "rotation" */
#define XFRM_TYPE_SCALE       21 /* "scale" */
#define XFRM_TYPE_SHEAR       22 /* "shear" */
#define XFRM_TYPE_CORE        24 /* "xfrmcore": super type of every located item */

/* Transform roles (channel `type` of a transform item). */
#define XFRM_ROLE_NONE     0 /* "none" */
#define XFRM_ROLE_CORE     1 /* "core": standard position, rotation, scale, shear */
#define XFRM_ROLE_PIVOT    2 /* "piv" */
#define XFRM_ROLE_PIVOTC   3 /* "pivc" */
#define XFRM_ROLE_INVERSE  4 /* "inv" */
#define XFRM_ROLE_SHEAR    5 /* "shear" */
#define XFRM_ROLE_PIVROT   6 /* "sys": pivot rotation */
#define XFRM_ROLE_PIVROTC  7 /* pivot rotation compensation */
#define XFRM_ROLE_ZERO     21 /* the "zero" transforms of the locator object */

/* Channels of transform items. */
#define XFRM_CHAN_MATRIX      0
#define XFRM_CHAN_TYPE        1
#define XFRM_CHAN_X           2 /* pos.X, rot.X, scl.X, shearXY */
#define XFRM_CHAN_Y           3
#define XFRM_CHAN_Z           4
#define XFRM_CHAN_ORDER       5 /* rotation items */
#define XFRM_CHAN_DEFORMATION 6 /* rotation items */

/* Channels of the core transform package, the first on every located item. */
#define XFRM_CHAN_LOCAL      0 /* localMatrix */
#define XFRM_CHAN_PARENT     1 /* parentMatrix */
#define XFRM_CHAN_WPOS       2 /* wposMatrix */
#define XFRM_CHAN_WROT       3 /* wrotMatrix */
#define XFRM_CHAN_WSCL       4 /* wsclMatrix */
#define XFRM_CHAN_WPIVPOS    5 /* wpivPosMatrix */
#define XFRM_CHAN_WPIVROT    6 /* wpivRotMatrix */
#define XFRM_CHAN_WORLD      7 /* worldMatrix */
#define XFRM_CHAN_WPARENT    8 /* wParentMatrix */
#define XFRM_CHAN_INHERITPOS 9
#define XFRM_CHAN_INHERITROT 10
#define XFRM_CHAN_INHERITSCL 11
#define XFRM_CORE_CHANNELS   12

TALMOR_BEGIN_DECLS

/* ==== Transform items and the transform stack =================================================== */

/* The link graph behind the scene's "xfrmCore" / "xfrmLocal" graph, or null. */
TALMOR_API HyGraph *XfrmCoreGraph(Cinema *scene);
TALMOR_API HyGraph *XfrmLocalGraph(Cinema *scene);

/*
** XfrmGetTransformArray / XfrmGetCoreTransformArray: append the item's
** stack, first to last, to out (initialised by the caller).
** XfrmGetPreTransformArray / XfrmGetPostTransformArray: append the item's
** reverse / forward links in "xfrmLocal".
*/
TALMOR_API void XfrmGetTransformArray(CineItem *item, Ord *out);
TALMOR_API void XfrmGetCoreTransformArray(CineItem *item, Ord *out);
TALMOR_API void XfrmGetPreTransformArray(CineItem *item, Ord *out);
TALMOR_API void XfrmGetPostTransformArray(CineItem *item, Ord *out);

/* The first / last transform of the stack; null for items not of type 24
** or without a stack. */
TALMOR_API CineItem *XfrmGetFirstTransform(CineItem *item);
TALMOR_API CineItem *XfrmGetLastTransform(CineItem *item);
/* The first (first non-zero) or last transform of that item type in the
** stack; null when none or for items not of type 24. */
TALMOR_API CineItem *XfrmFindTransformOfType(CineItem *item, int32_t type, int32_t first);
/* The owner of a transform (its first forward link in "xfrmCore"); null
** for items not of type 18. */
TALMOR_API CineItem *XfrmRootItem(CineItem *xfrm);

/*
** Standard transforms.  XfrmGetStdTransform: the first transform of the
** stack whose item type and role match the kind, or null (with create
** non-zero: XfrmAddStdTransform's result).  XfrmGetStdTransformByName:
** the same for the kind's name, compared exactly, never creating.
** XfrmAddStdTransform: creates the kind's transform (with its inverse for
** pivots and pivot rotations), places it by the kind's rule, adds it to the
** item's source and instances too (linked as sources); the existing one
** when there is one; null when its prerequisite fails or for a kind above 7.
** XfrmRemStdTransform: destroys it: 1, or 0 when there is none.
*/
TALMOR_API CineItem *XfrmGetStdTransform(CineItem *item, XfrmStdKind kind, int32_t create);
TALMOR_API CineItem *XfrmGetStdTransformByName(CineItem *item, const char *name);
TALMOR_API CineItem *XfrmAddStdTransform(CineItem *item, XfrmStdKind kind);
TALMOR_API int32_t XfrmRemStdTransform(CineItem *item, XfrmStdKind kind);
/* 1 for a transform of role 1, else 0. */
TALMOR_API int32_t XfrmIsStdTransform(CineItem *xfrm);
/* The kind of a transform, or -1 (role 0 or 4, a shear item of role 1,
** items not of type 18). */
TALMOR_API int32_t XfrmStdTransformType(CineItem *xfrm);

/* A transform of the item type appended to the item's stack, role 0; null
** (with the failed-check line) when the scene cannot create the type. */
TALMOR_API CineItem *XfrmAddTransformItem(CineItem *item, int32_t type);
/*
** XfrmMoveRelative: puts xfrm at target's position in target's owner's
** stack (after it when after is non-zero).  1; 0 for the same item, a
** non-transform, or a target outside its owner's stack (failed-check line).
*/
TALMOR_API int32_t XfrmMoveRelative(CineItem *xfrm, CineItem *target, int32_t after);
/* The "xfrmLocal" partner of a pivot or pivot rotation, or null. */
TALMOR_API CineItem *XfrmGetInverseTransformItem(CineItem *xfrm);
/* The pivot of an inverse, or null. */
TALMOR_API CineItem *XfrmGetPivotFromInverse(CineItem *inverse);
/* 1 when the transform has a forward / reverse link in "xfrmLocal". */
TALMOR_API int32_t XfrmIsPivot(CineItem *xfrm);
TALMOR_API int32_t XfrmIsPivotInverse(CineItem *xfrm);
/* The role, roles 1 to 10 reported as 10. */
TALMOR_API int32_t XfrmTransformType(CineItem *xfrm);
/* 10 (nothing changed) when the role is 1 to 10; else stores the value as
** the role (setup action, constant) and gives 1. */
TALMOR_API int32_t XfrmSetTransformType(CineItem *xfrm, int32_t value);
/* The automatic standard transforms setting (0 at start). */
TALMOR_API int32_t XfrmAutoTransforms(void);
TALMOR_API void XfrmSetAutoTransforms(int32_t flag);

/* ==== Transform matrices ========================================================================= */

/* The default rotation order of new rotation items: 4 at start; a value
** above 5 (unsigned) stores 4. */
TALMOR_API void XfrmSetDefaultRotationOrder(int32_t order);
TALMOR_API int32_t XfrmDefaultRotationOrder(void);

/*
** XfrmStdTransformValues: out = channels 2 to 4 of the kind's standard
** transform, read through eval or else from the action at time: 1; when
** it is missing (1, 1, 1) for the scale, else zeros, and 0.
** XfrmStdTransformValues_Attr: the same inside a modifier's evaluation,
** from the three float attributes from first on.
** XfrmStdTransformValueInputs: declares channels 2, 3, 4 (and 5 for a
** rotation) of the standard transform as inputs; the first attribute
** index, 0 when it is missing.
** XfrmStdTransformMatrix: out = the standard transform's matrix (its
** channel through eval, or built from the action's values at time 0): 1;
** identity and 0 when it is missing.
*/
TALMOR_API int32_t XfrmStdTransformValues(CineEval *eval, CineAction *action, CineItem *item,
                                          XfrmStdKind kind, Vector *out, double time);
TALMOR_API int32_t XfrmStdTransformValues_Attr(CineModAttrs *attrs, int32_t first, CineItem *item,
                                               XfrmStdKind kind, Vector *out);
TALMOR_API int32_t XfrmStdTransformValueInputs(CineModEvalObj *eval, CineItem *item,
                                               XfrmStdKind kind);
TALMOR_API int32_t XfrmStdTransformMatrix(CineEval *eval, CineAction *action, CineItem *item,
                                          XfrmStdKind kind, Matrix4 *out);
/*
** XfrmExtractTransform: the matrix the kind's standard transform (created
** when missing) must hold so that the stack yields wanted:
** T(k-1)^-1 ... T0^-1 wanted Tn^-1 ... T(k+1)^-1.  1; 0 with out = identity
** when the transform cannot be made or a matrix around it is singular.
*/
TALMOR_API int32_t XfrmExtractTransform(CineEval *eval, CineItem *item, XfrmStdKind kind,
                                        const Matrix4 *wanted, Matrix4 *out);
/* out = the stack's product with xfrm's matrix replaced by replacement and
** its "xfrmLocal" partner's by the replacement's inverse. */
TALMOR_API void XfrmBuildTransform(CineEval *eval, CineItem *item, CineItem *xfrm,
                                   const Matrix4 *replacement, Matrix4 *out);

/* ==== World and local matrices ===================================================================
** Read through the context (evaluated on demand).  "3x3" is the upper-left
** block converted to the column-vector Matrix; the offset is row 3.
*/
TALMOR_API void XfrmWorldTransform4(CineEval *eval, CineItem *item, Matrix4 *out);
TALMOR_API void XfrmWorldTransform3(CineEval *eval, CineItem *item, Matrix *out);
TALMOR_API void XfrmWorldTransform3Off(CineEval *eval, CineItem *item, Matrix *out, Vector *offset);
/* 1 when the item's worldMatrix comes from its transform stack and parent (it
** has transforms in "xfrmCore" and no stored world scale, rotation or
** position), 0 when it is its stored placement.  The world position,
** rotation and scale below are then the parts of worldMatrix. */
TALMOR_API int32_t XfrmWorldIsDerived(CineItem *item);
/* 1 when the item's worldMatrix follows the ancestor's through its parents:
** the item and every item between it and the ancestor are placed by their
** stacks alone (XfrmWorldIsDerived), each with its parent's worldMatrix as
** its wParentMatrix (no channel-linked parent matrix); 0 otherwise, and
** when the ancestor is not above the item. */
TALMOR_API int32_t XfrmWorldFollows(CineItem *item, CineItem *ancestor);
TALMOR_API void XfrmWorldPosition(CineEval *eval, CineItem *item, Vector *out);
TALMOR_API void XfrmWorldPosition4(CineEval *eval, CineItem *item, Matrix4 *out);
TALMOR_API void XfrmWorldRotation(CineEval *eval, CineItem *item, Matrix *out);
TALMOR_API void XfrmWorldRotation4(CineEval *eval, CineItem *item, Matrix4 *out);
TALMOR_API void XfrmWorldScale(CineEval *eval, CineItem *item, Matrix *out);
TALMOR_API void XfrmLocalTransform4(CineEval *eval, CineItem *item, Matrix4 *out);
/* The pivot in the parent's space: 1, or 0 (pivot (0, 0, 0)) without a pivot. */
TALMOR_API int32_t XfrmLocalPivotPosition(CineEval *eval, CineItem *item, Vector *out);
/* Offset of wpivPosMatrix; 1 when the stack holds a pivot. */
TALMOR_API int32_t XfrmWorldPivotPosition(CineEval *eval, CineItem *item, Vector *out);
/* 3x3 of the first pivot rotation's matrix: 1; identity and 0 without one. */
TALMOR_API int32_t XfrmLocalPivotRotation(CineEval *eval, CineItem *item, Matrix *out);
/* 3x3 of wpivRotMatrix; 1 when the stack holds a pivot rotation. */
TALMOR_API int32_t XfrmWorldPivotRotation(CineEval *eval, CineItem *item, Matrix *out);

/* Inside a modifier's evaluation, from a Matrix4 input attribute; 1. */
TALMOR_API int32_t XfrmWorldTransform3_Attr(CineModAttrs *attrs, int32_t index, Matrix *out);
TALMOR_API int32_t XfrmLocalTransform3_Attr(CineModAttrs *attrs, int32_t index, Matrix *out);
TALMOR_API int32_t XfrmWorldTransform3Off_Attr(CineModAttrs *attrs, int32_t index, Matrix *out,
                                               Vector *offset);
TALMOR_API int32_t XfrmWorldPosition_Attr(CineModAttrs *attrs, int32_t index, Vector *out);
TALMOR_API int32_t XfrmLocalPosition_Attr(CineModAttrs *attrs, int32_t index, Vector *out);

/* ==== Stack upkeep ============================================================================== */

/* The item's transforms lose their sources, keeping the source's stored
** values where they hold none: 0, or the failure code. */
TALMOR_API KxResult XfrmDeInstance(CineItem *item);
/* The standard transform that holds a channel of the older locator layout
** ("pos.X", "rotOrd", "pivPosC.Z", ...), or null; *kind -1 or its kind,
** *channel its channel (2 to 4, 5 for "rotOrd"; unchanged without X, Y, Z). */
TALMOR_API CineItem *XfrmFindLegacyChannel(CineItem *item, const char *name, int32_t *channel,
                                           int32_t *kind);

/* ==== Unit start-up steps =========================================================================
** Called by the unit's start-up (ILocatorStartup) in its order, each once:
** XfrmRegisterTransforms the transform packages and types 18 to 22 and 24
** with their callbacks and the modifiers "$inverse", "translation",
** "rotation", "scale", "shear" and "xfrmcore"; XfrmRegisterWorldModifiers
** "$world", "$wparent" and "$wpivot"; XfrmRegisterGraphs the graphs
** "xfrmCore" and "xfrmLocal".  Each raises the failure of a definition.
** XfrmCinemaDbEvent: what the unit's "cinema-db" listener (key) hands on:
** the removal handling of stacks and the trace of "xfrmCore" link moves;
** raises the destruction's failures.
*/
TALMOR_API void XfrmRegisterTransforms(void);
TALMOR_API void XfrmRegisterWorldModifiers(void);
TALMOR_API void XfrmRegisterGraphs(void);
TALMOR_API void XfrmCinemaDbEvent(void *key, Cinema *scene, uint32_t code, void *data);

TALMOR_END_DECLS

/* ==== Locators, the scene item and their start-up ============================================= */

/* Item types of the unit. */
#define ILOC_TYPE_LOCATOR      3
#define ILOC_TYPE_LIGHT        5
#define ILOC_TYPE_CAMERA       6
#define ILOC_TYPE_GROUPLOCATOR 17
#define ILOC_TYPE_SCENE        48

/* Channels of a locator (after the 12 core transform channels). */
#define ILOC_CHAN_SIZE        16
#define ILOC_CHAN_GLSTATE     22
#define ILOC_CHAN_DEFORMMODE  26
#define ILOC_CHAN_DEFORMATION 27

/*
** One block of a drawing state, and the value of the type "layerXfrm" (a
** work plane): a vector at offset 0 and two 3x3 matrices (identity when
** made), the second 96 bytes from the start, which is where the scene
** interfaces read the work plane.
*/
typedef struct ILocXfrmBlock {
  double center[3];
  Matrix rotation;
  Matrix matrix;
  double extra[3];
} ILocXfrmBlock;

/* The value of the type "glstate": two blocks, the flags word (bit 1:
** hidden) and further drawing data, zero when made. */
#define ILOC_GLSTATE_HIDDEN 0x2u
typedef struct ILocGLState {
  ILocXfrmBlock block[2];
  uint16_t flags;
  uint16_t reserved16;
  uint32_t reserved32;
  double data[4];
} ILocGLState;

/* The deformation interface of "locator.deform" and "rotation.def"
** objects: Flags (2 locator, 3 rotation), the full matrix, the offset of
** one point at a weight, a no-op, and the offsets of count points (weights
** null: 1). */
#define ILOC_DEFORM_IID_TEXT "F5705327-7382-47C5-8D7B-AF2CC18B3E8A"
typedef struct ILocDeformMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Flags)(XObject self);
  KxResult (*Matrix)(XObject self, Matrix4 *out);
  KxResult (*Offset)(XObject self, const FVector *pos, float weight, FVector *offset);
  KxResult (*Nothing)(XObject self);
  KxResult (*Offsets)(XObject self, const VFarray *pos, const float *weights, VFarray *offsets,
                      int32_t count);
} ILocDeformMethods;

/*
** The locator interface ("locator.item", asked of a locator's object).
** read: a channel-read object (an evaluation's export object); action: an
** action export object, null for the setup action.  Transform types 0
** scale, 1 rotation, 2 position, 3 pivot (others 0x80000003).  Results:
** 0, 0x80000000 for a missing evaluation or a singular matrix, 0x80000017
** for a missing transform (GetTransformItem), 0x8000001c when one cannot
** be made.  Visible answers 0 visible, 1 hidden.  Vectors and matrices of
** SetTransformVector and the setters are written into channels 2 to 4.
*/
#define ILOC_LOCATOR_IID_TEXT "50DCCB9D-9856-4A33-9BDA-DAF3A71BBD2D"
typedef struct ILocLocatorMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Visible)(XObject self, XObject read);
  KxResult (*WorldTransformation)(XObject self, XObject read, Matrix *m, Vector *offset);
  KxResult (*GetTransformItem)(XObject self, int32_t type, XObject *out);
  KxResult (*AddTransformItem)(XObject self, int32_t type, XObject *out, int32_t *index);
  KxResult (*SetTransformVector)(XObject self, XObject action, int32_t type, const Vector *v);
  KxResult (*AddPreTransformItem)(XObject self, XObject action, int32_t type, const Vector *v,
                                  XObject *out, int32_t *index);
  KxResult (*AddPostTransformItem)(XObject self, XObject action, int32_t type, const Vector *v,
                                   XObject *out, int32_t *index);
  KxResult (*Reserved)(XObject self);
  KxResult (*PrependTransformItem)(XObject self, XObject action, int32_t type, const Vector *v,
                                   XObject *out, int32_t *index);
  KxResult (*AppendTransformItem)(XObject self, XObject action, int32_t type, const Vector *v,
                                  XObject *out, int32_t *index);
  KxResult (*SetPosition)(XObject self, XObject read, XObject action, const Vector *v,
                          int32_t world, int32_t compensate);
  KxResult (*SetRotation)(XObject self, XObject read, XObject action, const Matrix *m,
                          int32_t world, int32_t compensate);
  KxResult (*SetScale)(XObject self, XObject read, XObject action, const Matrix4 *scale,
                       int32_t world, int32_t compensate);
  KxResult (*LocalPosition)(XObject self, XObject read, Vector *v);
  KxResult (*LocalRotation)(XObject self, XObject read, Matrix *m);
  KxResult (*ZeroTransform)(XObject self, XObject read, XObject action, int32_t type);
  KxResult (*WorldTransform4)(XObject self, XObject read, Matrix4 *out);
  KxResult (*WorldInverseTransformation)(XObject self, XObject read, Matrix *m, Vector *offset);
  KxResult (*LocalTransformation)(XObject self, XObject read, Matrix *m, Vector *offset);
  KxResult (*LocalTransform4)(XObject self, XObject read, Matrix4 *out);
} ILocLocatorMethods;

TALMOR_BEGIN_DECLS


/*
** ILocatorStartup: counted; the first call starts the scene core and the
** mesh meta-data kinds, then defines the value types "glstate" and
** "layerXfrm", the packages "locator", "light", "camera", "groupLocator",
** "uistate" and "scene", the transform types and modifiers, the item
** types 3, 5, 6, 17 and 48, the world-matrix and deformer modifiers, the
** graphs "xfrmCore" and "xfrmLocal", the object types "locator.item" and
** "locator.deform" and the listener on "cinema-db".  1; a failure undoes
** the first call's work (the count goes back, so a later call tries
** again) and passes to the caller's frame, or 0 when there is none.
** ILocatorShutdown: counted; the last call detaches the listener and stops
** the scene core and the meta-data kinds (definitions stay).
*/
TALMOR_API int32_t ILocatorStartup(void);
TALMOR_API void ILocatorShutdown(void);

/* 0 for a null item or evaluation or a missing drawing state; else 1
** unless the state's hidden bit is set. */
TALMOR_API int32_t ILocVisible(CineItem *item, CineEval *eval);
/* The draw size given to new locators (0 at start).  ILocSetDrawSize
** clamps negative sizes to 0; undoable (raises as UndoApplyPending). */
TALMOR_API double ILocDrawSize(void);
TALMOR_API void ILocSetDrawSize(double size);

/* ---- Scene item and scene defaults -------------------------------------------------------
** The scene item (type 48) holds the scene-wide settings: time range and
** system, frame rate, up axis (channel 9), draw size, work plane, the
** shader stack and the colour-management names (channels 13 to 16).  A new
** scene item, and a loaded scene, get the colour-management defaults for
** the colour channels that hold no value in the setup action; changing
** the configuration (channel 13) sets the default colour spaces that hold
** a value back to "(none)".
*/
#define SCENE_CHAN_TIMESYS     7
#define SCENE_CHAN_UPAXIS      9
#define SCENE_CHAN_OCIOCONFIG  13
#define SCENE_CHAN_DEF8BIT     14
#define SCENE_CHAN_DEF16BIT    15
#define SCENE_CHAN_DEFFLOAT    16

/* The scene's first item of type 48, or null. */
TALMOR_API CineItem *SceneItem(Cinema *scene);
/* The scene item's up axis in the evaluation (1, Y, the channel's default, without a scene item). */
TALMOR_API int32_t SceneUpAxis(CineEval *eval);
/* Declares the up axis as an input of a modifier being allocated: its
** attribute index (-1 without a scene item). */
TALMOR_API int32_t SceneAddUpAxisChannel(Cinema *scene, CineModEvalObj *eval);
/* The colour-management names in the evaluation (null without a scene
** item or value). */
TALMOR_API const char *SceneColorConfigName(CineEval *eval);
TALMOR_API const char *SceneDefault8bitColorspaceName(CineEval *eval);
TALMOR_API const char *SceneDefault16bitColorspaceName(CineEval *eval);
TALMOR_API const char *SceneDefaultFloatColorspaceName(CineEval *eval);
/* The time system a loaded scene without one gets (1 "frames" at start). */
TALMOR_API void AnimSetDefaultTimeSys(int32_t value);
TALMOR_API int32_t AnimDefaultTimeSys(void);
/* Non-zero: scenes of the older "$KXOB" format get colour defaults when
** loaded (0 at start). */
TALMOR_API void OCIO2DefaultWhenLoadingOldKXO_OptSet(int32_t flag);
TALMOR_API int32_t OCIO2DefaultWhenLoadingOldKXO_OptGet(void);

TALMOR_END_DECLS

#endif
