/*
** Text polygons: a line of text set in an outline font, drawn as the
** glyph outlines of its characters.
**
** The polygon's points place the text (origin, baseline, up and height),
** its tags hold the text, the font and the justification.  The text
** type's kind keeps, per text polygon, its text data: the font, the glyph
** points and outline edges of every character (font units, each character
** at its pen position) and their triangles, cut by the outline
** triangulator one character at a time.  Every validation of the kind
** refreshes the data of every text polygon under the meta-data lock: the
** frame is read again from the points, the font is loaded again when the
** FONT tag changed, the geometry is built again when the font, the text,
** the flip or the mesh's curve angle changed, and the model positions the
** callbacks read are computed.  Readers take the data as the last refresh
** left it; fonts are touched only in the refresh or under the lock.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ofont.h>
#include <brevik/umath.h>
#include <parlo/compare.h>
#include <parlo/encoding.h>
#include <parlo/fonts.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/pvtools.h"

namespace {

const uint32_t kText = POLYTYPE_CODE('T', 'E', 'X', 'T');
const uint32_t kTagText = MESH_CODE('T', 'E', 'X', 'T');
const uint32_t kTagFont = MESH_CODE('F', 'O', 'N', 'T');
const uint32_t kTagJust = MESH_CODE('J', 'U', 'S', 'T');
const double kMinAngle = 0.15 * M_PI / 180.0;

/* ---- Small helpers ----------------------------------------------------------------- */

char *CopyText(const char *s) {
  size_t n = strlen(s) + 1;
  char *c = (char *)StdAlloc(n);
  memcpy(c, s, n);
  return c;
}

void FreeText(char **s) {
  if (*s)
    FreeHeap(*s, strlen(*s) + 1);
  *s = NULL;
}

struct Justification {
  uint32_t v, h, flip;
};

Justification ReadJust(Polygon *p) {
  Justification j = {2, 0, 0};
  const char *t = PTagGet(p, kTagJust);
  for (; t && *t; t++)
    switch (*t) {
      case 'B': case 'b': j.v = 2; break;
      case 'M': case 'm': j.v = 1; break;
      case 'T': case 't': j.v = 0; break;
      case 'L': case 'l': j.h = 0; break;
      case 'C': case 'c': j.h = 1; break;
      case 'R': case 'r': j.h = 2; break;
      case 'F': case 'f': j.flip = 1; break;
      default: break;
    }
  return j;
}

/* The layout coordinates of a glyph point in a frame (shift included). */
void Layout(const TextFrame *f, const TextGlyphPoint *g, double *u, double *v) {
  *u = ((double)g->x + g->pen) * f->scale + g->character * (double)f->spacing + f->shiftU;
  *v = (double)g->y * f->scale + f->shiftV;
}

/* frame * (u, v, 0) + origin, in float. */
void ToModel(const TextFrame *f, double u, double v, float out[3]) {
  for (int r = 0; r < 3; r++)
    out[r] = (float)(f->matrix[3 * r] * u + f->matrix[3 * r + 1] * v + f->origin[r]);
}

void Identity(double m[9]) {
  memset(m, 0, sizeof(double) * 9);
  m[0] = m[4] = m[8] = 1.0;
}

