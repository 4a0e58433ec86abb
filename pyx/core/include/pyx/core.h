// The core library's free functions: the Graphviz dump of a render graph,
// the running program's path and the folder of the family's resource files.
//
// The two path caches are process-wide and unlocked: they are used from one
// thread at a time.
#ifndef PYX_CORE_H
#define PYX_CORE_H

#include <QString>

#include <pyx/export.h>

namespace Velmont::Pyx {

class Graph;

// Prints the top level of graph as a Graphviz digraph, one debug message a
// line: its top-level nodes, then one edge per pair of nodes joined by any
// number of edges.  Nodes inside groups are not printed.  graph must not be
// null.
PYXCORE_EXPORT void dumpAsGraphviz(const Graph *graph);

// The full path of the running program's executable file (/proc/self/exe),
// cached once found; empty, and reported, when it cannot be read.
PYXCORE_EXPORT QString executablePath();

// The resource folder: the one setResourcesPath() gave, else the canonical
// folder of the executable followed by "/Resources".
PYXCORE_EXPORT QString resourcesPath();
// Sets the resource folder; the empty path brings the default back.
PYXCORE_EXPORT void setResourcesPath(const QString &path);

}  // namespace Velmont::Pyx

#endif
