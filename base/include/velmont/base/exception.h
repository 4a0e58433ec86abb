// Exceptions of the base utility layer: exceptions that carry named, typed
// information items (their decoration), some of them texts for the user, a
// record of where they were thrown, the decorations of exceptions thrown
// earlier in the same failure, and a plain-text report of all of it.
//
// None of these classes derives from std::exception: handlers catch them by
// these types.  Throw them with VL_BASE_THROW (velmont/base/throw.h), which
// adds the throw site and lets a handler capture a copy as a boost exception
// pointer.
#ifndef VELMONT_BASE_EXCEPTION_H
#define VELMONT_BASE_EXCEPTION_H

#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace Velmont::Base {

// One information item: a key and a value.  The key is a text with static
// lifetime (a string literal), never owned.
class ExceptionInfoBase {
 public:
  explicit ExceptionInfoBase(const char *key) : name(key) {}
  virtual ~ExceptionInfoBase();
  // A new heap copy (same key pointer, copied value), owned by the caller.
  virtual ExceptionInfoBase *Clone() const = 0;
  // Writes the value with the stream's ordinary formatting.
  virtual std::ostream &Print(std::ostream &os) const = 0;

  const char *name;

 protected:
  ExceptionInfoBase(const ExceptionInfoBase &) = default;
  ExceptionInfoBase &operator=(const ExceptionInfoBase &) = default;
};

// An item holding a T by value; T is std::string or int.
template <class T>
class ExceptionInfo : public ExceptionInfoBase {
 public:
  ExceptionInfo(const char *key, T v) : ExceptionInfoBase(key), value(std::move(v)) {}
  ExceptionInfo *Clone() const override;
  std::ostream &Print(std::ostream &os) const override;
  // The run-time type identity of T.
  virtual const std::type_info &ValueType() const;

  T value;
};
extern template class ExceptionInfo<std::string>;
extern template class ExceptionInfo<int>;

// An ordered set of owned information items, by key (byte-wise ascending).
class ExceptionDecoration {
 public:
  using Items = std::map<std::string, std::unique_ptr<ExceptionInfoBase>, std::less<>>;

  ExceptionDecoration() = default;
  // Starts empty and merges the source: a clone of every item.
  ExceptionDecoration(const ExceptionDecoration &other);
  // Merges the other decoration into this one without removing anything
  // first: entries already present keep their values.
  ExceptionDecoration &operator=(const ExceptionDecoration &other);
  virtual ~ExceptionDecoration();

  // Stores a clone of the item under its key, replacing an entry already
  // there; returns this decoration, so additions chain.
  ExceptionDecoration &operator<<(const ExceptionInfoBase &item);
  // Offers a clone of every entry of the source, in key order; an entry
  // already present under that key stays unchanged.
  void Merge(const ExceptionDecoration &other);

  // The item under the key, or null.
  const ExceptionInfoBase *Find(std::string_view key) const;
  // The value when the entry exists and holds a text (an int), else null.
  const std::string *GetString(std::string_view key) const;
  const int *GetInt(std::string_view key) const;
  // Prints the entry's value, or "(" key " unknown)" for an absent key.
  std::ostream &PrintValue(std::ostream &os, std::string_view key) const;
  // Writes text with every placeholder "%%(key)%%" replaced by the value
  // under key ("(key unknown)" when absent); an unclosed "%%(" is kept.
  std::ostream &Fill(std::ostream &os, std::string_view text) const;
  // The text item under key with its placeholders filled, or "" when the
  // entry is absent or holds no text.
  std::string GetUserText(std::string_view key) const;
  std::string GetUserMessage() const { return GetUserText("UserMessage"); }
  std::string GetUserSummary() const { return GetUserText("UserSummary"); }
  std::string GetUserDetail() const { return GetUserText("UserDetail"); }
  std::string GetUserTitle() const { return GetUserText("UserTitle"); }
  // The decoration block of a report, every line indented by indent blanks:
  // the type line, the throw-site line, then the other items.
  std::ostream &Print(std::ostream &os, int indent) const;

  const Items &items() const { return items_; }

 private:
  Items items_;
};

// Print with indentation 0.
std::ostream &operator<<(std::ostream &os, const ExceptionDecoration &decoration);

// A decorated exception with the decorations of exceptions thrown earlier in
// the same failure, most recently attached first.
class Exception : public ExceptionDecoration {
 public:
  Exception() = default;
  Exception(const Exception &other) = default;
  // Merges the other's items (as a decoration does); the chain becomes a
  // copy of the other's.
  Exception &operator=(const Exception &other);
  ~Exception() override;

  // Writes the exception report: a rule of 80 "+", "EXCEPTION REPORT", the
  // user message, this exception's block, each earlier block under
  // "PREVIOUSLY THREW" (indented 4, 6, ...), and a closing rule.
  std::ostream &Report(std::ostream &os) const;
  std::string ReportText() const;
  // Records an earlier exception: this chain becomes a copy of the earlier
  // one's, and a copy of the earlier decoration, with its filled user texts
  // added as "FilledUserMessage" (always) and "FilledUserSummary",
  // "FilledUserDetail", "FilledUserTitle" (when not empty), goes in front.
  void AttachPrevious(const Exception &earlier);
  const std::list<ExceptionDecoration> &previous() const { return previous_; }

 private:
  std::list<ExceptionDecoration> previous_;
};

namespace Exceptions {

// A failed operating-system query; the user message is the system's text.
class OSException : public Exception {
 public:
  explicit OSException(const std::string &userMessage);
  OSException(const OSException &other) = default;
  ~OSException() override;
};

}  // namespace Exceptions

// Cleans a readable type name: every "," becomes ", ", a leading "class "
// goes, every "*" becomes " *".  "" for null.
std::string CleanTypeName(const char *readableName);
// CleanTypeName of the readable name of the object's run-time type.
std::string GetExceptionClassName(const ExceptionDecoration &decoration);

}  // namespace Velmont::Base

#endif
