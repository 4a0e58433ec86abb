// Instance-data plans, records, collections and the registry of plans (see
// pyx/gl/instancedata.h).
#include <pyx/gl/instancedata.h>

#include <QVector>

#include <algorithm>
#include <cstring>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>
#include <pyx/gl/uniformbufferobject.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// One row describes how a member type is stored and read. cpuSize is its bytes in the record,
// declared its type in the GLSL struct and accessor the type its getter returns. These differ for
// three-component types: a vec3 takes 16 bytes and is declared as vec4. slot is the four-component
// type used for packed storage, which the 64-byte mat4 never needs.
struct TypeInfo {
  quint64 cpuSize;
  const char *declared;
  const char *accessor;
  int components;
  bool floatSampler;
  const char *slot;
  const char *precision;
};

// By DataType value.
const TypeInfo kTypes[] = {
    {8, "PyxTextureToken", "PyxTextureToken", 1, false, "uvec4", ""},
    {1, "bool", "bool", 1, false, "bvec4", ""},
    {2, "bvec2", "bvec2", 2, false, "bvec4", ""},
    {4, "bvec4", "bvec3", 3, false, "bvec4", ""},
    {4, "bvec4", "bvec4", 4, false, "bvec4", ""},
    {4, "int", "int", 1, false, "ivec4", ""},
    {8, "ivec2", "ivec2", 2, false, "ivec4", ""},
    {16, "ivec4", "ivec3", 3, false, "ivec4", ""},
    {16, "ivec4", "ivec4", 4, false, "ivec4", ""},
    {4, "uint", "uint", 1, false, "uvec4", ""},
    {8, "uvec2", "uvec2", 2, false, "uvec4", ""},
    {16, "uvec4", "uvec3", 3, false, "uvec4", ""},
    {16, "uvec4", "uvec4", 4, false, "uvec4", ""},
    {4, "float", "float", 1, true, "vec4", "mediump "},
    {8, "vec2", "vec2", 2, true, "vec4", "mediump "},
    {16, "vec4", "vec3", 3, true, "vec4", "mediump "},
    {16, "vec4", "vec4", 4, true, "vec4", "mediump "},
    {64, "mat4", "mat4", 16, true, "", "mediump "},
};
// addMember() checks types against this count before it indexes the table, so a new DataType needs
// a row at the matching position.
constexpr int kNumTypes = int(sizeof(kTypes) / sizeof(kTypes[0]));

// lane is the 4-byte part of a 16-byte slot where the member starts. One component in lane 2 gives
// ".z", two give ".zw". Two components cannot start in lane 3, nor four anywhere but lane 0;
// ".ERROR" is no valid swizzle, so the shader then fails to compile instead of reading the wrong
// data. The 16 components of a mat4 give an empty string.
QString Swizzle(int components, int lane) {
  if (components == 3) return QStringLiteral(".rgb");
  if (components == 1) return QString(".") + "xyzw"[lane];
  if (components == 2) return lane < 3 ? QString(".") + QString("xyzw").mid(lane, 2) : ".ERROR";
  if (components == 4) return lane == 0 ? QStringLiteral(".xyzw") : QStringLiteral(".ERROR");
  return QString();
}

QString Include(const char *file) {
  return QStringLiteral("#include \"%1\"\n").arg(QLatin1String(file));
}

}  // namespace

// --- plans -----------------------------------------------------------------

InstanceDataPlan::InstanceDataPlan(const QString &name) : _name(name) {}

InstanceDataPlan::~InstanceDataPlan() = default;

// Members are grouped by size, then type, because finalise() lays them out in that order and not
// in the order they were added. A type outside the table gets an entry in _dataTypes only, so it
// has no storage and contains() denies it.
void InstanceDataPlan::addMember(DataType type, const QString &name) {
  if (int(type) >= 0 && int(type) < kNumTypes) {
    const quint64 size = kTypes[type].cpuSize;
    _membersBySize[size][int(type)].append(name);
    _dataSizes[name] = size;
  }
  _dataTypes[name] = type;
}

// The size is written into the generated GLSL as the array's length, so it has to be known before
// finalise(). With uniform buffers finalise() may still lower it.
void InstanceDataPlan::setArraySize(size_t n) {
  PYX_ASSERT(false == _finalised,
             "InstanceDataPlan::setArraySize() can only be called before the plan has been finalised");
  _arraySize = n;
}

// The mechanism decides whether the getters read a uniform block or fetch texels, and all that
// text is produced once in finalise().
void InstanceDataPlan::setMechanism(MechanismType m) {
  PYX_ASSERT(false == _finalised,
             "InstanceDataPlan::setMechanism() can only be called before the plan has been finalised");
  _mechanism = m;
}

