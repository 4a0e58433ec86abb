/*
** Writes the seed corpora of the fuzzing harnesses with the library's own
** writers: `fuzz_seedgen <folder>` fills <folder>/<harness>/ (the committed
** corpora are fuzz/seeds/).  Files whose names start with "crafted-" are
** made by hand and left alone.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <brevik/attrib.h>
#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/iff.h>
#include <brevik/iutils.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/recstore.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <brevik/valkind.h>
#include <brevik/value.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/grad.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>
#include <talmor/tsurf.h>
#include <talmor/vertex.h>

#include "fuzz.h"

namespace {

// Builds sample inputs with the library's writers and leaves each as a file below gRoot, in a
// folder named after its harness. Most seeds are built in memory and go out through Put; image,
// image-store, bake and triangle-group seeds are written by the library straight into their
// folder. Block streams go from WriteTree through Written, which collects the bytes, and WithPlan,
// which puts a walk plan in front. The main function sets gRoot before the first seed and starts a
// library unit ahead of the seeds that use it. A failure stops the run through FuzzFail, abort or
// exit, so later seeds are then missing.
std::string gRoot;

// The mkdir result is ignored because the folder usually exists from an earlier seed; a folder
// that really could not be made shows up when fopen fails. An existing seed of the same name is
// replaced. Empty bytes give an empty file, since writing 0 of 0 bytes counts as success.
void Put(const std::string &harness, const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string folder = gRoot + "/" + harness;
  mkdir(folder.c_str(), 0755);
  std::string path = folder + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  // The result of fclose counts too, because buffered bytes may reach the disk only then and a
  // full disk would otherwise go unnoticed.
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    fprintf(stderr, "seedgen: cannot write %s\n", path.c_str());
    exit(1);
  }
}

// Copies by the string's length, so zero bytes inside the text are kept, as the "valkind" seeds
// need for their first byte.
void PutText(const std::string &harness, const std::string &name, const std::string &text) {
  Put(harness, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Searches kFuzzDefs up to the entry with id 0 and gives the first of that name, as a pointer into
// the table. A name that is not there aborts, so callers use the result unchecked.
const BlkDef *Def(const char *name) {
  for (const BlkDef *d = kFuzzDefs; d->id; d++)
    if (strcmp(d->name, name) == 0)
      return d;
  abort();
}

/* The sample tree, written through any block writer; flags only matter to
** the text (one-line blocks) and XML (attributes) forms. */
void WriteTree(BlkWrite w) {
  // Each BlkWriteBlock below needs its own BlkWriteEnd, innermost block first; a missing one would
  // leave the rest of the tree nested one level too deep.
  const int32_t version = 3;
  const float size[] = {10.0f, 0.5f, -1e-7f};
  const double precise[] = {1e-300, 3.141592653589793};
  const float points[] = {0, 0, 0, 1, 0, 0, 0.25f, 1, -2};
  const uint32_t mask = 0xff00ff;
  // The integer arrays reach the upper limits of their types (32767, 65535, 127), and 200 in u1
  // would turn negative if it were read back as a signed byte.
  const int16_t i2[] = {-5, 32767};
  const uint16_t u2[] = {7, 65535};
  const int8_t i1[] = {-1, 127};
  const uint8_t u1[] = {200, 0, 1};
  BlkWriteBlock(w, Def("scene"), 0);
  BlkWriteBlock(w, Def("version"), BLKOPEN_ATTR | BLKOPEN_ONELINE);
  BlkWriteI4(w, &version, 1);
  BlkWriteEnd(w);
  BlkWriteBlock(w, Def("name"), BLKOPEN_ONELINE);
  // Quotes and the backslash need care in the text form, and the ampersand and angle brackets need
  // escaping in XML, so one string tries both.
  BlkWriteString(w, "My \"big\" scene & <more>\\");
  BlkWriteEnd(w);
  BlkWriteBlock(w, Def("size"), 0);
  BlkWriteFP(w, size, 3);
  BlkWriteFP8(w, precise, 2);
  BlkWriteEnd(w);
  // Two siblings with the same definition, so a reader has to tell repeated blocks apart by
  // position: k = 0 writes "cube", k = 1 "sphere".
  for (int k = 0; k < 2; k++) {
    BlkWriteBlock(w, Def("item"), 0);
    BlkWriteBlock(w, Def("name"), BLKOPEN_ATTR);
    BlkWriteString(w, k ? "sphere" : "cube");
    BlkWriteEnd(w);
    BlkWriteBlock(w, Def("points"), 0);
    BlkWriteFP(w, points, 9);
    BlkWriteEnd(w);
    BlkWriteBlock(w, Def("vmap"), 0);
    // Values on both sides of 0xFF00 and of 0x10000, up to the largest 24-bit number, to meet the
    // places where a variable-length index may change its width.
    const uint32_t vx[] = {1, 0xFEFF, 0xFF00, 0x10000, 0xFFFFFF};
    // Called through the writer's method slot. The cast switches off type checking, so the slot
    // and the function type must be changed together.
    XCOM_METHOD(w, BLKWRITE_SLOT_VX, BlkWriteValuesFunc)(w, vx, 5);
    BlkWriteEnd(w);
    BlkWriteBlock(w, Def("mask"), BLKOPEN_ONELINE);
    BlkWriteU4(w, &mask, 1);
    // Puts the code of a definition into the data as a value; no block is opened, so it needs no
    // end of its own.
    BlkWriteIDCode(w, Def("envelope"));
    BlkWriteEnd(w);
    BlkWriteBlock(w, Def("channel"), 0);
    BlkWriteBlock(w, Def("envelope"), 0);
    BlkWriteI2(w, i2, 2);
    BlkWriteU2(w, u2, 2);
    BlkWriteI1(w, i1, 2);
    BlkWriteU1(w, u1, 3);
    BlkWriteString(w, "");
    BlkWriteEnd(w);
    BlkWriteEnd(w);
    BlkWriteEnd(w);
  }
  BlkWriteBlock(w, Def("text"), 0);
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow
  // it: joined up, \x9f and e would become one escape too large for a char. The text mixes UTF-8
  // sequences of two and three bytes.
  BlkWriteString(w, "Gr\xc3\xbc\xc3\x9f" "e, \xe6\x97\xa5\xe6\x9c\xac");
  BlkWriteString(w, "line\nbreak\ttab");
  BlkWriteEnd(w);
  BlkWriteEnd(w);
}

