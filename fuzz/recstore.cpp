/*
** Fuzzing harness: the record store file reader.  The input is the file
** itself.  A store that opens is walked whole: every record's code, name,
** size and data, and the data of each as a binary block stream.  Then the
** store is opened for update, changed (a record deleted, one added with
** data, one resized) and opened again: what the store wrote must open.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/recstore.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

char gPath[512];
const GUID *gReadIID;

void ReleaseObject(void *object) { XObjectRelease(static_cast<XObject>(object)); }

void Check(KxResult r) {
  if (r < 0)
    CkptRecover(r);
}

/* Records one input may visit. */
int gBudget;

/* The record's data as a block stream: data that are no block stream fail
** that read only, not the walk of the store. */
void ReadRecordBlocks(RecordStore store) {
  BlkRead r = XObjectQuery(store, gReadIID);
  if (!r)
    return;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    if (code == KXe_OUTOFMEMORY)
      CkptRecover(code);
    return;
  }
  CkptArm1(1, ReleaseObject, r);
  const FuzzPlan plan = {nullptr, 0, nullptr, 0};
  FuzzWalkBlocks(r, &plan);
  CkptEnd();
}

void Walk(RecordStore store, RecBookmark *base, int depth) {
  static uint8_t buffer[1 << 16];
  int32_t n = 0;
  Check(RecCount(store, 0, &n, base));
  for (int32_t i = 0; i < n && gBudget-- > 0; i++) {
    Check(RecSelectChild(store, 0, i, base));
    uint32_t code;
    const char *name;
    Check(RecID(store, &code));
    Check(RecName(store, &name));
    if (strlen(name) > 0xFFFFFF)
      FuzzFail("an unterminated record name");
    uint64_t size;
    if (RecSize(store, &size) == 0) {
      Check(RecRead(store, buffer, 0, size < sizeof buffer ? size : sizeof buffer));
      if (RecRead(store, buffer, size, 1) >= 0)
        FuzzFail("a read past the end of a record's data");
      ReadRecordBlocks(store);
    }
    RecBookmark *here;
    Check(RecNewBookmark(store, &here));
    Check(RecMark(store, here));
    if (depth < 16)
      Walk(store, here, depth + 1);
  }
}

/* The store opened with flags, released when the caller's frame ends. */
RecordStore Open(int32_t flags) {
  RecordStore store = nullptr;
  RecordStoreOpen(gPath, RECSTORE_KIND_IMAGES, flags, &store);
  CkptArm1(1, ReleaseObject, store);
  return store;
}

/* Opens the store read-only, walks it and releases it. */
void OpenAndWalk(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RecordStore store = Open(0);
  gBudget = 2000;
  Walk(store, nullptr, 0);
  CkptEnd();
}

/* Changes the store: the first top-level record goes, two records get data. */
void Change(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RecordStore store = Open(RECSTORE_UPDATE);
  int32_t n = 0;
  Check(RecCount(store, 0, &n, nullptr));
  if (n > 0) {
    Check(RecSelectChild(store, 0, 0, nullptr));
    Check(RecDelete(store));
  }
  if (n > 1) {
    Check(RecSelectChild(store, 0, 0, nullptr));
    Check(RecSetSize(store, 37));
  }
  Check(RecSelect(store, 0x494D4147u, "fuzz", nullptr));
  Check(RecSetSize(store, 5));
  Check(RecWrite(store, "bytes", 0, 5));
  CkptEnd();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  gReadIID = GUIDLookup(BLKREAD_IID_TEXT);
  snprintf(gPath, sizeof gPath, "%s/store.isis", FuzzScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzWriteFile(gPath, data, size);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0; /* refused or failed reading: the store is not changed */
  }
  OpenAndWalk();
  Change();
  CkptEnd();
  /* What the store itself wrote must open and walk. */
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
    fprintf(stderr, "fuzz: reopening the changed store failed with %08x\n", (unsigned)code);
    FuzzFail("a store the library changed does not open again");
  }
  OpenAndWalk();
  CkptEnd();
  return 0;
}
