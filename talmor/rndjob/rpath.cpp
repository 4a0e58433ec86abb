/*
** Render outputs of a settings record and the output paths made from the
** output name pattern.
**
** Pattern grammar: a sequence of elements read until the end or a "]":
** literal runs of anything but "[", "]", "<", ">"; tokens "<name>" (a name
** beginning with F is the frame zero-padded to as many digits as it has
** leading F, at most 10; "LR" the eye; "pass", "output" the names; "none"
** empty text); and optional groups "[...]" whose text is kept only when no
** token inside them is absent.  Pass and output names are scene data: their
** separators become "_", and so does a name of dots only.
*/
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include <brevik/colormgmt.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/plug.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"
#include "talmor/shade.h"

/* ---- Outputs ---------------------------------------------------------------------------------- */

int32_t RenderOutputCount(const RenderSettings *settings) { return settings->outputCount; }

const char *RenderOutputName(const RenderSettings *settings, int32_t index) {
  return settings->outputs[index].name;
}

int32_t RenderOutputType(const RenderSettings *settings, int32_t index) {
  return settings->outputs[index].type;
}

int32_t RenderOutputFileList(const RenderSettings *settings, Ord *list, int32_t withFileNames) {
  int32_t count = settings->outputCount;
  if (count <= 0)
    return count;
  if (count > RENDER_MAX_OUTPUTS)
    count = RENDER_MAX_OUTPUTS;
  int32_t hasColor = 0;
  for (int32_t i = 0; i < count; i++)
    hasColor |= settings->outputs[i].type == RENDER_OUTPUT_COLOR;
  for (int32_t i = 0; i < count; i++) {
    const RenderOutput *o = &settings->outputs[i];
    if (o->type == RENDER_OUTPUT_ALPHA && (!o->item || (!withFileNames && hasColor)))
      continue;
    if (withFileNames && (!o->fileName || !o->fileName[0]))
      continue;
    OrdAppend(list, (void *)(intptr_t)i);
  }
  return settings->outputCount;
}

/* ---- Colour spaces for saving ---------------------------------------------------------------- */

static int32_t Named(const char *name) { return name && name[0] && strcmp(name, "(none)") != 0; }

XObject GetOutputColorSpaceForRenderOutput(const RenderOutput *output, const char *saverName) {
  if (!output || !saverName)
    return NULL;
  Server *saver = HostLookupServer("saver", saverName, 1);
  if (!saver)
    return NULL;
  const char *space = output->colorSpace;
  if (strcmp(space, "auto") == 0) {
    const char *known = ServerGetInfoTag(saver, "knownColorSpace");
    const char *format = ServerGetInfoTag(saver, "outputPixelFormat");
    if (known)
      space = known;
    else if (format && strcmp(format, "8bit") == 0)
      space = output->colorSpace8;
    else if (format && strcmp(format, "16bit") == 0)
      space = output->colorSpace16;
    else if (format && strcmp(format, "float") == 0)
      space = output->colorSpaceFloat;
  }
  /* The new mapping's one reference is the caller's. */
  return Named(space) ? CMSMakeColorMapping(space, 0) : NULL;
}

/* ---- Work arrays ------------------------------------------------------------------------------- */

static void FreeArray(RenderWorkArray *a) {
  if (!a->row)
    return;
  for (size_t r = 0; r < a->rows; r++)
    if (a->row[r])
      FreeHeap(a->row[r], a->rowBytes);
  FreeHeap(a->row, a->rows * sizeof(void *));
  a->row = NULL;
  a->rows = a->rowBytes = 0;
}

/* RenderSettingsFreeState: frees each work array with the sizes it was made with. */
void RenderSettingsFreeState(RenderSettings *settings) {
  if (!settings)
    return;
  FreeArray(&settings->bucketWork);
  FreeArray(&settings->imageWork);
  FreeArray(&settings->imageBytes);
}

