// Test support: a chain of test modifiers over "actp" items (ActionTest's
// type): the instance on item i (i >= 1) writes f0 = 0.5 f0 of item i-1 +
// sin(time) + f1 of item i; item 0 has none.
#ifndef TALMOR_TESTS_CHAINMOD_H
#define TALMOR_TESTS_CHAINMOD_H

#include <vector>

#include <talmor/eval.h>

struct Chain {
  std::vector<CineItem *> items;
};

// The callbacks; the user data is the Chain.
extern const CineMod2Callbacks kChainLink;

#endif
