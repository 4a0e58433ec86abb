/*
** The sample vectors' test module (vecpackets.c): packets defined and used
** by plug-in code in C against the public headers only.  Its packets live
** in the category "vtest" (and "test.late" in "sample"):
**   "test.plain"    VecTestPlain with every callback (counting calls)
**   "test.bytes"    13 bytes, no descriptor table
**   "test.object"   an object packet of "test.objpkt" objects
**   "test.old"      a foreign object (made by the module, not the object
**                   model) offering only the older packet interface
**   "test.failinit" 8 bytes whose init reports failure
**   "test.wrongcat" tagged with another category; "test.notag" untagged
**   "test.late"     8 bytes in "sample" (VecTestDefineLate), a packet of
**                   another unit looked up after start-up
*/
#ifndef TALMOR_TESTS_VECPACKETS_H
#define TALMOR_TESTS_VECPACKETS_H

#include <stdint.h>

#include <talmor/svec.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VECTEST_CATEGORY "vtest"

/* "test.plain": init sets value to 7s and serial to the init count. */
typedef struct VecTestPlain {
  float value[3];
  int32_t serial;   /* blend stores the mode here */
  double weight;
} VecTestPlain;

/* Calls of the packets' callbacks and live "test.objpkt" objects. */
typedef struct VecTestCounts {
  int32_t inits, resets, copies, frees, blends, inverts;
  int32_t oldInits, oldCopies, oldBlends, oldInverts, oldLive;
  int32_t liveObjects;
} VecTestCounts;
extern VecTestCounts gVecTest;

/* Size of "test.old" and the byte its init writes. */
#define VECTEST_OLD_SIZE 20
#define VECTEST_OLD_FILL 0x5A

/* The interface of "test.objpkt": slot 3 int32_t (self): the value. */
#define VECTEST_OBJ_IID_TEXT "5C0A3D52-8E61-4F1B-9A77-2B9E4C1D0E01"
typedef int32_t (*VecTestValueMethod)(XObject self);

/* Defines the object type and the packets (after SVecStartup); 1 on success. */
int32_t VecTestDefine(void);
void VecTestDefineLate(void);

/* A new "test.objpkt" object holding value (one reference); its value, -1 for the shared one. */
XObject VecTestNewObject(int32_t value);
int32_t VecTestObjectValue(XObject object);

/* What a plug-in sees through the packet service of "global". */
typedef struct VecTestServiceReport {
  KxResult lookupCode, missingCode, nameCode, rangeCode, allocCode, addCode, addMissingCode;
  int32_t index;            /* of "test.plain" */
  const char *name;         /* of that index */
  int32_t typeTest;         /* the type's flags of "test.plain" (vectorType slot 4) */
  int32_t typeCount;        /* entries of the type (slot 5, all) */
  int32_t byIndex;          /* slot 6 at position 0 */
  uint32_t byIndexFlags;
  const char *category;     /* slot 3 */
} VecTestServiceReport;
/* Looks "test.plain" up, names it, makes a "vtest" type and adds it with flags 3. */
VecTestServiceReport VecTestService(void);

/* What a plug-in does through a "vec.stack" object: writes value into the
** first float of "test.plain" at level 0, pushes, writes value + 1, reads
** it back, pops and reads again. */
typedef struct VecTestStackReport {
  KxResult writeCode, pushCode, popCode, popLowCode, badIndexCode;
  float atLevel1, afterPop;
  void *viaService;         /* the packet service's address of the packet */
  void *viaSlot3;           /* the object's own slot 3 */
} VecTestStackReport;
VecTestStackReport VecTestStack(XObject stackObject, int32_t plainIndex, float value);

#ifdef __cplusplus
}
#endif

#endif
