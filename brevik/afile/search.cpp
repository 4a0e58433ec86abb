/*
** Search paths and locating files (unit afile).
**
** Search lists, the stack of them with its base list, the process-wide
** redirections, redirect folders, skip list and missing-file callback, the
** locating core shared by NFileLocate and the redirect objects ("file.red",
** which keep their own lists and a cache of every answer but 0), and the
** portable references of paths.
**
** The local and the portable forms of a path are one text here, so the
** conversions are the platform's identity (NFileToLocalDS and
** NFileFromLocalDS).  Paths and prefixes compare as the platform compares
** paths: byte for byte.
*/
#include "brevik/filesearch.h"

#include <limits.h>
#include <string.h>

#include "brevik/afile.h"
#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/hash.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/ord.h"
#include "afile/afilestate.h"

// Casts a method of any signature to the one pointer type of the method table, so the compiler no
// longer checks the entry; a method's parameters must match what callers of its slot pass.
#define M(f) (XCOMMethod)(f)

const GUID kAFileRedirectIID = {0x05DACE30, 0xBFA0, 0x453C,
                                {0xAB, 0x7A, 0x33, 0xDF, 0x35, 0x82, 0x7A, 0x35}};
// One text serves the type's definition, the allocation in RedirectCreate and the check in
// IsRedirect, so the three have to stay the same.
static const char kRedirectType[] = "file.red";

// FileSearchAdd is the one place here that inserts a folder, and it refuses equal ones, so a list
// holds no duplicates. FindFolder and NFilePathNext build on that.
struct FileSearch {
  Ord folders; /* char *, owned, in search order */
};

// Both texts end in their separator or are empty, because CommonTail cuts right after a "/" or
// ":". A prefix "/old/" therefore can't match a name below "/older/".
typedef struct Redirection {
  char *oldPrefix; /* portable */
  char *newFolder; /* local */
} Redirection;

// Empty until SearchStartup puts the base list in; the functions below take an empty stack as not
// started.
static Ord gStack;                 /* FileSearch *; element 0 is the base list */
static Ord gRedirections;          /* Redirection *, newest first */
static FileSearch *gRedirectFolders; /* most recent first */
// Used by NFileLocate and NFileLocateAny; each redirect object has a skip list of its own, so
// skipping a kind in one place leaves the others asking.
static Ord gSkip;                  /* char *, kinds skipped by the user */
static NFileAlternateFunc gAlternate;
static void *gAlternateClient;

/* ---- Search lists ------------------------------------------------------------- */

FileSearch *FileSearchCreate(void) { return (FileSearch *)StdAlloc(sizeof(FileSearch)); }

// Null is accepted, so an owner whose list was not yet created can be torn down the same way.
void FileSearchDestroy(FileSearch *list) {
  if (!list)
    return;
  OrdFreeAll(&list->folders, StringFreeArm);
  FreeHeap(list, sizeof *list);
}

static int FindFolder(const FileSearch *list, const char *folder) {
  for (uint32_t i = 0; i < list->folders.count; i++)
    if (FilePathsEqual((const char *)list->folders.elements[i], folder))
      return (int)i;
  return -1;
}

// Gives FileSearchDestroy the void pointer signature that CkptArm1 takes.
static void DestroyListArm(void *list) { FileSearchDestroy((FileSearch *)list); }

