// The visibility-buffer geometry, sort and deferred passes (see
// pyx/renderpasses/visibilitybuffer.h).
#include <pyx/renderpasses/visibilitybuffer.h>

#include <optional>

#include <pyx/gl/bindable.h>
#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/uniformbufferobject.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/renderpasses/modelpasses.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// The GL4 node buffer: 4096 x 4096 nodes whatever the viewport.
constexpr int kNodeBufferSide = 4096;

// getModelMatrix() has no body in this text: start() adds the InstanceInfo plan code as a second
// vertex shader to the same program, and the #instancedata line names that plan.
const char kGeometryVertexShader[] = R"(#version 150
#instancedata "InstanceInfo"
uniform mat4 u_ProjectionMatrix;
uniform mat4 u_CameraMatrix;
in vec3 va_Vertex;
void main() {
  gl_Position = u_ProjectionMatrix * u_CameraMatrix * getModelMatrix() * vec4(va_Vertex, 1.0);
}
)";

// "%1" is 1 for non-GL4 mode, 0 for GL4 mode.  A fragment whose counter
// value is past the node buffer's capacity (W x 4096 nodes) is not
// linked: its pixel keeps the list it had, and no head pointer names a
// node that was never stored.
const char kGeometryFragmentShader[] = R"(#version 150
#define PYX_GL_3_2 %1
#if defined(GL_ARB_shader_atomic_counters) && defined(GL_ARB_shader_image_load_store) && defined(GL_ARB_shading_language_420pack) && PYX_GL_3_2 == 0
#define PYX_GL_4_2 1
#extension GL_ARB_shader_atomic_counters : enable
#extension GL_ARB_shader_image_load_store : enable
#extension GL_ARB_shading_language_420pack : enable
#else
#define PYX_GL_4_2 0
#endif
#include "ShaderBitEncoding.glslh"
uniform int u_NodeBufferImageWidth;
#if PYX_GL_4_2
layout(binding = 0, offset = 0) uniform atomic_uint u_HeadCounter;
layout(r32ui) uniform uimage2D u_HeadPointerImage;
layout(rgba32ui) uniform uimage2D u_NodeBufferImage;
uniform uint u_DrawID;
void main() {
  uint count = atomicCounterIncrement(u_HeadCounter);
  uint width = uint(u_NodeBufferImageWidth);
  if (count >= width * 4096u) return;
  uint previous = imageAtomicExchange(u_HeadPointerImage, ivec2(gl_FragCoord.xy), count + 1u);
  imageStore(u_NodeBufferImage, ivec2(int(count % width), int(count / width)),
             uvec4(previous, uint(gl_PrimitiveID + 1), floatBitsToUint(gl_FragCoord.z), u_DrawID));
}
#else
out uvec4 out_HeadPointer;
out uvec4 out_NodeBuffer;
void main() {
  uvec2 p = uvec2(gl_FragCoord.xy);
  out_HeadPointer = uvec4(p.x + p.y * uint(u_NodeBufferImageWidth) + 1u, 0u, 0u, 0u);
  out_NodeBuffer = uvec4(0u, uint(gl_PrimitiveID + 1), floatBitsToUint(gl_FragCoord.z), 0u);
}
#endif
)";

