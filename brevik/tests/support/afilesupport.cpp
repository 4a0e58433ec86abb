/*
 * Plays a virtual device whose archives are plain text files, and gives tests helpers to register
 * it, reach the file services and list children. Open parses an archive into a sorted map of
 * entries, Select picks a path in it, and Type, Name, Size, Extract and Scan then work on that
 * selection. During a Scan the visitor's calls to Type, Name and Size are answered for the child
 * being visited instead. Opened and extracted paths go to one global log shared by all devices, so
 * a test clears it before counting.
 */
#include "afilesupport.h"

#include <stdio.h>
#include <string.h>

#include <map>

#include <brevik/filesvc.h>
#include <brevik/guid.h>
#include <brevik/value.h>
#include <gtest/gtest.h>

#include "testfiles.h"

namespace {

const GUID kVDevIID = {0x60B61E9D, 0x17F3, 0x4068, {0x85, 0xC2, 0x37, 0x99, 0xA7, 0x3F, 0x5D, 0x95}};
const GUID kVisitorIID = {0xC8FCAD70, 0xDDDF, 0x499E, {0xA0, 0x3B, 0xA0, 0x8B, 0x90, 0x6D, 0x3E, 0x53}};

struct Entry {
  int type = 0;  // 1 file, 2 folder
  std::string content;
  bool literal = false;  // listed at the root under its whole path
};

// The device: a foreign object (the pair first, so the pointer is the object).
struct Archive {
  XObjectPair pair;
  // Starts at 1 for the creator; the Release that brings it to 0 deletes the object.
  int refs = 1;
  std::string file;
  std::map<std::string, Entry> entries;
  std::string selected;  // the selected path, "" for the root
  // True just while a visitor is being called; it makes currentName and current, not selected, the
  // subject of Type, Name and Size.
  bool scanning = false;
  std::string currentName;
  Entry current;
};

TestArchiveLog gLog;

Archive *Of(XObject self) { return static_cast<Archive *>(self->instance); }

// Undoes Escape in one pass from the left. An unknown escape yields its second character, and a
// lone backslash at the end is kept.
std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Tabs and line feeds separate fields and entries in the archive, so they may not appear raw in
// content. Doubling the backslash keeps a literal backslash followed by "n" from coming back as a
// line feed.
std::string Escape(const std::string &text) {
  std::string out;
  for (char c : text)
    out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// The type of a path of the archive: an entry, or a folder above one.
int TypeOf(const Archive *a, const std::string &path, Entry *out) {
  if (path.empty()) {
    *out = Entry{2, ""};
    return 2;
  }
  auto it = a->entries.find(path);
  if (it != a->entries.end()) {
    *out = it->second;
    return it->second.type;
  }
  // The added "/" keeps a mere common beginning from matching: with an entry "ab/c", the path "ab"
  // is a folder but "a" is not found (0).
  for (const auto &e : a->entries)
    if (e.first.compare(0, path.size() + 1, path + "/") == 0) {
      *out = Entry{2, ""};
      return 2;
    }
  return 0;
}

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  static const GUID kAny = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xC4}};
  // A null iid is taken as a request for the device interface. The reference is added on success
  // only, and the caller releases it.
  if (!iid || GUIDCompare(iid, &kVDevIID) == 0 || GUIDCompare(iid, &kAny) == 0) {
    Of(self)->refs++;
    *out = self;
    return 0;
  }
  *out = nullptr;
  return KXe_NOINTERFACE;
}

int32_t AddRef(XObject self) { return ++Of(self)->refs; }

int32_t Release(XObject self) {
  Archive *a = Of(self);
  int32_t n = --a->refs;
  if (n == 0)
    delete a;
  return n;
}

