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

#endif
