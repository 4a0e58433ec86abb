// Byte blocks and mapped files: the same table of ranges against a block in
// memory and the same bytes in a file, what release leaves usable, missing
// and shrunk files, and that both kinds give back what they hold.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <pyx/memory.h>

using namespace Velmont::Pyx;

namespace {

QByteArray Pattern(int size) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; i++) bytes[i] = char((i * 37 + 11) & 0xFF);
  return bytes;
}

void WriteFile(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

RawMemory *NewRaw(const QByteArray &bytes) {
  uchar *block = new uchar[bytes.size()];
  memcpy(block, bytes.constData(), size_t(bytes.size()));
  return new RawMemory(block, quint64(bytes.size()));
}

// How many of this process's descriptors are open on path.
int OpenDescriptors(const QString &path) {
  char want[PATH_MAX];
  if (!realpath(path.toLocal8Bit().constData(), want)) return -1;
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *e = readdir(dir)) {
    char link[PATH_MAX];
    const std::string fd = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(fd.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    link[len] = 0;
    if (strcmp(link, want) == 0) n++;
  }
  closedir(dir);
  return n;
}

}  // namespace

TEST(Memory, RangesOfABlockAndOfAFile) {
  const int size = 10000;  // more than two pages, not a whole number of them
  const QByteArray bytes = Pattern(size);
  QTemporaryDir dir;
  const QString path = dir.filePath("bytes.bin");
  WriteFile(path, bytes);
  std::unique_ptr<Memory> raw(NewRaw(bytes));
  std::unique_ptr<Memory> mapped(new MemoryMappedFile(path));

  const quint64 n = quint64(size), top = ~quint64(0);
  struct Case {
    quint64 offset, length;
    bool rawGiven, mappedGiven;  // a mapping of no bytes is never made
  } cases[] = {
      {0, n, true, true},           {0, 1, true, true},
      {n - 1, 1, true, true},       {4095, 2, true, true},   // across a page
      {5000, 4000, true, true},     {0, 0, true, false},     // empty range at the start
      {n, 0, false, false},         {n - 1, 2, false, false},
      {0, n + 1, false, false},     {n, 1, false, false},
      {1, top, false, false},       {top, 1, false, false},  // sums that would wrap
      {top, top, false, false},
  };
  EXPECT_EQ(raw->size(), n);
  EXPECT_EQ(mapped->size(), n);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    uchar *r = raw->get(c.offset, c.length);
    uchar *m = mapped->get(c.offset, c.length);
    EXPECT_EQ(r != nullptr, c.rawGiven);
    EXPECT_EQ(m != nullptr, c.mappedGiven);
    if (r) {
      EXPECT_EQ(memcmp(r, bytes.constData() + c.offset, c.length), 0);
    }
    if (m) {
      EXPECT_EQ(memcmp(m, bytes.constData() + c.offset, c.length), 0);
    }
    if (r) raw->release(r);
    if (m) mapped->release(m);
  }
  uchar *start = raw->get(0, 0);
  raw->release(start);
  // A block's release gives nothing back: its bytes stay readable.
  uchar *whole = raw->get(0, n);
  EXPECT_EQ(whole, start);
  raw->release(whole);
  EXPECT_EQ(memcmp(whole, bytes.constData(), size_t(size)), 0);
}

TEST(Memory, MappingsAreIndependentAndTheFileClosesWithTheObject) {
  const QByteArray bytes = Pattern(3 * 4096);
  QTemporaryDir dir;
  const QString path = dir.filePath("three-pages.bin");
  WriteFile(path, bytes);
  ASSERT_EQ(OpenDescriptors(path), 0);
  auto *file = new MemoryMappedFile(path);
  EXPECT_EQ(OpenDescriptors(path), 1);
  uchar *a = file->get(0, 4096);
  uchar *b = file->get(4096, 8192);
  uchar *again = file->get(0, 4096);
  ASSERT_TRUE(a && b && again);
  EXPECT_NE(a, again);  // each call maps a range of its own
  file->release(a);
  EXPECT_EQ(memcmp(b, bytes.constData() + 4096, 8192), 0);
  EXPECT_EQ(memcmp(again, bytes.constData(), 4096), 0);
  file->release(again);
  delete file;  // b is still mapped: the file's closing drops it
  EXPECT_EQ(OpenDescriptors(path), 0);
}

TEST(Memory, MissingFoldersAndShrunkFilesGiveNothing) {
  QTemporaryDir dir;
  for (const QString &path : {dir.filePath("missing.bin"), dir.path()}) {
    MemoryMappedFile file(path);
    EXPECT_EQ(file.size(), 0u) << path.toStdString();
    EXPECT_EQ(file.get(0, 1), nullptr);
    EXPECT_EQ(file.get(0, 0), nullptr);
  }

  const QString path = dir.filePath("shrinks.bin");
  WriteFile(path, Pattern(8192));
  MemoryMappedFile file(path);
  ASSERT_EQ(file.size(), 8192u);
  WriteFile(path, Pattern(100));  // another writer cuts the file
  // The size stays what it was at opening, but a range past the file's end
  // now (which would raise SIGBUS when read) is not mapped.
  EXPECT_EQ(file.size(), 8192u);
  EXPECT_EQ(file.get(0, 8192), nullptr);
  EXPECT_EQ(file.get(4096, 10), nullptr);
  uchar *head = file.get(0, 100);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(memcmp(head, Pattern(100).constData(), 100), 0);
  file.release(head);
}