// Mode 0 appends a new folder and leaves a known one where it is; 1 puts either at the head, any
// other mode at the end. The answer is 1 only for a new folder, so a move answers 0. With folders
// A, B, C, adding A with mode 2 gives B, C, A and answers 0.
int32_t FileSearchAdd(FileSearch *list, const char *folder, int32_t mode) {
  if (!list || !folder)
    return 0;
  int at = FindFolder(list, folder);
  if (at >= 0) {
    if (mode != 0) {
      // The removal comes first, so the count read for the insertion is already one lower and
      // names the new end of the list. The string is reused, not copied, so pointers handed out
      // for it stay good.
      void *entry = OrdRemove(&list->folders, NULL, at);
      /* Room for it stays in the array, so putting it back cannot raise. */
      OrdInsertX(&list->folders, entry, mode == 1 ? 0 : (int)list->folders.count);
    }
    return 0;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  char *copy = StringCopy(folder);
  // Armed with 0, the free runs only if the insertion raises; after CkptEnd the string belongs to
  // the list. Arms given 1, as further down, also run at CkptEnd.
  CkptArm1(0, StringFreeArm, copy);
  OrdInsertX(&list->folders, copy, mode == 1 ? 0 : (int)list->folders.count);
  CkptEnd();
  return 1;
}

void FileSearchRemove(FileSearch *list, const char *folder) {
  int at = (list && folder) ? FindFolder(list, folder) : -1;
  if (at >= 0)
    StringFree((char *)OrdRemove(&list->folders, NULL, at));
}

// Fills out with the list's own strings, not copies: the caller must not free them, and they hold
// only until the folder is removed or the list destroyed. Earlier elements of out are dropped
// without being freed.
void FileSearchGetList(FileSearch *list, Ord *out) {
  if (!out)
    return;
  out->count = 0;
  if (!list)
    return;
  OrdSetMax(out, list->folders.count);
  for (uint32_t i = 0; i < list->folders.count; i++)
    OrdAppend(out, list->folders.elements[i]);
}

/* What a candidate must pass: existence, or for sequences FileSeqFindBounds
** giving 1 (the frame range is kept). */
typedef struct LocateTest {
  int sequence;
  int32_t first;
  int32_t last;
} LocateTest;

// Any type but 0 counts as existing for a single file. For a sequence the range goes into test
// only on success, so a rejected candidate leaves the earlier values alone.
static int Passes(LocateTest *test, const char *candidate) {
  if (!test->sequence)
    return FileTestType(candidate) != 0;
  int32_t first, last;
  if (FileSeqFindBounds(candidate, &first, &last) != 1)
    return 0;
  test->first = first;
  test->last = last;
  return 1;
}

/* The first composition of name below the list's folders that passes, into
** out; 1, or 0.  Raises. */
static int SearchFolders(const FileSearch *list, const char *name, LocateTest *test, DString *out) {
  if (!list)
    return 0;
  // Each try overwrites out, so after a 0 it may hold the last rejected candidate; callers go by
  // the result, and LocateCore clears the text.
  for (uint32_t i = 0; i < list->folders.count; i++) {
    if (FilePathComposeDS(out, name, (const char *)list->folders.elements[i]) < 0)
      CkptRecover(KXe_FAILED);
    if (Passes(test, DStringString(out)))
      return 1;
  }
  return 0;
}

// An absolute name is refused, since composing it below a folder would give the name itself and
// the list would play no part.
int32_t FileSearchAbsolute(FileSearch *list, const char *name, DString *out) {
  if (!list || !name || !*name || FileIsAbsolute(name))
    return 0;
  LocateTest exists = {0, 0, 0};
  return SearchFolders(list, name, &exists, out);
}

/* The relative path of path below the list's folders into out: the first
** one, or with shortest set the shortest (the first of equal lengths).  1 or
** 0.  Raises. */
static int RelativeInto(const FileSearch *list, const char *path, DString *out, int shortest,
                        DString *scratch) {
  // A null list runs no round and gives 0, which ReferenceInto needs when the stack is empty.
  int found = 0;
  for (uint32_t i = 0; list && i < list->folders.count; i++) {
    if (FileMakeRelativeDS(scratch, path, (const char *)list->folders.elements[i]) != 1)
      continue;
    // The strict comparison keeps the earlier folder on a tie. For "/a/b/c.tga" with folders "/a"
    // and "/a/b", "b/c.tga" (7 bytes) is stored first and then replaced by "c.tga" (5); without
    // shortest the loop stops at the first.
    if (!found || DStringLength(scratch) < DStringLength(out))
      DStringSet(out, DStringString(scratch));
    found = 1;
    if (!shortest)
      break;
  }
  return found;
}

// A nonzero flag asks for the shortest form. path must not be out's own text, because the search
// still reads path after it has written out.
int32_t FileSearchRelative(FileSearch *list, const char *path, DString *out, int32_t flag) {
  if (!list || !path || !FileIsAbsolute(path))
    return 0;
  DString scratch;
  DStringInit(&scratch);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &scratch);
  int32_t found = RelativeInto(list, path, out, flag != 0, &scratch);
  CkptEnd();
  return found;
}

/* ---- The stack ---------------------------------------------------------------------- */

static FileSearch *Top(void) {
  return gStack.count ? (FileSearch *)gStack.elements[gStack.count - 1] : NULL;
}

// The stack keeps the pointer itself. While pushed, the list must not be destroyed by the caller,
// and it must not be on the stack twice at SearchShutdown, which destroys each element it pops.
// Before the start the push is ignored.
void NFilePathPush(FileSearch *list) {
  if (list && gStack.count)
    OrdAppend(&gStack, list);
}

