// The shadow-map pass (see pyx/renderpasses/shadowmap.h).
#include <pyx/renderpasses/shadowmap.h>

#include <algorithm>

#include <QDebug>
#include <QVector3D>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

const char *g_vendorOverride = nullptr;
int g_extensionOverride = -1;

constexpr uint64_t kCasterMask = 0xC000000000000000ull;
constexpr uint64_t kDoubleSided = 0x1000000000000000ull;
constexpr uint64_t kDrawMask = 0xD000000000000000ull;

// Every text starts with the plan line and the two sizes (%1 plan, %2
// batch size, %3 number of matrices).
const char kHead[] =
    "#instancedata \"%1\"\n"
    "#define LAYER_COUNT_MAX %2\n"
    "#define PROJECTION_MATRIX_COUNT %3\n";

// One layer per draw: chosen in the vertex stage through the extension
// (SHADOW_LAYER_IN_VERTEX), or the layer attached alone.
const char kLayerVertex[] = R"(
#include "PyxUtilities.glslh"
uniform mat4 modelViewProjectionMatrix[PROJECTION_MATRIX_COUNT];
uniform int u_layerBase;
in vec3 va_Vertex;
void main() {
  gl_Position = modelViewProjectionMatrix[u_layerBase] * (getModelMatrix() * vec4(va_Vertex, 1.0));
#ifdef SHADOW_LAYER_IN_VERTEX
  gl_Layer = u_layerBase;
#endif
}
)";

// Batches: the world position goes on to the geometry stage, which sends
// each triangle to up to LAYER_COUNT_MAX layers.
const char kBatchVertex[] = R"(
#include "PyxUtilities.glslh"
in vec3 va_Vertex;
out VertexData { vec4 world; } vo;
void main() {
  vo.world = getModelMatrix() * vec4(va_Vertex, 1.0);
  gl_Position = vo.world;
}
)";

const char kBatchGeometry[] = R"(
layout(triangles) in;
layout(triangle_strip, max_vertices = %4) out;
uniform mat4 modelViewProjectionMatrix[PROJECTION_MATRIX_COUNT];
uniform int u_layerBase;
uniform int u_layerCount;
in VertexData { vec4 world; } vi[];
void main() {
  for (int offset = 0; offset < LAYER_COUNT_MAX && offset < u_layerCount; offset++) {
    int layer = u_layerBase + offset;
    for (int v = 0; v < 3; v++) {
      gl_Layer = layer;
      gl_Position = modelViewProjectionMatrix[layer] * vi[v].world;
      EmitVertex();
    }
    EndPrimitive();
  }
}
)";

const char kDepthFragment[] = R"(#version 150
out vec4 out_fragDepth;
void main() { out_fragDepth = vec4(1.0, 1.0, 0.0, 0.0); }
)";

// The moment filter: one point per layer becomes a strip over the layer.
const char kPointVertex[] = R"(#version 150
flat out int vo_Layer;
void main() {
  vo_Layer = gl_VertexID;
  gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
)";

const char kPointGeometry[] = R"(#version 150
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
flat in int vo_Layer[];
flat out int go_Layer;
void main() {
  const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
  for (int i = 0; i < 4; i++) {
    gl_Layer = vo_Layer[0];
    go_Layer = vo_Layer[0];
    gl_Position = vec4(corners[i], 0.0, 1.0);
    EmitVertex();
  }
  EndPrimitive();
}
)";

// Depth sample s to moments: d = z/w + 0.0005 from s = (z/w + 1) / 2;
// outside [0.0005, 1] nothing was drawn there (1e9).  The fitting puts the
// nearest caster on the near plane (z/w = 0), so that depth counts as
// drawn.  Reads clamp at the layer's edges.
const char kMomentsCommon[] = R"(#version 150
uniform sampler2DArray u_DepthFrameSampler;
flat in int go_Layer;
out vec4 out_FragColor;
vec2 moments(ivec2 p) {
  ivec2 size = textureSize(u_DepthFrameSampler, 0).xy;
  p = clamp(p, ivec2(0), size - 1);
  float s = texelFetch(u_DepthFrameSampler, ivec3(p, go_Layer), 0).r;
  float d = 1.0 - 2.0 * (1.0 - s) + 0.0005;
  if (d < 0.0005 || d > 1.0) return vec2(1e9);
  return vec2(d, d * d);
}
)";

const char kPlainMain[] = R"(
void main() { out_FragColor = vec4(moments(ivec2(gl_FragCoord.xy)), 0.0, 0.0); }
)";

