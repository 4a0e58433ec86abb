// The conventions every render pass shares (see pyx/renderpasses/renderpass.h).
#include <pyx/renderpasses/renderpass.h>

#include <pyx/gl/bindable.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/vertexarrayobject.h>

namespace Velmont::Pyx {

namespace {

// The three pointer meta-types, registered under their full names when the
// library loads so that a QVariant can carry them before any pass runs.
struct MetaTypes {
  int texture, drawBuffers, gpuModel;
  MetaTypes()
      : texture(qRegisterMetaType<Texture *>("Velmont::Pyx::Texture*")),
        drawBuffers(qRegisterMetaType<DrawBuffers *>("Velmont::Pyx::DrawBuffers*")),
        gpuModel(qRegisterMetaType<GPUModel *>("Velmont::Pyx::GPUModel*")) {}
};
const MetaTypes g_metaTypes;

// The pointer under the meta-type T*, else a QObject pointer cast to T.
template <typename T>
T *readPointer(const QVariant &value) {
  if (!value.isValid()) return nullptr;
  // The exact type is tried first; the QObject route serves values made by objectVariant, and its
  // cast gives null for an object of another class.
  if (value.userType() == qMetaTypeId<T *>()) return value.value<T *>();
  if (value.canConvert<QObject *>()) return qobject_cast<T *>(value.value<QObject *>());
  return nullptr;
}

}  // namespace

// Positions go to clip space unchanged, so a quad from -1 to 1 fills the viewport whatever its
// size.
const char kFullscreenVertexShader[] =
    "#version 150\n"
    "in vec3 va_Vertex;\n"
    "in vec2 va_TexCoord;\n"
    "out vec2 vo_TexCoord;\n"
    "void main() {\n"
    "  vo_TexCoord = va_TexCoord;\n"
    "  gl_Position = vec4(va_Vertex, 1.0);\n"
    "}\n";

int textureMetaType() { return g_metaTypes.texture; }
int drawBuffersMetaType() { return g_metaTypes.drawBuffers; }
int gpuModelMetaType() { return g_metaTypes.gpuModel; }

QVariant textureVariant(Texture *texture) { return QVariant::fromValue(texture); }
QVariant drawBuffersVariant(DrawBuffers *drawBuffers) { return QVariant::fromValue(drawBuffers); }

Texture *readTexture(const QVariant &value) { return readPointer<Texture>(value); }

DrawBuffers *readDrawBuffers(const QVariant &value) { return readPointer<DrawBuffers>(value); }

// Unlike the two readers before it, this accepts only the registered pointer type and has no
// QObject route.
GPUModel *readGPUModel(const QVariant &value) {
  return value.userType() == g_metaTypes.gpuModel ? value.value<GPUModel *>() : nullptr;
}

QRect readRect(const QVariant &value) {
  return value.canConvert<QRect>() ? value.toRect() : QRect();
}

// An input that is not set gives the identity matrix, so a pass can draw without one.
QMatrix4x4 readMatrix(const QVariant &value) {
  return value.canConvert<QMatrix4x4>() ? value.value<QMatrix4x4>() : QMatrix4x4();
}

// QRect's right and bottom are inclusive, hence the 1: x from 0 to 799 gives 800. The null QRect
// from readRect ends at -1 and gives 0 by 0.
QSize viewportSize(const QRect &viewport) {
  return QSize(viewport.right() - viewport.left() + 1, viewport.bottom() - viewport.top() + 1);
}

// Passes a borrowed texture on to its users and gives up the caller's own reference. With no users
// that was the caller's last claim, so the returned pointer should not be relied on for later
// drawing.
Texture *publishBorrowedOutput(QVariant &output, int users, FramebufferObject *framebuffer,
                               unsigned int attachmentPoint) {
  Texture *texture = framebuffer ? framebuffer->attachment(attachmentPoint) : nullptr;
  if (!texture) {
    output = QVariant();
    return nullptr;
  }
  output = textureVariant(texture);
  TextureManager &manager = TextureManager::Instance();
  // The users' references are added before the caller's is dropped, so the count does not touch
  // zero between: with two users it goes from 1 to 3 and then to 2.
  if (users > 0) manager.addTempTextureRef(texture, users);
  framebuffer->detach(attachmentPoint);
  manager.releaseTempTextureRef(texture, 1);
  return texture;
}

// Each user calls this once when done, giving back one of the references added by
// publishBorrowedOutput.
void releaseInputTexture(Texture *texture) {
  if (texture) TextureManager::Instance().releaseTempTextureRef(texture, 1);
}

// The fragment source must write out_FragColor, the one output given a location, and can read
// vo_TexCoord from the shared vertex shader.
std::unique_ptr<ShaderProgram> buildQuadProgram(const QString &fragment,
                                                const QString &fragmentFile) {
  auto program = std::make_unique<ShaderProgram>();
  program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
  program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kFullscreenVertexShader), QString());
  program->addShader(GL_FRAGMENT_SHADER, fragment, QString());
  if (!fragmentFile.isEmpty()) program->addShaderFromFile(GL_FRAGMENT_SHADER, fragmentFile);
  program->compile();
  program->link();
  return program;
}