// Hands the list back to its pusher, who then has to destroy it. The base list can't be popped, so
// a started unit keeps a current list.
FileSearch *NFilePathPop(void) {
  if (gStack.count < 2)
    return NULL;
  return (FileSearch *)OrdPop(&gStack);
}

// Works only while the base list is alone on the stack; with another list pushed it answers 0 and
// changes nothing. A nonzero flag puts the folder at the head, even one already listed.
int32_t NFilePathAdd(const char *folder, int32_t flag) {
  if (gStack.count != 1)
    return 0;
  return FileSearchAdd((FileSearch *)gStack.elements[0], folder, flag ? 1 : 0);
}

void NFilePathRemove(const char *folder) {
  if (gStack.count == 1)
    FileSearchRemove((FileSearch *)gStack.elements[0], folder);
}

// Walks the top list: null asks for the first folder, and each answer is passed back for the next.
// The place is found again by comparing text, so the walk ends early if the previous folder was
// removed or another list was pushed that lacks it.
const char *NFilePathNext(const char *previous) {
  FileSearch *top = Top();
  if (!top || top->folders.count == 0)
    return NULL;
  if (!previous)
    return (const char *)top->folders.elements[0];
  int at = FindFolder(top, previous);
  if (at < 0 || (uint32_t)at + 1 >= top->folders.count)
    return NULL;
  return (const char *)top->folders.elements[at + 1];
}

/* ---- Remembering where a missing file was found ------------------------------------- */

static int IsSeparator(char c) { return c == '/' || c == ':'; }

/*
** The length of the longest common tail of a and b made of whole
** components: it starts at the start of each text or right after a "/" or
** ":" in each.  0 when not even the file name is common.
*/
static size_t CommonTail(const char *a, const char *b) {
  // For "old:tex/wood.tga" and "/new/tex/wood.tga", best becomes 8 at "wood.tga" and 12 at
  // "tex/wood.tga", where ":" and "/" both count as the component's start. At 13 those two bytes
  // differ and the loop ends, so the result is 12.
  size_t la = strlen(a), lb = strlen(b), best = 0;
  for (size_t k = 1; k <= la && k <= lb; k++) {
    if (a[la - k] != b[lb - k])
      break;
    size_t pa = la - k, pb = lb - k;
    if (IsSeparator(a[pa]))
      continue; /* a tail starts after its separator */
    // Both texts must be at a component start, or "wood.tga" would share a tail with "redwood.tga"
    // and the prefix would end inside a file name.
    if ((pa == 0 || IsSeparator(a[pa - 1])) && (pb == 0 || IsSeparator(b[pb - 1])))
      best = k;
  }
  return best;
}

static void FreeRedirection(void *element) {
  Redirection *r = (Redirection *)element;
  if (!r)
    return;
  StringFree(r->oldPrefix);
  StringFree(r->newFolder);
  FreeHeap(r, sizeof *r);
}

/* A new redirection at the head: the first prefixLength bytes of name
** stand for the first folderLength bytes of portable.  Raises. */
static void AddRedirection(const char *name, size_t prefixLength, const char *portable,
                           size_t folderLength) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Redirection *r = (Redirection *)StdAlloc(sizeof *r);
  CkptArm1(0, FreeRedirection, r);
  // Only the prefix bytes are copied, here and for the folder below; the extra byte as terminator
  // relies on StdAlloc returning zeroed memory, as does arming FreeRedirection while both fields
  // are still unset.
  r->oldPrefix = (char *)StdAlloc(prefixLength + 1);
  memcpy(r->oldPrefix, name, prefixLength);
  r->newFolder = (char *)StdAlloc(folderLength + 1);
  memcpy(r->newFolder, portable, folderLength);
  // Inserted at the head, so for overlapping prefixes LocateKnown tries the newest redirection
  // first.
  OrdInsertX(&gRedirections, r, 0);
  CkptEnd();
}

/* Remembers that the portable name was found at the local path.  Raises. */
static void Remember(const char *found, const char *name, DString *scratch) {
  NFileFromLocalDS(scratch, found);
  const char *portable = DStringString(scratch);
  size_t tail = CommonTail(name, portable);
  // With the texts traced in CommonTail, the prefix is 16 - 12 = 4 bytes, "old:", and the folder
  // 17 - 12 = 5 bytes, "/new/". A bare "wood.tga" leaves an empty prefix, and such a redirection
  // applies to every name.
  if (tail > 0)
    AddRedirection(name, strlen(name) - tail, portable, strlen(portable) - tail);
  // Reuses scratch, which ends the life of portable; AddRedirection has copied its part by then.
  // The folder is noted even when no tail was common, and mode 1 moves a known one to the head.
  FileParseNameDS(found, NULL, scratch);
  if (DStringLength(scratch) > 0 && gRedirectFolders)
    FileSearchAdd(gRedirectFolders, DStringString(scratch), 1);
}

