// Buffer objects and the scope guards on a real context: uploads read back
// against numpy, the GL calls of binds, rebinds and uploads observed through
// recording wrappers, refusals and storage buffers.
#include <string.h>

#include <QSharedPointer>

#include <pyx/gl/bindable.h>
#include <pyx/gl/bufferobject.h>
#include <pyx/gl/opengldevicecontext.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Buffers come from the device context, managed or wrapping a GL name.
QSharedPointer<BufferObject> NewBuffer() {
  // The buffer comes without a target, and bind() refuses until setTarget() or setIndexedTarget()
  // has run, so callers set one first.
  return OpenGLDeviceContext::current()->newBuffer();
}
QSharedPointer<BufferObject> WrapBuffer(unsigned name) {
  // The wrapper leaves ownership of the name with the caller, who has to delete it through GL.
  return OpenGLDeviceContext::current()->newBuffer(name);
}

// The bytes of the arrays the tests upload, as numpy lays them out, in hex.
const char *kArraysScript = R"(
import numpy as np
floats = np.arange(11, dtype=np.float32) * np.float32(0.75) - np.float32(2.5)
uints = (np.arange(9, dtype=np.uint64) * 0x1F2E3D4C % 2**32).astype(np.uint32)
ushorts = (np.arange(13, dtype=np.uint32) * 5003 % 65536).astype(np.uint16)
records = np.zeros(5, dtype=[('position', '<f4', 3), ('id', '<u4'), ('weight', '<f8')])
records['position'] = np.arange(15, dtype=np.float32).reshape(5, 3) / 4
records['id'] = np.arange(5) * 1000 + 7
records['weight'] = np.arange(5) / 3.0
for a in (floats, uints, ushorts, records):
    print(a.tobytes().hex())
)";

// Mirrors the packed numpy dtype of the script: position at byte 0, id at 12, weight at 16, 24
// bytes in total with no padding.
struct Record {
  float position[3];
  uint32_t id;
  double weight;
};
// Padding would shift the fields against numpy's packed records and put unspecified bytes into the
// hex comparison.
static_assert(sizeof(Record) == 24);

// Steps of 0.75 from -2.5 to 5.0 are multiples of 0.25, which a float holds exactly, so C++ and
// numpy agree bit for bit without any rounding.
std::vector<float> Floats() {
  std::vector<float> v;
  for (int i = 0; i < 11; i++) v.push_back(float(i) * 0.75f - 2.5f);
  return v;
}
// The 64-bit index keeps the product from wrapping before the modulo, as the script's uint64 does.
// The largest product, 8 * 0x1F2E3D4C = 0xF971EA60, still fits 32 bits but lies beyond the signed
// range.
std::vector<unsigned> Uints() {
  std::vector<unsigned> v;
  for (uint64_t i = 0; i < 9; i++) v.push_back(unsigned(i * 0x1F2E3D4C % 0x100000000ull));
  return v;
}
// Thirteen two-byte values make 26 bytes, a size that is not a multiple of four. The largest value
// is 12 * 5003 = 60036, below the modulo.
std::vector<unsigned short> Ushorts() {
  std::vector<unsigned short> v;
  for (unsigned i = 0; i < 13; i++) v.push_back((unsigned short)(i * 5003 % 65536));
  return v;
}
// Record i takes the quarters 3i to 3i + 2, so record 1 is {0.75, 1, 1.25} with id 1007 and weight
// 1/3. The weight is divided in double, as numpy does, or its low bytes would differ.
std::vector<Record> Records() {
  std::vector<Record> v;
  for (int i = 0; i < 5; i++)
    v.push_back({{float(3 * i) / 4, float(3 * i + 1) / 4, float(3 * i + 2) / 4},
                 uint32_t(i * 1000 + 7), double(i) / 3.0});
  return v;
}