// Makes members smaller than 16 bytes be read from four-component slots instead of fields of their
// own. It has an effect only with uniform blocks, as the texture buffer branches are taken first.
void InstanceDataPlan::setUseVec4Storage(bool on) {
  PYX_ASSERT(false == _finalised,
             "InstanceDataPlan::setUseVec4Storage() can only be called before the plan has been "
             "finalised");
  _useVec4Storage = on;
}

// Fixes the record's layout and writes the matching GLSL: declarations go to _glslh, definitions
// to _glslc. The offsets computed here are used both by the C++ setters and in the shader text, so
// the two sides agree only while both come from the same pass.
void InstanceDataPlan::finalise() {
  // The text is built by appending, so a second run would duplicate all of it. registerPlan() can
  // therefore be given a plan that is already finalised.
  if (_finalised) return;
  const bool textureBuffer = _mechanism == eTextureBuffer;
  QString structBody, code;
  _samplerIName = "u_i" + _name + "Sampler";
  _samplerFName = "u_f" + _name + "Sampler";
  _glslh += "#ifndef PYX_INSTANCEDATAPLAN_" + _name + "_GLSLH\n";
  _glslh += "#define PYX_INSTANCEDATAPLAN_" + _name + "_GLSLH\n";
  // Texture tokens take 8 bytes, so they can only be found in that size group.
  const bool hasTextures = _membersBySize.value(8).contains(eTexture);
  if (hasTextures) _glslh += Include("TextureManager.glslh");

  QList<quint64> sizes = _membersBySize.keys();
  // Going from large to small keeps members aligned without gaps: a mat4, a vec4 and a float land
  // at 0, 64 and 80. Sorting the types as well makes the layout repeatable, since the keys of a
  // QHash come in no fixed order.
  std::sort(sizes.begin(), sizes.end(), std::greater<quint64>());
  quint64 offset = 0;
  for (quint64 size : sizes) {
    const QHash<int, QStringList> &byType = _membersBySize[size];
    QList<int> types = byType.keys();
    std::sort(types.begin(), types.end(), std::greater<int>());
    for (int type : types) {
      const TypeInfo &t = kTypes[type];
      const QString precision = QLatin1String(t.precision);
      const QString accessorType = precision + t.accessor;
      QList<quint64> packedSlots;
      for (const QString &member : byType[type]) {
        const QString accessor =
            QStringLiteral("get%1%2").arg(member.left(1).toUpper(), member.mid(1));
        const bool packed = _useVec4Storage && size < 16;
        // slot is the byte offset of the enclosing 16 bytes, lane the 4-byte part within them. A
        // vec2 at offset 72 gives slot 64, lane 2 and texel 4, and is read with ".zw".
        const quint64 slot = offset / 16 * 16;
        const int lane = int(offset / 4 % 4);
        const QString swizzle = Swizzle(t.components, lane);
        const QString texel = QString::number(offset / 16);
        QString body;
        if (textureBuffer && type == eMat4) {
          // A matrix fills four texels, one per column of the GLSL constructor; at offset 64 these
          // are texels 4 to 7 of the record.
          for (int k = 0; k < 4; ++k) {
            body += (k == 0 ? "return mat4(texelFetch( " : "            texelFetch( ") + _samplerFName +
                    QStringLiteral(", int( ((Index) * TABLE_ENTRY_PIXEL_SIZE_%1) + uint(%2) )")
                        .arg(_name, QString::number(offset / 16 + k)) +
                    ")" + (k < 3 ? ",\n" : ");\n");
          }
        } else if (textureBuffer && type == eTexture) {
          body = QStringLiteral("return %1(texelFetch( ").arg("PyxTextureToken") + _samplerIName +
                 QStringLiteral(", int( (Index * TABLE_ENTRY_PIXEL_SIZE_%1) + uint(%2) )").arg(_name, texel) +
                 ")" + swizzle + ");";
        } else if (textureBuffer) {
          // A samplerBuffer returns floats and an isamplerBuffer integers, so the type decides
          // which of the two samplers over the same buffer is used.
          body = "return texelFetch( " + (t.floatSampler ? _samplerFName : _samplerIName) +
                 QStringLiteral(", int( (Index * TABLE_ENTRY_PIXEL_SIZE_%1) + uint(%2) )").arg(_name, texel) +
                 ")" + swizzle + ";";
        } else if (packed) {
          body = "return " + accessorType + "(" + _name +
                 QStringLiteral("s[ Index]._data%1").arg(slot) + swizzle + ");";
          if (!packedSlots.contains(slot)) packedSlots.append(slot);
        } else {
          structBody += "  " + precision + t.declared + " " + member + ";\n";
          // Three-component members are declared with four components, so the getter cuts the
          // unused last one off with ".rgb".
          body = "return " + _name + "s[ Index]." + member + (t.components == 3 ? ".rgb" : "") + ";";
        }
        // The GLSL comment at the end of the line records size, offset, texel and lane; for the
        // vec2 at offset 72 it reads "off 8 72 (4:2)". It helps when comparing the shader with the
        // C++ layout.
        code += accessorType + " " + accessor + "(uint Index) { " + body + " }" +
                QStringLiteral(" // off %1 %2 (%3:%4)\n").arg(size).arg(offset).arg(offset / 16).arg(lane);
        // The getter without arguments reads the record of the current draw, with getDrawID() as
        // the index.
        code += accessorType + " " + accessor + "(void)       { return " + accessor +
                "( uint(getDrawID())); }\n\n";
        _glslh += accessorType + " " + accessor + "(void);\n";
        _glslh += accessorType + " " + accessor + "( uint Index);\n";
        // InstanceDataCollection::bind() uses these offsets to find the tokens in raw record
        // bytes.
        if (type == eTexture) _textureTokenOffsets.append(int(offset));
        _offsets[member] = int(offset);
        offset += size;
      }
      std::sort(packedSlots.begin(), packedSlots.end());
      for (quint64 slot : packedSlots)
        structBody += " " + QLatin1String(t.precision) + t.slot + " " + QStringLiteral("_data%1").arg(slot) + ";\n";
    }
  }

  _totalDataSize = offset;
  // An std140 array of structs has a stride that is a multiple of 16, and texel fetches need whole
  // 16-byte texels, so the record is filled up with floats. A record of 84 bytes gets _dummy84,
  // _dummy88 and _dummy92 and ends at 96.
  while (_totalDataSize % 16 != 0) {
    const QString padding = QStringLiteral("_dummy%1").arg(_totalDataSize);
    structBody += "  float " + padding + ";\n";
    _dataSizes[padding] = 4;
    _totalDataSize += 4;
  }

  // Without loaded GL functions the limit cannot be asked for. The plan is still finished, with
  // the array size as requested.
  if (!glGetIntegerv) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("OpenGL has not been initialised. No way it obtain correct maximum "
                             "InstanceData table size for '%1'")
                  .arg(_name));
  } else if (textureBuffer) {
    GLint texels = 0;
    glGetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &texels);
    if (_totalDataSize != 0) {
      // A texel of these buffers holds 16 bytes, so 65536 texels and records of 96 bytes allow
      // 10922 records. Here only the maximum is recorded and the requested size stays, as the
      // generated GLSL declares no array for this mechanism.
      _arraySizeMax = quint64(texels) * 16 / _totalDataSize;
      pyxReport(QtDebugMsg, __FILE__, __LINE__,
                QString::asprintf("txt: size %4d max %4d plan '%s'", int(_arraySize), int(_arraySizeMax),
                                  qPrintable(_name)));
    }
  } else {
    GLint blockSize = 0;
    glGetIntegerv(GL_MAX_UNIFORM_BLOCK_SIZE, &blockSize);
    if (blockSize >= 1 && _totalDataSize != 0) {
      _arraySizeMax = quint64(blockSize) / _totalDataSize;
      // The whole array must fit into one uniform block. A block of 65536 bytes holds 682 records
      // of 96 bytes, so a request for 1000 becomes 682. The tests above keep the size unchanged if
      // the query gives nothing, and avoid a division by zero for a plan without members.
      _arraySize = std::min(_arraySize, _arraySizeMax);
      pyxReport(QtDebugMsg, __FILE__, __LINE__,
                QString::asprintf("uni: size %4d max %4d plan '%s'", int(_arraySize), int(_arraySizeMax),
                                  qPrintable(_name)));
    }
  }

  QString defineName = _name.toUpper();
  defineName.replace(' ', '_');
  // Written after the limit was applied, so shader code sees the final size. A plan named "My
  // Plan" defines MY_PLAN_ARRAY_SIZE.
  _glslh += "#define " + defineName + "_ARRAY_SIZE " + QString::number(_arraySize) + "\n";
  _glslh += "#endif // PYX_INSTANCEDATAPLAN_" + _name + "_GLSLH\n";

  _glslc += "#version 150\n\n";
  if (hasTextures) _glslc += Include("TextureManager.glslh");
  _glslc += Include("PyxUtilities.glslh");
  _glslc += "\n\n";
  if (textureBuffer) {
    _glslc += "uniform  samplerBuffer " + _samplerFName + ";\n";
    _glslc += "uniform isamplerBuffer " + _samplerIName + ";\n";
    // The getters multiply the record index by this number of texels: 96 bytes give 6, so record 2
    // starts at texel 12.
    _glslc += QStringLiteral("#define TABLE_ENTRY_PIXEL_SIZE_%1 uint(%2)\n").arg(_name).arg(_totalDataSize / 16);
    _glslc += "\n";
  } else if (!structBody.isEmpty()) {
    _glslc += "struct " + _name + "\n{\n" + structBody + "\n};\n\n";
    // The block's name has to match the one getUniformBufferObject() gives its buffer and the one
    // assertShaderProgram() looks for. A plan without members skips struct and block, since GLSL
    // allows no empty struct.
    _glslc += "layout (std140) uniform u_" + _name + "Uniform{\n";
    _glslc += "  " + _name + " " + _name + "s[" + QString::number(_arraySize) + "];\n};\n\n";
  }
  _glslc += code;
  _finalised = true;
}

