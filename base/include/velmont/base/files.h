// Files and folders of the base utility layer: tests, creation, removal,
// joining, listing, searching and scanning.
//
// Paths are UTF-8 byte strings handed to the system as they are.  No
// function keeps state or throws (only allocation failure propagates); each
// reports failure by its result.  Listings never follow symbolic links: a
// link is listed as a file and never descended.
#ifndef VELMONT_BASE_FILES_H
#define VELMONT_BASE_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Velmont::Base {

// The UTF-16 form of a UTF-8 text, zero-terminated, held for the holder's
// scope.  Each invalid sequence (a maximal ill-formed part of one) becomes
// U+FFFD.
class Utf8ToWide {
 public:
  explicit Utf8ToWide(const std::string &utf8);
  Utf8ToWide(const Utf8ToWide &) = delete;
  Utf8ToWide &operator=(const Utf8ToWide &) = delete;

  const char16_t *c_str() const { return text_.get(); }
  operator const char16_t *() const { return text_.get(); }
  // Code units, the terminating zero not counted.
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char16_t[]> text_;
  size_t size_ = 0;
};

// ---- Queries ----------------------------------------------------------------

// False for ""; true when the path names anything (links followed).
bool PathExists(const std::string &path);
// False for ""; true when the status query succeeds and the type bits of
// the mode (mask 0xF000) equal typeBits (0x4000 folder, 0x8000 file).
bool HasFileType(const std::string &path, unsigned typeBits);
bool IsDirectory(const std::string &path);
// True when the user may write to path.
bool IsWritable(const std::string &path);
// The size in bytes; 0 when the query fails or the size exceeds
// 2,147,483,647 bytes (a 32-bit size).
int32_t FileSize(const std::string &path);
// The status query into info: 0 on success, -1 on failure (also for a size
// beyond 32 bits).
int StatFile(const std::string &path, struct stat &info);
// The same; true on success.
bool StatFileUtf8(const std::string &path, struct stat &info);

// ---- Changes ----------------------------------------------------------------

// Creates one folder, private to the user (0700); true on success.
bool MakeDirectory(const std::string &path);
// Creates the folder and every missing folder above it, uppermost first,
// each 0700 (mode is not used: both callers keep private data).  The path
// is read with "\\" as "/", repeated separators as one and "." parts left
// out; "x/.." is the folder above x once x is made ("a/../b" makes a and
// b, as os.makedirs does).  True when done or nothing was missing (""
// included); false at the first creation that fails (folders made so far
// stay) or when the walk up reaches a root that does not exist.
bool CreateDirectories(const std::string &path, int mode);
// Deletes one file (a link, never its target; never a folder).
bool RemoveFile(const std::string &path);
// Deletes path with everything below it, at any depth (no path longer than
// one name is ever built); links are removed, never followed, and a file
// or link given as path is removed itself.  True when all of it went.
bool RemoveDirectoryTree(const std::string &path);
bool ChangeDirectory(const std::string &path);
bool ChangeMode(const std::string &path, int mode);

// ---- Joining ----------------------------------------------------------------

// path + "/", unless path is "" or already ends with "/".
std::string AppendPathSeparator(const std::string &path);
// folder + name with one "/" between (none added when folder ends with "/");
// name alone for an empty folder.
std::string JoinPath(const std::string &folder, const std::string &name);
// folder + name, with separator between unless folder's last character is
// separator; name alone for an empty folder.
std::string JoinPathWith(const std::string &folder, const std::string &name,
                         const std::string &separator);

// ---- Listing and searching -------------------------------------------------

enum ListWhat : int { kListFiles = 1, kListFolders = 2 };

// Appends the entry names of folder, in the system's order: files (links
// included) to files when what has kListFiles, folders other than "." and
// ".." to folders when it has kListFolders.  True, also when the folder
// cannot be listed (nothing appended).
bool ListDirectory(const std::string &folder, std::vector<std::string> &files,
                   std::vector<std::string> &folders, int what);
bool ListFiles(const std::string &folder, std::vector<std::string> &files);
bool ListFilesAndDirectories(const std::string &folder, std::vector<std::string> &files,
                             std::vector<std::string> &folders);
// Appends every entry name but "." and ".."; true also when unreadable.
bool ListEntries(const std::string &folder, std::vector<std::string> &names);
// Depth-first search for a regular file named fileName in folder and below;
// true with found set to its path when there is one.
bool FindFileRecursive(const std::string &folder, const std::string &fileName,
                       std::string &found);

// The stop object of CollectFiles: asked before each folder is listed.
class CollectFilesStop {
 public:
  virtual ~CollectFilesStop();
  // True to stop the walk.
  virtual bool ShouldStop(const std::set<std::string> &results, const std::string &extension,
                          bool recurse) = 0;

  bool stopped = false;
};

// Adds the paths of the files of folder whose extension (with its dot, as
// GetExtension gives it) is extension, or of all files for "", to results;
// with recurse, walks the sub-folders too (skipping those whose name starts
// with "." when skipDotFolders).  False when stop stopped the walk.
bool CollectFiles(const std::string &folder, std::set<std::string> &results,
                  const std::string &extension, bool recurse, bool skipDotFolders,
                  CollectFilesStop *stop);
// Appends the paths of the entries ("." and ".." included) that match the
// pattern's last part (fnmatch's rules: "*", "?", "[...]" with "!" or "^"
// negating and "a-z" ranges; case-sensitive, "\" a plain character),
// joined to the pattern's folder part.  Names and patterns are matched by
// UTF-8 character ("?" takes all of U+00E9); a byte that begins no
// character counts as one character.
void Glob(const std::string &pattern, std::vector<std::string> &paths);
// Clears paths, then globs JoinPath(folder, pattern) for each folder in
// order.
void GlobInFolders(const std::string &pattern, const std::vector<std::string> &folders,
                   std::vector<std::string> &paths);
void GlobInFolders(const std::string &pattern, const std::vector<const char *> &folders,
                   std::vector<std::string> &paths);

// Accepts a name by returning non-zero.
using ScanAccept = int (*)(const char *name);
// Orders two names like strcmp.
using ScanCompare = int (*)(const char *a, const char *b);
// Lists folder ("" is the current folder), "." and ".." included, into a
// malloc'ed array of malloc'ed names closed by a null pointer, keeping the
// names accept takes (all without accept), sorted by compare when given.
// Returns the count; 0 with list null when the folder cannot be read.  The
// caller frees every name and the array with free.
int ScanDirectory(const std::string &folder, char ***list, ScanAccept accept,
                  ScanCompare compare);
// Orders names like a text comparison, but runs of digits by their value
// ("file9" before "file10"; leading zeros count, "007" after "7") and the
// same letter in lower case before upper case.  With numbersAsTieBreak a
// number difference decides only when no later character differs.
int NaturalCompare(const char *a, const char *b, bool numbersAsTieBreak);

}  // namespace Velmont::Base

// The UTF-8 to local code page conversion the directory scan applies: the
// local code page here is UTF-8, so it copies.  Writes at most dstlen - 1
// bytes and a zero (nothing for dstlen 0) and returns srclen, the length
// the whole text needs.
unsigned fl_utf8to_mb(const char *src, unsigned srclen, char *dst, unsigned dstlen);

#endif
