// The render-pass interface and the pass helper (see pyx/renderpass.h).
#include <pyx/renderpass.h>

namespace Velmont::Pyx {

RenderPass::~RenderPass() = default;

// The renderer polls this after start() and sleeps between polls. With this default a pass counts
// as done once start() returns; a pass that works on in the background must override it.
bool RenderPass::isFinished() const { return true; }

RenderPassHelper::RenderPassHelper() = default;
RenderPassHelper::~RenderPassHelper() = default;

void RenderPassHelper::setup(RenderCallbacks *) {}
// Pairs with endFrame(), which closes the measurement. An override that still wants the pass timed
// has to call both.
void RenderPassHelper::beginFrame(RenderCallbacks *) { _frameTimer.beginFrame(); }
void RenderPassHelper::start(RenderCallbacks *) {}
void RenderPassHelper::endFrame(RenderCallbacks *) { _frameTimer.endFrame(); }
void RenderPassHelper::teardown(RenderCallbacks *) {}
void RenderPassHelper::teardownContextData(RenderCallbacks *) {}

int RenderPassHelper::numInputs() const { return _inputs.size(); }
int RenderPassHelper::numOutputs() const { return _outputs.size(); }
QString RenderPassHelper::inputName(int input) const { return _inputs[input].name; }
QString RenderPassHelper::outputName(int output) const { return _outputs[output].name; }
// Overwrites only the current value; the default lives in _defaults and survives, so the renderer
// can feed it again in a later frame.
void RenderPassHelper::setInput(int input, const QVariant &value) { _inputs[input].value = value; }
QVariant RenderPassHelper::defaultValue(int input) const { return _defaults[input]; }
void RenderPassHelper::setDefaultValue(int input, const QVariant &value) {
  _defaults[input] = value;
}
QVariant RenderPassHelper::output(int output) const { return _outputs[output].value; }
void RenderPassHelper::setNumOutputUsers(int output, int count) {
  _numOutputUsers[output] = count;
}
// Zeroes the counts but keeps one entry per output. The renderer then sets only counts above zero,
// so without this reset an output that lost its users would keep an old count.
void RenderPassHelper::resetNumOutputUsers() { _numOutputUsers.fill(0); }
unsigned int RenderPassHelper::errorCode() const { return _errorCode; }
// The renderer sets 0 before a run and takes any other value after endFrame() as failure, which
// stops the remaining passes of that frame.
void RenderPassHelper::setErrorCode(unsigned int code) { _errorCode = code; }

// _inputs and _defaults grow together, so one index serves both. The value starts as an invalid
// QVariant, and inputValue() does not fall back to the default: that arrives only through
// setInput().
int RenderPassHelper::addInput(const QString &name, const QVariant &defaultValue) {
  _inputs.append(Port{name, QVariant()});
  _defaults.append(defaultValue);
  return _inputs.size() - 1;
}

int RenderPassHelper::addOutput(const QString &name) {
  _outputs.append(Port{name, QVariant()});
  // Keeps the user counts parallel to _outputs; setNumOutputUsers() indexes them without a check.
  _numOutputUsers.append(0);
  return _outputs.size() - 1;
}

namespace {

// The match is exact; with duplicate names the lowest index wins, and -1 means no match.
int findPort(const QVector<RenderPassHelper::Port> &ports, const QString &name) {
  for (int i = 0; i < ports.size(); i++)
    if (ports[i].name == name) return i;
  return -1;
}

}  // namespace

int RenderPassHelper::findInput(const QString &name) const { return findPort(_inputs, name); }
int RenderPassHelper::findOutput(const QString &name) const { return findPort(_outputs, name); }

QVariant RenderPassHelper::inputValue(int input) const { return _inputs[input].value; }
int RenderPassHelper::numOutputUsers(int output) const { return _numOutputUsers[output]; }

FrameTimer<100> &RenderPassHelper::frameTimer() { return _frameTimer; }
const FrameTimer<100> &RenderPassHelper::frameTimer() const { return _frameTimer; }

}  // namespace Velmont::Pyx