// Writes two lowercase digits per byte, high half first, to match Python's bytes.hex(): 0x2C
// becomes "2c". An empty range gives an empty string.
std::string HexBytes(const void *data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) {
    // Read as unsigned: a byte of 0x80 or more in a signed char would turn negative and index
    // before the digits.
    unsigned char c = static_cast<const unsigned char *>(data)[i];
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The buffer's bytes as GL holds them (bound for the read, then unbound).
std::string ReadBack(BufferObject &b, size_t size) {
  std::vector<unsigned char> bytes(size);
  // The copy-read target leaves the binding at the buffer's own target alone, so this can run
  // while the object is bound and its bookkeeping still matches GL. A recording BufferCallWatch
  // would log these binds, so read back after its calls have been checked.
  glBindBuffer(GL_COPY_READ_BUFFER, b.getBO());
  glGetBufferSubData(GL_COPY_READ_BUFFER, 0, GLsizeiptr(size), bytes.data());
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  return HexBytes(bytes.data(), size);
}

}  // namespace

class Buffers : public GLTest {};

TEST_F(Buffers, UploadsReadBackAsNumpyLaysThemOut) {
  // One line per array, in the order the script prints them. The kinds table below has to keep
  // that order, because expected[k] is paired with kinds[k].
  const std::vector<std::string> expected = SplitLines(RunPython(kArraysScript, ""));
  ASSERT_EQ(expected.size(), 4u);
  const std::vector<float> floats = Floats();
  const std::vector<unsigned> uints = Uints();
  const std::vector<unsigned short> ushorts = Ushorts();
  const std::vector<Record> records = Records();

  // Pairs an upload method with the count and value size the buffer must report afterwards. The
  // lambdas capture the arrays by reference, so the arrays have to outlive the table.
  struct Kind {
    const char *name;
    std::function<bool(BufferObject &)> upload;
    int count;
    uint64_t valueSize;
  } kinds[] = {
      {"floats", [&](BufferObject &b) { return b.upload(QVector<float>(floats.begin(), floats.end()), GL_STATIC_DRAW); }, 11, 4},
      {"uints", [&](BufferObject &b) { return b.uploadGLuintData(uints.data(), 9, GL_STATIC_DRAW); }, 9, 4},
      {"ushorts", [&](BufferObject &b) { return b.uploadGLushortData(ushorts.data(), 13, GL_STATIC_DRAW); }, 13, 2},
      {"records", [&](BufferObject &b) { return b.uploadArbitraryData(records.data(), 5, GL_STATIC_DRAW, sizeof(Record)); }, 5, 24},
  };
  for (size_t k = 0; k < 4; k++) {
    const Kind &kind = kinds[k];
    // Gives 44, 36, 26 and 120 bytes for the four kinds, the size expected in glBufferData and in
    // the GPU estimate.
    const size_t bytes = size_t(kind.count) * kind.valueSize;
    // The bound path: the first upload of a buffer needs a bind.
    const QSharedPointer<BufferObject> boundOwner = NewBuffer();
    BufferObject &bound = *boundOwner;
    bound.setTarget(GL_ARRAY_BUFFER);
    EXPECT_TRUE(bound.isBindNeededForUpload()) << kind.name;
    EXPECT_EQ(bound.memoryEstimateGPU(), 0u);
    {
      // The binder is made before the watch and destroyed after it, so neither its bind nor its
      // unbind is recorded and glBufferData stands alone in the log.
      AutoBinder binder(&bound);
      BufferCallWatch watch;
      ASSERT_TRUE(kind.upload(bound)) << kind.name;
      ASSERT_EQ(watch.calls().size(), 1u);
      // 0x8892 is GL_ARRAY_BUFFER; the floats, for example, must appear as "glBufferData(0x8892,
      // 44)".
      EXPECT_EQ(watch.calls()[0], "glBufferData(0x8892, " + std::to_string(bytes) + ")");
    }
    EXPECT_EQ(bound.valueCount(), kind.count);
    EXPECT_EQ(bound.valueSize(), kind.valueSize);
    EXPECT_EQ(bound.memoryEstimateGPU(), bytes);
    EXPECT_EQ(ReadBack(bound, bytes), expected[k]) << kind.name << ", bound";

    // The direct-state path: a buffer that holds data takes uploads unbound,
    // with no bind and no glBufferData.
    const QSharedPointer<BufferObject> directOwner = NewBuffer();
    BufferObject &direct = *directOwner;
    direct.setTarget(GL_ARRAY_BUFFER);
    {
      // One float, four bytes, is enough to give the buffer data. The real upload that follows is
      // larger in each kind, so the unbound path also has to cope with a change of size.
      AutoBinder binder(&direct);
      const float one = 1;
      ASSERT_TRUE(direct.upload(&one, 1, GL_STATIC_DRAW));
    }
    // The next block uploads with nothing bound, which works just when this is false; the
    // assertion stops the test here otherwise.
    ASSERT_FALSE(direct.isBindNeededForUpload()) << "llvmpipe has direct-state access";
    {
      BufferCallWatch watch;
      ASSERT_TRUE(kind.upload(direct)) << kind.name;
      // The streamed text is evaluated on failure alone, so calls()[0] is not touched when the
      // list is empty.
      EXPECT_TRUE(watch.calls().empty()) << watch.calls()[0];
    }
    EXPECT_EQ(direct.valueCount(), kind.count);
    EXPECT_EQ(ReadBack(direct, bytes), expected[k]) << kind.name << ", direct";
  }
}

