// The program-binary cache: the manager's folder, entries and cold-entry
// sweep checked against Python's zlib, hashlib and the file system, damaged
// and foreign entries refused, and cachedLoadLink on llvmpipe (which offers
// program binaries): a miss compiles and writes the entry, a hit loads it
// and draws the same pixels.
//
// The manager is process-wide: the first case runs before any parent
// folder is set, and each later case sets its own.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <pyx/gl/shadercachemanager.h>
#include <pyx/gl/shaderprogram.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// The folder the manager makes below the parent it is given. The tests build entry paths from it,
// so it must match the manager's own name exactly.
const char *kFolder = "ShaderCache_NOT_FOR_PERSONAL_FILES";
// Both attributes feed an output, so they stay active after linking; the hit test counts two
// attribute names.
const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nin vec2 va_TexCoord;\nout vec2 vo_TexCoord;\n"
    "void main() { vo_TexCoord = va_TexCoord; gl_Position = vec4(va_Vertex, 1.0); }\n";
// The colour follows the texture coordinate, so the image varies from pixel to pixel and comparing
// two renderings means something.
const char *kFrag =
    "#version 150\nin vec2 vo_TexCoord;\nout vec4 out_FragColor;\n"
    "void main() { out_FragColor = vec4(vo_TexCoord.yx * 0.5, 0.25, 1.0); }\n";

// The oracle: the key as an MD5 of the sorted MD5s of the stage texts
// (with the fragment outputs appended when given), and an entry decoded
// with zlib: "<sound> <payload length> <format> <payload md5>".
const char *kOracle = R"(
import hashlib, json, struct, sys, zlib
req = json.load(sys.stdin)
joined = ''.join(sorted(hashlib.md5(s.encode('utf-8')).hexdigest() for s in req['stages']))
if req['fragdata']:
    joined += '\n#fragdata\n' + '\n'.join(req['fragdata']) + '\n#feedback\n\n#mode\n0'
print(hashlib.md5(joined.encode('utf-8')).hexdigest())
if req['entry']:
    data = open(req['entry'], 'rb').read()
    payload = zlib.decompress(data[4:])
    print(struct.unpack('>I', data[:4])[0] == len(payload), len(payload),
          struct.unpack('>i', payload[-4:])[0], hashlib.md5(payload).hexdigest())
)";

std::vector<std::string> Oracle(const QStringList &stages, const QString &entry,
                                const QStringList &fragData = {}) {
  QJsonObject request;
  request["stages"] = QJsonArray::fromStringList(stages);
  request["entry"] = entry;
  request["fragdata"] = QJsonArray::fromStringList(fragData);
  return SplitLines(
      RunPython(kOracle, QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString()));
}

// A failed ASSERT here ends only this helper, not the calling test. Truncating matters because the
// tests write shorter contents over longer ones.
void WriteBytes(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

// A file that cannot be opened and an empty file both give an empty array.
QByteArray ReadBytes(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden files are listed too, so a leftover temporary file with a leading dot would show. Sorting
// by name lets callers compare whole lists.
QStringList Entries(const QDir &folder) {
  return folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// The setting "WISP_READ_ONLY" for a scope.
class ReadOnly {
 public:
  // The last argument makes setenv replace a value that is already there.
  explicit ReadOnly(const char *value) { setenv("WISP_READ_ONLY", value, 1); }
  // Removes the variable instead of restoring an earlier value, so these scopes follow one another
  // and are not nested.
  ~ReadOnly() { unsetenv("WISP_READ_ONLY"); }
};

// Returns a program that is not built yet. The flag changes only the order in which the stages are
// added, not their texts.
std::unique_ptr<ShaderProgram> Program(bool reversed = false) {
  auto p = std::make_unique<ShaderProgram>();
  if (reversed) {
    p->addShader(GL_FRAGMENT_SHADER, kFrag);
    p->addShader(GL_VERTEX_SHADER, kVert);
  } else {
    p->addShader(GL_VERTEX_SHADER, kVert);
    p->addShader(GL_FRAGMENT_SHADER, kFrag);
  }
  return p;
}

// Needs a linked program and a current context. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::vector<float> Render(ShaderProgram *program) {
  OffscreenTarget target(16, 8, GL_RGBA32F);
  EXPECT_TRUE(target.complete());
  EXPECT_TRUE(DrawFullscreenQuad(program));
  return target.readFloats();
}

}  // namespace

TEST(ShaderCache, NothingBeforeAParentIsSet) {
  ShaderCacheManager &cache = ShaderCacheManager::Instance();
  MessageCapture capture;
  // Starts with content, to show that a failed load empties the caller's array.
  QByteArray data("x");
  EXPECT_FALSE(cache.loadCacheFile("0123", data));
  EXPECT_TRUE(data.isEmpty());
  EXPECT_FALSE(cache.writeCacheFile("0123", "payload"));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"A valid shader cache location has not been set.",
                                                       "A valid shader cache location has not been set."}));
  QTemporaryDir dir;
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));  // the manager's folder until a parent is set
  // Nothing has used this file through the manager, so a sweep that took the current directory for
  // its folder would delete it.
  WriteBytes(dir.filePath("cold"), "x");
  cache.deleteUnmanagedCacheFiles();
  EXPECT_TRUE(QFile::exists(dir.filePath("cold")));
  // The temporary folder is removed when the test ends, so the process must leave it first; later
  // cases would otherwise run in a directory that is gone.
  ASSERT_TRUE(QDir::setCurrent(previous));
}

