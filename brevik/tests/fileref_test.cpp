// File references and virtual devices: references on disk (type, mode,
// names, sizes, dates against Python's os.stat and time.strftime), folder
// scans in their four orders and their five-second cache, the file
// reference object, the disk device "$file", archives opened by a test
// device (nested, extracted below "temp"), and hostile archive entries and
// planted links that must not leave the temporary folder.  Every test runs
// with the plug-in host started.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/fileref.h>
#include <brevik/filesvc.h>
#include <brevik/plug.h>
#include <brevik/syspath.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "afilesupport.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

// Drops a reference when it goes.
struct Ref {
  FileRef *ref;
  explicit Ref(FileRef *r) : ref(r) {}
  ~Ref() { FileRefDestroy(ref); }
  operator FileRef *() const { return ref; }
};

class FileRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(HostStartup(), 1);
    // The temporary folder of these tests.
    temp_ = new ScratchDir("fileref-temp");
    FileSetSystemPath(SYSPATH_TEMP, temp_->path().c_str());
    ASSERT_STREQ(FileSystemPath(SYSPATH_TEMP), temp_->path().c_str());
    ClearTestArchiveLog();
  }
  void TearDown() override {
    FileSetSystemPath(SYSPATH_TEMP, nullptr);
    HostShutdown();
    delete temp_;
  }
  std::string Temp() const { return temp_->path(); }
  ScratchDir *temp_ = nullptr;
};

void SetTimes(const std::string &path, time_t when) {
  struct utimbuf t = {when, when};
  ASSERT_EQ(utime(path.c_str(), &t), 0);
}

std::string Lines(const std::vector<std::string> &v) {
  std::string out;
  for (const auto &s : v)
    out += s + "\n";
  return out;
}

TEST_F(FileRefTest, ReferencesOnDisk) {
  ScratchDir dir("fileref");
  std::string file = dir.Path("report.txt");
  WriteWholeFile(file, "hello");
  time_t later = time(nullptr) + 100000;  // later than the birth time
  SetTimes(file, later);
  mkdir(dir.Path("sub").c_str(), 0755);

  EXPECT_EQ(FileRefCreate(dir.Path("missing").c_str()), nullptr);
  EXPECT_EQ(FileRefCreate(nullptr), nullptr);

  Ref r(FileRefCreate(file.c_str()));
  ASSERT_NE(r.ref, nullptr);
  EXPECT_EQ(FileRefPath(r), file);
  EXPECT_EQ(FileRefType(r), FILEREF_FILE);
  EXPECT_EQ(FileRefMode(r), 3);
  TestDS name, date;
  EXPECT_STREQ(FileRefNameDS(r, &name.ds), "Report.txt");  // the display name
  EXPECT_EQ(FileRefSizeF(r), 5.0);
  EXPECT_STREQ(FileRefSize(r), "5");
  EXPECT_EQ(FileRefDateDS(r, &date.ds), 1);
  std::string py = RunCommand("/usr/bin/python3 -c 'import os,sys,time; "
                              "sys.stdout.write(time.strftime(\"%Y.%m.%d %H:%M:%S\", "
                              "time.localtime(os.stat(sys.argv[1]).st_mtime)))' '" + file + "'");
  EXPECT_EQ(date.str(), py);
  EXPECT_EQ(std::string(FileRefResolve(r)), file);
  EXPECT_EQ(FileRefScan(r, 0), 0);  // not a folder

  Ref folder(FileRefCreate(dir.Path("sub").c_str()));
  EXPECT_EQ(FileRefType(folder), FILEREF_FOLDER);
  EXPECT_EQ(FileRefSizeF(folder), -1.0);
  EXPECT_STREQ(FileRefSize(folder), "-1");

  // A reference that may reach into devices need not exist.
  Ref missing(FileRefCreateV(dir.Path("gone/deeper.txt").c_str()));
  ASSERT_NE(missing.ref, nullptr);
  EXPECT_EQ(FileRefType(missing), 0);
  EXPECT_EQ(FileRefMode(missing), 0);
  EXPECT_EQ(FileRefNameDS(missing, &name.ds), nullptr);
  EXPECT_EQ(FileRefSizeF(missing), -1.0);
  EXPECT_EQ(FileRefSize(missing), nullptr);
  EXPECT_EQ(FileRefDateDS(missing, &date.ds), 0);
  EXPECT_EQ(FileRefScan(missing, 0), 0);
  EXPECT_EQ(FileRefResolve(missing), nullptr);

  if (geteuid() != 0) {
    chmod(file.c_str(), 0444);
    Ref ro(FileRefCreate(file.c_str()));
    EXPECT_EQ(FileRefMode(ro), 1);
  }
}

