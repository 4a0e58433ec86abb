// The Graphviz dump, the executable path and the resource folder (see
// pyx/core.h).
#include <pyx/core.h>

#include <limits.h>
#include <unistd.h>

#include <vector>

#include <QFile>
#include <QFileInfo>

#include <pyx/graph.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Both paths are filled on demand, and empty means not yet determined.
QString g_executablePath;
QString g_resourcesPath;

}  // namespace

// Shows only the direct children of the root, so a group appears as a single node and its contents
// are left out. Only output ports are followed, so edges leaving the root's own inputs do not
// appear.
void dumpAsGraphviz(const Graph *graph) {
  const int root = Graph::kRootNodeRef;
  auto line = [](const QString &text) { qDebug("%s", text.toLocal8Bit().constData()); };
  auto quoted = [graph](int node) {
    return QLatin1Char('"') + graph->nodeName(node) + QLatin1Char('"');
  };
  line(QStringLiteral("digraph \"Pyx\" {"));
  line(QStringLiteral("  rankdir=LR;"));
  line(QStringLiteral(" "));
  line(QStringLiteral("  // Nodes"));
  const int n = graph->numNodes(root);
  for (int i = 0; i < n; i++) line(QStringLiteral("  ") + quoted(graph->getNode(i, root)) + ';');
  line(QStringLiteral(" "));
  line(QStringLiteral("  // Edges"));
  std::vector<int> printed;
  for (int i = 0; i < n; i++) {
    const int src = graph->getNode(i, root);
    // Reset for each source, so parallel edges collapse: two outputs of A feeding B print one "A"
    // -> "B" line.
    printed.clear();
    for (int o = 0; o < graph->numOutputs(src); o++) {
      for (int e = 0; e < graph->numOutputDestinations(src, o); e++) {
        // The destination can be the root itself, when a child feeds one of the root's outputs.
        const int dst = graph->edgeDestNode(graph->outputDestination(src, o, e));
        bool seen = false;
        for (int p : printed) seen = seen || p == dst;
        if (seen) continue;
        printed.push_back(dst);
        line(QStringLiteral("  ") + quoted(src) + QStringLiteral(" -> ") + quoted(dst) + ';');
      }
    }
  }
  line(QStringLiteral("}"));
}

QString executablePath() {
  if (!g_executablePath.isEmpty()) return g_executablePath;
  char buffer[PATH_MAX + 1];
  // readlink() writes no terminating zero, so the returned length is what delimits the path below.
  const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  // A failure is reported but not cached, so the next call tries again.
  if (n <= 0) {
    pyxReport(QtCriticalMsg, __FILE__, __LINE__, QStringLiteral("Could not obtain executablePath"));
    return QString();
  }
  g_executablePath = QFile::decodeName(QByteArray(buffer, int(n)));
  return g_executablePath;
}

QString resourcesPath() {
  // Symbolic links in the executable's path are resolved first: /opt/app/bin/tool gives
  // /opt/app/bin/Resources. The result is kept until setResourcesPath() replaces it.
  if (g_resourcesPath.isEmpty())
    g_resourcesPath = QFileInfo(executablePath()).canonicalPath() + QStringLiteral("/Resources");
  return g_resourcesPath;
}

// Setting an empty path brings the default back, as resourcesPath() then computes it again.
void setResourcesPath(const QString &path) {
  g_resourcesPath = path;
}

}  // namespace Velmont::Pyx