// Copies the stream's bytes, so the result outlives the stream; a stream without a buffer gives an
// empty vector.
std::vector<uint8_t> Bytes(const StrmWrite *s) {
  const uint8_t *p = static_cast<const uint8_t *>(s->data);
  return p ? std::vector<uint8_t>(p, p + s->size) : std::vector<uint8_t>();
}

/* Runs fn(w) on a writer of the form over a memory stream; the bytes. */
std::vector<uint8_t> Written(int32_t form, void (*fn)(BlkWrite)) {
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, form);
  if (!s || !w)
    FuzzFail("no writer");
  // The function and its writer are kept in statics across the checkpoint, so two threads must not
  // run this at once. As fn is a plain function pointer, a lambda passed here cannot capture;
  // callers with data to hand over put it in statics of their own.
  static void (*sFn)(BlkWrite);
  static BlkWrite sW;
  sFn = fn;
  sW = w;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FuzzFail("a writer failed");
  }
  sFn(sW);
  CkptEnd();
  // The bytes must be copied before the stream that holds them goes, and the writer goes before
  // the stream it writes to.
  std::vector<uint8_t> bytes = Bytes(s);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  return bytes;
}

/* A plan of every step kind, then the plain walk. */
const std::vector<uint8_t> kEveryStep = {
    0x00, 0x00, 0x84, 0x01, 0x00, 0x0B, 0x01, 0x00, 0x38, 0x19, 0x01, 0x00, 0x00, 0x0A, 0x01,
    0x00, 0x0D, 0x1D, 0x01, 0x00, 0x07, 0x0C, 0x01, 0x00, 0x00, 0x22, 0x26, 0x12, 0x25, 0x4A,
    0x8A, 0x01, 0x01, 0x20, 0x10, 0x0E, 0x9E, 0x2E, 0x1F, 0x0F, 0x02, 0x03, 0x05, 0x06, 0x09};

// The layout is one length byte, the plan, then the stream. kEveryStep has 45 bytes, so its stream
// starts at offset 46; an empty plan gives a single 0 and the stream at offset 1. A plan may have
// at most 255 bytes, since its length is cast to one byte.
std::vector<uint8_t> WithPlan(const std::vector<uint8_t> &plan, const std::vector<uint8_t> &stream) {
  std::vector<uint8_t> out;
  out.push_back((uint8_t)plan.size());
  out.insert(out.end(), plan.begin(), plan.end());
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// Makes three seeds from one tree: without a plan, with the plan of all steps, and cut in half.
// The cut rounds down, so 301 bytes would leave 150, and it loses the ends of the blocks still
// open there.
void BlockSeeds(const char *harness, int32_t form) {
  std::vector<uint8_t> tree = Written(form, WriteTree);
  Put(harness, "tree-walk", WithPlan({}, tree));
  Put(harness, "tree-steps", WithPlan(kEveryStep, tree));
  Put(harness, "tree-cut", WithPlan({}, std::vector<uint8_t>(tree.begin(), tree.begin() + tree.size() / 2)));
}

// Adds to the three plain XML seeds one in the file form, with a document type and a comment ahead
// of the root element, which is where XML wants the document type.
void XmlSeeds() {
  BlockSeeds("blkxml", BLK_FORM_XML);
  std::vector<uint8_t> file = Written(BLK_FORM_XMLFILE, [](BlkWrite w) {
    // The list of ids ends with a null pointer; without it the callee could not tell where to
    // stop.
    const char *ids[] = {"scene", "item", nullptr};
    BlkWriteXMLDocType(w, Def("scene"), ids);
    // XML forbids two hyphens in a row inside a comment, so this text makes the writer deal with
    // them.
    BlkWriteXMLComment(w, "written by the seed writer -- with a comment");
    WriteTree(w);
  });
  Put("blkxml", "file-steps", WithPlan(kEveryStep, file));
}

/* ---- IFF ---------------------------------------------------------------- */

IFFW *gIff;

// Chunks are opened and closed on gIff while their data go through w, so w must be the block
// writer of that same gIff. Each open has its close, innermost first, and the last close ends the
// FORM.
void WriteAiff(BlkWrite w) {
  const uint32_t kCOMM = IFF_ID('C', 'O', 'M', 'M'), kSSND = IFF_ID('S', 'S', 'N', 'D');
  IFFWChunkOpen(gIff, IFF_ID_FORM, IFF_ID('A', 'I', 'F', 'F'));
  IFFWChunkOpen(gIff, kCOMM, 0);
  const int16_t channels = 1, bits = 8;
  const uint32_t frames = 5;
  const uint8_t rate[10] = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0};
  // The fields follow the order of an AIFF COMM chunk: 2 + 4 + 2 + 10 = 18 bytes. Changing a type
  // here would shift the fields behind it.
  BlkWriteI2(w, &channels, 1);
  BlkWriteU4(w, &frames, 1);
  BlkWriteI2(w, &bits, 1);
  BlkWriteU1(w, rate, 10);
  IFFWChunkClose(gIff);
  IFFWChunkOpen(gIff, IFF_ID('A', 'N', 'N', 'O'), 0);
  // Three bytes without a terminator: IFF pads a chunk of odd length to an even offset, and a
  // reader that misses the pad byte loses its place in the next chunk.
  BlkWriteU1(w, reinterpret_cast<const uint8_t *>("odd"), 3);
  IFFWChunkClose(gIff);
  // A chunk whose content is chunks again, so that a reader has to go down a level and come back
  // to the right place for SSND.
  IFFWChunkOpen(gIff, IFF_ID('I', 'T', 'E', 'M'), 0);
  IFFWChunkOpen(gIff, IFF_ID('N', 'A', 'M', 'E'), 0);
  BlkWriteString(w, "sub-chunk");
  IFFWChunkClose(gIff);
  IFFWChunkOpen(gIff, IFF_ID('S', 'I', 'Z', 'E'), 0);
  const float size[] = {1, 2, 3};
  BlkWriteFP(w, size, 3);
  IFFWChunkClose(gIff);
  IFFWChunkClose(gIff);
  IFFWChunkOpen(gIff, kSSND, 0);
  const uint32_t head[2] = {0, 0};
  const uint8_t samples[5] = {0, 64, 127, 192, 255};
  BlkWriteU4(w, head, 2);
  // Five sample bytes agree with the COMM chunk: 5 frames of 1 channel at 8 bits. With the 8 bytes
  // of head the chunk is 13 bytes long, again an odd length.
  BlkWriteU1(w, samples, 5);
  IFFWChunkClose(gIff);
  IFFWChunkClose(gIff);
}

