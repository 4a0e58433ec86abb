/*
** Settings files: the registry stand-in of this platform (unit opalvnt).
** See settings.h for the places and the form of the files.
*/
#include "opalvnt/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brevik/ckpt.h"
#include "brevik/opalfile.h"
#include "brevik/strm.h"
#include "brevik/token.h"

/* ---- Folders ------------------------------------------------------------ */

/* Appends "/" (unless the text already ends in one) and n bytes of name. */
static void AppendComponent(DString *out, const char *name, int32_t n)
{
    int32_t length = DStringLength(out);
    if (length == 0 || DStringString(out)[length - 1] != '/') DStringAppend(out, "/");
    DStringAppendN(out, name, n);
}

int32_t OpalHomeFolder(DString *out)
{
    const char *home = getenv("HOME");
    if (home && home[0] == '/') {
        DStringSet(out, home);
        return 1;
    }
    /* The password database; getpwuid_r keeps this safe on any thread. */
    char buffer[4096];
    struct passwd entry, *found = NULL;
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        DStringSet(out, found->pw_dir);
        return 1;
    }
    DStringClear(out);
    return 0;
}

int32_t OpalXdgFolder(DString *out, const char *variable, const char *belowHome)
{
    const char *value = getenv(variable);
    if (value && value[0] == '/') {
        DStringSet(out, value);
        return 1;
    }
    if (!OpalHomeFolder(out)) return 0;
    AppendComponent(out, belowHome, (int32_t)strlen(belowHome));
    return 1;
}

int32_t OpalConfigFolder(DString *out)
{
    if (!OpalXdgFolder(out, "XDG_CONFIG_HOME", ".config")) return 0;
    FileMakeDir(DStringString(out));
    return 1;
}

/* The root folder of a scope; 1 with out set, 0 when there is none. */
static int32_t ScopeRoot(int32_t scope, DString *out)
{
    if (scope == SETTINGS_USER) return OpalXdgFolder(out, "XDG_CONFIG_HOME", ".config");
    const char *root = getenv(SETTINGS_MACHINE_ROOT_VAR);
    DStringSet(out, (root && root[0] == '/') ? root : "/etc/xdg");
    return 1;
}

