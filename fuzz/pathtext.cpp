/*
** Fuzzing harness: the base layer's path and user texts, which come from
** the environment, configuration and settings files (dump folders, log
** files, analytics folders) and from system messages filled into user
** texts.  The input is text of up to three lines: a path, a second path
** (also a root, a folder and a placeholder value) and a mark.  The harness
** splits, walks up, mirrors, lists, compares, joins, translates, fills,
** cleans and widens them, and checks what each promises: splits give the
** path's own parts back, parents are the path's own beginnings or "../"
** runs, mirrors keep their length and lose their "\" and ":", lists join
** back into the text, the name order is antisymmetric, absolute forms are
** normal, and the UTF-16 form pairs every surrogate.
*/
#include <string.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <velmont/base/exception.h>
#include <velmont/base/files.h>
#include <velmont/base/paths.h>

#include "fuzz.h"

namespace {

using namespace Velmont::Base;

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

bool StartsWith(const std::string &text, const std::string &start) {
  return text.compare(0, start.size(), start) == 0;
}

void CheckSplits(const std::string &path, char mark) {
  std::string folder, file, base, extension;
  SplitDirectory(path, &folder, &file);
  Expect(folder + file == path, "a split gives the path back");
  SplitExtension(path, &base, &extension);
  Expect(base + extension == path, "an extension split gives the path back");
  Expect(extension.empty() || extension[0] == '.', "an extension starts with its dot");
  for (char m : {'.', mark}) {
    std::string tail = GetExtension(path, m);
    Expect(tail.empty() || (tail[0] == m && path.size() >= tail.size() &&
                            path.compare(path.size() - tail.size(), tail.size(), tail) == 0),
           "an extension is the path's tail from its mark");
  }
}

void CheckParents(const std::string &path) {
  std::string previous;
  for (int levels = -1; levels <= 6; levels++) {
    std::string parent = ParentPath(path, levels);
    bool ups = parent.size() % 3 == 0;
    for (size_t i = 0; ups && i < parent.size(); i += 3)
      ups = parent.compare(i, 3, "../") == 0;
    bool own = StartsWith(path, parent) ||
               (!parent.empty() && parent.back() == '/' &&
                StartsWith(path, parent.substr(0, parent.size() - 1)));
    Expect(ups || own, "a parent is a beginning of the path or a run of \"../\"");
  }
}

void CheckMirror(const std::string &root, const std::string &path) {
  std::string result = "unchanged";
  if (!MirrorPath(root, path, result)) {
    Expect(result == "unchanged", "a refused mirror leaves its result");
    return;
  }
  Expect(result.size() == root.size() + 1 + path.size(), "a mirror keeps the length");
  Expect(StartsWith(result, root + "/"), "a mirror lies below its root");
  std::string tail = result.substr(root.size() + 1);
  Expect(tail.find_first_of("\\:") == std::string::npos, "a mirror has no \"\\\" or \":\"");
}

void CheckList(const std::string &text) {
  std::vector<std::string> items;
  SplitPathList(text, items);
  std::string joined;
  for (size_t i = 0; i < items.size(); i++)
    joined += (i ? ";" : "") + items[i];
  Expect(joined == text || joined + ";" == text, "list items join back into the text");
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

void CheckOrder(const std::string &a, const std::string &b) {
  for (bool tie : {false, true}) {
    Expect(NaturalCompare(a.c_str(), a.c_str(), tie) == 0, "a name equals itself");
    Expect(Sign(NaturalCompare(a.c_str(), b.c_str(), tie)) ==
               -Sign(NaturalCompare(b.c_str(), a.c_str(), tie)),
           "the name order is antisymmetric");
  }
}

void CheckAbsolute(const std::string &path) {
  std::string absolute = GetAbsolutePath(path);
  if (path.empty() || absolute.empty())
    return;
  Expect(absolute[0] == '/', "an absolute form starts at the root");
  Expect(absolute.find("//") == std::string::npos, "an absolute form has no empty part");
  std::string parts = absolute + "/";
  Expect(parts.find("/./") == std::string::npos && parts.find("/../") == std::string::npos,
         "an absolute form has no \".\" or \"..\" part");
  Expect(GetAbsolutePath(absolute) == absolute, "an absolute form is its own");
}

void CheckTexts(const std::string &text, const std::string &value) {
  ExceptionDecoration d;
  d << ExceptionInfo<std::string>("Drive", value) << ExceptionInfo<int>("N", 7)
    << ExceptionInfo<std::string>("UserMessage", text);
  std::string filled = d.GetUserMessage();
  if (text.find("%%(") == std::string::npos)
    Expect(filled == text, "a text without placeholders fills to itself");
  std::ostringstream block;
  d.Print(block, 2);

  std::string clean = CleanTypeName(text.c_str());
  std::string c = text.substr(0, strlen(text.c_str()));
  auto count = [](const std::string &s, char ch) { return std::count(s.begin(), s.end(), ch); };
  Expect(count(clean, '*') == count(c, '*') && count(clean, ',') == count(c, ','),
         "a cleaned name keeps its stars and commas");

  Utf8ToWide wide(text);
  Expect(wide.size() <= 2 * text.size() && wide.c_str()[wide.size()] == 0,
         "the UTF-16 form fits and ends in a zero");
  for (size_t i = 0; i < wide.size(); i++) {
    char16_t u = wide.c_str()[i];
    if (u >= 0xD800 && u < 0xDC00) {
      Expect(i + 1 < wide.size() && wide.c_str()[i + 1] >= 0xDC00 && wide.c_str()[i + 1] < 0xE000,
             "a high surrogate is followed by a low one");
      i++;
    } else {
      Expect(!(u >= 0xDC00 && u < 0xE000), "no low surrogate stands alone");
    }
  }
}

void CheckJoinsAndTables(const std::string &folder, const std::string &name) {
  std::string joined = JoinPath(folder, name);
  Expect(StartsWith(joined, folder) && joined.size() >= name.size() &&
             joined.compare(joined.size() - name.size(), name.size(), name) == 0,
         "a join is the folder, then the name");
  std::string normal = name;
  NormalizePath(normal);
  Expect(normal.find('\\') == std::string::npos, "a normal path has no \"\\\"");
  std::string translated = TranslatePath(name);
  Expect(translated == name || StartsWith(translated, "X:") || StartsWith(translated, "F:"),
         "a translated path starts with a replacement");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzStartup();
  AddPathSubstitution("X:", "/mnt/x", "//srv/x");
  SetFallbackPathSubstitutions({{"F:", "C:\\", ""}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string lines[3];
  size_t pos = 0;
  for (int i = 0; i < 3 && pos <= text.size(); i++) {
    size_t end = i == 2 ? text.size() : text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    lines[i] = text.substr(pos, end - pos);
    pos = end + 1;
  }
  const std::string &path = lines[0], &second = lines[1];
  char mark = lines[2].empty() ? '#' : lines[2][0];
  CheckSplits(path, mark);
  CheckParents(path);
  CheckMirror(second, path);
  CheckList(path);
  CheckOrder(path, second);
  CheckAbsolute(path);
  CheckTexts(path, second);
  CheckJoinsAndTables(second, path);
  return 0;
}