QString InstanceDataPlan::name() const {
  return _name;
}

QString InstanceDataPlan::glslh() const {
  return _glslh;
}

QString InstanceDataPlan::glslc() const {
  return _glslc;
}

// Asked for too early, this would give the requested size, which finalise() may still reduce.
size_t InstanceDataPlan::arraySize() const {
  PYX_ASSERT(true == _finalised,
             "InstanceDataPlan::arraySize() can only be called after the plan has been finalised");
  return _arraySize;
}

size_t InstanceDataPlan::arraySizeMax() const {
  return _arraySizeMax;
}

InstanceDataPlan::MechanismType InstanceDataPlan::mechanism() const {
  return _mechanism;
}

QString InstanceDataPlan::samplerIName() const {
  return _samplerIName;
}

QString InstanceDataPlan::samplerFName() const {
  return _samplerFName;
}

const QList<int> &InstanceDataPlan::textureTokenOffsets() const {
  return _textureTokenOffsets;
}

// The distance in bytes between records in a collection, including the padding that finalise()
// adds.
size_t InstanceDataPlan::totalDataSize() const {
  return _totalDataSize;
}

bool InstanceDataPlan::contains(const QString &name) const {
  return _dataSizes.contains(name);
}

// An unknown name gives 0. A three-component member gives the size of its four-component storage,
// 16 for a vec3.
size_t InstanceDataPlan::dataSize(const QString &name) const {
  return _dataSizes.value(name, 0);
}

