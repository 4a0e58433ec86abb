/*
** Indexed images ("image.index"): packed indices of 1, 2, 4, 8, 16 or 32
** bits into a colour map of one of the six pixel formats; the image,
** indexed and writable indexed interfaces and the flat functions over them
** (see image.h).
**
** Pixel x of a row starts at bit x x bits.  Indices of 1, 2 and 4 bits sit
** in byte (x x bits) / 8 from bit (x x bits) mod 8 counted from the least
** significant bit; wider ones take one, two or four bytes, least
** significant first.  Map entry e is entry e mod 16 of map row e / 16.
*/
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/heap.h"
#include "image/imageint.h"

// Stores an image as packed indices plus a colour map and serves it through three interfaces that
// share one Indexed record. ImageIndexCreate sizes and allocates both row stores, and
// ImageDefineIndexed registers the type name it allocates under. A pixel read goes from the
// coordinate check to ReadIndex, then MapEntry, then a conversion out of the map's format. Writes
// change either an index or a map entry, so one new map entry recolours the pixels that use it.
// The flat functions at the end go through the record or through a queried interface.
const char kIndexType[] = "image.index";

namespace {

/* The largest map an index image holds: 16-bit indices. */
const int32_t kMapMax = 65536;

// The record owns both row stores and one reference on attributes. The map has to cover the
// indices that indexMask lets through, because MapEntry does no range check of its own.
struct Indexed {
  ImageRowStore index;
  ImageRowStore map;
  // Kept without the IMAGE_INDEXED flag; Format adds the flag when it reports the value, while the
  // conversions take the plain one.
  ImagePixelFormat mapFormat;
  int32_t width;
  int32_t height;
  XObject attributes;
};

Indexed *DataOf(XObject self) { return (Indexed *)ImageObjectData(self); }

void FreeRecord(Indexed *d) {
  ImageRowStoreFree(&d->index);
  ImageRowStoreFree(&d->map);
  XObjectRelease(d->attributes);
  FreeHeap(d, sizeof *d);
}

void FreeRecordArm(void *d) { FreeRecord((Indexed *)d); }

// A nonzero first leaves the record alone; zero frees it with all it owns, so no pointer from
// DataOf may be used after that.
void IndexedRef(void *data, int32_t first) {
  if (!first)
    FreeRecord((Indexed *)data);
}

// Interface requests that come here are passed on to the attribute object, so the image answers
// for its attributes without methods of its own.
XObject IndexedContainer(void *data, const GUID *iid) {
  return ImageAttributesFor(((Indexed *)data)->attributes, iid);
}

/* The check of the coordinates: on the byte, not on the width. */
int Inside(const Indexed *d, uint32_t x, uint32_t y) {
  // The product is formed in 64 bits so that a large x cannot wrap round and pass. With 2-bit
  // indices and rowBytes 2, x = 7 gives 14 / 8 = 1 and passes, while x = 8 gives 2 and is refused.
  return (uint64_t)x * (uint32_t)d->index.bitsPerIndex / 8 < d->index.rowBytes &&
         y < (uint32_t)d->height;
}

uint32_t ReadIndex(const Indexed *d, uint32_t x, uint32_t y) {
  const uint8_t *row = d->index.rows[y];
  uint32_t bits = (uint32_t)d->index.bitsPerIndex;
  // With 2-bit indices, x = 5 starts at bit 10: byte 1, shifted right by 2, then masked with 3.
  // Callers check the coordinates first.
  uint64_t bit = (uint64_t)x * bits;
  const uint8_t *p = row + bit / 8;
  switch (bits) {
    case 8:
      return p[0];
    case 16:
      return (uint32_t)p[0] | (uint32_t)p[1] << 8;
    case 32:
      return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    default:
      return ((uint32_t)p[0] >> (bit % 8)) & (uint32_t)d->index.indexMask;
  }
}

void WriteIndex(Indexed *d, uint32_t x, uint32_t y, uint32_t index) {
  uint8_t *row = d->index.rows[y];
  uint32_t bits = (uint32_t)d->index.bitsPerIndex;
  uint32_t mask = (uint32_t)d->index.indexMask;
  uint64_t bit = (uint64_t)x * bits;
  uint8_t *p = row + bit / 8;
  // Excess high bits are dropped here, so a value too large for the index width is cut rather than
  // refused, and cannot spill into neighbouring pixels below: with 4 bits, 18 is stored as 2.
  index &= mask;
  switch (bits) {
    case 32:
      p[3] = (uint8_t)(index >> 24);
      p[2] = (uint8_t)(index >> 16);
      /* fall through */
    case 16:
      p[1] = (uint8_t)(index >> 8);
      /* fall through */
    case 8:
      p[0] = (uint8_t)index;
      return;
    default: {
      uint32_t shift = (uint32_t)(bit % 8);
      // Clears this pixel's bits before setting them, leaving the others of the byte as they were.
      // For 4 bits and x = 3 the shift is 4, so the low half of byte 1, pixel 2, survives.
      p[0] = (uint8_t)((p[0] & ~(mask << shift)) | index << shift);
    }
  }
}

const uint8_t *MapEntry(const Indexed *d, uint32_t index) {
  // Index 37 is found in map row 2 at entry 5. The index must not exceed indexMask.
  return d->map.rows[index / 16] + (index % 16) * d->map.bytesPerElement;
}

/* ---- The image interface ------------------------------------------------------------- */

void Size(XObject self, int32_t *w, int32_t *h) {
  Indexed *d = DataOf(self);
  if (w)
    *w = d->width;
  if (h)
    *h = d->height;
}

ImagePixelFormat Format(XObject self) { return DataOf(self)->mapFormat | IMAGE_INDEXED; }

KxResult GetPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  Indexed *d = DataOf(self);
  // The range is tested before the null check on out, so a bad coordinate is reported as such even
  // without a buffer.
  if (!Inside(d, x, y))
    return IMAGE_E_RANGE;
  if (!out)
    return KXe_BADARG;
  return ImageConvertPixel(MapEntry(d, ReadIndex(d, x, y)), d->mapFormat, out, format);
}