// Needs a linked program, since attribute locations are settled at link time.
void enableQuadArrays(DrawBuffers *quad, ShaderProgram *program) {
  AutoBinder vaoBound(quad->VAO().data());
  quad->VAO()->enableShaderProgramArrays(program);
}

void remakeColorTexture(FramebufferObject *framebuffer, std::unique_ptr<Texture> &texture,
                        int width, int height, int minFilter) {
  remakeTargetTexture(framebuffer, texture, GL_COLOR_ATTACHMENT0, GL_RGBA32F, width, height);
  // remakeTargetTexture has already set nearest filtering, so there is nothing left to do.
  if (minFilter == GL_NEAREST) return;
  AutoBinder bound(texture.get());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
  // Filters other than nearest and linear read mipmaps, and a texture lacking those levels counts
  // as incomplete. This allocates them; a pass that draws new content must generate them again.
  if (minFilter != GL_LINEAR) glGenerateMipmap(GL_TEXTURE_2D);
}

// A single texel of zeros, so sampling at any coordinate gives transparent black.
std::unique_ptr<Texture> transparentFallbackTexture() {
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  auto texture = std::make_unique<Texture>();
  texture->setTarget(GL_TEXTURE_2D);
  AutoBinder bound(texture.get());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_BGRA, GL_UNSIGNED_BYTE, kZero);
  return texture;
}

void remakeTargetTexture(FramebufferObject *framebuffer, std::unique_ptr<Texture> &texture,
                         unsigned int attachmentPoint, int internalFormat, int width, int height) {
  if (texture) {
    // Detached before deletion, so the framebuffer does not keep a texture that is gone.
    framebuffer->detach(attachmentPoint);
    texture.reset();
  }
  const bool depth = internalFormat == GL_DEPTH_COMPONENT32F ||
                     internalFormat == GL_DEPTH_COMPONENT24 ||
                     internalFormat == GL_DEPTH_COMPONENT16 || internalFormat == GL_DEPTH_COMPONENT;
  // No pixels are passed, yet OpenGL still checks that format and internal format fit: a depth
  // texture needs GL_DEPTH_COMPONENT. GL_R32F takes GL_BGRA with GL_FLOAT, and only plain GL_RGBA
  // uses bytes.
  const unsigned format = depth ? GL_DEPTH_COMPONENT : GL_BGRA;
  const unsigned type = depth || internalFormat != GL_RGBA ? GL_FLOAT : GL_UNSIGNED_BYTE;
  texture = std::make_unique<Texture>();
  texture->setTarget(GL_TEXTURE_2D);
  {
    AutoBinder bound(texture.get());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The default filter reads mipmaps, which a texture with only level 0 does not have.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // The contents are undefined after this, so the target has to be cleared or fully drawn before
    // it is read.
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, type, nullptr);
  }
  framebuffer->attach(texture.get(), attachmentPoint, 0);
}

void remakeTargets(FramebufferObject *framebuffer,
                   std::vector<std::unique_ptr<Texture>> &colorTextures,
                   const std::vector<int> &internalFormats, std::unique_ptr<Texture> &depthTexture,
                   int width, int height) {
  // Format i becomes colour attachment i. The list should keep its length between calls, because
  // shrinking would destroy textures that are still attached.
  colorTextures.resize(internalFormats.size());
  for (size_t i = 0; i < internalFormats.size(); i++) {
    remakeTargetTexture(framebuffer, colorTextures[i], GL_COLOR_ATTACHMENT0 + unsigned(i),
                        internalFormats[i], width, height);
  }
  remakeTargetTexture(framebuffer, depthTexture, GL_DEPTH_ATTACHMENT, GL_DEPTH_COMPONENT32F, width,
                      height);
}

void detachFramebuffer(FramebufferObject *framebuffer) {
  if (!framebuffer) return;
  AutoBinder bound(framebuffer);
  framebuffer->detachAll();
}

QVariant objectVariant(Texture *texture) {
  return texture ? QVariant::fromValue<QObject *>(texture) : QVariant();
}

// Takes only values stored as plain QObject pointers, as objectVariant makes them; one from
// textureVariant gives null.
Texture *readObjectTexture(const QVariant &value) {
  if (value.userType() != QMetaType::QObjectStar) return nullptr;
  return qobject_cast<Texture *>(value.value<QObject *>());
}

Texture *publishBorrowedObject(QVariant &output, int users, FramebufferObject *framebuffer,
                               unsigned int attachmentPoint) {
  Texture *texture = publishBorrowedOutput(output, users, framebuffer, attachmentPoint);
  // Replaces the typed pointer with the form readObjectTexture accepts. Without a texture the
  // output has already been made invalid.
  if (texture) output = objectVariant(texture);
  return texture;
}

}  // namespace Velmont::Pyx