// An unknown name gives eTexture, the same as a real texture member, so contains() has to be asked
// first where the difference matters.
InstanceDataPlan::DataType InstanceDataPlan::dataType(const QString &name) const {
  return _dataTypes.value(name, eTexture);
}

// 0 is both the answer for an unknown name and the offset of the record's first member; contains()
// tells them apart.
int InstanceDataPlan::offset(const QString &name) const {
  return _offsets.value(name, 0);
}

// The names come from the layout, so members show up only after finalise(), and the padding fields
// do not appear.
QList<QString> InstanceDataPlan::memberNames() const {
  return _offsets.keys();
}

// Compares the linked program's uniform block with the C++ layout, to catch a difference in
// alignment or array size. It needs a current GL context. Blocks with other names are passed over,
// so a program without this plan's block is not checked at all.
void InstanceDataPlan::assertShaderProgram(const ShaderProgram *program) const {
  if (!program) return;
  const GLuint id = program->shaderProgramID();
  GLint blocks = 0;
  glGetProgramiv(id, GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
  const QByteArray wanted = ("u_" + _name + "Uniform").toUtf8();
  for (GLint i = 0; i < blocks; ++i) {
    char name[256] = {};
    GLsizei length = 0;
    glGetActiveUniformBlockName(id, GLuint(i), sizeof(name), &length, name);
    if (wanted != QByteArray(name, length)) continue;
    GLint blockSize = 0;
    glGetActiveUniformBlockiv(id, GLuint(i), GL_UNIFORM_BLOCK_DATA_SIZE, &blockSize);
    // GL reports the size of the whole block, so the array counts as well: 682 records of 96 bytes
    // must give 65472.
    PYX_ASSERT(int(_arraySize * _totalDataSize) == blockSize,
               QString::asprintf("CPP (%d * %d = %d) and GLSL (%d) disagree on the size of the instance "
                                 "data buffer. Check alignment code",
                                 int(_arraySize), int(_totalDataSize), int(_arraySize * _totalDataSize),
                                 blockSize));
  }
}

// --- the registry ----------------------------------------------------------

InstanceDataRegistry &InstanceDataRegistry::Instance() {
  // Created at the first call; C++ guarantees that this happens once even if several threads
  // arrive together.
  static InstanceDataRegistry registry;
  return registry;
}

InstanceDataRegistry::~InstanceDataRegistry() {
  // A plan replaced by another of its name is not deleted (a caller may
  // still hold it); the registered ones belong to the registry.
  for (InstanceDataPlan *plan : std::as_const(_plans)) delete plan;
}

// The registry takes ownership and deletes the plan in its destructor, so the plan must be
// allocated with new and not be deleted by the caller. It is finalised first, so plans handed out
// by getPlan() have their layout.
void InstanceDataRegistry::registerPlan(InstanceDataPlan *plan) {
  if (!plan) return;
  plan->finalise();
  _plans.insert(plan->name(), plan);
}

// A name not found is entered with a null plan and reported; later calls find that null entry and
// report again. Registering a plan of this name afterwards replaces the entry, but objects that
// already stored the null pointer keep it.
InstanceDataPlan *InstanceDataRegistry::getPlan(const QString &name) {
  auto it = _plans.find(name);
  if (it == _plans.end() || !*it) {
    if (it == _plans.end()) _plans.insert(name, nullptr);
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("InstanceDataRegistry::getPlan() : Specified instanceData plan does "
                             "not exist : %1")
                  .arg(name));
    return nullptr;
  }
  return *it;
}