/* ---- Locating ------------------------------------------------------------------------- */

static int InSkipList(const Ord *skip, const char *kind) {
  for (uint32_t i = 0; i < skip->count; i++)
    if (strcmp((const char *)skip->elements[i], kind) == 0)
      return 1;
  return 0;
}

/* Scratch texts of one locate. */
typedef struct LocateWork {
  DString local;
  DString rest;
  DString answer;
} LocateWork;

static void FreeWorkArm(void *work) {
  LocateWork *w = (LocateWork *)work;
  DStringFree(&w->local);
  DStringFree(&w->rest);
  DStringFree(&w->answer);
}

/* Steps 1 to 4: where the name points, then the places remembered.  0,
** 0x06000002, or 0x80000017.  Raises. */
static KxResult LocateKnown(const char *name, const FileSearch *list, LocateTest *test,
                            DString *out, LocateWork *w) {
  // A name with a known alias points to one place, so the list's folders are not searched for it.
  // The remembered places below are still tried if that place fails the test.
  if (PathAliasLeading(name, NULL)) {
    NFileToLocalAliasDS(out, name);
    if (Passes(test, DStringString(out)))
      return 0;
  } else {
    NFileToLocalDS(&w->local, name);
    const char *local = DStringString(&w->local);
    if (FileIsAbsolute(local)) {
      DStringSet(out, local);
      if (Passes(test, local))
        return 0;
    } else if (*local && SearchFolders(list, local, test, out)) {
      return 0;
    }
  }
  for (uint32_t i = 0; i < gRedirections.count; i++) {
    const Redirection *r = (const Redirection *)gRedirections.elements[i];
    size_t n = strlen(r->oldPrefix);
    if (strncmp(name, r->oldPrefix, n) != 0)
      continue;
    // With prefix "old:" and folder "/new/", the name "old:tex/stone.tga" leaves "tex/stone.tga"
    // and is tried as "/new/tex/stone.tga". A failed try moves on to the next redirection.
    NFileToLocalDS(&w->rest, name + n);
    if (FilePathComposeDS(out, DStringString(&w->rest), r->newFolder) < 0)
      CkptRecover(KXe_FAILED);
    if (Passes(test, DStringString(out)))
      return NFILE_FOUNDELSEWHERE;
  }
  // Converted again because the alias branch above leaves local unset. From here only the file
  // name counts, so a file is found directly in a remembered folder whatever folder the name gave.
  NFileToLocalDS(&w->local, name);
  FileParseNameDS(DStringString(&w->local), &w->rest, NULL);
  if (DStringLength(&w->rest) > 0 && SearchFolders(gRedirectFolders, DStringString(&w->rest), test, out))
    return NFILE_FOUNDELSEWHERE;
  return KXe_NOTFOUND;
}

/* The locating core: the found local path into out for results of 0 or
** above.  Raises. */
static KxResult LocateCore(const char *name, const FileSearch *list, Ord *skip, const char *kind,
                           LocateTest *test, DString *out) {
  LocateWork w;
  DStringInit(&w.local);
  DStringInit(&w.rest);
  DStringInit(&w.answer);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  CkptArm1(1, FreeWorkArm, &w);
  KxResult rc = LocateKnown(name, list, test, out, &w);
  // The callback is the last resort, and only for callers that name a kind; with a null kind a
  // missing file is simply not found.
  if (rc == KXe_NOTFOUND && gAlternate && kind) {
    if (InSkipList(skip, kind)) {
      rc = NFILE_E_SKIPPED;
    } else {
      int32_t answer = gAlternate(gAlternateClient, name, kind, &w.answer);
      if (answer == NFILE_ALT_CANCEL) {
        rc = NFILE_E_CANCELLED;
      } else if (answer == NFILE_ALT_SKIP) {
        rc = NFILE_E_SKIPPED;
      } else if (answer == NFILE_ALT_SKIPALL) {
        // The skip list is the caller's, so this silences later questions of this kind for that
        // caller alone.
        OrdAppendString(skip, kind);
        rc = NFILE_E_SKIPPED;
      } else {
        // The user picks one file; for a sequence it is turned into its pattern first, as the test
        // and the caller expect a pattern. A pick that gives none clears out, and the result stays
        // KXe_NOTFOUND.
        if (test->sequence) {
          if (!FileSeqFindPattern(DStringString(&w.answer), out))
            DStringClear(out);
        } else {
          DStringSet(out, DStringString(&w.answer));
        }
        // The pick must pass the same test as any other candidate, so one that fails is neither
        // returned nor remembered.
        if (DStringLength(out) > 0 && Passes(test, DStringString(out))) {
          rc = NFILE_FOUNDELSEWHERE;
          if (answer == NFILE_ALT_REMEMBER || answer > NFILE_ALT_SKIPALL)
            Remember(DStringString(out), name, &w.rest);
        }
      }
    }
  }
  if (rc < 0)
    DStringClear(out);
  CkptEnd();
  return rc;
}

