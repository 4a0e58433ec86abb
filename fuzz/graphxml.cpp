/*
** Fuzzing harness: graph files of the viewport's render graphs.  Each input
** is read three ways: into a renderer's graph (readNodes), as a plug-in
** registered into a copy of the built-in registry (registerNodes, from a
** scratch file holding the input), and, when that registered a factory, as
** an effect created from the scratch file (which may name itself through
** "node" elements).  The harness checks that readNodes returns 0 or a node
** of the graph, that a failed read has a message, that every edge of the
** graph joins live nodes, and that the factory's identifier is what it was
** registered under.
*/
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <pyx/renderer.h>
#include <pyx/shaders/noderegistry.h>
#include <pyx/shaders/xmlgraphreader.h>

#include "fuzz.h"

namespace {

using namespace Velmont::Pyx;

void Quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

NodeRegistry *g_registry = nullptr;
std::string g_path;

void CheckGraph(const Renderer &renderer) {
  const Graph *g = renderer.getGraph();
  for (int i = 0; i < g->numEdgesGlobal(); i++) {
    const int e = g->getEdgeGlobal(i);
    if (!g->isValidEdge(e)) continue;
    if (!g->isValidNode(g->edgeSourceNode(e)) || !g->isValidNode(g->edgeDestNode(e)))
      FuzzFail("an edge joins a node that is not live");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzStartup();
  qInstallMessageHandler(Quiet);
  g_registry = new NodeRegistry;
  g_path = std::string(FuzzScratchFolder()) + "/plugin.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_registry) LLVMFuzzerInitialize(nullptr, nullptr);
  const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
  {
    Renderer renderer;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    XMLGraphReader reader(&renderer, g_registry);
    reader.setDevice(&buffer);
    const int node = reader.readNodes();
    if (node != 0 && !renderer.getGraph()->isValidNode(node)) FuzzFail("readNodes gave no node");
    if (reader.hasError() && reader.errorString().isEmpty()) FuzzFail("an error without a message");
    CheckGraph(renderer);
  }

  FuzzWriteFile(g_path.c_str(), data, size);
  NodeRegistry registry = *g_registry;
  const int before = registry.nodes().size();
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  XMLGraphReader reader(nullptr, &registry);
  reader.setDevice(&buffer);
  reader.registerNodes(QString::fromStdString(g_path));
  for (NodeFactory *factory : registry.nodes()) {
    if (registry.findNode(factory->identifier()) != factory) FuzzFail("a factory under another key");
  }
  if (registry.nodes().size() < before) FuzzFail("registration lost a factory");
  // The factory of this file, when it made one, builds it (and what it names).
  const int end = int(bytes.indexOf(" id=\"")) + 5;
  if (end >= 5) {
    const QString id = QString::fromUtf8(bytes.mid(end, bytes.indexOf('"', end) - end));
    NodeFactory *factory = registry.findNode(id);
    if (factory && factory != g_registry->findNode(id)) {
      Renderer renderer;
      const int node = factory->create(&renderer, Graph::kRootNodeRef);
      if (node != 0 && !renderer.getGraph()->isValidNode(node)) FuzzFail("create gave no node");
      CheckGraph(renderer);
    }
  }
  return 0;
}
