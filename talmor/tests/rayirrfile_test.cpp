// The irradiance-cache file: what a save writes is read back by Python's
// struct ('>4sIII' header, '>23fI' records): every stored value once (a
// value overlap placement keeps in several nodes too), the count equal to
// the records; a file loaded and saved again gives the same records.
// Files of versions 0 and 1 written by Python load with the defaults of
// the fields they lack; other magics and versions are refused; a truncated
// file keeps its whole records and answers 0.  A save cut short by the
// file-size limit answers its failure and the old file stays as it was
// (cmp), its temporary file gone and a file named as the cache with ".part"
// beside it untouched.
#include <glob.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/raytrace.h>

#include "faultinject.h"
#include "girig.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

// One value as a version-2 record: 23 floats and the set.
using Record = std::array<double, 24>;

// Python: the file's header as its magic (1 for "KXIR"), version, reserved
// word and count, the records the file's length holds, then every record.
const char *const kPyRead = R"PY(
import sys, struct
data = open(sys.stdin.read().strip(), 'rb').read()
magic, version, reserved, count = struct.unpack_from('>4sIII', data, 0)
n = (len(data) - 16) // 96
out = [1 if magic == b'KXIR' else 0, version, reserved, count, n, (len(data) - 16) % 96]
for i in range(n):
    out += list(struct.unpack_from('>23fI', data, 16 + 96 * i))
print(' '.join(repr(float(v)) for v in out))
)PY";

struct FileRead {
  double magic = 0, version = 0, reserved = 0, count = 0, records = 0, rest = 0;
  std::vector<Record> values;
};
FileRead ReadFile(const std::string &path) {
  const std::vector<double> v = RunPythonOracle(kPyRead, path);
  FileRead f;
  if (v.size() < 6)
    return f;
  f.magic = v[0], f.version = v[1], f.reserved = v[2], f.count = v[3], f.records = v[4], f.rest = v[5];
  for (size_t i = 6; i + 24 <= v.size(); i += 24) {
    Record r;
    std::copy(v.begin() + (long)i, v.begin() + (long)i + 24, r.begin());
    f.values.push_back(r);
  }
  return f;
}

// n values of random fields, positions in [-1, 1]^3, radii small enough
// to stay as given; about one in five across the origin's octant faces.
std::vector<Record> RandomValues(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), r(0.01f, 0.2f);
  std::vector<Record> values;
  for (int i = 0; i < n; i++) {
    Record v;
    for (int k = 0; k < 21; k++)
      v[k] = u(rng);
    if (i % 5 == 0)
      v[0] = 0.0, v[1] = 0.001;  // on the x face, across the y one
    v[21] = r(rng), v[22] = r(rng);
    v[23] = i % 3 == 0 ? 1 : 0;
    values.push_back(v);
  }
  return values;
}

void Store(IrrCache *cache, const std::vector<Record> &values) {
  for (const Record &v : values) {
    float f[23];
    for (int k = 0; k < 23; k++)
      f[k] = (float)v[k];
    IrrCacheStoreValue(cache, f, f + 3, f + 6, f + 9, f + 12, f + 15, f + 18, f[21], f[22], (int32_t)v[23], 7u);
  }
}

std::vector<Record> Sorted(std::vector<Record> v) {
  for (Record &r : v)
    for (double &x : r)
      x = (double)(float)x;
  std::sort(v.begin(), v.end());
  return v;
}

TEST(IrrCacheFile, SavedFileParsesWithStruct) {
  ScratchDir dir("irrfile");
  const std::vector<Record> values = RandomValues(300, 41);
  for (int32_t overlap : {1, 0}) {
    GiRig rig;
    IrrCache *cache = rig.NewCache(overlap, 1.0f, 1.0f);
    Store(cache, values);
    const std::string path = dir.Path(overlap ? "overlap.irr" : "single.irr");
    ASSERT_EQ(IrrCacheSave(cache, path.c_str()), 0);
    const FileRead f = ReadFile(path);
    EXPECT_EQ(f.magic, 1.0);
    EXPECT_EQ(f.version, 2.0);
    EXPECT_EQ(f.reserved, 0.0);
    EXPECT_EQ(f.count, 300.0);
    EXPECT_EQ(f.records, 300.0);
    EXPECT_EQ(f.rest, 0.0);
    EXPECT_EQ(Sorted(f.values), Sorted(values)) << "overlap " << overlap;
    EXPECT_TRUE(TemporariesBeside(path).empty());
    // Loaded into a cache of the other placement and saved again: the same values.
    GiRig again;
    IrrCache *copy = again.NewCache(!overlap, 1.0f, 1.0f);
    EXPECT_EQ(IrrCacheLoad(copy, path.c_str()), 1);
    EXPECT_EQ(IrrCacheNumValues(copy, 0), IrrCacheNumValues(cache, 0));
    EXPECT_EQ(IrrCacheNumValues(copy, 1), IrrCacheNumValues(cache, 1));
    EXPECT_EQ(IrrCachePass(copy), 0);
    const std::string second = dir.Path("again.irr");
    ASSERT_EQ(IrrCacheSave(copy, second.c_str()), 0);
    EXPECT_EQ(Sorted(ReadFile(second).values), Sorted(values)) << "overlap " << overlap;
  }
}

