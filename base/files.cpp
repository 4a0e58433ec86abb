// Files and folders: tests, creation, removal, joining, listings, searches,
// the folder scan and the natural name order.
#include <velmont/base/files.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <velmont/base/paths.h>

namespace Velmont::Base {

// ---- UTF-8 to UTF-16 ----------------------------------------------------------

Utf8ToWide::Utf8ToWide(const std::string &utf8) : text_(new char16_t[utf8.size() + 1]) {
  const auto *s = reinterpret_cast<const unsigned char *>(utf8.data());
  const size_t n = utf8.size();
  char16_t *out = text_.get();
  size_t i = 0;
  while (i < n) {
    unsigned b = s[i];
    if (b < 0x80) {
      *out++ = static_cast<char16_t>(b);
      i++;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in
    // (the well-formed sequences of the Unicode standard).
    size_t length = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0)
        lo = 0xA0;
      else if (b == 0xED)
        hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0)
        lo = 0x90;
      else if (b == 0xF4)
        hi = 0x8F;
    }
    // An ill-formed sequence becomes one U+FFFD for its longest well-formed
    // beginning (at least one byte).
    size_t taken = 1;
    bool whole = length != 0;
    if (whole) {
      for (; taken < length; taken++) {
        unsigned c = i + taken < n ? s[i + taken] : 0;
        bool fits = taken == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!fits) {
          whole = false;
          break;
        }
      }
    }
    if (!whole) {
      *out++ = 0xFFFD;
      i += taken;
      continue;
    }
    uint32_t code = b & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; k++)
      code = (code << 6) | (s[i + k] & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (code >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(code);
    }
    i += length;
  }
  *out = 0;
  size_ = static_cast<size_t>(out - text_.get());
}

// ---- Queries ----------------------------------------------------------------

bool PathExists(const std::string &path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool HasFileType(const std::string &path, unsigned typeBits) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && (st.st_mode & 0xF000) == typeBits;
}

bool IsDirectory(const std::string &path) {
  return HasFileType(path, 0x4000);
}

bool IsWritable(const std::string &path) {
  return access(path.c_str(), W_OK) == 0;
}

int StatFile(const std::string &path, struct stat &info) {
  if (stat(path.c_str(), &info) != 0)
    return -1;
  if (info.st_size > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return 0;
}

bool StatFileUtf8(const std::string &path, struct stat &info) {
  return StatFile(path, info) == 0;
}

int32_t FileSize(const std::string &path) {
  struct stat st;
  return StatFile(path, st) == 0 ? static_cast<int32_t>(st.st_size) : 0;
}

// ---- Changes ----------------------------------------------------------------

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// An entry that is a folder itself (a link to one is not).
bool IsFolderEntry(DIR *dir, const struct dirent *entry) {
  if (entry->d_type != DT_UNKNOWN)
    return entry->d_type == DT_DIR;
  struct stat st;
  return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

bool IsDotOrDotDot(const char *name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace


bool MakeDirectory(const std::string &path) {
  return mkdir(path.c_str(), 0700) == 0;
}

namespace {

// The path with "\\" read as "/", repeated separators joined and "."
// parts dropped, so each folder of the walk names its own level.  ".."
// parts stay: they name the folder above a level that is made first.
std::string WalkablePath(const std::string &path) {
  std::string slashed = path;
  ToForwardSlashes(slashed);
  std::string out;
  if (!slashed.empty() && slashed[0] == '/')
    out = "/";
  for (size_t at = 0; at < slashed.size();) {
    size_t end = slashed.find('/', at);
    if (end == std::string::npos)
      end = slashed.size();
    std::string part = slashed.substr(at, end - at);
    if (!part.empty() && part != ".")
      out += part + "/";
    at = end + 1;
  }
  return out;
}

bool EndsWithDotDot(const std::string &folder) {
  return folder == "../" ||
         (folder.size() >= 4 && folder.compare(folder.size() - 4, 4, "/../") == 0);
}

}  // namespace

bool CreateDirectories(const std::string &path, int mode) {
  (void)mode;
  std::string current = WalkablePath(path);
  std::vector<std::string> missing;  // the lowest first
  while (!current.empty() && !PathExists(current)) {
    missing.push_back(current);
    std::string parent = ParentPath(current, 1);
    // The walk only ever shortens the path; a root that does not exist (a
    // missing drive, an unreachable server) is as far as it goes.
    if (parent.size() >= current.size() || current.compare(0, parent.size(), parent) != 0)
      return false;
    current = std::move(parent);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // "x/.." exists as soon as x does.
    if (EndsWithDotDot(*folder))
      continue;
    if (!MakeDirectory(*folder))
      return false;
  }
  return true;
}

bool RemoveFile(const std::string &path) {
  return unlink(path.c_str()) == 0;
}

namespace {

// One folder of a tree being removed: its identity and the sub-folders
// still to go through.
struct RemovalLevel {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> folders;
};

// Deletes the files (links included) of the folder open at fd and lists
// its sub-folders into level; ok turns false when anything stays.
RemovalLevel ScanForRemoval(int fd, bool &ok) {
  RemovalLevel level;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    level.device = st.st_dev;
    level.inode = st.st_ino;
  }
  std::vector<std::string> files;
  int listing = dup(fd);
  DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0)
      close(listing);
    ok = false;
    return level;
  }
  while (const struct dirent *entry = readdir(dir)) {
    if (IsDotOrDotDot(entry->d_name))
      continue;
    (IsFolderEntry(dir, entry) ? level.folders : files).emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string &name : files) {
    if (unlinkat(fd, name.c_str(), 0) != 0)
      ok = false;
  }
  return level;
}

}  // namespace

