// Per-instance data layouts ("plans") of the GPU scene data and their
// process-wide registry.
//
// Not yet complete: only what the GLSL preprocessor's "#instancedata" line
// needs is here: a plan's name and header text, and the registry's look-up
// by name.  Members, finalising (which writes the header and code texts),
// instance values and collections come with the GPU scene data.
#ifndef PYX_GL_INSTANCEDATA_H
#define PYX_GL_INSTANCEDATA_H

#include <QHash>
#include <QString>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT InstanceDataPlan {
 public:
  explicit InstanceDataPlan(const QString &name);
  virtual ~InstanceDataPlan();
  InstanceDataPlan(const InstanceDataPlan &) = delete;
  InstanceDataPlan &operator=(const InstanceDataPlan &) = delete;

  QString name() const;
  // The layout's GLSL declarations, the text that replaces an
  // "#instancedata" line (empty until the plan is finalised).
  QString glslh() const;

 protected:
  QString _name;
  QString _glslh;
};

class PYXGL_EXPORT InstanceDataRegistry {
 public:
  // The process-wide registry, made empty on first use.
  static InstanceDataRegistry &Instance();

  // Files the plan under its name, replacing an earlier entry of that name;
  // the registry takes the plan over.  Not yet complete: the plan is not
  // finalised here yet.
  void registerPlan(InstanceDataPlan *plan);
  // The plan registered under name, or null, reported as a warning; the
  // name then stays in the registry without a plan.
  InstanceDataPlan *getPlan(const QString &name);

 private:
  InstanceDataRegistry() = default;
  ~InstanceDataRegistry();
  QHash<QString, InstanceDataPlan *> _plans;
};

}  // namespace Velmont::Pyx

#endif
