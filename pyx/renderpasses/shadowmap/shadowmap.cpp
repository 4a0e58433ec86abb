// The shadow-map pass (see pyx/renderpasses/shadowmap.h).
#include <pyx/renderpasses/shadowmap.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>
#include <cmath>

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

// Stand in for the driver's answers when a ShadowMapRenderPass2 is constructed: a null vendor or a
// negative extension value means that GL is asked.
const char *g_vendorOverride = nullptr;
int g_extensionOverride = -1;

// kDrawMask is the caster bits and the double-sided bit together, 0xC | 0x1 = 0xD in the top
// digit. A change to one of the first two constants has to be carried into the third.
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

// The output limit %4 is filled in separately by buildProgram() as three vertices per layer, so a
// batch of 8 needs 24. gl_Layer is written again for each vertex because outputs become undefined
// after EmitVertex().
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

// The colour written here does not reach the texture, as drawLayers() masks colour writes. What
// counts is the depth that the rasterizer stores.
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

// Covers the whole of the layer that the point's vertex number names. The number is also passed on
// as go_Layer, because a fragment shader of this GLSL version cannot read gl_Layer.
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

// The conversion without a filter. A stored depth of 0.75 becomes d = 1 - 2 * 0.25 + 0.0005 =
// 0.5005 and its square, while a cleared depth of 1 gives 1.0005 and so counts as empty.
const char kPlainMain[] = R"(
void main() { out_FragColor = vec4(moments(ivec2(gl_FragCoord.xy)), 0.0, 0.0); }
)";

// The gap fill of both passes, on gapTexel and gapEmpty, which each pass
// defines: an empty centre takes 2 near - far along the first of the four
// directions whose two texels both hold a caster; a full one the mean of
// itself and the neighbours that hold one (red at most 1).
const char kGapFillMain[] = R"(
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec2 c = gapTexel(p);
  if (gapEmpty(c.r)) {
    const ivec2 dirs[4] = ivec2[4](ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1), ivec2(0, -1));
    for (int i = 0; i < 4; i++) {
      vec2 n = gapTexel(p + dirs[i]), f = gapTexel(p + 2 * dirs[i]);
      if (!gapEmpty(n.r) && !gapEmpty(f.r)) {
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
      vec2 m = gapTexel(p + ivec2(x, y));
      if (m.r <= 1.0) {
        sum += m;
        count += 1.0;
      }
    }
  out_FragColor = vec4(sum / count, 0.0, 0.0);
}
)";

// The second pass's moments are empty above 1.
const char kMomentsGapTexel[] = R"(
vec2 gapTexel(ivec2 p) { return moments(p); }
bool gapEmpty(float r) { return r > 1.0; }
)";

// A 2D array texture of the pass, GL_FLOAT data.
std::unique_ptr<Texture> arrayTexture(int internalFormat, int format, int width, int height,
                                      int layers, int filter) {
  // Allocates level 0 alone, so the filter must be one without mipmaps or the texture would be
  // incomplete. The contents are undefined until something clears or draws them.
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

// Checked at each use of a filter program, so a failed link is reported again whenever the program
// is asked for.
bool reportBuild(ShaderProgram *program) {
  if (program->isLinked()) return true;
  pyxReport(QtDebugMsg, __FILE__, __LINE__, program->log());
  return false;
}

// Compiles and links a depth program into slot (kept there when it
// fails, reported), then checks its instance-data block against the plan.
bool finishDepthProgram(std::unique_ptr<ShaderProgram> &slot,
                        std::unique_ptr<ShaderProgram> program, InstanceDataPlan *plan) {
  program->compile();
  program->link();
  // A failed program is stored as well. start() then finds a program that is not linked and ends
  // the frame, instead of compiling the same text again each time.
  slot = std::move(program);
  if (!reportBuild(slot.get())) return false;
  if (plan) plan->assertShaderProgram(slot.get());
  return true;
}

// The plan of a depth program for the model: the one named when the
// registry holds it, else the plan of the first drawable's object data that
// has one (the model's own: an imported model's is "InstanceInfo"), so a
// name no one registered does not leave the program without its layout.
// Null, reported once per model as an error, when neither gives a plan.
InstanceDataPlan *depthPlan(const QString &name, const GPUModel *model,
                            const GPUModel *&reportedModel) {
  if (InstanceDataPlan *plan = InstanceDataRegistry::Instance().getPlan(name)) return plan;
  for (int id = 0; model && id < model->numDrawables(); id++)
    if (const InstanceDataCollection *object = model->objectData(id))
      if (object->plan()) return object->plan();
  // Remembers just the last model reported, so one model drawn frame after frame does not flood
  // the log, while a switch to another one is reported.
  if (model != reportedModel) {
    reportedModel = model;
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QStringLiteral("No instance-data plan for the shadow depth program: '%1' is not "
                             "registered and the model's drawables name none; no shadows are drawn")
                  .arg(name));
  }
  return nullptr;
}

// The inputs of both passes in order, the second one's with "Dirty" after
// the lights, and the default filter type.
std::vector<std::pair<const char *, QVariant>> shadowInputs(bool dirty, int filterType) {
  // The order fixes the indices used in the two start() methods. In the first pass the matrices
  // are at 3 and 4, the bounds at 5 and 6, the filter type at 7 and the map size at 8; "Dirty" at
  // 3 moves all of these up by one in the second.
  std::vector<std::pair<const char *, QVariant>> ports = {
      {Ports::kGPUModelGeometry, QVariant()}, {Ports::kInstanceData, QVariant()},
      {Ports::kLights, QVariant()},           {Ports::kProjectionMatrix, QVariant()},
      {Ports::kCameraMatrix, QVariant()},     {Ports::kSceneBoundsMin, QVariant()},
      {Ports::kSceneBoundsMax, QVariant()},   {Ports::kIntFilterType, QVariant(filterType)},
      {Ports::kMapSize, QVariant(QSize(512, 512))}};
  if (dirty) ports.insert(ports.begin() + 3, {Ports::kDirty, QVariant()});
  return ports;
}