// One buffer is led through its states in order: no target, bound, filled, refilled with shorts,
// unbound. The steps depend on each other, since a refused call must leave the state that the next
// check starts from.
TEST_F(Buffers, RefusalsChangeNothing) {
  const QSharedPointer<BufferObject> bOwner = NewBuffer();
  BufferObject &b = *bOwner;
  const float values[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  {
    MessageCapture capture;
    // No target has been set yet, so there is nothing to bind to; the refusal shows up both as
    // false and as a reported assertion.
    EXPECT_FALSE(b.bind());
    EXPECT_TRUE(HasAssertion(capture, "0u != this->_target",
                             "Buffer Object's target is not set when bind() is called"));
  }
  b.setTarget(GL_ARRAY_BUFFER);
  EXPECT_TRUE(b.bind());
  {
    MessageCapture capture;
    // A second bind of the same object is refused instead of being counted as nested. The message
    // prints the target in decimal: 34962 is 0x8892, GL_ARRAY_BUFFER.
    EXPECT_FALSE(b.bind());
    EXPECT_TRUE(HasAssertion(capture, "0u == this->_boBountTarget",
                             "Buffer Object is already bound on bind to target 34962"));
  }
  // Ten floats set the size to 40 bytes, which is the limit for the partial uploads below, and b
  // stays bound until the unbind near the end.
  ASSERT_TRUE(b.upload(values, 10, GL_DYNAMIC_DRAW));
  // Zero and a negative count are refused alike by the three upload methods: one report per call,
  // no GL call, and the count and value size of the last good upload kept.
  for (int count : {0, -3}) {
    MessageCapture capture;
    BufferCallWatch watch;
    EXPECT_FALSE(b.upload(values, count, GL_DYNAMIC_DRAW)) << count;
    EXPECT_FALSE(b.uploadArbitraryData(values, count, GL_DYNAMIC_DRAW, 4)) << count;
    EXPECT_FALSE(b.subUpload(values, count, 0)) << count;
    EXPECT_TRUE(watch.calls().empty());
    EXPECT_EQ(capture.messages().size(), 3u);
    EXPECT_EQ(b.valueCount(), 10);
    EXPECT_EQ(b.valueSize(), 4u);
  }
  {
    MessageCapture capture;
    // A valid count does not help when the value size is zero; the size has its own check and
    // message.
    EXPECT_FALSE(b.uploadArbitraryData(values, 2, GL_DYNAMIC_DRAW, 0));
    EXPECT_TRUE(HasAssertion(capture, "0 != valueSize",
                             "Buffer Object needs more and 0 value size during upload"));
  }

  // Partial uploads must fit the bytes of the last upload.
  struct Case {
    // Offset and count are in floats, against 40 bytes: 6 + 4 ends at byte 40 and fits, 8 + 4 ends
    // at 48 and 10 + 1 at 44, so both are refused. Offset -1 is refused although its end, one
    // float in, lies inside the buffer.
    int offset, count;
    bool fits;
  } cases[] = {{8, 4, false}, {6, 4, true}, {0, 10, true}, {0, 11, false}, {-1, 2, false},
               {9, 1, true}, {10, 1, false}};
  for (const Case &c : cases) {
    // A fresh capture per case keeps an earlier refusal from being taken for a report of this one.
    MessageCapture capture;
    EXPECT_EQ(b.subUpload(values, c.count, c.offset), c.fits) << c.offset << "+" << c.count;
    EXPECT_EQ(capture.messages().empty(), c.fits);
    if (!c.fits) {
      EXPECT_NE(capture.texts()[0].find("Buffer Object is not large enough to hold data"),
                std::string::npos);
    }
  }
  // Four-byte writes into a buffer of 2-byte values: 10 ushorts hold 5 floats.
  const unsigned short shorts[10] = {};
  // This upload replaces the 40 bytes by 20. The limit is then counted in bytes, not in values:
  // five floats need exactly 20 and fit, although the buffer says it holds ten values.
  ASSERT_TRUE(b.uploadGLushortData(shorts, 10, GL_DYNAMIC_DRAW));
  EXPECT_TRUE(b.subUpload(values, 5, 0));
  {
    MessageCapture capture;
    EXPECT_FALSE(b.subUpload(values, 1, 5)) << "bytes 20 to 24 of a 20-byte buffer";
  }
  // The five floats are still there after the refused write, and the zero shorts are fully
  // overwritten.
  EXPECT_EQ(ReadBack(b, 20), HexBytes(values, 20));

  EXPECT_TRUE(b.unbind());
  {
    // One capture gathers three refusals. They share the same condition text, so the message is
    // what tells unbind, upload and map apart.
    MessageCapture capture;
    EXPECT_FALSE(b.unbind());
    EXPECT_FALSE(b.subUpload(values, 1, 0));
    // Mapping has no success flag: a refusal is a null pointer, which callers have to test before
    // writing.
    EXPECT_EQ(b.map(GL_READ_ONLY), nullptr);
    EXPECT_TRUE(HasAssertion(capture, "0u != this->_boBountTarget", "Buffer Object is not bound on unbind"));
    EXPECT_TRUE(HasAssertion(capture, "0u != this->_boBountTarget", "Buffer Object is not bound on upload"));
    EXPECT_TRUE(HasAssertion(capture, "0u != this->_boBountTarget", "Buffer Object is not bound on map"));
  }
}

TEST_F(Buffers, MapWritesAndTargetKinds) {
  const QSharedPointer<BufferObject> bOwner = NewBuffer();
  BufferObject &b = *bOwner;
  b.setTarget(GL_ARRAY_BUFFER);
  // Mapping needs the buffer bound. The binder is declared after the owner, so it unbinds first; a
  // buffer destroyed while bound reports it and leaves its GL name behind.
  AutoBinder binder(&b);
  const float zeros[4] = {};
  // Gives map() 16 bytes of storage to point at. Zeros differ from the values written later, so
  // the read-back shows that the mapped write arrived.
  ASSERT_TRUE(b.upload(zeros, 4, GL_DYNAMIC_DRAW));
  float *mapped = static_cast<float *>(b.map(GL_WRITE_ONLY));
  ASSERT_NE(mapped, nullptr);
  const float values[4] = {0.5f, -1, 3, 1e9f};
  memcpy(mapped, values, sizeof values);
  // Has to come before the read-back: GL refuses glGetBufferSubData on a buffer under an ordinary
  // mapping.
  b.unmap();
  EXPECT_EQ(ReadBack(b, 16), HexBytes(values, 16));

  const QSharedPointer<BufferObject> tOwner = NewBuffer();
  BufferObject &t = *tOwner;
  // A null message marks a pair that is accepted silently. Here GL_UNIFORM_BUFFER goes with
  // setTarget() and GL_ATOMIC_COUNTER_BUFFER with setIndexedTarget(); swapping them is reported
  // but still takes effect.
  struct Case {
    bool indexed;
    unsigned target;
    const char *message;
  } cases[] = {
      {false, GL_ATOMIC_COUNTER_BUFFER, "Cannot use setTarget() for indexed buffer object such as GL_UNIFORM_BUFFER. Use setIndexedTarget() instead."},
      {false, GL_UNIFORM_BUFFER, nullptr},
      {true, GL_UNIFORM_BUFFER, "Cannot use setIndexedTarget() for non-indexed buffer object such as GL_ARRAY_BUFFER. Use setTarget() instead."},
      {true, GL_ATOMIC_COUNTER_BUFFER, nullptr},
  };
  for (const Case &c : cases) {
    MessageCapture capture;
    if (c.indexed)
      t.setIndexedTarget(c.target, 3, 0, 16);
    else
      t.setTarget(c.target);
    EXPECT_EQ(t.target(), c.target) << "the target is set all the same";
    // Fatal on a mismatch, because the block below indexes the first message.
    ASSERT_EQ(capture.messages().size(), c.message ? 1u : 0u);
    if (c.message) {
      EXPECT_EQ(capture.messages()[0].type, QtCriticalMsg);
      EXPECT_NE(capture.texts()[0].find(c.message), std::string::npos);
    }
  }
}

TEST_F(Buffers, BindRebindAndUnbindCalls) {
  const QSharedPointer<BufferObject> aOwner = NewBuffer();
  BufferObject &a = *aOwner;
  const QSharedPointer<BufferObject> bOwner = NewBuffer();
  BufferObject &b = *bOwner;
  a.setTarget(GL_ARRAY_BUFFER);
  b.setTarget(GL_ARRAY_BUFFER);
  // The names are read before the watch starts, and kept as text because the recorded calls print
  // them in decimal.
  const std::string A = std::to_string(a.getBO()), B = std::to_string(b.getBO());
  BufferCallWatch watch;
  // Returns the calls since the last use and empties the log, so each expectation covers just the
  // step before it. The copy has to be taken before the clear. A bare calls() discards the calls
  // of a setup step.
  auto calls = [&] {
    std::vector<std::string> c = watch.calls();
    watch.clear();
    return c;
  };
  using Calls = std::vector<std::string>;

  EXPECT_TRUE(a.rebind(nullptr, false));
  EXPECT_EQ(calls(), Calls{"glBindBuffer(0x8892, " + A + ")"}) << "rebind of null is bind";
  EXPECT_TRUE(a.rebind(&a, false));
  EXPECT_EQ(calls(), Calls{}) << "itself, unforced: nothing";
  EXPECT_TRUE(a.rebind(&a, true));
  EXPECT_EQ(calls(), Calls{"glBindBuffer(0x8892, " + A + ")"});
  // One bind replaces the other with no bind to 0 in between. The hand-over also clears a's own
  // record of being bound, which is why its unbind is refused next and b has to release the
  // target.
  EXPECT_TRUE(b.rebind(&a, false));
  EXPECT_EQ(calls(), Calls{"glBindBuffer(0x8892, " + B + ")"});
  {
    MessageCapture capture;
    EXPECT_FALSE(a.unbind()) << "b took the binding over";
    EXPECT_TRUE(HasAssertion(capture, "0u != this->_boBountTarget", "Buffer Object is not bound on unbind"));
  }
  EXPECT_TRUE(b.unbind());
  EXPECT_EQ(calls(), Calls{"glBindBuffer(0x8892, 0)"});

  // Two objects wrapping one name hand over without a GL call unless forced.
  const QSharedPointer<BufferObject> wrapAOwner = WrapBuffer(a.getBO()), wrapBOwner = WrapBuffer(a.getBO());
  BufferObject &wrapA = *wrapAOwner, &wrapB = *wrapBOwner;
  wrapA.setTarget(GL_ARRAY_BUFFER);
  wrapB.setTarget(GL_ARRAY_BUFFER);
  EXPECT_TRUE(wrapA.bind());
  calls();
  // GL already has this name on the target, so only the objects' bookkeeping moves from wrapA to
  // wrapB. Forcing it on the way back issues the bind even though the name is the same.
  EXPECT_TRUE(wrapB.rebind(&wrapA, false));
  EXPECT_EQ(calls(), Calls{});
  EXPECT_TRUE(wrapA.rebind(&wrapB, true));
  EXPECT_EQ(calls(), Calls{"glBindBuffer(0x8892, " + A + ")"});
  EXPECT_TRUE(wrapA.unbind());
  calls();

  // Refused hand-overs, each with its report and no GL call.
  const QSharedPointer<BufferObject> elementOwner = NewBuffer();
  BufferObject &element = *elementOwner;
  const QSharedPointer<BufferObject> rangedOwner = NewBuffer();
  BufferObject &ranged = *rangedOwner;
  element.setTarget(GL_ELEMENT_ARRAY_BUFFER);
  ranged.setIndexedTarget(GL_ATOMIC_COUNTER_BUFFER, 3, 0, 16);
  {
    MessageCapture capture;
    // Neither buffer is bound here. Rebinding takes over from an object that really holds the
    // binding, and a reports its bound target as 0.
    EXPECT_FALSE(b.rebind(&a, false));
    EXPECT_TRUE(HasAssertion(capture, "0u != bufferObjectBound->_boBountTarget",
                             "Bound Buffer Object is not already bound to target 0"));
    // Now the previous object is bound, but to 34963, the element array target, while b wants
    // 34962. A hand-over across targets would leave the old one occupied, so it is refused.
    ASSERT_TRUE(element.bind());
    calls();
    EXPECT_FALSE(b.rebind(&element, false));
    EXPECT_TRUE(HasAssertion(capture, "_target == bufferObjectBound->_boBountTarget",
                             "Bound Buffer Object target 34963 is not the same target 34962"));
    // Succeeds because the refused hand-over left element's binding in place.
    EXPECT_TRUE(element.unbind());
    calls();
  }
  // The earlier drains have removed what creating the buffers recorded, so the log compared below
  // starts at the range bind.
  ASSERT_TRUE(ranged.getBO());
  {
    // The scope closes before the log is compared, so the guard's unbind is part of it. Index 3,
    // offset 0 and size 16 come from setIndexedTarget(), and the upload of 4 values of 4 bytes
    // fills that range.
    AutoBinder binder(&ranged);
    const float counters[4] = {};
    ASSERT_TRUE(ranged.uploadArbitraryData(counters, 4, GL_DYNAMIC_DRAW, 4));
  }
  EXPECT_EQ(calls(), (Calls{"glBindBufferRange(0x92C0, 3, " + std::to_string(ranged.getBO()) + ", 0, 16)",
                            "glBufferData(0x92C0, 16)", "glBindBufferRange(0x92C0, 0, 0, 0, 0)"}))
      << "a range is unbound at index 0, whatever its own index";
  // It holds data by now, which was enough for the plain array buffer to take unbound uploads; an
  // indexed target does not get that path.
  EXPECT_TRUE(ranged.isBindNeededForUpload()) << "range binding needs a bind";
}

// Fixed-size storage is created once, then written twice without a bind; the second, shorter write
// has to leave the rest of the first one intact.
TEST_F(Buffers, StorageBuffersAreWrittenInPlace) {
  const QSharedPointer<BufferObject> sOwner = NewBuffer();
  BufferObject &s = *sOwner;
  s.setTarget(GL_UNIFORM_BUFFER);
  BufferCallWatch watch;
  // Binds and unbinds by itself, so the caller needs no guard. GL allows later writes from client
  // memory into immutable storage because of the dynamic storage bit; without it both uploads
  // below would raise a GL error.
  s.useStorageBuffer(64, GL_DYNAMIC_STORAGE_BIT);
  EXPECT_EQ(watch.calls(), (std::vector<std::string>{"glBindBuffer(0x8A11, " + std::to_string(s.getBO()) + ")",
                                                     "glBindBuffer(0x8A11, 0)"}));
  // The storage counts as present right away: unlike a new plain buffer, it needs no bound first
  // upload.
  EXPECT_FALSE(s.isBindNeededForUpload());
  watch.clear();
  const std::vector<Record> records = Records();
  // Two records take 48 of the 64 bytes and leave a known pattern for the shorter upload to
  // overwrite in part.
  ASSERT_TRUE(s.uploadArbitraryData(records.data(), 2, GL_STATIC_DRAW, sizeof(Record)));
  const std::vector<float> floats = Floats();
  // Typed uploads take the same in-place path: immutable storage cannot be
  // reallocated.
  ASSERT_TRUE(s.upload(floats.data(), 3, GL_STATIC_DRAW));
  EXPECT_TRUE(watch.calls().empty()) << watch.calls()[0];
  // The count follows the last upload, not the 64 bytes of storage.
  EXPECT_EQ(s.valueCount(), 3);
  // Starts at 0 so that a query that fails and writes nothing cannot pass for immutable storage.
  GLint immutable = 0;
  glBindBuffer(GL_COPY_READ_BUFFER, s.getBO());
  glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_IMMUTABLE_STORAGE, &immutable);
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  EXPECT_EQ(immutable, 1);
  // Three floats replace the first 12 bytes and the other 36 still belong to the records. The
  // substr skips 24 characters because a byte takes two hex digits.
  EXPECT_EQ(ReadBack(s, 48), HexBytes(floats.data(), 12) + HexBytes(records.data(), 48).substr(24));
  EXPECT_EQ(glGetError(), GLenum(0));
}

