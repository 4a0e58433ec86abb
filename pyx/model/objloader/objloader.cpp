// OBJ and MTL import (see pyx/model/objloader.h).
#include <pyx/model/objloader.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QMatrix4x4>
#include <QRegularExpression>
#include <QTextStream>
#include <QVector>

#include <pyx/gl/bindable.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/model/modelbuilder.h>

namespace Velmont::Pyx {

namespace {

// Passed both as the stored type when an attribute is created and as the source type when values
// are added, so the floats go in without a change of type.
constexpr uint32_t kFloat = 0x1406;
// The largest int32 value. Cast to uint32 it still lies above the value count of an ordinary file,
// so mendCorners finds such an index with its one range test and needs no separate mark for
// absent.
constexpr int32_t kAbsent = 2147483647;

const QString kVertex = QStringLiteral("va_Vertex");
const QString kNormal = QStringLiteral("va_Normal");
const QString kTexCoord = QStringLiteral("va_TexCoord");
const QString kDefaultGroup = QStringLiteral("<default>");

// The lambda is the initialiser of a local static, so it runs on the first call and later calls do
// nothing. Both makeDefaultMaterial and loadModelFromOBJFile call this, because either may be the
// first to build InstanceData of these plans.
void registerPlans() {
  static const bool once = [] {
    registerOBJMaterialPlan();
    registerInstanceInfoPlan();
    return true;
  }();
  (void)once;
}

// The float of token i, 0 when the line has no such token or it is no
// number.
float floatToken(const QStringList &tokens, int i) {
  return i < tokens.size() ? tokens[i].toFloat() : 0.0f;
}

// Zero-based value numbers of one face corner. The members stand in the order of the counts and
// names arrays (position, normal, texture coordinate), not in the order of the file's "p/t/n"
// text. A number may still lie outside its values until mendCorners has run.
struct Corner {
  int32_t position, normal, texCoord;
};

// A value number from a corner part: k - 1 for k >= 1, k + count for
// negative k, absent for 0 or an empty part.  False when the part is no
// integer.
bool cornerNumber(const QString &part, int32_t count, int32_t &out) {
  // The middle part of "1//3" is empty, which means no texture coordinate and is no error.
  if (part.isEmpty()) {
    out = kAbsent;
    return true;
  }
  bool ok = false;
  // Text such as "a" or "1.5" fails here, and so does a number beyond the int range. The caller
  // then drops the whole face.
  const int k = part.toInt(&ok, 10);
  if (!ok) return false;
  // With count 4, part "2" gives 1 and "-1" gives 3, the latest value read. "-5" gives -1, which
  // becomes 4294967295 when stored as uint32 and is caught by the range test in mendCorners.
  if (k >= 1)
    out = k - 1;
  else if (k < 0)
    out = int32_t(int64_t(k) + count);
  else
    out = kAbsent;
  return true;
}

// Fills corners with the face on this line, reusing the caller's vector. After false the vector
// may hold the corners read before the bad one, so the caller must not use it. A line with nothing
// behind "f" returns true with no corners.
bool readFace(const QStringList &tokens, const int32_t counts[3], QVector<Corner> &corners) {
  corners.clear();
  for (int t = 1; t < tokens.size(); t++) {
    const QString &token = tokens[t];
    // A comment is recognised where a token begins with "#". In "4#x" the mark belongs to the
    // token, which is then no integer and fails the face.
    if (token.startsWith(QLatin1Char('#'))) break;
    const QStringList parts = token.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    Corner c{kAbsent, kAbsent, kAbsent};
    // A corner must name a position, so "/2/3" rejects the face, while "0/2/3" passes with the
    // position absent. The split keeps empty parts, so parts[0] exists.
    if (parts[0].isEmpty()) return false;
    if (!cornerNumber(parts[0], counts[0], c.position)) return false;
    // The file writes position/texture coordinate/normal, while counts holds position, normal,
    // texture coordinate. Hence part 1 is resolved against counts[2] and part 2 against counts[1].
    // Parts after the third are ignored.
    if (parts.size() > 1 && !cornerNumber(parts[1], counts[2], c.texCoord)) return false;
    if (parts.size() > 2 && !cornerNumber(parts[2], counts[1], c.normal)) return false;
    corners.append(c);
  }
  return true;
}

// Turns the statements gathered so far into a group. A null name means that no newmtl has been
// seen, so values before the first one are dropped. The first definition of a name wins, which
// also keeps a library from replacing the "<default>" group.
void finishMaterial(ModelBuilder &builder, const QString &name, const InstanceData &material) {
  if (!name.isNull() && !builder.hasMaterialGroup(name))
    builder.createMaterialGroup(name, material, -1, 0);
}

// Reads one library into the builder. A material is complete when the next newmtl or the end of
// the file is reached, so its group is made at that point. False means that the file could not be
// opened; bad statements are skipped and the rest is still read.
bool readMTLFile(const QString &path, ModelBuilder &builder) {
  QFile file(path);
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  // Relative texture paths are resolved against the folder of the library, which may differ from
  // that of the OBJ file.
  const QDir folder(QFileInfo(path).absolutePath());
  static const QRegularExpression nonWhite(QStringLiteral("\\S"));
  InstanceData material(QStringLiteral("OBJMaterial"));
  QString current;
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QString line = in.readLine();
    const int first = line.indexOf(nonWhite);
    const int hash = line.indexOf(QLatin1Char('#'));
    // Skips blank lines and lines whose first visible character is "#".
    if (first < 0 || (hash >= 0 && hash <= first)) continue;
    // For "newmtl first # the first of two", first is 0 and hash is 13, so 13 characters are taken
    // and trimmed to "newmtl first". A "#" ends the statement even inside a word.
    QString statement = line.mid(first, hash < 0 ? -1 : hash - first).trimmed();
    // A new stream for each line, so a failed read on one line does not leave its error status for
    // the next.
    QTextStream words(&statement, QIODevice::ReadOnly);
    QString keyword;
    words >> keyword;
    // Stops at the first number that is missing or unreadable. The caller sets the member after
    // full success, so a short "Kd 1 1" leaves the earlier Kd as it was.
    auto readFloats = [&words](float *out, int n) {
      for (int i = 0; i < n; i++) {
        words >> out[i];
        if (words.status() != QTextStream::Ok) return false;
      }
      return true;
    };
    // Takes one word up to the next blank, so a name or path ends at its first space.
    auto readWord = [&words](QString &out) {
      words >> out;
      return words.status() == QTextStream::Ok && !out.isEmpty();
    };
    float v[3];
    QString word;
    if (keyword == QLatin1String("newmtl")) {
      // A newmtl without a name is ignored, and the lines after it still belong to the current
      // material.
      if (!readWord(word)) continue;
      // The finished material must be handed over before clear() empties the object for reuse.
      finishMaterial(builder, current, material);
      material.clear();
      const float one = 1.0f;
      // A material that gives no d is opaque. Other members keep the state that clear() leaves and
      // do not take the values of makeDefaultMaterial.
      material.set(QStringLiteral("d"), &one, 4);
      current = word;
    } else if (keyword == QLatin1String("Ka") || keyword == QLatin1String("Kd") ||
               keyword == QLatin1String("Ks")) {
      // The keyword doubles as the member name. The size is in bytes: three floats of 4.
      if (readFloats(v, 3)) material.set(keyword, v, 12);
    } else if (keyword == QLatin1String("Ns") || keyword == QLatin1String("d")) {
      if (readFloats(v, 1)) material.set(keyword, v, 4);
    } else if (keyword == QLatin1String("map_Kd") || keyword == QLatin1String("map_Ks") ||
               keyword == QLatin1String("map_Ka") || keyword == QLatin1String("map_Ns")) {
      if (!readWord(word)) continue;
      if (QFileInfo(word).isRelative()) word = folder.absoluteFilePath(word);
      material.setTexture(keyword, word);
    }
  }
  // The last material has no newmtl after it to finish it.
  finishMaterial(builder, current, material);
  return true;
}

// Points the corners of attribute name whose value number is absent or
// beyond its values at one default value appended to it.
void mendCorners(ModelBuilder &builder, const QString &name, uint64_t corners) {
  // The record is a copy, but its streams are reached through pointers, so the edits below change
  // the builder's own data. A name that was not created gives a record without streams, and the
  // next line leaves.
  const ModelBuilder::VertexAttribute a = builder.vertexAttributes().value(name);
  if (!a.values || !a.indices) return;
  const uint64_t components = uint64_t(a.components);
  // Counts whole values: 12 floats of 3 components are 4 values, with valid indices 0 to 3.
  const uint32_t valueCount = uint32_t(a.values->size() / components);
  // Corners of faces made before the attribute's first value have no entry.
  while (a.indices->size() < corners) {
    const uint32_t absent = uint32_t(kAbsent);
    a.indices->append(1, &absent);
  }
  uint64_t mended = 0;
  for (uint64_t i = 0; i < a.indices->size(); i++) {
    uint32_t *index = static_cast<uint32_t *>(a.indices->data(i));
    // One unsigned test catches kAbsent, numbers past the end and wrapped negative ones. They are
    // pointed at valueCount, the slot the default value takes below. With 4 positions, index 98
    // becomes 4, and the appended zero is value 4.
    if (*index < valueCount) continue;
    *index = valueCount;
    mended++;
  }
  // Without a mended corner no default is appended, so a well-formed file keeps just its own
  // values.
  if (!mended) return;
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  // One value serves the mended corners together. It must be appended after the loop's valueCount
  // was taken and before anything else adds values, or the indices would point at the wrong one.
  builder.addValuesToVertexAttribute(name, components, zero, kFloat);
  qWarning("%llu corners without a %s value use zero", (unsigned long long)mended,
           qPrintable(name));
}

// The object entry given to the upload. Both matrices are the identity, so the model stays in the
// coordinates of the file. Each takes 64 bytes, 16 floats of 4.
InstanceData makeObjectData() {
  InstanceData data(QStringLiteral("InstanceInfo"));
  const QMatrix4x4 identity;
  data.set(QStringLiteral("ModelMatrix"), identity.constData(), 64);
  data.set(QStringLiteral("ModelNormalMatrix"), identity.constData(), 64);
  return data;
}

}  // namespace