// --- records ---------------------------------------------------------------

namespace {

// How many of size bytes at offset lie inside a record of recordSize bytes;
// a copy reaching past the end is reported.
size_t Fit(qint64 offset, size_t size, qint64 recordSize) {
  // An offset equal to the record's size passes this test and leaves room for 0 bytes. Rejecting
  // negative and larger offsets first keeps the subtraction below from wrapping around.
  if (offset < 0 || offset > recordSize) {
    PYX_ASSERT(offset >= 0 && quint64(offset) + size <= quint64(recordSize),
               QStringLiteral("offset + size <= record size (%1 + %2, record of %3 bytes)")
                   .arg(offset).arg(size).arg(recordSize));
    return 0;
  }
  const size_t room = size_t(recordSize - offset);
  // A copy that is too long is cut rather than dropped: 16 bytes at offset 90 of a 96-byte record
  // become 6.
  if (!PYX_ASSERT(size <= room, QStringLiteral("offset + size <= record size (%1 + %2, record of %3 bytes)")
                                    .arg(offset).arg(size).arg(recordSize)))
    return room;
  return size;
}

}  // namespace

InstanceData::InstanceData() = default;

InstanceData::InstanceData(const QString &planName)
    : _plan(InstanceDataRegistry::Instance().getPlan(planName)) {
  // The record starts zeroed, so members that are never set reach the shader as zeros. With an
  // unknown plan name it stays empty, and set() reports an error.
  if (_plan) _data = QByteArray(int(_plan->totalDataSize()), '\0');
}

QString InstanceData::name() const {
  return _plan ? _plan->name() : QString();
}

// Looks the member up and hands its offset to the other set(). Without a plan it still goes there,
// so that the error is reported in one place; a name the plan does not have is ignored silently.
void InstanceData::set(const QString &member, const void *src, size_t size) {
  if (!_plan) {
    set(0, src, size);
    return;
  }
  if (!_plan->contains(member)) return;
  const QString &dataName = member;
  // Texture members have to go through setTexture(), which also enters the token in
  // _textureTokens.
  PYX_ASSERT(InstanceDataPlan::eTexture != _plan->dataType(dataName),
             QString::asprintf("InstanceData::set( '%s') call on data type %d", qPrintable(member),
                               int(_plan->dataType(member))));
  set(_plan->offset(member), src, size);
}

void InstanceData::set(int offset, const void *src, size_t size) {
  if (!_plan) {
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QStringLiteral("InstanceData::set() : There is no associated instanceData plan. set() "
                             "should not be called on such InstanceData"));
    return;
  }
  const size_t n = Fit(offset, size, _data.size());
  if (n) std::memcpy(_data.data() + offset, src, n);
}

// Copies at most the member's own size, so asking for 64 bytes of a vec4 fills 16 and leaves the
// rest of dst as it was. Without a plan or with an unknown name dst is not touched.
void InstanceData::get(const QString &member, void *dst, size_t size) const {
  if (!_plan || !_plan->contains(member)) return;
  const int offset = _plan->offset(member);
  const size_t n = Fit(offset, std::min(size, _plan->dataSize(member)), _data.size());
  if (n) std::memcpy(dst, _data.constData() + offset, n);
}

