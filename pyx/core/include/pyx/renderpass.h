// Render passes: the interface through which the renderer drives every
// pass, and the helper every concrete pass derives from.
//
// A pass declares named input and output ports whose values are QVariants.
// Per frame the renderer sets every input, resets and sets the output-user
// counts, resets the error code, then calls beginFrame, start, isFinished
// (until true) and endFrame; a non-zero error code left after start ends the
// frame early.  All calls arrive on the thread that renders.
#ifndef PYX_RENDERPASS_H
#define PYX_RENDERPASS_H

#include <QString>
#include <QVariant>
#include <QVector>

#include <pyx/export.h>
#include <pyx/frametimer.h>

namespace Velmont::Pyx {

// The host's per-frame context token.  It holds nothing: the renderer hands
// the host's pointer on, unread, to every pass lifecycle call.
class PYXCORE_EXPORT RenderCallbacks {
 public:
  RenderCallbacks() = default;
  RenderCallbacks(const RenderCallbacks &) = default;
  RenderCallbacks &operator=(const RenderCallbacks &) { return *this; }
};

class PYXCORE_EXPORT RenderPass {
 public:
  RenderPass() = default;
  virtual ~RenderPass();

  // Once before the first frame.
  virtual void setup(RenderCallbacks *cb) = 0;
  // A frame of this pass begins.
  virtual void beginFrame(RenderCallbacks *cb) = 0;
  // The pass's work for this frame; it may complete asynchronously.
  virtual void start(RenderCallbacks *cb) = 0;
  // The pass's frame is complete.
  virtual void endFrame(RenderCallbacks *cb) = 0;
  // Whether the work begun by start is complete; true unless overridden.
  virtual bool isFinished() const;
  // Once after the last frame.
  virtual void teardown(RenderCallbacks *cb) = 0;
  // Drops data tied to the current rendering context; called by the host.
  virtual void teardownContextData(RenderCallbacks *cb) = 0;

  virtual int numInputs() const = 0;
  virtual int numOutputs() const = 0;
  virtual QString inputName(int input) const = 0;
  virtual QString outputName(int output) const = 0;
  // The input's value for this frame.
  virtual void setInput(int input, const QVariant &value) = 0;
  // The value an input takes when nothing feeds it.
  virtual QVariant defaultValue(int input) const = 0;
  virtual void setDefaultValue(int input, const QVariant &value) = 0;
  // The output's current value.
  virtual QVariant output(int output) const = 0;
  // How many passes of this frame consume the output.
  virtual void setNumOutputUsers(int output, int count) = 0;
  virtual void resetNumOutputUsers() = 0;
  // 0 for success, anything else for failure.
  virtual unsigned int errorCode() const = 0;
  virtual void setErrorCode(unsigned int code) = 0;

 protected:
  RenderPass(const RenderPass &) = default;
  RenderPass &operator=(const RenderPass &) = default;
};

// Ready-made ports, defaults, output-user counts, error code and frame
// timer.  A concrete pass declares its ports in its constructor (addInput,
// addOutput: ports declared after the pass joins a renderer are not seen by
// the graph), reads _inputs and writes _outputs during start.  Index
// arguments are not tested against the port counts.  Copyable member by
// member.
class PYXCORE_EXPORT RenderPassHelper : public RenderPass {
 public:
  struct Port {
    QString name;
    QVariant value;
  };

  RenderPassHelper();
  ~RenderPassHelper() override;
  RenderPassHelper(const RenderPassHelper &) = default;
  RenderPassHelper &operator=(const RenderPassHelper &) = default;

  void setup(RenderCallbacks *cb) override;
  // Start the frame timer; record the frame's duration in it.
  void beginFrame(RenderCallbacks *cb) override;
  void start(RenderCallbacks *cb) override;
  void endFrame(RenderCallbacks *cb) override;
  void teardown(RenderCallbacks *cb) override;
  void teardownContextData(RenderCallbacks *cb) override;

  int numInputs() const override;
  int numOutputs() const override;
  QString inputName(int input) const override;
  QString outputName(int output) const override;
  void setInput(int input, const QVariant &value) override;
  QVariant defaultValue(int input) const override;
  void setDefaultValue(int input, const QVariant &value) override;
  QVariant output(int output) const override;
  void setNumOutputUsers(int output, int count) override;
  void resetNumOutputUsers() override;
  unsigned int errorCode() const override;
  void setErrorCode(unsigned int code) override;

  // Declares an input (its value invalid until set) with its default, or an
  // output (value invalid, no users); returns the port's index.
  int addInput(const QString &name, const QVariant &defaultValue);
  int addOutput(const QString &name);
  // The first port of that exact name, -1 when none.
  int findInput(const QString &name) const;
  int findOutput(const QString &name) const;

  // The input's value for the current frame, and the output's user count.
  QVariant inputValue(int input) const;
  int numOutputUsers(int output) const;

  FrameTimer<100> &frameTimer();
  const FrameTimer<100> &frameTimer() const;

 protected:
  QVector<Port> _inputs;
  QVector<QVariant> _defaults;  // parallel to _inputs
  QVector<Port> _outputs;
  QVector<int> _numOutputUsers;  // parallel to _outputs
  FrameTimer<100> _frameTimer;
  unsigned int _errorCode = 0;
};

}  // namespace Velmont::Pyx

#endif
