/*
** Texture layers and texture locators (unit txtr).
**
** Not yet complete: the locator stacks' evaluation, camera projection
** links and the locators' link queries are least forms so far.
*/
#ifndef TALMOR_TXTR_H
#define TALMOR_TXTR_H

#include <stdint.h>

#include <brevik/cache.h>
#include <brevik/hygraph.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"
#include "talmor/svec.h"

TALMOR_BEGIN_DECLS

/* TextureLayerHyGraph: the scene's "shadeLoc" link graph (registered for
** every scene by the shade unit's start-up), or null without one. */
TALMOR_API HyGraph *TextureLayerHyGraph(Cinema *scene);

/*
** TxtrLocHyGraph: the link graph the texture locators are found in (the
** scene's "shadeLoc" graph).  Not yet complete: it answers what
** TextureLayerHyGraph answers until the texture-locator unit is built.
*/
TALMOR_API HyGraph *TxtrLocHyGraph(Cinema *scene);

/*
** TxtrLocatorLinkSampleChans: links the locator's per-sample channels
** into map (one entry per locator channel) for the shading context.  A
** result code.  Not yet complete: links nothing and answers 0 until the
** texture-locator unit is built.
*/
TALMOR_API KxResult TxtrLocatorLinkSampleChans(CineItem *locator, XObject context, int32_t *map);

/*
** TxtrStartup: counted start of the texture-locator unit: the first call
** starts the scene core and the locators, defines the "$tloc" and
** "$tlocTlocInput" modifiers, the "tfilt.locator" filter, the
** "inst.capsule" and "data.capsule" objects and the "txtrLocator" item type
** (type 8 under the locator, tag "readsParticles" = "1") with its channels,
** adds the locator stack's three paths, makes the sprite semaphore and the
** per-thread sprite-hit slot, queues the lookup of the shader tree's
** sample-channel service for the configuration's enable, and listens to
** "cinema-db" (and to "vmaps" for every open scene, so that locators follow
** the renames and removals of the maps they name); later calls only count.
** 1 on success; 0 after a failure, what it made undone, the units it
** started stopped again and the count back where it was.  TxtrShutdown: the
** call that brings the count to 0 undoes it all.
** TxtrLocProjectionMode, TxtrLocProjectionAxis (eval, item): channels 29
** ("projType") and 30 ("projAxis") of a locator in the evaluation (0 for a
** null item).  TLocEvalStackChannel (eval, item): its "stack" value (channel
** 41), null for a null item.
** TxtrLocCamera (locator): the camera or light the locator projects from,
** or null.  Not yet complete: null (camera projection links come later).
** TxtrLocSetCamera (locator, camera): makes camera (a camera or a light,
** null: none) the one the locator projects from.  Not yet complete: does
** nothing (camera projection links come later).
** TLocStackAddFilter (stack, filter): puts the filter (its reference taken
** over) on top of the locator stack.
*/
TALMOR_API int32_t TxtrStartup(void);
TALMOR_API void TxtrShutdown(void);
TALMOR_API int32_t TxtrLocProjectionMode(CineEval *eval, CineItem *item);
TALMOR_API int32_t TxtrLocProjectionAxis(CineEval *eval, CineItem *item);
TALMOR_API void *TLocEvalStackChannel(CineEval *eval, CineItem *item);
TALMOR_API CineItem *TxtrLocCamera(CineItem *locator);
TALMOR_API void TxtrLocSetCamera(CineItem *locator, CineItem *camera);

/*
** Texture-locator stacks.  A TLocStack is the evaluation stack a texture
** locator's "stack" channel holds; texture layers keep a reference and ask
** it, per shading sample, for texture coordinates (map), the footprint
** (spot), the number of copies (count), the fade (falloff) and its UV and
** vector maps.  evaluator is the nodal evaluator in force (may be null);
** sprite is the copy index, -1 when the layer loops over no copies.
**
** TLocStackCopy: adds a reference to the stack and returns it (null: null).
** TLocStackCountEvaluate: the number of copies to evaluate, at least 0.
** TLocStackFalloffEvaluate: the fade from 0 (inside) to 1 (fully outside).
** TLocStackMapEvaluate: maps the sample into its "texture.input" for the
**   copy and writes the coordinates into out (three doubles); may set
**   skipCopy of "texture.input".
** TLocStackSpotEvaluate: the footprint, 0 when no filter writes one.
** TLocStackUVMap: 1 and the UV map's name in *name when the stack projects
**   through a named UV map, else 0 and null; every other out argument may
**   be null: the tile modes (two), the repeat counts (two), the projection
**   type and axis, the UV offset (two), the UV rotation, the UDIM flag, the
**   random-offset mode (2: by part) and the UV transform (nine doubles).
** TLocStackVectorMap: 1 and the vector map's name (null when it has none)
**   when the stack has a locator, else 0 and null.
** None raises; a null stack answers the defaults.
**
** Not yet complete: the texture-locator unit builds the locator filters
** these run; until then a stack has no locator filter: count 1, falloff 0,
** a map that leaves "texture.input" and out as they are, spot 0, no UV map
** (the given out arguments zeroed) and no vector map.
*/
typedef EvalStack TLocStack;
TALMOR_API void TLocStackAddFilter(TLocStack *stack, XObject filter);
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

/*
** The UV rules of texture locators for coordinates a layer finds itself.
** UVMapApplyTransform (input, in, out): (u, v, w) of in through the UV
**   rotation, repeat counts and UV transform of the "texture.input"
**   packet into out (three doubles each; in and out may be the same).
** UVMapApplyRepeat (input, uv): the tile modes of the packet applied to
**   the pair uv (written back); 1 when the pair may be used, 0 when it
**   lies beyond a "reset" edge.
** Neither raises nor allocates.
** Not yet complete: the texture-locator unit builds these rules; until
** then the transform copies in to out and every pair is accepted as it is.
*/
typedef struct SVPktTxtrInput SVPktTxtrInput;
TALMOR_API void UVMapApplyTransform(const SVPktTxtrInput *input, const double in[3], double out[3]);
TALMOR_API int32_t UVMapApplyRepeat(const SVPktTxtrInput *input, float uv[2]);

TALMOR_END_DECLS

#endif
