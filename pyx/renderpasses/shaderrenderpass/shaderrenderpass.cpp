// The generic GLSL-source pass (see pyx/renderpasses/shaderrenderpass.h).
#include <pyx/renderpasses/shaderrenderpass.h>

#include <QColor>
#include <QMatrix4x4>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QVector2D>
#include <QVector3D>
#include <QVector4D>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

namespace {

// The default fragment source. It makes the pass a plain copy once a texture input is added whose
// name after the prefix is "Input", because buildTables() turns that name into u_Input.
const char kCopyFragmentShader[] =
    "#version 150\n"
    "uniform sampler2D u_Input;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  out_FragColor = texture(u_Input, vo_TexCoord);\n"
    "}\n";

// sizeof counts the closing zero of the array, hence the minus one. This works while the prefixes
// are declared as character arrays; on a pointer it would give the pointer's size.
const int kTexturePrefixLength = int(sizeof Ports::kTexturePrefix) - 1;
const int kDrawBuffersPrefixLength = int(sizeof Ports::kDrawBuffersPrefix) - 1;

// The value types setUniforms hands to the program.
bool isUniformType(int type) {
  // Textures and draw buffers are left out on purpose: start() sets the samplers itself from the
  // texture units.
  switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QRect:
    case QMetaType::QSize:
    case QMetaType::QColor:
    case QMetaType::QMatrix4x4:
    case QMetaType::QVector2D:
    case QMetaType::QVector3D:
    case QMetaType::QVector4D:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Starts with the viewport as its sole port. Further inputs and outputs are found by name and
// prefix, not by a fixed index.
ShaderRenderPass::ShaderRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  _sources[0] = QString::fromLatin1(kFullscreenVertexShader);
  _sources[1] = QString::fromLatin1(kCopyFragmentShader);
}

ShaderRenderPass::~ShaderRenderPass() = default;

// The slots are 0 vertex, 1 fragment, 2 geometry, 3 tessellation control and 4 tessellation
// evaluation; buildProgram() relies on this order. start() builds the program when there is none
// yet, so a source set after that does not reach it.
void ShaderRenderPass::setVertexShaderSource(const QString &source) { _sources[0] = source; }
void ShaderRenderPass::setFragmentShaderSource(const QString &source) { _sources[1] = source; }
void ShaderRenderPass::setGeometryShaderSource(const QString &source) { _sources[2] = source; }
void ShaderRenderPass::setTessellationControlShaderSource(const QString &source) {
  _sources[3] = source;
}
void ShaderRenderPass::setTessellationEvaluationShaderSource(const QString &source) {
  _sources[4] = source;
}

// Sorts the ports by name prefix into index lists. An input named with the texture prefix plus
// "Color" gets the uniform u_Color, while an input without a known prefix keeps its own name.
void ShaderRenderPass::buildTables() {
  _textureInputs.clear();
  _textureOutputs.clear();
  _uniformNames.clear();
  _drawableInput = -1;
  const QString texturePrefix = QString::fromLatin1(Ports::kTexturePrefix);
  const QString drawBuffersPrefix = QString::fromLatin1(Ports::kDrawBuffersPrefix);
  for (int i = 0; i < _inputs.size(); i++) {
    const QString &name = _inputs[i].name;
    QString uniform;
    if (name.startsWith(texturePrefix)) {
      _textureInputs.append(i);
      uniform = QStringLiteral("u_") + name.mid(kTexturePrefixLength);
    } else if (name.startsWith(drawBuffersPrefix)) {
      // With several draw-buffers inputs, the last one wins.
      _drawableInput = i;
      uniform = QStringLiteral("u_") + name.mid(kDrawBuffersPrefixLength);
    } else {
      uniform = name;
    }
    // Appended for inputs of all kinds, so the list runs parallel to _inputs. start() compares the
    // two sizes to notice added ports.
    _uniformNames.append(uniform.toUtf8());
  }
  for (int i = 0; i < _outputs.size(); i++) {
    if (_outputs[i].name.startsWith(texturePrefix)) _textureOutputs.append(i);
  }
}

// Needs the tables from buildTables(). The fragment outputs are listed in the order of
// _textureOutputs, so the k-th name belongs to colour attachment k, as start() attaches them. The
// locations are given before link(), since GL applies them at that point.
void ShaderRenderPass::buildProgram() {
  _program = std::make_unique<ShaderProgram>();
  QStringList fragmentOutputs;
  for (int k : _textureOutputs) {
    fragmentOutputs.append(QStringLiteral("o_") + _outputs[k].name.mid(kTexturePrefixLength));
  }
  _program->setFragDataLocations(fragmentOutputs);
  _program->addShader(GL_VERTEX_SHADER, _sources[0], QString());
  _program->addShader(GL_FRAGMENT_SHADER, _sources[1], QString());
  const unsigned int optional[3] = {GL_GEOMETRY_SHADER, GL_TESS_CONTROL_SHADER,
                                    GL_TESS_EVALUATION_SHADER};
  for (int s = 0; s < 3; s++) {
    if (!_sources[2 + s].isEmpty()) _program->addShader(int(optional[s]), _sources[2 + s], QString());
  }
  _program->compile();
  _program->link();
}

// Hands plain values over under the port's own name. Ports the shader does not declare are
// skipped, so a pass may carry inputs that its source ignores.
void ShaderRenderPass::setUniforms() {
  for (const Port &input : _inputs) {
    if (!isUniformType(input.value.userType())) continue;
    if (_program->hasUniform(input.name)) _program->setUniform(input.name, input.value);
  }
}

void ShaderRenderPass::start(RenderCallbacks *) {
  bool clearFrame = _clear;

  int width = 0, height = 0;
  const int viewportInput = findInput(QString::fromLatin1(Ports::kViewport));
  if (viewportInput >= 0) {
    const QSize size = viewportSize(readRect(_inputs[viewportInput].value));
    width = size.width();
    height = size.height();
  }

  if (_uniformNames.size() != _inputs.size()) buildTables();

  // The input textures, the transparent-black texture for a missing one;
  // the first present texture sizes a frame without a viewport.
  QVector<Texture *> textures;
  textures.reserve(_textureInputs.size());
  for (int i : _textureInputs) {
    Texture *texture = readTexture(_inputs[i].value);
    if (!texture) {
      // Made once and kept. The substitute keeps textures[t] in step with _textureInputs[t], which
      // the sampler setup below depends on.
      if (!_fallbackTexture) {
        _fallbackTexture = TextureManager::Instance().textureForColor(QColor(Qt::transparent));
      }
      texture = _fallbackTexture;
    } else if (width == 0) {
      // The size query reads the texture bound to GL_TEXTURE_2D. Once a width is known, later
      // textures no longer change the frame size.
      AutoBinder bound(texture);
      GLint w = 0, h = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
      width = w;
      height = h;
    }
    textures.append(texture);
  }

  DrawBuffers *drawable =
      _drawableInput >= 0 ? readDrawBuffers(_inputs[_drawableInput].value) : nullptr;

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();

  // A frame with no size from viewport or texture still gets a target of one pixel.
  if (width == 0) width = 1;
  if (height == 0) height = 1;
  // A frame of a new size has no earlier content to build on, so it is cleared even when _clear is
  // off.
  if (width != _lastWidth || height != _lastHeight) {
    _lastWidth = width;
    _lastHeight = height;
    clearFrame = true;
  }

  AutoBinder framebufferBound(_framebuffer.get());
  TextureManager &manager = TextureManager::Instance();
  for (int k = 0; k < _textureOutputs.size(); k++) {
    Texture *target = manager.tempTexture(TextureFormat::RGBA, width, height, -1);
    _framebuffer->attach(target, GL_COLOR_ATTACHMENT0 + unsigned(k), 0);
  }

  if (!_program) buildProgram();

  // The quad's attributes are matched to the program once. A supplied drawable can change between
  // frames, so its arrays are enabled at each draw instead.
  if (!drawable && !_quad) {
    _quad = OpenGLDeviceContext::current()->newFullscreenQuad();
    AutoBinder vaoBound(_quad->VAO().data());
    _quad->VAO()->enableShaderProgramArrays(_program.get());
  }

  _framebuffer->setDrawBuffers();
  glDisable(GL_DEPTH_TEST);
  if (_blend == NoBlend) {
    glDisable(GL_BLEND);
  } else {
    glEnable(GL_BLEND);
    if (_blend == BlendAdd) {
      glBlendFunc(GL_ONE, GL_ONE);
    } else {
      // Here the source alpha says how much of the background stays: with alpha 0.25 the result is
      // 0.75 of the source plus 0.25 of the destination.
      glBlendFunc(GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA);
    }
  }
  if (clearFrame) glClear(GL_COLOR_BUFFER_BIT);

  {
    AutoBinder programBound(_program.get());
    // Sets filtering and wrapping on the texture objects themselves, so the settings remain after
    // the pass. The linear minifying filter reads the base level alone.
    for (int t = 0; t < textures.size(); t++) {
      Texture *texture = textures[t];
      texture->bind();
      const GLenum target = texture->target();
      glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      _program->setUniform(QString::fromUtf8(_uniformNames[_textureInputs[t]]),
                           QVariant(texture->unit()));
    }

    setUniforms();
    glViewport(0, 0, width, height);

    if (drawable) {
      {
        AutoBinder vaoBound(drawable->VAO().data());
        if (drawable->VAO()) drawable->VAO()->enableShaderProgramArrays(_program.get());
      }
      AutoBinder drawableBound(drawable);
      // Lets the vertex shader set gl_PointSize, which matters when the drawable consists of
      // points.
      AutoEnabler pointSize(GL_PROGRAM_POINT_SIZE);
      drawable->draw();
    } else {
      AutoBinder quadBound(_quad.data());
      _quad->draw();
    }

    for (int t = int(textures.size()) - 1; t >= 0; t--) textures[t]->unbind();
    if (_blend != NoBlend) glDisable(GL_BLEND);
  }

  // Attachments count texture outputs, while users and values are indexed by port. If ports 1 and
  // 2 are the texture outputs, port 2 is on attachment 1.
  for (int k = 0; k < _textureOutputs.size(); k++) {
    const int output = _textureOutputs[k];
    publishBorrowedOutput(_outputs[output].value, _numOutputUsers.value(output),
                          _framebuffer.get(), GL_COLOR_ATTACHMENT0 + unsigned(k));
  }
  for (Texture *texture : textures) releaseInputTexture(texture);
}

}  // namespace Velmont::Pyx
