// Test support for the file layer: a test virtual device that opens
// "archive" files, the file services of the "global" object, and a small
// wrapper of a file reference's children.
#ifndef BREVIK_TESTS_AFILESUPPORT_H
#define BREVIK_TESTS_AFILESUPPORT_H

#include <string>
#include <vector>

#include <brevik/dstring.h>
#include <brevik/fileref.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

// A growable string that frees itself.
struct TestDS {
  DString ds;
  TestDS() { DStringInit(&ds); }
  ~TestDS() { DStringFree(&ds); }
  std::string str() const { return DStringString(&ds); }
};

// A test archive is a text file whose name ends in ".tva".  Each line is an
// entry: "f", a tab, the entry's path ("/" between folders), a tab and its
// content (with "\n", "\t" and "\\" escaped), or "d", a tab and a folder's
// path.  Folders above an entry exist without a line of their own.  An "n"
// line is a file whose whole path is one name in the scan of the root (a
// hostile archive's "../evil").
std::string TestArchiveText(const std::vector<std::pair<std::string, std::string>> &files);

// What the test devices were asked to do since the last ClearTestArchiveLog:
// the paths they opened and the paths they extracted to.
struct TestArchiveLog {
  std::vector<std::string> opened;
  std::vector<std::string> extracted;
};
TestArchiveLog &TestArchiveLogs();
void ClearTestArchiveLog();

// Registers the test device as the built-in server "testarchive" of class
// "virtualdevice" (the host must be started).
Server *AddTestArchiveDevice();

// The current ("742B3D3D-...") and the older ("D792F5C0-...") file services
// of "global", one reference each (released by the caller); null when absent.
XObject FileService();
XObject OldFileService();

// The paths of a reference's children in the order of flags (FileRefSubRef).
std::vector<std::string> ChildPaths(FileRef *ref, int32_t flags);

// The bytes that Python's os.path.realpath makes of path.
std::string PythonRealPath(const std::string &path);

#endif
