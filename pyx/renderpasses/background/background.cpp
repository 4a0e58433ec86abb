// The background passes (see pyx/renderpasses/background.h).
#include <pyx/renderpasses/background.h>

#include <cstring>

#include <QColor>
#include <QFileInfo>
#include <QImage>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

namespace {

// The bottom colour at texture coordinate y = 0, the top one at y = 1.
const char kGradientVertexShader[] =
    "#version 150\n"
    "uniform vec4 u_ColorTop;\n"
    "uniform vec4 u_ColorBottom;\n"
    "in vec3 va_Vertex;\n"
    "in vec2 va_TexCoord;\n"
    "out vec4 vo_Color;\n"
    "void main() {\n"
    "  vo_Color = mix(u_ColorBottom, u_ColorTop, va_TexCoord.y);\n"
    "  gl_Position = vec4(va_Vertex, 1.0);\n"
    "}\n";

// Shared by the gradient only through vo_Color: the vertex stage mixes the colours at the corners
// and the rasteriser interpolates them, so this stage has nothing left to compute.
const char kColorFragmentShader[] =
    "#version 150\n"
    "in vec4 vo_Color;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  out_FragColor = vo_Color;\n"
    "}\n";

// The world-space view direction of each quad corner: the corner taken back
// through the projection to an eye-space direction, then into the world by
// the inverse camera matrix.  %1 is the texture-coordinate line.
const char kSkyVertexShader[] =
    "#version 150\n"
    "uniform mat4 u_InvCameraMatrix;\n"
    "uniform mat4 u_NDCCoordToDirection;\n"
    "in vec3 va_Vertex;\n"
    "in vec2 va_TexCoord;\n"
    "out vec3 vo_Vertex;\n"
    "out vec3 vo_ViewDir;\n"
    "out vec2 vo_TexCoord;\n"
    "void main() {\n"
    "  vec4 eye = u_NDCCoordToDirection * vec4(va_Vertex, 1.0);\n"
    "  vec3 d = normalize(eye.xyz / eye.w);\n"
    "  vec4 tip = u_InvCameraMatrix * vec4(d, 1.0);\n"
    "  vec4 origin = u_InvCameraMatrix * vec4(0.0, 0.0, 0.0, 1.0);\n"
    "  vo_ViewDir = normalize(tip.xyz - origin.xyz);\n"
    "%1;\n"
    "  gl_Position = vec4(va_Vertex, 1.0);\n"
    "}\n";

// The direction is normalised again because interpolation between the corners shortens it.
const char kCubemapFragmentShader[] =
    "#version 150\n"
    "uniform samplerCube u_EnvTexture;\n"
    "in vec3 vo_ViewDir;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  out_FragColor = texture(u_EnvTexture, normalize(vo_ViewDir));\n"
    "}\n";

const char kLatLongFragmentShader[] =
    "#version 150\n"
    "#include \"PyxUtilities.glslh\"\n"
    "uniform sampler2D u_EnvTexture;\n"
    "in vec3 vo_ViewDir;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  out_FragColor = texture(u_EnvTexture, directionToLatLong_Tavi(normalize(vo_ViewDir)));\n"
    "}\n";

// The image is gamma-2.2 encoded; the frame is linear.
const char kBackgroundFragmentShader[] =
    "#version 150\n"
    "uniform sampler2D u_EnvTexture;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  vec4 c = texture(u_EnvTexture, vo_TexCoord);\n"
    "  out_FragColor = vec4(pow(c.rgb, vec3(2.2)), c.a);\n"
    "}\n";

// These lines replace %1 in the sky vertex shader and carry no semicolon, since the template
// supplies one. The second turns the image upside down: y = 0.25 becomes 1 - 0.25 = 0.75, and x is
// unchanged.
const char kPassTexCoordLine[] = "  vo_TexCoord = va_TexCoord";
const char kFlipTexCoordLine[] = "  vo_TexCoord = vec2(1.0, -1.0) * va_TexCoord + vec2(0.0, 1.0)";

// extraFragmentFile may be null. Otherwise its file is added as a second fragment shader and
// linked with the first, which is how the lat-long program gets the body of the function it calls.
// The fragment sources used here name their output out_FragColor, as the binding requires.
std::unique_ptr<ShaderProgram> buildProgram(const QString &vertex, const char *fragment,
                                            const char *extraFragmentFile) {
  auto program = std::make_unique<ShaderProgram>();
  program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
  program->addShader(GL_VERTEX_SHADER, vertex, QString());
  program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(fragment), QString());
  if (extraFragmentFile) {
    program->addShaderFromFile(GL_FRAGMENT_SHADER, QString::fromLatin1(extraFragmentFile));
  }
  program->compile();
  program->link();
  return program;
}

