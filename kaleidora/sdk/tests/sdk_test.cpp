// The SDK layer: holders and helpers, polymorph instances and their counts, trampolines,
// the service cache and hooks, and the host's lifetime around a stand-in engine.
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakeengine.h"
#include "kxsdk.h"

namespace {

// ---- A small implementation class presented through a polymorph ----------------------------

int gLiveObjects, gDestroyed;

struct Thing : CKxImpl_Factory {
    Thing() { gLiveObjects++; }
    ~Thing() override
    {
        gLiveObjects--;
        gDestroyed++;
    }
    uint32_t serverName(const char **out) override
    {
        *out = "thing";
        return 0;
    }
    uint32_t tagCount(int32_t *) override { throw (uint32_t)0x80000015u; }
    uint32_t tagValue(const char *, const char **) override { throw 7; }
};

const char *kSecondIid = "11111111-2222-3333-4444-555555555555";

// A polymorph of Thing with the factory table first and a second, empty interface.
CKxPolymorph<Thing> *MakeThings()
{
    auto *p = new CKxPolymorph<Thing>();
    KxInterfaceTable *factory = KxNewInterfaceTable(KxGuid(KX_FACTORY_IID_TEXT), 11);
    KxFillFactoryTable(factory, 0);
    KxAppendInterfaceTable(p, factory);
    KxAppendInterfaceTable(p, KxNewInterfaceTable(KxGuid(kSecondIid), 3));
    return p;
}

XObject X(KxInterfaceObject *o) { return reinterpret_cast<XObject>(o); }

class SdkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLiveObjects = gDestroyed = 0;
        engine = &FakeEngine::Reset();
    }
    void TearDown() override { LocalAPIEnd(); }
    FakeEngine *engine = nullptr;
};

// ---- Holders, checks and helpers ---------------------------------------------------------------

TEST_F(SdkTest, HoldersKeepExactlyOneReferenceOfTheirOwn)
{
    CKxPolymorph<Thing> *things = MakeThings();
    KxInterfaceObject *o = KxSpawnInstance(things, nullptr);
    ASSERT_NE(o, nullptr);
    {
        CKxUser_Factory a, b;
        EXPECT_TRUE(a.attach(X(o)));
        EXPECT_EQ(o->references, 2);
        EXPECT_TRUE(b.copyFrom(a));
        EXPECT_EQ(o->references, 3);
        CKxUser_Factory empty;
        EXPECT_FALSE(b.copyFrom(empty));  // copying an empty holder empties the target
        EXPECT_FALSE(b.isBound());
        EXPECT_EQ(o->references, 2);
        CKxUser_Message wrong;  // the object offers no message interface
        EXPECT_FALSE(wrong.attach(X(o)));
        EXPECT_FALSE(a.attach(nullptr));
        EXPECT_EQ(o->references, 1);
        XObject out = nullptr;
        EXPECT_EQ(a.acquire(&out), KXE_NOTFOUND);
        // Adopting takes the caller's reference over: the count stays.
        EXPECT_TRUE(a.adopt(X(KxInstanceInterfaceFor(o->instance, things->first))));
        EXPECT_EQ(o->references, 2);
    }
    EXPECT_EQ(o->references, 1);
    EXPECT_EQ(gLiveObjects, 1);
    InstanceRelease(o);
    EXPECT_EQ(gDestroyed, 1);
    delete things;
}