// May be called repeatedly: the static flag lets one plan reach the registry. The plan is
// allocated here and handed over, and this function does not delete it.
void registerOBJMaterialPlan() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  auto *plan = new InstanceDataPlan(QStringLiteral("OBJMaterial"));
  plan->addMember(InstanceDataPlan::eFloat, QStringLiteral("Ns"));
  plan->addMember(InstanceDataPlan::eFloat, QStringLiteral("d"));
  plan->addMember(InstanceDataPlan::eVec3, QStringLiteral("Kd"));
  plan->addMember(InstanceDataPlan::eVec3, QStringLiteral("Ks"));
  plan->addMember(InstanceDataPlan::eVec3, QStringLiteral("Ke"));
  plan->addMember(InstanceDataPlan::eTexture, QStringLiteral("map_Ns"));
  plan->addMember(InstanceDataPlan::eTexture, QStringLiteral("map_Kd"));
  plan->addMember(InstanceDataPlan::eTexture, QStringLiteral("map_Ks"));
  plan->addMember(InstanceDataPlan::eTexture, QStringLiteral("map_Ke"));
  InstanceDataRegistry::Instance().registerPlan(plan);
}

// Guarded in the same way as the material plan. The member names must match those that
// makeObjectData sets.
void registerInstanceInfoPlan() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  auto *plan = new InstanceDataPlan(QStringLiteral("InstanceInfo"));
  plan->addMember(InstanceDataPlan::eMat4, QStringLiteral("ModelMatrix"));
  plan->addMember(InstanceDataPlan::eMat4, QStringLiteral("ModelNormalMatrix"));
  InstanceDataRegistry::Instance().registerPlan(plan);
}

