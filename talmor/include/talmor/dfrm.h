/*
** Deformers and force items (unit dfrm).
**
** A deformer is an item whose type names a deformer channel (the
** "deformer.channel" tag): that channel holds the influence object that
** moves the points of the meshes, and the items, the deformer acts on.
** Deformers live in the scene's "deformTree" graph under deformer folders
** and groups, with the scene item at the root, and link to what they
** deform in the "deformers" graph.  The exports below read the unit's
** records of that tree, rebuilt lazily after any scene change, on the
** scene-evaluation thread.  Before DeformStartup they answer 0, -1 or null
** and append nothing.
**
** Not yet complete: DeformStartup and DeformShutdown are least versions
** (see below).
*/
#ifndef TALMOR_DFRM_H
#define TALMOR_DFRM_H

#include <stdint.h>

#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct CineItem CineItem;
typedef struct Cinema Cinema;
typedef struct CineAction CineAction;
typedef struct CineTypeList CineTypeList;
typedef struct Mesh Mesh;

TALMOR_BEGIN_DECLS

/*
** The force interface: what a force item's raw force object offers and the
** particle filter of the item calls.  Positions, velocities, forces and
** torques of the batch forms are split float arrays, masses one float
** array; velocities, angular velocities and masses may be null when the
** flags do not ask for them.  A batch form an object does not offer answers
** 0x80000001 and the caller falls back to the single forms; batches hold at
** most 512 entries.
*/
#define IKX_FORCE_IID_TEXT "A712DF74-0DD4-4D8C-87B7-CDF66D4E6848"
#define FORCE_READS_VELOCITY 1u
#define FORCE_READS_MASS     2u
#define FORCE_MAKES_TORQUE   4u
#define FORCE_BATCH_MAX      512
typedef struct IKxForceMethods {
  XCOMMethod query, addRef, release;
  uint32_t (*Flags)(XObject self);
  KxResult (*Force)(XObject self, const FVector *position, FVector *force);
  KxResult (*ForceVel)(XObject self, const FVector *position, const FVector *velocity, FVector *force);
  KxResult (*ForceMass)(XObject self, const FVector *position, float mass, FVector *force);
  KxResult (*ForceVelMass)(XObject self, const FVector *position, const FVector *velocity, float mass,
                           FVector *force);
  KxResult (*Batch)(XObject self, const VFarray *positions, const VFarray *velocities, const float *masses,
                    VFarray *forces, int32_t count);
  KxResult (*BatchTorque)(XObject self, const VFarray *positions, const VFarray *velocities,
                          const VFarray *angularVelocities, const float *masses, VFarray *forces,
                          VFarray *torques, int32_t count);
} IKxForceMethods;

/*
** ForceStartup: () 1, or 0 when the first start failed: what it registered
** is undone, the scene core and the locators it started are stopped and
** the count is lowered again, so a later call starts afresh.  Counted: only
** the first call registers the objects "force.nil", "force.scale" and
** "filt.force", the package "force.root" with its channels, item type 25
** (a locator) tagged "particleFilter.channel" = "filterObj", the modifier
** "$forceDef" and the graph "forceFalloff".
** ForceShutdown: counts down; the last call stops the units the start
** started.  The registrations stay with the scene core.
*/
TALMOR_API int32_t ForceStartup(void);
TALMOR_API void ForceShutdown(void);

/*
** DeformStartup: counted; the first call starts the mesh interfaces and
** registers the deformer records' table and slots, the tree listener on "cinema-db" and the deformer
** service on "global".  1; 0 when the first call failed (nothing is kept).
** DeformShutdown: the call that brings the count to 0 takes them back and
** stops the mesh interfaces.
** Not yet complete: the deformer item types, their objects, modifiers and
** graphs are registered by the unit's full start-up.
*/
TALMOR_API int32_t DeformStartup(void);
TALMOR_API void DeformShutdown(void);

/* ---- Descriptors ----
** DeformerItemType: the kinds of the item's type (0: not a deformer; 1 it
** lists its own meshes, 2 it moves whole items, 5 its meshes come from the
** "deformers" graph, 8 listed only while it has meshes, 16 incremental
** weights, 32 procedural-modelling tool).  DeformerItemFlags: the type's
** flags.  DeformerItemChannel, DeformationItemChannel,
** DeformerItemEnableChannel: the channel indexes (negative when absent).
** DeformerTypeList: the shared list of deformer types (deformer groups and
** types with a "deformer.channel" tag).  DeformerItemAnyListType: 1 for
** folders, meshes, mesh instances and types already described with kinds
** or a deformation channel.  DeformerItemListType: 1 for a folder; for a
** deformer 1 when any is set or it is listed regardless of meshes, else
** whether it has meshes; 0 otherwise.
*/
TALMOR_API uint32_t DeformerItemType(CineItem *item);
TALMOR_API uint32_t DeformerItemFlags(CineItem *item);
TALMOR_API int32_t DeformerItemChannel(CineItem *item);
TALMOR_API int32_t DeformationItemChannel(CineItem *item);
TALMOR_API int32_t DeformerItemEnableChannel(CineItem *item);
TALMOR_API CineTypeList *DeformerTypeList(void);
TALMOR_API uint32_t DeformerItemAnyListType(int32_t type);
TALMOR_API uint32_t DeformerItemListType(CineItem *item, int32_t any);