KxResult Open(XObject self, const char *path) {
  Archive *a = Of(self);
  std::string p = path ? path : "";
  if (p.size() < 4 || p.compare(p.size() - 4, 4, ".tva") != 0)
    return KXe_NOTFOUND;
  FILE *f = fopen(p.c_str(), "rb");
  if (!f)
    return KXe_NOTFOUND;
  fclose(f);
  // Logged once the file has proved readable, so refused names and missing files leave no trace in
  // the log.
  gLog.opened.push_back(p);
  a->file = p;
  a->entries.clear();
  std::string text = ReadWholeFile(p);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // For "f", tab, "a/b", tab, "hi" the tabs are at 1 and 5, so the name is the 3 characters from
    // 2. A line without a tab is skipped; one without a second tab, such as a folder's, has empty
    // content.
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos)
      continue;
    size_t t2 = line.find('\t', t1 + 1);
    std::string name = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    Entry e;
    e.type = line[0] == 'd' ? 2 : 1;
    e.literal = line[0] == 'n';
    if (t2 != std::string::npos)
      e.content = Unescape(line.substr(t2 + 1));
    // A later line with the same path replaces the earlier one.
    a->entries[name] = e;
  }
  // A selection made in the archive opened before must not carry over to this one.
  a->selected.clear();
  return 0;
}

KxResult Select(XObject self, const char *sub, FileRef *) {
  Archive *a = Of(self);
  Entry e;
  // A failed Select leaves the previous selection in place.
  if (!TypeOf(a, sub ? sub : "", &e))
    return KXe_NOTFOUND;
  a->selected = sub ? sub : "";
  return 0;
}

KxResult Extract(XObject self, const char *path) {
  Archive *a = Of(self);
  Entry e;
  // Folders and the root are refused here, before anything is logged. From here on the target is
  // logged even if it cannot be created.
  if (TypeOf(a, a->selected, &e) != 1)
    return KXe_NOTFOUND;
  gLog.extracted.push_back(path);
  FILE *f = fopen(path, "wb");
  if (!f)
    return KXe_FAILED;
  fwrite(e.content.data(), 1, e.content.size(), f);
  fclose(f);
  return 0;
}

KxResult Scan(XObject self, XObject visitor) {
  Archive *a = Of(self);
  std::string prefix = a->selected.empty() ? "" : a->selected + "/";
  // A map, so that a folder with several entries below it is visited once, and in sorted order:
  // "a/b", "a/c" and "d" give "a" and "d" at the root.
  std::map<std::string, bool> names;
  for (const auto &e : a->entries) {
    // Skips entries outside the selected folder, and one whose path is the bare prefix, which
    // would have an empty name.
    if (e.first.compare(0, prefix.size(), prefix) != 0 || e.first.size() == prefix.size())
      continue;
    std::string rest = e.first.substr(prefix.size());
    // A literal entry's own name holds "/" (as "../evil" does).
    names[e.second.literal && prefix.empty() ? rest : rest.substr(0, rest.find('/'))] = true;
  }
  XObject v = nullptr;
  // The visitor is asked for its interface first; the reference gained in v is given back after
  // the loop.
  XCOM_METHOD(visitor, 0, XCOMQueryFunc)(visitor, &kVisitorIID, &v);
  if (!v)
    return KXe_NOINTERFACE;
  KxResult rc = 0;
  for (const auto &n : names) {
    // The child's name and type must be set before the call, because the visitor reads them back
    // through this same object.
    a->scanning = true;
    a->currentName = n.first;
    TypeOf(a, prefix + n.first, &a->current);
    rc = XCOM_METHOD(v, 3, VisitorEvaluateFunc)(v);
    a->scanning = false;
    // A negative result ends the scan and is returned; zero or a positive one continues and ends
    // up as 0.
    if (rc < 0)
      break;
  }
  XObjectRelease(v);
  return rc < 0 ? rc : 0;
}

Entry CurrentEntry(Archive *a) {
  if (a->scanning)
    return a->current;
  Entry e;
  TypeOf(a, a->selected, &e);
  return e;
}

