// ctest label: thread
// Eight threads add to and test one element list at once: every element
// added is found afterwards and none that was not.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "faultinject.h"
#include "talmor/proc.h"

namespace {

TEST(ElementListThreads, ConcurrentAddsAllLand) {
  PModelElementList *list = PModelElementListCreate("shared", nullptr, PMODEL_ELEMENTS_POINTS);
  ASSERT_NE(list, nullptr);
  static char slots[8 * 500];
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++)
    workers.push_back(EngineThread([list, t] {
      for (int i = 0; i < 500; i++) {
        PModelElementListAdd(list, &slots[t * 500 + i]);
        (void)PModelElementListTest(list, &slots[((t + 1) % 8) * 500 + i]);
      }
    }));
  for (std::thread &w : workers)
    w.join();
  int found = 0;
  for (char &s : slots)
    found += PModelElementListTest(list, &s);
  EXPECT_EQ(found, 8 * 500);
  EXPECT_EQ(PModelElementListTest(list, list), 0);
  PModelElementListDestroy(list);
}

}  // namespace
