/*
** Fixed-answer operations of the render-only runtime (library orvan1804,
** unit session).
**
** This edition has no user interface, no message tables and no network
** render layer; the render core and the render driver still call what an
** interactive engine offers, and get these answers.  None raises or arms
** anything; all may be called from any thread, except MsgObjectAllocate
** (the main thread, as object types are defined on it).
*/
#ifndef ORVAN_STUBS_H
#define ORVAN_STUBS_H

#include <stdint.h>

#include <brevik/dstring.h>
#include <brevik/xcom.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

/* AGLLazyDelFlushQueue, AGLTexImageDestroy, CompReleaseMonitor: nothing. */
ORVAN_API void AGLLazyDelFlushQueue(void);
ORVAN_API void AGLTexImageDestroy(void *image);
ORVAN_API void CompReleaseMonitor(void *monitor);

/* BackdropItemGetSizes: writes 0 and four zero vectors (when given); 0. */
ORVAN_API int32_t BackdropItemGetSizes(void *item, int32_t *value, double a[3], double b[3],
                                       double c[3], double d[3]);

/* CmdSysIsGlobalInteractionOK: 0, user interaction is never allowed. */
ORVAN_API int32_t CmdSysIsGlobalInteractionOK(void);

/* CompStandardDialog: 0; CompStandardMessageCompose: 0x80000001;
** CompStandardMonitor_Real: null.  Nothing is shown. */
ORVAN_API int32_t CompStandardDialog(uint32_t flags, const char *a, const char *b, const char *c);
ORVAN_API KxResult CompStandardMessageCompose(const char *key, uint32_t flags, KxResult code,
                                              const char *table);
ORVAN_API void *CompStandardMonitor_Real(void *any);

/* DispColorRGB: red 255, green 255, blue 0 for every index (each out may be
** null); 1. */
ORVAN_API int32_t DispColorRGB(int32_t index, int32_t *red, int32_t *green, int32_t *blue);

/* KxResultMsg, MessageDictLookup, MessageLookup: null (no texts). */
ORVAN_API const char *KxResultMsg(KxResult code);
ORVAN_API const char *MessageDictLookup(const char *table, const char *key);
ORVAN_API const char *MessageLookup(const char *table, int32_t index);

/* MsgComposeDS: the string is left as it was; 0. */
ORVAN_API KxResult MsgComposeDS(DString *ds, XObject message, const void *arguments);

/* MsgObjectAllocate: a new "message.stub" object (orvan/message.h, one
** reference) and the shared code reset to 0; null on failure. */
ORVAN_API XObject MsgObjectAllocate(void);

/* NetCachePath, NetComposeSharedPath: null (no network paths; a test's network
   layer, OrvanSetNetworkForTest, gives them). */
ORVAN_API const char *NetCachePath(void *any);
ORVAN_API const char *NetComposeSharedPath(char *buffer, int32_t slot, int32_t size);

/* RenderViewGamma, RenderViewGammaInverse: 1.0.  SelTime: 0.0. */
ORVAN_API double RenderViewGamma(void);
ORVAN_API double RenderViewGammaInverse(void);
ORVAN_API double SelTime(void);

ORVAN_END_DECLS

#endif