// Sets gIff before WriteAiff runs, as that function reads it. The bytes are copied after the last
// chunk is closed and before the stream is destroyed.
void IffSeeds() {
  StrmWrite *s = MemStrmWriteCreate(0);
  gIff = IFFWCreate(s);
  if (!gIff)
    FuzzFail("no IFF writer");
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FuzzFail("the IFF writer failed");
  }
  WriteAiff(IFFToBlockWrite(gIff));
  CkptEnd();
  std::vector<uint8_t> aiff = Bytes(s);
  IFFWDestroy(gIff);
  StrmWriteDestroy(s);
  Put("iff", "aiff-walk", WithPlan({}, aiff));
  Put("iff", "aiff-steps", WithPlan(kEveryStep, aiff));
  // The same file behind a two-byte plan, so the first byte is 2 and the AIFF data start at offset
  // 3.
  Put("iff", "aiff-othertype", WithPlan({0x80, 0x00}, aiff));
}

/* ---- Record stores -------------------------------------------------------- */

void Check(KxResult r) {
  // Negative results are failures and go to the open checkpoint, so this is to be called between
  // CKPT_BEGIN and CkptEnd; zero and positive results pass.
  if (r < 0)
    CkptRecover(r);
}

// Gives XObjectRelease the void pointer signature that CkptArm1 takes.
void ReleaseObject(void *object) { XObjectRelease(static_cast<XObject>(object)); }

// Reads byte by byte into an int, which keeps EOF apart from a 0xFF byte. A file that cannot be
// opened gives an empty result, just as an empty file does.
std::vector<uint8_t> FileBytes(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  int c;
  while (f && (c = fgetc(f)) != EOF)
    out.push_back((uint8_t)c);
  if (f)
    fclose(f);
  return out;
}

void StoreSeeds() {
  std::string path = std::string(FuzzScratchFolder()) + "/seed.isis";
  // The path is reached through a static inside the checkpoint; the string it points into lives
  // until the function returns.
  static const char *sPath;
  sPath = path.c_str();
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FuzzFail("the record store writer failed");
  }
  RecordStore store = nullptr;
  RecordStoreOpen(sPath, RECSTORE_KIND_IMAGES, RECSTORE_WRITE, &store);
  CkptArm1(1, ReleaseObject, store);
  const uint32_t kIMAG = 0x494D4147u, kBLKS = 0x424C4B53u;
  char name[32];
  for (int i = 0; i < 4; i++) {
    snprintf(name, sizeof name, "image-%d", i);
    Check(RecSelect(store, kIMAG, name, nullptr));
    // Makes the selected image the base, so that the next records are selected beneath it. The pop
    // at the end of the round must match, or the next image would land inside this one.
    Check(RecBase(store, RECBASE_PUSH));
    Check(RecSelect(store, kBLKS, "tile", nullptr));
    // Sizes run from 16 to 19, while the write fills 8 bytes: the seven characters of "image-0"
    // and its terminator.
    Check(RecSetSize(store, 16 + i));
    Check(RecWrite(store, name, 0, 8));
    Check(RecSelect(store, 0, "", nullptr));
    Check(RecSetSize(store, 0));
    Check(RecBase(store, RECBASE_POP));
  }
  /* Block data written through the store's block writer. */
  BlkWrite w = XObjectQuery(store, GUIDLookup(BLKWRITE_IID_TEXT));
  if (!w)
    FuzzFail("no record writer");
  CkptArm1(1, ReleaseObject, w);
  // The block writer came from the store and writes to the record selected there, so this
  // selection has to come before WriteTree.
  Check(RecSelect(store, kIMAG, "blocks", nullptr));
  WriteTree(w);
  // Deletes one record and shrinks another after further records were written, so the file also
  // shows what changes to older records leave behind.
  Check(RecSelect(store, kIMAG, "image-1", nullptr));
  Check(RecDelete(store));
  Check(RecSelect(store, kIMAG, "image-2", nullptr));
  Check(RecSetSize(store, 3));
  CkptEnd();
  // The file is read back after CkptEnd, which has released the store; until then the store may
  // not have written everything.
  Put("recstore", "images", FileBytes(path));
}

/* ---- Text inputs ------------------------------------------------------------ */

