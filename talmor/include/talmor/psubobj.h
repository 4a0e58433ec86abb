/*
** The subdivision object a plug-in may attach to a mesh (PSUBSetSubdivObj):
** a component object whose interface pair points at a method table of the
** shape below.  Slots 0 to 2 are the component-object methods; slots 3 to
** 19 are the seventeen operations in this order, with nothing between
** them; an object may have further methods after them, which this system
** never calls.
**
** While it is attached the mesh's multiresolution data holds one reference
** (added on attach, released on detach and when the data are freed).
** Faces and vertices are 32-bit identifiers the object hands out; a
** face's children at its corners lie one level deeper, and the vertices of
** a deeper face lead back to their parents through parentVertex.  Every
** descent towards a level stops after 8 steps, so an object whose faces
** never reach the level cannot hold a caller.
*/
#ifndef TALMOR_PSUBOBJ_H
#define TALMOR_PSUBOBJ_H

#include <stdint.h>

#include <brevik/xcom.h>

typedef struct Polygon Polygon;

typedef struct PSUBSubdivMethods {
  XCOMQueryFunc query;
  XCOMAddRefFunc addRef;
  XCOMReleaseFunc release;
  /* evaluate: takes a read-only mesh object; 0 on success. */
  int32_t (*evaluate)(XObject self, XObject mesh);
  /* reset: the topology changed. */
  void (*reset)(XObject self);
  void (*pointsChanged)(XObject self);
  /* update: 0 nothing to do; non-zero the object must evaluate; 0x2 its vertex ids changed. */
  uint32_t (*update)(XObject self);
  void (*setLevel)(XObject self, int32_t level);
  void (*setBoundRule)(XObject self, int32_t rule);
  void (*setUVBoundRule)(XObject self, int32_t rule);
  /* resultCount: above 0 when the object holds a subdivided surface. */
  int32_t (*resultCount)(XObject self);
  int32_t (*faceLevel)(XObject self, int32_t face);
  int32_t (*faceCornerCount)(XObject self, int32_t face);
  int32_t (*vertexAtCorner)(XObject self, int32_t face, int32_t corner);
  int32_t (*childFaceAtCorner)(XObject self, int32_t face, int32_t corner);
  /* faceOfPolygon: negative when the object has no face for the polygon. */
  int32_t (*faceOfPolygon)(XObject self, Polygon *polygon);
  int32_t (*parentVertex)(XObject self, int32_t vertex);
  const float *(*vertexPosition)(XObject self, int32_t vertex);
  const float *(*vertexNormal)(XObject self, int32_t vertex);
  /* map: the public name of the UV map to serve, null for positions. */
  void (*map)(XObject self, const char *name);
} PSUBSubdivMethods;

/* The method table of an attached object. */
#define PSUB_SUBDIV(obj) ((const PSUBSubdivMethods *)(const void *)(obj)->methods)

#endif