void *GetLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  Indexed *d = DataOf(self);
  if (y >= (uint32_t)d->height || !buffer || !ImageFormatValid(format))
    return NULL;
  uint32_t bpp = (uint32_t)d->map.bytesPerElement;
  // When the formats agree the caller's buffer is filled directly; otherwise the colours are
  // gathered in a scratch line and translated from there. Either way buffer must have room for
  // width pixels of the requested format.
  uint8_t *line = format == d->mapFormat
                      ? (uint8_t *)buffer
                      : (uint8_t *)ImageScratchLine(IMAGE_POOL_INDEXED, (uint32_t)d->width);
  for (uint32_t x = 0; x < (uint32_t)d->width; x++)
    memcpy(line + (size_t)x * bpp, MapEntry(d, ReadIndex(d, x, y)), bpp);
  if (line != buffer)
    ImageLineTranslate(line, buffer, d->mapFormat, format, (uint32_t)d->width);
  return buffer;
}

/* ---- The indexed interfaces ------------------------------------------------------------ */

KxResult MapSize(XObject self, int32_t *count) {
  // This is the rounded-up capacity and not the size asked for at creation: a map made for 5
  // colours uses 4-bit indices and reports 16.
  if (count)
    *count = DataOf(self)->index.indexMask + 1;
  return 0;
}

KxResult GetIndex(XObject self, uint32_t x, uint32_t y, uint32_t *index) {
  Indexed *d = DataOf(self);
  if (!Inside(d, x, y))
    return IMAGE_E_RANGE;
  if (index)
    *index = ReadIndex(d, x, y);
  return 0;
}

KxResult GetMap(XObject self, uint32_t index, ImagePixelFormat format, void *out) {
  Indexed *d = DataOf(self);
  if (index > (uint32_t)d->index.indexMask)
    return IMAGE_E_RANGE;
  if (!out)
    return KXe_BADARG;
  return ImageConvertPixel(MapEntry(d, index), d->mapFormat, out, format);
}

