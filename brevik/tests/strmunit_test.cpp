// Start-up and shut-down of the stream unit: counting, what start-up
// registers, the "ioservice" interface, the loader options, what shut-down
// releases, and a first start that runs out of memory.
#include <gtest/gtest.h>

#include <string>

#include <brevik/blk.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/recstore.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>

#include "faultinject.h"
#include "testfiles.h"

namespace {

// A plug-in's object: only the first word and slots 0 to 2 are the system's concern.
struct Foreign {
  // This has to stay the first member. An XObject here is just the address of the struct, and
  // calls on it find the method table through its first word.
  XCOMMethod *methods;
  void *instance;
  int32_t refs;
};
// Refuses every interface asked for and clears the output, so the caller is not left with a stale
// pointer.
KxResult ForeignQuery(XObject, const GUID *, XObject *out) {
  *out = nullptr;
  return KXe_NOINTERFACE;
}
// The count only moves and nothing is freed at zero, because the Foreign objects are locals of the
// tests. Each starts at 1 for the test itself, so a count of 2 means that the unit holds one
// reference.
int32_t ForeignAddRef(XObject o) { return ++reinterpret_cast<Foreign *>(o)->refs; }
int32_t ForeignRelease(XObject o) { return --reinterpret_cast<Foreign *>(o)->refs; }
XCOMMethod gForeignMethods[3] = {(XCOMMethod)ForeignQuery, (XCOMMethod)ForeignAddRef,
                                 (XCOMMethod)ForeignRelease};

XObject AsObject(Foreign *f) { return reinterpret_cast<XObject>(f); }

// A null GUID, as from a failed lookup, or text that does not decode gives false, so the
// expectation fails instead of the test crashing.
bool SameGuid(const GUID *a, const char *text) {
  GUID g;
  return a && GUIDDecode(&g, text) && GUIDCompare(a, &g) == 0;
}

TEST(StreamStartup, CountedStartAndStop) {
  ScratchDir dir("strmunit");
  std::string f = dir.Path("s.isis");
  EXPECT_EQ(ManagedStoreLookup(f.c_str(), "k"), nullptr); // not running
  ASSERT_EQ(StreamStartup(), 1);
  ASSERT_EQ(StreamStartup(), 1);
  // Two starts have been counted, so this takes the count from 2 to 1 and the unit keeps running.
  StreamShutdown();
  EXPECT_NE(ManagedStoreLookup(f.c_str(), "k"), nullptr); // one user left
  StreamShutdown();
  EXPECT_EQ(ManagedStoreLookup(f.c_str(), "k"), nullptr);
  // If this took the count to -1, the next start-up would only bring it back to 0 and the lookup
  // after it would fail.
  StreamShutdown(); // one too many does nothing
  ASSERT_EQ(StreamStartup(), 1);
  EXPECT_NE(ManagedStoreLookup(f.c_str(), "k"), nullptr);
  StreamShutdown();
}

TEST(StreamStartup, RegistersAliasesAndObjectTypes) {
  ASSERT_EQ(StreamStartup(), 1);
  EXPECT_TRUE(SameGuid(GUIDLookup("monitor"), "2B514D4C-5142-4687-BCEF-B0FD44A33146"));
  EXPECT_TRUE(SameGuid(GUIDLookup("ioservice"), "9970CCAD-7322-4CD6-A6BA-963A63DE57D7"));
  const GUID *effect = GUIDLookup("sideeffect");
  EXPECT_TRUE(SameGuid(effect, "3414D56B-31DE-47C7-B751-092B51591DD2"));
  EXPECT_EQ(GUIDClassPtr(effect), effect); // its own class

  // The six block-stream types, by form code.
  StrmRead *in = MemStrmReadCreate("", 0, 0);
  StrmWrite *out = MemStrmWriteCreate(0);
  struct {
    int32_t code;
    const char *reader, *writer;
  } forms[] = {{BLK_FORM_BINARY, "block.readbin", "block.writebin"},
               {BLK_FORM_TEXT, "block.readtext", "block.writetext"},
               {BLK_FORM_XML, "block.readxml", "block.writexml"}};
  // All three readers share one input and all three writers one output, so the streams are
  // destroyed only after the loop.
  for (const auto &form : forms) {
    BlkRead r = BlkReadCreate(in, form.code);
    BlkWrite w = BlkWriteCreate(out, form.code);
    EXPECT_STREQ(XObjectType(r), form.reader);
    EXPECT_STREQ(XObjectType(w), form.writer);
    BlkReadDestroy(r);
    BlkWriteDestroy(w);
  }
  StrmReadDestroy(in);
  StrmWriteDestroy(out);
  StreamShutdown();
}

TEST(StreamStartup, IOServiceOnTheGlobalObject) {
  ScratchDir dir("strmunit");
  std::string f = dir.Path("io.isis");
  ASSERT_EQ(StreamStartup(), 1);
  XObject io = XObjectAllocate("global", nullptr, GUIDLookup(IOSERVICE_ALIAS));
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(XCOM_METHOD(io, IOSERVICE_SLOT_RESERVED, IOServiceReservedFunc)(io), KXe_NOTIMPL);

  Foreign options = {gForeignMethods, nullptr, 1};
  EXPECT_EQ(XCOM_METHOD(io, IOSERVICE_SLOT_SETOPTIONS, IOServiceSetOptionsFunc)(io, AsObject(&options)), 0);
  EXPECT_EQ(options.refs, 2);
  EXPECT_EQ(StreamGetLoaderOptions(), AsObject(&options));
  EXPECT_EQ(XCOM_METHOD(io, IOSERVICE_SLOT_GETOPTIONS, IOServiceGetOptionsFunc)(io), AsObject(&options));
  EXPECT_EQ(options.refs, 2); // handed out without a reference

  IOServiceOpenStoreFunc open = XCOM_METHOD(io, IOSERVICE_SLOT_OPENSTORE, IOServiceOpenStoreFunc);
  XObject store = nullptr;
  // The file does not exist yet: 1 reports a store newly created, while opening it again below
  // without the write flag gives 0.
  EXPECT_EQ(open(io, nullptr, f.c_str(), "kind", RECSTORE_WRITE, &store), 1);
  EXPECT_STREQ(XObjectType(store), "ISIS");
  XObjectRelease(store);
  EXPECT_EQ(open(io, nullptr, f.c_str(), "kind", 0, &store), 0);
  XObjectRelease(store);
  // The file exists but was created with another kind. The variable still holds the pointer
  // released above, so the null check that follows shows that a failed open clears its output.
  EXPECT_EQ(open(io, nullptr, f.c_str(), "other", 0, &store), KXe_NOTFOUND);
  EXPECT_EQ(store, nullptr);
  XObjectRelease(io);

  // Shut-down releases the options.
  StreamShutdown();
  EXPECT_EQ(options.refs, 1);
  EXPECT_EQ(StreamGetLoaderOptions(), nullptr);
}

TEST(StreamStartup, LoaderOptionsHoldOneReference) {
  ASSERT_EQ(StreamStartup(), 1);
  Foreign a = {gForeignMethods, nullptr, 1}, b = {gForeignMethods, nullptr, 1};
  EXPECT_EQ(StreamGetLoaderOptions(), nullptr);
  EXPECT_EQ(StreamSetLoaderOptions(AsObject(&a)), 0);
  // Setting the same object again must leave the count at 2, not raise it to 3.
  EXPECT_EQ(StreamSetLoaderOptions(AsObject(&a)), 0); // the same object again
  EXPECT_EQ(a.refs, 2);
  // Replacing the options moves the reference: a drops from 2 to 1 and b rises from 1 to 2.
  EXPECT_EQ(StreamSetLoaderOptions(AsObject(&b)), 0);
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 2);
  EXPECT_EQ(StreamSetLoaderOptions(nullptr), 0);
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(StreamGetLoaderOptions(), nullptr);
  StreamSetLoaderOptions(AsObject(&b));
  StreamClearLoaderOptions();
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(StreamGetLoaderOptions(), nullptr);
  StreamShutdown();
}