QString skyVertexShader(const char *texCoordLine) {
  // QString::arg replaces the lowest-numbered place marker, so the template must not contain
  // another percent sign followed by a digit.
  return QString::fromLatin1(kSkyVertexShader).arg(QString::fromLatin1(texCoordLine));
}

}  // namespace

// --- GradientRenderPass -----------------------------------------------------

GradientRenderPass::GradientRenderPass() {
  // The indices used in start follow this order: viewport, top colour, bottom colour. The default
  // colours produce a grey gradient; setting the bottom to an invalid value selects the flat fill
  // instead.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kColorTop), QVariant(QColor(64, 64, 64, 255)));
  addInput(QString::fromLatin1(Ports::kColorBottom), QVariant(QColor(153, 153, 153, 255)));
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

GradientRenderPass::~GradientRenderPass() {
  // The colour texture belongs to the pass, so it is detached from the bound framebuffer before
  // the members are destroyed.
  if (_framebuffer && _texture) {
    AutoBinder framebufferBound(_framebuffer.get());
    _framebuffer->detach(GL_COLOR_ATTACHMENT0);
  }
}

void GradientRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const int width = size.width(), height = size.height();
  const bool first = !_framebuffer;
  if (first) {
    _framebuffer = std::make_unique<FramebufferObject>();
    // Resetting the stored size makes the comparison below fail for a real viewport, so the first
    // start also creates the colour texture.
    _width = _height = 0;
  }
  AutoBinder framebufferBound(_framebuffer.get());
  if (width != _width || height != _height) {
    _width = width;
    _height = height;
    remakeColorTexture(_framebuffer.get(), _texture, width, height);
  }
  // The program and quad do not depend on the size, so they are made once, and a resize replaces
  // only the texture.
  if (first) {
    _program = buildProgram(QString::fromLatin1(kGradientVertexShader), kColorFragmentShader,
                            nullptr);
    _quad = OpenGLDeviceContext::current()->newFullscreenQuad();
    AutoBinder vaoBound(_quad->VAO().data());
    _quad->VAO()->enableShaderProgramArrays(_program.get());
  }

  const QVariant top = _inputs[1].value, bottom = _inputs[2].value;
  // Without a top colour nothing is drawn, and the output is the attached texture with whatever it
  // held before.
  if (top.isValid()) {
    _framebuffer->setDrawBuffers();
    glViewport(0, 0, width, height);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    // The colour mask applies to glClear as well as to drawing, so it is opened ahead of both
    // branches.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (!bottom.isValid()) {
      // One flat colour; its alpha is not used.
      const QColor c = top.value<QColor>();
      // glClear respects the scissor rectangle, and a rectangle left over from another pass would
      // limit the fill to part of the texture.
      glDisable(GL_SCISSOR_TEST);
      // Channels are scaled from 0..255 to 0..1, so the default top value 64 becomes about 0.251.
      glClearColor(float(c.red()) / 255.0f, float(c.green()) / 255.0f, float(c.blue()) / 255.0f,
                   1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
    } else {
      AutoBinder programBound(_program.get());
      _program->setUniform(QStringLiteral("u_ColorTop"), QVariant(top.value<QColor>()));
      _program->setUniform(QStringLiteral("u_ColorBottom"), QVariant(bottom.value<QColor>()));
      AutoBinder quadBound(_quad.data());
      if (!_quad->draw()) _errorCode = 0xFFFFFFFFu;
    }
  }
  _outputs[0].value = textureVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT0));
}

