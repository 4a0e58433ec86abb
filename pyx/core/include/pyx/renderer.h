// The renderer: render passes bound to the nodes of a render graph, named
// parameters fed into the graph and named outputs taken out of it, run every
// frame in dependency order.
//
// Parameter i is input i of the graph's root node, renderer output i is
// output i of the root; a pass's node holds the pass index as its value.
// Each render() finds the nodes that produce the renderer outputs (and the
// target node, when set), runs the passes they need, each after the passes
// that feed it, feeds every pass input from a parameter, an upstream output
// or the input's default, and stops the frame at the first pass that
// reports an error.  Every call happens on the caller's thread; waiting for
// an asynchronous pass blocks it in steps of 100 microseconds.
#ifndef PYX_RENDERER_H
#define PYX_RENDERER_H

#include <memory>

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <pyx/export.h>
#include <pyx/frametimer.h>
#include <pyx/graph.h>
#include <pyx/renderpass.h>

namespace Velmont::Pyx {

class PYXCORE_EXPORT Renderer {
 public:
  // No passes, parameters or outputs; a graph holding only the root; no
  // target.
  Renderer();
  // Deletes every pass.
  virtual ~Renderer();
  Renderer(const Renderer &) = delete;
  Renderer &operator=(const Renderer &) = delete;

  // Once before the first frame: setup() of every pass, in the order added.
  virtual void setup(RenderCallbacks *cb);
  // One frame; false when a pass finished with a non-zero error code (the
  // passes after it did not run).  The renderer outputs take the values
  // their producing passes hold.
  virtual bool render(RenderCallbacks *cb);
  // Once after the last frame: teardown() of every pass.
  virtual void teardown(RenderCallbacks *cb);

  // Takes ownership of pass and places it on a new child node of parent (a
  // group, or kRootNodeRef) with the pass's ports and their names; returns
  // the node, or -1 (nothing taken) for a null pass.
  int addPass(const QString &name, RenderPass *pass, int parent = Graph::kRootNodeRef);
  // A group node holding no pass.
  int addGroup(const QString &name, int numInputs, int numOutputs,
               int parent = Graph::kRootNodeRef);
  // A parameter (a root input) with its first value; returns its index.
  int addParameter(const QString &name, const QVariant &value);
  // A renderer output (a root output), invalid until a frame gives it a
  // value; returns its index.
  int addOutput(const QString &name);
  // A node rendered in every frame besides those the outputs need; -1 for
  // none.  Set it again after Graph::purge.
  void setTarget(int node);
  Graph *getGraph();
  const Graph *getGraph() const;

  // Lookups, -1 when nothing matches; findPass sees top-level nodes only.
  int findParameter(const QString &name) const;
  int findOutput(const QString &name) const;
  int findPass(const QString &name) const;

  // Indices are not tested: callers pass i below numParameters() or
  // numOutputs().
  int numParameters() const;
  int numOutputs() const;
  QVariant parameterValue(int i) const;
  void setParameter(int i, const QVariant &value);
  QMetaType::Type parameterType(int i) const;
  QVariant output(int i) const;
  QMetaType::Type outputType(int i) const;

  // The pass bound to node; null for a node that is not live or holds no
  // pass (a group, the root).
  RenderPass *renderPass(int node) const;
  // The enabled flag of the node's pass (false for a node without one;
  // setting it there does nothing).  A disabled pass does not run, while
  // the passes upstream of it still do; its consumers take their defaults.
  bool enabled(int node) const;
  void setEnabled(int node, bool flag);
  // The number of passes run by the most recent render().
  int getNumPasses() const;

  FrameTimer<100> &frameTimer();
  const FrameTimer<100> &frameTimer() const;

 protected:
  // Start the renderer's frame timer; record the frame in it.
  virtual void beginFrame(RenderCallbacks *cb);
  virtual void endFrame(RenderCallbacks *cb);

 private:
  struct Private;
  std::unique_ptr<Private> _d;
  FrameTimer<100> _frameTimer;
};

}  // namespace Velmont::Pyx

#endif