KxResult AddAttribute(XObject self, const char *name, const char *typeName, int32_t *index) {
  Indexed *d = DataOf(self);
  if (!d->attributes)
    return KXe_NOTIMPL;
  return DynAttrAddAttribute(d->attributes, name, typeName, index);
}

KxResult SetIndex(XObject self, uint32_t x, uint32_t y, uint32_t index) {
  Indexed *d = DataOf(self);
  if (!Inside(d, x, y))
    return IMAGE_E_RANGE;
  WriteIndex(d, x, y, index);
  return 0;
}

KxResult SetMap(XObject self, uint32_t index, ImagePixelFormat format, const void *pixel) {
  Indexed *d = DataOf(self);
  if (index > (uint32_t)d->index.indexMask)
    return IMAGE_E_RANGE;
  if (!pixel)
    return KXe_BADARG;
  // MapEntry returns a const pointer for the readers' sake; the cast is what lets this one caller
  // write the entry in place.
  return ImageConvertPixel(pixel, format, (void *)MapEntry(d, index), d->mapFormat);
}

// The position in each table is the slot number callers use, so entries must keep their order and
// agree with the slot constants of the flat functions. Size and Format take the same two places in
// all three tables.
XCOMMethod gImageMethods[] = {NULL, NULL, NULL, (XCOMMethod)Size, (XCOMMethod)Format,
                              (XCOMMethod)GetPixel, (XCOMMethod)GetLine};
XCOMMethod gIndexedMethods[] = {NULL, NULL, NULL, (XCOMMethod)Size, (XCOMMethod)Format,
                                (XCOMMethod)MapSize, (XCOMMethod)GetIndex, (XCOMMethod)GetMap};
XCOMMethod gWritableMethods[] = {NULL, NULL, NULL, (XCOMMethod)Size, (XCOMMethod)Format,
                                 (XCOMMethod)AddAttribute, (XCOMMethod)SetIndex,
                                 (XCOMMethod)SetMap};

/* The bits per index for a map of size entries: the binary digits of
** size - 1, rounded up to 1, 2, 4, 8, 16 or 32. */
int32_t IndexBits(int32_t size) {
  // For size 5, v starts at 4, which has 3 binary digits, and the doubling gives 4 bits. For size
  // 2, one digit gives 1 bit; for 65536, v is 65535 and gives 16.
  int32_t b = 0;
  for (uint32_t v = (uint32_t)size - 1; v; v >>= 1)
    b++;
  int32_t bits = 1;
  while (bits < b)
    bits <<= 1;
  return bits;
}

}  // namespace

// The same data record serves all three method tables, which is why each method can fetch it with
// DataOf whichever interface it was called through.
void ImageDefineIndexed(void) {
  XCOMDefineObject(kIndexType, IndexedRef);
  XCOMAddInterface(kIndexType, &kImageIID, gImageMethods);
  XCOMAddInterface(kIndexType, &kIndexedIID, gIndexedMethods);
  XCOMAddInterface(kIndexType, &kWritableIndexedIID, gWritableMethods);
  XCOMSetContainer(kIndexType, IndexedContainer);
}

