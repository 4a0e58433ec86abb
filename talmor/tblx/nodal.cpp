/*
** The nodal evaluator of a texture context.
**
** Not yet complete: no node graph is evaluated yet; a context has no nodal
** evaluator (create answers null) and the other calls do nothing.  "The
** shader tree to layered shaders: ..." builds the evaluator in place.
*/
#include "tblx/tblxint.h"

/* NodalEvaluatorCreate: not yet complete, null. */
NodalEvaluator *NodalEvaluatorCreate(CineItem *render) {
  (void)render;
  return NULL;
}

/* Not yet complete: nothing to release, set, validate or push. */
void NodalEvaluatorRelease(NodalEvaluator *nodal) { (void)nodal; }
void NodalEvaluatorSetFrame(NodalEvaluator *nodal, CineEval *eval) { (void)nodal, (void)eval; }
void NodalEvaluatorValidate(NodalEvaluator *nodal) { (void)nodal; }
void NodalEvaluatorSetInput(NodalEvaluator *nodal, int32_t index, GV *sample) {
  (void)nodal, (void)index, (void)sample;
}
void NodalEvaluatorPush(NodalEvaluator *nodal) { (void)nodal; }

/* TxConNodalEvalSetFrame: hands the context's frame evaluation to its evaluator. */
void TxConNodalEvalSetFrame(TxCon *context) {
  if (context->nodal)
    NodalEvaluatorSetFrame(context->nodal, context->frame);
}
