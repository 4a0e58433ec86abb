// Shader-driven texture processing (see pyx/gl/textureprocessing.h).
#include <pyx/gl/textureprocessing.h>

#include <QSharedPointer>
#include <QStringList>

#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Both transforms fetch texel for texel (the destination has the source's
// size and the viewport covers it), so the result is exact whatever the
// source's filters and mipmaps.
const char *kFlipShader = R"(#version 150
in vec2 vo_TexCoord;
uniform sampler2D u_Src;
out vec4 out_FragColor;
void main() {
  // The output at (u, v) is the source at (u, 1 - v).
  ivec2 size = textureSize(u_Src, 0);
  ivec2 p = ivec2(gl_FragCoord.xy);
  out_FragColor = texelFetch(u_Src, ivec2(p.x, size.y - 1 - p.y), 0);
}
)";

const char *kRemapShader = R"(#version 150
in vec2 vo_TexCoord;
uniform sampler2D u_Src;
uniform float u_lowValue;
uniform float u_highValue;
out vec4 out_FragColor;
void main() {
  vec4 c = texelFetch(u_Src, ivec2(gl_FragCoord.xy), 0);
  out_FragColor = vec4(max(c.rgb * (u_highValue - u_lowValue) + u_lowValue, vec3(0.0)), c.a);
}
)";

enum class StageFrom { Text, File };

ShaderProgram *makeTextureShader(const QString &fragment, StageFrom from) {
  auto *program = new ShaderProgram(nullptr);
  program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("passthroughVS.glslc"));
  if (from == StageFrom::Text)
    program->addShader(GL_FRAGMENT_SHADER, fragment, QString());
  else
    program->addShaderFromFile(GL_FRAGMENT_SHADER, fragment);
  if (!program->compile()) {
    if (from == StageFrom::Text)
      qWarning("shader program failed to compile:\n%s", program->log().toLocal8Bit().constData());
    else
      qWarning("shader program failed to compile");
    delete program;
    return nullptr;
  }
  if (!program->link()) {
    if (from == StageFrom::Text)
      qWarning("shader program failed to link:\n%s", program->log().toLocal8Bit().constData());
    else
      qWarning("shader program failed to link");
    delete program;
    return nullptr;
  }
  return program;
}

GLint levelParameter(Texture *texture, int level, GLenum name) {
  GLint value = 0;
  glGetTexLevelParameteriv(texture->target(), level, name, &value);
  return value;
}

// A pixel format and type that GL takes with the internal format of a bound
// texture's level, from the kind of its texels.
void allocationPair(Texture *texture, int level, GLenum *format, GLenum *type) {
  const GLint red = levelParameter(texture, level, GL_TEXTURE_RED_TYPE);
  const GLint depth = levelParameter(texture, level, GL_TEXTURE_DEPTH_TYPE);
  const GLint stencil = levelParameter(texture, level, GL_TEXTURE_STENCIL_SIZE);
  if (red == GL_INT || red == GL_UNSIGNED_INT) {
    *format = GL_RGBA_INTEGER;
    *type = GLenum(red);
  } else if (red != GL_NONE) {
    *format = GL_RGBA;
    *type = GL_FLOAT;
  } else if (depth != GL_NONE && stencil > 0) {
    *format = GL_DEPTH_STENCIL;
    *type = depth == GL_FLOAT ? GL_FLOAT_32_UNSIGNED_INT_24_8_REV : GL_UNSIGNED_INT_24_8;
  } else if (depth != GL_NONE) {
    *format = GL_DEPTH_COMPONENT;
    *type = GL_FLOAT;
  }
}

// ProcessTexture's work; false when nothing was drawn (the destination's
// level 0 cannot be rendered into, or lacks the source's size).
bool processInto(ShaderProgram *program, const QHash<QString, QVariant> &parameters,
                 Texture *source, Texture *destination) {
  if (!PYX_ASSERT(program && source && destination,
                  QStringLiteral("ProcessTexture needs a program, a source and a destination")))
    return false;
  program->bind();
  source->bind();
  const GLint width = levelParameter(source, 0, GL_TEXTURE_WIDTH);
  const GLint height = levelParameter(source, 0, GL_TEXTURE_HEIGHT);
  GLint destinationWidth = 0, destinationHeight = 0;
  {
    AutoBinder bound(destination);
    destinationWidth = levelParameter(destination, 0, GL_TEXTURE_WIDTH);
    destinationHeight = levelParameter(destination, 0, GL_TEXTURE_HEIGHT);
  }

  auto *framebuffer = new FramebufferObject(nullptr);
  framebuffer->bind();
  framebuffer->attach(destination, GL_COLOR_ATTACHMENT0, 0);
  framebuffer->setDrawBuffers();
  const bool drawable = framebuffer->isComplete() && destinationWidth == width &&
                        destinationHeight == height && width > 0 && height > 0;
  if (drawable) {
    QSharedPointer<DrawBuffers> quad = OpenGLDeviceContext::current()->newFullscreenQuad();
    {
      AutoBinder arrays(quad->VAO().data());
      quad->VAO()->enableShaderProgramArrays(program);
    }
    quad->bind();
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it)
      program->setUniform(it.key(), it.value());
    program->setUniform(QStringLiteral("u_Src"), QVariant(source->unit()));
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(0, 0, width, height);
    {
      // An sRGB destination gets its values encoded again, as sampling the
      // source decoded them; other formats are not touched by the switch.
      AutoEnabler encode(GL_FRAMEBUFFER_SRGB);
      quad->draw(program);
    }
    glDepthMask(GL_TRUE);
    glEnable(GL_DEPTH_TEST);
    quad->unbind();
  } else {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("Texture processing cannot draw into texture %1")
                  .arg(destination->textureID()));
  }
  framebuffer->detach(GL_COLOR_ATTACHMENT0);
  framebuffer->unbind();
  delete framebuffer;
  source->unbind();
  program->unbind();
  if (drawable) {
    AutoBinder bound(destination);
    glGenerateMipmap(destination->target());
  }
  return drawable;
}