double Length(const double v[3]) { return sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

int32_t Normalise(double v[3]) {
  double l = Length(v);
  if (!(l > 0))
    return 0;
  v[0] /= l, v[1] /= l, v[2] /= l;
  return 1;
}

void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

/*
** A frame from three points: origin p0, baseline b = p1 - p0, up a = p2 -
** p0; spacing |b| - |a|, scale 0.001 |a|, matrix columns (b, a, a x b)
** normalised and, when those normalise, the normal.  have: how many of the
** three points there are.
*/
void MakeFrame(TextFrame *f, const double *p0, const double *p1, const double *p2) {
  memset(f, 0, sizeof *f);
  f->scale = 0.001f;
  Identity(f->matrix);
  f->normal[2] = 1.0f;
  if (!p0)
    return;
  for (int i = 0; i < 3; i++)
    f->origin[i] = (float)p0[i];
  if (!p1 || !p2)
    return;
  double A[3], B[3], N[3];
  for (int i = 0; i < 3; i++)
    A[i] = p2[i] - p0[i], B[i] = p1[i] - p0[i];
  double la = Length(A), lb = Length(B);
  f->spacing = (float)(lb - la);
  Cross(A, B, N);
  if (Normalise(B) && Normalise(A) && Normalise(N)) {
    for (int r = 0; r < 3; r++)
      f->matrix[3 * r] = B[r], f->matrix[3 * r + 1] = A[r], f->matrix[3 * r + 2] = N[r];
    for (int i = 0; i < 3; i++)
      f->normal[i] = (float)N[i];
  }
  if (la > 0)
    f->scale = (float)(0.001 * la);
}

/* ---- Building the glyph geometry --------------------------------------------------- */

struct Build {
  TextData *data;
  OutlineContext outline;
  TextGlyphPoint *last;
  uint32_t direction;
  int32_t winding;
  int32_t pen;
  int32_t character;
  double curveAngle;
  int32_t steps;
  TextFaceHook hook;
  void *hookUser;
  Polygon *polygon;
};

void PointFree(void *p) { FreeHeap(p, sizeof(TextGlyphPoint)); }

/* A new glyph point of the current character at (x, y), flags 0. */
TextGlyphPoint *NewPoint(Build *b, float x, float y) {
  TextGlyphPoint *q = (TextGlyphPoint *)StdAlloc(sizeof *q);
  if (CKPT_BEGIN()) {
    PointFree(q);
    CkptPropagate();
    return NULL;
  }
  q->index = b->data->points.count;
  q->x = x, q->y = y;
  q->pen = (float)b->pen;
  q->character = (uint16_t)b->character;
  OrdAppend(&b->data->points, q);
  CkptEnd();
  return q;
}

/* A flagged end point of the current character's edges at (x, y), else a new point. */
TextGlyphPoint *Lookup(Build *b, float x, float y) {
  for (Edge *e = PVEdgeFirst(&b->outline.edges); e; e = PVEdgeNext(e)) {
    TextGlyphPoint *g[2] = {(TextGlyphPoint *)e->A, (TextGlyphPoint *)e->B};
    for (TextGlyphPoint *q : g)
      if (q->flags && q->x == x && q->y == y)
        return q;
  }
  return NewPoint(b, x, y);
}

void AddEdge(Build *b, TextGlyphPoint *from, TextGlyphPoint *to) {
  if (from != to)
    EdgeAppend(&b->outline.edges, NULL, (Vertex *)from, (Vertex *)to, b->direction);
}

void GlyphLine(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t flag) {
  Build *b = (Build *)user;
  TextGlyphPoint *end = Lookup(b, (float)x1, (float)y1);
  TextGlyphPoint *start = flag && b->last ? b->last : Lookup(b, (float)x0, (float)y0);
  start->flags |= TEXT_POINT_BEGINS;
  end->flags |= TEXT_POINT_ENDS;
  AddEdge(b, start, end);
  b->last = end;
}

/* Each cubic is flattened as a run of its own, at fixed steps of twice the curve angle. */
void GlyphCurve(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                int32_t x3, int32_t y3, int32_t flag) {
  Build *b = (Build *)user;
  if (!flag)
    b->last = NULL;
  const double X[4] = {(double)x0, (double)x1, (double)x2, (double)x3};
  const double Y[4] = {(double)y0, (double)y1, (double)y2, (double)y3};
  for (int32_t i = 0; i <= b->steps; i++) {
    TextGlyphPoint *q;
    if (i == 0 || i == b->steps) {
      q = Lookup(b, (float)X[i ? 3 : 0], (float)Y[i ? 3 : 0]);
      q->flags |= i ? TEXT_POINT_ENDS : TEXT_POINT_BEGINS;
    } else {
      double t = (double)i / b->steps, s = 1 - t;
      double w[4] = {s * s * s, 3 * s * s * t, 3 * s * t * t, t * t * t};
      double x = 0, y = 0;
      for (int k = 0; k < 4; k++)
        x += w[k] * X[k], y += w[k] * Y[k];
      q = NewPoint(b, (float)x, (float)y); /* an interior sample is never shared */
    }
    if (b->last)
      AddEdge(b, b->last, q);
    b->last = q;
  }
}

/* The contour of largest area runs clockwise (v up): reverse every edge when it does not. */
void NormaliseDirections(Build *b) {
  double best = 0, sum = 0;
  int32_t any = 0;
  Edge *first = NULL;
  const TextGlyphPoint *s = NULL;
  for (Edge *e = PVEdgeFirst(&b->outline.edges); e; e = PVEdgeNext(e)) {
    if (!first)
      first = e, s = (const TextGlyphPoint *)e->A, sum = 0;
    const TextGlyphPoint *p = (const TextGlyphPoint *)e->A, *q = (const TextGlyphPoint *)e->B;
    sum += ((double)p->x - s->x) * ((double)q->y - s->y) - ((double)p->y - s->y) * ((double)q->x - s->x);
    if (e->B == first->A) {
      if (!any || fabs(sum) > fabs(best))
        best = sum, any = 1;
      first = NULL;
    }
  }
  if (!any || (best < 0 ? 1 : 0) == (b->winding ? 1 : 0))
    return;
  for (Edge *e = PVEdgeFirst(&b->outline.edges); e; e = PVEdgeNext(e))
    e->flags = e->flags == EDGE_FORWARD ? EDGE_BACKWARD : EDGE_FORWARD;
}

void Coords(void *user, const void *point, double out[3]) {
  Build *b = (Build *)user;
  const TextGlyphPoint *g = (const TextGlyphPoint *)point;
  out[0] = ((double)g->x + g->pen) * b->data->frame.scale + g->character * (double)b->data->frame.spacing;
  out[1] = (double)g->y * b->data->frame.scale;
  out[2] = 0;
}

void Emit(void *user, uint32_t a, uint32_t bb, uint32_t c) {
  Build *b = (Build *)user;
  TextData *d = b->data;
  if (d->triangleCount == d->triangleCapacity) {
    uint32_t cap = d->triangleCapacity ? 2 * d->triangleCapacity : 64;
    d->triangles = (uint32_t(*)[3])StdRealloc(d->triangles, sizeof(uint32_t[3]) * d->triangleCapacity,
                                              sizeof(uint32_t[3]) * cap);
    d->triangleCapacity = cap;
  }
  uint32_t *t = d->triangles[d->triangleCount++];
  if (d->flip)
    t[0] = a, t[1] = bb, t[2] = c;
  else
    t[0] = c, t[1] = bb, t[2] = a;
}

void FaceHook(void *user, uint32_t n, void *const *points) {
  Build *b = (Build *)user;
  if (!b->hook)
    return;
  float(*pos)[3] = (float(*)[3])StdAlloc(sizeof(float[3]) * (n ? n : 1));
  for (uint32_t i = 0; i < n; i++) {
    double u, v;
    Layout(&b->data->frame, (const TextGlyphPoint *)points[i], &u, &v);
    ToModel(&b->data->frame, u, v, pos[i]);
  }
  if (CKPT_BEGIN()) {
    FreeHeap(pos, sizeof(float[3]) * (n ? n : 1));
    CkptPropagate();
    return;
  }
  b->hook(b->hookUser, b->polygon, (int32_t)n, pos, b->character);
  CkptEnd();
  FreeHeap(pos, sizeof(float[3]) * (n ? n : 1));
}

void BuildFree(void *data) {
  Build *b = (Build *)data;
  EdgeFreeList(&b->outline.edges);
  OutlineFreeArrays(&b->outline);
}

/* Frees the read side and the built geometry (points, edges, triangles). */
void TextDataFreeGeometry(TextData *d) {
  OutlinePointArraysFree(&d->arrays);
  if (d->pairs)
    FreeHeap(d->pairs, sizeof(uint32_t[2]) * d->edgeCount);
  d->pairs = NULL, d->edgeCount = 0;
  if (d->triangles)
    FreeHeap(d->triangles, sizeof(uint32_t[3]) * d->triangleCapacity);
  d->triangles = NULL, d->triangleCount = d->triangleCapacity = 0;
  EdgeFreeList(&d->edges);
  OrdFreeAll(&d->points, PointFree);
}

int32_t Steps(double angle) {
  double a = 2 * angle;
  int32_t n = (int32_t)(M_PI / (a > kMinAngle ? a : kMinAngle));
  return n < 3 ? 3 : n;
}

/*
** The glyph geometry of the text, character by character; 1, or 0 when a
** failure stopped it (what was made before stays; its code is stored
** through failure when that is not null).  The triangles of a character
** whose triangulation fails end the build.
*/
int32_t TextDataBuild(TextData *d, Polygon *polygon, TextFaceHook hook, void *user,
                      KxResult *failure) {
  Build b;
  memset(&b, 0, sizeof b);
  EdgeInitList(&b.outline.edges);
  OrdInit(&b.outline.bridges);
  EdgeInitList(&d->edges);
  if (CKPT_BEGIN()) {
    CkptSuckCode(failure);
    return 0;
  }
  CkptArm1(1, BuildFree, &b);
  b.data = d;
  b.winding = OFontWinding(d->font);
  b.direction = b.winding ? EDGE_FORWARD : EDGE_BACKWARD;
  b.curveAngle = d->curveAngle;
  b.steps = Steps(d->curveAngle);
  b.hook = hook, b.hookUser = user, b.polygon = polygon;
  b.outline.tolerance = DTolerance(1000.0 * d->frame.scale);
  b.outline.coords = Coords, b.outline.emit = Emit, b.outline.user = &b;
  b.outline.faceHook = hook ? FaceHook : NULL;
  b.outline.failHeader = "// TestAxis %d flags [%x]\n";
  const double z[3] = {0, 0, 1};
  AxisTest axis;
  AxisTestSetFromVector(&axis, z);
  const char *at = d->text;
  uint32_t code = 0;
  while (at && (at = ParloPullCharWithEncoding(at, &code, NULL, PARLO_ENCODING_UTF8)) != NULL) {
    b.last = NULL;
    int32_t advance = OFontBuildChar(d->font, (int32_t)code, GlyphLine, GlyphCurve, &b);
    NormaliseDirections(&b);
    if (!OutlineTriangulate(&b.outline, &axis, b.outline.tolerance))
      break;
    /* bridges go, outline edges are kept for the wireframe */
    while (Edge *e = PVEdgeFirst(&b.outline.edges)) {
      Remove(&e->link);
      if (e->state & OUTLINE_BRIDGE)
        FreeHeap(e, sizeof(Edge));
      else
        AddTail(&d->edges, &e->link);
    }
    b.pen += (int16_t)advance;
    b.character++;
  }
  CkptEnd();
  return 1;
}

/* The read side: model positions and normals of the points, edges as pairs, triangles newest
** first.  The normal is the baseline crossed with the up direction (the triangles' facing). */
void MakeReadSide(TextData *d) {
  OutlinePointArraysFree(&d->arrays);
  if (d->pairs)
    FreeHeap(d->pairs, sizeof(uint32_t[2]) * d->edgeCount);
  d->pairs = NULL, d->edgeCount = 0;
  uint32_t edges = 0;
  for (Edge *e = PVEdgeFirst(&d->edges); e; e = PVEdgeNext(e))
    edges++;
  if (!edges)
    return;
  OutlinePointArraysAlloc(&d->arrays, d->points.count);
  d->pairs = (uint32_t(*)[2])StdAlloc(sizeof(uint32_t[2]) * edges);
  d->edgeCount = edges;
  uint32_t k = 0;
  for (Edge *e = PVEdgeFirst(&d->edges); e; e = PVEdgeNext(e), k++)
    d->pairs[k][0] = ((TextGlyphPoint *)e->A)->index, d->pairs[k][1] = ((TextGlyphPoint *)e->B)->index;
  const double *m = d->frame.matrix;
  double B[3] = {m[0], m[3], m[6]}, A[3] = {m[1], m[4], m[7]}, N[3];
  Cross(B, A, N);
  if (!Normalise(N))
    N[0] = N[1] = 0, N[2] = 1;
  for (uint32_t i = 0; i < d->points.count; i++) {
    double u, v;
    Layout(&d->frame, (const TextGlyphPoint *)d->points.elements[i], &u, &v);
    ToModel(&d->frame, u, v, d->arrays.positions[i]);
    for (int j = 0; j < 3; j++)
      d->arrays.normals[i][j] = (float)N[j];
  }
}

/* Box of the points' layout coordinates (shift included); 0 without points. */
int32_t LayoutBox(const TextData *d, const TextFrame *f, double box[4]) {
  if (!d->points.count)
    return 0;
  box[0] = box[1] = INFINITY, box[2] = box[3] = -INFINITY;
  for (uint32_t i = 0; i < d->points.count; i++) {
    double u, v;
    Layout(f, (const TextGlyphPoint *)d->points.elements[i], &u, &v);
    box[0] = fmin(box[0], u), box[1] = fmin(box[1], v);
    box[2] = fmax(box[2], u), box[3] = fmax(box[3], v);
  }
  return 1;
}

void ClearData(TextData *d) {
  TextDataFreeGeometry(d);
  if (d->font)
    OFontDestroy(d->font);
  d->font = NULL;
  FreeText(&d->text);
  FreeText(&d->fontName);
}

void DataValueFree(void *value, void *) {
  if (value) {
    ClearData((TextData *)value);
    FreeHeap(value, sizeof(TextData));
  }
}

void DestroyFontArm(void *data) {
  TextData *d = (TextData *)data;
  if (d->font)
    OFontDestroy(d->font);
  d->font = NULL;
  FreeText(&d->fontName);
}

void FreeDataArm(void *d) { FreeHeap(d, sizeof(TextData)); }

/*
** Brings one text polygon's data up to date (see the file's comment).
** Raises 0x80000002 and what the font raises; a font loaded by this call
** is destroyed again then.
*/
void Refresh(TextMeta *meta, Mesh *mesh, Polygon *p) {
  const char *textTag = PTagGet(p, kTagText), *fontTag = PTagGet(p, kTagFont);
  TextData *d = (TextData *)XtraOptGetDB(meta->texts, p);
  if (!textTag || !fontTag) {
    if (d)
      ClearData(d);
    return;
  }
  if (!d) {
    d = (TextData *)StdAlloc(sizeof *d);
    EdgeInitList(&d->edges);
    OrdInit(&d->points);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(0, FreeDataArm, d);
    XtraSet(meta->texts, p, d);
    CkptEnd();
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  int32_t rebuild = 0;
  if (d->font && ParloCompare(d->fontName, fontTag) != 0) {
    OFontDestroy(d->font);
    d->font = NULL;
    FreeText(&d->fontName);
  }
  if (!d->font) {
    const char *load = ParloFontLookupByCacheName(fontTag, 0) >= 0 ? fontTag : ParloFontCacheName(0);
    d->font = load ? OFontLoad(load) : NULL;
    if (d->font) {
      CkptArm1(0, DestroyFontArm, d);
      d->fontName = CopyText(fontTag);
      rebuild = 1;
    }
  }
  if (!d->font || !OFontCacheName(d->font)) {
    TextDataFreeGeometry(d);
    CkptEnd();
    return;
  }
  if (!d->text || strcmp(d->text, textTag) != 0) {
    char *copy = CopyText(textTag);
    FreeText(&d->text);
    d->text = copy;
    rebuild = 1;
  }
  Justification j = ReadJust(p);
  d->justV = j.v, d->justH = j.h;
  if (j.flip != d->flip)
    d->flip = j.flip, rebuild = 1;
  PolyTypeLevels *levels = PolyTypeGetLevels(mesh);
  double angle = levels ? (double)levels->curvAngle : CURVGetDefaultAngle(0);
  if (angle != d->curveAngle)
    d->curveAngle = angle, rebuild = 1;
  double P[3][3];
  uint32_t n = p->vertexCount;
  for (uint32_t k = 0; k < 3 && k < n; k++)
    MeshVertexPos(mesh, p->vertices[k], P[k]);
  MakeFrame(&d->frame, n ? P[0] : NULL, n >= 3 ? P[1] : NULL, n >= 3 ? P[2] : NULL);
  if (rebuild) {
    TextDataFreeGeometry(d);
    TextDataBuild(d, p, NULL, NULL, NULL);
  }
  if (d->justV != 2 || d->justH != 0) {
    double box[4];
    if (LayoutBox(d, &d->frame, box)) {
      if (d->justH == 1)
        d->frame.shiftU = (float)(-(box[0] + box[2]) / 2);
      else if (d->justH == 2)
        d->frame.shiftU = (float)-box[2];
      if (d->justV == 1)
        d->frame.shiftV = (float)(-(box[1] + box[3]) / 2);
      else if (d->justV == 0)
        d->frame.shiftV = (float)-box[3];
    }
  }
  MakeReadSide(d);
  CkptEnd();
}

int32_t RefreshVisitor(Polygon *p, void *meta, void *) {
  Refresh((TextMeta *)meta, ((TextMeta *)meta)->mesh, p);
  return 0;
}

void FreeMetaArm(void *meta) { TextMetaFree(meta); }

/* The text data of a polygon of the mesh, read under the lock's protection by the caller. */
TextData *TextDataGet(Mesh *mesh, Polygon *p) {
  if (!mesh || !p || !p->type || p->type->code != kText)
    return NULL;
  return TextDataRead(TextEntry(mesh), p);
}

void UnlockArm(void *mesh) { MeshMetaUnlock((Mesh *)mesh); }

/* The geometry of a scratch build (the font and texts are the text data's own). */
void FreeScratchArm(void *scratch) { TextDataFreeGeometry((TextData *)scratch); }

struct Scan {
  const TextData *data;
  TextLineFunc line;
  TextCurveFunc curve;
  void *user;
  double pen;
  int32_t character;
};

void ScanPoint(const Scan *s, int32_t x, int32_t y, double out[3]) {
  const TextFrame *f = &s->data->frame;
  double u = x * (double)f->scale + f->shiftU + s->pen, v = y * (double)f->scale + f->shiftV;
  for (int r = 0; r < 3; r++)
    out[r] = f->matrix[3 * r] * u + f->matrix[3 * r + 1] * v + f->origin[r];
}

void ScanLine(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t flag) {
  Scan *s = (Scan *)user;
  if (!s->line)
    return;
  double a[3], b[3];
  ScanPoint(s, x0, y0, a), ScanPoint(s, x1, y1, b);
  s->line(s->user, a, b, flag, s->character);
}

void ScanCurve(void *user, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
               int32_t x3, int32_t y3, int32_t flag) {
  Scan *s = (Scan *)user;
  if (!s->curve)
    return;
  double a[3], b[3], c[3], d[3];
  ScanPoint(s, x0, y0, a), ScanPoint(s, x1, y1, b), ScanPoint(s, x2, y2, c), ScanPoint(s, x3, y3, d);
  s->curve(s->user, a, b, c, d, flag, s->character);
}

void Corners(const TextFrame *f, const double box[4], double su, double sv, float *c0, float *c1,
             float *c2, float *c3) {
  double u0 = box[0] - su, u1 = box[2] - su, v0 = box[1] - sv, v1 = box[3] - sv;
  ToModel(f, u0, v0, c0);
  ToModel(f, u1, v0, c1);
  ToModel(f, u1, v1, c2);
  ToModel(f, u0, v1, c3);
}

}  // namespace

/* ---- The text kind ----------------------------------------------------------------- */

void *TextMetaCreate(Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TextMeta *meta = (TextMeta *)StdAlloc(sizeof *meta);
  CkptArm1(0, FreeMetaArm, meta);
  meta->mesh = mesh;
  meta->texts = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(mesh), 0,
                          DataValueFree, NULL);
  CkptEnd();
  return meta;
}