/* A vendor or application name usable as one folder name. */
static int ComponentOK(const char *text, size_t length)
{
    if (length == 0 || length >= 256) return 0;
    if ((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.'))
        return 0;
    return memchr(text, '/', length) == NULL && memchr(text, 0, length) == NULL;
}

/*
** The folder holding the settings of keyPath in scope:
** <root>/<vendor>/<application> for "SOFTWARE\<vendor>\<application>...".
** 1 with out set, 0 when the key path names no file.
*/
static int32_t SettingsFolder(int32_t scope, const char *keyPath, DString *out)
{
    if (!keyPath || CIstrncmp(keyPath, "SOFTWARE\\", 9) != 0) return 0;
    const char *vendor = keyPath + 9;
    const char *vendorEnd = strchr(vendor, '\\');
    if (!vendorEnd) return 0;
    const char *app = vendorEnd + 1;
    const char *appEnd = strchr(app, '\\');
    if (!appEnd) appEnd = app + strlen(app);
    if (!ComponentOK(vendor, (size_t)(vendorEnd - vendor)) ||
        !ComponentOK(app, (size_t)(appEnd - app)))
        return 0;
    if (!ScopeRoot(scope, out)) return 0;
    AppendComponent(out, vendor, (int32_t)(vendorEnd - vendor));
    AppendComponent(out, app, (int32_t)(appEnd - app));
    return 1;
}

/* ---- Lines -------------------------------------------------------------- */

/* The next word of an entry line, or null when the line has no more. */
static const char *NextWord(const char *p, DString *word)
{
    if (!p || !*p) return NULL;
    return PullQuoteWordDS(p, word);
}

/*
** Reads an entry line into its three words; 1 for an entry, 0 for a
** comment, a blank line or a line that is not three words.
*/
static int ParseEntry(const char *line, DString *key, DString *name, DString *value)
{
    const char *p = PullWhite(line);
    if (!*p || *p == '#') return 0;
    p = NextWord(p, key);
    p = NextWord(p, name);
    p = NextWord(p, value);
    return p != NULL && *p == 0;
}

static int SameEntry(const DString *key, const DString *name, const char *keyPath,
                     const char *valueName)
{
    return CIstrcmp(DStringString(key), keyPath, 1) == 0 &&
           CIstrcmp(DStringString(name), valueName, 1) == 0;
}

static int HasLineBreak(const char *text)
{
    return strpbrk(text, "\r\n") != NULL;
}

static void ReleaseStream(void *s)
{
    StrmReadDestroy((StrmRead *)s);
}

int32_t OpalForEachLine(const char *path, OpalLineFunc fn, void *context)
{
    DString line;
    DStringInit(&line);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return 0;
    }
    CkptArm1(1, DStringFreeArm, &line);
    StrmRead *s = FileStrmReadOpen(path, NULL);
    if (s) {
        CkptArm1(1, ReleaseStream, s);
        while (s->left > 0 && s->readLineDS(s, &line) >= 0) {
            if (fn(context, DStringString(&line))) break;
        }
    }
    CkptEnd();
    return s != NULL;
}

/*
** Reads the settings file at path, calling visit(context, line, isEntry,
** key, name, value) for each line.  A missing file visits nothing.  A visit
** answering non-zero stops the walk.  Raises what the stream raises.
*/
typedef int (*LineVisit)(void *context, const char *line, int isEntry, const DString *key,
                         const DString *name, const DString *value);

typedef struct Walk {
    LineVisit visit;
    void *context;
    DString key, name, value;
} Walk;

static int WalkLine(void *context, const char *line)
{
    Walk *walk = (Walk *)context;
    int isEntry = ParseEntry(line, &walk->key, &walk->name, &walk->value);
    return walk->visit(walk->context, line, isEntry, &walk->key, &walk->name, &walk->value);
}

static void WalkFile(const char *path, LineVisit visit, void *context)
{
    Walk walk;
    walk.visit = visit;
    walk.context = context;
    DStringInit(&walk.key);
    DStringInit(&walk.name);
    DStringInit(&walk.value);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    CkptArm1(1, DStringFreeArm, &walk.key);
    CkptArm1(1, DStringFreeArm, &walk.name);
    CkptArm1(1, DStringFreeArm, &walk.value);
    OpalForEachLine(path, WalkLine, &walk);
    CkptEnd();
}

/*
** WalkFile for the two callers below: 1 when the file was read (or is
** missing), 0 when it could not be read.  Running out of memory is passed
** to the caller's frame.
*/
static int WalkFileChecked(const char *path, LineVisit visit, void *context)
{
    KxResult code = 0;
    if (CKPT_BEGIN()) {
        CkptSuckCode(&code);
        if (code == KXe_OUTOFMEMORY) CkptRecover(code);
        return 0;
    }
    WalkFile(path, visit, context);
    CkptEnd();
    return 1;
}

/* ---- Reading ------------------------------------------------------------ */

typedef struct FindContext {
    const char *keyPath;
    const char *name;
    DString *out;
    int found;
} FindContext;

static int FindVisit(void *context, const char *line, int isEntry, const DString *key,
                     const DString *name, const DString *value)
{
    FindContext *find = (FindContext *)context;
    if (!isEntry || !SameEntry(key, name, find->keyPath, find->name)) return 0;
    DStringSet(find->out, DStringString(value));
    find->found = 1;
    return 1;
}

int32_t SettingsRead(int32_t scope, const char *keyPath, const char *name, DString *out)
{
    DStringClear(out);
    if (!name) return 0;
    DString path;
    DStringInit(&path);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return 0;
    }
    CkptArm1(1, DStringFreeArm, &path);
    FindContext find = {keyPath, name, out, 0};
    if (SettingsFolder(scope, keyPath, &path)) {
        AppendComponent(&path, SETTINGS_FILE_NAME, (int32_t)strlen(SETTINGS_FILE_NAME));
        if (!WalkFileChecked(DStringString(&path), FindVisit, &find)) find.found = 0;
    }
    CkptEnd();
    return find.found;
}