// Orders the first 50 nodes of the pixel's list by depth, nearest first,
// with an iterative quicksort (explicit stacks of range begins and ends;
// pivot the first element of a range, partitioned by swaps; the larger
// part stays lower on the stack so the smaller one is sorted first, and 16
// levels suffice), then writes the sorted records back along the unchanged
// links: nodes past the 50th keep their content.
const char kSortFragmentShader[] = R"(#version 150
#extension GL_ARB_shader_atomic_counters : enable
#extension GL_ARB_shader_image_load_store : enable
#extension GL_ARB_shading_language_420pack : enable
#extension GL_ARB_shader_bit_encoding : enable
#define MAX_DEPTH 50
uniform usampler2D u_SamplerHeadPointer;
layout(rgba32ui) uniform uimage2D u_NodeBufferImage;
uniform int u_NodeBufferImageWidth;
ivec2 nodeTexel(uint pointer) {
  uint index = pointer - 1u;
  uint width = uint(max(u_NodeBufferImageWidth, 1));
  return ivec2(int(index % width), int(index / width));
}
uint primitives[MAX_DEPTH];
uint draws[MAX_DEPTH];
float depths[MAX_DEPTH];
void swapEntries(int i, int j) {
  float depth = depths[i];
  depths[i] = depths[j];
  depths[j] = depth;
  uint primitive = primitives[i];
  primitives[i] = primitives[j];
  primitives[j] = primitive;
  uint draw = draws[i];
  draws[i] = draws[j];
  draws[j] = draw;
}
void main() {
  uint head = texelFetch(u_SamplerHeadPointer, ivec2(gl_FragCoord.xy), 0).r;
  if (head == 0u) discard;
  int n = 0;
  uint pointer = head;
  while (pointer != 0u && n < MAX_DEPTH) {
    uvec4 node = imageLoad(u_NodeBufferImage, nodeTexel(pointer));
    primitives[n] = node.g;
    depths[n] = uintBitsToFloat(node.b);
    draws[n] = node.a;
    pointer = node.r;
    n++;
  }
  int rangeBegin[16];
  int rangeEnd[16];
  int level = 0;
  rangeBegin[0] = 0;
  rangeEnd[0] = n;
  while (level >= 0) {
    int first = rangeBegin[level];
    int last = rangeEnd[level] - 1;
    if (first >= last || level >= 15) {
      level--;
      continue;
    }
    float pivot = depths[first];
    int store = first;
    for (int k = first + 1; k <= last; k++) {
      if (depths[k] < pivot) {
        store++;
        swapEntries(store, k);
      }
    }
    swapEntries(first, store);
    // [first, store) and (store, last]: the larger range stays below.
    int leftSize = store - first;
    int rightSize = last - store;
    if (leftSize > rightSize) {
      rangeBegin[level] = first;
      rangeEnd[level] = store;
      rangeBegin[level + 1] = store + 1;
      rangeEnd[level + 1] = last + 1;
    } else {
      rangeBegin[level] = store + 1;
      rangeEnd[level] = last + 1;
      rangeBegin[level + 1] = first;
      rangeEnd[level + 1] = store;
    }
    level++;
  }
  pointer = head;
  for (int i = 0; i < n; i++) {
    ivec2 texel = nodeTexel(pointer);
    uint next = imageLoad(u_NodeBufferImage, texel).r;
    imageStore(u_NodeBufferImage, texel,
               uvec4(next, primitives[i], floatBitsToUint(depths[i]), draws[i]));
    pointer = next;
  }
}
)";

// Shades the pixel's list front to back: each fragment's Blinn-Phong term
// c and its d = a, composited as rgb = mix(rgb, c, a), alpha = clamp(a +
// (1 - a) alpha), rgb += alpha a c, alpha *= 1 - a, until a fragment with
// a >= 1.
const char kDeferredFragmentShader[] = R"(#version 150
#include "VisibilityBuffer.glslh"
#include "TextureManager.glslh"
#instancedata "InstanceInfo"
#instancedata "OBJMaterial"
uniform mat4 u_CameraMatrix;
in vec2 vo_TexCoord;
out vec4 out_FragColor;
void main() {
  vec3 rgb = vec3(0.0);
  float alpha = 1.0;
  uint pointer;
  initializeVisibilityBufferQuery(vo_TexCoord, pointer);
  if (!doesVisibilityBufferHaveFragment(pointer)) discard;
  vec3 L = normalize(vec3(100.0, 100.0, 100.0));
  vec3 H = normalize(L + vec3(0.0, 0.0, 1.0));
  while (doesVisibilityBufferHaveFragment(pointer)) {
    vec3 position;
    float depth;
    vec3 normal;
    vec2 texCoord;
    getFragmentInfo(vo_TexCoord, pointer, position, depth, normal, texCoord);
    vec3 Kd = getKd() * managedTexture(getMap_Kd(), texCoord).rgb;
    vec3 Ks = getKs() * managedTexture(getMap_Ks(), texCoord).rgb;
    vec3 N = (transpose(inverse(u_CameraMatrix * getModelMatrix())) * vec4(normal, 1.0)).rgb;
    vec3 c = max(0.0, dot(N, L)) * Kd + pow(max(0.0, dot(N, H)), getNs()) * Ks;
    float a = getD();
    rgb = mix(rgb, c, a);
    alpha = clamp(a + (1.0 - a) * alpha, 0.0, 1.0);
    rgb = alpha * a * c + rgb;
    alpha = (1.0 - a) * alpha;
    if (a >= 1.0) break;
  }
  out_FragColor = vec4(rgb, alpha);
}
)";