void TextMetaFree(void *data) {
  TextMeta *meta = (TextMeta *)data;
  if (!meta)
    return;
  XtraFree(meta->texts);
  FreeHeap(meta, sizeof *meta);
}

int32_t TextMetaValidate(void *data, Mesh *mesh, uint32_t changes) {
  TextMeta *meta = (TextMeta *)data;
  if (!meta)
    return 0;
  meta->valid = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  meta->mesh = mesh;
  /* a topology change drops every polygon's data: the fonts are loaded again */
  if (changes & (MESH_CHG_POINTS | MESH_CHG_POLYGONS))
    XtraClear(meta->texts);
  const uint32_t types[] = {kText, 0};
  MeshEnumeratePols(mesh, 0, types, RefreshVisitor, meta, NULL, NULL);
  CkptEnd();
  meta->valid = 1;
  return 1;
}

TextMeta *TextEntry(Mesh *mesh) {
  PolyType *type = PolyTypeCodeLookup(kText);
  return type && type->metaKind && mesh ? (TextMeta *)MeshMetaValidate((MeshMeta *)type->metaKind, mesh)
                                        : NULL;
}

TextData *TextDataRead(TextMeta *meta, Polygon *polygon) {
  if (!meta || !polygon)
    return NULL;
  TextData *d = (TextData *)XtraOptGetDB(meta->texts, polygon);
  return d && d->font && d->edgeCount ? d : NULL;
}

