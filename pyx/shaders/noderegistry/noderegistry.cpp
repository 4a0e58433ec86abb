// The node registry and the factories of graph files (see
// pyx/shaders/noderegistry.h).
#include <pyx/shaders/noderegistry.h>

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtDebug>

#include <pyx/renderer.h>
#include <pyx/shaders/xmlgraphreader.h>

#include "xmlnodefactory.h"

namespace Velmont::Pyx {

namespace {

// Every factory made from a graph file, kept until the process ends.
std::vector<std::unique_ptr<XMLNodeFactory>> &madeFactories() {
  // A static inside the function is built on the first call, so a registry constructed during the
  // static initialisation of another source file already finds a usable list. Growth of the vector
  // moves the owning pointers and not the factories, so raw pointers handed out earlier stay
  // valid.
  static std::vector<std::unique_ptr<XMLNodeFactory>> factories;
  return factories;
}

// The identifiers of the effects whose create is running.
QSet<QString> &effectsBeingCreated() {
  // One set serves the whole process, so two factories with the same identifier count as the same
  // effect, even when they come from different registries.
  static QSet<QString> identifiers;
  return identifiers;
}

// Marks an effect as being created for a scope.
class CreationMark {
 public:
  // The set holds an identifier once, so a nested mark of the same identifier would clear it when
  // the inner scope ends. create() tests isBeingCreated() before it marks, which keeps marks of
  // one effect from nesting.
  explicit CreationMark(const QString &identifier) : _identifier(identifier) {
    effectsBeingCreated().insert(identifier);
  }
  ~CreationMark() { effectsBeingCreated().remove(_identifier); }
  CreationMark(const CreationMark &) = delete;
  CreationMark &operator=(const CreationMark &) = delete;

 private:
  QString _identifier;
};

}  // namespace

QString graphReadError(qint64 line, const QString &message) {
  // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the message is
  // left as it is.
  return QStringLiteral("Can't read the graph XML: An error occurred\nLine %1: %2")
      .arg(QString::number(line), message);
}

// --- NodeFactory -------------------------------------------------------------

NodeFactory::NodeFactory(const QString &identifier, const QString &displayName,
                         const QString &description)
    : _identifier(identifier), _displayName(displayName), _description(description) {}

NodeFactory::~NodeFactory() = default;

// --- XMLNodeFactory ------------------------------------------------------------

XMLNodeFactory::XMLNodeFactory(const QString &identifier, const QString &displayName,
                               const QString &description, const QString &fileName,
                               NodeRegistry *registry)
    : NodeFactory(identifier, displayName, description), _fileName(fileName), _registry(registry) {}

XMLNodeFactory::~XMLNodeFactory() = default;

XMLNodeFactory *XMLNodeFactory::make(const QString &identifier, const QString &displayName,
                                     const QString &description, const QString &fileName,
                                     NodeRegistry *registry) {
  // The constructor is private, which rules out std::make_unique; this member function may call
  // new itself.
  madeFactories().emplace_back(
      new XMLNodeFactory(identifier, displayName, description, fileName, registry));
  return madeFactories().back().get();
}

bool XMLNodeFactory::isBeingCreated(const QString &identifier) {
  return effectsBeingCreated().contains(identifier);
}

int XMLNodeFactory::create(Renderer *renderer, int parent) {
  if (isBeingCreated(_identifier)) return 0;
  QFile file(_fileName);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  // Set before the read, because readNodes() can come back to create() for the effects inside this
  // file. If A holds B and B holds A, the set is {A, B} when A is asked for again, and that inner
  // call returns 0. The mark lasts until this function returns.
  CreationMark mark(_identifier);
  // The registry pointer is used on every create and not just when the factory is made, so that
  // registry must still exist at this point.
  XMLGraphReader reader(renderer, _registry);
  reader.setDevice(&file);
  const int node = reader.readNodes(parent);
  file.close();
  if (reader.hasError()) {
    const QByteArray text = graphReadError(reader.lineNumber(), reader.errorString()).toLocal8Bit();
    fprintf(stderr, "%s\n", text.constData());
    fflush(stderr);
  }
  // An error does not reset the result: the caller gets whatever node readNodes() returned, even
  // after a failed read.
  return node;
}

// --- NodeRegistry --------------------------------------------------------------

NodeRegistry::NodeRegistry() {
  scanForPlugins(QStringLiteral(":/Functions"));
  scanForPlugins(QStringLiteral(":/Nodes"));
}

NodeRegistry::~NodeRegistry() = default;

void NodeRegistry::registerNode(NodeFactory *factory) {
  if (factory) _nodes.insert(factory->identifier(), factory);
}

NodeFactory *NodeRegistry::findNode(const QString &identifier) const {
  return _nodes.value(identifier, nullptr);
}

void NodeRegistry::registerFunction(const QString &identifier, const QString &source) {
  // An empty text is a known function all the same: keep it non-null.
  _functions.insert(identifier, source.isNull() ? QStringLiteral("") : source);
}

QString NodeRegistry::findFunction(const QString &identifier) const {
  // The default value is a null QString, while registerFunction() stores non-null text only.
  // isNull() therefore tells an unknown identifier from a function with an empty text.
  return _functions.value(identifier);
}

QList<NodeFactory *> NodeRegistry::nodes() const { return _nodes.values(); }

void NodeRegistry::scanForPlugins(const QString &path) {
  QDir dir(path);
  QFileInfoList entries = dir.entryInfoList(QStringList{QStringLiteral("*.xml")},
                                            QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                            QDir::NoSort);
  // The order decides which file wins, since a later registration replaces an earlier one: with
  // the same identifier in "A.xml" and "b.xml", the one in "b.xml" stays. Names that differ just
  // in letter case compare equal and keep the order of the listing.
  std::stable_sort(entries.begin(), entries.end(), [](const QFileInfo &a, const QFileInfo &b) {
    return a.fileName().toLower() < b.fileName().toLower();
  });
  for (const QFileInfo &entry : entries) {
    qDebug(" - Scanning plugin %s", entry.fileName().toLocal8Bit().constData());
    XMLGraphReader reader(nullptr, this);
    QFile file(entry.filePath());
    // Folders are listed too, so a folder called "x.xml" is announced above and then dropped here
    // because it does not open.
    if (!file.open(QIODevice::ReadOnly)) continue;
    reader.setDevice(&file);
    // The path keeps the form the caller gave. A relative one is resolved again when a factory
    // reopens the file, against the working directory of that moment.
    reader.registerNodes(entry.filePath());
    file.close();
    if (reader.hasError()) {
      // Without noquote() the stream would put the report in quotes and print its line break as an
      // escape.
      qDebug().noquote() << graphReadError(reader.lineNumber(), reader.errorString());
    }
  }
}

}  // namespace Velmont::Pyx
