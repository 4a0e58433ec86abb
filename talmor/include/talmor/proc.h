/*
** The unit proc: the procedural texture layer types and their evaluators
** (ProcStartup), and procedural modelling support: element equivalences
** between the results of two mesh stacks and the blend meshes made from
** them, element lists and element groups.
*/
#ifndef TALMOR_PROC_H
#define TALMOR_PROC_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/mesh.h"
#include <brevik/matrix4.h>

typedef struct PModelEquivalence PModelEquivalence;
typedef struct PModelElementList PModelElementList;
typedef struct PModelElementGroup PModelElementGroup;
typedef struct MeshEdge MeshEdge;

/* Kinds of element an element list holds. */
#define PMODEL_ELEMENTS_POINTS 0u
#define PMODEL_ELEMENTS_POLYGONS 1u
#define PMODEL_ELEMENTS_EDGES 2u

typedef struct CineItem CineItem;
typedef struct Cinema Cinema;
typedef struct HyGraph HyGraph;
typedef struct PModelSelStack PModelSelStack;
typedef struct PModelSelNode PModelSelNode;
typedef struct CineEval CineEval;
typedef struct CineModEvalObj CineModEvalObj;
typedef struct CineAttrSource CineModAttrs;

/* Item types of procedural modelling and the element kinds (four characters). */
#define PMODEL_TYPE_MESHOP 58 /* "meshoperation" */
#define PMODEL_TYPE_TOOLOP 59 /* "tooloperation", a mesh operation */
#define PMODEL_TYPE_SELOP 60  /* "selectionoperation" */
#define PMODEL_KIND_VERX 0x56455258u
#define PMODEL_KIND_EDGE 0x45444745u
#define PMODEL_KIND_POLY 0x504F4C59u
#define PMODEL_KIND_NULL 0x4E554C4Cu
#define PMODEL_SELOP2_IID_TEXT "AA86E146-36F1-44C3-B170-0107F600941D"
#define PMODEL_SELOP1_IID_TEXT "563E56B1-ACC9-4E3F-B3A8-E0AFE2AB5645"
#define PMODEL_SELSTATE_IID_TEXT "D1F068A3-5DFC-4587-AD63-FE1D4D0501ED"
#define PMODEL_ELEMENTGROUP_IID_TEXT "4773EA40-C2D6-4B55-800C-59FF6E9730B7"

TALMOR_BEGIN_DECLS

/*
** PModelStartup: counted; the first call starts the log, the scene core,
** the ports and the mesh library, defines the packages and item types 58
** ("meshoperation": channels "enable", "meshOpObj", "selectionType",
** "useWorldXfrm"), 59 ("tooloperation", under 58) and 60
** ("selectionoperation": "enable", "selopobj", "invert", "blendmode"), the
** aliases "selectionoperation2" (a class with the earlier interface as its
** member), "selectionstate" and "meshelementgroup", the graphs "tool" and
** "selops", the global port "pmodelglobal" and the per-item slot.  1; 0
** when it failed (everything started undone, the failure raised into the
** caller's frame).  It also defines the object types "pmodel.filter"
** (mesh-operation filters), "pmodel.selstate" (the selection state a
** layer sees) and "pmodel.blend" (the blend context of Match) and the
** translator that presents "selectionoperation2" on objects offering only
** the earlier selection-operation interface.
** PModelShutdown: the last call stops what the first started.
** PModelSend...Event: events 1 (invalidate), 2 (mesh edit begins), 3
** (mesh edit ends), 4 (selection) on "pmodelglobal" with the pointer as
** data; nothing for null.
*/
TALMOR_API int32_t PModelStartup(void);
TALMOR_API void PModelShutdown(void);
TALMOR_API void PModelSendInvalidateEvent(void *data);
TALMOR_API void PModelSendMeshEditPreEvent(void *data);
TALMOR_API void PModelSendMeshEditPostEvent(void *data);
TALMOR_API void PModelSendSelectionEvent(void *data);

