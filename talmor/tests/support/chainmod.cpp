/*
 * Computes each chained item's f0 from the item before it: InChain picks the items, AllocLink
 * declares what a link reads and writes, and EvaluateLink addresses those by position.
 */
#include "chainmod.h"

#include <cmath>

#include "actiontest.h"

namespace {

int32_t InChain(void *data, CineItem *item) {
  // Starts at 1 because item 0 has no predecessor to read.
  const std::vector<CineItem *> &items = static_cast<Chain *>(data)->items;
  for (size_t i = 1; i < items.size(); i++)
    if (items[i] == item)
      return 1;
  return 0;
}

void *AllocLink(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  const std::vector<CineItem *> &items = static_cast<Chain *>(data)->items;
  size_t i = 1;
  // Has no end test: the item must be one that InChain accepts.
  while (items[i] != item)
    i++;
  // The order of these four calls fixes the indexes in EvaluateLink: 0 output, 1 previous f0, 2
  // time, 3 own f1.
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, items[i - 1], kF0, CINE_MODCHAN_INPUT);
  CineEval2AddTime(eval);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_INPUT);
  return nullptr;
}

void EvaluateLink(void *, void *, CineModAttrs *attrs, void *) {
  // With previous f0 0.5, time 0 and f1 1, the result is 0.25 + 0 + 1 = 1.25.
  CineEval2AttrSetFloat(attrs, 0, 0.5 * CineEval2AttrGetFloat(attrs, 1) +
                                      std::sin(CineEval2AttrGetFloat(attrs, 2)) +
                                      CineEval2AttrGetFloat(attrs, 3));
}

}  // namespace

const CineMod2Callbacks kChainLink = {InChain, AllocLink, EvaluateLink, nullptr,
                                      nullptr, nullptr,   nullptr,      nullptr,
                                      nullptr, nullptr,   nullptr,      nullptr};