void TextSeeds() {
  // Covers escaped quotes, an escaped backslash, an empty quoted word and a quote that the line
  // end leaves open.
  PutText("token", "words",
          "  plain words\tand \"quoted \\\"words\\\" \\\\\" here  \"unclosed\n"
          "key = value; other: x, \"\" \"a\\b\" \"trail\\\\\"");
  // Goes just past the limits: -2147483648 is the lowest 32-bit integer and the next number is one
  // below it, 1e309 is too large for a double, 4.9e-324 is about the smallest one above zero, and
  // 2e-400 is smaller still.
  PutText("token", "numbers",
          "12 -2147483648 -2147483649 99999999999 +5 - 7 ff DEADbeef 0x10 "
          "1.5 1,5 -.25e-3 2.5E+10 1e309 4.9e-324 2e-400 . .e5 1e 1e+ "
          "0.30000000000000004 123456789012345678901234567890e-20");
  PutText("token", "codes", "FORM IMAG ab \xff\xfe\x01 x");

  // The words are separated by zero bytes, so the length comes from sizeof, less the terminator;
  // strlen would stop after the first word. A word that starts with a digit from 0 to 7 must not
  // directly follow \0 in the literal, since the digit would join the escape.
  const char words[] = "-debug:verbose\0-dbon:fuzzchannel\0scene.ovx\0-config:/etc/kaleidora.xml\0"
                       "-PATH:/a/b\0-dblog:/dev/null\0-safemode\0-dbtime\0-x\0data file\0-Verbose\0-";
  Put("cline", "options", std::vector<uint8_t>(words, words + sizeof words - 1));
  // The odd cases: an option without a name, one with a 38-letter name, an empty word between two
  // zero bytes, and a last option that lacks its value.
  const char odd[] = "-debug:7\0-debug\0-dboff:fuzzchannel\0-:x\0"
                     "-abcdefghijklmnopqrstuvwxyzabcdefghijkl:v\0\0-config";
  Put("cline", "edges", std::vector<uint8_t>(odd, odd + sizeof odd - 1));

  // Mixes the line endings \n, \r\n and a lone \r, and sets one key twice with different case, so
  // line splitting and name matching are both tried.
  const std::string entries =
      "# settings written by hand\n"
      "\"SOFTWARE\\FuzzVendor\\FuzzApp\" \"ContentBasePref\" \"/data/content\"\n"
      "\"SOFTWARE\\FuzzVendor\\FuzzApp\\Folders\" \"TempDir\" \"/tmp\"\n"
      "not three words\r\n"
      "\"SOFTWARE\\FuzzVendor\\FuzzApp\" \"contentbasepref\" \"second\"\r"
      "   \n";
  // One byte comes before the text in each of these four seeds. The last uses 0x0f, which has the
  // bits of the other three (0x01, 0x0a, 0x04) all set.
  PutText("settings", "user", "\x01" + entries);
  PutText("settings", "machine-store", std::string("\x0a") + entries);
  PutText("settings", "override", "\x04" "# override\ncontent = /override/folder\nCONTENT\n");
  PutText("settings", "all-store", "\x0f" + entries + "content=/x\n");
}

/* ---- Attribute records ---------------------------------------------------------- */

void ReleaseBlock(void *object) { XObjectRelease((XObject)object); }
// The stream counterpart of ReleaseBlock: a stream is ended by its own destroy function, not by
// XObjectRelease.
void DestroyWriter(void *s) { StrmWriteDestroy((StrmWrite *)s); }

/* The record of a block with one attribute of each kind of value. */
void AttribSeeds() {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    FuzzFail("the attribute writer failed");
  }
  XObject block = DynAttrSubAlloc(nullptr);
  CkptArm1(1, ReleaseBlock, block);
  // Each row holds a name, a type name and a value as text; a row with an empty text is added but
  // not set.
  static const char *const kAttrs[][3] = {
      {"n", "integer", "5"},        {"size", "distance", "2.5"}, {"label", "string", "a label"},
      {"pos", "distance3", "1 -2 0.5"}, {"on", "boolean", "true"},  {"m", "matrix3", ""},
      {"when", "time", "1.25"},     {"tint", "color", "0.5 0.25 1"},
  };
  for (const auto &a : kAttrs) {
    int32_t index = -1;
    if (DynAttrAddAttribute(block, a[0], a[1], &index) < 0)
      FuzzFail("an attribute could not be added");
    // Uses the index that the add call has just filled in. A negative result means the type did
    // not accept the text.
    if (a[2][0] && XCOM_METHOD(block, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(block, index, a[2]) < 0)
      FuzzFail("an attribute could not be set");
  }
  // The record is in the byte order of the machine that runs this, so the seed differs between
  // little- and big-endian machines.
  StrmWrite *w = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  CkptArm1(1, DestroyWriter, w);
  AttribToWriteStrm(block, w);
  // Has to come before CkptEnd, which destroys the armed stream and its buffer.
  const uint8_t *p = (const uint8_t *)w->data;
  Put("attrib", "block", std::vector<uint8_t>(p, p + w->size));
  CkptEnd();
}

/* ---- Integer ranges and patterns ------------------------------------------------ */

/* One "VALU" block holding a value of the type named type read from text, in form. */
std::vector<uint8_t> ValueBlock(const char *type, const char *text, int32_t form) {
  static const BlkDef kValue[] = {{0x56414C55, "value"}, {0, nullptr}};
  // Declared outside the checkpoint, so that the bytes are still there once CkptEnd has released
  // the value, the writer and the stream.
  std::vector<uint8_t> bytes;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    FuzzFail("a value block could not be written");
  }
  XObject v = NewExoValueToExport(ExoTypeLookup(0, type));
  CkptArm1(1, ReleaseBlock, v);
  if (!ValueObjDecode(v, 1, text))
    FuzzFail("a value text was refused");
  StrmWrite *s = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  CkptArm1(1, DestroyWriter, s);
  BlkWrite w = BlkWriteCreate(s, form);
  CkptArm1(1, ReleaseBlock, w);
  // Another interface of the same value object, the one that can write itself into a block; it is
  // armed for release separately from v.
  XObject stream = XObjectMorph(v, GUIDLookup(VALUESTREAM_IID_TEXT));
  CkptArm1(1, ReleaseBlock, stream);
  BlkWriteBlock(w, kValue, 0);
  // The method writes just the content, so the block around it must be open already and is closed
  // here afterwards.
  Check(XCOM_METHOD(stream, 3, ValueStreamWriteFunc)(stream, w));
  BlkWriteEnd(w);
  const uint8_t *p = (const uint8_t *)s->data;
  bytes.assign(p, p + s->size);
  CkptEnd();
  return bytes;
}