/*
** Queries on operation items.  PModelIsProceduralItemType: 1 for the types
** 58, 59, 60 and theirs.  PModelToolTask / PModelToolTypeTask: the
** "tool.task" code of the item's type (super types searched), 0 for none
** or a negative code; ...IsActor: 1 when it is ACTR.
** PModelToolGraph / PModelSelOpGraph: the scene's "tool" / "selops" graph.
** Walks from the item, forward for a non-zero direction, depth first, each
** item reached once (cycles end), appending to items those not there yet:
** PModelToolGraphCollectAll every item, ...CollectItems tool operations,
** PModelSelOpGraphCollectItems selection operations; PModelSelOpMeshOpItems
** the mesh operations a selection operation selects for (0 for other
** items).  Each returns the array's count (0 without item, array or graph).
** PModelMeshOpNeedsTransform: 0 but for mesh operations; an actor tool
** operation needs it when a tool operation linked to it does; else 1
** unless its type has the tag "pmodel.noXfrm".
** PModelCollectMeshes: the meshes a procedural item changes, each once:
** those of the mesh operations a selection operation selects for, of the
** tool operations a tool operation that is no actor links to, else its own;
** the array's count.
** VectorToolsStartup / Shutdown: counted; the aliases "vectorcanvas",
** "vectorshape", "vectorpath" and "vectorlistener".
*/
TALMOR_API int32_t PModelIsProceduralItemType(int32_t type);
TALMOR_API uint32_t PModelToolTask(CineItem *item);
TALMOR_API uint32_t PModelToolTypeTask(int32_t type);
TALMOR_API int32_t PModelToolIsActor(CineItem *item);
TALMOR_API int32_t PModelToolTypeIsActor(int32_t type);
TALMOR_API HyGraph *PModelToolGraph(Cinema *scene);
TALMOR_API int32_t PModelToolGraphCollectAll(CineItem *item, Ord *items, int32_t direction);
TALMOR_API int32_t PModelToolGraphCollectItems(CineItem *item, Ord *items, int32_t direction);
TALMOR_API HyGraph *PModelSelOpGraph(Cinema *scene);
TALMOR_API int32_t PModelSelOpGraphCollectItems(CineItem *item, Ord *items, int32_t direction);
TALMOR_API int32_t PModelSelOpMeshOpItems(CineItem *item, Ord *items);
TALMOR_API int32_t PModelMeshOpNeedsTransform(CineItem *item);
TALMOR_API int32_t PModelCollectMeshes(CineItem *item, Ord *meshes);
/*
** PModelMeshOpClone: takes (operation object, item); the copy the
** operation's Clone (slot 9) makes for the item's object, as
** "meshoperation2" (null when it does not offer it), or the operation
** itself with one more reference when Clone fails or gives nothing; the
** caller owns one reference.  Null for a null operation or after a failure
** (absorbed).  PModelMeshOpSwapClone: takes (pointer to an operation,
** item); the held operation replaced by its clone (the old reference
** released); 1, or 0 for a missing argument or a failure.
*/
TALMOR_API XObject PModelMeshOpClone(XObject operation, CineItem *item);
TALMOR_API int32_t PModelMeshOpSwapClone(XObject *operation, CineItem *item);

/*
** The mesh-operation interface ("meshoperation2") of plug-in operations,
** slots 3 to 9: Evaluate (writable mesh object, element kind, mark mode:
** work on the elements passing it), Compare (other operation: 0
** different, 1 compatible, 2 the same), Convert (take over the other's
** state after a 1), ReEvaluate (mesh object, kind: again after Convert),
** SetTransform (the mesh item's world matrix; 0x80000001 accepted), Match
** (other operation, "pmodel.blend" context: pair this result's elements
** with the other's), Clone (item object, out operation).
*/
typedef KxResult (*PModelOpEvaluateFunc)(XObject self, XObject mesh, uint32_t kind,
                                         uint32_t markMode);
typedef int32_t (*PModelOpCompareFunc)(XObject self, XObject other);
typedef KxResult (*PModelOpConvertFunc)(XObject self, XObject other);
typedef KxResult (*PModelOpReEvaluateFunc)(XObject self, XObject mesh, uint32_t kind);
typedef KxResult (*PModelOpSetTransformFunc)(XObject self, const Matrix4 *transform);
typedef KxResult (*PModelOpMatchFunc)(XObject self, XObject other, XObject blend);

