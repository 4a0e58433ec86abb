// Path texts of the base utility layer: separators, splitting, extensions,
// walking up folder levels, absolute and temporary folders, mirrored forms,
// ";" lists, and two process-wide facilities: path filters and tables of
// prefix substitutions.
//
// Paths are UTF-8 byte strings.  The separator this layer writes is "/";
// the text functions read both "/" and "\" as separators (GetExtension only
// "/"), and ":" ends a drive name ("C:") where stated.  Only
// GetAbsolutePath, GetCurrentFolder and GetTempFolder touch the system.
// The filter registry and the substitution tables are process-wide and
// unguarded: set them up and use them from one thread at a time.
#ifndef VELMONT_BASE_PATHS_H
#define VELMONT_BASE_PATHS_H

#include <cstddef>
#include <string>
#include <vector>

namespace Velmont::Base {

// In place: every "/" becomes "\" (ToBackslashes), every "\" becomes "/"
// (ToForwardSlashes).
void ToBackslashes(std::string &path);
void ToForwardSlashes(std::string &path);
// The same on a zero-terminated buffer; null is ignored.
void ToBackslashesInPlace(char *text);
void ToForwardSlashesInPlace(char *text);
// In place: "\" becomes "/", then every character is lowered with the
// global locale's character classification.
void NormalizePath(std::string &path);
// Reverses length characters of buffer in place.
void ReverseChars(char *buffer, size_t length);

// Splits just after the last "\" or "/", else after the last ":"; without
// either, folder gets the whole path and file nothing.  Either output may
// be null.
void SplitDirectory(const std::string &path, std::string *folder, std::string *file);
// Splits at the dot of the extension: the last of ".", "\", "/", ":" when
// it is a "." that is neither the first character nor right after "\", "/"
// or ":".  extension keeps its dot; without one, base gets the whole path.
// Either output may be null.
void SplitExtension(const std::string &path, std::string *base, std::string *extension);
// The text from the last mark to the end, when that mark lies after the
// last "/" (only "/" counts here); "" otherwise.  For the mark "." a dot at
// the start, or at the second place after another dot, begins no extension.
std::string GetExtension(const std::string &path, char mark);
// The folder levels levels above the folder part of path (levels < 1: the
// folder part itself), ending in "/"; a root ("/", "C:/", "//server/")
// stays itself, and a relative path runs out into "../" forms.
std::string ParentPath(const std::string &path, int levels);

// The folder part of path, up to and including its last "/" ("" when it
// has none).
std::string GetDriveAndDirectory(const std::string &path);
// The absolute form of path, made lexically against the current folder
// ("." and ".." resolved, repeated "/" joined, no final "/" but the root);
// "" for "" or when the current folder cannot be read.
std::string GetAbsolutePath(const std::string &path);
// The process's current folder; "" when it cannot be read.
std::string GetCurrentFolder();
// TMPDIR, else "/tmp", through GetAbsolutePath.
std::string GetTempFolder();

// result = root + "/" + path, where in the part from path the leading "/"
// and "\" become "_" and, after them, ":" becomes "_" and "\" becomes "/".
// False (result untouched) for an empty path or a result beyond the
// system's path limit.
bool MirrorPath(const std::string &root, const std::string &path, std::string &result);
// Appends the pieces of a ";" list: "a;;b" gives a, "", b; "a;" gives a;
// "" gives nothing.
void SplitPathList(const std::string &text, std::vector<std::string> &items);

// A path filter accepts a path by returning true.
using PathFilter = bool (*)(const std::string &path);
// The registry is a set ordered by the filters' addresses; adding a present
// filter or removing an absent one changes nothing.
void AddPathFilter(PathFilter filter);
void RemovePathFilter(PathFilter filter);
// True for ""; otherwise true when every filter, in registry order, accepts
// a copy of path (stops at the first that refuses).
bool PassesPathFilters(const std::string &path);

struct PathSubstitution {
  std::string replacement;
  std::string prefix;
  std::string secondPrefix;
};
using PathSubstitutions = std::vector<PathSubstitution>;

// Appends an entry to the main table.
void AddPathSubstitution(const std::string &replacement, const std::string &prefix,
                         const std::string &secondPrefix);
// Replaces the fallback table by a copy of table.
void SetFallbackPathSubstitutions(const PathSubstitutions &table);
PathSubstitutions GetPathSubstitutions();
PathSubstitutions GetFallbackPathSubstitutions();
// When prefix is not empty and path begins with it: path becomes
// replacement + the rest, and the result is true.
bool ReplacePathPrefix(std::string &path, const std::string &prefix,
                       const std::string &replacement);
// path after the first entry (second prefix tried before prefix) that
// replaces a prefix of it; unchanged when none does.
std::string ApplyPathSubstitutions(const std::string &path, const PathSubstitutions &table);
// The main table applied; when that changes nothing, the fallback table.
std::string TranslatePath(const std::string &path);

}  // namespace Velmont::Base

#endif
