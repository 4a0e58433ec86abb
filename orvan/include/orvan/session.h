/*
** The engine session (library orvan1804, unit session).
**
** A program starts the engine once with orvan_Startup, handing it its
** application client (orvan/appclient.h), and ends it with orvan_Shutdown.
** In between the 24-entry start-up table has started the foundation
** library, the scene and render core, the channel-modifier library and the
** runtime's render service.  One session per process at a time, started and
** ended on the thread that becomes the engine's main thread.
*/
#ifndef ORVAN_SESSION_H
#define ORVAN_SESSION_H

#include <stdint.h>

#include <brevik/cline.h>
#include <brevik/xcom.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

/* Number of entries of the start-up table (the end marker not counted). */
#define ORVAN_STARTUP_ENTRIES 25

/*
** orvan_Startup: starts the engine for client (any component object that
** offers IKxApplicationClient) and returns the session's "global" object
** (guidservice interface, one reference for the caller), or null when the
** start-up failed.  Unless bit 0x100 of features is set the calling thread's
** checkpoint block is created here and the debug level set to 2.
** Failures: a client without the interface, a failing AppName, a failing
** start-up entry or global object, an allocation that failed anywhere in
** the start (0x80000002, also where an entry absorbed it): what was started
** is stopped again and null returned.  Nothing stays armed.  A second call while a session runs
** returns null and changes nothing.
*/
ORVAN_API XObject orvan_Startup(XObject client, uint32_t features);

/*
** orvan_Shutdown: ends the session: detaches the global object, stops the
** start-up table last entry first, stops the system facts and, unless the
** client's feature word has bit 0x100, runs the global clean-up.  Without a
** running session (never started, or the start-up failed) it does nothing.
** Returns 0.
*/
ORVAN_API int32_t orvan_Shutdown(void);

/* OrvanStartupResult: the failure code of the last orvan_Startup (a failing
** entry gives 0x85300000 plus its code), 0 after a success. */
ORVAN_API KxResult OrvanStartupResult(void);

/*
** OrvanApplyOptions: applies the engine's option table (":config" keeps the
** configuration folder, ":path" sets one system path, name=folder) to the
** option words of the command-line store not consumed yet.  The folder an
** earlier command line kept is forgotten first.
*/
ORVAN_API void OrvanApplyOptions(void);

/*
** OrvanEntryEnabled: the enabled flag (1 or 0) that entry selection gives an
** entry of requirement word w under runtime flag word runtime in the mode
** given (headless, clientUI non-zero or both 0 for the default mode).
*/
ORVAN_API int32_t OrvanEntryEnabled(int32_t w, uint32_t runtime, int32_t headless,
                                    int32_t clientUI);

/*
** Test hooks.  OrvanSetStartupTraceForTest: from now on entry failEntry (-1
** for none) answers 0 from its start without starting anything, and trace
** (may be null) is told every entry started (stop 0) or stopped (stop 1).
** OrvanConfigFolder: the folder the ":config" option gave, or null.
*/
typedef void (*OrvanTraceFunc)(int32_t entry, int32_t stop);
ORVAN_API void OrvanSetStartupTraceForTest(int32_t failEntry, OrvanTraceFunc trace);
ORVAN_API const char *OrvanConfigFolder(void);

/*
** Test hook: a network layer in place of the fixed answers of this
** runtime's absent one, for the network slave pass and the bucket files of
** a slave.  bucketCount: the buckets assigned to this slave; bucketAt
** (index): the assigned bucket's grid column and row; progress (done
** fractions, worker count): a slave's progress report, its answer that of
** the report; stage (index, column, row): a bucket whose file the slave
** wrote, handed back with the index bucketAt gave it (a bucket left
** unwritten by a failure or an abort is not);
** irradianceFile: the irradiance file the master shares, or null.  The
** shared folder of network slot n is "<sharedRoot>/Slot%04d" and the
** network cache folder cacheFolder (either may be null: none).  Null
** restores the fixed answers.  Caller-owned; set it only while no render
** runs.
*/
typedef struct OrvanNetworkForTest {
  void *data;
  int32_t (*bucketCount)(void *data);
  void (*bucketAt)(void *data, int32_t index, int32_t *column, int32_t *row);
  KxResult (*progress)(void *data, const float *fractions, int32_t count);
  void (*stage)(void *data, int32_t index, int32_t column, int32_t row);
  const char *irradianceFile;
  const char *sharedRoot;
  const char *cacheFolder;
} OrvanNetworkForTest;
ORVAN_API void OrvanSetNetworkForTest(const OrvanNetworkForTest *network);

ORVAN_END_DECLS

#endif