/*
** PModelMeshStackAddFilter: takes (mesh-operation item, mesh stack,
** operation, selection stack, the mesh item's world transform, in/out
** filter node: the node this item put into a stack at its previous
** evaluation, or null).  When the stack accepts the previous node back
** and the new operation Compares with the old one as 2, the previous
** filter and its cached mesh stay on top: 2.  As 1 (and Convert
** succeeds): the previous filter takes the new operation and transform and
** is evaluated again through ReEvaluate: 1.  Else a new "pmodel.filter"
** (with copies of the transform and selection stack and the item's
** transform need) goes on top and its node into *node: 0.  0xFFFFFFFF for
** a missing stack, operation, selection stack or node pointer, and after a
** failure (absorbed; what was made is released).
** The filter's evaluation marks the selection's elements with 0x1000
** (PModelSelStackEvaluateMesh) unless it was updated, gives the operation
** the transform when the item needs it, calls Evaluate (or ReEvaluate),
** sends events 2 and 3 around it and announces change mask 0x3 (0xE20
** after an update) unless a tracker reports the edits itself.  It holds
** the mesh meta-data lock: the selection's element tests run on its
** thread, not on workers.
*/
typedef struct EvalFilterNode EvalFilterNode;
TALMOR_API uint32_t PModelMeshStackAddFilter(CineItem *item, MeshStack *stack, XObject operation,
                                             PModelSelStack *selection, const Matrix4 *transform,
                                             EvalFilterNode **node);

TALMOR_API int32_t VectorToolsStartup(void);
TALMOR_API void VectorToolsShutdown(void);

/*
** Selection types: masks of element kinds (1 points, 2 edges, 4 polygons).
** PModelSupportedSelTypes: takes (item or null, type code); the item (an
** assembly alias stands for its source) decides when given: a tool
** operation that is no actor supports none; a callback registered for its
** type answers; else the "selectionoperation" tag of its type (super types
** searched): "VERX", "EDGE", "POLY" tokens separated by commas, all kinds
** without a known token, none with "-"; an item's answer is kept for its
** life.  PModelSelGetType / ByType: the kind an operation works on for
** the requested one: the requested kind unchanged (VERX for none) for a
** negative code, a tool operation that is no actor or a tag with "-"; else
** the requested kind when the tag allows it, or the first allowed of VERX,
** EDGE, POLY; 0 for a null item.  PModelSelCompatible / Types: the kinds
** both support.  PModelSelRegisterDynamicType: the callback answers for
** items of the type (nothing for a negative code or a null callback);
** the callbacks go at the unit's last stop.
*/
typedef uint32_t (*PModelSelKindsFunc)(CineItem *item);
TALMOR_API uint32_t PModelSupportedSelTypes(CineItem *item, int32_t type);
TALMOR_API uint32_t PModelSelGetType(CineItem *item, uint32_t requested);
TALMOR_API uint32_t PModelSelGetTypeByType(int32_t type, uint32_t requested);
TALMOR_API uint32_t PModelSelCompatible(CineItem *a, CineItem *b);
TALMOR_API uint32_t PModelSelCompatibleTypes(int32_t a, int32_t b);
TALMOR_API void PModelSelRegisterDynamicType(int32_t type, PModelSelKindsFunc fn);

/*
** Selection stacks: one node per selection-operation item linked to the
** owner (a mesh operation) in "selops", in link order, bottom first.
** PModelSelStackCreate: the stack of the owner's links now (null for a null
** owner); kind NULL, not valid, identity transform.  Raises 0x80000002.
** PModelSelStackDestroy: the nodes' operations released, their maps and the
** stack freed.  PModelSelStackCopy: the same owner, kind and valid flag and
** a new node per node (fresh maps, kinds found again) with its item, its
** operation (one more reference) and its enable, blend mode and invert.
** PModelSelStackValid: 1 when a stack made now would hold the same items in
** the same order (1 for null).  PModelSelStackType: the kind when valid,
** else NULL.  PModelSelStackCompress: empties every node's results.
** PModelSelStackNodeFromItem / HasItem: the item's node / 1 when there is
** one.  PModelSelStackNeedsTransform: 1 when a node needs the world
** transform (its type has no "pmodel.noXfrm"), or is empty.
*/
TALMOR_API PModelSelStack *PModelSelStackCreate(CineItem *owner);
TALMOR_API void PModelSelStackDestroy(PModelSelStack *stack);
TALMOR_API PModelSelStack *PModelSelStackCopy(PModelSelStack *stack);
TALMOR_API int32_t PModelSelStackValid(PModelSelStack *stack);
TALMOR_API uint32_t PModelSelStackType(PModelSelStack *stack);
TALMOR_API void PModelSelStackCompress(PModelSelStack *stack);
TALMOR_API PModelSelNode *PModelSelStackNodeFromItem(PModelSelStack *stack, CineItem *item);
TALMOR_API int32_t PModelSelStackHasItem(PModelSelStack *stack, CineItem *item);
TALMOR_API int32_t PModelSelStackNeedsTransform(PModelSelStack *stack);

