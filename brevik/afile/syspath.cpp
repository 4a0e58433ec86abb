/*
** System paths (unit afile).
**
** The table of indexes and names, the stored values and settings keys, the
** application path callback, and the resolution of a folder from, in order,
** the stored value, the content base (index 10), the "ORVAN_" variable, the
** application path callback, the platform default and the derived default;
** the folders that are the user's own are created when missing.
*/
#include "brevik/syspath.h"

#include <string.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/opalpath.h"
#include "brevik/texthint.h"
#include "afile/afilestate.h"
#include "parlo/lang.h"

/* The table in its row order; index 4 has no row. */
static const TextHint systemPathTable[] = {
    {SYSPATH_PROGRAM, "program"},   {SYSPATH_EXENAME, "exename"},
    {SYSPATH_PROJECT, "project"},   {SYSPATH_TEMP, "temp"},
    {SYSPATH_RESOURCE, "resource"}, {SYSPATH_MODULE, "module"},
    {SYSPATH_PREFS, "prefs"},       {SYSPATH_HELP, "help"},
    {SYSPATH_USER, "user"},         {SYSPATH_CONTENT, "content"},
    {SYSPATH_ASSET, "asset"},       {SYSPATH_CONFIGS, "configs"},
    {SYSPATH_SCRIPTS, "scripts"},   {SYSPATH_DOCUMENTS, "documents"},
    {SYSPATH_KITS, "kits"},         {SYSPATH_USERKITS, "userkits"},
    {SYSPATH_SAMPLE, "sample"},     {SYSPATH_LOGS, "logs"},
    {SYSPATH_CLOUDCACHE, "cloudcache"}, {SYSPATH_USERCONTENT, "usercontent"},
    {-1, NULL},
};

#define TABLE_ROWS ((int32_t)(sizeof systemPathTable / sizeof systemPathTable[0]) - 1)

/* Process-wide state: the resolved or set folder and the settings key. */
static char *pathValue[SYSPATH_COUNT];
static char *pathKey[SYSPATH_COUNT];
static FileAppPathFunc appPaths;

/* Set while an index is being computed, so a source that asks for the same
** index again (through an alias, say) gets none instead of recursing. */
static int computing[SYSPATH_COUNT];

static int InTable(SystemPath index)
{
    return index >= 0 && index < SYSPATH_COUNT && index != 4;
}

const char *FileSystemPathName(SystemPath index)
{
    return InTable(index) ? TextHintFind(index, systemPathTable) : NULL;
}

SystemPath FileSystemPathIndex(const char *name)
{
    return name ? TextHintDecode(name, systemPathTable) : -1;
}

int32_t FileSystemPathCount(void)
{
    return TABLE_ROWS;
}

SystemPath FileSystemPathByIndex(int32_t row)
{
    return (row >= 0 && row < TABLE_ROWS) ? systemPathTable[row].value : -1;
}

int32_t FileSystemPathCanBeReset(SystemPath index)
{
    return index >= SYSPATH_TEMP && InTable(index);
}

int32_t FileSystemPathCanBeAliased(SystemPath index)
{
    return index == SYSPATH_PROGRAM || FileSystemPathCanBeReset(index);
}

/*
** The value of "ORVAN_" followed by the index's name in upper case, or
** null when the variable is unset or empty.
*/
static const char *OverrideVariable(SystemPath index)
{
    char name[32] = "ORVAN_";
    size_t at = strlen(name);
    for (const char *c = FileSystemPathName(index); *c && at + 1 < sizeof name; c++) {
        name[at++] = (*c >= 'a' && *c <= 'z') ? (char)(*c - 'a' + 'A') : *c;
    }
    name[at] = 0;
    const char *value = OPAL_EnvVar(name);
    return (value && *value) ? value : NULL;
}

/* name below the folder of base into out; null when base has none.  A
** composition that fails raises 0x80000000. */
static const char *Below(SystemPath base, const char *name, DString *out)
{
    const char *folder = FileSystemPath(base);
    if (!folder) return NULL;
    if (FilePathComposeDS(out, name, folder) < 0) CkptRecover(KXe_FAILED);
    return DStringString(out);
}

/* The default of the table that other system paths give, or null.  out is
** scratch.  Raises. */
static const char *DerivedDefault(SystemPath index, DString *out)
{
    switch (index) {
    case SYSPATH_PROGRAM: {
        const char *exe = FileSystemPath(SYSPATH_EXENAME);
        if (!exe) return NULL;
        FileParseNameDS(exe, NULL, out);
        return DStringString(out);
    }
    case SYSPATH_HELP: return Below(SYSPATH_PROGRAM, "help", out);
    case SYSPATH_MODULE: return Below(SYSPATH_PROGRAM, "extra", out);
    case SYSPATH_RESOURCE: return Below(SYSPATH_PROGRAM, "resrc", out);
    case SYSPATH_PREFS:
    case SYSPATH_LOGS: return FileSystemPath(SYSPATH_USER);
    case SYSPATH_ASSET: return Below(SYSPATH_CONTENT, "Assets", out);
    case SYSPATH_CONFIGS: return Below(SYSPATH_USER, ParloSpecial(PARLO_SPECIAL_CONFIGS), out);
    case SYSPATH_SCRIPTS: return Below(SYSPATH_USER, ParloSpecial(PARLO_SPECIAL_SCRIPTS), out);
    case SYSPATH_DOCUMENTS: return FileSystemPath(SYSPATH_CONTENT);
    case SYSPATH_KITS: return Below(SYSPATH_CONTENT, "Kits", out);
    case SYSPATH_USERKITS: return Below(SYSPATH_USER, ParloSpecial(PARLO_SPECIAL_KITS), out);
    case SYSPATH_SAMPLE: return Below(SYSPATH_CONTENT, "Samples", out);
    case SYSPATH_CLOUDCACHE: return Below(SYSPATH_TEMP, "CloudCacheAssets", out);
    case SYSPATH_USERCONTENT: return Below(SYSPATH_DOCUMENTS, "Tavi Content", out);
    default: return NULL;
    }
}