/* Locates into a buffer of PATH_MAX bytes. */
static KxResult LocateToBuffer(char *buffer, const char *name, const char *kind) {
  // Cleared before name is read, so name must not lie in buffer. Every failure then leaves an
  // empty text.
  buffer[0] = 0;
  if (!name || !gStack.count)
    return KXe_NOTFOUND;
  DString found;
  DStringInit(&found);
  if (CKPT_BEGIN()) {
    buffer[0] = 0;
    // The raise ends here and becomes a plain result code, so callers of the buffer functions need
    // no checkpoint of their own.
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  CkptArm1(1, DStringFreeArm, &found);
  LocateTest exists = {0, 0, 0};
  KxResult rc = LocateCore(name, Top(), &gSkip, kind, &exists, &found);
  if (rc >= 0)
    DStringGet(&found, buffer, PATH_MAX);
  CkptEnd();
  return rc;
}

KxResult NFileLocate(char *buffer, const char *name, const char *kind) {
  if (!buffer)
    return KXe_BADARG;
  return LocateToBuffer(buffer, name, kind);
}

KxResult NFileLocateAny(char *buffer, const char *name, const char *kind) {
  if (!buffer)
    return KXe_BADARG;
  // An existing absolute path is answered as it stands, without the stack, the redirections or the
  // callback, and so also before the start.
  if (name && FileIsAbsolute(name) && FileTestType(name) != 0) {
    if (strlen(name) >= PATH_MAX) {
      buffer[0] = 0;
      return KXe_FAILED;
    }
    strcpy(buffer, name);
    return 0;
  }
  char portable[PATH_MAX];
  // The conversion below writes to a fixed array, so the length is checked first; a name of
  // PATH_MAX bytes would leave no room for the terminator.
  if (!name || strlen(name) >= PATH_MAX) {
    buffer[0] = 0;
    return KXe_NOTFOUND;
  }
  NFileFromLocal(portable, name);
  return LocateToBuffer(buffer, portable, kind);
}

void NFileSetAlternate(NFileAlternateFunc callback, void *client) {
  gAlternate = callback;
  // Without a callback the client is dropped too, so no pointer is kept to something its owner may
  // free.
  gAlternateClient = callback ? client : NULL;
}

void NFileResetSkipAll(void) { OrdResetAndFreeAllStrings(&gSkip); }

/* ---- References ---------------------------------------------------------------------------- */

typedef struct AliasPick {
  const char *path;
  size_t pathLength;
  DString name;
  // 0 can stand for "none picked" because PickAlias refuses empty folders.
  size_t folderLength; /* 0: none picked */
} AliasPick;

/* Keeps the offered alias with the longest folder that is a proper prefix
** of the path followed by "/" (the last of equal lengths); never stops the
** offers. */
static const char *PickAlias(void *data, const char *name, const char *folder) {
  AliasPick *pick = (AliasPick *)data;
  if (!name || !folder)
    return NULL;
  size_t n = strlen(folder);
  // The "/" check keeps a folder "/data/tex" from claiming "/data/texture/a.tga", where byte 9 is
  // "t". A path equal to the folder is refused too, as nothing would be left to name below the
  // alias.
  if (n == 0 || n >= pick->pathLength || strncmp(pick->path, folder, n) != 0 || pick->path[n] != '/')
    return NULL;
  // Clients are asked in ascending priority, so among folders of equal length the offer of the
  // later client wins, a user alias over a system path for example.
  if (n >= pick->folderLength) {
    DStringSet(&pick->name, name);
    pick->folderLength = n;
  }
  return NULL;
}

static void FreePickArm(void *pick) { DStringFree(&((AliasPick *)pick)->name); }

/* The portable reference of path into out, relative to list's folders when
** no alias holds it.  Raises. */
static const char *ReferenceInto(DString *out, const char *path, const FileSearch *list) {
  if (!FileIsAbsolute(path))
    return NFileFromLocalDS(out, path);
  AliasPick pick;
  pick.path = path;
  pick.pathLength = strlen(path);
  DStringInit(&pick.name);
  pick.folderLength = 0;
  DString scratch, relative;
  DStringInit(&scratch);
  DStringInit(&relative);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, FreePickArm, &pick);
  CkptArm1(1, DStringFreeArm, &scratch);
  CkptArm1(1, DStringFreeArm, &relative);
  PathAliasOfferAll(PickAlias, &pick, 1);
  if (pick.folderLength > 0) {
    // The 1 steps over the "/" that PickAlias checked. With alias "proj" for "/p/job", the path
    // "/p/job/tex/a.tga" skips 7 bytes and becomes "proj:tex/a.tga", which NFileToLocalAliasDS
    // resolves again.
    NFileFromLocalDS(&scratch, path + pick.folderLength + 1);
    DStringSet(&relative, DStringString(&pick.name));
    DStringAppend(&relative, ":");
    DStringAppend(&relative, DStringString(&scratch));
    DStringSet(out, DStringString(&relative));
  } else if (RelativeInto(list, path, &relative, 1, &scratch)) {
    NFileFromLocalDS(out, DStringString(&relative));
  } else {
    NFileFromLocalDS(out, path);
  }
  CkptEnd();
  return DStringString(out);
}

