/*
** Texture layers and texture locators (unit txtr): the locator item, its
** evaluation stacks and texture projection, camera projection links, item
** capsules and the image filter stack.
*/
#ifndef TALMOR_TXTR_H
#define TALMOR_TXTR_H

#include <stdint.h>

#include <brevik/cache.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"
#include "talmor/svec.h"

TALMOR_BEGIN_DECLS

/* TextureLayerHyGraph: the scene's "shadeLoc" link graph (registered for
** every scene by the shade unit's start-up), or null without one. */
TALMOR_API HyGraph *TextureLayerHyGraph(Cinema *scene);

/*
** TxtrStartup: counted start of the texture-locator unit: the first call
** starts the scene core and the locators, defines the "$tloc" and
** "$tlocTlocInput" modifiers, the "tfilt.locator" filter, the
** "inst.capsule" and "data.capsule" objects and the "txtrLocator" item type
** (type 8 under the locator, tag "readsParticles" = "1") with its channels,
** adds the locator stack's three paths, makes the sprite semaphore and the
** per-thread sprite-hit slot, looks up the shader tree's sample-channel
** service (at once when configuration is enabled, else at the enable), and
** listens to "cinema-db" (and to "vmaps" for every open scene, so that
** locators follow the renames and removals of the maps they name); later
** calls only count.  1 on success; 0 after a failure, what it made undone,
** the units it started stopped again and the count back where it was.
** TxtrShutdown: the call that brings the count to 0 undoes it all.
** TxtrLocProjectionMode, TxtrLocProjectionAxis (eval, item): channels 29
** ("projType") and 30 ("projAxis") of a locator in the evaluation (0 for a
** null item).  TLocEvalStackChannel (eval, item): its "stack" value (channel
** 41), null for a null item.
*/
TALMOR_API int32_t TxtrStartup(void);
TALMOR_API void TxtrShutdown(void);
TALMOR_API int32_t TxtrLocProjectionMode(CineEval *eval, CineItem *item);
TALMOR_API int32_t TxtrLocProjectionAxis(CineEval *eval, CineItem *item);
TALMOR_API void *TLocEvalStackChannel(CineEval *eval, CineItem *item);

/*
** Camera projection links.  A "front" locator projects from the camera or
** light it links to in the scene's "shadeLoc" graph (where layers link to
** their locators too); results follow the link order.
** TxtrLocHyGraph (scene): that graph (the scene's "shadeLoc"), or null.
** TxtrLocCamera (locator): the first forward link that is a camera or a
**   light, or null.
** TxtrLocSetCamera (locator, projector): removes the locator's first
**   camera or light link and links projector (when not null) instead.
** CameraToTxtrLoc (camera, list): appends every texture locator linking to
**   the camera to list; list's count.
** CameraToTxtr (camera, list, type): appends, once each, the layers that
**   use a locator linking to the camera whose stored (setup action)
**   "projType" is "front", when the layer's shader-tree root exists and,
**   for a type other than 0, has that type; list's count.  A null link
**   prints a failed-check line and is passed over.  Raises out of memory
**   into the caller's frame.
** TxtrLocatorLinkSampleChans (locator, evaluator, map): links the
**   locator's channels 29 to 69 as per-sample channels of the evaluator
**   (the sample-channel service) into map; 1 when any of them is driven
**   per sample, 0 otherwise or on a failure.
*/
TALMOR_API HyGraph *TxtrLocHyGraph(Cinema *scene);
TALMOR_API CineItem *TxtrLocCamera(CineItem *locator);
TALMOR_API void TxtrLocSetCamera(CineItem *locator, CineItem *camera);
TALMOR_API int32_t CameraToTxtrLoc(CineItem *camera, Ord *list);
TALMOR_API int32_t CameraToTxtr(CineItem *camera, Ord *list, int32_t type);
TALMOR_API KxResult TxtrLocatorLinkSampleChans(CineItem *locator, XObject context, int32_t *map);