struct Heard {
  int events = 0;
};
// The key given to PortAttach comes back as the first argument, so it serves as the listener's
// context. Other events are ignored.
void Listen(void *key, void *, uint32_t event, uint64_t) {
  if (event == MANAGEDSTORE_EVENT_REPLACED)
    static_cast<Heard *>(key)->events++;
}

TEST(StreamStartup, ShutdownReleasesTheManagedStoresAndStoresPendingData) {
  ScratchDir dir("strmunit");
  std::string f = dir.Path("m.isis");
  const GUID *writerIID = nullptr;
  ASSERT_EQ(StreamStartup(), 1);
  writerIID = GUIDLookup(BLKWRITE_IID_TEXT);
  ManagedStore *m = ManagedStoreLookup(f.c_str(), "imagarch");
  // Looked up but never opened here, so shut-down also meets a managed store that has no record
  // store open.
  ManagedStore *idle = ManagedStoreLookup(dir.Path("idle.isis").c_str(), "imagarch");
  ASSERT_NE(idle, nullptr);
  // Unlike the store opened directly further down, this one is not released by the test; it stays
  // with the managed store.
  RecordStore s = ManagedStoreOpen(m, RECSTORE_WRITE);
  ASSERT_NE(s, nullptr);
  Heard heard;
  ASSERT_EQ(PortAttach(ManagedStorePort(m), &heard, Listen), 1);
  // Selecting gives 1 for a record that is new; the same selection after the restart gives 0
  // because the record was found.
  ASSERT_EQ(RecSelect(s, 0x494D4147u, "img", nullptr), 1);
  BlkWrite w = XObjectQuery(s, writerIID);
  ASSERT_NE(w, nullptr);
  BlkWriteU1(w, (const uint8_t *)"saved at shut-down", 18);
  XObjectRelease(w);
  // Nothing before this saves the store explicitly, so the 18 bytes can reach the file only
  // through the shut-down.
  StreamShutdown();
  EXPECT_EQ(heard.events, 1);

  ASSERT_EQ(StreamStartup(), 1);
  RecordStore r = nullptr;
  // Opens the file directly instead of through a managed store, so the size read back comes from
  // what was saved.
  ASSERT_EQ(RecordStoreOpen(f.c_str(), "imagarch", 0, &r), 0);
  EXPECT_EQ(RecSelect(r, 0x494D4147u, "img", nullptr), 0);
  uint64_t size = 0;
  EXPECT_EQ(RecSize(r, &size), 0);
  EXPECT_EQ(size, 18u);
  XObjectRelease(r);
  StreamShutdown();
}

