// Shadow-map lights and their projectors.
//
// A shadow-map pass reads a list of Light objects each frame and hands it to
// ShadowMapManager::processLights, which fits one world-to-light-clip matrix
// per shadow layer ("projector") into a RenderData: six for a point light,
// one for a spot light, one per cascade level for a directional light.  The
// pass renders the layers into a 2D texture array and publishes the
// RenderData; shading programs look shadows up through it.
//
// Everything here runs on the thread that owns the current GL context.
#ifndef PYX_GL_SHADOWMAPMANAGER_H
#define PYX_GL_SHADOWMAPMANAGER_H

#include <QMatrix4x4>
#include <QObject>
#include <QPair>
#include <QVariant>
#include <QVector3D>
#include <QVector>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class GLSLMacroProcessor;
class ShaderProgram;
class Texture;

// A namespace rather than a class of statics: Qt's meta-object compiler
// does not take the nested QObject classes a class would need.
namespace ShadowMapManager {

inline constexpr int kShadowMapTransformArraySizeMax = 32;
inline constexpr int kShadowMapInfoArraySizeMax = 32;

// A light as the shadow-map services see it.  The transform maps light
// space to world space; a spot light looks along -Z with +Y up.
class PYXGL_EXPORT Light : public QObject {
  Q_OBJECT
 public:
  enum Type : qint32 { Point = 0, Spot = 1, Directional = 2 };

  explicit Light(QObject *parent = nullptr);

  Type type() const { return _type; }
  void setType(Type type) { _type = type; }
  bool on() const { return _on; }
  void setOn(bool on) { _on = on; }
  bool shadowCaster() const { return _shadowCaster; }
  void setShadowCaster(bool caster) { _shadowCaster = caster; }
  // 2 or more asks a directional light for cascades.
  int csmLevels() const { return _csmLevels; }
  void setCSMLevels(int levels) { _csmLevels = levels; }
  // Half opening angle of a spot light, in radians.
  float spotCutoff() const { return _spotCutoff; }
  void setSpotCutoff(float cutoff) { _spotCutoff = cutoff; }
  const QMatrix4x4 &transform() const { return _transform; }
  void setTransform(const QMatrix4x4 &transform) { _transform = transform; }

 private:
  Type _type = Point;
  bool _on = true;
  bool _shadowCaster = true;
  int _csmLevels = 0;
  float _spotCutoff = -1.0f;
  QMatrix4x4 _transform;
};

// The projectors of one frame, as the shaders receive them.
class PYXGL_EXPORT RenderData : public QObject {
  Q_OBJECT
 public:
  // Sixteen floats in QMatrix4x4's column-major order, without gaps, so
  // that the array goes to glUniformMatrix4fv as it stands.
  struct Transform {
    float m[16];

    Transform() = default;
    Transform(const QMatrix4x4 &matrix) { *this = matrix; }
    Transform &operator=(const QMatrix4x4 &matrix);
    // All 16 single-precision values equal; a NaN on either side is
    // unequal.
    bool operator==(const QMatrix4x4 &matrix) const;
    bool operator!=(const QMatrix4x4 &matrix) const { return !(*this == matrix); }
    QMatrix4x4 toMatrix() const;
  };
  // The layers index .. index + count - 1 of one light; read by the
  // shaders as an ivec2 (x = count, y = index).
  struct ProjectorInfo {
    quint32 count = 0;
    quint32 index = 0;
  };

  RenderData();

  // Stores m as entry i when any of its values differs from the entry
  // (NaN counts as different) and returns true; false leaves the entry as
  // it was.  0 <= i < 32 is the caller's to keep.
  bool setTransform(int i, const QMatrix4x4 &m);
  Texture *projectionTexture() const { return _projectionTexture; }
  // The array whose layer k is projector k's map; not owned.
  void setProjectionTexture(Texture *texture) { _projectionTexture = texture; }

  int numLights = 0;
  int projectorCount = 0;
  QVector<Transform> transforms;
  QVector<ProjectorInfo> projectorInfos;

 private:
  Texture *_projectionTexture = nullptr;
};

// Fits the projectors of the lights (a QVariantList of QObject pointers
// to Light; anything else reads as no lights) into data.  projection and
// camera are the camera's matrices and sceneBounds the scene's (min, max)
// box; any may be null.  At most 32 lights and 32 layers are handled.
// Returns true when at least one layer is in use and a light's first
// layer, a layer's matrix, or the number of lights or layers changed
// since the previous call on data.
PYXGL_EXPORT bool processLights(const QVariant &lights, RenderData &data,
                                const QMatrix4x4 *projection, const QMatrix4x4 *camera,
                                const QPair<QVector3D, QVector3D> *sceneBounds);
PYXGL_EXPORT bool processLights(const QVariant &lights, RenderData &data);

// The lookup library a shadowed stage adds beside its own code (a built-in
// GLSL source, "ShadowMapManager.glslc"); the code includes
// "ShadowMapManager.glslh".
PYXGL_EXPORT QString getShaderFile();
// Adds the library's defines (variance maps on, both array sizes 32) to the
// processor, which must compile the library; null does nothing.
PYXGL_EXPORT void setup(GLSLMacroProcessor *processor);
// The lower end of the variance visibility ramp (process-wide, 0.1 first).
PYXGL_EXPORT void setVarianceClamping(float clamp);
// With program bound: binds the projection texture of the RenderData that
// data holds (a QObject pointer) and sets the lookup library's uniforms.
// false, with a failed-check report, for data that is not a RenderData, a
// RenderData without texture, or a null program (the texture stays bound).
PYXGL_EXPORT bool bind(ShaderProgram *program, const QVariant &data);
// Unbinds the texture that bind bound; false as bind for bad data.
PYXGL_EXPORT bool unbind(ShaderProgram *program, const QVariant &data);

}  // namespace ShadowMapManager

static_assert(sizeof(ShadowMapManager::RenderData::Transform) == 64,
              "a Transform is sixteen packed floats");
static_assert(sizeof(ShadowMapManager::RenderData::ProjectorInfo) == 8,
              "a ProjectorInfo is two packed 32-bit integers");

}  // namespace Velmont::Pyx

Q_DECLARE_METATYPE(Velmont::Pyx::ShadowMapManager::Light *)

#endif