// An empty centre (red above 1) takes 2 near - far along the first of the
// four directions whose two texels both hold a caster; a full one the mean
// of itself and the neighbours that hold one.
const char kGapFillMain[] = R"(
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec2 c = moments(p);
  if (c.r > 1.0) {
    const ivec2 dirs[4] = ivec2[4](ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1), ivec2(0, -1));
    for (int i = 0; i < 4; i++) {
      vec2 n = moments(p + dirs[i]), f = moments(p + 2 * dirs[i]);
      if (n.r <= 1.0 && f.r <= 1.0) {
        out_FragColor = vec4(2.0 * n - f, 0.0, 0.0);
        return;
      }
    }
    out_FragColor = vec4(c, 0.0, 0.0);
    return;
  }
  vec2 sum = c;
  float count = 1.0;
  for (int y = -1; y <= 1; y++)
    for (int x = -1; x <= 1; x++) {
      if (x == 0 && y == 0) continue;
      vec2 m = moments(p + ivec2(x, y));
      if (m.r <= 1.0) {
        sum += m;
        count += 1.0;
      }
    }
  out_FragColor = vec4(sum / count, 0.0, 0.0);
}
)";

// A 2D array texture of the pass, GL_FLOAT data.
std::unique_ptr<Texture> arrayTexture(int internalFormat, int format, int width, int height,
                                      int layers, int filter) {
  auto texture = std::make_unique<Texture>();
  texture->setTarget(GL_TEXTURE_2D_ARRAY);
  AutoBinder bound(texture.get());
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, filter);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, internalFormat, width, height, layers, 0, format, GL_FLOAT,
               nullptr);
  return texture;
}

// Puts layer of texture at the point, which holds another layer already.
void reattachLayer(FramebufferObject *framebuffer, Texture *texture, unsigned int point,
                   int layer) {
  framebuffer->detach(point);
  framebuffer->attach3D(texture, point, layer, 0);
}

bool reportBuild(ShaderProgram *program) {
  if (program->isLinked()) return true;
  pyxReport(QtDebugMsg, __FILE__, __LINE__, program->log());
  return false;
}

}  // namespace

ShadowLayerStrategy chooseShadowLayerStrategy(const char *vendor, bool viewportLayerArray) {
  const QString name = QString::fromLatin1(vendor ? vendor : "");
  ShadowLayerStrategy s;
  if (name.contains(QStringLiteral("AMD"), Qt::CaseInsensitive) ||
      name.contains(QStringLiteral("ATI"), Qt::CaseInsensitive)) {
    s.batchSize = 8;
    s.layered = true;
  } else if (viewportLayerArray) {
    s.layered = true;
    s.extension = true;
  }
  return s;
}

void setShadowMapDriverOverride(const char *vendor, int viewportLayerArray) {
  g_vendorOverride = vendor;
  g_extensionOverride = viewportLayerArray;
}

ShadowMapRenderPass2::ShadowMapRenderPass2()
    : _data(std::make_unique<ShadowMapManager::RenderData>()),
      _macros(std::make_unique<GLSLMacroProcessor>()) {
  addInput(QString::fromLatin1(Ports::kGPUModelGeometry), QVariant());
  addInput(QString::fromLatin1(Ports::kInstanceData), QVariant());
  addInput(QString::fromLatin1(Ports::kLights), QVariant());
  addInput(QString::fromLatin1(Ports::kDirty), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kSceneBoundsMin), QVariant());
  addInput(QString::fromLatin1(Ports::kSceneBoundsMax), QVariant());
  addInput(QString::fromLatin1(Ports::kIntFilterType), QVariant(3));
  addInput(QString::fromLatin1(Ports::kMapSize), QVariant(QSize(512, 512)));
  addOutput(QString::fromLatin1(Ports::kShadowMapData));
  _macros->addIncludePath(QStringLiteral(":/Media/Shaders"));
  DrawBuffers::setup(_macros.get());

  // Without a current context the vendor is null: no vendor matches.
  const char *vendor = g_vendorOverride;
  if (!vendor) vendor = reinterpret_cast<const char *>(glGetString(GL_VENDOR));
  const bool extension = g_extensionOverride >= 0
                             ? g_extensionOverride != 0
                             : hasGLExtension("GL_ARB_shader_viewport_layer_array");
  _strategy = chooseShadowLayerStrategy(vendor, extension);
  if (_strategy.batchSize > 1)
    qDebug("SMRP2: Using bath %d layered rendering", _strategy.batchSize);
  else if (_strategy.extension)
    qDebug("SMRP2: Using GL_ARB_shader_viewport_layer_array layered rendering");
  else
    qDebug("SMRP2: Using non-Layered rendering");
}

