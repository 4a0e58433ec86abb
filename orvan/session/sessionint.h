/*
** Private state of the engine session, shared by its start-up entries.
*/
#ifndef ORVAN_SESSIONINT_H
#define ORVAN_SESSIONINT_H

#include <stdint.h>

#include <brevik/cline.h>
#include <brevik/xcom.h>

#include "orvan/appclient.h"
#include "orvan/session.h"

/* The process-wide session record (one session per process). */
typedef struct OrvanSession {
  XObject client;          /* IKxApplicationClient, one reference held */
  uint32_t debugFlags;     /* the client's DebugFlags */
  uint32_t runtimeFlags;   /* the client's RuntimeFlags */
  uint32_t featureFlags;   /* the client's FeatureFlags */
  const char *configFolder; /* the ":config" option's text, null by default */
  XObject global;          /* the session's "global" object */
  int32_t started;         /* 1 from a successful start-up to its shut-down */
  int32_t selected;        /* 1 once entry selection has run in this process */
  KxResult lastResult;     /* the failure code of the last start-up, 0 */
} OrvanSession;

extern OrvanSession gOrvan;

/* The client's method table. */
static inline const IKxApplicationClientMethods *OrvanClient(void) {
  return (const IKxApplicationClientMethods *)(const void *)gOrvan.client->methods;
}

/* The start-up table (25 entries and the end marker). */
extern BootstrapEntry gOrvanTable[ORVAN_STARTUP_ENTRIES + 1];

/* Entry selection over gOrvanTable, once per process. */
void Orvan_SelectEntries(void);

/* The system path check's fatal message ("System paths incorrect"). */
#define ORVAN_PANIC_PATHS "System paths incorrect"

#endif
