// PrimitiveBuilderRenderPass: a geometry source that builds one drawable
// out of a list of axis-aligned unit cubes and quads, each scaled by its
// size and moved to its centre, and publishes it on its only port.  It
// draws nothing.  The drawable is rebuilt in start only after the list or
// the indirect-command setting changed; consumers must not keep the pointer
// across a frame in which the list changed.
//
// Cube: 36 vertices and indices, six faces of two triangles (-Z, +Z, -X,
// +X, -Y, +Y), no shared vertices, face k covering the texture square
// [k, k+1] x [k, k+1]; its edge is the size.  Quad: 4 vertices in z = 0
// spanning 2 size x 2 size, normal (0, 0, -1), indices 0 1 2 1 2 3.
// Sets no error code; GL failures of the uploads are reported by the
// buffer objects.  GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_PRIMITIVEBUILDER_H
#define PYX_RENDERPASSES_PRIMITIVEBUILDER_H

#include <QList>
#include <QVector3D>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

// No inputs.  Output 0 "Pyx_PyxDrawBuffers*_Geometry": the drawable as a
// QObject pointer, null before the first build.
class PYXRENDERPASSES_EXPORT PrimitiveBuilderRenderPass : public RenderPassHelper {
 public:
  // The kinds of primitive record.
  enum Kind : int { Cube = 0, Quad = 1 };
  struct Primitive {
    int kind = Cube;
    float size = 1.0f;
    QVector3D centre;
  };

  PrimitiveBuilderRenderPass();
  // Deletes the drawable (its GL objects need the context current).
  ~PrimitiveBuilderRenderPass() override;
  PrimitiveBuilderRenderPass(const PrimitiveBuilderRenderPass &) = delete;
  PrimitiveBuilderRenderPass &operator=(const PrimitiveBuilderRenderPass &) = delete;

  // Append a primitive and mark the pass for a rebuild.  There is no way
  // to remove one.
  void addCube(float size, const QVector3D &centre);
  void addQuad(float size, const QVector3D &centre);
  // Whether the drawable carries one indirect draw command per primitive
  // (true at construction); marks the pass for a rebuild.
  void setUseIndirectDrawCommands(bool use);

  // Rebuilds the drawable when marked (needs a current device context),
  // then publishes the current one.
  void start(RenderCallbacks *cb) override;

  const QList<Primitive> &primitives() const { return _primitives; }

 private:
  void build();

  DrawBuffers *_drawable = nullptr;
  QList<Primitive> _primitives;
  bool _dirty = false;
  bool _useIndirectDrawCommands = true;
};

}  // namespace Velmont::Pyx

#endif