// GL4 mode needs all three extensions.
bool contextOffersGL4Mode() {
  // The geometry and the sort pass each ask this once and have to reach the same answer, as it
  // decides whether a pixel's list can hold more than one node. The GL 4.2 branch of
  // kGeometryFragmentShader tests the same three names, so both lists have to change together.
  return hasGLExtension("ARB_shader_atomic_counters") &&
         hasGLExtension("ARB_shader_image_load_store") &&
         hasGLExtension("ARB_shading_language_420pack");
}

// The linker may drop a uniform that the shader does not use, and a program handed to
// setShaderProgram() may lack some; such values are skipped. Callers can thus pass the same list
// of values whatever the program declares.
void setIfPresent(ShaderProgram *program, const char *name, const QVariant &value) {
  const QString uniform = QString::fromLatin1(name);
  if (program->hasUniform(uniform)) program->setUniform(uniform, value);
}

// A new GL_TEXTURE_2D of the integer internal format, nearest filters, at
// the bound framebuffer's attachment point (replacing what the pass had
// there).
void remakeIntegerTarget(FramebufferObject *framebuffer, std::unique_ptr<Texture> &texture,
                         unsigned attachmentPoint, unsigned internalFormat, int width, int height) {
  // The caller has to bind the framebuffer first. The old texture is detached before it is
  // destroyed, so that the framebuffer does not go on referring to it; the first call finds none
  // and goes straight to making one.
  if (texture) {
    framebuffer->detach(attachmentPoint);
    texture.reset();
  }
  texture = std::make_unique<Texture>();
  texture->create2D(GL_TEXTURE_2D, internalFormat, width, height);
  framebuffer->attach(texture.get(), attachmentPoint, 0);
}

// A buffer texture viewing the buffer object in the internal format.
std::unique_ptr<Texture> bufferTexture(BufferObject *buffer, unsigned internalFormat) {
  auto texture = std::make_unique<Texture>();
  texture->setTarget(GL_TEXTURE_BUFFER);
  AutoBinder bound(texture.get());
  // No data is copied: the texture reads the buffer's own memory. A null buffer attaches 0, which
  // means none, and a texture object is still returned, which keeps the positions in
  // _bufferTextures fixed for start().
  glTexBuffer(GL_TEXTURE_BUFFER, internalFormat, buffer ? buffer->getBO() : 0u);
  return texture;
}

}  // namespace

// --- VisibilityBufferRenderPass ----------------------------------------------

VisibilityBufferRenderPass::VisibilityBufferRenderPass(uint64_t flags, uint64_t mask)
    : _mask(mask), _flags(flags) {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kGPUModelGeometry), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureHeadPointers));
  addOutput(QString::fromLatin1(Ports::kTextureNodeBuffer));
  addOutput(QString::fromLatin1(Ports::kIntNodeBufferWidth));
  addOutput(QString::fromLatin1(Ports::kTextureDepth));
}

// The members are destroyed after this body, so the framebuffers let go of their attachments while
// the textures still exist.
VisibilityBufferRenderPass::~VisibilityBufferRenderPass() {
  detachFramebuffer(_framebuffer.get());
  detachFramebuffer(_headFramebuffer.get());
  detachFramebuffer(_nodeFramebuffer.get());
}