/*
** Feeding a stack from channels.  PModelSelStackPrepare: takes (stack,
** modifier evaluation, out attribute index); resets every layer and the
** stack (kind NULL, not valid) and adds as inputs the owner's
** "selectionType", whose attribute index goes out, then per layer its
** "selopobj", "enable", "invert" and "blendmode".  PModelSelStackEvaluate:
** takes (stack, attributes, that first index); resets and reads them in the
** same order (the object as "selectionoperation2"); the stack's kind
** becomes PModelSelGetType(owner, selection type) and it is valid.
** PModelSelStackInitialize: the same reading from the channels through an
** evaluation context.  A layer whose reading fails keeps what it read.
** 0; 0x80000000 for a missing argument; the code of a failure of their own.
**
** The selection-operation interface ("selectionoperation2"), slots 3 to 8:
** SetMesh (read-only mesh object), SetTransform (Matrix4), TestVertex /
** TestEdge / TestPolygon (element: 0 selected, 1 not, else no answer),
** BeginKind (kind, "pmodel.selstate" object: non-zero to test every
** element of the kind).  The state object ("selectionstate"): VertexState
** / EdgeState / PolygonState (element: 0 when the layers below select it,
** else 1), SetVertexState / SetEdgeState / SetPolygonState (element, 0 for
** selected or another code for not); 0x80000000 without element, and
** 0x8000001c from inside the same layer's element test.
*/
typedef KxResult (*PModelSelSetMeshFunc)(XObject self, XObject mesh);
typedef KxResult (*PModelSelSetTransformFunc)(XObject self, const Matrix4 *transform);
typedef KxResult (*PModelSelTestFunc)(XObject self, void *element);
typedef KxResult (*PModelSelBeginKindFunc)(XObject self, uint32_t kind, XObject state);
typedef KxResult (*PModelSelStateFunc)(XObject self, void *element);
typedef KxResult (*PModelSelSetStateFunc)(XObject self, void *element, KxResult truth);
TALMOR_API KxResult PModelSelStackPrepare(PModelSelStack *stack, CineModEvalObj *eval,
                                          int32_t *attribute);
TALMOR_API KxResult PModelSelStackEvaluate(PModelSelStack *stack, CineModAttrs *attrs,
                                           int32_t first);
TALMOR_API KxResult PModelSelStackInitialize(PModelSelStack *stack, CineEval *context);

/*
** PModelSelStackEvaluateMesh: takes (stack, stop layer or null, mesh,
** transform or null for identity, mark mode, out kind, fill, select all).
** Clears the marks 0xF0FF of every point, edge and polygon, evaluates the
** enabled layers bottom first for the stack's kind (their element tests
** on worker threads from 100 elements of a kind), and gives each element
** of the out kind the mark mode when the layers up to the stop (all
** without one) select it, each layer's value (its test's answer, flipped
** by invert; invert alone without an answer) combined with those below by
** its blend mode: 0 override, 1 add, 2 subtract, 3 multiply, other none.
** The out kind is the stack's, or with a stop layer the kind of the first
** layer at or below it that recorded anything (the stack's kind first,
** then points, edges, polygons).  fill: points all marked mark every edge
** and polygon; marked edges mark their points (and all polygons when every
** point is then marked); marked polygons mark their points and edges.
** Without enabled layers: select all marks every element of the stack's
** kind (every kind with fill), else marks are cleared and 0 returned with
** out kind NULL.  The count of marked elements of the out kind; 0 for a
** missing stack or out kind, an invalid stack, a stop not in the stack.
** The results go when the call ends.
** PModelSelOpEvaluateMesh: takes (mesh item, mesh-operation item,
** selection-operation item or null, mesh, evaluation context, mark mode,
** out kind, fill, select all); a stack made for the mesh operation and fed
** from the context, the mesh item's world matrix when a transform is
** needed, evaluated up to the selection operation; 0 for a missing
** argument or items of the wrong types.
*/
TALMOR_API uint32_t PModelSelStackEvaluateMesh(PModelSelStack *stack, PModelSelNode *stop,
                                               Mesh *mesh, const Matrix4 *transform,
                                               uint32_t markMode, uint32_t *kind, int32_t fill,
                                               int32_t selectAll);