const char *NFileReferenceDS(DString *out, const char *path) {
  return ReferenceInto(out, path ? path : "", Top());
}

/* 1 when candidate is absolute and exists with an accepted type. */
static int Acceptable(const char *candidate, int32_t accept) {
  if (!FileIsAbsolute(candidate))
    return 0;
  int32_t type = FileTestType(candidate);
  return (type == 1 && (accept & 1)) || (type == 2 && (accept & 2));
}

// Bits 1 and 2 of flags choose the accepted types, 4, 8 and 16 the ways tried: as given, through
// an alias, below base. A group with no bit set means all of it, so 0x12 accepts type 2 below base
// only. The result is out's own text or null.
const char *NFileResolveRefDS(DString *out, const char *reference, const char *base,
                              int32_t flags) {
  // Cleared before anything is read, so neither reference nor base may be out's own text.
  DStringClear(out);
  if (!reference)
    return NULL;
  int32_t accept = (flags & 3) ? (flags & 3) : 3;
  int32_t tries = (flags & 0x1C) ? (flags & 0x1C) : 0x1C;
  DString candidate, folder;
  DStringInit(&candidate);
  DStringInit(&folder);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &candidate);
  CkptArm1(1, DStringFreeArm, &folder);
  int found = 0;
  if ((tries & 4) && Acceptable(reference, accept)) {
    DStringSet(&candidate, reference);
    found = 1;
  }
  if (!found && (tries & 8)) {
    NFileToLocalAliasDS(&candidate, reference);
    found = Acceptable(DStringString(&candidate), accept);
  }
  if (!found && (tries & 16) && base) {
    // With 0x20 base names a file, and its folder is used instead.
    if (flags & 0x20)
      FileParseNameDS(base, NULL, &folder);
    else
      DStringSet(&folder, base);
    NFileToLocalAliasDS(&candidate, reference);
    // candidate may be name and output at once because FilePathComposeDS builds its result apart.
    // If the alias already made it absolute, the folder has no effect.
    if (FilePathComposeDS(&candidate, DStringString(&candidate), DStringString(&folder)) < 0)
      CkptRecover(KXe_FAILED);
    found = Acceptable(DStringString(&candidate), accept);
  }
  // Copied before CkptEnd, which frees candidate.
  if (found)
    DStringSet(out, DStringString(&candidate));
  CkptEnd();
  return found ? DStringString(out) : NULL;
}

/* ---- The redirect object ----------------------------------------------------------------- */

typedef struct Redirect {
  FileSearch *list;
  Ord skip;       /* char *, owned */
  StrHash *cache; /* name as asked -> CacheEntry * */
  int32_t referenceFlag;
} Redirect;

typedef struct CacheEntry {
  DString path;
  KxResult code;
  int32_t first;
  int32_t last;
} CacheEntry;

// Casts without a check, so self must be a redirect object; the functions that take an object from
// outside go through IsRedirect first.
static Redirect *RedirectOf(XObject self) { return (Redirect *)((XCOMInstance *)self->instance)->data; }