ShadowMapRenderPass2::~ShadowMapRenderPass2() { teardownContextData(nullptr); }

void ShadowMapRenderPass2::teardownContextData(RenderCallbacks *) {
  for (FramebufferObject *fb : {_drawFramebuffer.get(), _momentFramebuffer.get()}) {
    if (!fb) continue;
    AutoBinder bound(fb);
    fb->detachAll();
  }
  _drawFramebuffer.reset();
  _momentFramebuffer.reset();
  _points.reset();
}

void ShadowMapRenderPass2::setInstanceDataPlanName(const QString &name) { _planName = name; }

ShaderProgram *ShadowMapRenderPass2::filterProgram(int filterType) const {
  auto it = _filterPrograms.find(filterType == 0 ? 0 : 3);
  return it == _filterPrograms.end() ? nullptr : it->second.get();
}

bool ShadowMapRenderPass2::buildProgram() {
  InstanceDataPlan *plan = InstanceDataRegistry::Instance().getPlan(_planName);
  const QString planCode = plan ? plan->glslc() : QString();
  const int batch = _strategy.batchSize;
  const int matrices = int(_data->transforms.size());
  auto text = [&](const QString &version, const char *body) {
    return version + QString::fromLatin1(kHead).arg(_planName).arg(batch).arg(matrices) +
           QString::fromLatin1(body);
  };
  auto program = std::make_unique<ShaderProgram>();
  program->setMacroProcessor(_macros.get());
  program->setFragDataLocations(QStringList{QStringLiteral("out_fragDepth")});
  if (_strategy.extension) {
    program->addShader(GL_VERTEX_SHADER,
                       text(QStringLiteral("#version 410\n#extension "
                                           "GL_ARB_shader_viewport_layer_array : enable\n"
                                           "#define SHADOW_LAYER_IN_VERTEX 1\n"),
                            kLayerVertex));
  } else if (_strategy.batchSize > 1) {
    program->addShader(GL_VERTEX_SHADER, text(QStringLiteral("#version 150\n"), kBatchVertex));
  } else {
    program->addShader(GL_VERTEX_SHADER, text(QStringLiteral("#version 150\n"), kLayerVertex));
  }
  program->addShader(GL_VERTEX_SHADER, planCode);
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("PyxUtilities.glslc"));
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("PyxUtilities.vert"));
  if (_strategy.batchSize > 1) {
    program->addShader(GL_GEOMETRY_SHADER,
                       text(QStringLiteral("#version 150\n"), kBatchGeometry).arg(3 * batch));
    program->addShader(GL_GEOMETRY_SHADER, planCode);
    program->addShaderFromFile(GL_GEOMETRY_SHADER, QStringLiteral("PyxUtilities.glslc"));
  }
  program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kDepthFragment));
  program->compile();
  program->link();
  _program = std::move(program);
  if (!reportBuild(_program.get())) return false;
  if (plan) plan->assertShaderProgram(_program.get());
  return true;
}

