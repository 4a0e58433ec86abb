/*
** Frame-level fields of a render settings record: the pixel region from the
** render item's region channels, the release of the record's outputs, and
** records on the heap with their copies.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"

namespace {

int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

/* A fraction of an extent in pixels, halves rounded away from zero. */
int32_t PixelOf(double fraction, int32_t extent) {
  const double v = round(fraction * (double)(extent - 1));
  if (!(v > -2147483648.0))  // also NaN
    return INT32_MIN;
  return v > 2147483647.0 ? INT32_MAX : (int32_t)v;
}

void DestroyEvalArm(void *eval) { CineEvalDestroy((CineEval *)eval); }

double RegionChannel(CineEval *eval, CineItem *render, const char *name) {
  return CineEvalChannel(eval, render, CineItemLookupChannel(render, name));
}

}  // namespace

/* RndJob_ClampRegion: see rndjobint.h. */
void RndJob_ClampRegion(RenderSettings *s) {
  for (int axis = 0; axis < 2; axis++) {
    const int32_t last = (axis == 0 ? s->width : s->height) - 1;
    int32_t *r = &s->region[2 * axis];
    r[0] = ClampInt(r[0], 0, last);
    r[1] = r[1] < r[0] ? r[0] : (r[1] > last ? last : r[1]);
  }
}

void RenderUpdateRegionBounds(CineItem *renderItem, CineAction *action, RenderSettings *settings) {
  if (!renderItem || !settings)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineEval *eval = CineEvalCreate(CineItemContext(renderItem));
  CkptArm1(1, DestroyEvalArm, eval);
  CineEvalSetAction(eval, action);
  CineEvalSetTime(eval, 0.0);
  double f[4] = {0.0, 1.0, 0.0, 1.0};
  if (CineEvalChannelInt(eval, renderItem, CineItemLookupChannel(renderItem, "region"))) {
    f[0] = RegionChannel(eval, renderItem, "regX0");
    f[1] = RegionChannel(eval, renderItem, "regX1");
    f[2] = RegionChannel(eval, renderItem, "regY0");
    f[3] = RegionChannel(eval, renderItem, "regY1");
  }
  for (int i = 0; i < 4; i++)
    settings->region[i] = PixelOf(f[i], i < 2 ? settings->width : settings->height);
  RndJob_ClampRegion(settings);
  CkptEnd();
}

void RenderFreeOutputs(RenderSettings *settings) {
  if (!settings)
    return;
  const int32_t n = ClampInt(settings->outputCount, 0, RENDER_MAX_OUTPUTS);
  for (int32_t i = 0; i < n; i++) {
    OrdFree(&settings->outputs[i].bins);
    if (settings->outputs[i].watermark)
      XObjectRelease((XObject)settings->outputs[i].watermark);
    settings->outputs[i].watermark = NULL;
  }
  settings->outputCount = 0;
}

/* ---- Records on the heap and their copies ------------------------------------------------------ */

RenderSettings *RenderSettingsAllocate(void) {
  return (RenderSettings *)StdAlloc(sizeof(RenderSettings));
}

void RenderSettingsFree(RenderSettings *settings) {
  if (!settings)
    return;
  RenderFreeOutputs(settings);
  RenderSettingsDestroyMIPmaps(settings);
  RenderSettingsFreeState(settings);
  FreeHeap(settings, sizeof *settings);
}

/*
** RenderSettingsCopy: see rndjob.h.  dst's bin lists are freed and every
** output's list is emptied before any copy is made, so a failing copy
** leaves dst owning exactly the lists it holds.
*/
void RenderSettingsCopy(RenderSettings *dst, const RenderSettings *src, int32_t mode) {
  if (!dst || !src || dst == src)
    return;
  RenderFreeOutputs(dst);
  if (mode == RENDER_COPY_KEPT) {
    RenderSettingsDestroyMIPmaps(dst);
    RenderSettingsFreeState(dst);
  }
  /* The per-frame state dst keeps (RENDER_COPY_FRAME) or has none of (RENDER_COPY_KEPT). */
  void *foreground = dst->foregroundStack, *background = dst->backgroundStack;
  void *mipMaps[4];
  memcpy(mipMaps, dst->mipMaps, sizeof mipMaps);
  const RenderWorkArray bucketWork = dst->bucketWork, imageWork = dst->imageWork,
                        imageBytes = dst->imageBytes;
  memcpy(dst, src, sizeof *dst);
  dst->foregroundStack = foreground;
  dst->backgroundStack = background;
  memcpy(dst->mipMaps, mipMaps, sizeof mipMaps);
  dst->bucketWork = bucketWork;
  dst->imageWork = imageWork;
  dst->imageBytes = imageBytes;
  const int32_t n = ClampInt(src->outputCount, 0, RENDER_MAX_OUTPUTS);
  for (int32_t i = 0; i < RENDER_MAX_OUTPUTS; i++)
    OrdInit(&dst->outputs[i].bins);
  for (int32_t i = 0; i < n; i++) {
    if (dst->outputs[i].watermark) /* each copy holds its own reference */
      XObjectAddRef((XObject)dst->outputs[i].watermark);
    OrdCopy(&dst->outputs[i].bins, &src->outputs[i].bins);
  }
}
