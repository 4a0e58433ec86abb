/*
** Text polygons for the text tool: a text laid out as "text" polygons (one
** for the whole text, one per word or one per character) along straight
** axes, along a path or on the elements of a point source; the same
** polygons updated in place when the parameters change; and the glyph
** outlines of text polygons turned into Bezier polygons.
**
** A text polygon has three points: the origin, the origin moved along the
** baseline by the size plus the spacing, and the origin moved up by the
** size; its 'TEXT', 'FONT' and 'JUST' tags carry the string, the font and
** the justification letters.  The text type draws the glyphs itself.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ofont.h>
#include <brevik/umath.h>
#include <parlo/encoding.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"
#include "talmor/tpipe.h"

namespace {

const uint32_t kTagText = MESH_CODE('T', 'E', 'X', 'T');
const uint32_t kTagFont = MESH_CODE('F', 'O', 'N', 'T');
const uint32_t kTagJust = MESH_CODE('J', 'U', 'S', 'T');
const uint32_t kBezier = MESH_CODE('B', 'E', 'Z', 'R');
const uint16_t kGoneMark = 0x80;

typedef int32_t (*PathAtFunc)(XObject self, uintptr_t index, double t, double *out);
typedef int32_t (*PointCountFunc)(XObject self, uintptr_t index);
typedef int32_t (*PointAtFunc)(XObject self, uintptr_t index, int32_t element, float *position,
                               double *matrix);

void Cross(double *out, const double *a, const double *b) {
  double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2],
         z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}

void Normalize(double *v) {
  double l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (l > 0)
    v[0] /= l, v[1] /= l, v[2] /= l;
}

/* One layout: the parameters, the frame, the font, and (update) the polygons reused. */
struct Layout {
  Mesh *mesh;
  const TextPolyParams *params;
  const double *position, *up, *baseline;
  double normal[3];
  char just[4];
  OFont *font;
  Ord *result;
  const Ord *reuse; /* null: create */
  uint32_t next;    /* the next polygon to reuse */
  Polygon *first;
  Polygon *last; /* the last polygon made or updated */
  double total;  /* the text's whole advance */
};

double Advance(Layout *l, uint32_t code) {
  return (double)OFontCharWidth(l->font, (int32_t)code) * l->params->size / 1000.0 +
         l->params->spacing;
}

/* The frame of a piece starting at pen distance x with the character of that index. */
void Frame(Layout *l, double x, int32_t index, double *origin, double *baseline, double *up) {
  const TextPolyParams *p = l->params;
  if (p->points) {
    int32_t n = XCOM_METHOD(p->points, 3, PointCountFunc)(p->points, p->sourceIndex);
    float at[3] = {0, 0, 0};
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (n > 0)
      XCOM_METHOD(p->points, 4, PointAtFunc)(p->points, p->sourceIndex, index % n, at, m);
    for (int k = 0; k < 3; k++) {
      origin[k] = at[k];
      baseline[k] = m[3 * k] * l->baseline[0] + m[3 * k + 1] * l->baseline[1] +
                    m[3 * k + 2] * l->baseline[2];
    }
    Cross(up, l->normal, baseline);
  } else if (p->path) {
    double t = l->total > 0 ? x / l->total : 0.0;
    XCOM_METHOD(p->path, 3, PathAtFunc)(p->path, p->sourceIndex, t, origin);
    XCOM_METHOD(p->path, 5, PathAtFunc)(p->path, p->sourceIndex, t, baseline);
    Normalize(baseline);
    Cross(up, l->normal, baseline);
  } else {
    for (int k = 0; k < 3; k++) {
      origin[k] = l->position[k] + l->baseline[k] * x;
      baseline[k] = l->baseline[k];
      up[k] = l->up[k];
    }
  }
}

