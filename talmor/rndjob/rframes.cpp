/*
** The frames and passes of a render: the render item's frame range
** ("first", "last", "step") and frame list ("frmRange", an integer range),
** its output name pattern ("outPat") and the enabled action clips of its
** pass group.
*/
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/valkind.h>
#include <brevik/value.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/nla2.h"
#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

#define ACTION_CLIP_TYPE 16

static const char kDefaultPattern[] = "[<pass>][<output>][<LR>]<FFFF>";

static void DestroyEval(void *eval) { CineEvalDestroy((CineEval *)eval); }
static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

/* RndJob_EvalAtStart: see rndjobint.h. */
CineEval *RndJob_EvalAtStart(CineItem *item, CineAction *action) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  if (!scene)
    CkptThrow(KXe_BADARG);
  CineEval *eval = CineEvalCreate(scene);
  if (!eval)
    CkptThrow(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyEval, eval);
  CineEvalSetAction(eval, action);
  CineEvalSetTime(eval, 0.0);
  KxResult rc = CinemaEvaluate(eval);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  return eval;
}

/* The channel's index on the item; raises 0x80000004 (not found) when it has none. */
static int32_t Channel(CineItem *item, const char *name) {
  int32_t index = CineItemLookupChannel(item, name);
  if (index < 0)
    CkptThrow(KXe_NOTFOUND);
  return index;
}

static void ReadRange(CineEval *eval, CineItem *item, int32_t *first, int32_t *last,
                      int32_t *step) {
  int32_t f = CineEvalChannelInt(eval, item, Channel(item, "first"));
  int32_t l = CineEvalChannelInt(eval, item, Channel(item, "last"));
  int32_t s = CineEvalChannelInt(eval, item, Channel(item, "step"));
  if (first)
    *first = f;
  if (last)
    *last = l;
  if (step)
    *step = s ? s : 1;
}

/*
** The frame-list value as an integer range; the releases are armed in the
** caller's frame.  A value that is not an integer range raises.
*/
static IntRng AsRange(void *value) {
  ExoType *type = ExoTypeLookup(0, "+intrange");
  if (!value || !type)
    CkptThrow(KXe_NOINTERFACE);
  XObject object = ExoValueToExport(type, value, 0);
  if (!object)
    CkptThrow(KXe_NOINTERFACE);
  CkptArm1(1, ReleaseObject, object);
  XObject range = XObjectMorph(object, GUIDLookup(INTRANGE_IID_TEXT));
  CkptArm1(1, ReleaseObject, range);
  return range;
}

/* The state code of a range (see RenderGetFrameRangeStateObj). */
static int32_t RangeState(IntRng range) {
  int32_t lowest;
  if (KX_FAILED(IntRngMin(range, &lowest)))
    return 7;
  return (IntRngAllBefore(range) ? 1 : 0) + (IntRngAllAfter(range) ? 2 : 0);
}

static void AppendFrame(Ord *frames, int64_t frame) {
  OrdAppend(frames, (void *)(intptr_t)(int32_t)frame);
}

/* RenderGetFrameRange: see rndjob.h. */
void RenderGetFrameRange(CineItem *renderItem, CineAction *action, int32_t *first, int32_t *last,
                         int32_t *step) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineEval *eval = RndJob_EvalAtStart(renderItem, action);
  ReadRange(eval, renderItem, first, last, step);
  CkptEnd();
}

/* RenderGetFrameRangeStateObj: see rndjob.h. */
int32_t RenderGetFrameRangeStateObj(void *value) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t state = RangeState(AsRange(value));
  CkptEnd();
  return state;
}

/* RenderGetFrameRangeState: see rndjob.h. */
int32_t RenderGetFrameRangeState(CineItem *renderItem, CineAction *action) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CineEval *eval = RndJob_EvalAtStart(renderItem, action);
  void *value = CineEvalChannelVal(eval, renderItem, Channel(renderItem, "frmRange"));
  int32_t state = RenderGetFrameRangeStateObj(value);
  CkptEnd();
  return state;
}

/* RenderGetFrames: see rndjob.h. */
void RenderGetFrames(CineItem *renderItem, CineAction *action, Ord *frames) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!frames)
    CkptThrow(KXe_BADARG);
  frames->count = 0;
  CineEval *eval = RndJob_EvalAtStart(renderItem, action);
  int32_t first, last, step;
  ReadRange(eval, renderItem, &first, &last, &step);
  IntRng range = AsRange(CineEvalChannelVal(eval, renderItem, Channel(renderItem, "frmRange")));
  int32_t lowest, highest;
  /* Frames are counted in 64 bits so that a run ending at the end of the
     32-bit range stops there instead of wrapping. */
  if (KX_FAILED(IntRngMin(range, &lowest))) {
    if (step > 0)
      for (int64_t f = first; f <= last; f += step)
        AppendFrame(frames, f);
    else
      for (int64_t f = first; f >= last; f += step)
        AppendFrame(frames, f);
    CkptEnd();
    return;
  }
  KxResult rc = IntRngMax(range, &highest);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  if (IntRngAllBefore(range))
    for (int64_t f = first; f < lowest; f++)
      AppendFrame(frames, f);
  int32_t n;
  for (KxResult walk = IntRngFirst(range, &n); !KX_FAILED(walk); walk = IntRngNext(range, &n))
    AppendFrame(frames, n);
  if (IntRngAllAfter(range))
    for (int64_t f = (int64_t)highest + 1; f <= last; f++)
      AppendFrame(frames, f);
  CkptEnd();
}

/* RenderGetOutputPattern: see rndjob.h. */
const char *RenderGetOutputPattern(CineItem *renderItem, CineEval *eval) {
  const char *pattern = NULL;
  int32_t channel = renderItem ? CineItemLookupChannel(renderItem, "outPat") : -1;
  if (eval && channel >= 0)
    pattern = (const char *)CineEvalChannelVal(eval, renderItem, channel);
  return pattern && pattern[0] ? pattern : kDefaultPattern;
}

/* RenderGetRenderPasses: see rndjob.h. */
void RenderGetRenderPasses(CineItem *passGroup, Ord *passes) {
  if (!passGroup || !passes)
    return;
  int32_t count = GroupMemberItemTypeCount(passGroup, ACTION_CLIP_TYPE, 1, -1, 0);
  for (int32_t i = 0; i < count; i++) {
    CineItem *clip = GroupMemberItemTypeByIndex(passGroup, ACTION_CLIP_TYPE, 1, -1, 0, i);
    if (clip && ActionClipIsEnabled(clip))
      OrdAppend(passes, clip);
  }
}
