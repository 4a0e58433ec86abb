/*
** The file layer's shared state between its source files (unit afile).
** Not exported.
*/
#ifndef BREVIK_AFILE_AFILESTATE_H
#define BREVIK_AFILE_AFILESTATE_H

#include <stdint.h>

#include "brevik/afile.h"
#include "brevik/fileref.h"
#include "brevik/guid.h"

/* The unit's name in failed-check lines. */
#define AFILE_UNIT "afile"

/* Interface identifiers of the file layer. */
extern const GUID kAFileVDevIID;
extern const GUID kAFileRefIID;
extern const GUID kAFileRedirectIID;
extern const GUID kAFileVisitorIID;

/* 1 between the first NFileStartup and the last NFileShutdown. */
int32_t NFileStarted(void);

/* paths.cpp: adds the two built-in alias clients (system paths at 0, user
** aliases at 100).  Raises. */
void PathAliasStartup(void);

/* paths.cpp: empties the alias client and user alias lists. */
void PathAliasShutdown(void);

/* paths.cpp: 0 when match is one of the file layer's own lookups and name
** is not the name it looks for, so a client need not compute that alias's
** folder; 1 otherwise. */
int32_t PathAliasMayMatch(PathAliasMatchFunc match, void *data, const char *name);

/* paths.cpp: the folder of the alias that begins path (its name's length
** through nameLength, which may be null), or null.  Raises what a client
** raises. */
const char *PathAliasLeading(const char *path, size_t *nameLength);

/* paths.cpp: calls match(data, name, folder) for every alias that the
** clients of priority 999 or less offer with flag, in list order, until
** match gives non-null (that result is returned).  Raises. */
const char *PathAliasOfferAll(PathAliasMatchFunc match, void *data, int32_t flag);

/* syspath.cpp: the system-path alias client's resolver. */
const char *SystemPathAliasResolve(PathAliasMatchFunc match, void *data, int32_t flag);

/* syspath.cpp: frees the stored value of every system path. */
void SystemPathFreeAll(void);

/* fileref.cpp: defines "fileDev" and "exFileRef" (once per object
** model) and makes the device lock; FileRefLayerShutdown destroys the
** device list, the extraction record and the lock.  Raise. */
void FileRefLayerStartup(int32_t defineTypes);
void FileRefLayerShutdown(void);

/* fileref.cpp: the work of NFileInitServers. */
void FileRefInitServers(void);

/* fileref.cpp: one more reference on ref; returns ref. */
FileRef *FileRefAddRef(FileRef *ref);

/* fileref.cpp: a new "exFileRef" object holding ref's reference (which
** passes to the object, also when the allocation raises). */
XObject FileRefObjectCreate(FileRef *ref);

/* filescan.cpp: the scan port and queue with its worker; the shut-down
** withdraws the queued jobs, waits for the running one, then drops the port.
** Startup raises. */
void FileScanStartup(void);
void FileScanShutdown(void);

/* search.cpp: the search path stack, redirections, redirect folders and
** skip list; defines "file.red" when defineTypes is set.  Startup raises. */
void SearchStartup(int32_t defineTypes);
void SearchShutdown(void);

/* search.cpp: a new redirect object ("file.red") with empty lists. */
XObject RedirectCreate(void);

/* filesvc.cpp: adds the two file services to "global". */
void FileServiceDefine(void);

#endif