/* Makes or updates one text polygon over the frame with the piece's text. */
void Piece(Layout *l, const double *origin, const double *baseline, const double *up,
           const char *text) {
  const TextPolyParams *p = l->params;
  double pos[3][3];
  for (int k = 0; k < 3; k++) {
    pos[0][k] = origin[k];
    pos[1][k] = origin[k] + up[k] * p->size;
    pos[2][k] = origin[k] + baseline[k] * (p->size + p->spacing);
  }
  if (p->xfrm)
    for (auto &q : pos)
      TVXfrmApplyInverse(p->xfrm, q);
  /* The polygon's points: origin, baseline point, up point. */
  const double *order[3] = {pos[0], pos[2], pos[1]};
  Polygon *poly;
  if (!l->reuse) {
    Vertex *v[3];
    for (int k = 0; k < 3; k++)
      if (!(v[k] = MeshNewVertex(l->mesh, order[k])))
        CkptRecover(KXe_OUTOFMEMORY);
    poly = MeshNewPolygon(l->mesh, PolyTypeLookup("text"), 3, v, 0);
    if (!poly)
      CkptRecover(KXe_OUTOFMEMORY);
    if (l->result)
      OrdAppend(l->result, poly);
  } else {
    poly = MeshEditPolygon(l->mesh, (Polygon *)l->reuse->elements[l->next]);
    if (!poly)
      CkptRecover(KXe_OUTOFMEMORY);
    l->result->elements[l->next++] = poly;
    if (poly->vertexCount < 3) {
      Vertex **list = MeshAllocVList(3);
      for (uint32_t k = 0; k < 3; k++)
        list[k] = k < poly->vertexCount ? poly->vertices[k] : NULL;
      MeshFreeVList(poly->vertices, poly->vertexCount);
      poly->vertices = list;
      poly->vertexCount = 3;
    }
    for (int k = 0; k < 3; k++) {
      if (poly->vertices[k])
        MeshVertexSet(l->mesh, poly->vertices[k], order[k]);
      else if (!(poly->vertices[k] = MeshNewVertex(l->mesh, order[k])))
        CkptRecover(KXe_OUTOFMEMORY);
    }
  }
  PTagSet(poly, kTagText, text);
  PTagSet(poly, kTagFont, p->font);
  PTagSet(poly, kTagJust, l->just);
  if (!l->first)
    l->first = poly;
  l->last = poly;
}

/* A heap copy of bytes [from, to) with room for a trailing space (freed by the caller). */
char *CopyPiece(const char *from, const char *to, bool space, size_t *size) {
  size_t n = (size_t)(to - from);
  *size = n + 2;
  char *s = (char *)StdAlloc(*size);
  memcpy(s, from, n);
  if (space)
    s[n] = ' ';
  return s;
}

void PieceText(Layout *l, double x, int32_t index, const char *from, const char *to, bool space,
               double shift) {
  double origin[3], baseline[3], up[3];
  Frame(l, x, index, origin, baseline, up);
  for (int k = 0; k < 3; k++)
    origin[k] += baseline[k] * shift;
  size_t size;
  char *s = CopyPiece(from, to, space, &size);
  CkptArm2PS(1, StdFreeArm, s, size);
  Piece(l, origin, baseline, up, s);
}

/* The building step of create and update (raises). */
void Build(Layout *l, int32_t mode) {
  const char *text = l->params->text;
  uint32_t code;
  int32_t len;
  l->total = 0;
  for (const char *c = text; (c = ParloPullChar(c, &code, &len));)
    l->total += Advance(l, code);
  if (mode == 0) {
    PieceText(l, 0.0, 0, text, text + strlen(text), false, 0.0);
    return;
  }
  bool centre = strchr(l->just, 'c') || strchr(l->just, 'C');
  bool right = strchr(l->just, 'r') || strchr(l->just, 'R');
  double pen = 0, wordPen = 0, width = 0;
  int32_t index = 0, wordIndex = 0;
  const char *wordStart = NULL;
  const char *c = text;
  for (;;) {
    const char *here = c;
    const char *after = ParloPullChar(c, &code, &len);
    bool end = !after;
    if (mode == 1) {
      if ((end || code == 0x20) && wordStart) {
        double shift = centre ? width / 2 : right ? width : 0.0;
        PieceText(l, wordPen, wordIndex, wordStart, here, !end, shift);
        wordStart = NULL;
      } else if (!end && code != 0x20 && !wordStart) {
        wordStart = here, wordPen = pen, wordIndex = index, width = 0;
      }
      if (!end && code != 0x20)
        width += Advance(l, code);
    } else if (!end) {
      if (code != 0x20) {
        PieceText(l, pen, index, here, after, false, 0.0);
      } else if (l->last) {
        /* A space joins the text of the previous character's polygon. */
        const char *previous = PTagGet(l->last, kTagText);
        size_t n = previous ? strlen(previous) : 0, size = n + 2;
        char *s = (char *)StdAlloc(size);
        CkptArm2PS(1, StdFreeArm, s, size);
        if (n)
          memcpy(s, previous, n);
        s[n] = ' ';
        PTagSet(l->last, kTagText, s);
      }
    }
    if (end)
      break;
    pen += Advance(l, code);
    index++;
    c = after;
  }
}