// What both passes read before fitting: the model (null, reported, when
// the input is missing or not a model), the map size (-1 x -1 when not a
// size), the collections, the matrices and the scene bounds that are
// present (the bound inputs, else the model's scene bounds).
struct ShadowFrameInputs {
  GPUModel *model = nullptr;
  QSize size;
  QVariantList collections;
  QMatrix4x4 projection, camera;
  bool hasProjection = false, hasCamera = false;
  QPair<QVector3D, QVector3D> bounds;
  bool hasBounds = false;

  // Absent matrices and bounds are passed as null pointers, so the manager can tell a missing
  // value from the identity matrix or empty bounds held in these fields.
  bool processLights(const QVariant &lights, ShadowMapManager::RenderData &data) {
    return ShadowMapManager::processLights(lights, data, hasProjection ? &projection : nullptr,
                                           hasCamera ? &camera : nullptr,
                                           hasBounds ? &bounds : nullptr);
  }
};

// Turns loosely typed ports into one checked set of values, so both start() methods treat missing
// or wrong inputs alike. A missing model does not end the reading: the lights can still be
// processed and the maps cleared.
ShadowFrameInputs readShadowFrameInputs(const QVariant &modelAsQVariant,
                                        const QVariant &collections, const QVariant &projection,
                                        const QVariant &camera, const QVariant &boundsMin,
                                        const QVariant &boundsMax, const QVariant &size) {
  ShadowFrameInputs in;
  // The checks are chained with &&, so the type is tested only for a value that is present, and
  // the model is read only when both checks pass.
  if (PYX_ASSERT(false == modelAsQVariant.isNull(), QStringLiteral("Input Geometry is NULL")) &&
      PYX_ASSERT(true == modelAsQVariant.canConvert<GPUModel *>(),
                 QStringLiteral("Input Geometry is not a 'GPUModel*', type is '%1'")
                     .arg(QString::fromLatin1(modelAsQVariant.typeName()))))
    in.model = readGPUModel(modelAsQVariant);
  // The callers raise the -1 to 0 before they allocate textures.
  in.size = size.canConvert<QSize>() ? size.toSize() : QSize(-1, -1);
  in.collections = collections.toList();
  in.hasProjection = projection.canConvert<QMatrix4x4>();
  in.hasCamera = camera.canConvert<QMatrix4x4>();
  if (in.hasProjection) in.projection = projection.value<QMatrix4x4>();
  if (in.hasCamera) in.camera = camera.value<QMatrix4x4>();
  // Comes before the emptiness tests and draws of the callers, so these see the model with its
  // culling reset.
  if (in.model) in.model->resetCulling();
  // Both corners are needed. If just one is connected, it is ignored and the model's own bounds
  // are used when it has them.
  if (boundsMin.canConvert<QVector3D>() && boundsMax.canConvert<QVector3D>()) {
    in.bounds = {boundsMin.value<QVector3D>(), boundsMax.value<QVector3D>()};
    in.hasBounds = true;
  } else if (in.model && in.model->hasFeatureFlags(GPUModel::FeatureSceneBounds)) {
    const GPUModel::BoundingBox box = in.model->sceneBounds();
    in.bounds = {QVector3D(box.lower[0], box.lower[1], box.lower[2]),
                 QVector3D(box.upper[0], box.upper[1], box.upper[2])};
    in.hasBounds = true;
  }
  return in;
}

// Binds every InstanceDataCollection of the list for the program; the
// ones bound, for unbinding.
QList<InstanceDataCollection *> bindCollections(const QVariantList &collections,
                                                ShaderProgram *program) {
  // Entries of another type become null in the cast and are skipped. A collection whose bind fails
  // is left out too, so the caller unbinds exactly what was bound. The program must be the one
  // used for the draws that follow.
  QList<InstanceDataCollection *> bound;
  for (const QVariant &v : collections) {
    auto *c = qobject_cast<InstanceDataCollection *>(v.value<QObject *>());
    if (c && c->bind(program, nullptr)) bound.push_back(c);
  }
  return bound;
}

// The culled draw of the single-sided casters and the unculled draw of the
// double-sided ones, each only when it has drawables.
void drawCasters(GPUModel *model, ShaderProgram *program, bool culled, bool doubleSided) {
  // Culling is switched off again before the double-sided draw, so that both faces of those
  // casters reach the depth buffer.
  if (culled) {
    glEnable(GL_CULL_FACE);
    model->draw(program, nullptr, 0, kDrawMask);
    glDisable(GL_CULL_FACE);
  }
  if (doubleSided) model->draw(program, nullptr, kDoubleSided, kDrawMask);
}

// The border of a moment array: reads outside it see no caster.
void setMomentBorder(Texture *array) {
  // The wrap mode and the border colour work together: 1e9 lies far above 1, the limit above which
  // a moment counts as empty.
  AutoBinder bound(array);
  const float border[4] = {1e9f, 1e9f, 1e9f, 1.0f};
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
  glTexParameterfv(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BORDER_COLOR, border);
}

