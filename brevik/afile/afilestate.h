/*
** The file layer's shared state between its source files (unit afile).
** Not exported.
*/
#ifndef BREVIK_AFILE_AFILESTATE_H
#define BREVIK_AFILE_AFILESTATE_H

#include <stdint.h>

#include "brevik/afile.h"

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

/* syspath.cpp: the system-path alias client's resolver. */
const char *SystemPathAliasResolve(PathAliasMatchFunc match, void *data, int32_t flag);

/* syspath.cpp: frees the stored value of every system path. */
void SystemPathFreeAll(void);

#endif