InstanceData makeDefaultMaterial() {
  // This function can be called without a load before it, so it sees to the plans itself.
  registerPlans();
  InstanceData m(QStringLiteral("OBJMaterial"));
  const float ka[3] = {0.0f, 0.0f, 0.0f}, kd[3] = {0.7f, 0.7f, 0.7f}, ks[3] = {1.0f, 1.0f, 1.0f};
  const float ns = 10.0f, d = 1.0f;
  m.set(QStringLiteral("Ka"), ka, 12);
  m.set(QStringLiteral("Kd"), kd, 12);
  m.set(QStringLiteral("Ks"), ks, 12);
  m.set(QStringLiteral("Ns"), &ns, 4);
  m.set(QStringLiteral("d"), &d, 4);
  // One white texture serves both maps, so neither map tints the colour it is multiplied with.
  Texture *white = TextureManager::Instance().textureForColor(QColor(255, 255, 255, 255));
  m.setTexture(QStringLiteral("map_Kd"), white);
  m.setTexture(QStringLiteral("map_Ks"), white);
  return m;
}

// Reads the file in one pass, then repairs and completes the attributes and uploads them. The
// caller owns the returned model. error is written on failure alone, so text already in it
// survives a successful load.
GPUModel *loadModelFromOBJFile(const QString &path, QString &error) {
  registerPlans();
  QFile file(path);
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error = QStringLiteral("Failed to load OBJ file '%1'").arg(path);
    return nullptr;
  }
  ModelBuilder builder;
  // Must exist before the first face, because faces ahead of any usemtl go to it.
  builder.createMaterialGroup(kDefaultGroup, makeDefaultMaterial(), -1, 0);
  QString material = kDefaultGroup;
  // The number of the next accepted face. Skipped lines do not advance it, so it matches the
  // position of the face's entry among the builder's vertex counts.
  uint32_t faceCounter = 0;
  // Corners of the accepted faces so far, which is the length an attribute's index list must have.
  uint64_t cornerTotal = 0;
  const QDir folder(QFileInfo(path).absolutePath());
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  int32_t counts[3] = {0, 0, 0};  // v, vn, vt statements read
  // names, components and counts share one subscript, kind in the branch below.
  const QString names[3] = {kVertex, kNormal, kTexCoord};
  const int components[3] = {3, 3, 2};
  QVector<Corner> corners;
  corners.reserve(100);

  QTextStream in(&file);
  while (!in.atEnd()) {
    const QStringList tokens = in.readLine().split(blanks, Qt::SkipEmptyParts);
    if (tokens.isEmpty()) continue;
    const QString &keyword = tokens[0];
    int kind = -1;
    if (keyword == QLatin1String("v")) kind = 0;
    else if (keyword == QLatin1String("vn")) kind = 1;
    else if (keyword == QLatin1String("vt")) kind = 2;
    if (kind >= 0) {
      // Negative face numbers count back from here, so they depend on how many statements precede
      // the face. Positive numbers are checked at the end and may refer to later values once the
      // attribute exists.
      counts[kind]++;
      const QString &name = names[kind];
      // Attributes are created at their first statement, which lets the code after the loop tell a
      // file without normals or texture coordinates from one that has them.
      if (!builder.hasVertexAttribute(name)) {
        builder.createVertexAttribute(name, components[kind], kFloat, 0, 0);
        // Corners of earlier faces have no value of this attribute.
        const uint32_t absent = uint32_t(kAbsent);
        // Keeps the index lists parallel. If "f 1 2 3" comes before the first "v", cornerTotal is
        // 3 and three absent entries are added, so those corners end up at the default position.
        for (uint64_t c = 0; c < cornerTotal; c++)
          builder.addIndicesToVertexAttribute(name, 1, &absent);
      }
      float v[3];
      // Missing numbers read 0 and further ones, such as a fourth on a "v" line, are ignored.
      for (int i = 0; i < components[kind]; i++) v[i] = floatToken(tokens, i + 1);
      builder.addValuesToVertexAttribute(name, uint64_t(components[kind]), v, kFloat);
    } else if (keyword == QLatin1String("f")) {
      // A rejected face must leave before anything is added, or its counts and indices would no
      // longer line up.
      if (!readFace(tokens, counts, corners)) continue;
      const uint32_t n = uint32_t(corners.size());
      builder.addVertexCountsToFaces(1, &n);
      for (const Corner &c : corners) {
        const int32_t numbers[3] = {c.position, c.normal, c.texCoord};
        // Absent numbers are added too, since corner i must be entry i in each attribute's list.
        for (int k = 0; k < 3; k++) {
          const uint32_t index = uint32_t(numbers[k]);
          builder.addIndicesToVertexAttribute(names[k], 1, &index);
        }
      }
      // An unknown group refuses the face and the result is not used. The face keeps its number
      // and its corners but belongs to no group, so it is not drawn.
      builder.addFacesToMaterialGroup(material, 1, &faceCounter, QString());
      faceCounter++;
      cornerTotal += n;
    } else if (keyword == QLatin1String("mtllib")) {
      if (tokens.size() < 2) continue;
      const QString mtl = QFileInfo(tokens[1]).isRelative() ? folder.absoluteFilePath(tokens[1])
                                                            : QFileInfo(tokens[1]).absoluteFilePath();
      // A library that cannot be opened ends the load. No GPUModel has been allocated yet, so
      // there is nothing to free.
      if (!readMTLFile(mtl, builder)) {
        error = QStringLiteral("Failed to load MTL file '%1'").arg(mtl);
        return nullptr;
      }
    } else if (keyword == QLatin1String("usemtl")) {
      // The name is stored unchecked and looked up at each face. The library may therefore follow
      // the usemtl line, but it must come before the first face that uses it.
      if (tokens.size() >= 2) material = tokens[1];
    }
  }

  // Runs after the whole file is read, when the final value counts are known, and before normal
  // generation and upload, which then find the indices within range.
  for (const QString &name : names) mendCorners(builder, name, cornerTotal);
  // Applies to files without any "vn" statement. If there is even one, corners without a normal
  // keep the zero vector from mendCorners.
  if (!builder.hasVertexAttribute(kNormal)) builder.generateNormals(kNormal);
  // Without "vt" statements the corners share a single zero coordinate, so the uploaded vertices
  // have the attribute in any case.
  if (!builder.hasVertexAttribute(kTexCoord)) {
    builder.createVertexAttribute(kTexCoord, 2, kFloat, 0, 0);
    const float zero[2] = {0.0f, 0.0f};
    builder.addValuesToVertexAttribute(kTexCoord, 2, zero, kFloat);
    const uint32_t first = 0;
    for (uint64_t c = 0; c < cornerTotal; c++)
      builder.addIndicesToVertexAttribute(kTexCoord, 1, &first);
  }
  auto *model = new GPUModel;
  // The empty string is the name of the id member; with none given, the groups' materials are
  // uploaded.
  builder.upload(model, makeObjectData(), kVertex, QString(), GL_STATIC_DRAW, GL_TRIANGLES);
  return model;
}