TALMOR_API uint32_t PModelSelOpEvaluateMesh(CineItem *meshItem, CineItem *meshOp,
                                            CineItem *selOp, Mesh *mesh, CineEval *context,
                                            uint32_t markMode, uint32_t *kind, int32_t fill,
                                            int32_t selectAll);

/*
** PModelEquivalenceCreate: takes (source stack, target stack); the
** equivalence of the elements of the source stack's result with those of
** the target's (see equiv.cpp): an identity for one stack, or stacks that
** give one mesh or end on one level; empty for stacks over different mesh
** items or whose shared stages do not line up.  Null for a missing stack
** or after a failure (absorbed).  It does not follow later changes of the
** stacks and holds no reference to them or their meshes.
** PModelEquivalenceDestroy: frees the pairs and the equivalence; null does
** nothing.
** PModelEquivalentVrt / Pol: the equivalent of a source point / polygon
** (itself for an identity), null when none.
** PModelEquivalentSourceMesh / TargetMesh: the stack evaluated again.
** PModelEquivalentEnumerateVrts / Pols: fn(source, target, user) for the
** pairs of the kind in table order until a code is negative (an identity:
** every element of the source mesh as both, until a code is non-zero);
** the last code, 0 when nothing was visited or for a null equivalence.
*/
typedef int32_t (*PModelEquivalentFunc)(void *source, void *target, void *user);
TALMOR_API PModelEquivalence *PModelEquivalenceCreate(MeshStack *source, MeshStack *target);
TALMOR_API void PModelEquivalenceDestroy(PModelEquivalence *eq);
TALMOR_API Vertex *PModelEquivalentVrt(PModelEquivalence *eq, Vertex *point);
TALMOR_API Polygon *PModelEquivalentPol(PModelEquivalence *eq, Polygon *polygon);
TALMOR_API Mesh *PModelEquivalentSourceMesh(PModelEquivalence *eq);
TALMOR_API Mesh *PModelEquivalentTargetMesh(PModelEquivalence *eq);
TALMOR_API int32_t PModelEquivalentEnumerateVrts(PModelEquivalence *eq, PModelEquivalentFunc fn,
                                                 void *user);
TALMOR_API int32_t PModelEquivalentEnumeratePols(PModelEquivalence *eq, PModelEquivalentFunc fn,
                                                 void *user);

/*
** Blend meshes: a temporary copy of the source stack's result whose
** points move the weight's part of the way (clamped to 0 .. 1) towards
** their equivalents' positions in the target stack's result, each point
** once, by the first of its polygons whose equivalent reaches it.  With
** no target stack or a weight of 0 an exact copy.
** PModelCreateBlendMesh: takes (source stack, target stack or null,
** weight); makes the equivalence itself.  PModelCreateBlendMeshFromEquivalence:
** takes (equivalence, weight).  Both give null for a missing source (or
** equivalence) and after a failure (absorbed, the copy freed), the former
** also when the equivalence cannot be made.
** PModelDestroyBlendMesh: destroys a blend mesh; null does nothing.
*/
TALMOR_API Mesh *PModelCreateBlendMesh(MeshStack *source, MeshStack *target, double weight);
TALMOR_API Mesh *PModelCreateBlendMeshFromEquivalence(PModelEquivalence *eq, double weight);
TALMOR_API void PModelDestroyBlendMesh(Mesh *mesh);