KxResult Type(XObject self, int32_t *out) {
  *out = CurrentEntry(Of(self)).type;
  return 0;
}

KxResult Text(const std::string &text, char *buffer, int32_t length) {
  // The length must leave room for the terminating null: the 19 characters of Date need a buffer
  // of at least 20. A short buffer is left untouched.
  if ((int32_t)text.size() >= length)
    return KXe_SHORTBUFFER;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

KxResult Name(XObject self, char *buffer, int32_t length) {
  Archive *a = Of(self);
  std::string name = a->scanning ? a->currentName : a->selected;
  if (!a->scanning) {
    size_t slash = name.rfind('/');
    // The root is named after the archive file, "/tmp/x.tva" giving "x.tva"; another selection
    // gives its last part, "a/b" giving "b".
    name = name.empty() ? a->file.substr(a->file.rfind('/') + 1) : slash == std::string::npos ? name : name.substr(slash + 1);
  }
  return Text(name, buffer, length);
}

KxResult Date(XObject, char *buffer, int32_t length) { return Text("2001.02.03 04:05:06", buffer, length); }

KxResult Size(XObject self, double *out) {
  // Folders have no size and report -1, which keeps them apart from an empty file's 0.
  Entry e = CurrentEntry(Of(self));
  *out = e.type == 1 ? (double)e.content.size() : -1.0;
  return 0;
}

// Callers reach methods by slot number, so the order is the interface: Query, AddRef and Release
// come first, as in the visitor, whose own first method Scan calls at slot 3.
XCOMMethod gMethods[] = {(XCOMMethod)Query,   (XCOMMethod)AddRef,  (XCOMMethod)Release,
                         (XCOMMethod)Open,    (XCOMMethod)Select,  (XCOMMethod)Extract,
                         (XCOMMethod)Scan,    (XCOMMethod)Type,    (XCOMMethod)Name,
                         (XCOMMethod)Date,    (XCOMMethod)Size};

XObject MakeArchive(void *, Server *) {
  Archive *a = new Archive;
  a->pair.methods = gMethods;
  a->pair.instance = a;
  // The pair is the handle given out, and its instance pointer leads Of back to the whole Archive.
  return &a->pair;
}

XObject Service(const char *iidText) {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  if (!global)
    return nullptr;
  // The service holds its own reference, so global can be released before it is returned.
  XObject svc = XObjectQuery(global, GUIDLookup(iidText));
  XObjectRelease(global);
  return svc;
}

}  // namespace

// Writes "f" lines only. Paths are not escaped and so must hold no tab or line feed.
std::string TestArchiveText(const std::vector<std::pair<std::string, std::string>> &files) {
  std::string text;
  for (const auto &f : files)
    text += "f\t" + f.first + "\t" + Escape(f.second) + "\n";
  return text;
}

TestArchiveLog &TestArchiveLogs() { return gLog; }

void ClearTestArchiveLog() {
  gLog.opened.clear();
  gLog.extracted.clear();
}

Server *AddTestArchiveDevice() { return HostAddBuiltIn("virtualdevice", "testarchive", MakeArchive, nullptr); }

XObject FileService() { return Service(FILESERVICE_IID_TEXT); }
XObject OldFileService() { return Service(FILESERVICEOLD_IID_TEXT); }

std::vector<std::string> ChildPaths(FileRef *ref, int32_t flags) {
  std::vector<std::string> out;
  // Indexes run from 0 without a gap; the first null child marks the end.
  for (int32_t i = 0;; i++) {
    FileRef *child = FileRefSubRef(ref, flags, i);
    if (!child)
      break;
    out.push_back(FileRefPath(child));
  }
  return out;
}

std::string PythonRealPath(const std::string &path) {
  std::string out = RunCommand("/usr/bin/python3 -c 'import os,sys; sys.stdout.write(os.path.realpath(sys.argv[1]))' '" + path + "'");
  return out;
}