TEST_F(Buffers, LifetimesAndCounters) {
  // Other buffers may be alive already, so the checks compare against these starting values
  // instead of absolute numbers.
  const int alive = BufferObject::NumAlive(), managed = BufferObject::NumAliveManaged();
  unsigned name = 0;
  {
    BufferCallWatch watch;
    auto owner = NewBuffer();
    name = owner->getBO();
    // Creating a buffer generates a single name, and reading the name adds no further call.
    EXPECT_EQ(watch.calls(), std::vector<std::string>{"glGenBuffers(1)"});
    const QSharedPointer<BufferObject> wrapperOwner = WrapBuffer(name);
    BufferObject &wrapper = *wrapperOwner;
    EXPECT_EQ(BufferObject::NumAlive(), alive + 2);
    // The wrapper counts as alive but not as managed, since it does not own the GL name.
    EXPECT_EQ(BufferObject::NumAliveManaged(), managed + 1);
    EXPECT_GE(wrapper.memoryEstimateCPU(), sizeof(QObject));
    watch.clear();
  }
  EXPECT_EQ(BufferObject::NumAlive(), alive);
  EXPECT_EQ(BufferObject::NumAliveManaged(), managed);

  // A wrapper never deletes its name; a managed buffer still bound keeps its
  // name alive and says so.
  unsigned kept = 0;
  glGenBuffers(1, &kept);
  {
    const QSharedPointer<BufferObject> wrapperOwner = WrapBuffer(kept);
    BufferObject &wrapper = *wrapperOwner;
    wrapper.setTarget(GL_ARRAY_BUFFER);
    // Binding turns the generated name into a buffer object; glIsBuffer is false for a name that
    // has not been bound, so the check after the scope needs this guard.
    AutoBinder binder(&wrapper);
  }
  EXPECT_TRUE(glIsBuffer(kept));
  glDeleteBuffers(1, &kept);
  {
    MessageCapture capture;
    QSharedPointer<BufferObject> b = NewBuffer();
    b->setTarget(GL_ARRAY_BUFFER);
    ASSERT_TRUE(b->bind());
    // The name is saved before the reset because it is the one way left to reach the GL buffer
    // once the object is gone.
    kept = b->getBO();
    b.reset();
    EXPECT_TRUE(HasAssertion(capture, "0u == this->_boBountTarget",
                             "Buffer Object is already bound on destroy to target 34962"));
  }
  EXPECT_TRUE(glIsBuffer(kept));
  // The object that tracked this binding no longer exists, so the test clears the target and
  // deletes the name through GL itself.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDeleteBuffers(1, &kept);
}