void InstanceData::writeToken(int offset, size_t memberSize, const TextureToken &token) {
  const size_t n = Fit(offset, std::min(memberSize, sizeof(token.token)), _data.size());
  if (n) std::memcpy(_data.data() + offset, &token.token, n);
}

void InstanceData::setMemberToken(const QString &member, const TextureToken &token) {
  // The token is remembered before the plan is looked at, so it is kept even if there is no member
  // to write it to.
  _textureTokens.insert(token);
  if (!_plan) return;
  const QString &dataName = member;
  PYX_ASSERT(InstanceDataPlan::eTexture == _plan->dataType(dataName),
             QString::asprintf("InstanceData::setTexture( '%s') call on data type %d", qPrintable(member),
                               int(_plan->dataType(member))));
  // dataType() answers eTexture for unknown names, so the assertion above lets them pass; this
  // test is what keeps them from being written at offset 0.
  if (_plan->contains(member)) writeToken(_plan->offset(member), _plan->dataSize(member), token);
}

void InstanceData::setTexture(const QString &member, Texture *texture, TextureManager *manager) {
  if (manager) setMemberToken(member, manager->tokenForTexture(texture));
}

// The offset is in bytes and should come from the plan, as no member type is checked here. The
// copy still ends at the record's end.
void InstanceData::setTexture(int offset, Texture *texture, TextureManager *manager) {
  if (!manager) return;
  const TextureToken token = manager->tokenForTexture(texture);
  _textureTokens.insert(token);
  if (_plan) writeToken(offset, sizeof(token.token), token);
}

void InstanceData::setTexture(const QString &member, Texture *texture) {
  setTexture(member, texture, &TextureManager::Instance());
}

void InstanceData::setTexture(int offset, Texture *texture) {
  setTexture(offset, texture, &TextureManager::Instance());
}

// Asks the shared manager for the image with the plain range 0 to 1 and without sRGB. As the
// tokens are remembered by set, giving the same token twice adds nothing.
void InstanceData::setTexture(const QString &member, const QString &imagePath) {
  TextureFileInfo info;
  info.lowValue = 0.0f;
  info.highValue = 1.0f;
  info.sRGB = false;
  setMemberToken(member, TextureManager::Instance().tokenForImage(imagePath, info));
}

void InstanceData::clear() {
  _data = _plan ? QByteArray(int(_plan->totalDataSize()), '\0') : QByteArray();
  _textureTokens.clear();
}

// Forgets only the remembered tokens; the token bytes in the record stay. clear() resets both.
void InstanceData::clearTextures() {
  _textureTokens.clear();
}

// A rough figure: a record of 96 bytes with two tokens gives 96 + 8 + 24 = 128.
size_t InstanceData::memoryEstimateCPU() const {
  return size_t(_data.size()) + 4 * size_t(_textureTokens.size()) + 24;
}

// --- collections -------------------------------------------------------------

InstanceDataCollection::InstanceDataCollection(const QString &planName, const QList<InstanceData> &list)
    : _plan(InstanceDataRegistry::Instance().getPlan(planName)), _boUsageFlags(GL_STATIC_DRAW) {
  update(list);
}

InstanceDataCollection::InstanceDataCollection(InstanceDataPlan *plan, const char *bytes, size_t numBytes)
    : _plan(plan), _boUsageFlags(GL_STATIC_DRAW) {
  update(bytes, numBytes);
}

InstanceDataCollection::InstanceDataCollection(InstanceDataPlan *plan, size_t numItems)
    : _plan(plan), _boUsageFlags(GL_STATIC_DRAW) {
  if (!_plan) return;
  PYX_ASSERT(numItems <= _plan->arraySize(),
             QStringLiteral("List is too big for plan '%1'").arg(_plan->name()));
  // The records start zeroed, to be filled with set(). No dirty mark is needed here, because
  // getUniformBufferObject() sets it when it creates the buffer.
  _data = QByteArray(int(numItems * _plan->totalDataSize()), '\0');
}

InstanceDataCollection::~InstanceDataCollection() = default;

// Counts whole records, so 200 bytes at 96 each give 2. A missing plan or an empty record gives 0,
// which also avoids dividing by zero.
int InstanceDataCollection::size() const {
  if (!_plan || _plan->totalDataSize() == 0) return 0;
  return int(size_t(_data.size()) / _plan->totalDataSize());
}

