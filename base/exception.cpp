// Decorated exceptions: information items, placeholder filling, decoration
// blocks and exception reports.
#include <velmont/base/exception.h>

#include <cxxabi.h>

#include <cstdlib>
#include <ostream>
#include <sstream>

namespace Velmont::Base {

ExceptionInfoBase::~ExceptionInfoBase() = default;

template <class T>
ExceptionInfo<T> *ExceptionInfo<T>::Clone() const {
  return new ExceptionInfo<T>(name, value);
}

template <class T>
std::ostream &ExceptionInfo<T>::Print(std::ostream &os) const {
  return os << value;
}

template <class T>
const std::type_info &ExceptionInfo<T>::ValueType() const {
  return typeid(T);
}

template class ExceptionInfo<std::string>;
template class ExceptionInfo<int>;

namespace {

// The keys of the type and site lines, which the block's item list skips.
bool IsSiteKey(std::string_view key) {
  return key == "ExceptionClass" || key == "ThrowFile" || key == "ThrowLine" ||
         key == "ThrowFunction";
}

void Indent(std::ostream &os, int indent) {
  for (int i = 0; i < indent; i++)
    os << ' ';
}

}  // namespace

ExceptionDecoration::ExceptionDecoration(const ExceptionDecoration &other) {
  Merge(other);
}

ExceptionDecoration &ExceptionDecoration::operator=(const ExceptionDecoration &other) {
  if (&other != this)
    Merge(other);
  return *this;
}

ExceptionDecoration::~ExceptionDecoration() = default;

ExceptionDecoration &ExceptionDecoration::operator<<(const ExceptionInfoBase &item) {
  std::unique_ptr<ExceptionInfoBase> copy(item.Clone());
  auto found = items_.find(std::string_view(item.name));
  if (found != items_.end())
    found->second = std::move(copy);
  else
    items_.emplace(item.name, std::move(copy));
  return *this;
}

void ExceptionDecoration::Merge(const ExceptionDecoration &other) {
  for (const auto &[key, item] : other.items_) {
    if (items_.find(key) == items_.end())
      items_.emplace(key, std::unique_ptr<ExceptionInfoBase>(item->Clone()));
  }
}

const ExceptionInfoBase *ExceptionDecoration::Find(std::string_view key) const {
  auto found = items_.find(key);
  return found == items_.end() ? nullptr : found->second.get();
}

const std::string *ExceptionDecoration::GetString(std::string_view key) const {
  auto item = dynamic_cast<const ExceptionInfo<std::string> *>(Find(key));
  return item ? &item->value : nullptr;
}

const int *ExceptionDecoration::GetInt(std::string_view key) const {
  auto item = dynamic_cast<const ExceptionInfo<int> *>(Find(key));
  return item ? &item->value : nullptr;
}

std::ostream &ExceptionDecoration::PrintValue(std::ostream &os, std::string_view key) const {
  if (const ExceptionInfoBase *item = Find(key))
    return item->Print(os);
  return os << '(' << key << " unknown)";
}

std::ostream &ExceptionDecoration::Fill(std::ostream &os, std::string_view text) const {
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("%%(", pos);
    if (open == std::string_view::npos)
      break;
    size_t close = text.find(")%%", open);
    if (close == std::string_view::npos)
      break;
    os << text.substr(pos, open - pos);
    PrintValue(os, text.substr(open + 3, close - (open + 3)));
    pos = close + 3;
  }
  return os << text.substr(pos);
}

std::string ExceptionDecoration::GetUserText(std::string_view key) const {
  const std::string *text = GetString(key);
  if (!text)
    return std::string();
  std::ostringstream out;
  Fill(out, *text);
  return out.str();
}

