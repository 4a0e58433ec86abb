// Camera jitter and temporal accumulation (see pyx/renderpasses/temporal.h).
#include <pyx/renderpasses/temporal.h>

#include <cstdlib>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

namespace {

// Frames of random jitter after the view last changed (mode 1).
constexpr int kJitterFrames = 30;

// Writes the new frame; the previous one reaches the result through the
// blend constant, so u_prevFrame is declared for the binding only.
const char kAccumulateFragmentShader[] =
    "#version 150\n"
    "uniform sampler2D u_newFrame;\n"
    "uniform sampler2D u_prevFrame;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  out_FragColor = texture(u_newFrame, vo_TexCoord);\n"
    "}\n";

// The port's value for this frame (the renderer puts the default on an
// input nothing feeds).
QVariant portValue(const RenderPassHelper &pass, int input) { return pass.inputValue(input); }

// A value with no bool conversion, an invalid QVariant among them, reads as false whatever default
// the input was declared with.
bool readBool(const RenderPassHelper &pass, int input) {
  const QVariant value = portValue(pass, input);
  return value.canConvert<bool>() ? value.toBool() : false;
}

// A random offset in [-0.5, 0.5] from the process-wide rand() sequence.
float randomOffset() { return float(double(std::rand()) / double(RAND_MAX) - 0.5); }

}  // namespace

// --- CameraJitterPass --------------------------------------------------------

CameraJitterPass::CameraJitterPass() {
  // The order of these calls fixes the port numbers: start() reads its inputs by position, 0 to 4,
  // and writes the outputs as 0 and 1.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kDirty), QVariant(true));
  addInput(QString::fromLatin1(Ports::kIntJitterMode), QVariant(2));
  addOutput(QString::fromLatin1(Ports::kProjectionMatrix));
  addOutput(QString::fromLatin1(Ports::kIntJitterIndex));
  // The two offsets, in pixels, are opposite, so a pair of mode 2 frames has no net shift.
  _offsets = {{0.25f, -0.25f}, {-0.25f, 0.25f}};
}

CameraJitterPass::~CameraJitterPass() = default;

// Chooses a subpixel offset by mode: 0 gives none, 1 random ones until the view has settled, 2 the
// fixed pair in turn, and other values random ones on each call.
void CameraJitterPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(portValue(*this, 0)));
  const QMatrix4x4 projection = readMatrix(portValue(*this, 1));
  const QMatrix4x4 camera = readMatrix(portValue(*this, 2));
  const bool dirty = readBool(*this, 3);
  const QVariant modeValue = portValue(*this, 4);
  const int mode = modeValue.canConvert<int>() ? modeValue.toInt() : 0;

  // The comparison uses the incoming projection, not the shifted output, so the pass's own jitter
  // never counts as a change.
  const bool changed = dirty || projection != _lastProjection || camera != _lastCamera ||
                       size.width() != _lastWidth || size.height() != _lastHeight;
  if (changed) {
    _lastProjection = projection;
    _lastCamera = camera;
    _lastWidth = size.width();
    _lastHeight = size.height();
    _countdown = kJitterFrames;
  }
  // The changed frame itself leaves 29 here, and the next 29 unchanged frames count down to 0.
  // Mode 1 therefore jitters 30 frames and stops when the count reaches -1.
  _countdown--;

  float x = 0.0f, y = 0.0f;
  if (mode == 0 || (mode == 1 && !changed && _countdown < 0)) {
    _jitterIndex = -1;
  } else if (mode == 2) {
    // An index of -1 left by another mode becomes 0, so the alternation starts with the first
    // offset; after that it runs 1, 0, 1.
    _jitterIndex = (_jitterIndex + 1) % 2;
    x = _offsets[size_t(_jitterIndex)].first;
    y = _offsets[size_t(_jitterIndex)].second;
  } else {
    // y takes the first number of the rand() sequence and x the second; swapping the lines changes
    // the pattern for a given seed.
    y = randomOffset();
    x = randomOffset();
    _jitterIndex = -1;
  }

  // Without a size there are no pixels to shift by.
  QMatrix4x4 shift;
  if (size.width() > 0 && size.height() > 0) {
    // Normalised device coordinates span 2 units, so a pixel is 2 / width: an offset of 0.25 at
    // width 800 shifts by 0.000625.
    shift.translate(2.0f * x / float(size.width()), 2.0f * y / float(size.height()), 0.0f);
  }
  // Multiplying from the left applies the shift after the projection, so after the perspective
  // divide it is the same at every depth.
  _outputs[0].value = QVariant(shift * projection);
  _outputs[1].value = QVariant(_jitterIndex);
}

// --- TemporalAARenderPass ----------------------------------------------------