void ShadowMapRenderPass2::clearMoments() {
  if (_strategy.layered) {
    _drawFramebuffer->setDrawBuffers();
    glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  for (const ShadowMapManager::RenderData::ProjectorInfo &info : _data->projectorInfos) {
    for (quint32 k = 0; k < info.count; k++) {
      reattachLayer(_drawFramebuffer.get(), _momentArray.get(), GL_COLOR_ATTACHMENT0,
                    int(info.index + k));
      _drawFramebuffer->setDrawBuffers();
      glClear(GL_COLOR_BUFFER_BIT);
    }
  }
}

void ShadowMapRenderPass2::drawLayers(GPUModel *model, const QVariantList &collections) {
  if (_strategy.layered) {
    _drawFramebuffer->setDrawBuffers();
    glClear(GL_DEPTH_BUFFER_BIT);
  }
  int total = 0;
  for (const ShadowMapManager::RenderData::ProjectorInfo &info : _data->projectorInfos)
    total = std::max(total, int(info.index + info.count));
  if (total <= 0) return;
  const bool culled = !model->isDrawEmpty(0, kDoubleSided);
  const bool doubleSided = !model->isDrawEmpty(kDoubleSided, kDoubleSided);
  AutoBinder programBound(_program.get());
  glEnable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glDepthMask(GL_TRUE);
  glDisable(GL_DEPTH_CLAMP);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  QList<InstanceDataCollection *> bound;
  for (const QVariant &v : collections) {
    auto *c = qobject_cast<InstanceDataCollection *>(v.value<QObject *>());
    if (c && c->bind(_program.get(), nullptr)) bound.push_back(c);
  }
  const GLint location =
      glGetUniformLocation(_program->shaderProgramID(), "modelViewProjectionMatrix[0]");
  if (location >= 0)
    glUniformMatrix4fv(location, GLsizei(_data->transforms.size()), GL_FALSE,
                       _data->transforms.front().m);
  for (int base = 0; base < total;) {
    const int n = std::min(_strategy.batchSize, total - base);
    if (!_strategy.layered) {
      reattachLayer(_drawFramebuffer.get(), _momentArray.get(), GL_COLOR_ATTACHMENT0, base);
      reattachLayer(_drawFramebuffer.get(), _depthArray.get(), GL_DEPTH_ATTACHMENT, base);
      _drawFramebuffer->setDrawBuffers();
      glClear(GL_DEPTH_BUFFER_BIT);
    }
    _program->setUniform(_program->getUniformLocation(QStringLiteral("u_layerBase")), base);
    _program->setUniform(_program->getUniformLocation(QStringLiteral("u_layerCount")), n);
    if (culled) {
      glEnable(GL_CULL_FACE);
      model->draw(_program.get(), nullptr, 0, kDrawMask);
      glDisable(GL_CULL_FACE);
    }
    if (doubleSided) model->draw(_program.get(), nullptr, kDoubleSided, kDrawMask);
    base += n;
  }
  for (InstanceDataCollection *c : bound) c->unbind(_program.get(), nullptr);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_DEPTH_CLAMP);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void ShadowMapRenderPass2::_blurShadowMapArray(int width, int height, int filterType) {
  const int key = filterType == 0 ? 0 : 3;
  auto it = _filterPrograms.find(key);
  if (it == _filterPrograms.end()) {
    auto program = std::make_unique<ShaderProgram>();
    program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
    program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kPointVertex));
    program->addShader(GL_GEOMETRY_SHADER, QString::fromLatin1(kPointGeometry));
    program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kMomentsCommon) +
                                               QString::fromLatin1(key == 0 ? kPlainMain
                                                                            : kGapFillMain));
    program->compile();
    program->link();
    it = _filterPrograms.emplace(key, std::move(program)).first;
  }
  ShaderProgram *program = it->second.get();
  if (!reportBuild(program)) return;
  if (!_points) {
    _points = std::make_unique<DrawBuffers>();
    _points->setVAO(OpenGLDeviceContext::current()->newVAO());
    _points->setVertexCount(1);
    _points->setPrimitiveType(GL_POINTS);
    AutoBinder vaoBound(_points->VAO().data());
    _points->VAO()->enableShaderProgramArrays(program);
  }
  {
    AutoBinder depthBound(_depthArray.get());
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  AutoBinder programBound(program);
  AutoBinder depthBound(_depthArray.get());
  AutoBinder pointsBound(_points->VAO().data());
  AutoBinder framebufferBound(_momentFramebuffer.get());
  _momentFramebuffer->setDrawBuffers();
  program->setUniform(QStringLiteral("u_DepthFrameSampler"), QVariant(_depthArray->unit()));
  glViewport(0, 0, width, height);
  glClear(GL_COLOR_BUFFER_BIT);
  glDrawArrays(GL_POINTS, 0, _layerCount);
}

