// Polygon triangulation of mesh faces.
//
// Triangulate3D splits one polygon, given as the vertex numbers of its
// corners into a position array (three floats a vertex), by ear clipping on
// its projection onto a plane at right angles to the polygon's normal, and
// appends the triangles as vertex-number triples to out, leaving what out
// already holds alone.  The forms without a normal use the polygon's own
// (Newell's method), so the triangles keep the corner order of the input;
// a given normal is used as it is.  Three corners give one triangle, four
// are always split along the diagonal from corner 1 to corner 3.  A polygon
// of fewer than 3 corners, or one for which no ear is left, is reported as a
// warning and adds nothing.  The 16-bit forms append each vertex number's
// low 16 bits.
//
// FindDegenerateTriangle returns the offset of the first triangle at or
// after start (offsets start, start + 3, ... below end) of a 2D triangle
// list whose edges are parallel, or -1.
#ifndef PYX_MODEL_TRIANGULATE_H
#define PYX_MODEL_TRIANGULATE_H

#include <cstdint>

#include <QVector3D>
#include <QVector>

#include <pyx/model/export.h>

namespace Velmont::Pyx {

PYXMODEL_EXPORT void Triangulate3D(int count, const int32_t *corners, const float *positions,
                                   QVector<uint32_t> &out);
PYXMODEL_EXPORT void Triangulate3D(const QVector3D &normal, int count, const int32_t *corners,
                                   const float *positions, QVector<uint32_t> &out);
PYXMODEL_EXPORT void Triangulate3D(int count, const int32_t *corners, const float *positions,
                                   QVector<uint16_t> &out);
PYXMODEL_EXPORT void Triangulate3D(const QVector3D &normal, int count, const int32_t *corners,
                                   const float *positions, QVector<uint16_t> &out);

PYXMODEL_EXPORT int32_t FindDegenerateTriangle(uint32_t end, const uint32_t *corners,
                                               const float *points, uint32_t start);

}  // namespace Velmont::Pyx

#endif