/*
** Item capsules: a named block of bytes on any item (the package
** "data.capsule"; the texture-locator unit must be started).
** ItemCapsuleSetData (item, name, size, data): gives the item the package
**   and its capsule a copy of name and, when size > 0 and data is given, of
**   size bytes (else no data and size 0); what it held before is freed.
**   1, or 0 when the capsule cannot be had or a failure (out of memory)
**   occurs, the capsule then as it was.
** ItemCapsuleData (item, data out): the size, the block in *data (null and
**   0 without a capsule).  ItemCapsuleName: the name or null.
**   ItemCapsuleSize: the size or 0.
*/
TALMOR_API int32_t ItemCapsuleSetData(CineItem *item, const char *name, int32_t size, const void *data);
TALMOR_API int32_t ItemCapsuleData(CineItem *item, void **data);
TALMOR_API const char *ItemCapsuleName(CineItem *item);
TALMOR_API int32_t ItemCapsuleSize(CineItem *item);

/*
** Texture-locator stacks.  A TLocStack is the evaluation stack (type
** "txtrlocStack") a texture locator's "stack" channel holds, one
** "tfilt.locator" filter per evaluation of the locator; texture layers keep
** a reference and ask it, per shading sample, for texture coordinates
** (map), the footprint (spot), the number of sprite copies (count), the
** fade (falloff) and its UV and vector maps.  evaluator is the nodal
** evaluator in force (may be null); sprite is the copy index, -1 when the
** layer loops over no copies.  Stacks are shared by render threads and
** only read; a locator whose channels vary per sample is evaluated on a
** copy of its record with the sample's values ("texture.input"'s channel
** map).
**
** TLocStackCreate: a new empty stack (one reference; null without memory).
** TLocStackDestroy: releases one reference.  TLocStackCopy: adds one and
** returns the stack (null: null).  TLocStackAddFilter (stack, filter): puts
** the filter (its reference taken over) on top; 1.
** TLocStackMapEvaluate: runs every filter's map, bottom first, into the
**   sample's "texture.input" and "texture.locator" and out (three
**   doubles): the top filter's coordinates win.
** TLocStackSpotEvaluate: the footprint, 0 when no filter writes one.
** TLocStackCountEvaluate: the larger count of the filters, at least 0 (1
**   for a stack without filters); evaluator is not used.
** TLocStackFalloffEvaluate: the fade from 0 (kept) to 1 (removed), 0 when
**   no filter writes one.
** TLocStackUVMap: 1 and the UV map's name in *name when the top filter
**   projects "uv" through a named map, else 0 and null; every other out
**   argument may be null and is filled from the top filter: the tile modes
**   (two), the repeat counts (two), the projection type and axis, the UV
**   offset (m02, m12), the UV rotation, the UDIM flag, the random-offset
**   mode and the UV transform (nine doubles).  Without a filter: 0, null
**   and the given settings zeroed.
** TLocStackVectorMap: 1 and the top filter's vector map (null when it has
**   none or it is "(none)"); without a filter 0 and null.
** TLocStackUVTBasis: 1 when the top filter projects "uv", with its tangent
**   type ("tngtType") in *tangentType (may be null); 0 without a filter.
** None raises; a null stack answers the defaults.
*/
typedef EvalStack TLocStack;
TALMOR_API TLocStack *TLocStackCreate(void);
TALMOR_API void TLocStackDestroy(TLocStack *stack);
TALMOR_API int32_t TLocStackAddFilter(TLocStack *stack, XObject filter);
TALMOR_API TLocStack *TLocStackCopy(TLocStack *stack);
TALMOR_API int32_t TLocStackCountEvaluate(TLocStack *stack, XObject evaluator, GV *sample);
TALMOR_API double TLocStackFalloffEvaluate(TLocStack *stack, XObject evaluator, GV *sample,
                                           int32_t sprite);