Image ImageIndexCreate(int32_t mapSize, ImagePixelFormat format, int32_t width, int32_t height) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The flag is accepted and stripped, but together with a floating-point format it is refused.
  ImagePixelFormat plain = format & ~IMAGE_INDEXED;
  if (!ImageFormatValid(plain) || (format != plain && ImageFormatIsFloat(plain)))
    ImageRefuseFormat(__LINE__);
  /* A map of more than 65536 entries (32-bit indices) would need 2^32
  ** entries: refused like the other bad sizes. */
  if (mapSize < 2 || mapSize > kMapMax || width < 1 || height < 1)
    CkptRecover(KXe_BADARG);
  int32_t bits = IndexBits(mapSize);
  uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  // Prepares scratch space for this width in the pool that GetLine draws on when it has to
  // translate.
  ImageScratchGrowShared(IMAGE_POOL_INDEXED, (uint32_t)width);
  Indexed *d = (Indexed *)StdAlloc(sizeof *d);
  // Armed before the row stores are built, so that a failure in any later step frees what exists
  // by then. CkptEnd drops the arm once the image object has taken the record.
  CkptArm1(0, FreeRecordArm, d);
  d->mapFormat = plain;
  d->width = width;
  d->height = height;
  // Rounds up to whole bytes: 5 pixels of 4 bits are 20 bits, and 27 / 8 gives 3 bytes.
  int32_t rowBytes = (int32_t)(((int64_t)width * bits + 7) / 8);
  ImageRowStoreInit(&d->index, rowBytes, height, 1);
  d->index.bitsPerIndex = bits;
  d->index.indexMask = (int32_t)mask;
  // Rows of 16 entries, enough for the whole mask: a mask of 255 needs 16 rows, and a mask of 1
  // still gets one full row.
  ImageRowStoreInit(&d->map, 16, (int32_t)((mask / 16) + 1), ImageFormatBytes(plain));
  d->attributes = DynAttrSubAlloc(NULL);
  Image image = XObjectAllocate(kIndexType, d, &kImageIID);
  CkptEnd();
  return image;
}

/* ---- Flat functions ----------------------------------------------------------------------- */

namespace {

/* The data of an indexed image behind any of its interfaces. */
Indexed *IndexedOf(XObject image) { return (Indexed *)ImageDataOfType(image, kIndexType); }

}  // namespace

int32_t ImageMapSize(XObject image) {
  Indexed *d = IndexedOf(image);
  // An image of this type is answered straight from its record; any other object goes through its
  // indexed interface, and 0 means that it has none or that the call failed.
  if (d)
    return d->index.indexMask + 1;
  int32_t count = 0;
  XObject i = XObjectQuery(image, &kIndexedIID);
  if (i && XCOM_METHOD(i, INDEXED_SLOT_MAPSIZE, IndexedMapSizeFunc)(i, &count) < 0)
    count = 0;
  XObjectRelease(i);
  return count;
}

uint32_t ImageGetIndex(XObject image, uint32_t x, uint32_t y) {
  Indexed *d = IndexedOf(image);
  // A coordinate outside gives 0, which is also a valid index, so callers that must tell the two
  // apart need the interface's GetIndex and its code.
  if (d)
    return Inside(d, x, y) ? ReadIndex(d, x, y) : 0;
  uint32_t index = 0;
  XObject i = XObjectQuery(image, &kIndexedIID);
  if (i && XCOM_METHOD(i, INDEXED_SLOT_GETINDEX, IndexedGetIndexFunc)(i, x, y, &index) < 0)
    index = 0;
  XObjectRelease(i);
  return index;
}

void ImageSetIndex(XObject image, uint32_t x, uint32_t y, uint32_t index) {
  XObject w = XObjectMorph(image, &kWritableIndexedIID);
  KxResult code = XCOM_METHOD(w, WINDEXED_SLOT_SETINDEX, IndexedSetIndexFunc)(w, x, y, index);
  // Released before CkptRecover, since raising on a failure code leaves the function and would
  // skip a later release.
  XObjectRelease(w);
  CkptRecover(code);
}

KxResult ImageGetMap(XObject image, uint32_t index, ImagePixelFormat format, void *out) {
  XObject i = XObjectQuery(image, &kIndexedIID);
  // Unlike ImageSetMap, this reports failures through the return value and does not raise them.
  if (!i)
    return KXe_NOINTERFACE;
  KxResult code = XCOM_METHOD(i, INDEXED_SLOT_GETMAP, IndexedGetMapFunc)(i, index, format, out);
  XObjectRelease(i);
  return code;
}

void ImageSetMap(XObject image, uint32_t index, ImagePixelFormat format, const void *pixel) {
  XObject w = XObjectMorph(image, &kWritableIndexedIID);
  KxResult code = XCOM_METHOD(w, WINDEXED_SLOT_SETMAP, IndexedSetMapFunc)(w, index, format, pixel);
  XObjectRelease(w);
  CkptRecover(code);
}
