/*
** Fuzzing harness: the block stream readers (harnesses blkbin, blktext and
** blkxml, built from this file with FUZZ_BLOCK_FORM set to the form code).
** The input is a read plan and the stream (fuzz.h); the plan steers which
** blocks are entered and how their contents are read.
*/
#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzReadBlocks(data, size, FUZZ_BLOCK_FORM);
  return 0;
}
