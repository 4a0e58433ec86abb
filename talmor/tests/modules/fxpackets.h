/*
** The packet effects' test module (fxpackets.c): "packetEffect" servers of
** a plug-in, written in C against the public headers only, whose effects
** keep their values in the plug-in's own "sample" packet FXTEST_PACKET.
** The servers, in server order (by name):
**   "fx0.noalloc"  its factory makes nothing
**   "fx0.noifc"    tagged "scene"; its objects lack the "packetEffect" interface
**   "fx1.surface"  tagged "surface": 0 "fx.shared" (0x30, FxTestSharedTypeName),
**                  1 "fx.failing" (0x30, "float"), 2 an empty name
**   "fx2.scene"    tagged "scene": 0 "fx.shared" (0x31, "distance"),
**                  1 "fx.sceneColor" (0x31, "angle"), 2 "diffColor" (0x30, "float")
**   "fx3.orphan"   tagged "surface": 0 "fx.orphan" (0x30, "float") over the
**                  packet FXTEST_MISSING, which nobody defines
** The objects are the module's own (not made by the object model), each
** with its reference count; their queries hand out the object itself.
*/
#ifndef TALMOR_TESTS_FXPACKETS_H
#define TALMOR_TESTS_FXPACKETS_H

#include <stdint.h>

#include <talmor/svec.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FXTEST_PACKET "fxtest.pkt"
#define FXTEST_MISSING "fxtest.missing"

/* The custom packet. */
typedef struct FxTestPacket {
  float value[3];
  int32_t serial; /* of the last Get or Set that reached it */
} FxTestPacket;

/* What the servers' objects saw. */
typedef struct FxTestCounts {
  int32_t live;      /* objects not yet released */
  int32_t calls;     /* Get and Set calls, the serial of the last one */
  int32_t lastServer, lastIndex;
  void *lastItem;
} FxTestCounts;
extern FxTestCounts gFxTest;

/* The very text "fx1.surface" gives as the value type of "fx.shared". */
extern const char FxTestSharedTypeName[];

/*
** Defines the packet and registers the servers (after SVecStartup, before
** the configuration's enable); 1 on success.
** "fx.shared" of "fx1.surface": Get gives value[0], Set stores it.  Of
** "fx2.scene": Get gives value[0] + 100.  "fx.failing": both answer 0.
** "fx.sceneColor": the three floats, both ways.  Each call that succeeds
** sets the packet's serial.
*/
int32_t FxTestDefine(void);

#ifdef __cplusplus
}
#endif

#endif