// Python writes files of versions 0 and 1 (and some that must be refused).
const char *const kPyOldFiles = R"PY(
import sys, struct
folder = sys.stdin.read().strip()
def write(name, magic, version, count, records):
    with open(folder + '/' + name, 'wb') as f:
        f.write(struct.pack('>4sIII', magic, version, 0, count))
        for r in records: f.write(r)
# fields 0.1 i + k in order, the radius (last) 0.25 + 0.01 i
v0 = [struct.pack('>16fI', *([0.1 * i + k for k in range(15)] + [0.25 + 0.01 * i]), i % 2) for i in range(5)]
v1 = [struct.pack('>19fI', *([0.1 * i + k for k in range(18)] + [0.25 + 0.01 * i]), i % 2) for i in range(5)]
write('v0.irr', b'KXIR', 0, 5, v0)
write('v1.irr', b'KXIR', 1, 5, v1)
write('v3.irr', b'KXIR', 3, 5, v1)
write('magic.irr', b'KXIS', 2, 0, [])
write('empty.irr', b'KXIR', 2, 0, [])
write('nonfinite.irr', b'KXIR', 2, 3, [struct.pack('>23fI', *([float('nan')] + [1.0] * 22), 0),
                                      struct.pack('>23fI', *([1.0] * 21 + [float('inf'), 1.0]), 0),
                                      struct.pack('>23fI', *([0.5] * 23), 1)])
print(1)
)PY";

