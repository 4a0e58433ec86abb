/*
** The geometry cache dump: a text picture of the cache on the "geocache"
** debug channel, one block per root surface (identifiers, shutter
** positions, element and light, optionally its box, root hierarchy node
** and shader), then one block per segment (optionally its box, root node
** and vertices).  A diagnostic aid: it reads the cache and changes nothing.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/db.h>

#include "talmor/rndr.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"

#define GEO_DUMP_SURFACE_BOX  0x01
#define GEO_DUMP_SEGMENT_BOX  0x02
#define GEO_DUMP_NODES        0x04
#define GEO_DUMP_VERTICES     0x08

static void Box(const float b[6]) {
  DBprintf("   box %f %f %f %f %f %f\n", (double)b[0], (double)b[1], (double)b[2], (double)b[3],
           (double)b[4], (double)b[5]);
}

/* The four lanes of a root node: box and item count. */
static void Node(const GeoMult *n) {
  for (int k = 0; k < 4; k++)
    DBprintf("   bvh %f %f %f %f %f %f\t%d\n", (double)n->minX[k], (double)n->minY[k],
             (double)n->minZ[k], (double)n->maxX[k], (double)n->maxY[k], (double)n->maxZ[k],
             (int)n->count[k]);
}

/* Appends to a line buffer; what does not fit is cut. */
static void Put(char *line, size_t *used, size_t size, const char *fmt, double a, double b,
                double c) {
  if (*used >= size - 1)
    return;
  const int n = snprintf(line + *used, size - *used, fmt, a, b, c);
  if (n > 0)
    *used = *used + (size_t)n < size ? *used + (size_t)n : size - 1;
}

/* One vertex line: position, a UV pair for every started run of eight features, the curve record. */
static void Vertex(const GeoVert *v, int32_t nFeat) {
  char line[2048];
  size_t used = 0;
  line[0] = 0;
  Put(line, &used, sizeof line, "v %f %f %f", v->pos[0], v->pos[1], v->pos[2]);
  if (v->features)
    for (int32_t j = 0; j < nFeat; j += 8)
      Put(line, &used, sizeof line, "\tvt %f %f\t", v->features[j],
          j + 1 < nFeat ? v->features[j + 1] : 0.0, 0.0);
  if (v->vf)
    Put(line, &used, sizeof line, "\t vf %f %f %f", v->vf[0], v->vf[1], v->vf[2]);
  DBprintf("%s\n", line);
}

static void Segment(const GeoSegment *g, uint8_t flags) {
  DBprintf("[GeoSegment] %d %d %d %d\t%d %f %f # segID nPols nVrts, vrtIdx uvExtents uvMin uvMax\n",
           g->segID, g->nPols, g->nVrts, g->vrtIdx, (int)((g->flags & GEOSf_UV_EXTENTS) >> 7),
           (double)g->uvMin[0], (double)g->uvMax[0]);
  if (flags & GEO_DUMP_SEGMENT_BOX)
    Box(g->box);
  if ((flags & GEO_DUMP_NODES) && g->rootNode)
    Node(g->rootNode);
  if (!(flags & GEO_DUMP_VERTICES))
    return;
  if (DBlevel() > 2) {
    DBprintf("[GeoSegmentVertices]\n");
    for (const GeoVert *v = g->firstVert; v; v = v->next)
      Vertex(v, g->nFeat);
  }
  DBprintf("[GeoSegmentVertexArray]\n");
  if (!g->corners)
    return;
  const int32_t perPoly = g->flags & GEOSf_VERTS_PER_POLY;
  const int32_t stride = GeoCornersPerPoly(perPoly);
  for (int32_t k = 0; k < g->nPols; k++) {
    DBprintf("p %d\n", k);
    for (int32_t c = 0; c < perPoly && c < stride; c++) {
      const GeoVert *v = g->corners[(size_t)stride * (size_t)k + (size_t)c];
      if (v)
        Vertex(v, g->nFeat);
    }
  }
}

/*
** GeoCacheDump (cache, flags or null): the cache described on the debug
** output when the "geocache" channel is on (lines print at debug level 2
** and above): the header, then for each root surface its lines, its
** shader's dump and its segments' blocks (none for a group surface).
** Flag bits: 0x01 surface boxes (with 0x04 their root nodes), 0x02 segment
** boxes, 0x04 root nodes, 0x08 segment vertices.  Reads only.
*/
void GeoCacheDump(GeoCache *cache, const uint8_t *flagByte) {
  if (!cache || !DBtest("geocache"))
    return;
  const uint8_t flags = flagByte ? *flagByte : 0;
  DBprintf("[GeoCache] srfs:%d p:%d v:%d\n", cache->nSrfs, (int)cache->nPols, (int)cache->nVrts);
  for (const GeoSurface *s = cache->firstSurface; s; s = s->next) {
    DBprintf("[GeoSurface] %d %d %d %d %d # srfId nSegs nPols nVrts uvGeoSrf\n", (int)s->srfId,
             s->nSegs, s->nPols, s->nVrts, (s->flags4 & GEOf4_UV_GEO_SRF) ? 1 : 0);
    DBprintf("   pos0 %f %f %f # wp1\n", (double)s->pos0[0], (double)s->pos0[1], (double)s->pos0[2]);
    DBprintf("   pos1 %f %f %f # wp2\n", (double)s->pos1[0], (double)s->pos1[1], (double)s->pos1[2]);
    DBprintf("   tbx %p %p # eltId lightId\n", (void *)s->elt, s->light);
    if (flags & GEO_DUMP_SURFACE_BOX) {
      Box(s->worldBox);
      if ((flags & GEO_DUMP_NODES) && s->rootNode)
        Node(s->rootNode);
    }
    if (s->elt) {
      XObject shader = TableauEltShader(s->elt);
      if (shader)
        LShaderDump(shader);
    }
    if (GeoFlags5(s) & GEOf5_GROUP)
      continue; /* its list holds child surfaces */
    for (const GeoSegment *g = (const GeoSegment *)s->segments; g; g = g->next)
      Segment(g, flags);
  }
}
