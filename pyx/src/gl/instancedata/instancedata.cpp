// Instance-data plans and their registry (see pyx/gl/instancedata.h).
// Not yet complete: plans carry only their name and header text.
#include <pyx/gl/instancedata.h>

#include <pyx/report.h>

namespace Velmont::Pyx {

InstanceDataPlan::InstanceDataPlan(const QString &name) : _name(name) {}

InstanceDataPlan::~InstanceDataPlan() = default;

QString InstanceDataPlan::name() const {
  return _name;
}

QString InstanceDataPlan::glslh() const {
  return _glslh;
}

InstanceDataRegistry &InstanceDataRegistry::Instance() {
  static InstanceDataRegistry registry;
  return registry;
}

InstanceDataRegistry::~InstanceDataRegistry() {
  // A plan replaced by another of its name is not deleted (a caller may
  // still hold it); the registered ones belong to the registry.
  for (InstanceDataPlan *plan : std::as_const(_plans)) delete plan;
}

void InstanceDataRegistry::registerPlan(InstanceDataPlan *plan) {
  if (!plan) return;
  _plans.insert(plan->name(), plan);
}

InstanceDataPlan *InstanceDataRegistry::getPlan(const QString &name) {
  auto it = _plans.find(name);
  if (it == _plans.end() || !*it) {
    if (it == _plans.end()) _plans.insert(name, nullptr);
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("InstanceDataRegistry::getPlan() : Specified instanceData plan does "
                             "not exist : %1")
                  .arg(name));
    return nullptr;
  }
  return *it;
}

}  // namespace Velmont::Pyx