static void FreeCacheEntry(void *data, const char *key, void *value) {
  (void)key;
  (void)data;
  CacheEntry *e = (CacheEntry *)value;
  DStringFree(&e->path);
  FreeHeap(e, sizeof *e);
}

static void FreeRedirect(Redirect *r) {
  if (r->cache) {
    // The entries are freed before the table, since they can't be reached once it is gone.
    StrHashEnumerate(r->cache, FreeCacheEntry, NULL);
    StrHashDestroy(r->cache);
  }
  FileSearchDestroy(r->list);
  OrdFreeAllStrings(&r->skip);
  FreeHeap(r, sizeof *r);
}

// Registered with the type in SearchStartup. A call with first set leaves the data alone; one
// without it frees everything the object owns.
static void RedirectRef(void *data, int32_t first) {
  if (!first && data)
    FreeRedirect((Redirect *)data);
}

// Read by RedReference, where it chooses between references with aliases and plain relative paths.
static KxResult RedSetFlag(XObject self, int32_t flag) {
  RedirectOf(self)->referenceFlag = flag;
  return 0;
}

static KxResult RedAddFolder(XObject self, const char *path) {
  if (!path)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Mode 2 puts the folder last, even one already listed. The cache is not touched, so a name that
  // has an entry keeps its answer.
  FileSearchAdd(RedirectOf(self)->list, path, 2);
  CkptEnd();
  return 0;
}

/* Methods 5 and 6: the cached answer, or a search whose answer is kept
** unless it is 0. */
static KxResult RedLocateWith(XObject self, const char *name, const char *kind, LocateTest *test,
                              char *buffer, int32_t length) {
  Redirect *r = RedirectOf(self);
  if (!name)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Looked up by the name exactly as asked, before any conversion, and stored under the same text
  // below.
  CacheEntry *entry = (CacheEntry *)StrHashLookup(r->cache, name);
  DString found, portable;
  DStringInit(&found);
  DStringInit(&portable);
  CkptArm1(1, DStringFreeArm, &found);
  CkptArm1(1, DStringFreeArm, &portable);
  KxResult rc;
  if (entry) {
    rc = entry->code;
    DStringSet(&found, DStringString(&entry->path));
    test->first = entry->first;
    test->last = entry->last;
  } else {
    NFileFromLocalDS(&portable, name);
    rc = LocateCore(DStringString(&portable), r->list, &r->skip, kind, test, &found);
    // Misses, skips, cancels and files found elsewhere are kept, so the user is not asked again
    // for the same name. An answer of 0 is searched afresh each time, so a file that has since
    // gone is noticed.
    if (rc != 0) {
      CacheEntry *e = (CacheEntry *)StdAlloc(sizeof *e);
      CkptArm2PS(0, StdFreeArm, e, sizeof *e);
      DStringSet(&e->path, DStringString(&found));
      CkptArm1(0, DStringFreeArm, &e->path);
      e->code = rc;
      e->first = test->first;
      e->last = test->last;
      if (StrHashAdd(r->cache, name, e, 1) != 1)
        CkptRecover(KXe_OUTOFMEMORY);
    }
  }
  if (rc >= 0) {
    // The entry is already stored with the search's own code, so a buffer that is too small fails
    // this call only; a retry with a larger one gets the cached path.
    KxResult copied = DStringGetRC(&found, buffer, length);
    if (copied < 0)
      rc = copied;
  }
  CkptEnd();
  return rc;
}

static KxResult RedLocate(XObject self, const char *name, const char *kind, char *buffer,
                          int32_t length) {
  LocateTest exists = {0, 0, 0};
  return RedLocateWith(self, name, kind, &exists, buffer, length);
}

static KxResult RedLocateSequence(XObject self, const char *pattern, const char *kind,
                                  int32_t *first, int32_t *last, char *buffer, int32_t length) {
  LocateTest bounds = {1, -1, -1};
  KxResult rc = RedLocateWith(self, pattern, kind, &bounds, buffer, length);
  // The caller's range is left untouched on failure, including when only the copy into buffer
  // failed.
  if (rc >= 0) {
    if (first)
      *first = bounds.first;
    if (last)
      *last = bounds.last;
  }
  return rc;
}