/* The number of polygons a mode makes of the text. */
__attribute__((noinline)) uint32_t PieceCount(const char *text, int32_t mode) {
  if (mode == 0)
    return 1;
  uint32_t count = 0, code;
  int32_t len;
  bool inWord = false;
  for (const char *c = text; (c = ParloPullChar(c, &code, &len));) {
    if (mode == 2)
      count += code != 0x20;
    else if (code != 0x20 && !inWord)
      count++;
    inWord = code != 0x20;
  }
  return count;
}

void DestroyFontArm(void *font) { OFontDestroy((OFont *)font); }

void Justify(const TextPolyParams *p, char *out) {
  static const char kLetters[] = "LCRTMB";
  int h = p->horizontal < 0 || p->horizontal > 2 ? 0 : p->horizontal;
  int v = p->vertical < 0 || p->vertical > 2 ? 0 : p->vertical;
  snprintf(out, 4, "%c%c%s", kLetters[h], kLetters[3 + v], p->mirror ? "F" : "");
}

/* Runs the building step with the font loaded (null result when it does not load). */
Polygon *Lay(Mesh *mesh, const TextPolyParams *params, const double *position, const double *up,
             const double *baseline, int32_t mode, Ord *result, const Ord *reuse) {
  Layout l;
  memset(&l, 0, sizeof l);
  l.mesh = mesh, l.params = params, l.position = position, l.up = up, l.baseline = baseline;
  l.result = result, l.reuse = reuse;
  Justify(params, l.just);
  if (params->path || params->points) {
    Cross(l.normal, baseline, up);
  } else {
    l.normal[0] = l.normal[1] = l.normal[2] = 2.0;  // never read
  }
  l.font = OFontLoad(params->font);
  if (!l.font)
    return NULL;
  CkptArm1(1, DestroyFontArm, l.font);
  Build(&l, mode);
  return l.first;
}

bool HasText(const TextPolyParams *p) {
  return p && p->text && p->text[0] && p->font && p->font[0];
}

/* Deletes the polygons and the points that only they use (raises). */
void Remove(Mesh *mesh, const Ord *polygons) {
  MeshIC *ic = MeshICValidate(mesh);
  for (uint32_t i = 0; i < polygons->count; i++) {
    Polygon *p = (Polygon *)polygons->elements[i];
    for (uint32_t k = 0; k < p->vertexCount; k++)
      MeshMarkVertex(p->vertices[k], (uint32_t)kGoneMark << 16);
  }
  for (uint32_t i = 0; i < polygons->count; i++) {
    Polygon *p = (Polygon *)polygons->elements[i];
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      Vertex *v = p->vertices[k];
      if (v->hdr.marks & kGoneMark)
        continue;
      uint32_t n = 0;
      Polygon **around = MeshICPolygonList(ic, v, &n);
      if (n == 1 && around[0] == p) {
        MeshMarkVertex(v, kGoneMark);
        MeshFreeVertex(mesh, v);
      }
    }
    MeshFreePolygon(mesh, p);
  }
}

/* ---- Glyph outlines to Bezier polygons ---------------------------------------------------- */

struct Bezier {
  Ord contour;
  Mesh *mesh;
  int32_t reverse;
};

Vertex *NewPoint(Bezier *b, const double *p) {
  Vertex *v = MeshNewVertex(b->mesh, p);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  return v;
}

