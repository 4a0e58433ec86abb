// Model data arrays: element sizes of the GL type codes, retyping without
// conversion, appends, and copy-on-write between copies.
#include <cstring>

#include <pyx/model/modeldatastream.h>

using namespace Velmont::Pyx;

TEST(ModelDataStream, TypeSizesOfTheGLTypeCodes) {
  const struct {
    uint32_t type, bytes;
  } cases[] = {{0x1400, 1}, {0x1401, 1}, {0x1402, 2}, {0x1403, 2}, {0x1404, 4}, {0x1405, 4},
               {0x1406, 4}, {0x1407, 0}, {0x1408, 0}, {0x1409, 0}, {0x140A, 8}, {0x140B, 2},
               {0x1000, 0}};
  // The codes with size 0 in the table are those the stream does not take as element types, so 0
  // serves as the answer for an unknown type.
  for (const auto &c : cases) EXPECT_EQ(ModelDataStream::typeSize(c.type), c.bytes) << c.type;
}

TEST(ModelDataStream, SizesCountElements) {
  ModelDataArray shorts(0x1403, 3);
  EXPECT_EQ(shorts.size(), 3u);
  // size() counts elements and byteCount() bytes: 3 elements of 2 bytes are 6.
  EXPECT_EQ(shorts.byteCount(), 6u);
  EXPECT_FALSE(shorts.isEmpty());
  ModelDataArray empty;
  EXPECT_EQ(empty.type(), 0x1406u);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.size(), 0u);
  ModelDataArrayAllocator allocator;
  // alloc returns a raw pointer that the caller must delete, hence the unique_ptr.
  std::unique_ptr<ModelDataStream> made(allocator.alloc(0x140A, 5));
  EXPECT_EQ(made->type(), 0x140Au);
  // 5 elements of 8 bytes.
  EXPECT_EQ(made->byteCount(), 40u);
}

TEST(ModelDataStream, SetTypeKeepsCountAndRawBytes) {
  const float f[3] = {1.5f, -2.0f, 3.25f};
  ModelDataArray a(0x1406, 3);
  a.setData(0, 3, f);
  // Setting the type it already has changes nothing.
  a.setType(0x1406);
  EXPECT_EQ(a.byteCount(), 12u);
  // The count stays 3 while the element grows from 4 to 8 bytes, giving 24. The old 12 bytes stay
  // in front as they were; the contents of the new ones are not tested.
  a.setType(0x140A);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.byteCount(), 24u);
  EXPECT_EQ(std::memcmp(a.data(0), f, 12), 0);
}

TEST(ModelDataStream, AppendAndCopiesStaySeparate) {
  const uint32_t v[4] = {7, 8, 9, 10};
  ModelDataArray a(0x1405, 0);
  a.append(2, v);
  // An append of no elements accepts a null source.
  a.append(0, nullptr);
  ASSERT_EQ(a.size(), 2u);
  ModelDataArray copy(a);
  // Appending to the original after the copy was made must leave the copy at two elements.
  a.append(2, v + 2);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(*static_cast<uint32_t *>(a.data(3)), 10u);
  ModelDataArray other = a;
  *static_cast<uint32_t *>(other.data(0)) = 99;
  // The write went through a raw pointer from data(), so data() itself must separate the two
  // before handing the pointer out.
  EXPECT_EQ(*static_cast<uint32_t *>(a.data(0)), 7u);
  EXPECT_EQ(*static_cast<uint32_t *>(other.data(0)), 99u);
  // The generic append of the interface resizes, then copies.
  struct Plain : ModelDataStream {
    // Forwards the interface's other operations to a real array but does not override append, so
    // the inherited one runs.
    ModelDataArray inner{0x1405, 0};
    uint32_t type() const override { return inner.type(); }
    void setType(uint32_t t) override { inner.setType(t); }
    uint64_t size() const override { return inner.size(); }
    void resize(uint64_t n) override { inner.resize(n); }
    void *data(uint64_t i) override { return inner.data(i); }
    void setData(uint64_t f, uint64_t n, const void *s) override { inner.setData(f, n, s); }
  } plain;
  plain.append(3, v);
  plain.append(1, v + 3);
  // 3 + 1 elements of 4 bytes. The second append must start at element 3 and leave the earlier
  // ones alone.
  EXPECT_EQ(plain.byteCount(), 16u);
  EXPECT_EQ(std::memcmp(plain.data(0), v, 16), 0);
}