TEST(ShaderCache, FolderEntriesAndTheColdSweep) {
  QTemporaryDir dir;
  ShaderCacheManager &cache = ShaderCacheManager::Instance();
  cache.setCacheParentDirectory(QDir(dir.path()));
  const QDir folder(dir.filePath(kFolder));
  ASSERT_TRUE(folder.exists());
  struct stat st;
  ASSERT_EQ(stat(QFile::encodeName(folder.path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's alone";

  // Round trip, and the file as Python's zlib reads it.
  QByteArray payload;
  // The values repeat only after 251 bytes, running through 0 to 250. The payload therefore holds
  // zero bytes, the first at i = 0, and bytes above 127, which text handling would spoil.
  for (int i = 0; i < 5000; i++) payload.append(char(i * 7 % 251));
  ASSERT_TRUE(cache.writeCacheFile("0123abcd", payload));
  const QString path = folder.filePath("0123abcd");
  const QByteArray file = ReadBytes(path);
  ASSERT_GE(file.size(), 4);
  EXPECT_EQ(file.left(4), QByteArray::fromHex("00001388")) << "5000 as a big-endian length";
  EXPECT_EQ(file, qCompress(payload, 6));
  const std::vector<std::string> oracle = Oracle({}, path);
  ASSERT_EQ(oracle.size(), 2u);
  // "True 5000 " is ten characters: the stated length agrees, and it is 5000. The third field is
  // just the payload's last four bytes and means nothing here, so the digest is taken from after
  // the last space.
  EXPECT_EQ(oracle[1].substr(0, 10), "True 5000 ");
  EXPECT_EQ(oracle[1].substr(oracle[1].rfind(' ') + 1),
            QCryptographicHash::hash(payload, QCryptographicHash::Md5).toHex().toStdString());
  QByteArray loaded;
  ASSERT_TRUE(cache.loadCacheFile("0123abcd", loaded));
  EXPECT_EQ(loaded, payload);
  EXPECT_EQ(Entries(folder), QStringList{"0123abcd"}) << "no temporary file is left";

  // The sweep keeps what was used since the list was cleared, and folders.
  ASSERT_TRUE(cache.writeCacheFile("second", "two"));
  // Written past the manager, so it never gets on the list of used files.
  WriteBytes(folder.filePath("stranger"), "x");
  QDir(folder).mkdir("nested");
  WriteBytes(folder.filePath("nested/inner"), "x");
  // Forgets that both entries were used. Only "second" is loaded afterwards, so the sweep removes
  // "0123abcd" as well, although it is a sound entry.
  cache.clearManagedFilesList();
  ASSERT_TRUE(cache.loadCacheFile("second", loaded));
  EXPECT_EQ(loaded, QByteArray("two"));
  cache.deleteUnmanagedCacheFiles();
  EXPECT_EQ(Entries(folder), QStringList{"second"});
  EXPECT_TRUE(QFile::exists(folder.filePath("nested/inner")));

  // Names that are not one plain file name are refused.
  for (const char *name : {"", "../outside", "a/b", ".hidden"}) {
    EXPECT_FALSE(cache.writeCacheFile(name, "x")) << name;
    EXPECT_FALSE(cache.loadCacheFile(name, loaded)) << name;
  }
  // "../outside" would have landed here, beside the cache folder.
  EXPECT_FALSE(QFile::exists(dir.filePath("outside")));

  // A folder removed while running: every use warns and fails.
  ASSERT_TRUE(QDir(folder.path()).removeRecursively());
  MessageCapture capture;
  EXPECT_FALSE(cache.writeCacheFile("late", "x"));
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"A valid shader cache location has not been set."});
}

TEST(ShaderCache, ReadOnlyMeansExactlyOne) {
  ShaderCacheManager &cache = ShaderCacheManager::Instance();
  QTemporaryDir dir;
  {
    ReadOnly readOnly("1");
    MessageCapture capture;
    // The variable is already set at this call, so not even the folder may be made.
    cache.setCacheParentDirectory(QDir(dir.path()));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(kFolder)));
    EXPECT_EQ(CountMessages(capture, "because Wisp is in read-only mode."), 1);
  }
  {
    ReadOnly notOne("true");
    // The same parent as before, now with a value other than "1": the folder appears and writes go
    // through.
    cache.setCacheParentDirectory(QDir(dir.path()));
    EXPECT_TRUE(QFileInfo(dir.filePath(kFolder)).isDir());
    EXPECT_TRUE(cache.writeCacheFile("entry", "data"));
  }
  {
    // The parent is not set again in this scope, so the refusal shows that the variable also
    // counts at the time of the write.
    ReadOnly readOnly("1");
    MessageCapture capture;
    EXPECT_FALSE(cache.writeCacheFile("other", "data"));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "Wisp is in read-only mode, so it will not attempt to write cache files."});
    QByteArray loaded;
    EXPECT_TRUE(cache.loadCacheFile("entry", loaded)) << "loads still work";
    EXPECT_EQ(loaded, QByteArray("data"));
  }
  EXPECT_FALSE(QFile::exists(QDir(dir.filePath(kFolder)).filePath("other")));
}

