/*
 * Gives the tests an independent character converter, a German Latin-1 locale, a Qt application
 * and environment variables that restore themselves. Conversions go through iconv, and the
 * character count is taken from the size of the UTF-32 result. The locale and the application are
 * made on first need, kept for the whole process and cleaned up by exit handlers. Both also change
 * the environment, which later tests then see.
 */
#include "parlo_test.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <QGuiApplication>

namespace parlo_test {

// A failed open is not reported here: cd_ then holds -1, which Convert answers with false and the
// destructor must not close.
Converter::Converter(const char *from, const char *to)
    : cd_(iconv_open(to, from)) {}

Converter::~Converter() {
  if (cd_ != reinterpret_cast<void *>(-1)) iconv_close(iconv_t(cd_));
}

bool Converter::Convert(const std::string &in, std::string *out) {
  iconv_t cd = iconv_t(cd_);
  if (cd == iconv_t(-1)) return false;
  // Returns the descriptor to its initial state, so that an earlier conversion that stopped midway
  // cannot affect this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // One input byte can become four in UTF-32, hence the factor; 16 more leave room for the final
  // flush.
  std::string buf(in.size() * 4 + 16, '\0');
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = buf.data();
  size_t ol = buf.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r != size_t(-1)) r = iconv(cd, nullptr, nullptr, &op, &ol);
  if (r == size_t(-1) || r > 0) return false;  // refused or approximated
  out->assign(buf.data(), size_t(op - buf.data()));
  return true;
}

bool Iconv(const char *from, const char *to, const std::string &in,
           std::string *out) {
  return Converter(from, to).Convert(in, out);
}

long IconvCharCount(const char *encoding, const std::string &text) {
  std::string wide;
  if (!Iconv(encoding, "UTF-32LE", text, &wide)) return -1;
  // UTF-32LE has four bytes per character and adds no byte order mark. A failed conversion gives
  // -1, which differs from the 0 of an empty text.
  return long(wide.size() / 4);
}

namespace {
std::string g_localeDir;
void RemoveLocaleDir() {
  if (g_localeDir.empty()) return;
  std::string cmd = "rm -rf '" + g_localeDir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", cmd.c_str());
}
}  // namespace

std::string Latin1Locale(std::string *why) {
  static const char kName[] = "de_DE.ISO-8859-1";
  if (!g_localeDir.empty()) return kName;
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/parlo-locale-XXXXXX";
  // mkdtemp writes the final name over the X's in dir itself.
  if (!mkdtemp(dir.data())) {
    *why = "mkdtemp failed";
    return "";
  }
  g_localeDir = dir;
  // Registered before localedef runs, so the directory is removed even if that fails.
  atexit(RemoveLocaleDir);
  std::string cmd = "localedef -i de_DE -f ISO-8859-1 '" + dir + "/" + kName +
                    "' >/dev/null 2>&1";
  int rc = system(cmd.c_str());
  // localedef answers 1 for warnings with a usable locale
  std::string probe = dir + "/" + kName + "/LC_CTYPE";
  if (access(probe.c_str(), R_OK) != 0) {
    *why = "localedef failed (" + std::to_string(rc) +
           "); the Debian package 'locales' provides its sources";
    return "";
  }
  // glibc's setlocale looks for locales under LOCPATH, so this must be set before a caller selects
  // the returned name.
  setenv("LOCPATH", dir.c_str(), 1);
  return kName;
}

// Qt's offscreen platform and fontconfig keep a few blocks to the end of
// the process (the screen object, fontconfig's caches); they are not ours.
extern "C" __attribute__((visibility("default"))) const char *
__lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:libfontconfig.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
}

bool EnsureGuiApp() {
  // Qt keeps references to argc and argv for the application's lifetime, so they have to be
  // static.
  static int argc = 1;
  static char arg0[] = "parlo_test";
  static char *argv[] = {arg0, nullptr};
  // False means the application already existed; a caller can then tell that this call did not
  // touch the locale.
  if (QGuiApplication::instance()) return false;
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication *app = new QGuiApplication(argc, argv);
  (void)app;
  atexit([] { delete QGuiApplication::instance(); });
  return true;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *old = getenv(name);
  // Kept apart from the value, so that a variable set to an empty text is not restored as unset.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace parlo_test