// Finds a member's bytes inside one record and cuts *size so that the range ends with that record.
// With records of 96 bytes, a member at offset 64 of record 2 is at byte 256. The pointer goes
// straight into _data and is valid only until _data is changed.
char *InstanceDataCollection::member(int index, const QString &member, size_t *size) {
  if (!_plan || !_plan->contains(member)) return nullptr;
  const int records = this->size();
  if (!PYX_ASSERT(0 <= index && index < records,
                  QStringLiteral("offset + size <= record size (record %1 of %2)").arg(index).arg(records)))
    return nullptr;
  const int offset = _plan->offset(member);
  *size = Fit(offset, *size, qint64(_plan->totalDataSize()));
  return _data.data() + size_t(index) * _plan->totalDataSize() + offset;
}

void InstanceDataCollection::get(int index, const QString &name, void *dst) const {
  if (!_plan) return;
  // The full stored size is copied, so dst must have room for it: a vec3 member writes 16 bytes,
  // not 12. If the member or index is not valid, dst stays unchanged.
  size_t size = _plan->dataSize(name);
  // member() detaches nothing for a read of a collection not shared.
  const char *at = const_cast<InstanceDataCollection *>(this)->member(index, name, &size);
  if (at && size) std::memcpy(dst, at, size);
}

void InstanceDataCollection::set(int index, const QString &name, const void *src, size_t size) {
  char *at = member(index, name, &size);
  if (!at) return;
  if (size) std::memcpy(at, src, size);
  // Nothing is sent to GL here. The next getUniformBufferObject() uploads the whole collection
  // once, however many members were set before it.
  _dirty = true;
}

void InstanceDataCollection::update(const QList<InstanceData> &list) {
  if (!_plan) return;
  const QList<InstanceData> &instanceDataDataList = list;
  PYX_ASSERT(size_t(instanceDataDataList.size()) <= _plan->arraySize(),
             QString::asprintf("List %d too big, max %d plan '%s'", int(list.size()), int(_plan->arraySize()),
                               qPrintable(_plan->name())));
  // The remembered tokens belong to the old data. Left empty, the set is filled again from the new
  // bytes at the next bind() that has a texture manager.
  _textureTokens.clear();
  _data.clear();
  // Records are joined without gaps, so each must have been made for this plan; one of another
  // size would shift all those after it.
  for (const InstanceData &value : list) _data += value.dataArray();
  _dirty = true;
}

void InstanceDataCollection::update(const char *bytes, size_t numBytes) {
  if (!_plan) return;
  if (_plan->totalDataSize() != 0)
    PYX_ASSERT((numBytes / _plan->totalDataSize()) <= _plan->arraySize(),
               QStringLiteral("List is too big for plan '%1'").arg(_plan->name()));
  _textureTokens.clear();
  // The bytes are copied, so the caller may free them afterwards. A null pointer empties the
  // collection.
  _data = bytes ? QByteArray(bytes, int(numBytes)) : QByteArray();
  _dirty = true;
}

// Creates the GL buffer on first use and uploads the data whenever it has changed, so callers get
// a buffer that matches _data. Without a plan or a current device context it returns null, and a
// later call can try again.
QSharedPointer<UniformBufferObject> InstanceDataCollection::getUniformBufferObject() {
  if (!_plan) return {};
  if (!_uniformBuffer) {
    QSharedPointer<OpenGLDeviceContext> device = OpenGLDeviceContext::current();
    if (!device) return {};
    QSharedPointer<BufferObject> buffer = device->newBuffer();
    if (_plan->mechanism() == InstanceDataPlan::eTextureBuffer) {
      buffer->setTarget(GL_TEXTURE_BUFFER);
      // Makes a texture that reads the buffer in the given format. Two are needed because a texel
      // buffer has one format, while the getters read both integers and floats from the same
      // bytes.
      auto view = [&](GLenum format) {
        QSharedPointer<Texture> texture(new Texture());
        texture->setTarget(GL_TEXTURE_BUFFER);
        AutoBinder textureBound(texture.data());
        AutoBinder bufferBound(buffer.data());
        glTexBuffer(GL_TEXTURE_BUFFER, format, buffer->getBO());
        return texture;
      };
      _intTexture = view(GL_RGBA32I);
      _floatTexture = view(GL_RGBA32F);
    } else {
      buffer->setTarget(GL_UNIFORM_BUFFER);
    }
    _uniformBuffer = device->newUniformBuffer("u_" + _plan->name() + "Uniform", buffer);
    if (_storageBufferFlags != 0) _uniformBuffer->bufferObject()->useStorageBuffer(_data.size(), _storageBufferFlags);
    // A new buffer holds none of the records yet, so the upload below must run even if _data has
    // not changed since an earlier upload.
    _dirty = true;
  }
  if (_dirty) {
    QSharedPointer<BufferObject> buffer = _uniformBuffer->bufferObject();
    // The buffer is unbound only if it was bound here, so an upload that needs no binding leaves
    // the GL binding alone.
    const bool needBind = buffer->isBindNeededForUpload();
    if (needBind) buffer->bind();
    buffer->uploadArbitraryData(_data.constData(), _data.size(), unsigned(_boUsageFlags), 1);
    if (needBind) buffer->unbind();
    _dirty = false;
  }
  return _uniformBuffer;
}