// Used before filtering, so that taps past the edge repeat the outermost texel. It also replaces
// the border wrap that setMomentBorder() set on the texture.
void setClampToEdge(Texture *texture) {
  AutoBinder bound(texture);
  glTexParameteri(texture->target(), GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(texture->target(), GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

// Picks how triangles reach the layers: in batches through a geometry shader, directly from the
// vertex stage, or one attached layer at a time when neither branch applies. The vendor test comes
// first, so a driver that matches it gets batches even when the extension is present.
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

// Stores the pointer and not the text, so the string has to outlive its use. The values are read
// in the constructor of ShadowMapRenderPass2; passes that exist already keep their strategy.
void setShadowMapDriverOverride(const char *vendor, int viewportLayerArray) {
  g_vendorOverride = vendor;
  g_extensionOverride = viewportLayerArray;
}

ShadowMapRenderPass2::ShadowMapRenderPass2()
    : _data(std::make_unique<ShadowMapManager::RenderData>()),
      _macros(std::make_unique<GLSLMacroProcessor>()) {
  // The default filter type 3 selects the gap fill in _blurShadowMapArray().
  for (const auto &[name, value] : shadowInputs(true, 3)) addInput(QString::fromLatin1(name), value);
  addOutput(QString::fromLatin1(Ports::kShadowMapData));
  _macros->addIncludePath(QStringLiteral(":/Media/Shaders"));
  DrawBuffers::setup(_macros.get());

  // Without a current context the vendor is null: no vendor matches.
  const char *vendor = g_vendorOverride;
  if (!vendor) vendor = reinterpret_cast<const char *>(glGetString(GL_VENDOR));
  // An override of 0 rules the extension out, a positive one forces it on, and a negative one
  // leaves the answer to the driver.
  const bool extension = g_extensionOverride >= 0
                             ? g_extensionOverride != 0
                             : hasGLExtension("GL_ARB_shader_viewport_layer_array");
  // Fixed here for the life of the pass, because the shader text, the attachments and the clears
  // all depend on it.
  _strategy = chooseShadowLayerStrategy(vendor, extension);
  if (_strategy.batchSize > 1)
    qDebug("SMRP2: Using bath %d layered rendering", _strategy.batchSize);
  else if (_strategy.extension)
    qDebug("SMRP2: Using GL_ARB_shader_viewport_layer_array layered rendering");
  else
    qDebug("SMRP2: Using non-Layered rendering");
}

// Teardown runs while the textures still exist, so they are detached from the framebuffers before
// the members are destroyed.
ShadowMapRenderPass2::~ShadowMapRenderPass2() { teardownContextData(nullptr); }

// Drops the framebuffers and the point geometry but keeps programs and textures; start() resets
// the arrays itself when their size changes. Null framebuffers are skipped, so a second call has
// nothing left to do.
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

// Takes effect when buildProgram() next runs, which start() does only while there is no program.
void ShadowMapRenderPass2::setInstanceDataPlanName(const QString &name) { _planName = name; }

// Uses the same key rule as _blurShadowMapArray(): 0 stays 0 and any other type means 3. Null
// until that filter has been used once.
ShaderProgram *ShadowMapRenderPass2::filterProgram(int filterType) const {
  auto it = _filterPrograms.find(filterType == 0 ? 0 : 3);
  return it == _filterPrograms.end() ? nullptr : it->second.get();
}

// False has two meanings that start() tells apart by _program. Without a plan _program stays null,
// the maps are cleared and the build is tried again on a later frame. After a failed link _program
// is set and the frame ends.
bool ShadowMapRenderPass2::buildProgram(const GPUModel *model) {
  InstanceDataPlan *plan = depthPlan(_planName, model, _planlessModel);
  if (!plan) return false;
  const QString planCode = plan->glslc();
  const int batch = _strategy.batchSize;
  // The number of matrices becomes the length of the uniform array in the shader text, so it is
  // fixed at the time of the build.
  const int matrices = int(_data->transforms.size());
  // #version has to open a GLSL source, so it goes before the shared head, and the body comes last
  // because it uses the macros defined there. The arguments are applied to the head alone, which
  // leaves a %4 in the body untouched.
  auto text = [&](const QString &version, const char *body) {
    return version + QString::fromLatin1(kHead).arg(plan->name()).arg(batch).arg(matrices) +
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
  // GL links several sources of one stage together, so the plan's code and the utility files are
  // added as further vertex shaders beside the main one.
  program->addShader(GL_VERTEX_SHADER, planCode);
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("PyxUtilities.glslc"));
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("PyxUtilities.vert"));
  // The geometry stage is needed for batches alone. It gets the plan's code and utilities too, and
  // its %4 becomes 3 * 8 = 24 for a batch of 8.
  if (_strategy.batchSize > 1) {
    program->addShader(GL_GEOMETRY_SHADER,
                       text(QStringLiteral("#version 150\n"), kBatchGeometry).arg(3 * batch));
    program->addShader(GL_GEOMETRY_SHADER, planCode);
    program->addShaderFromFile(GL_GEOMETRY_SHADER, QStringLiteral("PyxUtilities.glslc"));
  }
  program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kDepthFragment));
  return finishDepthProgram(_program, std::move(program), plan);
}