/* ---- Tree ----
** DeformerItemIsSubsumed: 1 when an ancestor in "deformTree" is a deformer
** group.  DeformerItemIsEnabled: 1 when the item's enable chain (itself and
** its enclosing folders) all read non-zero in the action at the time; 0
** for an item with no record.  DeformerItemParent: the enclosing folder or
** group, else null.  DeformerItemGetHierarchy: appends the item and the
** deformers under it in tree order, each once; how many were appended.
** DeformerItemFastHierarchy: the same into a pointer-sorted set; groups are
** entered only with includeGroups, skipSelf leaves the item itself out.
*/
TALMOR_API uint32_t DeformerItemIsSubsumed(CineItem *item);
TALMOR_API int32_t DeformerItemIsEnabled(CineItem *item, CineAction *action, double time);
TALMOR_API CineItem *DeformerItemParent(CineItem *item);
TALMOR_API int32_t DeformerItemGetHierarchy(CineItem *item, Ord *list);
TALMOR_API void DeformerItemFastHierarchy(CineItem *item, Ord *set, int32_t skipSelf, int32_t includeGroups);

/* ---- Targets ----
** DeformerItemGetMeshes: appends to meshes (an Ord of CineItem) the mesh
** items the deformer acts on, each once.  DeformerItemMeshCount,
** DeformerItemMeshByIndex (null when the index, taken as unsigned, is not
** below the count): the same list.  DeformerItemTestMesh: 1 when mesh is a
** mesh item among the deformer's meshes (its position through index, which
** may be null).  DeformerItemGetItems, DeformerItemItemCount,
** DeformerItemItemByIndex: the whole items the deformer moves.
** DeformerMeshDeformRemove: removes every "deformers" link to the item.
** DeformerMeshDeformList: appends to list the deformers acting on a mesh
** or mesh-instance item, last-applied first; nothing for other items.
** DeformTargetCollectDeformers: inserts into a pointer-sorted set every
** deformer linked to the target, and what links to those; withTree adds the
** enclosing folders and groups.  DeformTargetCollectDeformersInOrder:
** appends the target's deformers in tree order.  DeformGetTreeGraph,
** DeformGetGraph: the item's scene's "deformTree" and "deformers" graphs.
*/
TALMOR_API void DeformerItemGetMeshes(CineItem *item, Ord *meshes);
TALMOR_API uint32_t DeformerItemMeshCount(CineItem *item);
TALMOR_API CineItem *DeformerItemMeshByIndex(CineItem *item, int32_t index);
TALMOR_API int32_t DeformerItemTestMesh(CineItem *deformer, CineItem *mesh, int32_t *index);
TALMOR_API void DeformerItemGetItems(CineItem *item, Ord *items);
TALMOR_API uint32_t DeformerItemItemCount(CineItem *item);
TALMOR_API CineItem *DeformerItemItemByIndex(CineItem *item, int32_t index);
TALMOR_API void DeformerMeshDeformRemove(CineItem *item);
TALMOR_API void DeformerMeshDeformList(CineItem *item, Ord *list);
TALMOR_API void DeformTargetCollectDeformers(CineItem *target, Ord *set, int32_t withTree);
TALMOR_API void DeformTargetCollectDeformersInOrder(CineItem *target, Ord *list);
TALMOR_API HyGraph *DeformGetTreeGraph(CineItem *item);
TALMOR_API HyGraph *DeformGetGraph(CineItem *item);

/* ---- Scene roots and overrides ----
** DeformerRootList: the scene's top-level folders and deformers (a
** deformer listed only with meshes is left out without them); the list
** belongs to the scene.  DeformerRootListInvalidate: rebuilt on next use.
** DeformerItemGetOverrides: the primary override item and the falloff
** items that weight the deformer (either output may be null); 1, or 0 with
** the outputs cleared for a non-deformer or a falloff.  Other failures
** pass to the caller's frame.
** DeformGroupChangeMerge: the larger of two evaluation change codes in the
** order 0x6500001 < 0x6600015 < 0x6600016 < any other (answered as 0).
*/
TALMOR_API Ord *DeformerRootList(Cinema *scene);
TALMOR_API void DeformerRootListInvalidate(Cinema *scene);
TALMOR_API int32_t DeformerItemGetOverrides(CineItem *item, CineItem **primary, Ord *others);
TALMOR_API uint32_t DeformGroupChangeMerge(uint32_t a, uint32_t b);

/* DeformerUpdateMeshWeights: weighs the listed points (an Ord of Vertex) of
** the mesh again in every deformer group whose members all offer
** incremental weights, keeping the other points' weights. */
TALMOR_API void DeformerUpdateMeshWeights(Mesh *mesh, Ord *points);

TALMOR_END_DECLS

#endif
