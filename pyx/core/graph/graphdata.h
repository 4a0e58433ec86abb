// Private data of the render graph, shared by the units of graph/.
#ifndef PYX_GRAPH_GRAPHDATA_H
#define PYX_GRAPH_GRAPHDATA_H

#include <QString>
#include <QVector>

#include <pyx/graph.h>

namespace Velmont::Pyx {

// One record for inputs and outputs.  source: the edge feeding the port or
// -1 (an output has one only when it is a group output fed by an up edge).
// destinations: the edges leaving the port, in order of addition.
struct GraphPort {
  QString name;
  int source = -1;
  QVector<int> destinations;
  int group = Graph::kInvalidGroupRef;
};

struct GraphNode {
  QString name;
  int parent = -1;
  int value = -1;
  QVector<GraphPort> inputs;
  QVector<GraphPort> outputs;
  QVector<QString> inputGroups;
  QVector<QString> outputGroups;
  QVector<int> children;
  bool removed = false;
};

// srcIndex names an output of srcNode for regular and up edges and an
// input (the group's) for down edges; dstIndex names an input of dstNode
// for regular and down edges and an output (the group's) for up edges.
struct GraphEdge {
  int srcNode = -1;
  int srcIndex = -1;
  int dstNode = -1;
  int dstIndex = -1;
  bool removed = false;
};

struct Graph::Private {
  QVector<GraphNode> nodes;  // index = global node index
  QVector<GraphEdge> edges;  // index = global edge index

  // Kind tests on the edge's ends, whether or not it is removed.
  bool regular(const GraphEdge &e) const {
    return nodes[e.srcNode].parent == nodes[e.dstNode].parent;
  }
  bool down(const GraphEdge &e) const { return nodes[e.dstNode].parent == e.srcNode; }
  bool up(const GraphEdge &e) const { return nodes[e.srcNode].parent == e.dstNode; }
  bool liveEdge(int edge) const {
    return edge >= 0 && edge < edges.size() && !edges[edge].removed;
  }
  bool isRegular(int edge) const { return liveEdge(edge) && regular(edges[edge]); }
  bool isDown(int edge) const { return liveEdge(edge) && down(edges[edge]); }
  bool isUp(int edge) const { return liveEdge(edge) && up(edges[edge]); }
  const GraphPort &input(int node, int i) const { return nodes[node].inputs[i]; }
  const GraphPort &output(int node, int o) const { return nodes[node].outputs[o]; }
};

inline const Graph::Private &Graph::cd() const { return *_d; }

}  // namespace Velmont::Pyx

#endif