// Marks the layers as holding no caster, for frames without anything to draw. It expects
// _drawFramebuffer to be bound and the clear colour to be 1e9 already, as start() arranges.
void ShadowMapRenderPass2::clearMoments() {
  // A clear on a layered framebuffer reaches all attached layers, so one call is enough here.
  // Without layering, each layer has to be attached in turn.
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

// Fills the depth array, one batch of layers per round. The moments are not touched here:
// _blurShadowMapArray() derives them from this depth afterwards. _drawFramebuffer has to be bound
// and the viewport set by the caller.
void ShadowMapRenderPass2::drawLayers(GPUModel *model, const QVariantList &collections) {
  // The mask goes on before the first clear of depth (a pass before may
  // have left it off, which would make the clear do nothing).
  glDepthMask(GL_TRUE);
  if (_strategy.layered) {
    _drawFramebuffer->setDrawBuffers();
    glClear(GL_DEPTH_BUFFER_BIT);
  }
  int total = 0;
  // The end of the highest range in use. Projectors at index 0 with 4 layers and at index 4 with 1
  // layer give 5. With nothing to draw, the method returns before it changes the states below.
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
  // Only depth is wanted. The mask must be lifted again at the end, or the later clear and draw of
  // the moments would write nothing.
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  const QList<InstanceDataCollection *> bound = bindCollections(collections, _program.get());
  const GLint location =
      glGetUniformLocation(_program->shaderProgramID(), "modelViewProjectionMatrix[0]");
  // Uploads all matrices in one call, which relies on the elements of transforms lying one after
  // another as 16 floats each. The location is negative when the linker dropped the uniform.
  if (location >= 0)
    glUniformMatrix4fv(location, GLsizei(_data->transforms.size()), GL_FALSE,
                       _data->transforms.front().m);
  // The last batch may be smaller: 10 layers in batches of 8 give base 0 with n = 8, then base 8
  // with n = 2. The shader stops at u_layerCount, so it does not write past the last layer.
  for (int base = 0; base < total;) {
    const int n = std::min(_strategy.batchSize, total - base);
    if (!_strategy.layered) {
      // Colour and depth move to the next layer together, and the depth clear has to wait until
      // the new layer is attached. In the layered case the single clear at the top did this for
      // all layers.
      reattachLayer(_drawFramebuffer.get(), _momentArray.get(), GL_COLOR_ATTACHMENT0, base);
      reattachLayer(_drawFramebuffer.get(), _depthArray.get(), GL_DEPTH_ATTACHMENT, base);
      _drawFramebuffer->setDrawBuffers();
      glClear(GL_DEPTH_BUFFER_BIT);
    }
    _program->setUniform(_program->getUniformLocation(QStringLiteral("u_layerBase")), base);
    _program->setUniform(_program->getUniformLocation(QStringLiteral("u_layerCount")), n);
    drawCasters(model, _program.get(), culled, doubleSided);
    base += n;
  }
  for (InstanceDataCollection *c : bound) c->unbind(_program.get(), nullptr);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_DEPTH_CLAMP);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Turns the depth array into moments and applies the filter in the same draw, so no intermediate
// texture is needed. The result lands in _momentArray through _momentFramebuffer.
void ShadowMapRenderPass2::_blurShadowMapArray(int width, int height, int filterType) {
  // There are two programs: 0 converts without filtering, and any other type uses the gap fill. In
  // that one, an empty texel beside values 0.5 and then 0.4 becomes 2 * 0.5 - 0.4 = 0.6.
  const int key = filterType == 0 ? 0 : 3;
  auto it = _filterPrograms.find(key);
  if (it == _filterPrograms.end()) {
    auto program = std::make_unique<ShaderProgram>();
    program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
    program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kPointVertex));
    program->addShader(GL_GEOMETRY_SHADER, QString::fromLatin1(kPointGeometry));
    // The pieces are joined in order of use, as GLSL needs a function declared before its call:
    // moments() first, then gapTexel() and gapEmpty(), then the main that calls them.
    program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kMomentsCommon) +
                                               QString::fromLatin1(key == 0 ? kPlainMain
                                                                            : kMomentsGapTexel) +
                                               (key == 0 ? QString()
                                                         : QString::fromLatin1(kGapFillMain)));
    program->compile();
    program->link();
    it = _filterPrograms.emplace(key, std::move(program)).first;
  }
  ShaderProgram *program = it->second.get();
  // A failed program stays in the map, so it is not compiled again; the moments then keep what
  // they held.
  if (!reportBuild(program)) return;
  // The points carry no vertex data, since the vertex shader works from gl_VertexID. A vertex
  // array object is still created because a core profile does not draw without one.
  if (!_points) {
    _points = std::make_unique<DrawBuffers>();
    _points->setVAO(OpenGLDeviceContext::current()->newVAO());
    _points->setVertexCount(1);
    _points->setPrimitiveType(GL_POINTS);
    AutoBinder vaoBound(_points->VAO().data());
    _points->VAO()->enableShaderProgramArrays(program);
  }
  setClampToEdge(_depthArray.get());
  AutoBinder programBound(program);
  AutoBinder depthBound(_depthArray.get());
  AutoBinder pointsBound(_points->VAO().data());
  // A framebuffer of its own, with the moments as the sole attachment: the depth array is sampled
  // here, and it is attached to _drawFramebuffer.
  AutoBinder framebufferBound(_momentFramebuffer.get());
  _momentFramebuffer->setDrawBuffers();
  program->setUniform(QStringLiteral("u_DepthFrameSampler"), QVariant(_depthArray->unit()));
  glViewport(0, 0, width, height);
  glClear(GL_COLOR_BUFFER_BIT);
  // One point per layer. Point number i becomes the quad that fills layer i.
  glDrawArrays(GL_POINTS, 0, _layerCount);
}

