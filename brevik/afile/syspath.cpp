/*
** System paths (unit afile).
**
** Minimal version: the table of indexes and names, the stored values and
** settings keys, and the resolution order value / content base / "ORVAN_"
** variable / platform default.  The file services' own work completes it
** with the derived defaults, the application path callback, the creation
** of missing folders and the shut-down that frees the stored values.
*/
#include "brevik/syspath.h"

#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/opalpath.h"
#include "afile/afilestate.h"

/* Names by index; 4 has none. */
static const char *const systemPathNames[SYSPATH_COUNT] = {
    "exename", "program",  "project", "temp",     NULL,       "help",       "module",
    "resource", "prefs",   "user",    "content",  "asset",    "configs",    "scripts",
    "documents", "kits",   "userkits", "sample",  "logs",     "cloudcache", "usercontent",
};

/* Process-wide state: the resolved or set folder and the settings key. */
static char *pathValue[SYSPATH_COUNT];
static char *pathKey[SYSPATH_COUNT];

static int InTable(SystemPath index)
{
    return index >= 0 && index < SYSPATH_COUNT && systemPathNames[index] != NULL;
}

/* The indexes a caller may set: the named ones from temp on. */
static int Settable(SystemPath index)
{
    return index >= SYSPATH_TEMP && InTable(index);
}

const char *FileSystemPathName(SystemPath index)
{
    return InTable(index) ? systemPathNames[index] : NULL;
}

/*
** The value of "ORVAN_" followed by the index's name in upper case, or
** null when the variable is unset or empty.
*/
static const char *OverrideVariable(SystemPath index)
{
    char name[32] = "ORVAN_";
    size_t at = strlen(name);
    for (const char *c = systemPathNames[index]; *c && at + 1 < sizeof name; c++) {
        name[at++] = (*c >= 'a' && *c <= 'z') ? (char)(*c - 'a' + 'A') : *c;
    }
    name[at] = 0;
    const char *value = OPAL_EnvVar(name);
    return (value && *value) ? value : NULL;
}

const char *FileSystemPath(SystemPath index)
{
    if (!InTable(index)) return NULL;
    if (pathValue[index]) return pathValue[index];
    if (index == SYSPATH_PROJECT) return NULL;

    const char *found = NULL;
    int knownEmpty = 0; /* a content base that is set, but to nothing */
    if (index == SYSPATH_CONTENT) {
        found = GetOSContentPathBase();
        if (found && !*found) {
            found = NULL;
            knownEmpty = 1;
        }
    }
    if (!found && !knownEmpty && index != SYSPATH_EXENAME && index != SYSPATH_PROGRAM) {
        found = OverrideVariable(index);
    }
    if (!found) {
        found = OPAL_FileSysPath(index);
        if (found && !*found) found = NULL;
    }
    if (!found) return NULL;

    pathValue[index] = StringCopy(found);
    return pathValue[index];
}

void FileSetSystemPath(SystemPath index, const char *folder)
{
    if (!Settable(index)) return;
    if (!folder || !*folder) {
        StringFree(pathValue[index]);
        pathValue[index] = NULL;
        return;
    }
    if (folder[0] != '/' || FileTestType(folder) != 2) {
        DBprintf("Unable to set system path %d to {%s}\n", (int)index, folder);
        return;
    }
    char *copy = StringCopy(folder);
    if (!copy) return;
    StringFree(pathValue[index]);
    pathValue[index] = copy;
}

void FileSetRegistryKey(SystemPath index, const char *key)
{
    if (!Settable(index)) return;
    char *copy = NULL;
    if (key) {
        copy = StringCopy(key);
        if (!copy) return;
    }
    StringFree(pathKey[index]);
    pathKey[index] = copy;
}

const char *FileGetRegistryKey(SystemPath index)
{
    return InTable(index) ? pathKey[index] : NULL;
}

/* 1 for the indexes the system-path alias client offers under a flag. */
static int CanBeAliased(SystemPath index)
{
    return index == SYSPATH_PROGRAM || Settable(index);
}

const char *SystemPathAliasResolve(PathAliasMatchFunc match, void *data, int32_t flag)
{
    for (SystemPath i = 0; i < SYSPATH_COUNT; i++) {
        if (!InTable(i) || (flag && !CanBeAliased(i))) continue;
        /* Only the wanted folder is computed: another one may fail. */
        if (!PathAliasMayMatch(match, data, systemPathNames[i])) continue;
        const char *found = match(data, systemPathNames[i], FileSystemPath(i));
        if (found) return found;
    }
    return NULL;
}

void SystemPathFreeAll(void)
{
    for (int i = 0; i < SYSPATH_COUNT; i++) {
        StringFree(pathValue[i]);
        pathValue[i] = NULL;
    }
}
