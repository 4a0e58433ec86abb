// Test support: the allocation-failure sweep of a unit's first start.  A
// first start that fails on any allocation must take all its work back
// (nothing raised, nothing left allocated, its count back at 0), so that the
// next call starts in full and its one stop releases everything again.
#ifndef TALMOR_TESTS_STARTSWEEP_H
#define TALMOR_TESTS_STARTSWEEP_H

#include <stdint.h>

// Runs start under budgets 0, 1, 2, ... until it completes without an
// injected failure, checking each failed run and a full start and stop after
// it; full() (may be null) tells whether a completed start did the whole
// work.  Reports failures; returns the budget at which start completed.  The
// completed start is left running (the caller stops it).
int64_t SweepFirstStart(int32_t (*start)(void), void (*stop)(void), bool (*full)(void),
                        int64_t maxBudget = 20000);

#endif