TEST(ShaderCache, DamagedForeignAndLinkedEntriesAreMisses) {
  QTemporaryDir dir;
  ShaderCacheManager &cache = ShaderCacheManager::Instance();
  cache.setCacheParentDirectory(QDir(dir.path()));
  const QDir folder(dir.filePath(kFolder));
  // 15 characters times 40 make 600 bytes, 0x0258, so a good entry starts with the length bytes 00
  // 00 02 58. The variants below each spoil one thing in it.
  const QByteArray payload = QByteArray("program binary ").repeated(40);
  const QByteArray good = qCompress(payload, 6);
  QByteArray trailing = good + "x";
  QByteArray shortLength = good;
  // The last length byte goes from 0x58 to 0x57, so the header states 599 bytes while the stream
  // unpacks to 600. The next variant states 601.
  shortLength[3] = char(shortLength[3] - 1);
  QByteArray longLength = good;
  longLength[3] = char(longLength[3] + 1);
  QByteArray flipped = good;
  // The middle byte lies in the compressed data, so the header stays right and only the stream
  // itself can show the damage.
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x10);
  QByteArray huge = good;
  // States 0x7F000258 bytes, about two thousand million. That is still positive as a signed 32-bit
  // number, so a check for negative lengths would not catch it.
  huge[0] = char(0x7F);
  QByteArray random;
  // A fixed formula instead of a random generator, so each run tests the same bytes.
  for (int i = 0; i < 300; i++) random.append(char((i * 2654435761u) >> 13));
  struct Case {
    const char *name;
    QByteArray bytes;
  } cases[] = {
      {"empty file", QByteArray()},
      {"three bytes", QByteArray("\0\0\0", 3)},
      {"truncated", good.left(good.size() / 2)},
      {"header only", good.left(4)},
      {"trailing bytes", trailing},
      {"length too short", shortLength},
      {"length too long", longLength},
      {"a flipped bit", flipped},
      {"stated length beyond the limit", huge},
      {"random bytes", random},
  };
  for (const Case &c : cases) {
    WriteBytes(folder.filePath("entry"), c.bytes);
    // Old content must not survive a miss, or a caller could take it for the entry.
    QByteArray loaded("stale");
    MessageCapture capture;
    EXPECT_FALSE(cache.loadCacheFile("entry", loaded)) << c.name;
    EXPECT_TRUE(loaded.isEmpty()) << c.name;
    EXPECT_EQ(CountMessages(capture, "Ignoring a damaged shader cache entry at"), 1) << c.name;
  }
  // qCompress's empty payload is sound.
  WriteBytes(folder.filePath("entry"), qCompress(QByteArray(), 6));
  QByteArray loaded;
  // Success with an empty result: only the return value tells an empty entry from a miss.
  EXPECT_TRUE(cache.loadCacheFile("entry", loaded));
  EXPECT_TRUE(loaded.isEmpty());

  // Never through a link: an entry that is a link is a miss, a write
  // replaces the link and leaves its target alone.
  const QString target = dir.filePath("elsewhere");
  // The target holds a sound entry, so the miss below can only come from the link.
  WriteBytes(target, good);
  // symlink() fails when its path exists, so the earlier entry has to go first.
  QFile::remove(folder.filePath("entry"));
  ASSERT_EQ(symlink(QFile::encodeName(target).constData(),
                    QFile::encodeName(folder.filePath("entry")).constData()), 0);
  EXPECT_FALSE(cache.loadCacheFile("entry", loaded));
  ASSERT_TRUE(cache.writeCacheFile("entry", "fresh"));
  EXPECT_FALSE(QFileInfo(folder.filePath("entry")).isSymLink());
  EXPECT_EQ(ReadBytes(target), good);
  ASSERT_TRUE(cache.loadCacheFile("entry", loaded));
  EXPECT_EQ(loaded, QByteArray("fresh"));
  // Nor a pipe (which would block a plain read).
  ASSERT_EQ(mkfifo(QFile::encodeName(folder.filePath("pipe")).constData(), 0600), 0);
  EXPECT_FALSE(cache.loadCacheFile("pipe", loaded));

  // A cache folder that is a link is not used.
  QTemporaryDir other;
  QDir(other.path()).mkdir("real");
  // The link is put in place before the parent is set, under the very name the manager will look
  // for. It leads to a real, empty directory, so only its being a link rules it out.
  ASSERT_EQ(symlink(QFile::encodeName(other.filePath("real")).constData(),
                    QFile::encodeName(QDir(other.path()).filePath(kFolder)).constData()), 0);
  MessageCapture capture;
  cache.setCacheParentDirectory(QDir(other.path()));
  EXPECT_EQ(CountMessages(capture, "Shader cache directory is a symbolic link, not used:"), 1);
  // The earlier parent was usable, yet the write fails: a refused folder does not leave the
  // previous one in use.
  EXPECT_FALSE(cache.writeCacheFile("entry", "x"));
  EXPECT_TRUE(QDir(other.filePath("real")).isEmpty());
}