void ValueKindSeeds() {
  // The first byte tells what follows: 0 a range text, 1 a pattern text, 2 a range stream, 3 a
  // pattern stream. It is built with std::string(1, 0) because a literal "\0" would turn into an
  // empty string.
  PutText("valkind", "range-pieces", std::string(1, 0) + "1-3,7-9,0-10, 20-18 ,-3--1,5...");
  PutText("valkind", "range-open", std::string(1, 0) + "  ...1-3,7... ,x");
  PutText("valkind", "range-edges", std::string(1, 0) + "99999999999-2147483640,-2147483648,1.5");
  PutText("valkind", "pattern-words", std::string(1, 1) + "   no,YES, nonsense ,1,True False,x");
  const int32_t forms[] = {BLK_FORM_BINARY, BLK_FORM_TEXT, BLK_FORM_XML};
  const char *const names[] = {"bin", "text", "xml"};
  for (int f = 0; f < 3; f++) {
    // Streams have a second byte, the index of their form, so forms and names must stay in the
    // same order. For f = 1 a range starts with 2, 1 and goes on with the text block.
    std::vector<uint8_t> range = {2, (uint8_t)f};
    std::vector<uint8_t> block = ValueBlock("+intrange", "...1-3,9-7,12...", forms[f]);
    range.insert(range.end(), block.begin(), block.end());
    Put("valkind", std::string("range-stream-") + names[f], range);
    std::vector<uint8_t> pattern = {3, (uint8_t)f};
    block = ValueBlock("+pattern", "T,F,F,T", forms[f]);
    pattern.insert(pattern.end(), block.begin(), block.end());
    Put("valkind", std::string("pattern-stream-") + names[f], pattern);
  }
  /* A pattern block whose count claims far more entries than it holds. */
  static const BlkDef kValue[] = {{0x56414C55, "value"}, {0, nullptr}};
  StrmWrite *s = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_BINARY);
  // The first number is the count, 2147483647, and two entries follow. The block is written by
  // hand because a real pattern value would give its true count.
  const int32_t lying[] = {0x7FFFFFFF, 1, 0};
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    FuzzFail("a value block could not be written");
  }
  BlkWriteBlock(w, kValue, 0);
  BlkWriteI4(w, lying, 3);
  BlkWriteEnd(w);
  CkptEnd();
  // Marks a pattern stream (3) in the binary form (0), matching the writer created above.
  std::vector<uint8_t> bytes = {3, 0};
  const uint8_t *p = (const uint8_t *)s->data;
  bytes.insert(bytes.end(), p, p + s->size);
  Put("valkind", "pattern-lying-count", bytes);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
}

/* Targa files of the image saver: four channels, three, and grey. */
void TargaSeeds() {
  if (!ImageStartup())
    FuzzFail("the image system did not start");
  std::string folder = gRoot + "/targa";
  // The image saver writes these files itself, without Put, so the folder has to be made here.
  mkdir(folder.c_str(), 0755);
  const ImagePixelFormat formats[] = {IMAGE_RGBA, IMAGE_RGB, IMAGE_GREY};
  const char *names[] = {"saver-rgba", "saver-rgb", "saver-grey"};
  for (int i = 0; i < 3; i++) {
    Image image = ImageCreate(formats[i], 5, 3);
    XObject w = ImageToWritable(image);
    for (uint32_t y = 0; y < 3; y++)
      for (uint32_t x = 0; x < 5; x++) {
        // Pixels are given as RGBA whatever the image holds, and the format argument says so. The
        // last pixel (x = 4, y = 2) is 200, 160, 6, 200.
        const uint8_t px[4] = {(uint8_t)(x * 50), (uint8_t)(y * 80), (uint8_t)(x ^ y), 200};
        ImageSetPixel(w, x, y, IMAGE_RGBA, px);
      }
    std::string path = folder + "/" + names[i];
    // Zero means success here, unlike the startup functions, where zero is failure.
    if (ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), NULL) != 0)
      FuzzFail("a Targa seed could not be written");
    XObjectRelease(w);
    XObjectRelease(image);
  }
  ImageShutdown();
}

/* Image stores written by the store: bytes, two keys (floats and a single pixel) in one
** file, and a row one pixel high (1 x 1 tiles). */
void ImgStoreSeeds() {
  if (!ImageStartup() || !IUtilStartup())
    FuzzFail("the image utilities did not start");
  std::string folder = gRoot + "/imgstore";
  mkdir(folder.c_str(), 0755);
  // The order of the rows matters: "f" starts the file "two" with replace set, and "dot" then adds
  // its key with replace 0, so the first key stays.
  const struct {
    const char *file, *key;
    ImagePixelFormat format;
    int32_t w, h;
    int32_t replace;
  } items[] = {{"bytes", "a", IMAGE_RGBA, 5, 3, 1},
               {"two", "f", IMAGE_RGBAFP, 4, 4, 1},
               {"two", "dot", IMAGE_RGB, 1, 1, 0},
               {"row", "row", IMAGE_GREY, 40, 1, 1}};
  for (const auto &item : items) {
    Image image = ImageCreate(item.format, item.w, item.h);
    XObject w = ImageToWritable(image);
    for (int32_t y = 0; y < item.h; y++)
      for (int32_t x = 0; x < item.w; x++) {
        // The casts wrap on the 40-pixel row: x = 7 gives 280, stored as 24.
        const uint8_t px[4] = {(uint8_t)(x * 40), (uint8_t)(y * 90), (uint8_t)(x ^ y), 180};
        ImageSetPixel(w, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, px);
      }
    std::string path = folder + "/" + item.file;
    if (CKPT_BEGIN()) {
      CkptSuckCode(nullptr);
      FuzzFail("an image store seed could not be written");
    }
    // The call gives no result that is tested; a failure arrives at the checkpoint above.
    ImgStoreAddImage(path.c_str(), image, item.key, item.replace, nullptr);
    CkptEnd();
    XObjectRelease(w);
    XObjectRelease(image);
  }
  // Shut down in the opposite order of the startup.
  IUtilShutdown();
  ImageShutdown();
}

/* ---- Configuration values -------------------------------------------------------- */

/* The header of a "confvalue" input: the fields (letters of "fistx") and the choice-table bit. */
std::string ValueHeader(const char *format, int choices) {
  // Bits 0 and 1 hold the number of fields less one, so a format has 1 to 4 letters, and bit 2 the
  // choice table. Each letter follows as its index in "fistx": "stix" with no choices gives 3,
  // then 2, 3, 1, 4, and "i" with choices gives 4, then 1. Letters outside "fistx" are not
  // allowed, as strchr finds no place for them.
  std::string h(1, (char)((strlen(format) - 1) | (choices << 2)));
  for (const char *c = format; *c; c++)
    h += (char)(strchr("fistx", *c) - "fistx");
  return h;
}