TEST(IrrCacheFile, OlderVersionsLoadWithDefaults) {
  ScratchDir dir("irrfile");
  RunPythonOracle(kPyOldFiles, dir.path());
  for (int version : {0, 1}) {
    GiRig rig;
    IrrCache *cache = rig.NewCache(0, 1.0f, 1.0f);
    const std::string path = dir.Path(version ? "v1.irr" : "v0.irr");
    EXPECT_EQ(IrrCacheLoad(cache, path.c_str()), 1);
    EXPECT_EQ(IrrCacheNumValues(cache, 0) + IrrCacheNumValues(cache, 1), 5);
    const std::string out = dir.Path("out.irr");
    ASSERT_EQ(IrrCacheSave(cache, out.c_str()), 0);
    std::vector<Record> want;
    for (int i = 0; i < 5; i++) {
      Record r{};
      auto f = [&](int k) { return 0.1 * i + k; };
      int k = 0;
      for (int c = 0; c < 6; c++)
        r[c] = f(k++);  // position, normal
      for (int c = 6; c < 9; c++)
        r[c] = 0.0;  // no tangent
      for (int c = 9; c < 12; c++)
        r[c] = f(k++);  // irradiance
      for (int c = 12; c < 15; c++)
        r[c] = version ? f(k++) : r[c - 3];  // the second colour, or the irradiance
      for (int c = 15; c < 21; c++)
        r[c] = f(k++);  // gradients
      r[21] = r[22] = 0.25 + 0.01 * i;  // the radius, and no minor radius
      r[23] = i % 2;
      want.push_back(r);
    }
    EXPECT_EQ(Sorted(ReadFile(out).values), Sorted(want)) << "version " << version;
  }
  GiRig rig;
  IrrCache *cache = rig.NewCache(0, 1.0f, 1.0f);
  IrrCacheSetPass(cache, 3, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(IrrCacheLoad(cache, dir.Path("v3.irr").c_str()), 0);
  EXPECT_EQ(IrrCacheLoad(cache, dir.Path("magic.irr").c_str()), 0);
  EXPECT_EQ(IrrCacheLoad(cache, dir.Path("missing.irr").c_str()), 0);
  EXPECT_EQ(IrrCacheLoad(nullptr, dir.Path("v1.irr").c_str()), 0);
  EXPECT_EQ(IrrCacheLoad(cache, nullptr), 0);
  EXPECT_EQ(IrrCacheLoad(cache, dir.Path("empty.irr").c_str()), 1);
  EXPECT_EQ(IrrCacheNumValues(cache, 0) + IrrCacheNumValues(cache, 1), 0);
  EXPECT_EQ(IrrCacheLoad(cache, dir.Path("nonfinite.irr").c_str()), 1);  // read whole, the two skipped
  EXPECT_EQ(IrrCacheNumValues(cache, 0), 0);
  EXPECT_EQ(IrrCacheNumValues(cache, 1), 1);
  EXPECT_EQ(IrrCachePass(cache), 3);  // restored after the load
}

TEST(IrrCacheFile, TruncatedFileKeepsItsWholeRecords) {
  ScratchDir dir("irrfile");
  GiRig rig;
  IrrCache *cache = rig.NewCache(0, 1.0f, 1.0f);
  Store(cache, RandomValues(10, 3));
  const std::string path = dir.Path("whole.irr");
  ASSERT_EQ(IrrCacheSave(cache, path.c_str()), 0);
  const std::string bytes = ReadWholeFile(path);
  ASSERT_EQ(bytes.size(), 16u + 96u * 10u);
  for (size_t cut : {16u + 96u * 4u + 50u, 16u + 96u * 7u, 9u}) {
    const std::string part = dir.Path("cut.irr");
    WriteWholeFile(part, bytes.substr(0, cut));
    GiRig other;
    IrrCache *c = other.NewCache(0, 1.0f, 1.0f);
    EXPECT_EQ(IrrCacheLoad(c, part.c_str()), 0) << cut;
    EXPECT_EQ(IrrCacheNumValues(c, 0) + IrrCacheNumValues(c, 1), cut < 16 ? 0 : (int32_t)((cut - 16) / 96)) << cut;
  }
}

TEST(IrrCacheFile, FailedSaveKeepsTheOldFile) {
  ScratchDir dir("irrfile");
  GiRig rig;
  IrrCache *cache = rig.NewCache(0, 1.0f, 1.0f);
  Store(cache, RandomValues(20, 5));
  const std::string path = dir.Path("cache.irr"), kept = dir.Path("kept.irr");
  ASSERT_EQ(IrrCacheSave(cache, path.c_str()), 0);
  WriteWholeFile(kept, ReadWholeFile(path));
  Store(cache, RandomValues(20, 6));
  // A file of the user's whose name a fixed temporary name would take.
  WriteWholeFile(path + ".part", "the user's");
  {
    WritesFail full;
    EXPECT_EQ(IrrCacheSave(cache, path.c_str()), (KxResult)0x84000001u);
  }
  RunCommand("cmp '" + kept + "' '" + path + "'");  // a difference fails the test
  glob_t left;
  EXPECT_EQ(glob((path + ".*").c_str(), 0, nullptr, &left), 0);
  EXPECT_EQ(left.gl_pathc, 1u);  // the temporary file went with the failure
  globfree(&left);
  EXPECT_EQ(IrrCacheSave(cache, dir.Path("no/such/folder.irr").c_str()), (KxResult)0x84000001u);
  EXPECT_EQ(IrrCacheSave(nullptr, path.c_str()), KXe_BADARG);
  EXPECT_EQ(IrrCacheSave(cache, nullptr), KXe_BADARG);
  EXPECT_EQ(IrrCacheSave(cache, ""), KXe_BADARG);
  ASSERT_EQ(IrrCacheSave(cache, path.c_str()), 0);  // and a whole save replaces it
  EXPECT_EQ(ReadFile(path).records, 40.0);
  EXPECT_EQ(ReadWholeFile(path + ".part"), "the user's");
}

// A cache file name that is a pipe is written as it stands and stays a
// pipe: a reader gets the very bytes a save to a file holds, and a reader
// that goes away fails the save.  The cache is larger than a pipe holds.
TEST(IrrCacheFile, APipeStaysAPipeAndAReaderThatGoesAwayFailsTheSave) {
  ScratchDir dir("irrfile");
  GiRig rig;
  IrrCache *cache = rig.NewCache(0, 1.0f, 1.0f);
  Store(cache, RandomValues(2000, 7));
  const std::string path = dir.Path("cache.irr");
  ASSERT_EQ(IrrCacheSave(cache, path.c_str()), 0);
  const std::string whole = ReadWholeFile(path);
  ASSERT_GT(whole.size(), 150000u);
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "the reader goes away" : "the reader reads all");
    KxResult saved = -1;
    const std::string got = SaveIntoPipe(path, quit, [&] { saved = IrrCacheSave(cache, path.c_str()); });
    if (quit) {
      EXPECT_EQ(saved, (KxResult)0x84000001u);
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(saved, 0);
      EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";
    }
  }
}

}  // namespace