// Gives each test a context and an empty cache folder of its own, since the manager and its list
// of used files outlive a single test.
class CachedPrograms : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    // A skip inside the base SetUp() returns only from that function, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    ASSERT_TRUE(_dir.isValid());
    ShaderCacheManager::Instance().setCacheParentDirectory(QDir(_dir.path()));
    _folder = QDir(_dir.filePath(kFolder));
    ShaderCacheManager::Instance().clearManagedFilesList();
  }
  QTemporaryDir _dir;
  QDir _folder;
};

TEST_F(CachedPrograms, MissCompilesAndWritesHitLoadsAndDrawsTheSame) {
  ASSERT_TRUE(hasGLExtension("GL_ARB_get_program_binary"));
  GLint formats = 0, format = 0;
  glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
  // Also guards the next query, which writes one value per format into a single GLint.
  ASSERT_EQ(formats, 1) << "llvmpipe has one binary format";
  glGetIntegerv(GL_PROGRAM_BINARY_FORMATS, &format);

  auto first = Program();
  EXPECT_FALSE(first->cachedLoadLink()) << "a miss builds from source";
  ASSERT_TRUE(first->isLinked());
  const QStringList files = Entries(_folder);
  ASSERT_EQ(files.size(), 1);
  // The stage texts go to the script in plain form, so the key is worked out independently of the
  // C++ code.
  const std::vector<std::string> oracle = Oracle({kVert, kFrag}, _folder.filePath(files[0]));
  ASSERT_EQ(oracle.size(), 2u);
  EXPECT_EQ(files[0].toStdString(), oracle[0]) << "the entry is named by its key";
  EXPECT_EQ(oracle[1].substr(0, 5), "True ");
  std::istringstream fields(oracle[1]);
  std::string sound, digest;
  long length = 0, lastFour = 0;
  // Reads the fields in the order the script prints them. The last four payload bytes are taken as
  // a big-endian signed number, which is how the entry stores the binary format.
  fields >> sound >> length >> lastFour >> digest;
  EXPECT_EQ(lastFour, format) << "the payload ends with the binary format";
  // Drawn by the program built from source, as the reference for the loaded one.
  const std::vector<float> drawn = Render(first.get());

  // Stages added in another order give the same key: a hit.
  auto second = Program(true);
  EXPECT_TRUE(second->cachedLoadLink());
  ASSERT_TRUE(second->isLinked());
  EXPECT_EQ(Entries(_folder), files);
  EXPECT_EQ(second->getVertexAttributeNames().size(), 2) << "a loaded program fills its tables";
  EXPECT_EQ(Render(second.get()), drawn);
  // Pixel 17 of a target 16 wide is column 1 of row 1, and 4 * 17 + 0 = 68 is its red value.
  // Without this check two blank images would pass as equal.
  EXPECT_GT(drawn[4 * 17 + 0], 0.0f) << "something was drawn";

  // The sweep after a working set keeps the loaded entry.
  WriteBytes(_folder.filePath("ffffffffffffffffffffffffffffffff"), "old");
  ShaderCacheManager::Instance().clearManagedFilesList();
  // The hit alone puts the entry back on the list that was just cleared; the program itself is
  // dropped at once.
  EXPECT_TRUE(Program()->cachedLoadLink());
  ShaderCacheManager::Instance().deleteUnmanagedCacheFiles();
  EXPECT_EQ(Entries(_folder), files);
}

