// The reader of graph files (see pyx/shaders/xmlgraphreader.h).
#include <pyx/shaders/xmlgraphreader.h>

#include <memory>

#include <QHash>
#include <QStringList>

#include <pyx/graph.h>
#include <pyx/renderer.h>
#include <pyx/renderpasses/shaderrenderpass.h>
#include <pyx/shaders/noderegistry.h>

#include "../noderegistry/xmlnodefactory.h"

namespace Velmont::Pyx {

// Turns a graph XML file into nodes of the renderer's graph, or into entries of the registry. Two
// entry points share the stream: readNodes builds groups and render passes under a parent, while
// registerNodes stores functions and a factory for the first group or pass it meets. Shader texts
// pull in registered functions, and groups create nodes through registered factories, so whatever
// a file refers to has to be registered before the reader reaches it. Failures go through
// raiseError, which makes atEnd() true and so ends the enclosing loops; the return values do not
// report them.
XMLGraphReader::XMLGraphReader(Renderer *renderer, NodeRegistry *registry)
    : _renderer(renderer), _registry(registry) {}

XMLGraphReader::~XMLGraphReader() = default;

// Needs no break or return at the call site: once an error is raised atEnd() is true, and the
// caller's loop stops at its next test.
void XMLGraphReader::raiseNotGraphFile() {
  raiseError(tr("The file is not a Tambor graph file."));
}

int XMLGraphReader::readNodes(int parent) {
  if (!_renderer) return 0;
  // Holds the node of the last group or pass read, and stays 0 if the file has only functions. An
  // error does not reset it, so a caller has to look at the error state as well.
  int result = 0;
  while (!atEnd()) {
    readNext();
    if (!isStartElement()) continue;
    const QStringRef element = name();
    if (element == QLatin1String("group")) {
      result = readGroup(parent);
    } else if (element == QLatin1String("render-pass")) {
      result = readRenderPass(parent);
    } else if (element == QLatin1String("function")) {
      readFunction();
    } else {
      raiseNotGraphFile();
    }
  }
  return result;
}

// Builds no nodes and needs no renderer. Functions that stand before the first group or render
// pass are registered on the way; the scan ends at that element, because its attributes are enough
// to make the factory, which keeps the file name for later use.
void XMLGraphReader::registerNodes(const QString &fileName) {
  while (!atEnd()) {
    readNext();
    if (!isStartElement()) continue;
    const QStringRef element = name();
    if (element == QLatin1String("function")) {
      readFunction();
    } else if (element == QLatin1String("group") || element == QLatin1String("render-pass")) {
      if (_registry) {
        const QXmlStreamAttributes a = attributes();
        _registry->registerNode(XMLNodeFactory::make(
            a.value(QLatin1String("id")).toString(), a.value(QLatin1String("name")).toString(),
            a.value(QLatin1String("description")).toString(), fileName, _registry));
      }
      return;
    } else {
      raiseNotGraphFile();
    }
  }
}

// Expects the reader on the start tag and leaves it on the matching end tag. Child elements are
// consumed whole, so the first end tag seen here belongs to the parameter itself.
void XMLGraphReader::readParameter() {
  while (!atEnd()) {
    readNext();
    if (isEndElement()) return;
    if (isStartElement()) readUnknownElement();
  }
}

void XMLGraphReader::readUnknownElement() {
  // Counted rather than recursive: a deeply nested file cannot exhaust the
  // stack.
  int depth = 1;
  while (depth > 0 && !atEnd()) {
    readNext();
    if (isStartElement()) {
      depth++;
    } else if (isEndElement()) {
      depth--;
    }
  }
}

int XMLGraphReader::readRenderPass(int parent) {
  // A copy, since the next readNext() replaces the reader's attributes; the blend reference below
  // also points into it.
  const QXmlStreamAttributes a = attributes();
  const QString passName = a.value(QLatin1String("name")).toString();
  auto pass = std::make_unique<ShaderRenderPass>();
  // Only the exact value "false" changes the setting; a missing or different value leaves the
  // pass's default, and the same goes for blend modes other than the two below.
  if (a.value(QLatin1String("clear")) == QLatin1String("false")) pass->setClear(false);
  const QStringRef blend = a.value(QLatin1String("blend"));
  if (blend == QLatin1String("over")) {
    pass->setBlend(ShaderRenderPass::BlendOver);
  } else if (blend == QLatin1String("add")) {
    pass->setBlend(ShaderRenderPass::BlendAdd);
  }

  while (!atEnd()) {
    readNext();
    // The name is tested because the end tags of inputs and outputs also arrive in this loop;
    // stopping at those would cut the pass short.
    if (isEndElement() && name() == QLatin1String("render-pass")) break;
    if (!isStartElement()) continue;
    const QStringRef element = name();
    if (element == QLatin1String("input")) {
      pass->addInput(attributes().value(QLatin1String("name")).toString(), QVariant());
    } else if (element == QLatin1String("output")) {
      pass->addOutput(attributes().value(QLatin1String("name")).toString());
    } else if (element == QLatin1String("parameter")) {
      readParameter();
    } else if (element == QLatin1String("shader")) {
      readShader(pass.get());
    } else {
      readUnknownElement();
    }
  }
  // release() ends the ownership held here, so the pass is handed over as a raw pointer and is not
  // deleted on return.
  return _renderer->addPass(passName, pass.release(), parent);
}

void XMLGraphReader::readShader(ShaderRenderPass *pass) {
  // Read before the loop, because the attributes of the shader tag are gone after the first
  // readNext().
  const QString type = attributes().value(QLatin1String("type")).toString();
  QString text;
  while (!atEnd()) {
    readNext();
    if (isEndElement() && name() == QLatin1String("shader")) break;
    if (isCharacters()) {
      // Appended, not assigned: the parser may deliver the text in several pieces, and an include
      // in the middle splits it. The function's source lands exactly where the include stood.
      text += this->text();
    } else if (isStartElement()) {
      if (name() == QLatin1String("include")) {
        const QString source = attributes().value(QLatin1String("source")).toString();
        // A null string stands for "not found", so without a registry any include ends in the
        // error below.
        const QString function = _registry ? _registry->findFunction(source) : QString();
        if (function.isNull()) {
          raiseError(tr("Include file '%1' not found.").arg(source));
        } else {
          text += function;
        }
      }
      readNext();
    }
  }
  // The type picks the stage only now, when the text is complete; a type not listed here leaves
  // the pass unchanged. The text follows the version directive directly, so the line break at its
  // own start is what ends that directive.
  if (type == QLatin1String("vertex")) {
    pass->setVertexShaderSource(QStringLiteral("#version 150") + text);
  } else if (type == QLatin1String("fragment")) {
    pass->setFragmentShaderSource(QStringLiteral("#version 150") + text);
  } else if (type == QLatin1String("geometry")) {
    pass->setGeometryShaderSource(QStringLiteral("#version 150") + text);
  } else if (type == QLatin1String("tessellation-control")) {
    // Tessellation stages entered core GLSL with version 400, hence the higher number than for the
    // other stages.
    pass->setTessellationControlShaderSource(QStringLiteral("#version 400") + text);
  } else if (type == QLatin1String("tessellation-evaluation")) {
    pass->setTessellationEvaluationShaderSource(QStringLiteral("#version 400") + text);
  }
}

void XMLGraphReader::readFunction() {
  const QString identifier = attributes().value(QLatin1String("id")).toString();
  // Child elements contribute their text instead of raising an error. The id has to be taken
  // first, as this call moves the reader to the end tag. The text is read even without a registry,
  // so that the stream still advances past the function.
  const QString text = readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
  if (_registry) _registry->registerFunction(identifier, text);
  readNext();
}

// Splits "blur.color" into node "blur" and port "color"; plain "color" gives an empty node, which
// stands for the enclosing group. "a.b.c" returns false and leaves both results untouched.
bool XMLGraphReader::parseConnector(const QString &connector, QString &node,
                                    QString &port) const {
  const QStringList parts = connector.split(QLatin1Char('.'));
  if (parts.size() == 1) {
    node.clear();
    port = parts[0];
    return true;
  }
  if (parts.size() == 2) {
    node = parts[0];
    port = parts[1];
    return true;
  }
  return false;
}

bool XMLGraphReader::checkInput(const QString &node, const QString &input, int parent) {
  return checkPort(node, input, parent, true);
}

bool XMLGraphReader::checkOutput(const QString &node, const QString &output, int parent) {
  return checkPort(node, output, parent, false);
}

bool XMLGraphReader::checkPort(const QString &node, const QString &port, int parent, bool input) {
  const Graph *graph = _renderer->getGraph();
  // An empty node name means the parent itself, so one check serves the ports of the group and
  // those of its children.
  const int subject = node.isEmpty() ? parent : graph->findNode(node, parent);
  if (subject == Graph::kInvalidNodeRef) {
    raiseError(QStringLiteral("Node %1 does not exist").arg(node));
    return false;
  }
  if (input ? graph->findInput(subject, port) >= 0 : graph->findOutput(subject, port) >= 0) {
    return true;
  }
  // The two-argument arg() fills both places in one pass, so a "%2" inside a port name is not
  // replaced in turn.
  raiseError((input ? QStringLiteral("Input %1 does not exist in node %2")
                    : QStringLiteral("Output %1 does not exist in node %2"))
                 .arg(port, node));
  return false;
}

// Works in a single pass over the file: connections are checked against the ports and children
// read so far, so in the file they have to follow what they join.
int XMLGraphReader::readGroup(int parent) {
  Graph *graph = _renderer->getGraph();
  const int group =
      graph->addNode(attributes().value(QLatin1String("name")).toString(), 0, 0, parent);
  // Local child names to their nodes.  A connection whose node part is
  // empty (the group itself) or names no child read so far joins nothing:
  // it must never fall back on the root.
  QHash<QString, int> children;
  auto child = [&children](const QString &name, int *node) {
    if (name.isEmpty()) return false;
    const auto found = children.constFind(name);
    if (found == children.constEnd()) return false;
    *node = *found;
    return true;
  };

  while (!atEnd()) {
    readNext();
    if (!isStartElement()) continue;
    const QStringRef element = name();
    const QXmlStreamAttributes a = attributes();
    if (element == QLatin1String("input")) {
      graph->addInput(group, a.value(QLatin1String("name")).toString(), Graph::kInvalidGroupRef);
    } else if (element == QLatin1String("output")) {
      graph->addOutput(group, a.value(QLatin1String("name")).toString(), Graph::kInvalidGroupRef);
    } else if (element == QLatin1String("parameter")) {
      readParameter();
    } else if (element == QLatin1String("render-pass")) {
      const QString local = a.value(QLatin1String("name")).toString();
      const int node = readRenderPass(group);
      // Only positive results count as nodes. A repeated local name replaces the earlier entry,
      // and later connections reach the newer node.
      if (node > 0) children.insert(local, node);
    } else if (element == QLatin1String("node")) {
      const QString local = a.value(QLatin1String("name")).toString();
      const QString effect = a.value(QLatin1String("pass")).toString();
      NodeFactory *factory = _registry ? _registry->findNode(effect) : nullptr;
      if (!factory) continue;
      // Creating an effect that is already under creation would recurse without end, so the cycle
      // is turned into an error before the factory is called.
      if (XMLNodeFactory::isBeingCreated(effect)) {
        raiseError(tr("Effect '%1' includes itself.").arg(effect));
        continue;
      }
      const int node = factory->create(_renderer, group);
      if (node > 0) children.insert(local, node);
    } else if (element == QLatin1String("connect")) {
      QString source, output, destination, input;
      if (!parseConnector(a.value(QLatin1String("src")).toString(), source, output) ||
          !parseConnector(a.value(QLatin1String("dst")).toString(), destination, input)) {
        continue;
      }
      if (!checkOutput(source, output, group) || !checkInput(destination, input, group)) continue;
      int from = 0, to = 0;
      // The checks above accept an empty node name, but child() does not, so a "connect" that
      // names the group itself passes them and still adds no edge.
      if (child(source, &from) && child(destination, &to)) {
        graph->addEdgeByName(from, output, to, input);
      }
    } else if (element == QLatin1String("connect-down")) {
      const QString groupInput = a.value(QLatin1String("src")).toString();
      QString destination, input;
      if (!parseConnector(a.value(QLatin1String("dst")).toString(), destination, input)) continue;
      // The source is an input of the group, seen from inside it, so both ends are checked as
      // inputs; "connect-up" likewise checks two outputs.
      if (!checkInput(QString(), groupInput, group) || !checkInput(destination, input, group)) {
        continue;
      }
      int to = 0;
      if (child(destination, &to)) graph->addDownEdgeByName(groupInput, to, input);
    } else if (element == QLatin1String("connect-up")) {
      QString source, output;
      const QString groupOutput = a.value(QLatin1String("dst")).toString();
      if (!parseConnector(a.value(QLatin1String("src")).toString(), source, output)) continue;
      if (!checkOutput(source, output, group) || !checkOutput(QString(), groupOutput, group)) {
        continue;
      }
      int from = 0;
      if (child(source, &from)) graph->addUpEdgeByName(groupOutput, from, output);
    } else if (element == QLatin1String("connect-down-by-name")) {
      int node = 0;
      if (child(a.value(QLatin1String("node")).toString(), &node)) graph->connectDownByName(node);
    } else if (element == QLatin1String("connect-up-by-name")) {
      int node = 0;
      if (child(a.value(QLatin1String("node")).toString(), &node)) graph->connectUpByName(node);
    } else {
      // Skips the whole subtree, nested groups included, so that an input inside it is not taken
      // for one of this group.
      readUnknownElement();
    }
  }
  // Comes after the loop, when the group's ports and its explicit connections are in place.
  graph->connectDownByName(group);
  graph->connectUpByName(group);
  return group;
}

}  // namespace Velmont::Pyx