// Replaces texture by its copy drawn through the shader; the texture stays
// when it is not 2D or the copy could not be drawn.
bool transform(Texture *&texture, const char *shaderSource,
               const QHash<QString, QVariant> &parameters) {
  if (!texture || texture->target() != GL_TEXTURE_2D) return false;
  ShaderProgram *shader = MakeTextureShaderFromString(QString::fromLatin1(shaderSource));
  if (!shader) return false;
  Texture *copy = WritableCopyOfTexture(texture, 0, 0);
  const bool drawn = processInto(shader, parameters, texture, copy);
  delete shader;
  if (!drawn) {
    delete copy;
    return false;
  }
  delete texture;
  texture = copy;
  return true;
}

}  // namespace

ShaderProgram *MakeTextureShaderFromString(const QString &fragmentSource) {
  return makeTextureShader(fragmentSource, StageFrom::Text);
}

ShaderProgram *MakeTextureShaderFromFile(const QString &fragmentPath) {
  return makeTextureShader(fragmentPath, StageFrom::File);
}

void ProcessTexture(ShaderProgram *program, const QHash<QString, QVariant> &parameters,
                    Texture *source, Texture *destination) {
  processInto(program, parameters, source, destination);
}

Texture *WritableCopyOfTexture(Texture *source, unsigned int internalFormat, int level) {
  if (!PYX_ASSERT(source, QStringLiteral("WritableCopyOfTexture needs a source"))) return nullptr;
  const GLenum target = source->target();
  GLint width = 0, height = 0;
  GLint parameters[6] = {};
  const GLenum names[6] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S,
                           GL_TEXTURE_WRAP_T,     GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL};
  unsigned int format = internalFormat;
  // The pixel format and type of the allocation describe data that is not
  // there; they only have to suit the internal format.  For the source's
  // own format they follow from what GL says of its texels, which also
  // covers formats the internal-format table does not list (GL_RGB8,
  // GL_R8, ...); a format asked for is looked up in the table.
  GLenum pixelFormat = 0, pixelType = 0;
  {
    AutoBinder bound(source);
    width = levelParameter(source, level, GL_TEXTURE_WIDTH);
    height = levelParameter(source, level, GL_TEXTURE_HEIGHT);
    if (format == 0) {
      const GLint sourceFormat = levelParameter(source, level, GL_TEXTURE_INTERNAL_FORMAT);
      const GLint compressed = levelParameter(source, level, GL_TEXTURE_COMPRESSED);
      format = compressed ? unsigned(GL_RGBA) : unsigned(sourceFormat);
      if (!compressed) allocationPair(source, level, &pixelFormat, &pixelType);
    }
    for (int i = 0; i < 6; i++) glGetTexParameteriv(target, names[i], &parameters[i]);
  }
  if (pixelFormat == 0) {
    pixelFormat = formatFromInternalFormat(format);
    pixelType = typeFromInternalFormat(format);
  }
  auto *copy = new Texture(nullptr);
  copy->setTarget(target);
  AutoBinder bound(copy);
  for (int i = 0; i < 6; i++) glTexParameteri(target, names[i], parameters[i]);
  glTexImage2D(target, level, GLint(format), width, height, 0, pixelFormat, pixelType, nullptr);
  return copy;
}

bool FlipY(Texture *&texture) {
  return transform(texture, kFlipShader, {});
}

bool RemapColorRange(Texture *&texture, float low, float high) {
  if (!texture || (low == 0.0f && high == 1.0f)) return false;
  const QHash<QString, QVariant> parameters{{QStringLiteral("u_lowValue"), QVariant(low)},
                                            {QStringLiteral("u_highValue"), QVariant(high)}};
  return transform(texture, kRemapShader, parameters);
}

}  // namespace Velmont::Pyx