TALMOR_API void TLocStackMapEvaluate(TLocStack *stack, XObject evaluator, GV *sample,
                                     double out[3], int32_t sprite);
TALMOR_API double TLocStackSpotEvaluate(TLocStack *stack, XObject evaluator, GV *sample);
TALMOR_API int32_t TLocStackUVMap(TLocStack *stack, const char **name, int32_t tile[2],
                                  double wrap[2], int32_t *projType, int32_t *projAxis,
                                  double offset[2], double *rotation, int32_t *udim,
                                  int32_t *randomMode, double matrix[9]);
TALMOR_API int32_t TLocStackVectorMap(TLocStack *stack, const char **name);
TALMOR_API int32_t TLocStackUVTBasis(TLocStack *stack, int32_t *tangentType);

/*
** The UV rules of texture locators for coordinates a layer finds itself.
** UVMapApplyTransform (input, in, out): (u, v, w) of in through the UV
**   rotation (about the centre), the repeat counts and the 3x3 UV
**   transform of the "texture.input" packet into out (three doubles each;
**   in and out may be the same).
** UVMapApplyRepeat (input, uv): stores the pair in the packet's uvw, then
**   applies its tile modes (repeat, mirror, edge) and writes the pair back
**   (into uv and uvw); 1 when the pair may be used (inside [0, 1], or
**   tiling skipped), 0 when it lies beyond a "reset" edge (left as it was).
** Neither raises nor allocates.
*/
typedef struct SVPktTxtrInput SVPktTxtrInput;
TALMOR_API void UVMapApplyTransform(const SVPktTxtrInput *input, const double in[3], double out[3]);
TALMOR_API int32_t UVMapApplyRepeat(SVPktTxtrInput *input, float uv[2]);

/*
** The image filter stack: image filter items and their filter objects.
** ImageFilterStartup: counted start: the first call starts the clip unit
**   and defines the item types "imagefilter" (code 32; "imagestack",
**   "enable", "opacity"), "iblurfilter" ("blurType" 0 Gaussian, 1 Tent, 2
**   Square; "width", "height", "channels"), "igammafilter" ("gamma",
**   "minPoint", "maxPoint", "channels") and "ibrightfilter" ("bright",
**   "channels") and the filter objects "ifilt.blur", "ifilt.gamma" and
**   "ifilt.brightness".  1, or 0 after a failure (what it started stopped,
**   the count back at 0).  ImageFilterShutdown: the call that brings the
**   count to 0 stops the clip unit.
** ImageStackAddBlurFilter, ImageStackAddGammaFilter,
** ImageStackAddBrightFilter (stack, item, eval): the filter item's
**   channels evaluated in eval (a missing channel reads 0) put on top of
**   the image stack as a filter: 1, or 0 after a failure (the stack as it
**   was).  "channels" picks what is filtered: 0 RGB, 1 RGBA, 2 A, 3 R, 4 G,
**   5 B (the blur takes any other value as RGB; gamma and brightness then
**   change nothing).  The blur convolves the whole image with separable
**   kernels normalised to a sum of 1 (a negative size blurs nothing, an
**   unknown blur type copies the image); gamma maps x to
**   (x / maxPoint)^(1 / max(gamma, 0.1)) maxPoint (a maximum of 0, or x on
**   its other side, keeps x); brightness adds its offset.
*/
TALMOR_API int32_t ImageFilterStartup(void);
TALMOR_API void ImageFilterShutdown(void);
TALMOR_API int32_t ImageStackAddBlurFilter(EvalStack *stack, CineItem *item, CineEval *eval);
TALMOR_API int32_t ImageStackAddGammaFilter(EvalStack *stack, CineItem *item, CineEval *eval);
TALMOR_API int32_t ImageStackAddBrightFilter(EvalStack *stack, CineItem *item, CineEval *eval);

TALMOR_END_DECLS

#endif