/*
** Element lists: named sets of mesh elements held by address (points,
** polygons, or edge records of the mesh's edge table), of one kind.  Each
** list's map has its own critical section: any number of threads may add
** to and test one list at once.
** PModelElementListCreate: a new list with copies of the name and the user
** name (null: none), or null when the name is null.  Raises 0x80000002
** (nothing stays allocated).
** PModelElementListDestroy: frees the texts, the map and the list; null
** does nothing.
** PModelElementListAdd: adds the element (again is harmless); a null list
** or element is ignored.  Raises 0x80000002.
** PModelElementListTest: 1 when the element is in the list, else 0 (also
** for a null list).  PModelElementListReset: empties the list.
** PModelElementListIsEmpty: 1 when the list is empty or null, else 0.
** PModelElementListName: the name, null for a null list.
** PModelElementListUserName: the user name, null when it is empty.
** PModelElementListKind: the kind (PMODEL_ELEMENTS_*), 0 for null.
** PModelElementListClone: a new list with the same texts, kind and
** elements; null for a null list.  Raises 0x80000002 (the copy is freed).
*/
TALMOR_API PModelElementList *PModelElementListCreate(const char *name, const char *userName,
                                                      uint32_t kind);
TALMOR_API void PModelElementListDestroy(PModelElementList *list);
TALMOR_API void PModelElementListAdd(PModelElementList *list, void *element);
TALMOR_API int32_t PModelElementListTest(PModelElementList *list, const void *element);
TALMOR_API void PModelElementListReset(PModelElementList *list);
TALMOR_API int32_t PModelElementListIsEmpty(PModelElementList *list);
TALMOR_API const char *PModelElementListName(PModelElementList *list);
TALMOR_API const char *PModelElementListUserName(PModelElementList *list);
TALMOR_API uint32_t PModelElementListKind(PModelElementList *list);
TALMOR_API PModelElementList *PModelElementListClone(PModelElementList *list);

/*
** Element groups: an ordered array of element lists that the group owns.
** A raw position indexes the array (empty lists included); a filled
** position counts only the lists that hold an element.  The array is not
** guarded: one thread creates, removes and clones lists.  Results: 0 yes
** or success, 1 no, 0x80000000 a missing argument or text, 0x80000001 no
** user name, 0x80000015 no list at the position.
** PModelElementGroupCreate: a new empty group.  Raises 0x80000002.
** PModelElementGroupDestroy: destroys every list, then the group; 0.
** PModelElementGroupCreateList: a new list appended at the end, or null
** when the group or name is missing.  Raises 0x80000002 (no list is left).
** PModelElementGroupRemoveList: takes the list out when the group has it
** (the others keep their order), destroying it when destroy is non-zero;
** a list the group does not hold is left alone.
** PModelElementGroupCount: all non-zero, the number of lists; else the
** number of filled lists; 0 for a null group.
** PModelElementGroupName / UserName: 0 and the list's text through out
** (position raw when raw is non-zero, else filled); 0x80000000 for a
** missing group, out, list or text (out null); UserName 0x80000001 for an
** empty user name (out null); 0x80000015 for a position without a list.
** PModelElementGroupAdd: adds the element to the list at the raw position;
** ignored for a missing group or element, a position past the end or an
** empty slot.  Raises 0x80000002.
** PModelElementGroupTest: 0 when the list at the position holds the
** element, 1 when not (also for a raw slot without a list); 0x80000000 for
** a missing group or element; 0x80000015 for a position without a list.
** PModelElementGroupReset: empties every list, keeping them.
** PModelElementGroupClone: a new group with a clone of every list in
** order (null slots skipped); null for null.  Raises 0x80000002 (nothing
** stays allocated).
** PModelElementGroupTestVertex: the point against the list at the filled
** position: a point list holds it, a polygon list holds a polygon using it,
** an edge list holds an edge at it: 0, else 1.  0x80000000 for a missing
** group, mesh or point, or a point not in the mesh; 0x80000015 without a
** list at the position or for a list of another kind.
** PModelElementGroupTestEdge: the edge record (of the mesh's edge table)
** against the list at the filled position: an edge list holds it, or a
** polygon list holds a polygon with both its points: 0, else 1.
** 0x80000000 for a missing group, mesh or edge, or an edge whose first
** point is not in the mesh; 0x80000015 without a list at the position and
** for a point list or a list of another kind.
** Both tests validate the mesh's interconnect or edge table (scene thread).
*/
TALMOR_API PModelElementGroup *PModelElementGroupCreate(void);
TALMOR_API KxResult PModelElementGroupDestroy(PModelElementGroup *group);
TALMOR_API PModelElementList *PModelElementGroupCreateList(PModelElementGroup *group,
                                                           const char *name, const char *userName,
                                                           uint32_t kind);
