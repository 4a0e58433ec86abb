// Shadow-map lights and the fixed projectors of point, spot and unfitted
// directional lights (see pyx/gl/shadowmapmanager.h).
#include <pyx/gl/shadowmapmanager.h>

#include <QtMath>

#include <cstdio>
#include <cstring>

#include <pyx/gl/glfunctions.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/shadowmapmanagerculling.h>
#include <pyx/gl/texture.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// The six faces of a point light, in light space: a 91-degree perspective
// (one degree of overlap hides the seams) times a look along each axis.
const QMatrix4x4 *sextants() {
  // Built on the first call and kept for the life of the process. The face order fixes the
  // transform slots of a point light: the first looks along -x, the last along -z.
  static QMatrix4x4 *table = nullptr;
  if (!table) {
    static const QVector3D centres[6] = {{-1, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                         {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // An up vector must not be parallel to the view direction, so the two faces along y take one
    // along x.
    static const QVector3D ups[6] = {{0, 1, 0},  {0, 1, 0}, {-1, 0, 0},
                                     {1, 0, 0}, {0, 1, 0}, {0, 1, 0}};
    table = new QMatrix4x4[6];
    for (int f = 0; f < 6; f++) {
      QMatrix4x4 p, v;
      p.perspective(91.0f, 1.0f, 0.1f, 100.0f);
      v.lookAt(QVector3D(0, 0, 0), centres[f], ups[f]);
      // The look is applied first and the perspective second, since the right-hand matrix acts
      // first on a point.
      table[f] = p * v;
    }
  }
  return table;
}

// One value for the whole program, sent as u_VarianceClamp at each bind().
float varianceClamp = 0.1f;

}  // namespace

ShadowMapManager::Light::Light(QObject *parent) : QObject(parent) {}

ShadowMapManager::RenderData::Transform &ShadowMapManager::RenderData::Transform::operator=(
    const QMatrix4x4 &matrix) {
  const float *d = matrix.constData();
  // Copies the 16 floats, column by column. bind() uploads the array of transforms as one run of
  // floats, so Transform must hold nothing beside them.
  for (int k = 0; k < 16; k++) m[k] = d[k];
  return *this;
}

// An exact comparison without tolerance. Written as !(a == b), it also counts a NaN as different,
// so a matrix with one is reported as changed each time.
bool ShadowMapManager::RenderData::Transform::operator==(const QMatrix4x4 &matrix) const {
  const float *d = matrix.constData();
  for (int k = 0; k < 16; k++)
    if (!(m[k] == d[k])) return false;
  return true;
}

QMatrix4x4 ShadowMapManager::RenderData::Transform::toMatrix() const {
  QMatrix4x4 r;
  // The non-const data() makes Qt treat the matrix as a general one; otherwise r would still pass
  // for the identity and later products could skip it.
  std::memcpy(r.data(), m, sizeof(m));
  return r;
}

ShadowMapManager::RenderData::RenderData()
    : transforms(kShadowMapTransformArraySizeMax),
      projectorInfos(kShadowMapInfoArraySizeMax) {
  // The whole array is uploaded before any fitting has written it.
  for (Transform &t : transforms) t = QMatrix4x4();
}

// Tells whether the slot really changed. The index is not checked, so callers must keep it below
// transforms.size().
bool ShadowMapManager::RenderData::setTransform(int i, const QMatrix4x4 &m) {
  if (transforms[i] == m) return false;
  transforms[i] = m;
  return true;
}

bool ShadowMapManager::processLights(const QVariant &lights, RenderData &data) {
  return processLights(lights, data, nullptr, nullptr, nullptr);
}

// Gives each light one info entry, the start and length of its run in the transform array. A point
// light followed by a spot light gives (0, 6) and (6, 1), with projectorCount 7. The result tells
// whether the data differ from the last call, and is false when no projector is in use.
bool ShadowMapManager::processLights(const QVariant &lights, RenderData &data,
                                     const QMatrix4x4 *projection, const QMatrix4x4 *camera,
                                     const QPair<QVector3D, QVector3D> *sceneBounds) {
  const QMatrix4x4 *sextant = sextants();
  const int maxInfos = data.projectorInfos.size();
  const int maxTransforms = data.transforms.size();
  bool changed = false;
  int n = 0;

  if (lights.isNull()) {
    data.numLights = 0;
    data.projectorCount = 0;
  } else {
    ShadowMapManagerCulling culling;
    culling.setupCameras(projection, camera);
    culling.setupScene(sceneBounds);
    culling.setupPost();

    const QVariantList list = lights.toList();
    n = list.size();
    if (n > maxInfos) {
      qDebug("More lights %d than shadow projection supports %d. Ignoring top most.", n,
             maxInfos);
      n = maxInfos;
    }

    int p = 0;
    for (int i = 0; i < n; i++) {
      RenderData::ProjectorInfo &info = data.projectorInfos[i];
      // Compared before it is overwritten; a moved start means an earlier light now takes more or
      // fewer slots.
      if (info.index != quint32(p)) changed = true;
      info.count = 0;
      info.index = quint32(p);

      Light *light = qobject_cast<Light *>(list[i].value<QObject *>());
      // A null light, like one that is off or casts no shadow, keeps its entry with a count of 0.
      // Entry i therefore still belongs to light i.
      if (!PYX_ASSERT(NULL != light, QStringLiteral("Light %1 is NULL").arg(i))) continue;
      if (!(p < maxTransforms && light->on() && light->shadowCaster())) continue;

      // Checks that the next free slot directly follows this light's run, as a run is described by
      // a start and a count alone.
      auto inSync = [&] {
        const RenderData::ProjectorInfo &projectorInfo = info;
        const quint32 projectorIndex = quint32(p);
        PYX_ASSERT((projectorInfo.index + projectorInfo.count) == projectorIndex,
                   QStringLiteral("projection Info (%1,%2) and projectorIndex %3 are out of sync")
                       .arg(info.index)
                       .arg(info.count)
                       .arg(p));
      };
      // The light's transform places it in the world; the inverse takes world points into light
      // space, where the projections are defined.
      const QMatrix4x4 toLight = light->transform().inverted();
      switch (light->type()) {
        case Light::Point:
          // A nearly full array cuts the light short: with two slots left, just the first two
          // faces are stored and the count is 2.
          for (int f = 0; f < 6 && p < maxTransforms; f++) {
            inSync();
            // The call stands in the condition so that it always runs. Folded into "changed ||
            // ...", it would be skipped once changed is true, and the slot would keep its old
            // matrix.
            if (data.setTransform(p, sextant[f] * toLight)) changed = true;
            p++;
            info.count++;
          }
          break;
        case Light::Spot: {
          inSync();
          QMatrix4x4 m;
          // From the origin along -z with y up, this look is the identity, so its place before the
          // perspective makes no difference.
          m.lookAt(QVector3D(0, 0, 0), QVector3D(0, 0, -1), QVector3D(0, 1, 0));
          // The cutoff is half the cone in radians, while perspective() wants the full angle in
          // degrees: a cutoff of pi/4 gives 90.
          m.perspective(light->spotCutoff() * 360.0f / float(M_PI), 1.0f, 0.1f, 100.0f);
          if (data.setTransform(p, m * toLight)) changed = true;
          p++;
          info.count++;
          break;
        }
        case Light::Directional:
          inSync();
          // On success the culling has filled in the projectors and info.count, and p moves on by
          // that count. Otherwise one fixed projector is used.
          if (culling.processLightDirectional(data, info, light, changed)) {
            p += int(info.count);
          } else {
            // A fixed orthographic box, with the translation applied first: x becomes x / 4 and z
            // becomes (z + 6) / 12. It covers x and y from -4 to 4 and z from -18 to 6.
            QMatrix4x4 m;
            m.scale(0.25f, 0.25f, 1.0f);
            m.scale(1.0f, 1.0f, 1.0f / 12.0f);
            m.translate(0.0f, 0.0f, 6.0f);
            if (data.setTransform(p, m * toLight)) changed = true;
            p++;
            info.count++;
          }
          break;
        default:
          break;
      }
    }

    // Changed counts need no check of their own. The runs lie end to end, so if all starts, the
    // total and the number of lights are as before, the counts are too.
    if (data.projectorCount != p || data.numLights != n) changed = true;
    data.projectorCount = p;
    data.numLights = n;
  }

  // With no projector left the result is false, even if the last light was switched off just now.
  const bool result = data.projectorCount == 0 ? false : changed;
  // bind() uploads the whole array, so entries past the last light must not keep ranges from an
  // earlier call.
  for (int i = n; i < maxInfos; i++) data.projectorInfos[i] = RenderData::ProjectorInfo();
  return result;
}

QString ShadowMapManager::getShaderFile() { return QStringLiteral("ShadowMapManager.glslc"); }

// Gives the shader source the same array lengths that RenderData is built with and that bind()
// checks.
void ShadowMapManager::setup(GLSLMacroProcessor *processor) {
  if (!processor) return;
  processor->addDefine(QStringLiteral("SHADOW_MAP_MANAGER_USE_VARIANCE_MAPS"), QStringLiteral("1"));
  processor->addDefine(QStringLiteral("SHADOW_MAP_MANAGER_INFO_ARRAY_SIZE"),
                       QString::number(kShadowMapInfoArraySizeMax));
  processor->addDefine(QStringLiteral("SHADOW_MAP_MANAGER_TRANSFORM_ARRAY_SIZE"),
                       QString::number(kShadowMapTransformArraySizeMax));
}

void ShadowMapManager::setVarianceClamping(float clamp) { varianceClamp = clamp; }

// The program must already be in use, as the uniforms go to GL's current program. The array checks
// only report a mismatch; the upload goes on with the real sizes.
bool ShadowMapManager::bind(ShaderProgram *program, const QVariant &dataVariant) {
  RenderData *renderData = qobject_cast<RenderData *>(dataVariant.value<QObject *>());
  // Sorts out why the cast failed: a null variant, a variant that holds no QObject, an object of
  // another class, or a null object pointer.
  if (!renderData) {
    if (!PYX_ASSERT(false == dataVariant.isNull(), QStringLiteral("NULL render data variant used")))
      return false;
    if (!PYX_ASSERT(true == dataVariant.canConvert<QObject*>(),
                    QStringLiteral("render data is not a 'QObject*' type is '%1'")
                        .arg(QString::fromUtf8(dataVariant.typeName()))))
      return false;
    if (QObject *other = dataVariant.value<QObject *>()) {
      std::printf("Type '%s'\n", other->metaObject()->className());
      std::fflush(stdout);
      PYX_ASSERT(NULL != renderData, QStringLiteral("NULL render data used"));
      return false;
    }
    PYX_ASSERT(NULL != dataVariant.value<QObject*>(), QStringLiteral("NULL QObject render data"));
    return false;
  }
  Texture *texture = renderData->projectionTexture();
  if (!PYX_ASSERT(NULL != texture, QStringLiteral("NULL render data texture used"))) return false;
  texture->bind();
  if (!PYX_ASSERT(NULL != program, QStringLiteral("NULL program used"))) return false;

  // A sampler uniform takes the number of the texture unit, sent as an int.
  program->setUniform(QStringLiteral("u_ShadowMapDepthSampler"), QVariant(int(texture->unit())));
  program->setUniform(QStringLiteral("u_VarianceClamp"), QVariant(varianceClamp));

  PYX_ASSERT(kShadowMapInfoArraySizeMax == renderData->projectorInfos.size(),
             QStringLiteral("Projector Info Array size %1 does not match size required by shader %2")
                 .arg(renderData->projectorInfos.size())
                 .arg(kShadowMapInfoArraySizeMax));
  int location = program->getUniformLocation(QStringLiteral("u_ShadowMapProjectionInfos"));
  if (location >= 0)
    glUniform2iv(location, renderData->projectorInfos.size(),
                 reinterpret_cast<const GLint *>(renderData->projectorInfos.constData()));

  PYX_ASSERT(kShadowMapTransformArraySizeMax == renderData->transforms.size(),
             QStringLiteral("Projector Transform Array size %1 does not match size required by shader %2")
                 .arg(renderData->transforms.size())
                 .arg(kShadowMapTransformArraySizeMax));
  location = program->getUniformLocation(QStringLiteral("u_ShadowMapProjectionTransforms"));
  if (location >= 0)
    glUniformMatrix4fv(location, renderData->transforms.size(), GL_FALSE,
                       renderData->transforms.constData()->m);
  return true;
}

// Releases the texture alone; the program stays in use and keeps its uniform values.
bool ShadowMapManager::unbind(ShaderProgram *program, const QVariant &dataVariant) {
  RenderData *renderData = qobject_cast<RenderData *>(dataVariant.value<QObject *>());
  if (!PYX_ASSERT(NULL != renderData, QStringLiteral("NULL render data used"))) return false;
  Texture *texture = renderData->projectionTexture();
  if (!PYX_ASSERT(NULL != texture, QStringLiteral("NULL render data texture used"))) return false;
  texture->unbind();
  return true;
}

}  // namespace Velmont::Pyx