void VisibilityBufferRenderPass::start(RenderCallbacks *) {
  // Chosen in the first start(), where a context has to be current anyway, and kept from then on,
  // since the framebuffers, textures and program made below all depend on it.
  if (!_modeChosen) {
    _modeChosen = true;
    _gl4 = contextOffersGL4Mode();
    pyxReport(QtDebugMsg, __FILE__, __LINE__,
              _gl4 ? QStringLiteral("Using GL4 mode") : QStringLiteral("Using non-GL4 mode"));
    // The order of the plan fixes the fragment output location, the colour attachment number and,
    // through that, which texture becomes output 0 and which output 1. In GL4 mode the plan stays
    // empty, as that shader writes images and has no outputs.
    if (!_gl4) _plan = {{"out_HeadPointer", GL_R32UI}, {"out_NodeBuffer", GL_RGBA32UI}};
  }
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const int w = size.width(), h = size.height();
  // Both modes turn a node index into a texel by this width, and store index + 1 so that 0 can end
  // a list. Without GL4, in a viewport 800 wide, pixel (5, 2) gets pointer 5 + 2 * 800 + 1 = 1606;
  // 1605 % 800 and 1605 / 800 give (5, 2) back. In GL4 mode counter value 5000 lands in texel
  // (904, 1).
  const int nodeWidth = _gl4 ? kNodeBufferSide : w;
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  GPUModel *model = readGPUModel(_inputs[3].value);

  if (!_framebuffer) {
    _framebuffer = std::make_unique<FramebufferObject>();
    if (_gl4) {
      _headFramebuffer = std::make_unique<FramebufferObject>();
      _nodeFramebuffer = std::make_unique<FramebufferObject>();
    }
  }
  TextureManager &manager = TextureManager::Instance();
  Texture *raster = nullptr;
  if (_gl4) {
    // A colour target for rasterisation only: never cleared or published.
    AutoBinder bound(_framebuffer.get());
    raster = manager.tempTexture(TextureFormat::RGBA16F, w, h, -1);
    if (raster) _framebuffer->attach(raster, GL_COLOR_ATTACHMENT0, 0);
  }
  // Only the textures tied to the viewport are remade here. GL4 mode has one head pointer per
  // pixel but a node buffer of fixed size, which is made apart, further down; without GL4, heads,
  // nodes and depth all have one texel per pixel.
  if (w != _lastWidth || h != _lastHeight) {
    if (_gl4) {
      AutoBinder bound(_headFramebuffer.get());
      remakeIntegerTarget(_headFramebuffer.get(), _headPointers, GL_COLOR_ATTACHMENT0, GL_R32UI, w,
                          h);
    } else {
      AutoBinder bound(_framebuffer.get());
      _planTextures.resize(_plan.size());
      for (size_t i = 0; i < _plan.size(); i++) {
        remakeIntegerTarget(_framebuffer.get(), _planTextures[i],
                            GL_COLOR_ATTACHMENT0 + unsigned(i), unsigned(_plan[i].second), w, h);
      }
      remakeTargetTexture(_framebuffer.get(), _depthTexture, GL_DEPTH_ATTACHMENT,
                          GL_DEPTH_COMPONENT32F, w, h);
    }
    _lastWidth = w;
    _lastHeight = h;
  }
  // Made once and kept across viewport changes: 4096 * 4096 is 16777216 nodes of four 32-bit
  // integers, or 256 MiB. The nodes are shared by all pixels, so one pixel may have a long list as
  // long as the total fits.
  if (_gl4 && !_nodeBuffer) {
    AutoBinder bound(_nodeFramebuffer.get());
    remakeIntegerTarget(_nodeFramebuffer.get(), _nodeBuffer, GL_COLOR_ATTACHMENT0, GL_RGBA32UI,
                        kNodeBufferSide, kNodeBufferSide);
  }
  if (!_program) {
    _program = std::make_unique<ShaderProgram>();
    QStringList outputs;
    for (const auto &entry : _plan) outputs << QString::fromLatin1(entry.first);
    _program->setFragDataLocations(outputs);
    _program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kGeometryVertexShader));
    _program->addShader(GL_VERTEX_SHADER, instanceDataPlanCode("InstanceInfo"));
    _program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("PyxUtilities.glslc"));
    // arg() fills the one %1 with 0 for GL4 mode and 1 otherwise. The other percent signs in the
    // shader are followed by a space, so arg() leaves them alone.
    _program->addShader(GL_FRAGMENT_SHADER,
                        QString::fromLatin1(kGeometryFragmentShader).arg(_gl4 ? 0 : 1));
    _program->compile();
    _program->link();
  }
  if (!_counter) {
    _counter = OpenGLDeviceContext::current()->newBuffer();
    _counter->setIndexedTarget(GL_ATOMIC_COUNTER_BUFFER, 0, 0, 4);
    AutoBinder bound(_counter.data());
    glBufferData(GL_ATOMIC_COUNTER_BUFFER, 4, nullptr, GL_DYNAMIC_COPY);
  }

  if (_gl4) {
    glClearColor(0, 0, 0, 0);
    {
      AutoBinder bound(_counter.data());
      // The counter hands each fragment its node number, so starting from 0 reuses the buffer from
      // its beginning. This goes with the clearing of the head pointers below: an old pointer left
      // there would lead into nodes that this frame overwrites.
      const GLuint zero = 0;
      glBufferSubData(GL_ATOMIC_COUNTER_BUFFER, 0, 4, &zero);
    }
    {
      AutoBinder bound(_headFramebuffer.get());
      _headFramebuffer->setDrawBuffers();
      glClear(GL_COLOR_BUFFER_BIT);
    }
    AutoBinder bound(_nodeFramebuffer.get());
    _nodeFramebuffer->setDrawBuffers();
    glClear(GL_COLOR_BUFFER_BIT);
  }

  AutoBinder framebufferBound(_framebuffer.get());
  _framebuffer->setDrawBuffers();
  // The nearest-fragment mode clears and writes depth: with the mask on,
  // whatever a pass before left; the mask found is put back at the end.
  std::optional<AutoDepthMask> depthWrites;
  if (!_gl4) {
    depthWrites.emplace(true);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // A first frame of an empty viewport has no head pointers to link into.
  if (model && (!_gl4 || _headPointers)) {
    // Only the mode without GL4 has a depth texture attached, and there the test leaves the
    // nearest fragment in each pixel. In GL4 mode the framebuffer has no depth attachment, so the
    // test passes for each fragment and hidden ones reach the list too.
    glEnable(GL_DEPTH_TEST);
    AutoBinder programBound(_program.get());
    if (_gl4) {
      // Binding 0 is the one the shader's layout gives the counter; image units 0 and 1 are
      // matched by the two uniforms set below. The formats have to agree with the r32ui and
      // rgba32ui in the shader.
      glBindBufferRange(GL_ATOMIC_COUNTER_BUFFER, 0, _counter->getBO(), 0, 4);
      glBindImageTexture(0, _headPointers->textureID(), 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
      glBindImageTexture(1, _nodeBuffer->textureID(), 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32UI);
    }
    _program->setUniform(QStringLiteral("u_ProjectionMatrix"), QVariant(projection));
    _program->setUniform(QStringLiteral("u_CameraMatrix"), QVariant(camera));
    setIfPresent(_program.get(), "u_NodeBufferImageWidth", QVariant(nodeWidth));
    if (_gl4) {
      _program->setUniform(QStringLiteral("u_HeadPointerImage"), QVariant(0));
      _program->setUniform(QStringLiteral("u_NodeBufferImage"), QVariant(1));
    }
    // Culling is off, so back faces are rasterised too and can show through transparent front
    // ones.
    model->draw(_program.get(), _flags, _mask, WindingNoCulling, false);
    if (_gl4) {
      glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
      glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32UI);
      // Image stores are not ordered against later texture reads by themselves. The barrier makes
      // them visible to passes that sample these textures, such as the sort when it fetches the
      // head pointers.
      glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
    }
  }
  if (_gl4) {
    // The outputs point at textures this pass owns, and a change of viewport size replaces the
    // head pointers, so a consumer has to take them afresh from the output in each frame.
    _outputs[0].value = objectVariant(_headPointers.get());
    _outputs[1].value = objectVariant(_nodeBuffer.get());
    if (raster) {
      // Detached first, because once released the pool may hand the texture to another pass.
      _framebuffer->detach(GL_COLOR_ATTACHMENT0);
      manager.releaseTempTextureRef(raster, 1);
    }
  } else {
    _outputs[0].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT0));
    _outputs[1].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT1));
  }
  _outputs[2].value = QVariant(nodeWidth);
}