/* ---- Writing ------------------------------------------------------------ */

typedef struct RewriteContext {
    const char *keyPath;
    const char *name;
    const char *entry; /* the new entry line */
    DString *text;     /* the new file text */
    int replaced;
} RewriteContext;

static int RewriteVisit(void *context, const char *line, int isEntry, const DString *key,
                        const DString *name, const DString *value)
{
    RewriteContext *rewrite = (RewriteContext *)context;
    if (isEntry && !rewrite->replaced && SameEntry(key, name, rewrite->keyPath, rewrite->name)) {
        line = rewrite->entry;
        rewrite->replaced = 1;
    }
    DStringAppend(rewrite->text, line);
    DStringAppend(rewrite->text, "\n");
    return 0;
}

/* Appends word, quoted, and a separator when more words follow. */
static void AppendWord(DString *line, DString *scratch, const char *word, int last)
{
    QuoteWordDS(scratch, word, 1);
    DStringAppend(line, DStringString(scratch));
    if (!last) DStringAppend(line, " ");
}

/* Writes all of text to fd; 0 on success, else the errno. */
static int WriteAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text += n;
        length -= (size_t)n;
    }
    return 0;
}

/*
** Replaces the file target (folder/SETTINGS_FILE_NAME) by text: a temporary
** file in the folder, flushed and renamed over it, then the folder flushed.
** The permissions of an existing file are kept; a new file is readable by
** its owner only (user scope) or by everyone (machine scope).  1 when done;
** 0, with the old file unchanged and no temporary file left, otherwise.
*/
static int32_t ReplaceFile(const char *folder, const char *target, const char *text,
                           int32_t scope)
{
    /* The temporary name is the longer one, so it bounds both. */
    char temporary[PATH_MAX];
    if (snprintf(temporary, sizeof temporary, "%s/.%s.XXXXXX", folder, SETTINGS_FILE_NAME) >=
        (int)sizeof temporary)
        return 0;
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat old;
    mode_t mode = (scope == SETTINGS_USER) ? 0600 : 0644;
    if (stat(target, &old) == 0) mode = old.st_mode & 07777;
    int failed = fchmod(fd, mode) != 0 || WriteAll(fd, text, strlen(text)) != 0 || fsync(fd) != 0;
    if (close(fd) != 0) failed = 1;
    if (!failed && rename(temporary, target) != 0) failed = 1;
    if (failed) {
        unlink(temporary);
        return 0;
    }
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 1;
}

int32_t SettingsWrite(int32_t scope, const char *keyPath, const char *name, const char *value)
{
    if (!keyPath || !name || !value || HasLineBreak(keyPath) || HasLineBreak(name) ||
        HasLineBreak(value))
        return 0;
    DString folder, entry, scratch, text;
    DStringInit(&folder);
    DStringInit(&entry);
    DStringInit(&scratch);
    DStringInit(&text);
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return 0;
    }
    CkptArm1(1, DStringFreeArm, &folder);
    CkptArm1(1, DStringFreeArm, &entry);
    CkptArm1(1, DStringFreeArm, &scratch);
    CkptArm1(1, DStringFreeArm, &text);
    int32_t done = 0;
    if (SettingsFolder(scope, keyPath, &folder)) {
        AppendWord(&entry, &scratch, keyPath, 0);
        AppendWord(&entry, &scratch, name, 0);
        AppendWord(&entry, &scratch, value, 1);

        DSprintf(&scratch, "%s/%s", DStringString(&folder), SETTINGS_FILE_NAME);
        RewriteContext rewrite = {keyPath, name, DStringString(&entry), &text, 0};
        if (WalkFileChecked(DStringString(&scratch), RewriteVisit, &rewrite)) {
            if (DStringLength(&text) == 0)
                DStringSet(&text, "# Settings: key path, value name, value.\n");
            if (!rewrite.replaced) {
                DStringAppend(&text, DStringString(&entry));
                DStringAppend(&text, "\n");
            }
            FileMakeDir(DStringString(&folder));
            done = ReplaceFile(DStringString(&folder), DStringString(&scratch),
                               DStringString(&text), scope);
        }
    }
    CkptEnd();
    return done;
}