// Redraws the maps when something changed and otherwise publishes the ones from an earlier frame.
// Changes in lights, size, layer count, textures or program all feed the one dirty flag, which
// decides on the drawing near the end.
void ShadowMapRenderPass2::start(RenderCallbacks *) {
  ShadowFrameInputs in = readShadowFrameInputs(_inputs[0].value, _inputs[1].value, _inputs[4].value,
                                               _inputs[5].value, _inputs[6].value,
                                               _inputs[7].value, _inputs[9].value);
  GPUModel *model = in.model;
  const QSize size = in.size;
  const QVariantList &collections = in.collections;

  // A port that is not connected means dirty, so the maps are then redrawn each frame. When it
  // says false, the lights are not read and _data keeps its matrices, which still match the stored
  // maps.
  bool dirty = _inputs[3].value.isValid() ? _inputs[3].value.toBool() : true;
  if (dirty)
    dirty = in.processLights(_inputs[2].value, *_data) || dirty;

  if (!_drawFramebuffer || !_momentFramebuffer) {
    if (!_drawFramebuffer) _drawFramebuffer = std::make_unique<FramebufferObject>();
    if (!_momentFramebuffer) _momentFramebuffer = std::make_unique<FramebufferObject>();
    dirty = true;
  }
  const int layers = _data->projectorCount;
  // The framebuffers go first, detached by the teardown, and the arrays after them. Both are then
  // made anew at the right size and layer count.
  if (layers != _layerCount || size.width() != _width || size.height() != _height) {
    teardownContextData(nullptr);
    _drawFramebuffer = std::make_unique<FramebufferObject>();
    _momentFramebuffer = std::make_unique<FramebufferObject>();
    _depthArray.reset();
    _momentArray.reset();
    dirty = true;
  }
  _layerCount = layers;
  // The raw size is remembered, even -1, so that the comparison above stays stable from frame to
  // frame; the values raised to 0 are used for the textures and the viewport.
  _width = size.width();
  _height = size.height();
  const int width = std::max(_width, 0), height = std::max(_height, 0);

  {
    AutoBinder drawBound(_drawFramebuffer.get());
    if (!_depthArray) {
      _depthArray = arrayTexture(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, width, height,
                                 _layerCount, GL_NEAREST);
      // With layering, all layers are attached at once and the shader picks one. Without it, layer
      // 0 is attached as a start, and reattachLayer() later exchanges it.
      if (_strategy.layered)
        _drawFramebuffer->attachLayers(_depthArray.get(), GL_DEPTH_ATTACHMENT, 0);
      else
        _drawFramebuffer->attach3D(_depthArray.get(), GL_DEPTH_ATTACHMENT, 0, 0);
      // A new texture has undefined contents, so the frame has to be drawn whatever the input
      // said.
      dirty = true;
    }
    if (!_momentArray) {
      _momentArray = arrayTexture(GL_RG32F, GL_RG, width, height, _layerCount, GL_LINEAR);
      setMomentBorder(_momentArray.get());
      if (_strategy.layered)
        _drawFramebuffer->attachLayers(_momentArray.get(), GL_COLOR_ATTACHMENT0, 0);
      else
        _drawFramebuffer->attach3D(_momentArray.get(), GL_COLOR_ATTACHMENT0, 0, 0);
      AutoBinder momentBound(_momentFramebuffer.get());
      _momentFramebuffer->attachLayers(_momentArray.get(), GL_COLOR_ATTACHMENT0, 0);
      dirty = true;
    }
  }
  // The program is built when there is a model to draw: its plan may come
  // from the model.  Without a plan it stays unbuilt and the maps are
  // cleared; a build that fails ends the frame.
  const bool casters = model && !model->isDrawEmpty(0, kCasterMask);
  if (!_program && casters) {
    dirty = true;
    // Ends the frame only when a program was stored but did not link. If there was no plan,
    // _program is still null and the code goes on to clear the maps. On the early return the
    // output keeps its previous value.
    if (!buildProgram(model) && _program) return;
  } else if (_program && !_program->isLinked()) {
    return;
  }

  if (dirty && _layerCount > 0) {
    // The maps have their own size, so the caller's viewport is saved here and put back after the
    // filter.
    GLint saved[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, saved);
    glViewport(0, 0, width, height);
    {
      AutoBinder drawBound(_drawFramebuffer.get());
      // 1e9 in red and green is the mark for "no caster", tested as a red value above 1. It serves
      // both the clears in this block and the one in _blurShadowMapArray().
      glClearColor(1e9f, 1e9f, 1e9f, 0.0f);
      if (!casters || !_program) {
        clearMoments();
      } else {
        drawLayers(model, collections);
        // Counts frames in which casters were drawn; a frame that was merely cleared does not
        // count.
        _redraws++;
      }
    }
    // Runs after the draw framebuffer's scope has ended. Cleared maps skip it, as they hold the
    // empty value already.
    if (casters && _program) _blurShadowMapArray(width, height, _inputs[8].value.toInt());
    glViewport(saved[0], saved[1], std::max(saved[2], 0), std::max(saved[3], 0));
  }
  // Published on unchanged frames as well. The output carries a plain pointer to _data, which the
  // pass owns, so it must not be used after the pass is destroyed.
  _data->setProjectionTexture(_momentArray.get());
  _outputs[0].value = QVariant::fromValue<QObject *>(_data.get());
}

namespace {

// The first form's depth program: clip z and w go on to the fragment
// stage, which keeps d = z/w + bias where it lies in [bias, 1].
const char kFirstDepthVertex[] = R"(#version 150
#instancedata "%1"
uniform mat4 modelViewProjectionMatrix;
in vec3 va_Vertex;
out vec2 vo_DepthZW;
void main() {
  gl_Position = modelViewProjectionMatrix * (getModelMatrix() * vec4(va_Vertex, 1.0));
  vo_DepthZW = gl_Position.zw;
}
)";

// The fitting puts the nearest caster on z/w = 0, so a depth of exactly
// the bias is a caster too.
const char kFirstDepthFragment[] = R"(#version 150
in vec2 vo_DepthZW;
out vec4 out_fragDepth;
void main() {
  float d = vo_DepthZW.x / vo_DepthZW.y + %1;
  if (d < %1 || d > 1.0) discard;
  out_fragDepth = vec4(d, d * d, 0.0, 0.0);
}
)";