TEST_F(SdkTest, ChecksTextsAndGuidsAnswerAsTheirTablesSay)
{
    struct {
        void (*check)(uint32_t);
        uint32_t code;
        bool throws;
    } checks[] = {{KxCheck, 0x80000001u, true}, {KxCheck, 1, false}, {KxCheckImplemented, 0x80000001u, false},
                  {KxCheckImplemented, 0x80000017u, true}, {KxCheckImplemented, 0, false}};
    for (auto &c : checks) {
        bool threw = false;
        try {
            c.check(c.code);
        } catch (uint32_t code) {
            threw = code == c.code;
        }
        EXPECT_EQ(threw, c.throws) << std::hex << c.code;
    }
    EXPECT_THROW(KxCheckAs(0x80000000u, 0x80000019u), uint32_t);
    EXPECT_THROW(KxCheckTrue(0, 5), uint32_t);
    EXPECT_NO_THROW(KxCheckTrue(2, 5));

    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(KxCopyText("abc", buffer, 4), 0u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(KxCopyText("abc", buffer, 3), KXE_SHORTBUFFER);
    EXPECT_STREQ(buffer, "ab");

    GUID a, b;
    KxGuidSet(&a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 200);
    KxGuidSet(&b, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13);
    EXPECT_EQ(KxGuidCompare(&a, &a), 0);
    EXPECT_EQ(KxGuidCompare(&a, &b), 200 - 13);
    KxGuidSet(&b, 1, 0xFFFF, 3, 4, 5, 6, 7, 8, 9, 10, 200);
    EXPECT_EQ(KxGuidCompare(&a, &b), 2 - 0xFFFF);  // 16-bit fields compare unsigned
}

// ---- Polymorphs and instances ------------------------------------------------------------------

TEST_F(SdkTest, SpawnAndQueriesCountOnTheInterfaceAndTheInstance)
{
    CKxPolymorph<Thing> *things = MakeThings();
    EXPECT_EQ(KxSpawnInstance(things, KxGuid(KX_MESSAGE_IID_TEXT)), nullptr);
    EXPECT_EQ(gLiveObjects, 0);  // no object for an interface no table has
    KxInterfaceObject *o = KxSpawnInstance(things, nullptr);
    KxInterfaceObject *q1 = nullptr, *q2 = nullptr;
    EXPECT_EQ(InstanceQuery(o, KxGuid(KX_FACTORY_IID_TEXT), &q1), 0u);
    EXPECT_EQ(InstanceQuery(o, KxGuid(KX_FACTORY_IID_TEXT), &q2), 0u);
    EXPECT_EQ(q1, o);
    EXPECT_EQ(q2, o);
    EXPECT_EQ(o->references, 3);
    EXPECT_EQ(o->instance->references, 3);

    // The first table for a null or the any-interface identifier; others as the tables say.
    KxInterfaceObject *second = nullptr, *out = nullptr;
    EXPECT_EQ(InstanceQuery(o, kSecondIid ? KxGuid(kSecondIid) : nullptr, &second), 0u);
    EXPECT_NE(second, o);
    for (const GUID *any : {(const GUID *)nullptr, KxGuid(KX_ANYINTERFACE_IID_TEXT)}) {
        EXPECT_EQ(InstanceQuery(second, any, &out), 0u);
        EXPECT_EQ(out, o);
        InstanceRelease(out);
    }
    EXPECT_EQ(InstanceQuery(o, KxGuid(KX_MESSAGE_IID_TEXT), &out), KXE_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // One interface at 0 while the other holds the instance: the object stays.
    for (int i = 0; i < 3; i++)
        InstanceRelease(o);
    EXPECT_EQ(gLiveObjects, 1);
    EXPECT_EQ(things->newest, second->instance);
    EXPECT_EQ(InstanceRelease(second), 0);
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(things->newest, nullptr);
    delete things;
}

TEST_F(SdkTest, AnInstanceOutlivingItsPolymorphAnswersNoInterfaceAndIsNotDestroyedByIt)
{
    CKxPolymorph<Thing> *things = MakeThings();
    KxInterfaceObject *o = KxSpawnInstance(things, nullptr);
    Thing *object = static_cast<Thing *>(o->object);
    delete things;
    EXPECT_EQ(o->object, nullptr);
    KxInterfaceObject *out = nullptr;
    EXPECT_EQ(InstanceQuery(o, nullptr, &out), KXE_NOINTERFACE);
    InstanceRelease(o);
    EXPECT_EQ(gDestroyed, 0);  // detached: its object is not the record's to destroy
    EXPECT_EQ(gLiveObjects, 1);
    delete object;
}

TEST_F(SdkTest, TrampolinesAnswerWhatTheImplementationThrows)
{
    CKxPolymorph<Thing> *things = MakeThings();
    KxInterfaceObject *o = KxSpawnInstance(things, nullptr);
    XObject f = X(o);
    const char *name = nullptr;
    int32_t count = 0;
    EXPECT_EQ(XCOM_METHOD(f, 3, KxResult (*)(XObject, const char **))(f, &name), 0);
    EXPECT_STREQ(name, "thing");
    EXPECT_EQ((uint32_t)XCOM_METHOD(f, 8, KxResult (*)(XObject, int32_t *))(f, &count), 0x80000015u);
    EXPECT_EQ((uint32_t)XCOM_METHOD(f, 7, KxResult (*)(XObject, const char *, const char **))(f, "t", &name),
              KXE_FAILED);  // an int thrown
    EXPECT_EQ((uint32_t)XCOM_METHOD(f, 4, KxResult (*)(XObject, const char **))(f, &name), KXE_NOTIMPL);
    InstanceRelease(o);
    delete things;
}

// ---- The local client and the engine's start ---------------------------------------------------

struct Client : CKxApplicationClient {
    const char *applicationName() override { return "probe"; }
    int32_t featureFlags() override { return 0x100; }
    void engineStarted(XObject) override { startedSees = LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT)); }
    XObject startedSees = nullptr;
};

