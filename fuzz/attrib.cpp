/*
** Fuzzing harness: the binary attribute record (AttribFromReadStrm), read
** from any bytes.  A record that reads is written, read back and written
** again twice: the records written from the second and third readings must
** be the same bytes, so a record this system wrote reads back unchanged.
** (The first writing may differ from the input: values are stored in their
** types, and a value such as an overflowing number is written as the type
** holds it.)
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/strm.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
void ReadDestroyArm(void *s) { StrmReadDestroy((StrmRead *)s); }
void WriteDestroyArm(void *s) { StrmWriteDestroy((StrmWrite *)s); }

/* The record of block written into a new memory stream, armed to be destroyed. */
StrmWrite *Write(XObject block) {
  StrmWrite *w = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  CkptArm1(1, WriteDestroyArm, w);
  AttribToWriteStrm(block, w);
  return w;
}

/* Reads a record from n bytes at data; the block (armed to be released) or null. */
XObject Read(const void *data, uint64_t n) {
  StrmRead *r = MemStrmReadCreate(data, n, MEMSTRM_MACHINE_ORDER);
  CkptArm1(1, ReadDestroyArm, r);
  XObject block = AttribFromReadStrm(r);
  if (block)
    CkptArm1(1, ReleaseArm, block);
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!ExoTypeStartup())
    FuzzFail("the value types did not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzStartup();
  static int started = ExoTypeStartup();
  (void)started;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  XObject block = Read(data, size);
  if (block) {
    StrmWrite *w = Write(block);
    StrmWrite *first = nullptr, *second = nullptr;
    for (int pass = 0; pass < 2; pass++) {
      XObject again = Read(w->data, w->size);
      if (!again)
        FuzzFail("a record written from a read record does not read");
      w = Write(again);
      (pass ? second : first) = w;
    }
    if (second->size != first->size || (first->size && memcmp(first->data, second->data, (size_t)first->size)))
      FuzzFail("a record read back writes different bytes");
  }
  CkptEnd();
  return 0;
}
