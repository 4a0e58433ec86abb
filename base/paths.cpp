// Path texts: separators, splitting, extensions, parent folders, absolute
// forms, mirrored paths, ";" lists, path filters and prefix substitutions.
#include <velmont/base/paths.h>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <locale>
#include <set>

namespace Velmont::Base {

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A ":" that ends a drive name ("C:" at the start).  Elsewhere a
// ":" is a file-name character here: only drive letters use it.
bool IsDriveColon(const std::string &text, size_t i) {
  return i == 1 && text[1] == ':' && IsAsciiLetter(text[0]);
}

}  // namespace

void ToBackslashes(std::string &path) {
  std::replace(path.begin(), path.end(), '/', '\\');
}

void ToForwardSlashes(std::string &path) {
  std::replace(path.begin(), path.end(), '\\', '/');
}

void ToBackslashesInPlace(char *text) {
  for (; text && *text; text++) {
    if (*text == '/')
      *text = '\\';
  }
}

void ToForwardSlashesInPlace(char *text) {
  for (; text && *text; text++) {
    if (*text == '\\')
      *text = '/';
  }
}

void NormalizePath(std::string &path) {
  ToForwardSlashes(path);
  // The facet's own tolower is defined for every char value, negative ones
  // included (unlike the C function).
  const auto &ctype = std::use_facet<std::ctype<char>>(std::locale());
  ctype.tolower(path.data(), path.data() + path.size());
}

void ReverseChars(char *buffer, size_t length) {
  if (buffer)
    std::reverse(buffer, buffer + length);
}

void SplitDirectory(const std::string &path, std::string *folder, std::string *file) {
  size_t split = path.find_last_of("\\/");
  if (split == std::string::npos)
    split = path.find_last_of(':');
  if (split == std::string::npos) {
    if (folder)
      *folder = path;
    if (file)
      file->clear();
    return;
  }
  std::string tail = path.substr(split + 1);
  if (folder)
    *folder = path.substr(0, split + 1);
  if (file)
    *file = std::move(tail);
}

void SplitExtension(const std::string &path, std::string *base, std::string *extension) {
  size_t dot = path.find_last_of(".\\/:");
  bool has = dot != std::string::npos && dot > 0 && path[dot] == '.' &&
             !IsSeparator(path[dot - 1]) && path[dot - 1] != ':';
  std::string tail = has ? path.substr(dot) : std::string();
  if (base)
    *base = has ? path.substr(0, dot) : path;
  if (extension)
    *extension = std::move(tail);
}

std::string GetExtension(const std::string &path, char mark) {
  size_t at = path.rfind(mark);
  if (at == std::string::npos)
    return std::string();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && at < slash)
    return std::string();
  if (mark == '.' && (at == 0 || (at == 1 && path[0] == '.')))
    return std::string();
  return path.substr(at);
}

std::string ParentPath(const std::string &path, int levels) {
  std::string f;
  SplitDirectory(path, &f, nullptr);
  if (levels < 1)
    return f;
  size_t e = f.size();
  if (e > 0 && IsSeparator(f[e - 1]))
    e--;
  int remaining = levels;
  for (;;) {
    if (e == 0)
      return f.substr(0, 1);
    size_t q = e;
    while (q > 0 && !IsSeparator(f[q - 1]) && !IsDriveColon(f, q - 1))
      q--;
    if (q == 0) {
      std::string up;
      for (int i = 1; i < remaining; i++)
        up += "../";
      return up;
    }
    q--;
    if (IsDriveColon(f, q)) {
      // The drive root as the folder part has it: "C:" or "C:/".
      return f.substr(0, q + 1 < f.size() && IsSeparator(f[q + 1]) ? q + 2 : q + 1);
    }
    if (q == 0 || IsSeparator(f[q - 1]) || IsDriveColon(f, q - 1)) {
      if (q > 0 && IsSeparator(f[q - 1])) {
        if (f[q - 1] != f[q])
          return f.substr(0, q);
        // A network path: its server root "//server/".
        size_t next = f.find_first_of("\\/", q + 1);
        return next == std::string::npos ? f : f.substr(0, next + 1);
      }
      return f.substr(0, q + 1);
    }
    if (--remaining == 0)
      return f.substr(0, q) + "/";
    e = q;
  }
}