namespace {

// A bindable that counts and can be told to refuse.
class Probe : public Bindable {
 public:
  bool bind() override {
    // Counted before the refusal, so the tests can tell a refused attempt from no attempt.
    binds++;
    // Refuses a second bind while bound, just as BufferObject does, which is what nested guards
    // run into.
    if (refuseBind || bound) return false;
    bound = true;
    return true;
  }
  bool unbind() override {
    unbinds++;
    // The binding is dropped even when the result is told to be false, so a failing unbind still
    // leaves the probe free to bind.
    bound = false;
    return !refuseUnbind;
  }
  int binds = 0, unbinds = 0;
  bool bound = false, refuseBind = false, refuseUnbind = false;
};

// GL entry points carry no user data, so the wrappers find their log through this global. It has
// to point at a live vector before they are installed, as they use it unchecked.
std::vector<std::string> *g_capabilityCalls = nullptr;
void APIENTRY recEnable(GLenum cap) {
  g_capabilityCalls->push_back("glEnable(" + Hex(cap) + ")");
  // Forwarding to the real function keeps GL's state changing, so glIsEnabled can be checked next
  // to the log.
  PointerSwap<&glEnable>::original()(cap);
}
void APIENTRY recDisable(GLenum cap) {
  g_capabilityCalls->push_back("glDisable(" + Hex(cap) + ")");
  PointerSwap<&glDisable>::original()(cap);
}

}  // namespace

