/*
** Lazy surface validation: a surface is built the first time anything
** needs it (its segments or group children, its fur guides, its
** hierarchy), once, under the cache lock.  The threads that need it
** meanwhile wait for the build's end on the validation wait lock, all
** woken at once, rather than queueing on the cache lock to find one after
** another that there is nothing left to do.  What the sampling gives back
** (a mesh's face data) the validating thread frees after that, while the
** others already use the surface (GeoSampleDeferOpen).
*/
#include <condition_variable>
#include <mutex>

#include <brevik/ckpt.h>

#include "talmor/rndjob.h"
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* Fur segments whose boxes add up to more than this many surface boxes are merged into one. */
#define GEO_FUR_MERGE_OVERLAP 4.0f

static void UnlockAction(void) { GeoCacheUnlock(); }

/* The validation wait lock (a leaf: nothing is taken under it) and the end of a validation. */
static std::mutex gWaitLock;
static std::condition_variable gValidationEnded;
/* The validations this thread runs, so holds the cache lock for: it never waits for one. */
static thread_local int32_t tValidating;

/* Waits while another thread validates s; 1 when it left s validated. */
static int32_t AwaitValidation(GeoSurface *s) {
  std::unique_lock<std::mutex> hold(gWaitLock);
  gValidationEnded.wait(hold, [s] {
    return (GeoFlags5(s) & (GEOf5_VALIDATED | GEOf5_VALIDATING)) != GEOf5_VALIDATING;
  });
  return (GeoFlags5(s) & GEOf5_VALIDATED) != 0;
}

/* The end of a validation, built or not (an armed action, run before the cache lock goes). */
static void EndValidation(void *p) {
  GeoSurface *s = (GeoSurface *)p;
  tValidating--;
  {
    std::lock_guard<std::mutex> hold(gWaitLock);
    GeoFlags5Clear(s, GEOf5_VALIDATING);
  }
  gValidationEnded.notify_all();
}

static int NeedsGuides(const GeoSurface *s) {
  const GeoGuideSet *g = s->guides;
  if ((s->flags3 & GEOf3_GUIDED) && (!g || !(g->flags & 0x02)))
    return 1;
  return s->clumpCount != 0.0f && (!g || g->count < 1);
}

/* A sampling cut short leaves no part of the surface behind: the next validation samples anew. */
static void DropPartialSegments(void *p) {
  GeoSurface *s = (GeoSurface *)p;
  GeoSegment *g = (GeoSegment *)s->segments;
  while (g) {
    GeoSegment *next = g->next;
    g->surface = s;
    GeoSegmentFree(g);
    g = next;
  }
  s->segments = NULL;
  s->nSegs = s->nVrts = s->nPols = 0;
}

static void BuildSegments(GeoSurface *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, DropPartialSegments, s);
  GeoSurfaceGenerateSegments(s);
  CkptEnd();
  if (!(s->flags1 & GEOf1_FUR))
    return;
  if (NeedsGuides(s))
    GeoSurfacePrepareFurGuides(s);
  const RenderSettings *frame = s->frame;
  if (frame && (frame->renderFlags & RENDERf_FUR_MERGE) &&
      GeoSurfaceSegmentOverlap(s) > GEO_FUR_MERGE_OVERLAP) {
    GeoSurfaceDisplaceAndFurAll(s);
    GeoSurfaceMergeSegments(s);
  }
}

/*
** GeoSurfaceValidate (surface): 1 when the surface is validated on return,
** 0 when the preview is aborted (nothing done).  A validated surface is
** answered without the lock; one another thread is validating is waited
** for (it is answered, or tried again when that validation failed);
** otherwise, under the cache lock (armed to be left), a group's children
** are collected, a surface without segments is sampled (fur guides
** prepared, heavily overlapping fur segments merged), and the surface
** hierarchy is built; validated is set last, with release, so a thread
** that sees it sees the build, and the waiters are woken; then the
** clean-ups the sampling deferred run (also after a raise), outside the
** lock.  Raises what the build raises (0x80000002): the surface stays
** unvalidated, what was made stays.
*/
int32_t GeoSurfaceValidate(GeoSurface *s) {
  if (!s || PreviewIsAborted())
    return 0;
  if (GeoFlags5(s) & GEOf5_VALIDATED)
    return 1;
  /* Another thread validates it: that thread holds the cache lock, so this one does not. */
  if (!tValidating && (GeoFlags5(s) & GEOf5_VALIDATING) && AwaitValidation(s))
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  /* What the sampling leaves to be given back is, once the lock is free and the waiters woken. */
  if (GeoSampleDeferOpen())
    CkptArm0(1, GeoSampleDeferRun);
  GeoCacheLock();
  CkptArm0(1, UnlockAction);
  if (GeoFlags5(s) & GEOf5_VALIDATED) {
    CkptEnd();
    return 1;
  }
  tValidating++;
  GeoFlags5Set(s, GEOf5_VALIDATING);
  CkptArm1(1, EndValidation, s);
  if (GeoFlags5(s) & GEOf5_GROUP) {
    if (!GeoCollectGroupChildren(s)) {
      CkptEnd();
      return 0;
    }
  } else if (!s->segments) {
    BuildSegments(s);
  }
  if (!s->rootNode && !s->packedNodes)
    GeoSurfaceOptimize(s);
  GeoFlags5Set(s, GEOf5_VALIDATED);
  CkptEnd();
  return 1;
}