TALMOR_API void PModelElementGroupRemoveList(PModelElementGroup *group, PModelElementList *list,
                                             int32_t destroy);
TALMOR_API uint32_t PModelElementGroupCount(PModelElementGroup *group, int32_t all);
TALMOR_API KxResult PModelElementGroupName(PModelElementGroup *group, int32_t position,
                                           const char **out, int32_t raw);
TALMOR_API KxResult PModelElementGroupUserName(PModelElementGroup *group, int32_t position,
                                               const char **out, int32_t raw);
TALMOR_API void PModelElementGroupAdd(PModelElementGroup *group, int32_t position, void *element);
TALMOR_API KxResult PModelElementGroupTest(PModelElementGroup *group, int32_t position,
                                           const void *element, int32_t raw);
TALMOR_API void PModelElementGroupReset(PModelElementGroup *group);
TALMOR_API PModelElementGroup *PModelElementGroupClone(PModelElementGroup *group);
TALMOR_API KxResult PModelElementGroupTestVertex(PModelElementGroup *group, int32_t position,
                                                 Mesh *mesh, Vertex *point);
TALMOR_API KxResult PModelElementGroupTestEdge(PModelElementGroup *group, int32_t position,
                                               Mesh *mesh, MeshEdge *edge);

/*
** ProcStartup: the counted start of the procedural texture layers.  The
** first call defines the evaluator object types ("sfilt.capsule" ...
** "sfilt.gradient" and "occlusion.elt") and the fifteen layer types under
** "textureLayer" in the category "procedural" ("capsule", "process",
** "vmapTexture", "variationTexture", "tensionTexture", "grid", "dots",
** "checker", "noise", "cellular", "wood", "weave", "ripples", "occlusion",
** "gradient"), each with its flags, vector type, callback table, channels
** and tag.  1, also on every later call; a failure raises to the caller's
** frame, the count going back to 0 with the unit's state (vector types,
** listener, slot) released; what was defined stays, and the next start
** defines only what it does not find.  Scene thread, after ShadeStartup's
** own definitions (ShadeStartup calls it).
** ProcShutdown: the call that brings the count to 0 releases the unit's
** state; a call at 0 does nothing.
*/
TALMOR_API int32_t ProcStartup(void);
TALMOR_API void ProcShutdown(void);

/*
** Strips of a "gradient" layer's gradients for user interfaces that draw
** them without rendering.  object is the layer's evaluator ("sfilt.gradient");
** any other object, or a null output, answers 0x80000003 and writes
** nothing.  Arm nothing.
** Gradient_GetTypeName: the layer's input-parameter text to *out (may be
** null or empty; it lives as long as the object).  0.
** Gradient_AGLRenderColor: n samples of red, green, blue and alpha, four
** floats each, into strip (4 n floats; may be null when n is 0), sample i
** at *start + i / n * *range, the span of the gradients' keys; no span (no
** key or a single one) gives range 0 and start 0; a gradient the layer
** lacks reads 0.  n of 0 or below writes only range and start.  0.
** Gradient_AGLRenderValue: likewise with the value three times, then the
** alpha, over the value and alpha gradients' keys.  0.
*/
TALMOR_API KxResult Gradient_GetTypeName(XObject object, const char **out);
TALMOR_API KxResult Gradient_AGLRenderColor(XObject object, int32_t n, float *strip, float *range,
                                            float *start);
TALMOR_API KxResult Gradient_AGLRenderValue(XObject object, int32_t n, float *strip, float *range,
                                            float *start);

/*
** ExternalRenderStartup: counts a start; the first one registers the
** interface class "externalrender" ({4D764AD2-E3B8-4689-93E0-613107E044B8},
** its own class) under which render servers register.  1, also on every
** later call; a failure raises to the caller's frame with the count back
** at 0.  ExternalRenderShutdown: counts down (never below 0); releases
** nothing, the registration lasting as long as the identifier registry.
*/
TALMOR_API int32_t ExternalRenderStartup(void);
TALMOR_API void ExternalRenderShutdown(void);

TALMOR_END_DECLS

#endif
