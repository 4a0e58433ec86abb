// NodeRegistry and NodeFactory: effects and GLSL functions by identifier.
//
// A node factory builds an effect's nodes in a Renderer's graph under a
// given parent and returns the effect's top node.  The registry keeps
// factories and functions in two maps ordered by identifier (UTF-16 code
// units); a later registration under an identifier replaces the earlier
// one.  Construction registers the built-in effect library (":/Functions",
// then ":/Nodes"); scanForPlugins adds a folder of graph files.  Copies of
// a registry share their maps (implicit sharing).  The registry never
// deletes a factory; the factories it makes from graph files live until
// the process ends.  One thread, the renderer's, uses all of this.
#ifndef PYX_SHADERS_NODEREGISTRY_H
#define PYX_SHADERS_NODEREGISTRY_H

#include <QList>
#include <QMap>
#include <QString>

#include <pyx/shaders/export.h>

namespace Velmont::Pyx {

class Renderer;

class PYXSHADERS_EXPORT NodeFactory {
 public:
  NodeFactory(const QString &identifier, const QString &displayName, const QString &description);
  virtual ~NodeFactory();
  NodeFactory(const NodeFactory &) = default;
  NodeFactory &operator=(const NodeFactory &) = default;

  // Builds the effect's nodes as children of parent; returns the top node,
  // 0 when nothing was built.
  virtual int create(Renderer *renderer, int parent) = 0;

  QString identifier() const { return _identifier; }
  QString displayName() const { return _displayName; }
  QString description() const { return _description; }

 protected:
  QString _identifier;
  QString _displayName;
  QString _description;
};

class PYXSHADERS_EXPORT NodeRegistry {
 public:
  // Registers the built-in functions, then the built-in effects.
  NodeRegistry();
  ~NodeRegistry();
  NodeRegistry(const NodeRegistry &) = default;
  NodeRegistry &operator=(const NodeRegistry &) = default;

  // Stores the factory under its identifier (not owned).
  void registerNode(NodeFactory *factory);
  // The factory of that identifier, or null.
  NodeFactory *findNode(const QString &identifier) const;
  void registerFunction(const QString &identifier, const QString &source);
  // The text of that identifier, or a null string.
  QString findFunction(const QString &identifier) const;
  // Every factory, in identifier order.
  QList<NodeFactory *> nodes() const;

  // Registers every "*.xml" entry of the folder (letter case ignored), in
  // the order of their lower-cased names, writing " - Scanning plugin
  // <name>" to the debug output for each and "Can't read the graph XML: An
  // error occurred\nLine <n>: <message>" for a file that fails.  A missing
  // folder or a file that cannot be opened registers nothing, silently.
  void scanForPlugins(const QString &path);

 private:
  QMap<QString, NodeFactory *> _nodes;
  QMap<QString, QString> _functions;
};

}  // namespace Velmont::Pyx

#endif
