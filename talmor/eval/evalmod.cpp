/*
** Modifiers: the least form the scene core calls.
**
** Not yet complete: the modifier issue completes modifier definitions,
** instances and their invalidation in place.
*/
#include "eval/evalint.h"

/* CineMod2Invalidate: nothing to invalidate until modifiers exist. */
void CineMod2Invalidate(Cinema *scene, const char *name) {
  (void)scene;
  (void)name;
}

/* CineEval2SelfBake: the attribute's output joins the instance's outputs
** that it bakes itself.  Not yet complete: no evaluation object of an
** instance exists until the modifier issue, so there is nothing to mark. */
void CineEval2SelfBake(XObject eval, int32_t index) {
  (void)eval;
  (void)index;
}

/* CineEval2IsSetup: 1 when the attribute source is a modifier instance
** evaluating the setup state.  Not yet complete: no attribute source is an
** instance until the modifier issue, so the answer is 0. */
int32_t CineEval2IsSetup(XObject attributes) {
  (void)attributes;
  return 0;
}

/* EvaluatorInit: prepares the stand-alone evaluator for the context.  Not
** yet complete: evaluators come with the modifier issue; until then this
** answers 0x80000001 (not implemented). */
KxResult EvaluatorInit(Evaluator *evaluator, CineEval *eval, EvaluatorMarker *marker) {
  (void)evaluator;
  (void)eval;
  (void)marker;
  return (KxResult)0x80000001u;
}