// Needs a current GL context on the first load of a path. The key is the path as given, so two
// spellings of one file make two textures. Failures are not cached, so a file that appears later
// can still be loaded.
Texture *LoadTexture(const QString &path) {
  // Never destroyed: the textures outlive every model that names them.
  static auto *cache = new QHash<QString, Texture *>;
  auto it = cache->constFind(path);
  if (it != cache->constEnd()) return it.value();
  if (!QFileInfo(path).isFile()) return nullptr;
  QImage image(path);
  if (image.isNull()) return nullptr;
  // 32 bits a pixel, B, G, R, A in memory, as the upload reads them.
  image = image.mirrored().convertToFormat(QImage::Format_ARGB32);
  // Mirrored above because QImage stores the top row first, while GL takes the first row as the
  // bottom one.
  auto *texture = new Texture(nullptr);
  texture->setTarget(GL_TEXTURE_2D);
  {
    // The GL calls in this block act on the bound texture, so they must stay within the binder's
    // scope.
    AutoBinder bound(texture);
    // This is context state and is not restored here. Rows of 4-byte pixels have no padding, so
    // they fit any alignment.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // Limits the chain to levels 0 to 4: a texture 256 wide ends at 16.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_BGRA,
                 GL_UNSIGNED_BYTE, image.constBits());
    // Must follow the upload of level 0, from which the smaller levels are computed. The minifying
    // filter set above samples them.
    glGenerateMipmap(GL_TEXTURE_2D);
    cache->insert(path, texture);
    texture->setReadOnly();
  }
  return texture;
}

}  // namespace Velmont::Pyx