int32_t TextUVFrame(const TextData *text, VMap *map, Polygon *p, TextFrame *out) {
  (void)text;
  const float *uv[3] = {NULL, NULL, NULL};
  const uint32_t order[3] = {0, 2, 1}; /* origin, up, baseline */
  double P[3][3] = {{0}};
  for (int k = 0; k < 3; k++)
    if (order[k] < p->vertexCount && (uv[k] = VMapEval(map, p->vertices[order[k]], p)) != NULL)
      P[k][0] = uv[k][0], P[k][1] = uv[k][1], P[k][2] = 0;
  int32_t all = uv[0] && uv[1] && uv[2];
  /* MakeFrame takes origin, baseline, up */
  MakeFrame(out, uv[0] ? P[0] : NULL, all ? P[2] : NULL, all ? P[1] : NULL);
  return all ? (int32_t)p->vertexCount : 0;
}

void TextUVPoint(const TextData *text, const TextFrame *frame, uint32_t i, float out[3]) {
  double u, v;
  Layout(frame, (const TextGlyphPoint *)text->points.elements[i], &u, &v);
  ToModel(frame, u, v, out);
  out[2] = 0;
}

extern "C" {

int32_t TEXTScanGlyphs(Mesh *mesh, Polygon *polygon, TextLineFunc line, TextCurveFunc curve,
                       void *user) {
  TextData *d = TextDataGet(mesh, polygon);
  if (!d)
    return 0;
  Scan s = {d, line, curve, user, 0.0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MeshMetaLock(mesh); /* fonts are used one thread at a time */
  CkptArm1(1, UnlockArm, mesh);
  const char *at = d->text;
  uint32_t code = 0;
  while ((at = ParloPullCharWithEncoding(at, &code, NULL, PARLO_ENCODING_UTF8)) != NULL) {
    int32_t advance = (int16_t)OFontBuildChar(d->font, (int32_t)code, ScanLine, ScanCurve, &s);
    s.pen += advance * (double)d->frame.scale + d->frame.spacing;
    s.character++;
  }
  CkptEnd();
  return s.character;
}

int32_t TEXTGetPolyInfo(Mesh *mesh, Polygon *polygon, TextPolyInfo *info) {
  TextData *d = TextDataGet(mesh, polygon);
  if (!d || !info)
    return 0;
  memset(info, 0, sizeof *info);
  info->fontName = OFontName(d->font);
  info->fontCacheName = OFontCacheName(d->font);
  info->text = d->text;
  double P[3][3];
  for (uint32_t k = 0; k < 3 && k < polygon->vertexCount; k++)
    MeshVertexPos(mesh, polygon->vertices[k], P[k]);
  memcpy(info->origin, P[0], sizeof info->origin);
  if (polygon->vertexCount >= 3) {
    for (int i = 0; i < 3; i++)
      info->up[i] = P[2][i] - P[0][i], info->baseline[i] = P[1][i] - P[0][i];
    info->height = Length(info->up);
    info->spacing = Length(info->baseline) - info->height;
    if (!Normalise(info->up))
      memset(info->up, 0, sizeof info->up);
    if (!Normalise(info->baseline))
      memset(info->baseline, 0, sizeof info->baseline);
  }
  Justification j = ReadJust(polygon);
  info->justV = j.v, info->justH = j.h, info->flip = j.flip;
  return 1;
}

int32_t TEXTGetCorners(Mesh *mesh, Polygon *polygon, float *c0, float *c1, float *c2, float *c3) {
  TextData *d = TextDataGet(mesh, polygon);
  double box[4];
  if (!d || !c0 || !c1 || !c2 || !c3 || !LayoutBox(d, &d->frame, box))
    return 0;
  Corners(&d->frame, box, d->frame.shiftU, d->frame.shiftV, c0, c1, c2, c3);
  return 1;
}

/* The box is that of the UV points the vertex buffers get (no shift in the UV frame). */
int32_t TEXTGetUVCorners(Mesh *mesh, VMap *map, Polygon *polygon, float *c0, float *c1, float *c2,
                         float *c3) {
  TextData *d = TextDataGet(mesh, polygon);
  if (!d || !map || !c0 || !c1 || !c2 || !c3)
    return 0;
  TextFrame uv;
  TextUVFrame(d, map, polygon, &uv);
  double box[4];
  if (!LayoutBox(d, &uv, box))
    return 0;
  Corners(&uv, box, 0, 0, c0, c1, c2, c3);
  c0[2] = c1[2] = c2[2] = c3[2] = 0;
  return 1;
}

int32_t TEXTFreeze(Mesh *mesh, Polygon *polygon, TextFaceHook hook, void *user) {
  TextData *d = TextDataGet(mesh, polygon);
  if (!d)
    return 0;
  /* Built again into a scratch copy: the geometry drawn stays as it is, whatever happens. */
  TextData scratch = *d;
  OrdInit(&scratch.points);
  EdgeInitList(&scratch.edges);
  scratch.triangles = NULL, scratch.triangleCount = scratch.triangleCapacity = 0;
  memset(&scratch.arrays, 0, sizeof scratch.arrays);
  scratch.pairs = NULL, scratch.edgeCount = 0;
  volatile int32_t ok = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MeshMetaLock(mesh);
  CkptArm1(1, UnlockArm, mesh);
  CkptArm1(1, FreeScratchArm, &scratch);
  KxResult failure = 0;
  ok = TextDataBuild(&scratch, polygon, hook, user, &failure);
  if (!ok && failure)
    CkptRecover(failure);
  CkptEnd();
  return ok;
}

}  // extern "C"