// --- VisibilitySortRenderPass ------------------------------------------------

VisibilitySortRenderPass::VisibilitySortRenderPass() {
  // Inputs 1 to 3 and outputs 0 to 2 carry the same ports in the same order; start() relies on
  // that shift by one to pass them on.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureHeadPointers), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNodeBuffer), QVariant());
  addInput(QString::fromLatin1(Ports::kIntNodeBufferWidth), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureHeadPointers));
  addOutput(QString::fromLatin1(Ports::kTextureNodeBuffer));
  addOutput(QString::fromLatin1(Ports::kIntNodeBufferWidth));
}

VisibilitySortRenderPass::~VisibilitySortRenderPass() { detachFramebuffer(_framebuffer.get()); }

// Takes ownership of the program. It should be called before the first sort: start() builds its
// own program only if none is set when it makes the quad, and it enables the quad's arrays just
// then, for the program it has.
void VisibilitySortRenderPass::setShaderProgram(ShaderProgram *program) { _program.reset(program); }

void VisibilitySortRenderPass::start(RenderCallbacks *) {
  if (!_modeChosen) {
    _modeChosen = true;
    _gl4 = contextOffersGL4Mode();
  }
  // The sort works in place, so the outputs are the input textures themselves and can be passed on
  // before any work. Doing this first means that the early returns below still feed the passes
  // that follow.
  for (int k = 0; k < 3; k++) _outputs[k] = _inputs[k + 1];
  // Without GL4 a pixel has a single node whose link is 0, so there is nothing to order.
  if (!_gl4) return;

  const QSize size = viewportSize(readRect(_inputs[0].value));
  Texture *head = readObjectTexture(_inputs[1].value);
  Texture *nodes = readObjectTexture(_inputs[2].value);
  const int width = _inputs[3].value.toInt();
  if (!head || !nodes || width == 0) return;

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  TextureManager &manager = TextureManager::Instance();
  Texture *raster = nullptr;
  {
    AutoBinder bound(_framebuffer.get());
    raster = manager.tempTexture(TextureFormat::RGBA16F, size.width(), size.height(), -1);
    // The sort shader writes only to an image and has no colour output; the target just gives the
    // quad pixels to run on.
    if (raster) _framebuffer->attach(raster, GL_COLOR_ATTACHMENT0, 0);
    _framebuffer->setDrawBuffers();
  }
  if (!_quad) {
    if (!_program) {
      _program = buildQuadProgram(QString::fromLatin1(kSortFragmentShader));
    }
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  glEnable(GL_DEPTH_TEST);
  {
    AutoBinder programBound(_program.get());
    AutoBinder framebufferBound(_framebuffer.get());
    AutoBinder headBound(head);
    // The node buffer is bound for reading and writing, as the shader loads the records and stores
    // them back in order. The head pointers are only sampled: neither they nor the links change.
    glBindImageTexture(1, nodes->textureID(), 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32UI);
    setIfPresent(_program.get(), "u_NodeBufferImageWidth", QVariant(width));
    setIfPresent(_program.get(), "u_SamplerHeadPointer", QVariant(head->unit()));
    setIfPresent(_program.get(), "u_NodeBufferImage", QVariant(1));
    AutoBinder quadBound(_quad.data());
    // Each node was linked into one pixel's list, and a fragment touches only its own list, so the
    // order in which fragments run does not matter. A list through nodes 7, 3, 1 with depths 0.5,
    // 0.2, 0.9 still runs 7, 3, 1 afterwards but holds 0.2, 0.5, 0.9.
    _quad->draw();
    glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32UI);
    // The deferred pass samples the node buffer, so the quad's stores must be visible to texture
    // fetches before it runs.
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
    if (raster) _framebuffer->detach(GL_COLOR_ATTACHMENT0);
  }
  if (raster) manager.releaseTempTextureRef(raster, 1);
}