// --- SkyboxRenderPass -------------------------------------------------------

SkyboxRenderPass::SkyboxRenderPass() {
  // start reads these by position: 0 the viewport, 1 and 2 the matrices, 3 to 5 the possible
  // environments, 6 and 7 the frame and depth to draw into.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureCubemap), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureLatLongMap), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureBackground), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

SkyboxRenderPass::~SkyboxRenderPass() { teardown(nullptr); }

// Builds the three programs together, so that switching between kinds of environment needs no
// compilation. Only the background program gets the flipped texture coordinates; the other two
// sample by direction.
void SkyboxRenderPass::setup(RenderCallbacks *) {
  _framebuffer = std::make_unique<FramebufferObject>();
  _cubemapProgram =
      buildProgram(skyVertexShader(kPassTexCoordLine), kCubemapFragmentShader, nullptr);
  _latLongProgram = buildProgram(skyVertexShader(kPassTexCoordLine), kLatLongFragmentShader,
                                 "PyxUtilities.glslc");
  _backgroundProgram =
      buildProgram(skyVertexShader(kFlipTexCoordLine), kBackgroundFragmentShader, nullptr);
  _programsBuilt += 3;
  _quad = OpenGLDeviceContext::current()->fullscreenQuad();
}

// The attachments are released while the framebuffer is bound and before it is destroyed. On a
// pass that was not set up the framebuffer is null and the remaining resets do nothing, which lets
// the destructor and the first start call this freely.
void SkyboxRenderPass::teardown(RenderCallbacks *) {
  if (_framebuffer) {
    AutoBinder framebufferBound(_framebuffer.get());
    _framebuffer->detachAndRelease(GL_COLOR_ATTACHMENT0);
    _framebuffer->detachAndRelease(GL_DEPTH_STENCIL_ATTACHMENT);
  }
  _framebuffer.reset();
  _cubemapProgram.reset();
  _latLongProgram.reset();
  _backgroundProgram.reset();
  _quad.reset();
}

void SkyboxRenderPass::start(RenderCallbacks *cb) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  // The missing framebuffer covers the first start. A change of size takes the same route and also
  // rebuilds the programs, so the cost of a resize includes compiling them.
  if (!_framebuffer || size.width() != _width || size.height() != _height) {
    teardown(cb);
    _width = size.width();
    _height = size.height();
    setup(cb);
  }
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  Texture *cubemap = readTexture(_inputs[3].value);
  Texture *latLong = readTexture(_inputs[4].value);
  Texture *background = readTexture(_inputs[5].value);
  Texture *frame = readTexture(_inputs[6].value);
  Texture *depth = readTexture(_inputs[7].value);

  TextureManager &manager = TextureManager::Instance();
  // Noted before the pointers are filled in below, because the clears further down apply only to
  // borrowed textures. A frame or depth texture that was passed in keeps its content, and the sky
  // is drawn around it.
  const bool borrowedFrame = !frame, borrowedDepth = !depth;
  if (borrowedFrame) frame = manager.tempTexture(TextureFormat::RGBA16F, _width, _height, -1);
  if (borrowedDepth) {
    depth = manager.tempTexture(TextureFormat::DEPTH24_STENCIL8, _width, _height, -1);
  }

  AutoBinder framebufferBound(_framebuffer.get());
  _framebuffer->attach(frame, GL_COLOR_ATTACHMENT0, 0);
  _framebuffer->attach(depth, GL_DEPTH_STENCIL_ATTACHMENT, 0);
  glViewport(0, 0, _width, _height);

  if (cubemap || latLong || background) {
    _framebuffer->setDrawBuffers();
    if (borrowedFrame) {
      const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      glClearBufferfv(GL_COLOR, 0, black);
    }
    // A borrowed buffer may hold anything, so depth is set to the far value and stencil to 0. With
    // stencil 0 everywhere, the test below lets the sky cover the whole frame.
    if (borrowedDepth) glClearBufferfi(GL_DEPTH_STENCIL, 0, 1.0f, 0);
    glDisable(GL_DEPTH_TEST);
  }
  glEnable(GL_STENCIL_TEST);
  // The sky is drawn only where the stencil is 0, so pixels that earlier passes marked with
  // another value keep their colour. The closed write mask leaves those marks intact.
  glStencilFunc(GL_EQUAL, 0, 0xFF);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  glStencilMask(0);

  ShaderProgram *program = nullptr;
  Texture *environment = nullptr;
  // When several environments are connected, the background image wins over the cubemap, and the
  // cubemap over the lat-long map.
  if (background) {
    program = _backgroundProgram.get();
    environment = background;
    AutoBinder textureBound(background);
    glTexParameteri(background->target(), GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  } else if (cubemap) {
    program = _cubemapProgram.get();
    environment = cubemap;
  } else if (latLong) {
    program = _latLongProgram.get();
    environment = latLong;
    AutoBinder textureBound(latLong);
    // The horizontal coordinate of a lat-long map is an angle that comes full circle, so it
    // repeats and filtering joins the left and right edges. The vertical one ends at the poles and
    // is clamped.
    glTexParameteri(latLong->target(), GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(latLong->target(), GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(latLong->target(), GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  }
  if (program) {
    AutoBinder programBound(program);
    AutoBinder textureBound(environment);
    {
      // The three programs share the quad: its arrays follow the program.
      AutoBinder vaoBound(_quad->VAO().data());
      _quad->VAO()->enableShaderProgramArrays(program);
    }
    program->setUniform(QStringLiteral("u_EnvTexture"), QVariant(environment->unit()));
    // The background shader samples by texture coordinate and does not read the view direction, so
    // the matrices matter only to the other two programs.
    if (program != _backgroundProgram.get()) {
      program->setUniform(QStringLiteral("u_InvCameraMatrix"), QVariant(camera.inverted()));
      // The inverse projection leads from clip space to eye space. The shader divides by w and
      // later subtracts the transformed origin, so the camera's position drops out and only its
      // rotation turns the sky.
      program->setUniform(QStringLiteral("u_NDCCoordToDirection"),
                          QVariant(projection.inverted()));
    }
    AutoBinder quadBound(_quad.data());
    _quad->draw();
  }
  glDisable(GL_STENCIL_TEST);
  // The mask is reopened because it also governs clears: left at 0, the stencil clear of a
  // borrowed buffer on the next start would have no effect.
  glStencilMask(0xFF);

  publishBorrowedOutput(_outputs[0].value, _numOutputUsers[0], _framebuffer.get(),
                        GL_COLOR_ATTACHMENT0);
  releaseInputTexture(cubemap);
  releaseInputTexture(latLong);
  releaseInputTexture(background);
  _framebuffer->detachAndRelease(GL_DEPTH_STENCIL_ATTACHMENT);
}

// --- CubemapLoaderRenderPass ------------------------------------------------

namespace {

QString cubemapKey(const QString (&paths)[6]) {
  // Key order: +X, +Y, +Z, -X, -Y, -Z (the inputs alternate + and -).
  static const int order[6] = {0, 2, 4, 1, 3, 5};
  // The six paths are joined with a null character, which cannot occur in a file path. Without it,
  // "a" followed by "bc" and "ab" followed by "c" would give the same key.
  QString key;
  for (int i = 0; i < 6; i++) {
    if (i > 0) key += QChar(0);
    key += paths[order[i]];
  }
  return key;
}

// One face from its file, as 32-bit ARGB (1 x 1 transparent black when the
// path is no readable image), through a pixel-unpack buffer.
void uploadFace(unsigned int face, const QString &path) {
  QImage image;
  if (QFileInfo(path).isFile()) image.load(path);
  if (image.isNull()) {
    image = QImage(1, 1, QImage::Format_ARGB32);
    image.fill(0);
  }
  // The upload passes GL_BGRA with unsigned bytes, which is the memory order of ARGB32 on a
  // little-endian machine. At 4 bytes per pixel the rows also meet GL's default alignment without
  // padding: a 3-pixel row takes 12 bytes.
  if (image.format() != QImage::Format_ARGB32) image = image.convertToFormat(QImage::Format_ARGB32);
  const int bytes = int(image.sizeInBytes());
  QSharedPointer<BufferObject> buffer = OpenGLDeviceContext::current()->newBuffer();
  buffer->setTarget(GL_PIXEL_UNPACK_BUFFER);
  bool uploaded = false;
  {
    AutoBinder bufferBound(buffer.data());
    glBufferData(GL_PIXEL_UNPACK_BUFFER, bytes, nullptr, GL_STATIC_DRAW);
    if (void *target = buffer->map(GL_WRITE_ONLY)) {
      std::memcpy(target, image.constBits(), size_t(bytes));
      buffer->unmap();
      // With an unpack buffer bound, the last argument is an offset into that buffer, so the null
      // pointer means its beginning. The buffer has to be unmapped before GL may read from it.
      glTexImage2D(face, 0, GL_RGBA, image.width(), image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                   nullptr);
      uploaded = true;
    }
  }
  // A buffer that would not map: the image's own bytes, with nothing bound.
  if (!uploaded) {
    glTexImage2D(face, 0, GL_RGBA, image.width(), image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                 image.constBits());
  }
}

}  // namespace

CubemapLoaderRenderPass::CubemapLoaderRenderPass() {
  // The order, positive before negative for each axis, has to match the faces table in start,
  // which pairs input i with face i.
  addInput(QString::fromLatin1(Ports::kCubemapPathPosX), QVariant());
  addInput(QString::fromLatin1(Ports::kCubemapPathNegX), QVariant());
  addInput(QString::fromLatin1(Ports::kCubemapPathPosY), QVariant());
  addInput(QString::fromLatin1(Ports::kCubemapPathNegY), QVariant());
  addInput(QString::fromLatin1(Ports::kCubemapPathPosZ), QVariant());
  addInput(QString::fromLatin1(Ports::kCubemapPathNegZ), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureCubemap));
}

CubemapLoaderRenderPass::~CubemapLoaderRenderPass() = default;

void CubemapLoaderRenderPass::start(RenderCallbacks *) {
  QString paths[6];
  for (int i = 0; i < 6; i++) paths[i] = _inputs[i].value.toString();

  // The current cubemap is owned by _current and is not in _cache at the same time. If the paths
  // are unchanged it is published again without touching the files; the comparison covers the path
  // strings, not the file contents.
  if (_current) {
    bool same = true;
    for (int i = 0; i < 6; i++) same = same && paths[i] == _paths[i];
    if (same) {
      _outputs[0].value = textureVariant(_current.get());
      return;
    }
    // The old texture is stored under the old paths, so this has to happen before _paths is
    // overwritten. Returning to an earlier set of six then finds its texture again.
    _cache[cubemapKey(_paths)] = std::move(_current);
  }
  for (int i = 0; i < 6; i++) _paths[i] = paths[i];
  const QString key = cubemapKey(_paths);
  auto cached = _cache.find(key);
  if (cached != _cache.end()) {
    // Ownership moves out of the cache and the emptied entry is erased, so that a later lookup
    // cannot find a null texture.
    _current = std::move(cached->second);
    _cache.erase(cached);
    _outputs[0].value = textureVariant(_current.get());
    return;
  }

  auto texture = std::make_unique<Texture>();
  // The target is set before the first binding, since GL fixes a texture's type when it is first
  // bound.
  texture->setTarget(GL_TEXTURE_CUBE_MAP);
  {
    AutoBinder textureBound(texture.get());
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    static const unsigned int faces[6] = {
        GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
        GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y,
        GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z};
    // uploadFace writes to whichever cubemap is bound, so the loop stays inside the scope of
    // textureBound. The mipmaps are generated afterwards, from the six finished faces.
    for (int i = 0; i < 6; i++) uploadFace(faces[i], paths[i]);
    glGenerateMipmap(GL_TEXTURE_CUBE_MAP);
  }
  _cubemapsBuilt++;
  _current = std::move(texture);
  _outputs[0].value = textureVariant(_current.get());
}

}  // namespace Velmont::Pyx
