/*
** Fuzzing harness: locating the files that stored files name, and the
** references written for them.  The input is text (up to its first zero
** byte) of up to four lines: a name as a stored file gives it, the path the
** missing-file callback answers, the kind asked for (its length picks the
** callback's answer), and a second name.  "$L" stands for a folder of
** textures, "$P" for the search folder.  Each input runs on a fresh file
** layer: both names are located (the first one teaches a redirection when
** the callback answers 2), looked up twice through a redirect object and as
** a sequence, turned into portable references and resolved as stored
** references.  The harness checks what each promises: a result is one of
** the locate codes, a found path exists, a redirect object asks the
** callback at most once per name, and a path below the search folder gets
** a relative reference.
*/
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/filesearch.h>
#include <brevik/filesvc.h>
#include <brevik/guid.h>
#include <brevik/opalfile.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

char gLib[320], gProject[320];
DString gText, gOut;
int32_t gAnswer;
const char *gAnswerPath;
int gAsked;

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

int32_t Answer(void *client, const char *name, const char *kind, DString *path) {
  (void)client;
  (void)name;
  (void)kind;
  gAsked++;
  DStringSet(path, gAnswerPath);
  return gAnswer;
}

/* The input with the folder tokens replaced, into out. */
void Expand(const char *text, DString *out) {
  DStringSet(out, "");
  for (const char *p = text; *p; p++) {
    if (p[0] == '$' && (p[1] == 'L' || p[1] == 'P')) {
      DStringAppend(out, p[1] == 'L' ? gLib : gProject);
      p++;
    } else {
      DStringAppendN(out, p, 1);
    }
  }
}

void CheckResult(KxResult rc, const char *found) {
  Expect(rc == 0 || rc == NFILE_FOUNDELSEWHERE || rc == KXe_NOTFOUND || rc == NFILE_E_SKIPPED ||
             rc == NFILE_E_CANCELLED || rc == KXe_FAILED,
         "a locate result outside its codes");
  if (rc >= 0)
    Expect(*found && FileTestType(found) != 0, "a located file that does not exist");
  else
    Expect(*found == 0, "a failed locate left a path");
}

void Locate(const char *name, const char *kind) {
  static char buffer[PATH_MAX];
  KxResult rc = NFileLocate(buffer, name, kind);
  CheckResult(rc, buffer);
}

void LocateTwiceThrough(XObject red, const char *name, const char *kind) {
  int before = gAsked;
  KxResult rc = RedirectLocateDS(red, &gOut, name, kind);
  if (rc >= 0)
    Expect(FileTestType(DStringString(&gOut)) != 0, "a redirect object found nothing");
  int between = gAsked;
  KxResult again = RedirectLocateDS(red, &gOut, name, kind);
  if (rc != 0) {
    Expect(again == rc, "a redirect object forgot its answer");
    Expect(gAsked == between, "a redirect object asked twice");
  }
  Expect(between - before <= 1, "one locate asked more than once");
  int32_t first = 0, last = 0;
  RedirectLocateSequenceDS(red, &gOut, name, kind, &first, &last);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzStartup();
  const char *root = FuzzPrivateHome();
  char folder[400];
  snprintf(gLib, sizeof gLib, "%s/lib", root);
  snprintf(gProject, sizeof gProject, "%s/project", root);
  mkdir(gLib, 0700);
  mkdir(gProject, 0700);
  snprintf(folder, sizeof folder, "%s/tex", gLib);
  mkdir(folder, 0700);
  const char *files[] = {"tex/wood.png", "tex/stone.png", "shot.0001.exr", "shot.0002.exr"};
  for (const char *f : files) {
    snprintf(folder, sizeof folder, "%s/%s", gLib, f);
    FuzzWriteFile(folder, (const uint8_t *)"x", 1);
  }
  snprintf(folder, sizeof folder, "%s/scene.ovx", gProject);
  FuzzWriteFile(folder, (const uint8_t *)"s", 1);
  DStringInit(&gText);
  DStringInit(&gOut);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!NFileStartup())
    FuzzFail("the file services did not start");
  XObject volatile red = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    XObjectRelease(red);
    NFileShutdown();
    return 0;
  }
  char *raw = FuzzText(data, size);
  Expand(raw, &gText);
  char *text = (char *)FuzzBlock((size_t)DStringLength(&gText) + 1);
  memcpy(text, DStringString(&gText), (size_t)DStringLength(&gText) + 1);
  const char *name = FuzzNextLine(&text);
  const char *answerPath = FuzzNextLine(&text);
  const char *kind = FuzzNextLine(&text);
  const char *second = FuzzNextLine(&text);
  gAnswerPath = answerPath;
  gAnswer = (int32_t)(strlen(kind) % 6);
  gAsked = 0;
  NFilePathAdd(gProject, 0);
  NFileSetAlternate(Answer, NULL);

  Locate(name, *kind ? kind : NULL);
  Locate(second, *kind ? kind : NULL);
  Locate(second, NULL);
  char buffer[PATH_MAX];
  CheckResult(NFileLocateAny(buffer, second, kind), buffer);

  XObject global = XObjectAllocate("global", NULL, NULL);
  XObject svc = XObjectQuery(global, GUIDLookup(FILESERVICE_IID_TEXT));
  XObjectRelease(global);
  Expect(svc != NULL, "no file service");
  XObject made = NULL;
  XCOM_METHOD(svc, 31, FileSvcCreateFunc)(svc, &made);
  XObjectRelease(svc);
  red = made;
  Expect(red != NULL, "no redirect object");
  XCOM_METHOD(red, FILERED_SLOT_ADDFOLDER, FileRedAddFolderFunc)(red, gLib);
  LocateTwiceThrough(red, name, kind);
  LocateTwiceThrough(red, second, kind);

  NFileReferenceDS(&gOut, name);
  NFileReferenceDS(&gOut, second);
  DStringSet(&gText, gProject);
  DStringAppend(&gText, "/");
  DStringAppend(&gText, second);
  if (strstr(second, "/") == NULL && *second) {
    NFileReferenceDS(&gOut, DStringString(&gText));
    Expect(DStringString(&gOut)[0] != '/', "a path below the search folder kept its folder");
  }
  static const int32_t kFlags[] = {0, 1, 2, 0x21, 0x22, 4, 8, 16, 0x3f};
  for (int32_t flags : kFlags)
    NFileResolveRefDS(&gOut, second, name, flags);

  XObjectRelease(red);
  red = NULL;
  NFileSetAlternate(NULL, NULL);
  CkptEnd();
  NFileShutdown();
  return 0;
}