void CloseContour(Bezier *b) {
  if (b->contour.count > 3) {
    Polygon *p = MeshNewPolygon(b->mesh, PolyTypeCodeLookup(kBezier), b->contour.count,
                                (Vertex *const *)b->contour.elements, b->reverse);
    if (!p)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  b->contour.count = 0;
}

/* Appends the segment's control points and its end: the contour's first point when it closes. */
void Segment(Bezier *b, const double *start, const double *c1, const double *c2,
             const double *end, int32_t continues) {
  if (!continues)
    CloseContour(b);
  if (!b->contour.count)
    OrdAppend(&b->contour, NewPoint(b, start));
  OrdAppend(&b->contour, NewPoint(b, c1));
  OrdAppend(&b->contour, NewPoint(b, c2));
  double first[3];
  Vertex *v0 = (Vertex *)b->contour.elements[0];
  MeshVertexPos(b->mesh, v0, first);
  bool closes = true;
  for (int k = 0; k < 3; k++)
    closes = closes && DCompare(first[k], end[k]) == 0;
  OrdAppend(&b->contour, closes ? v0 : NewPoint(b, end));
}

void LineSegment(void *user, const double *p0, const double *p1, int32_t continues, int32_t) {
  Segment((Bezier *)user, p0, p0, p1, p1, continues);
}

void CurveSegment(void *user, const double *p0, const double *p1, const double *p2,
                  const double *p3, int32_t continues, int32_t) {
  Segment((Bezier *)user, p0, p1, p2, p3, continues);
}

void ToBezier(Mesh *mesh, Ord *polygons, int32_t remove, int32_t reverse) {
  Bezier b;
  OrdInit(&b.contour);
  b.mesh = mesh, b.reverse = reverse;
  CkptArm1(0, [](void *p) { OrdFree((Ord *)p); }, &b.contour);  // runs while b lives
  for (uint32_t i = 0; i < polygons->count; i++) {
    TEXTScanGlyphs(mesh, (Polygon *)polygons->elements[i], LineSegment, CurveSegment, &b);
    CloseContour(&b);
  }
  OrdFree(&b.contour);
  if (remove)
    Remove(mesh, polygons);
}

}  // namespace

/*
** TextPolyCreate: takes (mesh, parameters, position, up axis, baseline
** axis, mode, result list or null); the first polygon made, or null (see
** the header).  Runs in a checkpoint frame: a failure frees the font and
** passes to the caller's frame (null); polygons made stay.
*/
Polygon *TextPolyCreate(Mesh *mesh, const TextPolyParams *params, const double *position,
                        const double *up, const double *baseline, int32_t mode, Ord *result) {
  if (result)
    OrdInit(result);
  if (!mesh || !HasText(params) || !position || !up || !baseline || mode < 0 || mode > 2)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *first = Lay(mesh, params, position, up, baseline, mode, result, NULL);
  CkptEnd();
  return first;
}

/*
** TextPolyUpdate: takes (mesh, parameters, position, up axis, baseline
** axis, mode, old polygons or null, result list); reuses or replaces the
** old polygons (see the header); the first polygon, or null.  Runs in a
** checkpoint frame: failures pass to the caller's frame (null).
*/
Polygon *TextPolyUpdate(Mesh *mesh, const TextPolyParams *params, const double *position,
                        const double *up, const double *baseline, int32_t mode, Ord *old,
                        Ord *result) {
  if (result)
    OrdInit(result);
  if (!mesh || !HasText(params) || !position || !up || !baseline || !result || mode < 0 ||
      mode > 2)
    return NULL;
  bool hasOld = old && old->count;
  bool fits = hasOld && PieceCount(params->text, mode) == old->count;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *first;
  if (fits) {
    OrdCopy(result, old);
    first = Lay(mesh, params, position, up, baseline, mode, result, old);
    if (!first)
      result->count = 0;  // the font did not load: nothing changed
  } else {
    first = Lay(mesh, params, position, up, baseline, mode, result, NULL);
    if (hasOld)
      Remove(mesh, old);
  }
  CkptEnd();
  return first;
}

/*
** TextPolyToBezier: takes (mesh, text polygons, remove flag, reverse);
** makes the glyph contours' 'BEZR' polygons (see the header).  Runs in a
** checkpoint frame: failures pass to the caller's frame, what was made
** staying.
*/
void TextPolyToBezier(Mesh *mesh, Ord *polygons, int32_t remove, int32_t reverse) {
  if (!mesh || !polygons || !polygons->count)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ToBezier(mesh, polygons, remove, reverse);
  CkptEnd();
}