/* ---- Patterns ---------------------------------------------------------------------------------- */

#define PATTERN_MAX_DEPTH 64 /* groups nested deeper count as unclosed */

namespace {

struct Expander {
  const char *p;
  const RenderPatternRecord *rec;
  int32_t error; /* 0, or -1 ... -4 */
  int32_t early; /* a top-level "]" ended the expansion */
};

bool Special(char c) { return c == '[' || c == ']' || c == '<' || c == '>'; }

/*
** A pass or output name as one file-name part: separators become "_", and
** so does a name of dots only, so scene names never leave the folder the
** pattern names.
*/
void AppendName(std::string *out, const char *name) {
  size_t start = out->size();
  bool dotsOnly = *name != 0;
  for (const char *c = name; *c; c++) {
    dotsOnly = dotsOnly && *c == '.';
    out->push_back(*c == '/' || *c == '\\' ? '_' : *c);
  }
  if (dotsOnly)
    out->replace(start, std::string::npos, out->size() - start, '_');
}

/* One token after its "<"; appends its value; false when absent. */
bool Token(Expander *x, std::string *out) {
  const char *name = x->p;
  while (*x->p && !Special(*x->p))
    x->p++;
  size_t len = (size_t)(x->p - name);
  if (*x->p != '>') {
    x->error = -2;
    return true;
  }
  x->p++;
  const RenderPatternRecord *r = x->rec;
  /* A frame token: the name begins with F (either case); its run of F gives the digits. */
  if (len > 0 && (name[0] == 'F' || name[0] == 'f')) {
    int digits = 0;
    while ((size_t)digits < len && (name[digits] == 'F' || name[digits] == 'f'))
      digits++;
    if (digits > 10)
      digits = 10;
    char format[16], text[32];
    snprintf(format, sizeof format, "%%0%dd", digits);
    snprintf(text, sizeof text, format, (int)r->frame);
    out->append(text);
    return true;
  }
  auto is = [&](const char *word) { return len == strlen(word) && memcmp(name, word, len) == 0; };
  if (is("LR")) {
    if (r->eye < 0)
      return false;
    out->append(r->eye == 0 ? "L" : "R");
  } else if (is("pass")) {
    if (!r->passName)
      return false;
    AppendName(out, r->passName);
  } else if (is("output")) {
    if (!r->outputName)
      return false;
    AppendName(out, r->outputName);
  } else if (!is("none")) {
    x->error = -1;
  }
  return true;
}

/* A sequence up to the end or a "]" (not taken); false when a token was absent. */
bool Sequence(Expander *x, std::string *out, int32_t depth) {
  bool complete = true;
  while (*x->p && *x->p != ']' && !x->error) {
    char c = *x->p;
    if (c == '>') {
      x->error = -4;
    } else if (c == '<') {
      x->p++;
      std::string value;
      if (Token(x, &value) && !x->error)
        out->append(value);
      else if (!x->error)
        complete = false;
    } else if (c == '[') {
      x->p++;
      if (depth >= PATTERN_MAX_DEPTH) {
        x->error = -3;
        break;
      }
      std::string inner;
      bool kept = Sequence(x, &inner, depth + 1);
      if (x->error)
        break;
      if (*x->p != ']') {
        x->error = -3;
        break;
      }
      x->p++;
      if (kept)
        out->append(inner);
      else
        complete = false;
    } else {
      const char *start = x->p;
      while (*x->p && !Special(*x->p))
        x->p++;
      out->append(start, (size_t)(x->p - start));
    }
  }
  return complete;
}

/* The expansion and its success, or -2 for out of memory (nothing raised here). */
int32_t Expand(const char *pattern, const RenderPatternRecord *rec, std::string *out) {
  try {
    Expander x = {pattern ? pattern : "", rec, 0, 0};
    Sequence(&x, out, 0);
    return !x.error && !*x.p ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

}  // namespace

/* Stores text (a block of size bytes, freed here) into out in the local form. */
static void StoreLocal(DString *out, char *text, size_t size) {
  DString neutral;
  DStringInit(&neutral);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2PS(1, StdFreeArm, text, size);
  CkptArm1(1, DStringFreeArm, &neutral);
  NFileFromLocalDS(&neutral, text);
  NFileToLocalDS(out, DStringString(&neutral) ? DStringString(&neutral) : "");
  CkptEnd();
}

/*
** PathFromOutputPattern: expands the pattern into out in the local path
** form; 1 when it was read whole without error, else 0 (out then holds
** what was built before the error).  Out of memory raises 0x80000002.
*/
int32_t PathFromOutputPattern(DString *out, const char *pattern, const RenderPatternRecord *rec) {
  int32_t ok;
  char *text = NULL;
  size_t size = 0;
  {
    std::string built;
    ok = Expand(pattern, rec, &built);
    if (ok >= 0) {
      size = built.size() + 1;
      text = (char *)AllocHeap(size);
      if (text)
        memcpy(text, built.c_str(), size);
    }
  }
  if (!text)
    CkptRecover(KXe_OUTOFMEMORY);
  StoreLocal(out, text, size);
  return ok;
}

/* Copies path and the extension into buffer when they fit; 0 (and the empty text) when not. */
static int32_t CopyPath(char *buffer, size_t size, const char *text, const char *extension) {
  size_t len = strlen(text), ext = extension ? strlen(extension) + (len ? 1 : 0) : 0;
  if (len + ext + 1 > size) {
    buffer[0] = 0;
    return 0;
  }
  memcpy(buffer, text, len);
  if (extension) {
    if (len)
      buffer[len++] = '.';
    memcpy(buffer + len, extension, strlen(extension));
    len += strlen(extension);
  }
  buffer[len] = 0;
  return 1;
}

/* PathFromOutputPattern into path inside a frame that frees it on failure. */
static int32_t ExpandArmed(DString *path, const RenderPatternRecord *rec, const char *pattern) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, DStringFreeArm, path);
  int32_t ok = PathFromOutputPattern(path, pattern, rec);
  CkptEnd();
  return ok;
}