// --- VisibilityDeferredRenderPass --------------------------------------------

VisibilityDeferredRenderPass::VisibilityDeferredRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureHeadPointers), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNodeBuffer), QVariant());
  addInput(QString::fromLatin1(Ports::kIntNodeBufferWidth), QVariant());
  addInput(QString::fromLatin1(Ports::kGPUModelGeometry), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

VisibilityDeferredRenderPass::~VisibilityDeferredRenderPass() { detachFramebuffer(_framebuffer.get()); }

void VisibilityDeferredRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  const QMatrix4x4 inverseProjection = projection.inverted();
  const QMatrix4x4 inverseCamera = camera.inverted();
  // The transposed inverse keeps normals perpendicular to their surface even when the matrix
  // scales unevenly.
  const QMatrix4x4 normalMatrix = inverseCamera.transposed();
  Texture *head = readObjectTexture(_inputs[3].value);
  Texture *nodes = readObjectTexture(_inputs[4].value);
  const int width = _inputs[5].value.toInt();
  GPUModel *model = readGPUModel(_inputs[6].value);
  // Only the first drawable is shaded, and the material and object data at index 0 go with it
  // below. With no model or no drawable the pass still clears and publishes its frame.
  DrawBuffers *drawable = model && model->numDrawables() > 0 ? model->drawBuffers(0) : nullptr;
  const bool indexed = drawable && drawable->indexBO();

  // Made at the first start() that has a drawable and kept after that. The order is fixed, as the
  // draw below picks by position: 0 vertices, 1 texture coordinates, 2 normals, and 3 indices only
  // for an indexed drawable.
  if (drawable && _bufferTextures.empty()) {
    VertexArrayObject *vao = drawable->VAO().data();
    auto buffer = [&](const char *name) {
      return vao ? vao->bo(QString::fromLatin1(name)).data() : nullptr;
    };
    // A buffer texture has no stride, so these formats expect each attribute packed without gaps
    // in a buffer of its own: three floats for a vertex or normal, two for a texture coordinate.
    _bufferTextures.push_back(bufferTexture(buffer("va_Vertex"), GL_RGB32F));
    _bufferTextures.push_back(bufferTexture(buffer("va_TexCoord"), GL_RG32F));
    _bufferTextures.push_back(bufferTexture(buffer("va_Normal"), GL_RGB32F));
    if (indexed) {
      // 16-bit indices are viewed as 16-bit integers (the shader keeps
      // their low 16 bits): as 32-bit ones they would pair two indices.
      _indexShort = drawable->indexType() == GL_UNSIGNED_SHORT;
      // Read as one 32-bit value, the 16-bit indices 1 and 2 would give 131073 on a little-endian
      // machine. The signed 16-bit view turns index 40000 into -25536, whose low 16 bits are 40000
      // again.
      _bufferTextures.push_back(
          bufferTexture(drawable->indexBO().data(), _indexShort ? GL_R16I : GL_R32I));
    }
  }

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  if (size.width() != _lastWidth || size.height() != _lastHeight) {
    _lastWidth = size.width();
    _lastHeight = size.height();
    remakeTargetTexture(_framebuffer.get(), _frame, GL_COLOR_ATTACHMENT0, GL_RGBA, _lastWidth,
                        _lastHeight);
  }
  // The quad is fetched together with the program, since its arrays are enabled for this program.
  // The two plans compiled in, InstanceInfo and OBJMaterial, have to fit the object and material
  // data bound before the draw.
  if (!_program) {
    _program = std::make_unique<ShaderProgram>();
    _program->setFragDataLocations({QStringLiteral("out_FragColor")});
    _program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kFullscreenVertexShader));
    _program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kDeferredFragmentShader));
    _program->addShaderFromFile(GL_FRAGMENT_SHADER, QStringLiteral("VisibilityBuffer.glslc"));
    _program->addShaderFromFile(GL_FRAGMENT_SHADER, QStringLiteral("TextureManager.glslc"));
    _program->addShader(GL_FRAGMENT_SHADER, instanceDataPlanCode("InstanceInfo"));
    _program->addShader(GL_FRAGMENT_SHADER, instanceDataPlanCode("OBJMaterial"));
    _program->compile();
    _program->link();
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  _framebuffer->setDrawBuffers();
  // The shader discards pixels with an empty list, so they keep what this clear leaves, in the
  // clear colour in force at the time.
  glClear(GL_COLOR_BUFFER_BIT);
  // Lists that are not there are not read: the output stays cleared.
  if (drawable && head && nodes && !_bufferTextures.empty()) {
    glDisable(GL_DEPTH_TEST);
    ShaderProgram *program = _program.get();
    AutoBinder programBound(program);
    AutoBinder headBound(head);
    AutoBinder nodesBound(nodes);
    Texture *vertices = _bufferTextures[0].get();
    Texture *texCoords = _bufferTextures[1].get();
    Texture *normals = _bufferTextures[2].get();
    Texture *indices = _bufferTextures.size() > 3 ? _bufferTextures[3].get() : nullptr;
    AutoBinder verticesBound(vertices);
    AutoBinder texCoordsBound(texCoords);
    AutoBinder normalsBound(normals);
    // The binder has to live until after the draw, which a local inside the if would not; without
    // indices nothing is bound.
    std::optional<AutoBinder> indicesBound;
    if (indexed && indices) indicesBound.emplace(indices);
    setIfPresent(program, "u_SamplerHeadPointer", QVariant(head->unit()));
    setIfPresent(program, "u_SamplerNodeBuffer", QVariant(nodes->unit()));
    // Must be the width the geometry pass stored its nodes with, or pointers would lead to the
    // wrong texels.
    setIfPresent(program, "u_SamplerNodeBufferWidth", QVariant(width));
    setIfPresent(program, "u_VertexBuffer", QVariant(vertices->unit()));
    setIfPresent(program, "u_texCoordBuffer", QVariant(texCoords->unit()));
    setIfPresent(program, "u_NormalBuffer", QVariant(normals->unit()));
    if (indexed && indices) setIfPresent(program, "u_IndexBuffer", QVariant(indices->unit()));
    setIfPresent(program, "u_IndexBufferShort", QVariant(_indexShort));
    setIfPresent(program, "u_CameraMatrix", QVariant(camera));
    setIfPresent(program, "u_ProjectionMatrix", QVariant(projection));
    setIfPresent(program, "u_NormalMatrix", QVariant(normalMatrix));
    setIfPresent(program, "u_InvProjMatrix", QVariant(inverseProjection));
    setIfPresent(program, "u_InvCameraMatrix", QVariant(inverseCamera));
    setIfPresent(program, "u_indexedDraw", QVariant(indexed));
    AutoBinder quadBound(_quad.data());
    QSharedPointer<UniformBufferObject> commands =
        drawable->getDrawElementsIndirectCommandsUniformBufferObject();
    // Everything is bound while the program is in use, the texture manager last, after the
    // material and object data that were given it, and is unbound in reverse order once the quad
    // is drawn.
    if (commands) commands->bind(program);
    TextureManager *manager = &TextureManager::Instance();
    InstanceDataCollection *material = model->materialData(0);
    InstanceDataCollection *object = model->objectData(0);
    if (material) material->bind(program, manager);
    if (object) object->bind(program, manager);
    manager->bind(program);
    _quad->draw();
    manager->unbind(program);
    if (object) object->unbind(program, manager);
    if (material) material->unbind(program, manager);
    if (commands) commands->unbind(program);
  }
  _outputs[0].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT0));
}

}  // namespace Velmont::Pyx