// Walks down one folder at a time with a single descriptor open, and back
// up through "..", checking that each folder above is still the one it came
// from (a tree moved meanwhile ends the removal): no path grows with the
// depth, so a tree deeper than the system's path limit goes too, and links
// are removed, never followed.
bool RemoveDirectoryTree(const std::string &path) {
  if (path.empty())
    return false;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    // A file or a link given as the tree is removed itself.
    return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) == 0;
  }
  bool ok = true;
  std::vector<RemovalLevel> levels;
  std::vector<std::string> names;  // names[i]: the folder of levels[i + 1] in levels[i]
  levels.push_back(ScanForRemoval(fd, ok));
  for (;;) {
    RemovalLevel &level = levels.back();
    if (!level.folders.empty()) {
      std::string name = std::move(level.folders.back());
      level.folders.pop_back();
      int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // A folder that cannot be opened goes only when it is empty.
        if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
          ok = false;
        continue;
      }
      close(fd);
      fd = child;
      names.push_back(std::move(name));
      levels.push_back(ScanForRemoval(fd, ok));
      continue;
    }
    if (levels.size() == 1)
      break;
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    levels.pop_back();
    struct stat st;
    if (parent < 0 || fstat(parent, &st) != 0 || st.st_dev != levels.back().device ||
        st.st_ino != levels.back().inode) {
      if (parent >= 0)
        close(parent);
      return false;
    }
    fd = parent;
    if (unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0)
      ok = false;
    names.pop_back();
  }
  close(fd);
  return rmdir(path.c_str()) == 0 && ok;
}

bool ChangeDirectory(const std::string &path) {
  return chdir(path.c_str()) == 0;
}