// The separable filters of the first form read layer u_Index along u_Step;
// the weight of offset i is %2 exp(-i^2 / (2 sigma^2)), kept incrementally
// in g (weight, factor, factor's factor) for offsets below %1.
const char kFilterHead[] = R"(#version 150
uniform sampler2DArray u_FrameSampler;
uniform int u_Index;
uniform vec3 u_Step;
in vec2 vo_TexCoord;
out vec4 out_FragColor;
vec2 at(float offset) {
  return texture(u_FrameSampler, vec3(vo_TexCoord, float(u_Index)) + offset * u_Step).rg;
}
)";

// g.x is the weight at the current offset. With factor f it becomes w * f, then w * f^4, then w *
// f^9, as the exponent grows with the square of the offset. For %1 = 4 that makes seven taps,
// whose weights sum to about 0.564 at sigma 4.5; the division by total keeps the brightness.
const char kGaussianMain[] = R"(
void main() {
  vec3 g = vec3(%2, %3, %4);
  vec2 sum = at(0.0) * g.x;
  float total = g.x;
  g.xy *= g.yz;
  for (int i = 1; i < %1; i++) {
    sum += (at(float(i)) + at(-float(i))) * g.x;
    total += 2.0 * g.x;
    g.xy *= g.yz;
  }
  out_FragColor = vec4(sum / total, 0.0, 0.0);
}
)";

// An empty centre (red 1 or more) takes 2 near - far from the positive
// side, else the negative one, when both texels there hold a caster; a
// full one the Gaussian of the taps that hold one (red at most 1).
const char kEdgeAwareMain[] = R"(
void main() {
  vec2 c = at(0.0);
  if (c.r >= 1.0) {
    vec2 n = at(1.0), f = at(2.0);
    if (n.r < 1.0 && f.r < 1.0) {
      out_FragColor = vec4(2.0 * n - f, 0.0, 0.0);
      return;
    }
    n = at(-1.0);
    f = at(-2.0);
    if (n.r < 1.0 && f.r < 1.0) {
      out_FragColor = vec4(2.0 * n - f, 0.0, 0.0);
      return;
    }
    out_FragColor = vec4(c, 0.0, 0.0);
    return;
  }
  vec3 g = vec3(%2, %3, %4);
  vec2 sum = c * g.x;
  float total = g.x;
  g.xy *= g.yz;
  for (int i = 1; i < %1; i++) {
    vec2 p = at(float(i)), m = at(-float(i));
    if (p.r <= 1.0) { sum += p * g.x; total += g.x; }
    if (m.r <= 1.0) { sum += m * g.x; total += g.x; }
    g.xy *= g.yz;
  }
  out_FragColor = vec4(sum / total, 0.0, 0.0);
}
)";

// The 3 x 3 gap fill on whole texels of layer u_Index, empty from 1 on;
// reads clamp at the layer's edges.
const char kFirstGapTexel[] = R"(#version 150
uniform sampler2DArray u_FrameSampler;
uniform int u_Index;
out vec4 out_FragColor;
vec2 gapTexel(ivec2 p) {
  ivec2 size = textureSize(u_FrameSampler, 0).xy;
  return texelFetch(u_FrameSampler, ivec3(clamp(p, ivec2(0), size - 1), u_Index), 0).rg;
}
bool gapEmpty(float r) { return r >= 1.0; }
)";

// The smallest d that counts as a caster in the first form. kMomentsCommon has the same number
// written out for the second form.
constexpr float kFirstBias = 0.0005f;
constexpr float kFilterSigma = 4.5f;

// The shortest text that reads back as the same float.
QString shortestFloat(float value) {
  // std::to_chars ignores the locale, so the text has a point and not a comma, which GLSL needs.
  // It adds no closing zero, hence the explicit length. 0.0005 comes out as 5e-04, which GLSL
  // reads as a float.
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  return QString::fromLatin1(text, int(end.ptr - text));
}

// The text of a separable filter, its numbers put in once per process.
const QString &separableFilterText(bool edgeAware) {
  static const std::array<QString, 2> texts = [] {
    const float weight = float(1.0 / (std::sqrt(2.0 * M_PI) * kFilterSigma));
    const float factor = float(std::exp(-1.0 / (2.0 * kFilterSigma * kFilterSigma)));
    auto complete = [&](const char *main) {
      // The first arg() call fills %1, the number of offsets including the centre. The second one
      // replaces %2 to %4 together with the weight, the factor and its square, in the order of g.
      return (QString::fromLatin1(kFilterHead) + QString::fromLatin1(main))
          .arg(4)
          .arg(shortestFloat(weight), shortestFloat(factor), shortestFloat(factor * factor));
    };
    return std::array<QString, 2>{complete(kGaussianMain), complete(kEdgeAwareMain)};
  }();
  return texts[edgeAware ? 1 : 0];
}

}  // namespace

ShadowMapRenderPass::ShadowMapRenderPass()
    : _data(std::make_unique<ShadowMapManager::RenderData>()),
      _macros(std::make_unique<GLSLMacroProcessor>()) {
  // The default type 1 selects the plain Gaussian; the list has no "Dirty" port because this form
  // redraws each frame.
  for (const auto &[name, value] : shadowInputs(false, 1)) addInput(QString::fromLatin1(name), value);
  addOutput(QString::fromLatin1(Ports::kShadowMapData));
  _macros->addIncludePath(QStringLiteral(":/Media/Shaders"));
  DrawBuffers::setup(_macros.get());
}

ShadowMapRenderPass::~ShadowMapRenderPass() { teardownContextData(nullptr); }

// Detaches the textures before the framebuffer goes. Programs and textures are kept, and start()
// and the blur create the framebuffer and the quad again when they find them missing.
void ShadowMapRenderPass::teardownContextData(RenderCallbacks *) {
  if (_framebuffer) {
    AutoBinder bound(_framebuffer.get());
    _framebuffer->detachAll();
  }
  _framebuffer.reset();
  _quad.reset();
}