void ShadowMapRenderPass2::start(RenderCallbacks *) {
  const QVariant modelAsQVariant = _inputs[0].value;
  GPUModel *model = nullptr;
  if (PYX_ASSERT(false == modelAsQVariant.isNull(), QStringLiteral("Input Geometry is NULL")) &&
      PYX_ASSERT(true == modelAsQVariant.canConvert<GPUModel *>(),
                 QStringLiteral("Input Geometry is not a 'GPUModel*', type is '%1'")
                     .arg(QString::fromLatin1(modelAsQVariant.typeName()))))
    model = readGPUModel(modelAsQVariant);
  const QVariant sizeValue = _inputs[9].value;
  const QSize size = sizeValue.canConvert<QSize>() ? sizeValue.toSize() : QSize(-1, -1);
  const QVariantList collections = _inputs[1].value.toList();
  QMatrix4x4 projection, camera;
  const bool hasProjection = _inputs[4].value.canConvert<QMatrix4x4>();
  const bool hasCamera = _inputs[5].value.canConvert<QMatrix4x4>();
  if (hasProjection) projection = _inputs[4].value.value<QMatrix4x4>();
  if (hasCamera) camera = _inputs[5].value.value<QMatrix4x4>();
  if (model) model->resetCulling();
  QPair<QVector3D, QVector3D> bounds;
  bool hasBounds = false;
  if (_inputs[6].value.canConvert<QVector3D>() && _inputs[7].value.canConvert<QVector3D>()) {
    bounds = {_inputs[6].value.value<QVector3D>(), _inputs[7].value.value<QVector3D>()};
    hasBounds = true;
  } else if (model && model->hasFeatureFlags(GPUModel::FeatureSceneBounds)) {
    const GPUModel::BoundingBox box = model->sceneBounds();
    bounds = {QVector3D(box.lower[0], box.lower[1], box.lower[2]),
              QVector3D(box.upper[0], box.upper[1], box.upper[2])};
    hasBounds = true;
  }

  bool dirty = _inputs[3].value.isValid() ? _inputs[3].value.toBool() : true;
  if (dirty)
    dirty = ShadowMapManager::processLights(_inputs[2].value, *_data,
                                            hasProjection ? &projection : nullptr,
                                            hasCamera ? &camera : nullptr,
                                            hasBounds ? &bounds : nullptr) ||
            dirty;

  if (!_drawFramebuffer || !_momentFramebuffer) {
    if (!_drawFramebuffer) _drawFramebuffer = std::make_unique<FramebufferObject>();
    if (!_momentFramebuffer) _momentFramebuffer = std::make_unique<FramebufferObject>();
    dirty = true;
  }
  const int layers = _data->projectorCount;
  if (layers != _layerCount || size.width() != _width || size.height() != _height) {
    teardownContextData(nullptr);
    _drawFramebuffer = std::make_unique<FramebufferObject>();
    _momentFramebuffer = std::make_unique<FramebufferObject>();
    _depthArray.reset();
    _momentArray.reset();
    dirty = true;
  }
  _layerCount = layers;
  _width = size.width();
  _height = size.height();
  const int width = std::max(_width, 0), height = std::max(_height, 0);

  {
    AutoBinder drawBound(_drawFramebuffer.get());
    if (!_depthArray) {
      _depthArray = arrayTexture(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, width, height,
                                 _layerCount, GL_NEAREST);
      if (_strategy.layered)
        _drawFramebuffer->attachLayers(_depthArray.get(), GL_DEPTH_ATTACHMENT, 0);
      else
        _drawFramebuffer->attach3D(_depthArray.get(), GL_DEPTH_ATTACHMENT, 0, 0);
      dirty = true;
    }
    if (!_momentArray) {
      _momentArray = arrayTexture(GL_RG32F, GL_RG, width, height, _layerCount, GL_LINEAR);
      {
        AutoBinder bound(_momentArray.get());
        const float border[4] = {1e9f, 1e9f, 1e9f, 1.0f};
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
        glTexParameterfv(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BORDER_COLOR, border);
      }
      if (_strategy.layered)
        _drawFramebuffer->attachLayers(_momentArray.get(), GL_COLOR_ATTACHMENT0, 0);
      else
        _drawFramebuffer->attach3D(_momentArray.get(), GL_COLOR_ATTACHMENT0, 0, 0);
      AutoBinder momentBound(_momentFramebuffer.get());
      _momentFramebuffer->attachLayers(_momentArray.get(), GL_COLOR_ATTACHMENT0, 0);
      dirty = true;
    }
  }
  if (!_program) {
    dirty = true;
    if (!buildProgram()) return;
  } else if (!_program->isLinked()) {
    return;
  }

  if (dirty && _layerCount > 0) {
    GLint saved[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, saved);
    glViewport(0, 0, width, height);
    {
      AutoBinder drawBound(_drawFramebuffer.get());
      glClearColor(1e9f, 1e9f, 1e9f, 0.0f);
      if (!model || model->isDrawEmpty(0, kCasterMask)) {
        clearMoments();
      } else {
        drawLayers(model, collections);
        _redraws++;
      }
    }
    if (model && !model->isDrawEmpty(0, kCasterMask))
      _blurShadowMapArray(width, height, _inputs[8].value.toInt());
    glViewport(saved[0], saved[1], std::max(saved[2], 0), std::max(saved[3], 0));
  }
  _data->setProjectionTexture(_momentArray.get());
  _outputs[0].value = QVariant::fromValue<QObject *>(_data.get());
}

}  // namespace Velmont::Pyx
