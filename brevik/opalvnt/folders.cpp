/*
** Platform folders, the content base and environment variables (unit
** opalvnt).  See opalpath.h for what each folder is on this platform and
** settings.h for the settings files that take the registry's place.
*/
#include "brevik/opalpath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/gstring.h"
#include "brevik/opalfile.h"
#include "brevik/syspath.h"
#include "brevik/token.h"
#include "opalvnt/settings.h"

extern char **environ;

/* One entry per system path index; empty until resolved, then fixed. */
static char folderCache[SYSPATH_COUNT][PATH_MAX];

/* The content base, rewritten by every GetOSContentPathBase. */
static char contentBase[PATH_MAX];

/* The name of the override file in the user's application-data folder. */
#define OVERRIDE_FILE_NAME "OrvanPathOverride.ini"

/* The value the content base is stored under. */
#define CONTENT_BASE_VALUE "ContentBasePref"

const char *OPAL_EnvVar(const char *name)
{
    /* Not taken from the environment of a set-user-ID or set-group-ID run. */
    return name ? secure_getenv(name) : NULL;
}

void OPAL_InitOSPathAliases(void) {}

void OPAL_FreeOSPathAliases(void) {}

/* ---- Folder sources ----------------------------------------------------- */

/* 1 for the root or an existing folder. */
static int IsFolder(const char *path)
{
    return path && *path && FileTestType(path) == 2;
}

/* The running program's file. */
static int32_t ProgramFile(DString *out)
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= (ssize_t)sizeof buffer) return 0; /* none, or too long */
    DStringAppendN(out, buffer, (int32_t)n);
    return 1;
}

/*
** The folder that `xdg-user-dir DOCUMENTS` prints, started without a shell;
** 0 when the tool is missing, fails or prints no absolute folder.
*/
static int32_t UserDocumentsDir(DString *out)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = "xdg-user-dir";
    char which[] = "DOCUMENTS";
    char *argv[] = {program, which, NULL};
    pid_t child;
    int spawned = posix_spawnp(&child, program, &actions, NULL, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);

    char buffer[PATH_MAX + 1];
    size_t length = 0;
    int tooLong = 0;
    while (spawned) {
        char chunk[512];
        ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (length + (size_t)n > PATH_MAX) {
            tooLong = 1;
            continue; /* drain the rest so the child can end */
        }
        memcpy(buffer + length, chunk, (size_t)n);
        length += (size_t)n;
    }
    close(pipeFds[0]);
    int status = 0;
    if (spawned) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!spawned || tooLong || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) length--;
    if (length == 0 || buffer[0] != '/' || memchr(buffer, '\n', length)) return 0;
    DStringAppendN(out, buffer, (int32_t)length);
    return 1;
}

/* Makes a folder and its parents; 1 when it then exists. */
static int MakeFolder(const char *path)
{
    FileMakeDir(path);
    return IsFolder(path);
}

/*
** Index 3: TMPDIR, else "/tmp".  Files with predictable names are written
** in the temporary folder, so one that anyone may write to gives the
** subfolder "orvan-<user id>" of it instead, made with mode 0700; that
** subfolder must be a folder (not a link) owned by the user, and its mode
** is narrowed to 0700.  0 (with a debug line) when it is not.
*/
static int32_t TempFolder(DString *out)
{
    const char *temp = secure_getenv("TMPDIR");
    DStringSet(out, (temp && *temp) ? temp : "/tmp");
    struct stat st;
    if (stat(DStringString(out), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IWOTH))
        return 1;
    char name[40];
    snprintf(name, sizeof name, "orvan-%lu", (unsigned long)geteuid());
    FilePathComposeDS(out, name, DStringString(out));
    const char *folder = DStringString(out);
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
        DBprintf("Unable to make the temporary folder {%s}\n", folder);
        DStringClear(out);
        return 0;
    }
    if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && chmod(folder, 0700) != 0)) {
        DBprintf("Unsafe temporary folder {%s}: not a folder of this user's own\n", folder);
        DStringClear(out);
        return 0;
    }
    return 1;
}

/* A global string of the application ("appVendor", "appName"); null (after
** the failed-check line) while the application has not published it. */
static const char *AppName(const char *which)
{
    if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        return NULL;
    }
    const char *name = GStringGet(which);
    CkptEnd();
    return name;
}

/*
** Index 9: the vendor's folder in the config folder, else the home folder.
** Without a vendor's name the vendor's folder cannot be had: there is no
** user folder, and what lies below it is passed over.
*/
static int32_t UserFolder(DString *out)
{
    if (OpalConfigFolder(out) && IsFolder(DStringString(out))) {
        const char *vendor = AppName("appVendor");
        if (!vendor) {
            DBLprintf(1, "No plausible location for user:\n");
            DStringClear(out);
            return 0;
        }
        FilePathComposeDS(out, vendor, DStringString(out));
        return 1;
    }
    if (OpalHomeFolder(out)) {
        FileMakeDir(DStringString(out));
        return 1;
    }
    DBLprintf(1, "No plausible location for user:\n");
    return 0;
}

/* Index 10: the XDG data folder, else "/" as the last resort. */
static int32_t ContentFolder(DString *out)
{
    if (!OpalXdgFolder(out, "XDG_DATA_HOME", ".local/share")) DStringSet(out, "/");
    return 1;
}

/* Index 14: the documents folder, created when missing. */
static int32_t DocumentsFolder(DString *out)
{
    if (!UserDocumentsDir(out)) {
        if (!OpalHomeFolder(out)) return 0;
        FilePathComposeDS(out, "Documents", DStringString(out));
    }
    return MakeFolder(DStringString(out));
}