TEST_F(FileRefTest, SizeTexts) {
  ScratchDir dir("fileref-size");
  struct Case {
    off_t size;
    const char *text;
  } cases[] = {{0, "0"},           {10239, "10239"},          {10240, "10 KB"},
               {10751, "10 KB"},   {10752, "11 KB"},          {10485759, "10240 KB"},
               {10485760, "10 MB"}, {(off_t)3 << 30, "3072 MB"}};
  for (const Case &c : cases) {
    std::string path = dir.Path(("f" + std::to_string((long long)c.size)).c_str());
    WriteWholeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    Ref r(FileRefCreate(path.c_str()));
    EXPECT_STREQ(FileRefSize(r), c.text) << c.size;
  }
}

TEST_F(FileRefTest, ScansInFourOrdersWithACache) {
  ScratchDir dir("fileref-scan");
  // Sizes, dates and names each give their own order.
  struct File {
    const char *name;
    size_t size;
    int age;
  } files[] = {{"b10.dat", 30, 3}, {"b9.dat", 10, 1}, {"a.dat", 20, 4}, {".hidden", 5, 2}};
  time_t base = time(nullptr) + 200000;
  for (const File &f : files) {
    WriteWholeFile(dir.Path(f.name), std::string(f.size, 'x'));
    SetTimes(dir.Path(f.name), base + f.age * 60);
  }
  mkdir(dir.Path("zfolder").c_str(), 0755);
  mkdir(dir.Path("afolder").c_str(), 0755);

  Ref r(FileRefCreate(dir.path().c_str()));
  ASSERT_EQ(FileRefSubCount(r, FILEREF_FILES | FILEREF_FOLDERS), 0);  // not scanned yet
  ASSERT_EQ(FileRefScan(r, 500), 6);
  EXPECT_EQ(FileRefSubCount(r, FILEREF_FILES), 4);
  EXPECT_EQ(FileRefSubCount(r, FILEREF_FOLDERS), 2);

  // Python's listing is the oracle of what is there; "." and ".." never are.
  std::string listed = RunCommand("/usr/bin/python3 -c 'import os,sys; "
                                  "print(\"\\n\".join(sorted(os.listdir(sys.argv[1]))))' '" +
                                  dir.path() + "'");
  std::vector<std::string> all = ChildPaths(r, FILEREF_FILES | FILEREF_FOLDERS);
  std::vector<std::string> names;
  for (auto &p : all)
    names.push_back(p.substr(dir.path().size() + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Lines(names), listed);

  // Folders first, then the files: index = folder count is the first file.
  EXPECT_EQ(std::string(FileRefPath(FileRefSubRef(r, FILEREF_FILES | FILEREF_FOLDERS, 2))),
            std::string(FileRefPath(FileRefSubRef(r, FILEREF_FILES, 0))));
  EXPECT_EQ(FileRefSubRef(r, FILEREF_FILES, 4), nullptr);
  EXPECT_EQ(FileRefSubRef(r, FILEREF_FILES, -1), nullptr);

  auto sortedBy = [&](const char *key) {
    std::string out = RunCommand(std::string("/usr/bin/python3 -c 'import os,sys; d=sys.argv[1]; "
                                             "n=[f for f in os.listdir(d) if os.path.isfile(os.path.join(d,f))]; "
                                             "print(\"\\n\".join(os.path.join(d,f) for f in sorted(n, key=lambda f: os.stat(os.path.join(d,f)).") +
                                 key + ")))' '" + dir.path() + "'");
    return out;
  };
  EXPECT_EQ(Lines(ChildPaths(r, FILEREF_FILES | FILEREF_ORDER_SIZE)), sortedBy("st_size"));
  EXPECT_EQ(Lines(ChildPaths(r, FILEREF_FILES | FILEREF_ORDER_DATE)), sortedBy("st_mtime"));
  // The natural order of the display names: digit runs by value.
  EXPECT_EQ(Lines(ChildPaths(r, FILEREF_FILES | FILEREF_ORDER_NAME)),
            Lines({dir.Path(".hidden"), dir.Path("a.dat"), dir.Path("b9.dat"), dir.Path("b10.dat")}));

  // Within five seconds a maximum age of 500 keeps the children; 0 rescans.
  WriteWholeFile(dir.Path("new.dat"), "n");
  EXPECT_EQ(FileRefScan(r, 500), 6);
  EXPECT_EQ(FileRefScan(r, 0), 7);
  EXPECT_EQ(Lines(ChildPaths(r, FILEREF_FILES | FILEREF_ORDER_SIZE)).find("new.dat") != std::string::npos, true);
}

// A scan and a sorted read release everything they made, whichever of their
// allocations fails.  (The platform's folder listing ends quietly when it
// runs out of memory, so the operation reports any failure the heap
// injected.)
TEST_F(FileRefTest, ScanReleasesWhatItMadeOnFailure) {
  static ScratchDir *dir = new ScratchDir("fileref-fault");
  for (const char *n : {"x1", "x2", "x3"})
    WriteWholeFile(dir->Path(n), n);
  mkdir(dir->Path("d").c_str(), 0755);
  struct Op {
    static void Run(void *) {
      FileRef *r = FileRefCreate(dir->path().c_str());
      CkptArm1(1, Arm1<FileRef *, FileRefDestroy>, r);
      if (FileRefScan(r, 0) < 0)
        CkptRecover(KXe_OUTOFMEMORY);  // the scan took the failure in
      FileRefSubRef(r, FILEREF_FILES | FILEREF_ORDER_NAME, 0);
      HeapTestCounts counts;
      HeapTestGetCounts(&counts);
      if (counts.injected)
        CkptRecover(KXe_OUTOFMEMORY);
    }
  };
  EXPECT_GT(SweepAllocationFailures(Op::Run, nullptr), 0);
  delete dir;
}

TEST_F(FileRefTest, FileReferenceObject) {
  ScratchDir dir("fileref-obj");
  WriteWholeFile(dir.Path("one.txt"), "1");
  mkdir(dir.Path("two").c_str(), 0755);
  XObject svc = FileService();
  ASSERT_NE(svc, nullptr);
  XObject obj = nullptr;
  ASSERT_EQ(XCOM_METHOD(svc, 26, FileSvcObjectFunc)(svc, dir.path().c_str(), &obj), 0);
  ASSERT_NE(obj, nullptr);
  const char *path = nullptr;
  EXPECT_EQ(XCOM_METHOD(obj, EXFILEREF_SLOT_PATH, ExFileRefPathFunc)(obj, &path), 0);
  EXPECT_EQ(std::string(path), dir.path());
  int32_t n = -1;
  EXPECT_EQ(XCOM_METHOD(obj, EXFILEREF_SLOT_TYPE, ExFileRefIntFunc)(obj, &n), 0);
  EXPECT_EQ(n, FILEREF_FOLDER);
  EXPECT_EQ(XCOM_METHOD(obj, EXFILEREF_SLOT_CHILDCOUNT, ExFileRefIntFunc)(obj, &n), 0);
  EXPECT_EQ(n, 2);
  XObject child = nullptr;
  ASSERT_EQ(XCOM_METHOD(obj, EXFILEREF_SLOT_CHILD, ExFileRefChildFunc)(obj, 0, &child), 0);
  XCOM_METHOD(child, EXFILEREF_SLOT_PATH, ExFileRefPathFunc)(child, &path);
  EXPECT_EQ(std::string(path), dir.Path("two"));  // folders first
  char buf[8];
  EXPECT_EQ(XCOM_METHOD(child, EXFILEREF_SLOT_NAME, ExFileRefNameFunc)(child, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Two");
  EXPECT_EQ(XCOM_METHOD(child, EXFILEREF_SLOT_NAME, ExFileRefNameFunc)(child, buf, 3), (KxResult)0x8000001e);
  XObject none = nullptr;
  EXPECT_EQ(XCOM_METHOD(obj, EXFILEREF_SLOT_CHILD, ExFileRefChildFunc)(obj, 2, &none),
            (KxResult)0x80000015);
  EXPECT_EQ(none, nullptr);
  XObject first = nullptr;
  XCOM_METHOD(obj, EXFILEREF_SLOT_CHILD, ExFileRefChildFunc)(obj, 0, &first);
  XObjectRelease(obj);  // the child outlives its parent's object
  XCOM_METHOD(first, EXFILEREF_SLOT_MODE, ExFileRefIntFunc)(first, &n);
  EXPECT_EQ(n, 3);
  XObjectRelease(first);
  XObjectRelease(child);
  XObjectRelease(svc);
}

TEST_F(FileRefTest, DiskDeviceIsTheBuiltInServer) {
  ScratchDir dir("fileref-disk");
  WriteWholeFile(dir.Path("f"), "x");
  Server *server = HostLookupServer("virtualdevice", "$file", 0);
  ASSERT_NE(server, nullptr);
  XObject dev = ServerAllocateIfc(server, GUIDLookup(VIRTUALDEVICE_IID_TEXT));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(XCOM_METHOD(dev, VDEV_SLOT_OPEN, VDevOpenFunc)(dev, dir.Path("f").c_str()), KXe_NOTFOUND);
  EXPECT_EQ(XCOM_METHOD(dev, VDEV_SLOT_OPEN, VDevOpenFunc)(dev, dir.path().c_str()), 0);
  EXPECT_EQ(XCOM_METHOD(dev, VDEV_SLOT_SELECT, VDevSelectFunc)(dev, "f", nullptr), 0);
  EXPECT_EQ(XCOM_METHOD(dev, VDEV_SLOT_SELECT, VDevSelectFunc)(dev, "nothing", nullptr), KXe_NOTFOUND);
  {
    DbCapture capture(1);
    EXPECT_EQ(XCOM_METHOD(dev, VDEV_SLOT_SELECT, VDevSelectFunc)(dev, "a//f", nullptr), KXe_BADARG);
    EXPECT_TRUE(capture.contains("#[fail] <afile>")) << capture.text();
  }
  EXPECT_EQ(XCOM_METHOD(dev, VDEV_SLOT_EXTRACT, VDevExtractFunc)(dev, "/dev/null"), KXe_NOTIMPL);
  XObjectRelease(dev);
}

class ArchiveTest : public FileRefTest {
 protected:
  void SetUp() override {
    FileRefTest::SetUp();
    ASSERT_NE(AddTestArchiveDevice(), nullptr);
  }
  // The extraction folder of a path's parts below "temp", as the file layer
  // escapes them.
  std::string Escaped(const std::string &text) {
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
      if (isalnum(c) || c == '/') {
        out += (char)c;
      } else {
        snprintf(hex, sizeof hex, "_%02x", c);
        out += hex;
      }
    }
    return out;
  }
};

TEST_F(ArchiveTest, ArchivesOpenAsFoldersAndExtractInsideTemp) {
  ScratchDir dir("fileref-arch");
  std::string inner = TestArchiveText({{"z.txt", "deep"}});
  WriteWholeFile(dir.Path("a.tva"),
                 TestArchiveText({{"x.txt", "hello"}, {"sub/y.txt", "why"}, {"inner.tva", inner}}));

  Ref archive(FileRefCreateV(dir.Path("a.tva").c_str()));
  EXPECT_EQ(FileRefType(archive), FILEREF_FOLDER);  // opened as a device
  EXPECT_EQ(FileRefMode(archive), 1);
  ASSERT_EQ(FileRefScan(archive, 0), 3);
  EXPECT_EQ(Lines(ChildPaths(archive, FILEREF_FOLDERS)), Lines({dir.Path("a.tva/sub")}));
  EXPECT_EQ(Lines(ChildPaths(archive, FILEREF_FILES | FILEREF_ORDER_NAME)),
            Lines({dir.Path("a.tva/inner.tva"), dir.Path("a.tva/x.txt")}));

  // A plain reference never opens a device.
  Ref plain(FileRefCreate(dir.Path("a.tva").c_str()));
  EXPECT_EQ(FileRefType(plain), FILEREF_FILE);
  EXPECT_EQ(FileRefCreate(dir.Path("a.tva/x.txt").c_str()), nullptr);

  // An entry: read-only, described by the device, not extracted by a query.
  ClearTestArchiveLog();
  Ref entry(FileRefCreateV(dir.Path("a.tva/x.txt").c_str()));
  EXPECT_EQ(FileRefType(entry), FILEREF_INNER);
  EXPECT_EQ(FileRefMode(entry), 1);
  EXPECT_EQ(FileRefSizeF(entry), 5.0);
  TestDS name;
  EXPECT_STREQ(FileRefNameDS(entry, &name.ds), "x.txt");
  EXPECT_TRUE(TestArchiveLogs().extracted.empty());

  // Full resolution extracts it below "temp".
  const char *local = FileRefResolve(entry);
  ASSERT_NE(local, nullptr);
  std::string expected = Temp() + "/" + Escaped(dir.path().substr(1)) + "/a_2etva$/x.txt";
  EXPECT_EQ(std::string(local), expected);
  EXPECT_EQ(ReadWholeFile(expected), "hello");

  // A nested archive is extracted on the way and opened in turn.
  Ref deep(FileRefCreateV(dir.Path("a.tva/inner.tva/z.txt").c_str()));
  EXPECT_EQ(FileRefType(deep), FILEREF_INNER);
  local = FileRefResolve(deep);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(ReadWholeFile(local), "deep");
  std::string realTemp = PythonRealPath(Temp()) + "/";
  for (const std::string &p : TestArchiveLogs().extracted)
    EXPECT_EQ(PythonRealPath(p).compare(0, realTemp.size(), realTemp), 0) << p;
  struct stat st;
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ArchiveTest, HostileEntriesAndPlantedLinksStayInsideTemp) {
  ScratchDir dir("fileref-hostile");
  ScratchDir outside("fileref-outside");
  WriteWholeFile(dir.Path("h.tva"),
                 "n\t../evil\tpwned\nf\t..\tdots\nf\tweird\x01name\tw\nf\tok.txt\tfine\n");
  Ref archive(FileRefCreateV(dir.Path("h.tva").c_str()));
  ASSERT_GE(FileRefScan(archive, 0), 3);
  for (const std::string &child : ChildPaths(archive, FILEREF_FILES | FILEREF_FOLDERS)) {
    Ref r(FileRefCreateV(child.c_str()));
    FileRefResolve(r);
  }
  Ref dots(FileRefCreateV(dir.Path("h.tva/..").c_str()));
  FileRefResolve(dots);
  std::string realTemp = PythonRealPath(Temp()) + "/";
  EXPECT_FALSE(TestArchiveLogs().extracted.empty());
  for (const std::string &p : TestArchiveLogs().extracted) {
    EXPECT_EQ(PythonRealPath(p).compare(0, realTemp.size(), realTemp), 0) << p;
    EXPECT_EQ(p.find("/.."), std::string::npos) << p;
  }
  // Nothing named "evil" appeared beside the archive or the temporary folder.
  EXPECT_EQ(access(dir.Path("evil").c_str(), F_OK), -1);
  std::string tempParent = Temp().substr(0, Temp().rfind('/'));
  EXPECT_EQ(access((tempParent + "/evil").c_str(), F_OK), -1);

  // A link planted where an entry is extracted is replaced, never followed.
  WriteWholeFile(outside.Path("victim"), "keep");
  WriteWholeFile(dir.Path("p.tva"), TestArchiveText({{"t.txt", "entry"}}));
  std::string folder = Temp() + "/" + Escaped(dir.path().substr(1)) + "/p_2etva$";
  RunCommand("mkdir -p '" + folder + "'");
  ASSERT_EQ(symlink(outside.Path("victim").c_str(), (folder + "/t.txt").c_str()), 0);
  Ref planted(FileRefCreateV(dir.Path("p.tva/t.txt").c_str()));
  ASSERT_NE(FileRefResolve(planted), nullptr);
  EXPECT_EQ(ReadWholeFile(outside.Path("victim")), "keep");
  struct stat st;
  ASSERT_EQ(lstat((folder + "/t.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadWholeFile(folder + "/t.txt"), "entry");

  // An extraction folder that is a link out of "temp" is refused.
  WriteWholeFile(dir.Path("q.tva"), TestArchiveText({{"u.txt", "nope"}}));
  ASSERT_EQ(symlink(outside.path().c_str(),
                    (Temp() + "/" + Escaped(dir.path().substr(1)) + "/q_2etva$").c_str()), 0);
  Ref linked(FileRefCreateV(dir.Path("q.tva/u.txt").c_str()));
  FileRefResolve(linked);
  EXPECT_EQ(access(outside.Path("u.txt").c_str(), F_OK), -1);
}

TEST_F(ArchiveTest, DeviceListGoesWithTheHost) {
  ScratchDir dir("fileref-late");
  WriteWholeFile(dir.Path("a.tva"), TestArchiveText({{"x", "y"}}));
  ASSERT_EQ(NFileStartup(), 1);  // the file layer outlives the host
  HostShutdown();
  {
    DbCapture capture(1);
    Ref r(FileRefCreateV(dir.Path("a.tva").c_str()));
    EXPECT_EQ(FileRefType(r), FILEREF_FILE);
    EXPECT_TRUE(capture.contains("virtual device attempted before plug-ins")) << capture.text();
  }
  ASSERT_EQ(HostStartup(), 1);  // for the fixture's shut-down
  NFileShutdown();
}

}  // namespace
