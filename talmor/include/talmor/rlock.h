/*
** The render-wide lock order and the render-scene lock (unit tblx).
**
** Every lock a render path takes, outermost first.  A thread holding one
** never waits for one above it; locks of one rank are never held together
** unless the unit that owns them says how.
**
**   1. the bucket work lock (the shared list of buckets a worker pool
**      takes from, and the border and apron pixels of a write-out);
**   2. the progress image lock;
**   3. leaves under those two: the frame buffer's tile-tree lock, the image
**      zone locks;
**   3a. the shading unit's lock (ShdrUnitLock, unit shdr; re-entrant):
**      taken holding no lock by a sample cloud's lookups and box visits;
**      the cloud's client runs under it and may trace rays (M, R);
**   4. M: MeshMetaLock, the mesh meta-data lock, which is also the render
**      geometry cache's lock (GeoCacheLock; re-entrant; never taken under
**      ranks 1 to 3a); a segment's build claim (unit rndr) is waited for
**      with or without M but never held while M is waited for;
**   5. R: the render-scene lock (below; re-entrant), taken under M by
**      proxy expansion and slicing on worker threads;
**   5a. a mesh-bin cache's scan lock (MeshBinScanLock, unit mbin): held
**      from MeshBinScanInit to the end of a scan of that cache's bins (a
**      layered-shader build or a smoothing pass), so two scans of one mesh
**      item never share its descriptor cursor and current group;
**   5b. a curve group's semaphore (unit imesh): taken with M held, since a
**      group's validation may evaluate its mesh stack;
**   6. the nodal evaluator's lock, a modifier instance's lock, a stripe
**      lock, an evaluation block's lock, and last the filter-stack
**      evaluation lock, which every thread takes only with M held (in this
**      order: docs/ARCHITECTURE.md, "Locks");
**   7. leaves: the BZ pool mutexes, box-tree sections, the face-material
**      list lock, the irradiance cache lock, the mesh library's leaf
**      locks, the sample-vector unit's lock, the mesh-bin unit's lock
**      (its cache list, bin hashes, group records and layer tables), the
**      geometry cache's render lock and UV-extent lock
**      (RenderLock, RenderUVExtentLock, unit rndr: each held alone, around
**      the cache's totals and build statistics or a segment's UV extent),
**      the geometry cache's validation wait lock (unit rndr: waited on
**      where M would be, for another thread's validation of a surface;
**      nothing is taken under it),
**      the shade unit's image-map lock (the image-map evaluators' lazy
**      base images, MIP maps and source ranges; only the image system's
**      locks are taken under it), the render-mesh unit's bin-lock table,
**      a triangle surface's cache lock (unit tsurf: its bound, UV
**      gradients, edge and point buffers and hit index are built under it;
**      only the heap is taken inside) and the foundation's locks under them.
**
** The seam-map semaphore (unit imesh) stands outside this order: only the
** main thread takes it, around the rebuild of one UV seam map (which takes
** M inside), so it is never waited for by a thread holding another lock,
** also when a shader's bind under R validates a bake's seam map.
**
** A proxy item's scene load (ProxyItemLoad, unit proxy; main thread only)
** holds R for its length and so takes the scene loaders' lock (the plug-in
** host's loader list) under M; the meshes the load makes take M again
** re-entrantly.  Scene loads are main-thread scene code, so no thread holds
** the loaders' lock while waiting for M.  The load evaluates the proxy's own
** scene under M, so the proxy's surface item reads its preview's channels
** under M and R too (that scene's evaluation locks always under M).
**
** RenderSceneLock takes M and then R, so every holder of R holds M: code
** running under R (a proxy's Sample, a mesh surface's Bound) may take M
** again without breaking the order.  Nobody enters a worker rendezvous
** holding a lock; receivers of sampled geometry (TriangleSoup) never take R.
**
** Who takes R: TxConUpdate, TxConRefresh, TxConFlushElements,
** TableauUpdateElements and TableauUpdate (while no worker runs),
** TableauProxyEltSample and the proxy pass of expanding scans,
** TableauEltVertex and TableauEltUVGradient when they build, and the
** tableauShader methods Slice and SetupLayers.  Slice evaluation never
** takes it.
*/
#ifndef TALMOR_RLOCK_H
#define TALMOR_RLOCK_H

#include <stdint.h>

#include "talmor/export.h"

TALMOR_BEGIN_DECLS

/* RenderSceneLock: enters M, then R.  RenderSceneUnlock: leaves R, then M. */
TALMOR_API void RenderSceneLock(void);
TALMOR_API void RenderSceneUnlock(void);
/* RenderSceneLockArmed: RenderSceneLock, left by an action armed in the caller's frame. */
TALMOR_API void RenderSceneLockArmed(void);
/* RenderSceneLockHeld: 1 when the calling thread holds R. */
TALMOR_API int32_t RenderSceneLockHeld(void);

TALMOR_END_DECLS

#endif