/*
** RenderOutputPath: the expanded path, then "." and the extension (the dot
** only after a non-empty path), into buffer of size bytes.  The result of
** PathFromOutputPattern; 0 and the empty text when the path does not fit.
*/
int32_t RenderOutputPath(char *buffer, size_t size, const char *pattern, int32_t frame, int32_t eye,
                         const char *passName, const char *outputName, const char *extension) {
  if (!buffer || !size)
    return 0;
  RenderPatternRecord rec = {frame, eye, passName, outputName};
  DString path;
  DStringInit(&path);
  int32_t ok = ExpandArmed(&path, &rec, pattern);
  const char *text = DStringString(&path) ? DStringString(&path) : "";
  int32_t fits = CopyPath(buffer, size, text, extension);
  DStringFree(&path);
  return ok && fits;
}

/* ---- Exposure ------------------------------------------------------------------------------------- */

float RenderOutputExposure(int32_t mode, float exposure, float sensitivity, float shutterSeconds,
                           float fStop) {
  if (mode == 1)
    return (float)((double)sensitivity * 1.48 * (double)shutterSeconds /
                   ((double)fStop * (double)fStop));
  return (float)(1.0 / (exposure > 0.000001f ? (double)exposure : 0.000001));
}

/* ---- Output scope ------------------------------------------------------------------------------- */

int32_t RenderOutputToScope(CineItem *item) {
  CineItem *parent = item ? CineItemParent(item) : NULL;
  if (!parent || !CineItemTestType(parent, 12) || !TLayerIsGroup(parent))
    return 0;
  CineAction *edit = CineActionGetDefault(CineItemContext(parent), CINE_ACTION_EDIT);
  return edit ? CineActionValueInt(edit, parent, 10, 0.0) : 0;
}
