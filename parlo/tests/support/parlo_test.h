// Helpers shared by the parlo tests.
#ifndef PARLO_TEST_SUPPORT_H
#define PARLO_TEST_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace parlo_test {

// An iconv conversion kept open for many texts.
class Converter {
 public:
  Converter(const char *from, const char *to);
  ~Converter();
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;
  // False when iconv refuses or only approximates any of the input.
  bool Convert(const std::string &in, std::string *out);

 private:
  void *cd_;
};

// One conversion between two iconv encodings, as Converter::Convert.
bool Iconv(const char *from, const char *to, const std::string &in,
           std::string *out);

// Unicode characters iconv gives for text in encoding, or -1 when it is
// not valid there.
long IconvCharCount(const char *encoding, const std::string &text);

// A Latin-1 locale (de_DE.ISO-8859-1) compiled with localedef into a
// temporary folder that LOCPATH points to for the rest of the process;
// answers its name, or an empty text (with the reason in *why) when it
// cannot be made.  The folder is removed at exit.
std::string Latin1Locale(std::string *why);

// Creates the process's QGuiApplication once (offscreen platform unless
// QT_QPA_PLATFORM says otherwise) and keeps it until exit; true when this
// call created it.
bool EnsureGuiApp();

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_, old_;
  bool had_;
};

}  // namespace parlo_test

#endif
