/*
** Image and video formats (see image.h): the format registry over the
** plug-in host's savers and movie servers, the file-type providers of
** movies and of floating-point images, and the value type "image".
*/
#include <string.h>

#include "brevik/afile.h"
#include "brevik/exotype.h"
#include "brevik/heap.h"
#include "image/imageint.h"

namespace {

const char kNone[] = "(none)";

/* ---- File-type providers -------------------------------------------------------------- */

const char kStereoTag[] = "movie.stereoscopic";
const char kPatternTag[] = "loader.dosPattern";
const char kTypeTag[] = "saver.dosType";

/* The stereo filter a file-type name selects: 1 stereo servers only, 2
** servers without stereo, 3 every movie server, 0 not a movie type. */
int MovieFilter(const char *cls) {
  if (!cls)
    return 0;
  if (strcmp(cls, "movie_st") == 0)
    return 1;
  if (strcmp(cls, "movie_nost") == 0)
    return 2;
  const GUID *movie = GUIDClass(MOVIE_ALIAS);
  const GUID *asked = GUIDClass(cls);
  return movie && asked && GUIDCompare(movie, asked) == 0 ? 3 : 0;
}

int PassesFilter(Server *server, int filter) {
  int stereo = ServerGetInfoTag(server, kStereoTag) != NULL;
  return filter == 3 || (filter == 1 && stereo) || (filter == 2 && !stereo);
}

/* The tag of a query kind: 1 the loader's pattern, 2 the saver's type. */
const char *KindTag(int32_t kind) { return kind == 1 ? kPatternTag : kind == 2 ? kTypeTag : NULL; }

/* The text a qualifying server gives for a kind (0 its user name). */
const char *KindText(Server *server, int32_t kind) {
  if (kind == 0)
    return ServerUserName(server);
  const char *tag = KindTag(kind);
  return tag ? ServerGetInfoTag(server, tag) : NULL;
}

const char *MovieLookup(const char *cls, const char *name, int32_t kind) {
  int filter = MovieFilter(cls);
  if (!filter || !name)
    return NULL;
  Server *server = HostLookupServer(MOVIE_ALIAS, name, 0);
  if (!server || !PassesFilter(server, filter))
    return NULL;
  return KindText(server, kind);
}

int32_t MovieScan(const char *cls, int32_t kind, FileTypeVisitFunc visit, void *client) {
  int filter = MovieFilter(cls);
  const char *tag = KindTag(kind);
  if (!filter || !tag || !visit)
    return 0;
  int32_t reported = 0;
  int32_t n = HostNumServers(MOVIE_ALIAS);
  for (int32_t i = 0; i < n; i++) {
    Server *server = ServerByIndex(MOVIE_ALIAS, i);
    const char *text = server && PassesFilter(server, filter) ? ServerGetInfoTag(server, tag) : NULL;
    if (!text)
      continue;
    visit(client, ServerUserName(server), text, ServerName(server));
    reported++;
  }
  return reported;
}

const char kFloatType[] = "image_float";

/* 1 when a white-space separated word of the text is "image" (each word
** compared over at most 128 bytes). */
int NamesImageClass(const char *text) {
  if (!text)
    return 0;
  const char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
      p++;
    if (!*p)
      return 0;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      p++;
    size_t n = (size_t)(p - start);
    if (n > 128)
      n = 128;
    if (n == 5 && memcmp(start, IMAGE_ALIAS, 5) == 0)
      return 1;
  }
}

/* The loader (kinds 0 and 1) or saver (kind 2) writes floating-point images. */
int FloatQualifies(Server *server, int32_t kind) {
  const char *classes = ServerGetInfoTag(server, kind == 2 ? "saver.outClass" : "loader.classList");
  return NamesImageClass(classes) && ServerGetInfoTag(server, "saver.imageFloat") != NULL;
}

const char *FloatLookup(const char *cls, const char *name, int32_t kind) {
  if (!cls || strcmp(cls, kFloatType) != 0 || !name || kind < 0 || kind > 2)
    return NULL;
  Server *server = HostLookupServer(kind == 2 ? "saver" : "loader2", name, 0);
  return server && FloatQualifies(server, kind) ? KindText(server, kind) : NULL;
}

