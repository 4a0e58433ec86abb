/*
** The renderstats interface of statistics objects, slot by slot (the slot
** numbers are the render core's, talmor/rndjob.h).  The runtime's own
** object type "renderstats.internal" offers it: an ordered list of passes,
** each an ordered list of value objects (usually attribute objects with the
** statistics of one pass), one reference held on each value.
*/
#ifndef ORVAN_RENDERSTATS_H
#define ORVAN_RENDERSTATS_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/xcom.h>
#include <talmor/rndjob.h>

#include "orvan/appclient.h"

/* Index outside the passes or values; a pass (or the object) without values. */
#define RENDERSTATSe_RANGE ((KxResult)0x80000015u)
#define RENDERSTATSe_EMPTY ((KxResult)0x80000017u)

typedef struct RenderStatsMethods {
  XCOMQueryFunc query;
  XCOMAddRefFunc addRef;
  XCOMReleaseFunc release;
  /* 0 and the number of passes. */
  KxResult (*PassCount)(XObject self, int32_t *count);
  /* 0 and the pass's value count; 0x80000015 and 0 out of range. */
  KxResult (*ValueCount)(XObject self, int32_t pass, int32_t *count);
  /* 0 and the value with one more reference; 0x80000015 and null out of range. */
  KxResult (*ValueByIndex)(XObject self, int32_t pass, int32_t index, XObject *value);
  /* 0 and the pass's last value; 0x80000015 out of range, 0x80000017 empty. */
  KxResult (*LastValueOfPass)(XObject self, int32_t pass, XObject *value);
  /* 0 and the last pass's last value; 0x80000017 without one. */
  KxResult (*LastValue)(XObject self, XObject *value);
} RenderStatsMethods;

ORVAN_SLOT(RenderStatsMethods, PassCount, RENDERSTATS_SLOT_FRAMECOUNT);
ORVAN_SLOT(RenderStatsMethods, ValueCount, RENDERSTATS_SLOT_PASSCOUNT);
ORVAN_SLOT(RenderStatsMethods, ValueByIndex, RENDERSTATS_SLOT_PASS);
ORVAN_SLOT(RenderStatsMethods, LastValueOfPass, RENDERSTATS_SLOT_LASTPASS);
ORVAN_SLOT(RenderStatsMethods, LastValue, RENDERSTATS_SLOT_LAST);

#endif