bool ChangeMode(const std::string &path, int mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// ---- Joining ----------------------------------------------------------------

std::string AppendPathSeparator(const std::string &path) {
  if (path.empty() || path.back() == '/')
    return path;
  return path + "/";
}

std::string JoinPath(const std::string &folder, const std::string &name) {
  return JoinPathWith(folder, name, "/");
}

std::string JoinPathWith(const std::string &folder, const std::string &name,
                         const std::string &separator) {
  // An empty folder joins to the name itself, never to the root.
  if (folder.empty())
    return name;
  if (separator.size() == 1 && folder.back() == separator[0])
    return folder + name;
  return folder + separator + name;
}

// ---- Listing and searching -------------------------------------------------

bool ListDirectory(const std::string &folder, std::vector<std::string> &files,
                   std::vector<std::string> &folders, int what) {
  Dir dir(opendir(folder.c_str()));
  if (!dir)
    return true;
  while (const struct dirent *entry = readdir(dir.get())) {
    if (IsFolderEntry(dir.get(), entry)) {
      if ((what & kListFolders) && !IsDotOrDotDot(entry->d_name))
        folders.emplace_back(entry->d_name);
    } else if (what & kListFiles) {
      files.emplace_back(entry->d_name);
    }
  }
  return true;
}

bool ListFiles(const std::string &folder, std::vector<std::string> &files) {
  std::vector<std::string> unused;
  return ListDirectory(folder, files, unused, kListFiles);
}

bool ListFilesAndDirectories(const std::string &folder, std::vector<std::string> &files,
                             std::vector<std::string> &folders) {
  return ListDirectory(folder, files, folders, kListFiles | kListFolders);
}

bool ListEntries(const std::string &folder, std::vector<std::string> &names) {
  Dir dir(opendir(folder.c_str()));
  if (!dir)
    return true;
  while (const struct dirent *entry = readdir(dir.get())) {
    if (!IsDotOrDotDot(entry->d_name))
      names.emplace_back(entry->d_name);
  }
  return true;
}

bool FindFileRecursive(const std::string &folder, const std::string &fileName,
                       std::string &found) {
  std::string dir = folder;
  ToForwardSlashes(dir);
  std::string candidate = JoinPathWith(dir, fileName, "/");
  struct stat st;
  if (!candidate.empty() && stat(candidate.c_str(), &st) == 0 &&
      (st.st_mode & 0xF000) == 0x8000) {
    found = candidate;
    return true;
  }
  std::vector<std::string> unused, subfolders;
  ListDirectory(dir, unused, subfolders, kListFolders);
  for (const std::string &sub : subfolders) {
    if (FindFileRecursive(JoinPathWith(dir, sub, "/"), fileName, found))
      return true;
  }
  return false;
}

CollectFilesStop::~CollectFilesStop() = default;

bool CollectFiles(const std::string &folder, std::set<std::string> &results,
                  const std::string &extension, bool recurse, bool skipDotFolders,
                  CollectFilesStop *stop) {
  if (stop) {
    if (stop->stopped)
      return false;
    stop->stopped = stop->ShouldStop(results, extension, recurse);
    if (stop->stopped)
      return false;
  }
  std::string dir = folder;
  ToForwardSlashes(dir);
  std::vector<std::string> files, folders;
  ListDirectory(dir, files, folders, kListFiles | kListFolders);
  for (const std::string &name : files) {
    if (extension.empty() || GetExtension(name, '.') == extension)
      results.insert(JoinPathWith(dir, name, "/"));
  }
  if (!recurse)
    return true;
  for (const std::string &name : folders) {
    if (skipDotFolders && name[0] == '.')
      continue;
    if (!CollectFiles(JoinPathWith(dir, name, "/"), results, extension, recurse, skipDotFolders,
                      stop))
      return false;
  }
  return true;
}

namespace {

// A name or pattern as characters: UTF-8 decoded, each byte that begins
// no well-formed character taken as one character of its own (U+DC80 to
// U+DCFF, as Python's file names carry such bytes).
std::u32string Characters(const char *text) {
  std::u32string out;
  const std::string bytes = text;
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t i = 0, n = bytes.size();
  while (i < n) {
    unsigned b = s[i];
    size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    bool whole = length != 0 && i + length <= n;
    for (size_t k = 1; whole && k < length; k++)
      whole = (s[i + k] & 0xC0) == 0x80;
    char32_t code = 0;
    if (whole) {
      code = length == 1 ? b : b & (0xFF >> (length + 1));
      for (size_t k = 1; k < length; k++)
        code = (code << 6) | (s[i + k] & 0x3F);
      // Overlong forms, surrogates and values beyond U+10FFFF are not characters.
      static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      whole = code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (!whole) {
      out += static_cast<char32_t>(0xDC00 + b);
      i++;
      continue;
    }
    out += code;
    i += length;
  }
  return out;
}

// One "[...]" set at p (just after its "["): true with the end of the set in
// *end when c is in it (or not in it, for a set that starts with "!" or "^");
// false with *end null when the set is not closed (the "[" is then an
// ordinary character).
bool InSet(const std::u32string &p, size_t at, char32_t c, size_t *end) {
  bool negate = at < p.size() && (p[at] == U'!' || p[at] == U'^');
  size_t i = negate ? at + 1 : at;
  bool found = false;
  bool first = true;
  for (; i < p.size(); first = false) {
    if (p[i] == U']' && !first) {
      *end = i + 1;
      return found != negate;
    }
    char32_t low = p[i], high = low;
    if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
      high = p[i + 2];
      i += 3;
    } else {
      i++;
    }
    if (c >= low && c <= high)
      found = true;
  }
  *end = 0;
  return false;
}

// fnmatch's rules (no escapes, no special "/" or leading "."), by character.
bool MatchName(const std::string &pattern, const char *name) {
  const std::u32string p = Characters(pattern.c_str()), t = Characters(name);
  size_t pi = 0, ti = 0;
  size_t starP = std::u32string::npos, starT = 0;  // where to go on after the last "*"
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      starP = ++pi;
      starT = ti;
      continue;
    }
    if (pi < p.size()) {
      size_t end = 0;
      if (p[pi] == U'?') {
        pi++, ti++;
        continue;
      }
      if (p[pi] == U'[') {
        bool in = InSet(p, pi + 1, t[ti], &end);
        if (end != 0) {
          if (in) {
            pi = end, ti++;
            continue;
          }
        } else if (t[ti] == U'[') {
          pi++, ti++;
          continue;
        }
      } else if (p[pi] == t[ti]) {
        pi++, ti++;
        continue;
      }
    }
    if (starP == std::u32string::npos)
      return false;
    pi = starP;
    ti = ++starT;
  }
  while (pi < p.size() && p[pi] == U'*')
    pi++;
  return pi == p.size();
}

}  // namespace