struct Hook : KxStartupHook {
    explicit Hook(std::vector<std::string> *l, const char *n, Hook *a = nullptr) : log(l), name(n), adds(a) {}
    void run() override
    {
        log->push_back(name);
        if (adds)
            KxAddStartupHook(adds);
    }
    std::vector<std::string> *log;
    const char *name;
    Hook *adds;
};

TEST_F(SdkTest, TheFirstLookupStartsTheEngineAndTheEndUndoesItInOrder)
{
    Client client;
    std::vector<std::string> hooks;
    Hook early1(&hooks, "early1"), early2(&hooks, "early2"), added(&hooks, "added"),
        late(&hooks, "late", &added);
    KxAddStartupHook(&early1);
    KxAddStartupHook(&early2);
    LocalAPIHostCreate(&client);
    KxAddStartupHook(&late);
    LocalAPIHost *host = LocalAPIHostCurrent();
    // Before the start: nothing is asked, no mutex is made.
    EXPECT_EQ(KxLookupService(host, KxGuid(KX_THREADSERVICE_IID_TEXT)), nullptr);
    EXPECT_EQ(host->state->serviceMutex, nullptr);
    EXPECT_EQ(LocalAPIServiceLookup(nullptr), nullptr);
    EXPECT_TRUE(engine->log.empty());

    XObject during = reinterpret_cast<XObject>(1);
    engine->duringStartup = [&] { during = LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT)); };
    XObject threads = LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT));
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(during, nullptr);                  // the engine is not there yet
    EXPECT_EQ(client.startedSees, threads);      // it is from engineStarted on
    EXPECT_EQ(engine->features, 0x100u);
    EXPECT_EQ(hooks, (std::vector<std::string>{"early2", "early1", "late", "added"}));
    EXPECT_THROW(KxAddServer("x", nullptr), uint32_t);  // outside the start notification

    // The cache: one query of the global object per service, also for another copy of the GUID.
    GUID copy = *KxGuid(KX_THREADSERVICE_IID_TEXT);
    EXPECT_EQ(LocalAPIServiceLookup(&copy), threads);
    EXPECT_EQ(engine->Queries(KX_THREADSERVICE_IID_TEXT), 2);  // the cache's and the mutex's
    EXPECT_EQ(KxPeekService(host->state, &copy), threads);

    // The engine-facing object answers its two interfaces and nothing else.
    XObject facing = engine->client;
    XObject out = nullptr;
    for (const char *iid : {KX_APPLICATIONCLIENT_IID_TEXT, KX_VALUEARRAY_IID_TEXT, KX_ANYINTERFACE_IID_TEXT}) {
        EXPECT_EQ(XCOM_METHOD(facing, 0, XCOMQueryFunc)(facing, KxGuid(iid), &out), 0) << iid;
        KxRelease(out);
    }
    EXPECT_EQ((uint32_t)XCOM_METHOD(facing, 0, XCOMQueryFunc)(facing, KxGuid(KX_FACTORY_IID_TEXT), &out),
              KXE_NOINTERFACE);

    // The end: services and the global object, the engine, then the local client.
    engine->log.clear();
    LocalAPIEnd();
    EXPECT_EQ(engine->log, (std::vector<std::string>{"global released", "shutdown, client held"}));
    EXPECT_EQ(LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT)), nullptr);
}

