/*
** Fuzzing harness: stored frame pass files.  The input is the file of
** stored frame 0, pass 0, in the frame folder of an engine session; it is
** tested, described (pass and output information) and recalled into a new
** frame buffer, which is released again.  Whatever the file holds, each
** reader answers a code or a frame buffer of at most the file's size, never
** crashes, overruns or leaks, and leaves the file as it was.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <brevik/heap.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/rndr.h>

#include "client.h"
#include "fuzz.h"

namespace {

std::string gFile;

void Start(void) {
  FuzzStartup();
  const std::string scratch = FuzzScratchFolder();
  for (const char *name : {"USER", "PREFS", "CONFIGS", "SCRIPTS", "USERKITS", "CONTENT", "KITS",
                           "MODULE", "TEMP", "LOGS", "HELP", "DOCUMENTS", "ASSET", "SAMPLE",
                           "CLOUDCACHE", "USERCONTENT", "PROJECT", "RESOURCE"}) {
    const std::string folder = scratch + "/" + name;
    mkdir(folder.c_str(), 0700);
    setenv((std::string("ORVAN_") + name).c_str(), folder.c_str(), 1);
  }
  if (!orvan_Startup(KaleidoraClientObject(), 0x100))
    FuzzFail("the engine did not start");
  RenderSetFrameDir(scratch.c_str());
  DString path;
  DStringInit(&path);
  FrameStorePath(0, 0, &path);
  gFile = DStringString(&path);
  DStringFree(&path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  if (!started) {
    Start();
    started = true;
  }
  FILE *f = fopen(gFile.c_str(), "wb");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
    FuzzFail("the input file was not written");
  const RenderJobFuncs *funcs = RenderServiceFuncs();
  funcs->RSrv_FrameTestRecall(0, 0);
  char name[512];
  int32_t w = 0, h = 0, outputs = 0, mask = 0, eye = 0, composite = 0;
  funcs->RSrv_FramePassInfo(0, 0, name, &w, &h, &outputs, &mask, &eye, &composite);
  /* The information block: a count and up to 256 post-processing records. */
  const size_t blockBytes = sizeof(int64_t) + 257 * sizeof(RenderProcess);
  void *block = StdAlloc(blockBytes);
  funcs->RSrv_FramePassOutputInfo(0, 0, name, &w, &h, static_cast<RenderOutput *>(block));
  FreeHeap(block, blockBytes);
  XObject fb = nullptr;
  if (funcs->RSrv_FrameRecall(0, 0, nullptr, &fb) == 0) {
    XFrameBuffer *frame = XFrameBufferFromExport(fb);
    const RenderSettings *s = frame ? XFrameBufferRenderSettings(frame) : nullptr;
    if (!s || s->width < 4 || s->height < 4 || s->outputCount > 256)
      FuzzFail("a recalled frame buffer is out of its bounds");
    XObjectRelease(fb);
  }
  return 0;
}