int32_t FloatScan(const char *cls, int32_t kind, FileTypeVisitFunc visit, void *client) {
  const char *tag = KindTag(kind);
  if (!cls || strcmp(cls, kFloatType) != 0 || !tag || !visit)
    return 0;
  const char *className = kind == 2 ? "saver" : "loader2";
  int32_t reported = 0;
  int32_t n = HostNumServers(className);
  for (int32_t i = 0; i < n; i++) {
    Server *server = ServerByIndex(className, i);
    const char *text = server && FloatQualifies(server, kind) ? ServerGetInfoTag(server, tag) : NULL;
    if (!text)
      continue;
    visit(client, ServerUserName(server), text, ServerName(server));
    reported++;
  }
  return reported;
}

/* The value type "image": one image with a reference, or none. */
ExoType gImageValueType = {IMAGE_ALIAS,          0, 0, ImageObjectValueAlloc, ImageObjectValueFree,
                           ImageObjectValueInfo, ImageObjectValueMethod};

}  // namespace

/* ---- Values holding one object ------------------------------------------------------- */

void *ImageObjectValueAlloc(ExoType *) { return StdAlloc(sizeof(XObject)); }

void ImageObjectValueFree(ExoType *, void *value) {
  if (!value)
    return;
  XObjectRelease(*(XObject *)value);
  FreeHeap(value, sizeof(XObject));
}

void *ImageObjectValueInfo(ExoType *, void *value, uint32_t op, void *) {
  XObject object = value ? *(XObject *)value : NULL;
  switch (op) {
  case EXO_I_OBJECT: return XObjectAddRef(object); /* the held object is the value's */
  case EXO_I_RAWPTR: return object;
  default: return NULL;
  }
}

/* The cell holds object (a reference taken) instead of what it held. */
static void Hold(XObject *cell, XObject object) {
  XObject old = *cell;
  *cell = XObjectAddRef(object);
  XObjectRelease(old);
}

int32_t ImageObjectValueMethod(ExoType *, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_COPY: Hold((XObject *)value, arg ? *(XObject *)arg : NULL); return 1;
  case EXO_M_SET: Hold((XObject *)value, (XObject)arg); return 1;
  case EXO_M_READ: return 1; /* the object is not stored in block streams */
  default: return -1;
  }
}

void ImageDefineValueType(void) { ExoTypeDefine(&gImageValueType); /* 0 when defined already */ }

void ImageDefineFileTypes(void) {
  FileTypeSetAdditional(MovieLookup, MovieScan);
  FileTypeSetAdditional(FloatLookup, FloatScan);
}

/* ---- The format registry ------------------------------------------------------------------ */

int32_t ImageNumFormats(void) { return SaverNumFormats(IMAGE_ALIAS); }

const char *ImageFormatUserName(void *, int32_t index) {
  if (index < 0 || index >= ImageNumFormats())
    return kNone;
  const char *name = SaverFormatUserName(IMAGE_ALIAS, index);
  return name ? name : kNone;
}

const char *ImageFormatName(void *, int32_t index) {
  if (index < 0)
    return NULL;
  return SaverFormatName(IMAGE_ALIAS, index);
}

int32_t ImageFormatIndex(const char *name) {
  return name ? SaverFormatIndex(IMAGE_ALIAS, name) : -1;
}

int32_t VideoNumFormats(void) { return HostNumServers(MOVIE_ALIAS); }

const char *VideoFormatUserName(void *, int32_t index) {
  Server *server = index >= 0 ? ServerByIndex(MOVIE_ALIAS, index) : NULL;
  return server ? ServerUserName(server) : kNone;
}

const char *VideoFormatName(void *, int32_t index) {
  Server *server = index >= 0 ? ServerByIndex(MOVIE_ALIAS, index) : NULL;
  return server ? ServerName(server) : NULL;
}

int32_t VideoFormatIndex(const char *name) {
  return name ? ServerGetIndex(MOVIE_ALIAS, name) : -1;
}