void Glob(const std::string &pattern, std::vector<std::string> &paths) {
  std::string folder = GetDriveAndDirectory(pattern);
  std::string namePattern = pattern.substr(folder.size());
  Dir dir(opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir)
    return;
  while (const struct dirent *entry = readdir(dir.get())) {
    if (MatchName(namePattern, entry->d_name))
      paths.push_back(JoinPath(folder, entry->d_name));
  }
}

void GlobInFolders(const std::string &pattern, const std::vector<std::string> &folders,
                   std::vector<std::string> &paths) {
  paths.clear();
  for (const std::string &folder : folders)
    Glob(JoinPath(folder, pattern), paths);
}

void GlobInFolders(const std::string &pattern, const std::vector<const char *> &folders,
                   std::vector<std::string> &paths) {
  paths.clear();
  for (const char *folder : folders)
    Glob(JoinPath(folder ? folder : "", pattern), paths);
}

int ScanDirectory(const std::string &folder, char ***list, ScanAccept accept,
                  ScanCompare compare) {
  *list = nullptr;
  std::string local(folder.size() + 1, '\0');
  local.resize(fl_utf8to_mb(folder.data(), static_cast<unsigned>(folder.size()), local.data(),
                            static_cast<unsigned>(local.size())));
  if (local.empty()) {
    // g++ 12 takes the assignment's copy for one that may overlap its own
    // buffer (-Wrestrict), a false report of its optimised builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    local = ".";
#pragma GCC diagnostic pop
  }
  Dir dir(opendir(local.c_str()));
  if (!dir)
    return 0;
  // Grows by 32 entries at a time, always with a null after the last.
  size_t count = 0, capacity = 32;
  char **names = static_cast<char **>(calloc(capacity + 1, sizeof(char *)));
  auto release = [&]() {
    for (size_t i = 0; i < count; i++)
      free(names[i]);
    free(names);
  };
  if (!names)
    throw std::bad_alloc();
  while (const struct dirent *entry = readdir(dir.get())) {
    if (accept && accept(entry->d_name) == 0)
      continue;
    if (count == capacity) {
      char **grown = static_cast<char **>(calloc(capacity + 33, sizeof(char *)));
      if (!grown) {
        release();
        throw std::bad_alloc();
      }
      std::memcpy(grown, names, count * sizeof(char *));
      free(names);
      names = grown;
      capacity += 32;
    }
    names[count] = strdup(entry->d_name);
    if (!names[count]) {
      release();
      throw std::bad_alloc();
    }
    count++;
  }
  if (compare)
    std::sort(names, names + count, [compare](const char *a, const char *b) {
      return compare(a, b) < 0;
    });
  *list = names;
  return static_cast<int>(count);
}

int NaturalCompare(const char *a, const char *b, bool numbersAsTieBreak) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  int r = 0;
  for (;;) {
    if (digit(*a) && digit(*b)) {
      while (digit(*a) && digit(*b) && *a == *b) {
        a++;
        b++;
      }
      int d = digit(*a) && digit(*b) ? *a - *b : 0;
      int i = 0, j = 0;
      for (; digit(*a); a++)
        i++;
      for (; digit(*b); b++)
        j++;
      if (r == 0)
        r = i == j ? d : i - j;
      if (!numbersAsTieBreak && r != 0)
        return r;
    }
    if (*a == *b) {
      if (*a == 0)
        return r;
      a++;
      b++;
      continue;
    }
    int la = lower(*a), lb = lower(*b);
    if (la != lb)
      return la - lb;
    return static_cast<unsigned char>(*b) - static_cast<unsigned char>(*a);
  }
}

}  // namespace Velmont::Base

unsigned fl_utf8to_mb(const char *src, unsigned srclen, char *dst, unsigned dstlen) {
  if (dstlen > 0) {
    unsigned n = std::min(srclen, dstlen - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
  }
  return srclen;
}