static KxResult RedReference(XObject self, const char *path, char *buffer, int32_t length) {
  Redirect *r = RedirectOf(self);
  if (!path)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  DString out;
  DStringInit(&out);
  CkptArm1(1, DStringFreeArm, &out);
  // Without the flag aliases are not tried: the path becomes the shortest one relative to the
  // object's folders, or stays unchanged when it is relative already or lies below none of them.
  if (r->referenceFlag)
    ReferenceInto(&out, path, r->list);
  else if (!FileSearchRelative(r->list, path, &out, 1))
    DStringSet(&out, path);
  KxResult rc = DStringGetRC(&out, buffer, length);
  CkptEnd();
  return rc;
}

// An entry's position is its method number, counted from 0: RedLocate is 5 and RedLocateSequence
// 6. Moving an entry changes what callers of the interface reach.
static XCOMMethod gRedirectMethods[] = {nullptr,          nullptr,         nullptr,
                                        M(RedSetFlag),    M(RedAddFolder), M(RedLocate),
                                        M(RedLocateSequence), M(RedReference)};

// Needs the type that SearchStartup defines. Once the object exists it owns r, and RedirectRef
// frees it.
XObject RedirectCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Redirect *r = (Redirect *)StdAlloc(sizeof *r);
  CkptArm2PS(0, StdFreeArm, r, sizeof *r);
  r->list = FileSearchCreate();
  CkptArm1(0, DestroyListArm, r->list);
  r->cache = StrHashCreate(1);
  XObject object = XObjectAllocate(kRedirectType, r, &kAFileRedirectIID);
  if (!object)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return object;
}

/* 1 for a redirect object made here. */
static int IsRedirect(XObject object) {
  const char *type = XObjectType(object);
  return type && strcmp(type, kRedirectType) == 0;
}

typedef struct RedirectRead {
  XObject object;
  const char *name;
  const char *kind;
  int sequence;
  int32_t first;
  int32_t last;
} RedirectRead;

// Gives the locate methods the signature DStringRead calls. Calling it again for the same name is
// harmless: an answer other than 0 comes from the cache, so the callback is not asked twice.
static KxResult ReadRedirect(void *user, char *buffer, int32_t size) {
  RedirectRead *rr = (RedirectRead *)user;
  if (rr->sequence)
    return RedLocateSequence(rr->object, rr->name, rr->kind, &rr->first, &rr->last, buffer, size);
  return RedLocate(rr->object, rr->name, rr->kind, buffer, size);
}

static KxResult ReadRedirectInto(RedirectRead *rr, DString *out) {
  if (!IsRedirect(rr->object) || !out)
    return KXe_BADARG;
  KxResult rc = DStringRead(out, ReadRedirect, rr, 0);
  if (rc < 0)
    DStringClear(out);
  return rc;
}

KxResult RedirectLocateDS(XObject redirect, DString *out, const char *name, const char *kind) {
  RedirectRead rr = {redirect, name, kind, 0, -1, -1};
  return ReadRedirectInto(&rr, out);
}

KxResult RedirectLocateSequenceDS(XObject redirect, DString *out, const char *pattern,
                                  const char *kind, int32_t *first, int32_t *last) {
  RedirectRead rr = {redirect, pattern, kind, 1, -1, -1};
  KxResult rc = ReadRedirectInto(&rr, out);
  if (rc >= 0) {
    if (first)
      *first = rr.first;
    if (last)
      *last = rr.last;
  }
  return rc;
}

/* ---- Start and stop ----------------------------------------------------------------------- */

void SearchStartup(int32_t defineTypes) {
  // Skipped on a later start, when the types from the first one still exist; the lists below are
  // made anew each time.
  if (defineTypes) {
    XCOMDefineObject(kRedirectType, RedirectRef);
    XCOMAddInterface(kRedirectType, &kAFileRedirectIID, gRedirectMethods);
  }
  OrdSetMax(&gStack, 8);
  OrdAppend(&gStack, FileSearchCreate()); /* room was made: cannot raise */
  gRedirectFolders = FileSearchCreate();
}

// Also runs when a start failed halfway, so it copes with an empty stack and null lists. Lists
// still pushed are destroyed along with the base list.
void SearchShutdown(void) {
  while (gStack.count)
    FileSearchDestroy((FileSearch *)OrdPop(&gStack));
  OrdFree(&gStack);
  OrdFreeAll(&gRedirections, FreeRedirection);
  FileSearchDestroy(gRedirectFolders);
  gRedirectFolders = NULL;
  OrdFreeAllStrings(&gSkip);
  // Reset so that a later start doesn't call back into a client of the previous run.
  gAlternate = NULL;
  gAlternateClient = NULL;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