TEST_F(CachedPrograms, LinkInputsTakePartInTheKey) {
  auto plain = Program();
  // Called only to write the entry for the plain program; the second entry must appear beside it.
  plain->cachedLoadLink();
  auto outputs = Program();
  outputs->setFragDataLocations({"out_FragColor"});
  EXPECT_FALSE(outputs->cachedLoadLink()) << "other link inputs: another entry";
  EXPECT_TRUE(outputs->isLinked());
  const std::vector<std::string> key = Oracle({kVert, kFrag}, QString(), {"out_FragColor"});
  // No entry path was given, so the script prints just the key.
  ASSERT_EQ(key.size(), 1u);
  QStringList expected = {QString::fromStdString(Oracle({kVert, kFrag}, QString())[0]),
                          QString::fromStdString(key[0])};
  // Keys are digests in no useful order, so they are sorted to match the listing by name.
  expected.sort();
  EXPECT_EQ(Entries(_folder), expected);
}

TEST_F(CachedPrograms, ReadOnlyAndUnusableEntriesBuildFromSource) {
  {
    // SetUp() made the folder before this scope, so only the writing of the entry is held back.
    ReadOnly readOnly("1");
    auto p = Program();
    MessageCapture capture;
    EXPECT_FALSE(p->cachedLoadLink());
    EXPECT_TRUE(p->isLinked());
    EXPECT_EQ(CountMessages(capture, "Wisp is in read-only mode, so it will not attempt to write the binary."), 1);
    EXPECT_TRUE(Entries(_folder).isEmpty());
  }
  const QString key = QString::fromStdString(Oracle({kVert, kFrag}, QString())[0]);
  const QString path = _folder.filePath(key);
  // A miss again, since the read-only build stored nothing. This time the entry is written and
  // becomes the sample for the variants.
  ASSERT_FALSE(Program()->cachedLoadLink());
  const QByteArray sound = ReadBytes(path);
  QByteArray payload;
  ASSERT_TRUE(ShaderCacheManager::decodeEntry(sound, payload));
  QByteArray foreign = payload;
  // The format is stored big-endian in the last four bytes, so this changes its lowest byte. XOR
  // with a value other than zero cannot leave the byte as it was.
  foreign[foreign.size() - 1] = char(foreign[foreign.size() - 1] ^ 0x5A);  // another format
  QByteArray badBinary = payload;
  // Spares the last four bytes: the format must still match for the damaged binary to get as far
  // as the driver. The variant is compressed afresh below, so it decodes without complaint.
  for (int i = 0; i < 64 && i < badBinary.size() - 4; i++) badBinary[i] = char(0xA5);
  struct Case {
    const char *name;
    QByteArray bytes;
  } cases[] = {
      {"truncated", sound.left(sound.size() / 3)},
      {"random", QByteArray(sound.size(), char(0x3C))},
      {"a foreign format", qCompress(foreign, 6)},
      {"a binary the driver rejects", qCompress(badBinary, 6)},
      {"no room for a format", qCompress(QByteArray("abc"), 6)},
  };
  // Each round ends with a sound entry under the key, and the next round overwrites it.
  for (const Case &c : cases) {
    WriteBytes(path, c.bytes);
    auto p = Program();
    EXPECT_FALSE(p->cachedLoadLink()) << c.name;
    EXPECT_TRUE(p->isLinked()) << c.name;
    // Compares only the stated payload length; the load below shows that the rest is sound as
    // well.
    EXPECT_EQ(ReadBytes(path).left(4), sound.left(4)) << c.name << ": the entry is written again";
    EXPECT_TRUE(Program()->cachedLoadLink()) << c.name << ": and loads afterwards";
  }
  // GL keeps an error until it is read, so a rejected binary that left one behind could still show
  // here.
  EXPECT_EQ(glGetError(), GLenum(0));
}