std::string GetDriveAndDirectory(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string GetCurrentFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE)
      return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetAbsolutePath(const std::string &path) {
  if (path.empty())
    return std::string();
  std::string whole = path;
  if (path[0] != '/') {
    std::string current = GetCurrentFolder();
    if (current.empty())
      return std::string();
    whole = current + "/" + path;
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= whole.size()) {
    size_t slash = whole.find('/', pos);
    if (slash == std::string::npos)
      slash = whole.size();
    std::string part = whole.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  std::string out;
  for (const std::string &part : parts)
    out += "/" + part;
  return out.empty() ? std::string("/") : out;
}

std::string GetTempFolder() {
  const char *temp = getenv("TMPDIR");
  return GetAbsolutePath(temp && *temp ? temp : "/tmp");
}

bool MirrorPath(const std::string &root, const std::string &path, std::string &result) {
  if (path.empty() || root.size() + 1 + path.size() >= PATH_MAX)
    return false;
  std::string mirrored = path;
  size_t i = 0;
  for (; i < mirrored.size() && IsSeparator(mirrored[i]); i++)
    mirrored[i] = '_';
  for (; i < mirrored.size(); i++) {
    if (mirrored[i] == ':')
      mirrored[i] = '_';
    else if (mirrored[i] == '\\')
      mirrored[i] = '/';
  }
  result = root + "/" + mirrored;
  return true;
}

void SplitPathList(const std::string &text, std::vector<std::string> &items) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t semi = text.find(';', pos);
    if (semi == std::string::npos) {
      items.push_back(text.substr(pos));
      return;
    }
    items.push_back(text.substr(pos, semi - pos));
    pos = semi + 1;
  }
}

namespace {

// Process-wide and unguarded (see paths.h).
std::set<PathFilter> &Filters() {
  static std::set<PathFilter> filters;
  return filters;
}

PathSubstitutions &MainTable() {
  static PathSubstitutions table;
  return table;
}

PathSubstitutions &FallbackTable() {
  static PathSubstitutions table;
  return table;
}

}  // namespace

void AddPathFilter(PathFilter filter) {
  Filters().insert(filter);
}

void RemovePathFilter(PathFilter filter) {
  Filters().erase(filter);
}

bool PassesPathFilters(const std::string &path) {
  if (path.empty())
    return true;
  for (PathFilter filter : Filters()) {
    std::string copy = path;
    if (!filter(copy))
      return false;
  }
  return true;
}

void AddPathSubstitution(const std::string &replacement, const std::string &prefix,
                         const std::string &secondPrefix) {
  MainTable().push_back({replacement, prefix, secondPrefix});
}

void SetFallbackPathSubstitutions(const PathSubstitutions &table) {
  FallbackTable() = table;
}

PathSubstitutions GetPathSubstitutions() {
  return MainTable();
}

PathSubstitutions GetFallbackPathSubstitutions() {
  return FallbackTable();
}

bool ReplacePathPrefix(std::string &path, const std::string &prefix,
                       const std::string &replacement) {
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0)
    return false;
  path = replacement + path.substr(prefix.size());
  return true;
}

std::string ApplyPathSubstitutions(const std::string &path, const PathSubstitutions &table) {
  std::string out = path;
  for (const PathSubstitution &entry : table) {
    if (ReplacePathPrefix(out, entry.secondPrefix, entry.replacement) ||
        ReplacePathPrefix(out, entry.prefix, entry.replacement))
      break;
  }
  return out;
}

std::string TranslatePath(const std::string &path) {
  std::string out = ApplyPathSubstitutions(path, MainTable());
  return out != path ? out : ApplyPathSubstitutions(path, FallbackTable());
}

}  // namespace Velmont::Base
