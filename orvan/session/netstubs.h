/*
** The entries of the absent network render layer and the render driver's
** hooks, with their fixed answers (orvan/stubs.h has the exported ones);
** while a test's network layer is set (OrvanSetNetworkForTest) the network
** entries of the slave pass, NetCachePath and NetComposeSharedPath answer
** from it.  Hidden inside the library.
*/
#ifndef ORVAN_NETSTUBS_H
#define ORVAN_NETSTUBS_H

#include <stdint.h>

#include <brevik/ckpt.h>

int32_t NetSlaveIsReady(void);      /* 0 */
int32_t NetRenderByFrames(void);    /* 0 */
int32_t NetHasSlaves(void);         /* 0 */
int32_t NetSlavesOnly(void);        /* 0 */
int32_t NetByFramesRequested(void); /* 0 */
int32_t NetPassUsesNetwork(void);   /* 0 */
int32_t NetRegionFromFile(void);    /* 0 */
int32_t NetSkipIrradiance(void);    /* 0 */
int32_t NetSlaveStep(void);         /* 0 */
const char *NetIrradianceFile(void); /* null */
int32_t NetBucketCount(void);       /* 0: no bucket is assigned */
void NetBucketAt(int32_t index, int32_t *column, int32_t *row); /* nothing */
void NetStageBucket(int32_t index, int32_t column, int32_t row); /* nothing */
KxResult NetSlaveProgress(const float *fractions, int32_t count); /* 0x80000001 */
void *NetPendingSource(void);       /* null */
int32_t NetPendingState(void);      /* -1 */
int32_t RenderStubZeroA(void);      /* 0 */
int32_t RenderStubZeroB(void);      /* 0 */
int32_t RenderStubZeroC(void);      /* 0 */
int32_t RenderStubZeroD(void);      /* 0 */
int32_t NetFinishPass(void);        /* 1 */
void RenderTracePrintf(const char *format, ...); /* nothing */
void NetTracePrintf(const char *format, ...);    /* nothing */
void RenderStubVoidA(void);         /* nothing */
void RenderStubVoidB(void);         /* nothing */
int32_t RenderServiceStartHook(void); /* 1 */
void RenderServiceStopHook(void);   /* nothing */
/* The other driver hooks: job start, frame start, clean-up, pass end, slaves
** released, settings sent; nothing. */
void RenderHookJobStart(void);
void RenderHookFrameStart(void);
void RenderHookCleanup(void);
void RenderHookPassEnd(void);
void RenderHookSlavesReleased(void);
void RenderHookSettingsSent(void);

#endif