TemporalAARenderPass::TemporalAARenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kDirty), QVariant(true));
  addInput(QString::fromLatin1(Ports::kViewportScale), QVariant(1.0f));
  addInput(QString::fromLatin1(Ports::kViewportScaleEnable), QVariant(true));
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

// Detaches the accumulation texture before giving back the pass's one reference to it. The detach
// is a GL operation, so the context must be current.
TemporalAARenderPass::~TemporalAARenderPass() {
  if (_framebuffer && _accumulation) {
    AutoBinder framebufferBound(_framebuffer.get());
    _framebuffer->detach(GL_COLOR_ATTACHMENT0);
  }
  if (_accumulation) TextureManager::Instance().releaseTempTextureRef(_accumulation, 1);
}

Texture *TemporalAARenderPass::accumulation() const { return _accumulation; }

// Passes the frame straight through while the scene is dirty, and otherwise averages successive
// frames into a texture that the pass keeps between calls.
void TemporalAARenderPass::start(RenderCallbacks *) {
  const QSize viewport = viewportSize(readRect(portValue(*this, 0)));
  Texture *frame = readTexture(portValue(*this, 1));
  const QMatrix4x4 projection = readMatrix(portValue(*this, 2));
  const QMatrix4x4 camera = readMatrix(portValue(*this, 3));
  const bool dirty = readBool(*this, 4);
  const QVariant scaleValue = portValue(*this, 5);
  // An unreadable scale becomes 0, which the check below turns into 1, so the divisions by scale
  // cannot divide by zero.
  float scale = scaleValue.canConvert<float>() ? scaleValue.toFloat() : 0.0f;
  if (!readBool(*this, 6)) scale = 1.0f;
  // A scale of 0 or below has no output size of its own.
  if (!(scale > 0.0f)) scale = 1.0f;

  TextureManager &manager = TextureManager::Instance();
  if (dirty) {
    _outputs[0].value = textureVariant(frame);
    // One reference is added per consumer before the input is released, so the frame stays held
    // for them.
    if (frame && _numOutputUsers[0] > 0) manager.addTempTextureRef(frame, _numOutputUsers[0]);
    // With the count at 0 the next blended frame gets k = 0 and overwrites what was accumulated
    // before the dirty frame.
    _blendedFrames = 0;
    releaseInputTexture(frame);
    return;
  }

  // The division truncates: a width of 1001 at scale 2 gives 500.
  const int width = int(float(viewport.width()) / scale);
  const int height = int(float(viewport.height()) / scale);
  const bool resized = width != _lastWidth || height != _lastHeight;
  const bool restart = resized || projection != _lastProjection || camera != _lastCamera;
  _lastWidth = width;
  _lastHeight = height;
  _lastProjection = projection;
  _lastCamera = camera;

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  if (!_accumulation || resized) {
    if (_accumulation) {
      // The framebuffer must let go of the old texture before the manager gets it back, or later
      // draws could still reach it.
      _framebuffer->detach(GL_COLOR_ATTACHMENT0);
      manager.releaseTempTextureRef(_accumulation, 1);
    }
    _accumulation = manager.tempTexture(TextureFormat::RGBA, width, height, -1);
    _framebuffer->attach(_accumulation, GL_COLOR_ATTACHMENT0, 0);
    _framebuffer->setDrawBuffers();
  }

  if (!_program) {
    _program = buildQuadProgram(QString::fromLatin1(kAccumulateFragmentShader));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  glViewport(0, 0, width, height);
  if (frame) {
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    bool blending = false;
    if (restart) {
      glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      glDisable(GL_BLEND);
      _blendedFrames = 0;
    } else {
      // accumulation = new x (1 - k) + accumulation x k: the running mean.
      const float k = float(_blendedFrames) / float(_blendedFrames + 1);
      _blendedFrames++;
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_ONE_MINUS_CONSTANT_COLOR, GL_CONSTANT_COLOR);
      glBlendColor(k, k, k, k);
      blending = true;
    }
    {
      AutoBinder programBound(_program.get());
      AutoBinder quadBound(_quad.data());
      AutoBinder frameBound(frame);
      _program->setUniform(QStringLiteral("u_newFrame"), QVariant(frame->unit()));
      _quad->draw();
    }
    glDepthMask(GL_TRUE);
    if (blending) glDisable(GL_BLEND);
  } else {
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  _outputs[0].value = textureVariant(_accumulation);
  // These references are for the consumers alone; the pass keeps its own, so the texture outlives
  // their releases and can be blended into on the next call.
  if (_numOutputUsers[0] > 0) manager.addTempTextureRef(_accumulation, _numOutputUsers[0]);
  releaseInputTexture(frame);
}

}  // namespace Velmont::Pyx
