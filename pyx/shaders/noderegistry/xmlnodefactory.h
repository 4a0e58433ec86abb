// XMLNodeFactory: the factory of an effect defined by a graph file, which
// it reads again on every create.  Internal to PyxShaders.
#ifndef PYX_SHADERS_XMLNODEFACTORY_H
#define PYX_SHADERS_XMLNODEFACTORY_H

#include <QString>

#include <pyx/shaders/noderegistry.h>

namespace Velmont::Pyx {

class XMLNodeFactory : public NodeFactory {
 public:
  // Made through make(), which keeps the factory until the process ends.
  static XMLNodeFactory *make(const QString &identifier, const QString &displayName,
                              const QString &description, const QString &fileName,
                              NodeRegistry *registry);
  ~XMLNodeFactory() override;

  // Reads the file into the renderer's graph under parent and returns the
  // top node: 0 when the file does not open, holds nothing, or when this
  // effect is already being created further up (an effect that includes
  // itself).  A failed read is written to the standard error stream.
  int create(Renderer *renderer, int parent) override;

  // Whether an effect of that identifier is being created now.
  static bool isBeingCreated(const QString &identifier);

  QString fileName() const { return _fileName; }

 private:
  XMLNodeFactory(const QString &identifier, const QString &displayName,
                 const QString &description, const QString &fileName, NodeRegistry *registry);

  QString _fileName;
  NodeRegistry *_registry;
};

// The report of a failed read: "Can't read the graph XML: An error
// occurred\nLine <line>: <message>".
QString graphReadError(qint64 line, const QString &message);

}  // namespace Velmont::Pyx

#endif
