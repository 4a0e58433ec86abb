// XMLGraphReader: reads graph files, the XML documents that define one
// render pass, one group of passes and effect instances, or a function (a
// piece of GLSL), into the nodes, ports and edges of a Renderer's graph.
//
// Top-level elements: "render-pass" (a ShaderRenderPass with its "input",
// "output", "parameter" and "shader" children; attributes name, id,
// description, clear="false", blend="over"|"add"), "group" (inputs,
// outputs, parameters, render passes, "node" instances of registered
// effects and the connection elements "connect", "connect-down",
// "connect-up", "connect-down-by-name", "connect-up-by-name") and
// "function" (GLSL text registered under its id).  A connector is
// "node.port" or "port" (the group itself); more dots make it invalid and
// its element is ignored.  Connection elements apply in document order, to
// children read before them.
//
// Errors are raised on the stream (QXmlStreamReader::raiseError), which
// ends the reading: "The file is not a Tambor graph file.", "Include file
// '%1' not found.", "Node %1 does not exist", "Input %1 does not exist in
// node %2", "Output %1 does not exist in node %2", and "Effect '%1'
// includes itself." for an effect that would be created inside itself.
// What was built before an error stays.  Reading makes no GL calls.  The
// default limit of entity expansion of the stream stays in force.
#ifndef PYX_SHADERS_XMLGRAPHREADER_H
#define PYX_SHADERS_XMLGRAPHREADER_H

#include <QCoreApplication>
#include <QString>
#include <QXmlStreamReader>

#include <pyx/graph.h>
#include <pyx/shaders/export.h>

namespace Velmont::Pyx {

class NodeRegistry;
class Renderer;
class ShaderRenderPass;

class PYXSHADERS_EXPORT XMLGraphReader : public QXmlStreamReader {
  Q_DECLARE_TR_FUNCTIONS(XMLGraphReader)

 public:
  // Either may be null when the mode does not need it: registration needs
  // no renderer; without a registry includes and nodes find nothing and
  // functions are dropped.
  XMLGraphReader(Renderer *renderer, NodeRegistry *registry);
  virtual ~XMLGraphReader();
  XMLGraphReader(const XMLGraphReader &) = delete;
  XMLGraphReader &operator=(const XMLGraphReader &) = delete;

  // Reads the whole document from the device into the renderer's graph,
  // top-level elements under parent.  Returns the node of the last
  // top-level group or render pass read, 0 when none (or without a
  // renderer).  Check hasError() afterwards.
  int readNodes(int parent = Graph::kRootNodeRef);
  // Registers what the document offers: its functions, and for its
  // top-level render pass or group a factory (identifier = id, display
  // name = name) that reads fileName again on each create; reading stops
  // at that element.
  void registerNodes(const QString &fileName);

 protected:
  // On the start of a "parameter" element: skips to its end.  An override
  // must leave the reader on that end element.
  virtual void readParameter();
  // Skips the current element with everything inside it.
  virtual void readUnknownElement();

 private:
  int readRenderPass(int parent);
  int readGroup(int parent);
  void readShader(ShaderRenderPass *pass);
  void readFunction();
  bool parseConnector(const QString &connector, QString &node, QString &port) const;
  bool checkInput(const QString &node, const QString &input, int parent);
  bool checkOutput(const QString &node, const QString &output, int parent);
  // Either check; raises the error that fits when it fails.
  bool checkPort(const QString &node, const QString &port, int parent, bool input);
  void raiseNotGraphFile();

  Renderer *_renderer;
  NodeRegistry *_registry;
};

}  // namespace Velmont::Pyx

#endif