TEST_F(SdkTest, AFailedStartRaisesAndNoShutdownFollows)
{
    Client client;
    LocalAPIHostCreate(&client);
    engine->failStart = true;
    bool raised = false;
    try {
        LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT));
    } catch (uint32_t code) {
        raised = code == KXE_NOENGINE;
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT)), nullptr);  // no second start
    LocalAPIEnd();
    EXPECT_EQ(engine->log, (std::vector<std::string>{"startup"}));

    // A host without a client cannot start the engine either.
    LocalAPIHostCreate(nullptr);
    EXPECT_THROW(LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT)), uint32_t);
}

TEST_F(SdkTest, PastAHundredServicesTheCacheStillAnswersEachOnce)
{
    Client client;
    LocalAPIHostCreate(&client);
    ASSERT_NE(LocalAPIServiceLookup(KxGuid(KX_THREADSERVICE_IID_TEXT)), nullptr);
    LocalAPIHost *host = LocalAPIHostCurrent();
    // The foundation library's own object, asked under 101 distinct identifiers that all
    // name the thread service's interface class is not possible; fill the cache instead.
    uint32_t filled = host->state->cached.load();
    for (uint32_t i = filled; i < KX_SERVICE_CACHE; i++) {
        host->state->services[i] = KxAddRef(host->state->services[0]);
        host->state->identifiers[i] = new GUID{0x7000 + i, 1, 2, {}};
    }
    host->state->cached.store(KX_SERVICE_CACHE);
    XObject svc = LocalAPIServiceLookup(KxGuid(KX_GUIDSERVICE_IID_TEXT));
    ASSERT_NE(svc, nullptr);
    const int asked = engine->Queries(KX_GUIDSERVICE_IID_TEXT);
    EXPECT_EQ(LocalAPIServiceLookup(KxGuid(KX_GUIDSERVICE_IID_TEXT)), svc);
    EXPECT_EQ(engine->Queries(KX_GUIDSERVICE_IID_TEXT), asked);
    EXPECT_EQ(host->state->cached.load(), (uint32_t)KX_SERVICE_CACHE);
    for (uint32_t i = filled; i < KX_SERVICE_CACHE; i++)
        delete host->state->identifiers[i];
}

TEST_F(SdkTest, ResultTextComesFromTheMessageTablesElseHex)
{
    EXPECT_EQ(KxResultText(0x80000004u), "80000004");  // no host, no service
    EXPECT_EQ(KxResultText(0), "0");
    Client client;
    LocalAPIHostCreate(&client);
    engine->offerMessages = true;
    engine->messageText = std::string(3000, 'm') + "!";
    EXPECT_EQ(KxResultText(0x8000001eu), engine->messageText);
    EXPECT_NE(std::find(engine->log.begin(), engine->log.end(), "select kxresult 8000001e 0"), engine->log.end());
    EXPECT_NE(std::find(engine->log.begin(), engine->log.end(), "text 4096"), engine->log.end());
    EXPECT_EQ(engine->log.back(), "message released");
    engine->messageText.clear();
    EXPECT_EQ(KxResultText(0x17), "17");  // an empty text
}

struct Counting : CKxVisitCallback {
    uint32_t onVisit() override { return ++visits == 2 ? 0x80000015u : 0; }
    int visits = 0;
};

TEST_F(SdkTest, AVisitorIsMadeOncePerCallbackAndCallsIt)
{
    Client client;
    LocalAPIHostCreate(&client);
    Counting a, b;
    XObject v = a.visitorInterface();
    EXPECT_EQ(a.visitorInterface(), v);
    EXPECT_NE(b.visitorInterface(), v);
    EXPECT_EQ(KxFindPolymorph("__visitor")->newest->next->next, nullptr);  // two wrappers
    auto visit = XCOM_METHOD(v, 3, KxResult (*)(XObject));
    EXPECT_EQ(visit(v), 0);
    EXPECT_EQ((uint32_t)visit(v), 0x80000015u);
}

} // namespace