std::ostream &ExceptionDecoration::Print(std::ostream &os, int indent) const {
  Indent(os, indent);
  const std::string *type = GetString("ExceptionClass");
  os << "Threw exception of type " << (type ? *type : std::string("unknown type")) << '\n';

  if (const std::string *file = GetString("ThrowFile")) {
    Indent(os, indent);
    os << "From " << *file;
  } else {
    os << " unknown source file";
  }
  if (const int *line = GetInt("ThrowLine"))
    os << ':' << *line;
  else
    os << " at unknown line";
  if (const std::string *function = GetString("ThrowFunction"))
    os << " in '" << *function << "'";
  else
    os << " in unknown function";
  os << '\n';

  bool first = true;
  for (const auto &[key, item] : items_) {
    if (IsSiteKey(key))
      continue;
    if (first) {
      Indent(os, indent);
      os << "Decoration is...\n";
      first = false;
    }
    Indent(os, indent);
    os << "  [" << key << "] = ";
    item->Print(os) << '\n';
  }
  return os;
}

std::ostream &operator<<(std::ostream &os, const ExceptionDecoration &decoration) {
  return decoration.Print(os, 0);
}

Exception &Exception::operator=(const Exception &other) {
  if (&other != this) {
    std::list<ExceptionDecoration> chain(other.previous_);
    ExceptionDecoration::operator=(other);
    previous_.swap(chain);
  }
  return *this;
}

Exception::~Exception() = default;

std::ostream &Exception::Report(std::ostream &os) const {
  const std::string rule(80, '+');
  os << rule << '\n' << "EXCEPTION REPORT\n";
  os << "  User message is '" << GetUserMessage() << "'\n";
  Print(os, 2);
  int indent = 4;
  for (const ExceptionDecoration &earlier : previous_) {
    os << '\n';
    Indent(os, indent);
    os << "-------\n";
    Indent(os, indent);
    os << "PREVIOUSLY THREW\n";
    earlier.Print(os, indent);
    Indent(os, indent);
    os << "-------\n";
    indent += 2;
  }
  return os << rule << '\n';
}

std::string Exception::ReportText() const {
  std::ostringstream out;
  Report(out);
  return out.str();
}

void Exception::AttachPrevious(const Exception &earlier) {
  // Built apart and swapped in, so a failed allocation changes nothing.  A
  // list's assignment would assign into the existing elements, which for
  // decorations merges rather than replaces: the chain is copied instead.
  std::list<ExceptionDecoration> chain(earlier.previous_);
  ExceptionDecoration copy(earlier);
  copy << ExceptionInfo<std::string>("FilledUserMessage", earlier.GetUserMessage());
  const struct {
    const char *filled;
    std::string text;
  } more[] = {{"FilledUserSummary", earlier.GetUserSummary()},
              {"FilledUserDetail", earlier.GetUserDetail()},
              {"FilledUserTitle", earlier.GetUserTitle()}};
  for (const auto &m : more) {
    if (!m.text.empty())
      copy << ExceptionInfo<std::string>(m.filled, m.text);
  }
  chain.push_front(copy);
  previous_.swap(chain);
}

namespace Exceptions {

OSException::OSException(const std::string &userMessage) {
  *this << ExceptionInfo<std::string>("UserMessage", userMessage);
}

OSException::~OSException() = default;

}  // namespace Exceptions

std::string CleanTypeName(const char *readableName) {
  std::string out;
  if (!readableName)
    return out;
  std::string_view name(readableName);
  for (char c : name) {
    out += c;
    if (c == ',')
      out += ' ';
  }
  if (out.compare(0, 6, "class ") == 0)
    out.erase(0, 6);
  std::string spaced;
  spaced.reserve(out.size());
  for (char c : out) {
    if (c == '*')
      spaced += ' ';
    spaced += c;
  }
  return spaced;
}

std::string GetExceptionClassName(const ExceptionDecoration &decoration) {
  const char *mangled = typeid(decoration).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> readable(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return CleanTypeName(status == 0 && readable ? readable.get() : mangled);
}

}  // namespace Velmont::Base