void ShadowMapRenderPass::setInstanceDataPlanName(const QString &name) { _planName = name; }

// Looks up the type as given, without merging types as the second pass does. Null until that
// filter has been used.
ShaderProgram *ShadowMapRenderPass::blurProgram(int filterType) const {
  auto it = _blurPrograms.find(filterType);
  return it == _blurPrograms.end() ? nullptr : it->second.get();
}

// Follows the same rule as in the second pass: false with a null _program means no plan, false
// with a program set means a failed link. This form draws one layer at a time, so the shader holds
// a single matrix.
bool ShadowMapRenderPass::buildProgram(const GPUModel *model) {
  InstanceDataPlan *plan = depthPlan(_planName, model, _planlessModel);
  if (!plan) return false;
  auto program = std::make_unique<ShaderProgram>();
  program->setMacroProcessor(_macros.get());
  program->setFragDataLocations(QStringList{QStringLiteral("out_fragDepth")});
  program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kFirstDepthVertex).arg(plan->name()));
  program->addShader(GL_VERTEX_SHADER, plan->glslc());
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("PyxUtilities.glslc"));
  // The one argument replaces both places of %1, so the added bias and the lower limit stay equal.
  program->addShader(GL_FRAGMENT_SHADER,
                     QString::fromLatin1(kFirstDepthFragment).arg(shortestFloat(kFirstBias)));
  return finishDepthProgram(_program, std::move(program), plan);
}

// Gives each projector's layers the empty value. A layer is attached, cleared and detached in
// turn, so the framebuffer is left without a colour attachment for the next user.
void ShadowMapRenderPass::clearLayers() {
  glClearColor(1e9f, 1e9f, 1e9f, 0.0f);
  AutoBinder bound(_framebuffer.get());
  for (const ShadowMapManager::RenderData::ProjectorInfo &info : _data->projectorInfos) {
    for (quint32 k = 0; k < info.count; k++) {
      _framebuffer->attach3D(_momentArray.get(), GL_COLOR_ATTACHMENT0, int(info.index + k), 0);
      _framebuffer->setDrawBuffers();
      glClear(GL_COLOR_BUFFER_BIT);
      _framebuffer->detach(GL_COLOR_ATTACHMENT0);
    }
  }
}

// Renders the moments directly, with one draw per layer. Fragments that the shader discards leave
// the cleared 1e9 in place, which marks the texel as empty.
void ShadowMapRenderPass::drawLayers(GPUModel *model, const QVariantList &collections) {
  AutoBinder programBound(_program.get());
  glEnable(GL_DEPTH_TEST);
  glClearColor(1e9f, 1e9f, 1e9f, 0.0f);
  glDisable(GL_BLEND);
  glDepthMask(GL_TRUE);
  // Geometry is no longer clipped at the near and far planes. The fragment shader decides instead,
  // by its own test on z/w.
  glEnable(GL_DEPTH_CLAMP);
  const QList<InstanceDataCollection *> bound = bindCollections(collections, _program.get());
  const bool culled = !model->isDrawEmpty(0, kDoubleSided);
  const bool doubleSided = !model->isDrawEmpty(kDoubleSided, kDoubleSided);
  const GLint location =
      glGetUniformLocation(_program->shaderProgramID(), "modelViewProjectionMatrix");
  {
    AutoBinder framebufferBound(_framebuffer.get());
    // One depth texture serves all layers, so it stays attached through the loop and is cleared
    // again for each of them.
    _framebuffer->attach(_depthTexture.get(), GL_DEPTH_ATTACHMENT, 0);
    for (const ShadowMapManager::RenderData::ProjectorInfo &info : _data->projectorInfos) {
      for (quint32 k = 0; k < info.count; k++) {
        const int layer = int(info.index + k);
        _framebuffer->attach3D(_momentArray.get(), GL_COLOR_ATTACHMENT0, layer, 0);
        _framebuffer->setDrawBuffers();
        // Matrices are indexed by layer, in the same numbering as the texture array.
        glUniformMatrix4fv(location, 1, GL_FALSE, _data->transforms[size_t(layer)].m);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        drawCasters(model, _program.get(), culled, doubleSided);
        _framebuffer->detach(GL_COLOR_ATTACHMENT0);
      }
    }
    for (InstanceDataCollection *c : bound) c->unbind(_program.get(), nullptr);
    _framebuffer->detach(GL_DEPTH_ATTACHMENT);
  }
  glDisable(GL_DEPTH_CLAMP);
  glDisable(GL_DEPTH_TEST);
}

