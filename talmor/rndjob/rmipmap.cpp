/*
** The per-frame images of a render settings record: the MIP maps of the
** render camera's background and foreground clips with the evaluation
** stacks they were made from.
*/
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/iutils.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"

namespace {

enum { MIP_FOREGROUND = 0, MIP_BACKGROUND = 1 };

void ReleaseStackArm(void *stack) { EvalStackRelease((EvalStack *)stack); }

int32_t CameraSwitch(CineEval *eval, CineItem *camera, const char *name) {
  const int32_t channel = CineItemLookupChannel(camera, name);
  return channel < 0 || CineEvalChannelInt(eval, camera, channel) != 0;
}

/*
** The clip's stack copied and its image mapped into the record: 1; 0 when
** the clip has no "imageStack" value (nothing kept).  A failure releases
** the copy and passes to the caller's frame.
*/
int32_t BuildClip(RenderSettings *s, CineEval *eval, CineItem *clip, int32_t which) {
  const int32_t channel = CineItemLookupChannel(clip, "imageStack");
  EvalStack *stack = channel >= 0 ? (EvalStack *)CineEvalChannelVal(eval, clip, channel) : NULL;
  if (!stack)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  EvalStack *copy = EvalStackCopy(stack);
  if (!copy)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseStackArm, copy);
  Image image = ImageStackEvaluate(copy, s->width, s->height, 2);
  MIPmap *map = MIPmapCreate(image, 0, 0, 0, 1.0f, 1.0f);
  CkptEnd();
  if (which == MIP_FOREGROUND)
    s->foregroundStack = copy;
  else
    s->backgroundStack = copy;
  s->mipMaps[which] = map;
  return 1;
}

}  // namespace

/* RenderSettingsCreateMIPmaps: see rndjob.h. */
void RenderSettingsCreateMIPmaps(RenderSettings *s, TxCon *txcon) {
  CineItem *camera = s ? (CineItem *)s->cameraItem : NULL;
  if (!camera || !txcon)
    return;
  CineEval *eval = TxConGetEvalFrame(txcon);
  if (!eval)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RenderSettingsDestroyMIPmaps(s); /* a second build replaces the first */
  const KxResult evaluated = CinemaEvaluate(eval);
  if (KX_FAILED(evaluated))
    CkptRecover(evaluated);
  const int32_t images = CameraSwitch(eval, camera, "useImages");
  const int32_t useFG = images && CameraSwitch(eval, camera, "useFGImage");
  const int32_t useBG = images && CameraSwitch(eval, camera, "useBGImage");
  const int32_t stereo = (s->renderFlags & (RENDERf_STEREO_LEFT | RENDERf_STEREO_RIGHT)) != 0;
  CineItem *fg = !useFG ? NULL
                 : stereo ? CameraForegroundStereoClip(camera, s->eye)
                          : CameraForegroundClip(camera);
  CineItem *bg = !useBG ? NULL : stereo ? CameraStereoClip(camera, s->eye) : CameraClip(camera);
  /* Without a foreground image stack the background is not built either. */
  if ((fg || bg) && (!fg || BuildClip(s, eval, fg, MIP_FOREGROUND)) && bg)
    BuildClip(s, eval, bg, MIP_BACKGROUND);
  CkptEnd();
}

/* RenderSettingsDestroyMIPmaps: see rndjob.h. */
void RenderSettingsDestroyMIPmaps(RenderSettings *s) {
  if (!s)
    return;
  if (s->mipMaps[MIP_BACKGROUND])
    MIPmapDestroy((MIPmap *)s->mipMaps[MIP_BACKGROUND]);
  if (s->backgroundStack)
    EvalStackRelease((EvalStack *)s->backgroundStack);
  if (s->mipMaps[MIP_FOREGROUND])
    MIPmapDestroy((MIPmap *)s->mipMaps[MIP_FOREGROUND]);
  if (s->foregroundStack)
    EvalStackRelease((EvalStack *)s->foregroundStack);
  s->mipMaps[MIP_BACKGROUND] = s->mipMaps[MIP_FOREGROUND] = NULL;
  s->backgroundStack = s->foregroundStack = NULL;
}