/* Values written by ConfigSet, each under the header of its format. */
void ConfValueSeeds() {
  if (!ConfigStartup())
    FuzzFail("the configuration did not start");
  ConfigMasterEnable();
  // The table ends at the null name, not at the number 0, which is a real entry ("off").
  static const TextHint kChoices[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {-7, "minus"}, {0, nullptr}};
  auto atom = [](const char *name, const char *format) {
    return ConfigFindAtom(nullptr, ConfigAddParm(nullptr, name, CONFIG_ATOM, format), 1);
  };
  // The seed holds the raw text that ConfigSet left in the atom, so this has to run after the set,
  // and with the same format string the atom was made with.
  auto put = [](const char *seed, const char *format, int choices, ConfigAtom *node) {
    PutText("confvalue", seed, ValueHeader(format, choices) + ConfigRawGet(node));
  };
  ConfigAtom *n = atom("Number", "f");
  ConfigSet(n, 6.02214076e23);
  put("number", "f", 0, n);
  ConfigParm *choice = ConfigAddParm(nullptr, "Choice", CONFIG_ATOM, "i");
  // The choices are attached before the atom is found and set, so the value 2 is written with the
  // table in place, where it is "auto".
  ConfigParmSetHint(choice, 0, kChoices);
  n = ConfigFindAtom(nullptr, choice, 1);
  ConfigSet(n, 2);
  put("choice", "i", 1, n);
  n = atom("Four", "stix");
  // The arguments follow the format letter by letter: s "two words", t "w", i -7, x 0x61626364. A
  // change to the format needs the same change here.
  ConfigSet(n, "two words", "w", -7, 0x61626364u);
  put("four-fields", "stix", 0, n);
  n = atom("Code", "xt");
  ConfigSet(n, 0x01020304u, "\"q");
  put("code-and-word", "xt", 0, n);
  n = atom("Pair", "ss");
  // The null is cast so that it is passed as a string pointer, the type the letter s stands for.
  ConfigSet(n, (const char *)nullptr, "rest of \"the\" text");
  put("empty-first", "ss", 0, n);
  ConfigShutdown();
}

}  // namespace

/* Envelope seeds: a selector byte (the form, what is read), then the
** blocks EnvSave or GradSave writes.  Undo stays suspended: every edit is
** made at once. */
Env *SeedEnvelope(int32_t integer) {
  Env *env = integer ? EnvCreateInt(NULL) : EnvCreate(NULL);
  for (int i = 0; i < 5; i++) {
    // Five keys at 0, 0.4, 0.8, 1.2 and 1.6. Integer values are -4, -1, 2, 5, 8; the others
    // alternate between -1.0 and 2.5.
    EnvKey *k = integer ? EnvAddKeyInt(env, i * 0.4, i * 3 - 4) : EnvAddKey(env, i * 0.4, i % 2 ? 2.5 : -1.0);
    // The break flag cycles through 1, 2, 4, 1, 2, so each of the three bits is used at least
    // once.
    EnvKeyBreak(env, k, 1 << (i % 3));
    EnvKeySetSlopeType(env, k, 1, i % 2 ? ENV_SLOPE_MANUAL : ENV_SLOPE_AUTO);
    EnvKeySetWeightType(env, k, 0, ENV_WEIGHT_MANUAL);
    EnvKeySetWeightValue(env, k, 0, 0.1);
  }
  EnvSetPreBehaviorDirect(env, ENV_BEH_OFFSET);
  EnvSetPostBehaviorDirect(env, ENV_BEH_OSCILLATE);
  return env;
}

// Goes through a float envelope, an integer one and a gradient, each in three forms. The object is
// kept in a static because the lambda given to Written cannot capture; the pointer that is not
// NULL decides which save function runs.
void EnvSeeds() {
  static const char *const kFormNames[3] = {"bin", "text", "xml"};
  static const int32_t kForms[3] = {BLK_FORM_BINARY, BLK_FORM_TEXT, BLK_FORM_XML};
  UndoSysStartup();
  static Env *sEnv;
  static Grad *sGrad;
  for (int what = 0; what < 3; what++) {
    sEnv = what < 2 ? SeedEnvelope(what) : NULL;
    sGrad = what == 2 ? GradCreate(NULL) : NULL;
    if (sGrad) {
      GradCreateKey(sGrad, SeedEnvelope(0), -1.0);
      GradCreateKey(sGrad, SeedEnvelope(0), 2.5);
    }
    for (int f = 0; f < 3; f++) {
      std::vector<uint8_t> bytes = Written(kForms[f], [](BlkWrite w) {
        if (sEnv)
          EnvSave(sEnv, w);
        else
          GradSave(sGrad, w);
      });
      // The selector is the kind times 3 plus the form: the integer envelope as text is 1 * 3 + 1
      // = 4, and the gradient as XML is 8. Both name tables and kForms depend on this order.
      bytes.insert(bytes.begin(), (uint8_t)(what * 3 + f));
      static const char *const kWhat[3] = {"float", "int", "gradient"};
      Put("envload", std::string(kWhat[what]) + "-" + kFormNames[f], bytes);
    }
    EnvDestroyNoUndo(sEnv);
    GradDestroyNoUndo(sGrad);
  }
  UndoSysShutdown();
}