// Makes the records available to the program and binds the textures they name. Returns false only
// when there is no buffer; a null manager just skips the textures.
bool InstanceDataCollection::bind(ShaderProgram *program, TextureManager *manager) {
  QSharedPointer<UniformBufferObject> ubo = getUniformBufferObject();
  if (!ubo) return false;
  if (manager) {
    if (_textureTokens.isEmpty()) {
      const qint64 stride = qint64(_plan->totalDataSize());
      for (int offset : _plan->textureTokenOffsets()) {
        // Visits the same token in each record: offset 8 with records of 96 bytes is read at 8,
        // 104, 200 and so on. The bound stops before a token that would reach past the data. A
        // plan with a token has a record size above 0, so the loop advances.
        for (qint64 at = offset; at + 8 <= _data.size(); at += stride) {
          quint64 number;
          // Copied with memcpy because the address in the byte array need not be aligned for a
          // quint64.
          std::memcpy(&number, _data.constData() + at, 8);
          _textureTokens.insert(TextureToken(number));
        }
      }
    }
    manager->bind(_textureTokens);
  }
  if (_plan->mechanism() == InstanceDataPlan::eUniformBuffer) {
    ubo->bind(program);
  } else if (program) {
    auto attach = [&](const QSharedPointer<Texture> &view, const QString &sampler, GLenum format) {
      const int location = program->getUniformLocation(sampler);
      // The location is negative when the linked program does not use the sampler, for instance
      // because it reads only float members; that view is then left unbound.
      if (!view || location < 0) return;
      view->bind();
      glTexBuffer(GL_TEXTURE_BUFFER, format, ubo->bufferObject()->getBO());
      // glUniform1i acts on the program in use, so the given program must be current when bind()
      // is called with a texture buffer plan.
      glUniform1i(location, view->unit());
    };
    attach(_floatTexture, _plan->samplerFName(), GL_RGBA32F);
    attach(_intTexture, _plan->samplerIName(), GL_RGBA32I);
  }
  return true;
}

bool InstanceDataCollection::unbind(ShaderProgram *program, TextureManager *manager) {
  if (!_plan) return false;
  if (_plan->mechanism() == InstanceDataPlan::eUniformBuffer) {
    // This can create or upload the buffer just as in bind(), if the data was changed in between.
    QSharedPointer<UniformBufferObject> ubo = getUniformBufferObject();
    if (ubo) ubo->unbind(program);
  } else if (program) {
    // The same location test as in bind(), so only a view that was bound for this program is
    // unbound; the program passed must be the same one.
    if (_floatTexture && program->getUniformLocation(_plan->samplerFName()) >= 0) _floatTexture->unbind();
    if (_intTexture && program->getUniformLocation(_plan->samplerIName()) >= 0) _intTexture->unbind();
  }
  // The manager has to get the tokens it was given in bind(). update() clears them, so it must not
  // be called between bind() and unbind().
  if (manager) manager->unbind(_textureTokens);
  return true;
}

// Uses whichever program is current at the time of the call, so the matching unbind() has to come
// before another program is made current.
bool InstanceDataCollection::bind(TextureManager *manager) {
  return bind(ShaderProgram::currentShaderProgram(), manager);
}

bool InstanceDataCollection::unbind(TextureManager *manager) {
  return unbind(ShaderProgram::currentShaderProgram(), manager);
}

bool InstanceDataCollection::bind() {
  return bind(ShaderProgram::currentShaderProgram(), &TextureManager::Instance());
}

bool InstanceDataCollection::unbind() {
  return unbind(ShaderProgram::currentShaderProgram(), &TextureManager::Instance());
}

size_t InstanceDataCollection::memoryEstimateCPU() const {
  size_t n = size_t(_data.size()) + 4 * size_t(_textureTokens.size()) + 136;
  if (_uniformBuffer) n += _uniformBuffer->memoryEstimateCPU();
  return n;
}

// The buffer is created at first use, so a collection that was never bound or asked for its buffer
// reports 0.
size_t InstanceDataCollection::memoryEstimateGPU() const {
  return _uniformBuffer ? _uniformBuffer->memoryEstimateGPU() : 0;
}

}  // namespace Velmont::Pyx