/* 1 for the folders that are made when their computed value names none. */
static int MadeWhenMissing(SystemPath index)
{
    switch (index) {
    case SYSPATH_TEMP:
    case SYSPATH_PREFS:
    case SYSPATH_USER:
    case SYSPATH_CONFIGS:
    case SYSPATH_SCRIPTS:
    case SYSPATH_DOCUMENTS:
    case SYSPATH_USERKITS:
    case SYSPATH_LOGS: return 1;
    default: return 0;
    }
}

static void EndComputing(int32_t index)
{
    computing[index] = 0;
}

/* The first answer of the sources after the stored value, or null; scratch
** and derived hold the texts it may point into.  Raises. */
static const char *Resolve(SystemPath index, DString *scratch, DString *derived)
{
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
    if (!found && appPaths) {
        found = appPaths(index, scratch);
        if (found && !*found) found = NULL;
    }
    if (!found) {
        found = OPAL_FileSysPath(index);
        if (found && !*found) found = NULL;
    }
    if (!found) {
        found = DerivedDefault(index, derived);
        if (found && !*found) found = NULL;
    }
    return found;
}

const char *FileSystemPath(SystemPath index)
{
    if (!InTable(index)) return NULL;
    if (pathValue[index]) return pathValue[index];
    if (index == SYSPATH_PROJECT || computing[index]) return NULL;

    DString scratch, derived;
    DStringInit(&scratch);
    DStringInit(&derived);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
    }
    CkptArm1(1, DStringFreeArm, &scratch);
    CkptArm1(1, DStringFreeArm, &derived);
    computing[index] = 1;
    CkptArm1I(1, EndComputing, index);
    const char *found = Resolve(index, &scratch, &derived);
    /* A source may have stored a value meanwhile (FileSetSystemPath from
    ** the callback): the answer of this computation replaces it. */
    if (found) StringSwap(&pathValue[index], found);
    CkptEnd();

    const char *value = pathValue[index];
    if (found && value && MadeWhenMissing(index) && FileTestType(value) != 2) FileMakeDir(value);
    return found ? value : NULL;
}

void FileSetSystemPath(SystemPath index, const char *folder)
{
    if (!FileSystemPathCanBeReset(index)) return;
    if (!folder || !*folder) {
        StringFree(pathValue[index]);
        pathValue[index] = NULL;
        return;
    }
    if (!FileIsAbsolute(folder) || FileTestType(folder) != 2) {
        DBprintf("Unable to set system path %d to {%s}\n", (int)index, folder);
        return;
    }
    StringSwap(&pathValue[index], folder);
}

const char *FileSetProjectDir(const char *folder)
{
    StringSwap(&pathValue[SYSPATH_PROJECT], folder);
    return pathValue[SYSPATH_PROJECT];
}

void FileSetRegistryKey(SystemPath index, const char *key)
{
    if (FileSystemPathCanBeReset(index)) StringSwap(&pathKey[index], key);
}

const char *FileGetRegistryKey(SystemPath index)
{
    return InTable(index) ? pathKey[index] : NULL;
}

void FileSetAppPaths(FileAppPathFunc callback)
{
    appPaths = callback;
}

const char *FileSystemDefaultIO(int32_t flag)
{
    static const SystemPath withFlag[] = {SYSPATH_PROJECT, SYSPATH_ASSET, SYSPATH_SAMPLE,
                                          SYSPATH_CONTENT, SYSPATH_DOCUMENTS};
    static const SystemPath withoutFlag[] = {SYSPATH_PROJECT, SYSPATH_DOCUMENTS};
    const SystemPath *order = flag ? withFlag : withoutFlag;
    int n = flag ? 5 : 2;
    for (int i = 0; i < n; i++) {
        const char *folder = FileSystemPath(order[i]);
        if (folder && *folder) return folder;
    }
    return "";
}

int32_t LowLevelPathAliasStartup(void)
{
    OPAL_InitOSPathAliases();
    return 1;
}

void LowLevelPathAliasShutdown(void) {}

const char *SystemPathAliasResolve(PathAliasMatchFunc match, void *data, int32_t flag)
{
    for (SystemPath i = 0; i < SYSPATH_COUNT; i++) {
        if (!InTable(i) || (flag && !FileSystemPathCanBeAliased(i))) continue;
        /* Only the wanted folder is computed: another one may fail. */
        const char *name = FileSystemPathName(i);
        if (!PathAliasMayMatch(match, data, name)) continue;
        const char *found = match(data, name, FileSystemPath(i));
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