/* Mesh-block seeds: a "mesh" element holding what MeshWrite writes. */
Mesh *SeedMesh(int which) {
  Mesh *m = MeshCreate();
  PolyType *face = PolyTypeLookup("face");
  std::vector<Vertex *> v;
  int n = which == 0 ? 4 : which == 1 ? 6 : 40;
  for (int i = 0; i < n; i++) {
    // Vertices lie in pairs: i % 2 gives the side and the integer division i / 2 the step, so i =
    // 5 is at x = 1, y = 1. The z value differs for each mesh.
    double p[3] = {i % 2 * 1.0, i / 2 * 0.5, which * 0.25};
    v.push_back(MeshNewVertex(m, p));
  }
  // The smallest mesh returns here, with one polygon and no maps or tags, so there is a seed
  // without those blocks.
  if (which == 0) {
    MeshNewPolygon(m, face, 4, v.data(), 0);
    return m;
  }
  std::vector<Polygon *> pols;
  // Each step takes the next pair of vertices and shares the last pair, which gives 2 polygons for
  // 6 vertices and 19 for 40. Four-sided ones (i = 0, 4, ...) alternate with triangles, which use
  // the first three corners of q.
  for (int i = 0; i + 3 < n; i += 2) {
    // The last two are swapped so that the corners go round the outline; in index order the sides
    // would cross.
    Vertex *q[4] = {v[i], v[i + 1], v[i + 3], v[i + 2]};
    pols.push_back(MeshNewPolygon(m, face, i % 4 ? 3 : 4, q, 0));
  }
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "Texture", 1);
  VMap *w = VMapFindPublic(m, VMAP_WGHT, "Weight", 1);
  VMap *e = VMapCreate(m, VMAP_EPCK);
  for (int i = 0; i < n; i++) {
    float f[2] = {i * 0.125f, 1.0f - i * 0.0625f};
    VMapSet(uv, v[i], f);
    VMapSet(w, v[i], f);
  }
  float corner[2] = {0.5f, 0.75f};
  // A value for this vertex on one polygon, next to the one it already has in the same map, so the
  // mesh holds both kinds of map value.
  VMapPSet(uv, v[1], pols[0], corner);
  VMapESet(e, v[0], v[1], NULL);
  PTagSet(pols[0], MESH_CODE('P', 'I', 'C', 'K'), "chosen");
  // With two or more polygons the last is not the first, so the tags are spread over two, and the
  // last one has two tags of different kinds.
  PTagSet(pols.back(), MESH_CODE('S', 'M', 'G', 'P'), "2");
  PTagSet(pols.back(), MESH_CODE('L', 'A', 'Y', 'R'), "top");
  return m;
}

void MeshSeeds() {
  if (!PortsStartup() || !PVMathStartup())
    FuzzFail("the mesh library did not start");
  static Mesh *sMesh;
  static const char *const kNames[3] = {"quad", "strip", "long-strip"};
  // A single entry without an end marker is enough, as it is passed directly and not searched.
  // Being static, it can be used by the lambda without a capture.
  static const BlkDef kMesh = {1, "mesh"};
  for (int which = 0; which < 3; which++) {
    sMesh = SeedMesh(which);
    Put("meshread", kNames[which], Written(BLK_FORM_XML, [](BlkWrite w) {
          BlkWriteBlock(w, &kMesh, 0);
          MeshWrite(sMesh, w);
          BlkWriteEnd(w);
        }));
    MeshDestroy(sMesh);
  }
  PVMathShutdown();
  PortsShutdown();
}

/* Saved channel bakes: 'CHAN' records written as the bake saver writes them
** (unique name, type name, start and rate as floats, count, samples), one
** of floats, two records (floats and integers), and refused ones: an
** unknown type, a name without "$", a count past the record, samples cut
** short. */
void BakeSeeds() {
  std::string folder = gRoot + "/bakeload";
  mkdir(folder.c_str(), 0755);
  static const GUID kWriter = {0xADE569E1, 0xE9A1, 0x4AD6, {0xB6, 0x25, 0x63, 0x40, 0x93, 0x66, 0x09, 0x65}};
  struct Record {
    const char *file, *name, *type;
    uint32_t count;
    // The number of samples really written, while count is what the header claims. They differ in
    // two rows: "huge-count" claims 4294967295 and "cut-short" 6, with 2 samples each.
    int32_t written;
  } records[] = {{"floats", "cube$position.X", "float", 4, 4},
                 {"two", "cube$position.X", "float", 3, 3},
                 {"two", "light$samples", "integer", 2, 2},
                 {"unknown-type", "a$b", "nosuchtype", 1, 1},
                 {"no-dollar", "ab", "float", 1, 1},
                 {"huge-count", "a$b", "float", 0xFFFFFFFFu, 2},
                 {"cut-short", "a$b", "float", 6, 2}};
  for (const Record &r : records) {
    std::string path = folder + "/" + r.file;
    RecordStore store = NULL;
    int32_t fresh = 0;
    // Looks through the rows before this one for the same file. The first "two" finds none and
    // creates the store; the second finds it and opens for update, so the record already there is
    // kept. The loops go by reference because rows are told apart by address.
    for (const Record &other : records)
      if (&other == &r)
        break;
      else if (strcmp(other.file, r.file) == 0)
        fresh = RECSTORE_UPDATE;
    if (RecordStoreOpen(path.c_str(), "bakes", fresh ? fresh : RECSTORE_WRITE, &store) < 0 || !store)
      FuzzFail("a bake store could not be opened");
    RecSelect(store, 0x4348414E, r.name, NULL);
    BlkWrite w = XObjectQuery(store, &kWriter);
    if (!w)
      FuzzFail("a bake store has no writer");
    BlkWriteString(w, "u1");
    BlkWriteString(w, r.type);
    // The start lies half a sample before 0.5: at a rate of 24 that is about 0.479.
    float times[2] = {0.5f - 0.5f / 24.0f, 24.0f};
    BlkWriteFP(w, times, 2);
    BlkWriteU4(w, &r.count, 1);
    for (int32_t i = 0; i < r.written; i++) {
      if (strcmp(r.type, "integer") == 0) {
        int32_t v = i * 7 - 3;
        BlkWriteI4(w, &v, 1);
      } else {
        float v = 0.25f * (float)i - 1.0f;
        BlkWriteFP(w, &v, 1);
      }
    }
    // The writer was obtained from the store, so it is released first and the store last.
    XObjectRelease(w);
    XObjectRelease(store);
  }
}

