// ctest label: thread
// Two threads releasing two interfaces of one instance: the counts change atomically through
// the thread service and the instance is destroyed once, by whichever release is last.
#include <thread>

#include <gtest/gtest.h>

#include "fakeengine.h"
#include "kxsdk.h"

namespace {

std::atomic<int> gDestroyed;

struct Pair : CKxImpl_Visitor {
    ~Pair() override { gDestroyed++; }
};

struct Client : CKxApplicationClient {
    const char *applicationName() override { return "threads"; }
};

TEST(SdkThreads, TwoThreadsReleasingTwoInterfacesOfOneInstanceDestroyItOnce)
{
    FakeEngine::Reset();
    Client client;
    LocalAPIHostCreate(&client);
    ASSERT_NE(LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT)), nullptr);
    CKxPolymorph<Pair> pairs;
    KxAppendInterfaceTable(&pairs, KxNewInterfaceTable(KxGuid(KX_VISITOR_IID_TEXT), 4));
    KxAppendInterfaceTable(&pairs, KxNewInterfaceTable(KxGuid(KX_FACTORY_IID_TEXT), 11));
    const int kRounds = 100000;
    for (int round = 0; round < 4; round++) {
        gDestroyed = 0;
        KxInterfaceObject *a = KxSpawnInstance(&pairs, nullptr);
        KxInterfaceObject *b = KxInstanceInterfaceFor(a->instance, pairs.last);
        for (int i = 1; i < kRounds; i++) {
            InstanceAddRef(a);
            InstanceAddRef(b);
        }
        std::thread ta([a] {
            for (int i = 0; i < kRounds; i++)
                InstanceRelease(a);
        });
        std::thread tb([b] {
            for (int i = 0; i < kRounds; i++)
                InstanceRelease(b);
        });
        ta.join();
        tb.join();
        EXPECT_EQ(gDestroyed.load(), 1) << round;
        EXPECT_EQ(pairs.newest, nullptr);
    }
    LocalAPIEnd();
}

} // namespace