void ShutdownArm() { StreamShutdown(); }

// A whole life of the unit; raises 0x80000002 when the start-up failed.
void StartUseStop(void *path) {
  // Entered when a failure is raised further down; it is passed on so that the sweep sees the run
  // as failed.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Start-up reports failure by returning 0, which is turned into a raised error here.
  if (!StreamStartup())
    CkptRecover(KXe_OUTOFMEMORY);
  // Armed only once start-up has succeeded, so a failed start is not followed by an unmatched
  // shut-down. No other line here stops the unit, so the armed call must also run when the
  // function ends normally.
  CkptArm0(1, ShutdownArm);
  ManagedStore *m = ManagedStoreLookup((const char *)path, "imagarch");
  RecordStore s = ManagedStoreOpen(m, RECSTORE_WRITE);
  KxResult r = RecSelect(s, 1, "x", nullptr);
  // Only negative results are errors; 0 and 1 both mean that the record is selected.
  if (r < 0)
    CkptRecover(r);
  CkptEnd();
}

TEST(StreamStartup, AFailedFirstStartIsUndoneAndRetried) {
  ScratchDir dir("strmunit");
  std::string f = dir.Path("sweep.isis");
  // Every failing run must leave the unit stopped with nothing allocated, so
  // that the next run's start-up is a first one again.
  EXPECT_GT(SweepAllocationFailures(StartUseStop, (void *)f.c_str()), 20);
  EXPECT_EQ(ManagedStoreLookup(f.c_str(), "imagarch"), nullptr);
}

}  // namespace
