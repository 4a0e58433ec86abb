/*
** The per-sample layer callback of layered shaders: what a shader does
** around one layer's Evaluate for one sample.  A layer with a nodal
** evaluator brings it up to date and hands it the sample; the first sample
** settles whether the layer's channels are constant (then the evaluator is
** no longer asked).  The bucket rendering the sample learns the nodal
** evaluator in force, and one it had not seen is pushed once per level of
** its sample-vector stack.  The layer's vertex-map offsets and basis go
** into the sample before the layer runs.
*/
#include <brevik/ckpt.h>

#include "talmor/rndjob.h"
#include "talmor/svpacket.h"

#include "shade/shadeint.h"
#include "tblx/tblxint.h"

/* Makes nodal the bucket's evaluator in force; a new one is pushed once
** per stack level.  A failure to list it leaves it unpushed. */
static void UseNodal(Bucket *bucket, NodalEvaluator *nodal) {
  if (bucket->nodalEvaluator == nodal)
    return;
  bucket->nodalEvaluator = nodal;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  int added = OrdInsertUnique(&bucket->nodalEvaluators, nodal, NULL);
  CkptEnd();
  if (added)
    for (int32_t i = 0; i < bucket->vectorDepth; i++)
      NodalEvaluatorPush(nodal);
}

/* Shade_LayerSampleCallback: see shadeint.h. */
void Shade_LayerSampleCallback(void *data, GV *sample, int32_t pass) {
  ShadeLayerCall *call = (ShadeLayerCall *)data;
  if (!call || !sample || !call->enabled || pass < 0 || !call->evaluator)
    return;
  int32_t state = call->nodal ? call->nodalState.load(std::memory_order_relaxed) : 0;
  if (call->nodal && state != 0) {
    NodalEvaluatorValidate(call->nodal);
    NodalEvaluatorSetInput(call->nodal, 0, sample);
    if (state < 0) {
      const TextureLayerMethods *m = call->view ? (const TextureLayerMethods *)call->view->methods : NULL;
      state = m && m->IsConstant && m->IsConstant(call->view) == 1 ? 0 : 1;
      call->nodalState.store(state, std::memory_order_relaxed);
    }
  }
  Bucket *bucket = SVGetBucket(sample);
  if (bucket && call->nodal)
    UseNodal(bucket, call->nodal);
  if (SVPktPosition *pos = SVPositionPacket(sample))
    pos->vmapOffset = call->vmapOffset;
  if (SVPktTxtrInput *in = SVTxtrInputPacket(sample)) {
    in->basisIndex = call->basisIndex;
    in->layerWord = call->layerWord;
    in->basisFlag = call->basisFlag;
    in->nodalState = state;
  }
  ((const TextureEvalMethods *)call->evaluator->methods)->Evaluate(call->evaluator, call->nodalObject, sample, pass);
}