// Returns the array that holds the result, which is not the same for all types: the input itself
// for type 0 or no iterations, _blurArray for type 3, and _momentArray again for the separable
// filters.
Texture *ShadowMapRenderPass::_gaussBlurShadowMapArray(int width, int height, int filterType,
                                                       int iterations) {
  if (iterations < 1 || filterType == 0) return _momentArray.get();
  // A second array is needed because a texture must not be sampled while the same layer is being
  // drawn to. start() drops it together with _momentArray when the size or the layer count
  // changes.
  if (!_blurArray) {
    _blurArray = arrayTexture(GL_RG32F, GL_RG, width, height, _layerCount, GL_LINEAR);
    setClampToEdge(_blurArray.get());
  }
  auto it = _blurPrograms.find(filterType);
  if (it == _blurPrograms.end()) {
    // Type 3 is the gap fill on whole texels, type 2 the edge-aware Gaussian, and the remaining
    // types the plain Gaussian.
    const QString text = filterType == 3 ? QString::fromLatin1(kFirstGapTexel) +
                                               QString::fromLatin1(kGapFillMain)
                                         : separableFilterText(filterType == 2);
    it = _blurPrograms.emplace(filterType, buildQuadProgram(text)).first;
  }
  ShaderProgram *program = it->second.get();
  // If the filter cannot be linked, the unfiltered moments are published instead.
  if (!reportBuild(program)) return _momentArray.get();
  if (!_quad) {
    _quad = OpenGLDeviceContext::current()->newFullscreenQuad();
    enableQuadArrays(_quad.data(), program);
  }
  // With the border wrap still on, the 1e9 outside the layer would swamp the average of the texels
  // near the edge. setMomentBorder() at the end puts the border on the result.
  setClampToEdge(_momentArray.get());
  glDisable(GL_DEPTH_TEST);
  Texture *result = _momentArray.get();
  {
    AutoBinder programBound(program);
    AutoBinder quadBound(_quad.data());
    AutoBinder framebufferBound(_framebuffer.get());
    const GLint index = program->getUniformLocation(QStringLiteral("u_Index"));
    // One pass from source into the layers of target.
    auto pass = [&](Texture *source, Texture *target) {
      // Source and target must be different arrays. The layers are filtered one by one, with
      // u_Index naming the layer to read and the attachment the same layer to write.
      AutoBinder sourceBound(source);
      program->setUniform(QStringLiteral("u_FrameSampler"), QVariant(source->unit()));
      for (int layer = 0; layer < _layerCount; layer++) {
        program->setUniform(index, layer);
        _framebuffer->attach3D(target, GL_COLOR_ATTACHMENT0, layer, 0);
        _framebuffer->setDrawBuffers();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        _quad->draw();
        _framebuffer->detach(GL_COLOR_ATTACHMENT0);
      }
    };
    if (filterType == 3) {
      pass(_momentArray.get(), _blurArray.get());
      result = _blurArray.get();
    } else {
      _framebuffer->attach(_depthTexture.get(), GL_DEPTH_ATTACHMENT, 0);
      program->setUniform(QStringLiteral("u_Sigma"), QVariant(kFilterSigma));
      // One texel in texture coordinates, along x and then along y: 1 / 512 for a width of 512.
      // The third component is 0, so the taps stay within their layer.
      const QVector3D steps[2] = {QVector3D(1.0f / float(width), 0, 0),
                                  QVector3D(0, 1.0f / float(height), 0)};
      // Even passes go horizontally into _blurArray, odd ones vertically back. The number of
      // passes is even, so the result ends in _momentArray; one iteration is one pass each way.
      for (int p = 0; p < 2 * iterations; p++) {
        program->setUniform(QStringLiteral("u_Step"), QVariant(steps[p % 2]));
        if (p % 2 == 0)
          pass(_momentArray.get(), _blurArray.get());
        else
          pass(_blurArray.get(), _momentArray.get());
      }
      _framebuffer->detach(GL_DEPTH_ATTACHMENT);
    }
  }
  setMomentBorder(result);
  return result;
}

// Processes the lights, brings the textures to size, draws and filters the layers, and publishes
// the array that the filter returned.
void ShadowMapRenderPass::start(RenderCallbacks *) {
  ShadowFrameInputs in = readShadowFrameInputs(_inputs[0].value, _inputs[1].value, _inputs[3].value,
                                               _inputs[4].value, _inputs[5].value,
                                               _inputs[6].value, _inputs[8].value);
  in.processLights(_inputs[2].value, *_data);  // redrawn every frame: the answer is not needed

  const int layers = _data->projectorCount;
  const int width = std::max(in.size.width(), 0), height = std::max(in.size.height(), 0);
  if (_momentArray && (layers != _layerCount || width != _width || height != _height)) {
    // The arrays are detached before they are deleted, so the framebuffer does not hold on to
    // them.
    if (_framebuffer) {
      AutoBinder bound(_framebuffer.get());
      _framebuffer->detachAll();
    }
    _momentArray.reset();
    _blurArray.reset();
    // The depth texture is a single 2D image shared by all layers, so a change in their number
    // alone leaves it usable.
    if (width != _width || height != _height) _depthTexture.reset();
  }
  _layerCount = layers;
  _width = width;
  _height = height;

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  if (!_depthTexture) {
    _depthTexture = std::make_unique<Texture>();
    _depthTexture->setTarget(GL_TEXTURE_2D);
    AutoBinder bound(_depthTexture.get());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, width, height, 0, GL_DEPTH_COMPONENT,
                 GL_FLOAT, nullptr);
  }
  if (!_momentArray) {
    _momentArray = arrayTexture(GL_RG32F, GL_RG, width, height, _layerCount, GL_LINEAR);
    setMomentBorder(_momentArray.get());
  }
  // Built when there is a model to draw (its plan may come from the model);
  // without a plan the layers are cleared, and a failed build ends the frame.
  const bool casters = in.model && !in.model->isDrawEmpty(0, kCasterMask);
  if (!_program && casters) {
    // A missing plan leaves _program null and leads to clearLayers() below; a program that failed
    // to link ends the frame before anything is published.
    if (!buildProgram(in.model) && _program) return;
  } else if (_program && !_program->isLinked()) {
    return;
  }

  // Stays the plain moment array unless the filter ran and returned another one.
  Texture *published = _momentArray.get();
  if (casters && _program) {
    glViewport(0, 0, width, height);
    drawLayers(in.model, in.collections);
    if (_layerCount > 0)
      published = _gaussBlurShadowMapArray(width, height, _inputs[7].value.toInt(), 1);
  } else {
    // Without casters the filter is skipped, as the cleared layers are empty throughout.
    clearLayers();
  }
  _data->setProjectionTexture(published);
  _outputs[0].value = QVariant::fromValue<QObject *>(_data.get());
}

}  // namespace Velmont::Pyx