/*
** The folder named by the machine setting key ("key path\value name"),
** when it names the root or an existing folder.
*/
static int32_t KeyFolder(const char *key, DString *out)
{
    const char *split = strrchr(key, '\\');
    if (!split) return 0;
    DString keyPath;
    DStringInit(&keyPath);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return 0;
    }
    CkptArm1(1, DStringFreeArm, &keyPath);
    DStringAppendN(&keyPath, key, (int32_t)(split - key));
    int32_t found = SettingsRead(SETTINGS_MACHINE, DStringString(&keyPath), split + 1, out) &&
                    DStringLength(out) < PATH_MAX && IsFolder(DStringString(out));
    CkptEnd();
    if (!found) DStringClear(out);
    return found;
}

const char *OPAL_FileSysPath(int32_t index)
{
    if (index < 0 || index >= SYSPATH_COUNT) return NULL;
    if (folderCache[index][0]) return folderCache[index];
    DString folder;
    DStringInit(&folder);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
    }
    CkptArm1(1, DStringFreeArm, &folder);
    const char *key = FileGetRegistryKey(index);
    if (!key || !KeyFolder(key, &folder)) {
        switch (index) {
        case SYSPATH_EXENAME: ProgramFile(&folder); break;
        case SYSPATH_TEMP: TempFolder(&folder); break;
        case SYSPATH_USER: UserFolder(&folder); break;
        case SYSPATH_CONTENT: ContentFolder(&folder); break;
        case SYSPATH_DOCUMENTS: DocumentsFolder(&folder); break;
        default: break;
        }
    }
    int32_t length = DStringLength(&folder);
    if (length > 1 && DStringString(&folder)[length - 1] == '/') length--;
    const char *result = NULL;
    if (length > 0 && length < PATH_MAX) {
        memcpy(folderCache[index], DStringString(&folder), (size_t)length);
        folderCache[index][length] = 0;
        result = folderCache[index];
    }
    CkptEnd();
    return result;
}

/* ---- Content base ------------------------------------------------------- */

/*
** The "content" value of the override file in folder into out: the first
** line whose key (up to the first " " or "=") is "content" in any case and
** that has a non-empty rest after the optional "=" and white space.  Empty
** when there is no file or no such line.
*/
typedef struct OverrideRead {
    DString *out;
    DString key;
} OverrideRead;

static int OverrideLine(void *context, const char *line)
{
    OverrideRead *read = (OverrideRead *)context;
    const char *p = PullDownDS(line, " =", &read->key);
    if (!p || CIstrcmp(DStringString(&read->key), "content", 1) != 0) return 0;
    p = PullWhite(p);
    if (*p == '=') p = PullWhite(p + 1);
    if (!*p) return 0;
    DStringSet(read->out, p);
    return 1;
}

static void ReadOverrideFile(const char *folder, DString *out)
{
    DString path;
    OverrideRead read;
    read.out = out;
    DStringInit(&path);
    DStringInit(&read.key);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    CkptArm1(1, DStringFreeArm, &path);
    CkptArm1(1, DStringFreeArm, &read.key);
    DStringClear(out);
    FilePathComposeDS(&path, OVERRIDE_FILE_NAME, folder);
    OpalForEachLine(DStringString(&path), OverrideLine, &read);
    CkptEnd();
}

/* The settings key of the content base: "SOFTWARE\<vendor>\<application>";
** 0 (no key) while either name is not published. */
static int32_t ContentBaseKey(DString *key)
{
    const char *vendor = AppName("appVendor");
    const char *application = vendor ? AppName("appName") : NULL;
    if (!application)
        return 0;
    DSprintf(key, "SOFTWARE\\%s\\%s", vendor, application);
    return 1;
}

const char *GetOSContentPathBase(void)
{
    DString key, value;
    DStringInit(&key);
    DStringInit(&value);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
    }
    CkptArm1(1, DStringFreeArm, &key);
    CkptArm1(1, DStringFreeArm, &value);
    int32_t keyed = ContentBaseKey(&key);
    contentBase[0] = 0;

    /* A stored value, user scope first, is returned as it stands, even
    ** when empty; one too long for a path counts as unreadable. */
    static const int32_t scopes[2] = {SETTINGS_USER, SETTINGS_MACHINE};
    for (int i = 0; keyed && i < 2; i++) {
        if (SettingsRead(scopes[i], DStringString(&key), CONTENT_BASE_VALUE, &value) &&
            StringOut(DStringString(&value), contentBase, PATH_MAX) == 0) {
            CkptEnd();
            return contentBase;
        }
    }

    /* Else the override file; a failure reading it leaves no content base. */
    if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        contentBase[0] = 0;
    } else {
        if (OpalConfigFolder(&key)) {
            ReadOverrideFile(DStringString(&key), &value);
            if (StringOut(DStringString(&value), contentBase, PATH_MAX) != 0) contentBase[0] = 0;
        }
        CkptEnd();
    }
    CkptEnd();
    return contentBase[0] ? contentBase : NULL;
}

int32_t SetOSContentPathBase(const char *folder)
{
    if (!folder) return 0;
    DString key;
    DStringInit(&key);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return 0;
    }
    CkptArm1(1, DStringFreeArm, &key);
    int32_t stored = ContentBaseKey(&key) &&
                     SettingsWrite(SETTINGS_USER, DStringString(&key), CONTENT_BASE_VALUE, folder);
    CkptEnd();
    return stored;
}