/* Bakes of triangle groups: one saved by the value type (two surfaces with
** tags, triangles, UV, weight and normal vectors, and an empty one), an
** empty group, and refused ones written by hand: a triangle index past
** the vertices, a vector name without ':', a vector record cut short. */
void TriGroupSeeds() {
  std::string folder = gRoot + "/tgroupload";
  mkdir(folder.c_str(), 0755);
  static const GUID kWriter = {0xADE569E1, 0xE9A1, 0x4AD6, {0xB6, 0x25, 0x63, 0x40, 0x93, 0x66, 0x09, 0x65}};
  const uint32_t kSAMP = 0x53414D50u, kTRIS = 0x54524953u, kSURF = 0x53555246u, kVECT = 0x56454354u;
  ExoType *type = ExoTypeLookup(0, "tgroup");
  if (!type)
    FuzzFail("no tgroup value type");
  const char *pos = VertexFeatureIdent(0x4F504F53u, "opos");
  // A vector record is named by the feature's ident, a colon and the name. The "no-colon" seed
  // uses the ident alone.
  std::string opos = std::string(pos ? pos : "") + ":opos";
  struct Seed {
    const char *file;
    int kind; /* 0 saved group, 1 empty group, 2 hand-written surface */
    std::vector<uint32_t> tris;
    std::string vector;
    // Hand-written surfaces have three vertices of three floats, so 9 is a full position vector
    // and 7 breaks off inside the last vertex. In the same way index 3 in "bad-index" is one past
    // the last vertex, 2.
    int floats;
  } seeds[] = {{"group", 0, {}, "", 0},
               {"empty", 1, {}, "", 0},
               {"bad-index", 2, {0, 1, 3}, opos, 9},
               {"no-colon", 2, {0, 1, 2}, pos ? pos : "", 9},
               {"short-vector", 2, {0, 1, 2}, opos, 7}};
  for (const Seed &d : seeds) {
    std::string path = folder + "/" + d.file;
    RecordStore store = NULL;
    if (RecordStoreOpen(path.c_str(), "bakes", RECSTORE_WRITE, &store) < 0 || !store)
      FuzzFail("a bake store could not be opened");
    // The bookmarks hold the parents for the selections below: the channel for its sample, the
    // sample (a) for triangles and surface, and the surface (b) for its vector. Each has to be
    // marked while its record is selected.
    RecBookmark *chan = NULL, *a = NULL, *b = NULL;
    RecNewBookmark(store, &chan);
    RecNewBookmark(store, &a);
    RecNewBookmark(store, &b);
    RecSelect(store, 0x4348414E, "mesh$surf", NULL);
    RecMark(store, chan);
    BlkWrite w = XObjectQuery(store, &kWriter);
    if (!w)
      FuzzFail("a bake store has no writer");
    BlkWriteString(w, "u1");
    BlkWriteString(w, "tgroup");
    float times[2] = {0.0f, 24.0f};
    BlkWriteFP(w, times, 2);
    uint32_t one = 1;
    BlkWriteU4(w, &one, 1);
    RecSelect(store, kSAMP, "0", chan);
    void *value = type->alloc(type);
    if (d.kind == 0) {
      TriGroup *g = TriGroupExoExtract(value);
      TriSurf *s = TriGroupAddSurf(g);
      TriSurfSetSize(s, 4, 2);
      // Two triangles that share the edge from 0 to 2, matching the size of 4 vertices and 2
      // triangles set above.
      const uint32_t t[6] = {0, 1, 2, 0, 2, 3};
      memcpy(TriSurfTriangleData(s), t, sizeof t);
      uint32_t uv = TriSurfAddVector(s, 0x54585556u, "uv"), wt = TriSurfAddVector(s, 0x57474854u, "w");
      uint32_t nm = TriSurfAddVector(s, 0x4E4F524Du, "normals");
      for (uint32_t i = 0; i < 4; i++) {
        // Vector 0 is there without an add call and takes the positions; vertex 3, for example,
        // lies at (1, 1, 0). The other vectors are addressed by the index their add call gave.
        float *p = TriSurfVectorWrite(s, 0, i);
        p[0] = (float)(i & 1), p[1] = (float)(i >> 1), p[2] = 0;
        TriSurfVectorWrite(s, uv, i)[0] = p[0], TriSurfVectorWrite(s, uv, i)[1] = p[1];
        TriSurfVectorWrite(s, wt, i)[0] = 0.25f * (float)i;
        TriSurfVectorWrite(s, nm, i)[2] = 1;
      }
      TriSurfSetTag(s, 0x4D415452u, "steel");
      TriSurfSetTag(s, 0x50415254u, "lid");
      TriGroupAddSurf(g);
    }
    if (d.kind < 2) {
      // The sample record selected above must still be the current one, since the value type
      // writes into the store from there.
      type->info(type, value, 23, store);
    } else {
      RecSetSize(store, 0);
      RecMark(store, a);
      RecSelect(store, kTRIS, "0", a);
      BlkWriteU4(w, d.tris.data(), (int32_t)d.tris.size());
      RecSelect(store, kSURF, "0", a);
      RecMark(store, b);
      // The surface record holds its vertex count, which the triangle indices and the length of
      // the vector have to agree with.
      uint32_t three = 3;
      BlkWriteU4(w, &three, 1);
      RecSelect(store, kVECT, d.vector.c_str(), b);
      std::vector<float> v(d.floats, 0.5f);
      BlkWriteFP(w, v.data(), d.floats);
    }
    // The value was allocated by the type and goes back to it, also for the hand-written seeds,
    // which leave it untouched.
    type->free(type, value);
    XObjectRelease(w);
    XObjectRelease(store);
  }
}

// Takes exactly one folder and returns 2 otherwise. The value types must be started before the
// attribute, bake, triangle-group and value-kind seeds and stopped after them; the seeds from
// TargaSeeds on start the units they need themselves.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  gRoot = argv[1];
  // Makes one level only, so the parent of the seed folder has to exist.
  mkdir(gRoot.c_str(), 0755);
  FuzzStartup();
  BlockSeeds("blkbin", BLK_FORM_BINARY);
  BlockSeeds("blktext", BLK_FORM_TEXT);
  XmlSeeds();
  IffSeeds();
  StoreSeeds();
  TextSeeds();
  ExoTypeStartup();
  AttribSeeds();
  BakeSeeds();
  if (!TriSurfStartup())
    FuzzFail("the triangle-surface unit did not start");
  TriGroupSeeds();
  if (!MTStartup() || !IntRangeStartup() || !PatternStartup())
    FuzzFail("the value kinds did not start");
  ValueKindSeeds();
  // The value kinds are stopped in reverse order, before the value types they were started on top
  // of.
  PatternShutdown();
  IntRangeShutdown();
  MTShutdown();
  ExoTypeShutdown();
  TargaSeeds();
  ImgStoreSeeds();
  ConfValueSeeds();
  EnvSeeds();
  MeshSeeds();
  StreamShutdown();
  return 0;
}