TEST_F(Buffers, BinderGuards) {
  Probe p;
  {
    AutoBinder outer(&p);
    EXPECT_TRUE(p.bound);
    {
      // The refused bind is counted, but it leaves this guard unarmed. If it unbound at its end
      // anyway, the outer guard would lose its binding halfway through its scope.
      AutoBinder inner(&p);  // bind refused: already bound
      EXPECT_EQ(p.binds, 2);
    }
    EXPECT_TRUE(p.bound) << "the inner guard left the outer binding alone";
    EXPECT_EQ(p.unbinds, 0);
  }
  EXPECT_EQ(p.unbinds, 1);
  p.refuseBind = true;
  { AutoBinder refused(&p); }
  EXPECT_EQ(p.unbinds, 1) << "an unarmed guard does nothing at its end";
  p.refuseBind = false;
  p.refuseUnbind = true;
  { AutoBinder failing(&p); }
  // An armed guard calls unbind once and takes a false result without a retry.
  EXPECT_EQ(p.unbinds, 2);

  // Runs both constructors, shared and raw pointer. The message is counted after the guard has
  // ended, so its destructor must stay silent on null as well.
  for (int shared = 0; shared < 2; shared++) {
    MessageCapture capture;
    if (shared) {
      // The braces matter: with parentheses this would declare a function named guard and
      // construct nothing.
      AutoBinder guard{QSharedPointer<Bindable>()};
    } else {
      AutoBinder guard(static_cast<Bindable *>(nullptr));
    }
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.messages()[0].type, QtDebugMsg);
    EXPECT_EQ(capture.texts()[0], "AutoBinder tried to bind NULL object");
  }

  // A shared buffer under nested guards.
  auto buffer = NewBuffer();
  buffer->setTarget(GL_ARRAY_BUFFER);
  {
    AutoBinder outer(buffer);
    // Started after the outer bind, so the one message expected is that of the inner guard's
    // refused bind.
    MessageCapture capture;
    { AutoBinder inner(buffer.data()); }
    EXPECT_EQ(capture.messages().size(), 1u) << "the buffer reports the second bind";
    EXPECT_TRUE(buffer->unbind()) << "still bound after the inner guard";
    // Bound again by hand so that the outer guard finds its binding when it ends; otherwise its
    // unbind would be refused and reported.
    EXPECT_TRUE(buffer->bind());
  }
  // The whole sequence below assumes that depth testing starts out disabled.
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));

  std::vector<std::string> calls;
  // Set before the swaps so the wrappers have a log from their first call. The vector is declared
  // before the swaps and therefore outlives them.
  g_capabilityCalls = &calls;
  PointerSwap<&glEnable> swapEnable(&recEnable);
  PointerSwap<&glDisable> swapDisable(&recDisable);
  {
    AutoDisabler off(GL_DEPTH_TEST);  // already off
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    {
      AutoEnabler on(GL_DEPTH_TEST);
      EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
      {
        AutoDisabler offAgain(GL_DEPTH_TEST);
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
        glEnable(GL_DEPTH_TEST);  // the scope changes it; the guard restores
      }
      EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    }
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  }
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  // In order: off disables, on enables, offAgain disables, the scope enables by hand, then the
  // three guards restore on, off and off. A guard makes its GL call even if the state already
  // matches, as the first and fifth entries show. 0xB71 is GL_DEPTH_TEST.
  EXPECT_EQ(calls, (std::vector<std::string>{"glDisable(0xB71)", "glEnable(0xB71)", "glDisable(0xB71)",
                                             "glEnable(0xB71)", "glEnable(0xB71)", "glDisable(0xB71)",
                                             "glDisable(0xB71)"}));
  // No glEnable or glDisable may pass through the wrappers after this, since they dereference the
  // pointer.
  g_capabilityCalls = nullptr;
}
