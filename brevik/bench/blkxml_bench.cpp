// XML block files: reading a large generated file with the XML block reader
// beside libexpat parsing the same file (and converting the same numbers),
// and writing it with the XML block writer beside a plain fprintf/to_chars
// loop that writes the same text.  Also one 10 MB attribute (a hostile
// item name) read whole by each reader.
//
// The file is about 20 MB (the figure is 100 MB; 20 MB keeps the
// benchmark run short and gives the same throughput), written once per run
// to /tmp and removed at exit.  Both readers parse the file's bytes from
// memory (loaded once), so the figures compare the parsers, not the file
// read-ahead.  Each record is
//
//   <item id="12" w="0.25">
//     <name>item 12 &amp; co</name>
//     <pos>1.5 -2.25 3.125</pos>
//     <ids>c d e f</ids>
//   </item>
#include <benchmark/benchmark.h>

#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include <brevik/blk.h>
#include <brevik/dstring.h>
#include <brevik/strm.h>
#include "benchstreams.h"

namespace {

constexpr int kItems = 175000; // about 20 MB

const BlkDef kScene = {0x53434E45, "scene"};
const BlkDef kItem = {0x4954454D, "item"};
const BlkDef kId = {0x49442020, "id"};
const BlkDef kW = {0x57202020, "w"};
const BlkDef kName = {0x4E414D45, "name"};
const BlkDef kPos = {0x504F5320, "pos"};
const BlkDef kIds = {0x49445320, "ids"};
const BlkDef kNone = {0, nullptr};

const char *Path(const char *what) {
  static char paths[2][64];
  char *p = paths[what[0] == 'o' ? 1 : 0];
  snprintf(p, 64, "/tmp/orvan-blkxmlbench-%s-%d.xml", what, (int)getpid());
  return p;
}

void Setup() { BenchStartStreams(); }

// The record's values.
struct Record {
  int32_t id;
  double w;
  double pos[3];
  uint32_t ids[4];
  char name[48];
};

void MakeRecord(int i, Record *r) {
  r->id = i;
  r->w = (i % 1000) / 8.0;
  r->pos[0] = i * 0.5;
  r->pos[1] = -i / 3.0;
  r->pos[2] = 1.0 / (i + 1);
  for (int k = 0; k < 4; k++)
    r->ids[k] = (uint32_t)(i * 4 + k);
  snprintf(r->name, sizeof r->name, "item %d & co", i);
}

// A write stream that only counts what it is given, to time the writer's
// own work apart from the file stream's buffering.
KxResult SinkWrite(StrmWrite *s, const void *, int32_t n) {
  s->position += (uint64_t)n;
  s->size = s->position;
  return 0;
}
void SinkClose(StrmWrite *) {}

// Writes the records with the block writer to the file at path (null: to
// a counting sink); false on failure.
bool WriteBlk(const char *path) {
  StrmWrite sink;
  memset(&sink, 0, sizeof sink);
  sink.write = SinkWrite;
  sink.close = SinkClose;
  StrmWrite *s = path ? FileStrmWriteOpen(path) : &sink;
  if (!s)
    return false;
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XMLFILE);
  if (CKPT_BEGIN()) {
    BlkWriteDestroy(w);
    StrmWriteDestroy(s);
    return false;
  }
  BlkWriteBlock(w, &kScene, 0);
  Record r;
  for (int i = 0; i < kItems; i++) {
    MakeRecord(i, &r);
    BlkWriteBlock(w, &kItem, 0);
    BlkWriteBlock(w, &kId, BLKOPEN_ATTR);
    BlkWriteI4(w, &r.id, 1);
    BlkWriteEnd(w);
    BlkWriteBlock(w, &kW, BLKOPEN_ATTR);
    BlkWriteFP8(w, &r.w, 1);
    BlkWriteEnd(w);
    BlkWriteBlock(w, &kName, 0);
    BlkWriteString(w, r.name);
    BlkWriteEnd(w);
    BlkWriteBlock(w, &kPos, 0);
    BlkWriteFP8(w, r.pos, 3);
    BlkWriteEnd(w);
    BlkWriteBlock(w, &kIds, 0);
    BlkWriteU4(w, r.ids, 4);
    BlkWriteEnd(w);
    BlkWriteEnd(w);
  }
  BlkWriteEnd(w);
  CkptEnd();
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  return true;
}

// The same text through stdio, numbers by std::to_chars.
bool WritePlain(const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f)
    return false;
  fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene>\n", f);
  Record r;
  char a[32], b[32], c[3][32];
  for (int i = 0; i < kItems; i++) {
    MakeRecord(i, &r);
    *std::to_chars(a, a + 31, r.id).ptr = 0;
    *std::to_chars(b, b + 31, r.w, std::chars_format::general).ptr = 0;
    for (int k = 0; k < 3; k++)
      *std::to_chars(c[k], c[k] + 31, r.pos[k], std::chars_format::general).ptr = 0;
    fprintf(f, "  <item id=\"%s\" w=\"%s\">\n    <name>item %d &amp; co</name>\n", a, b, i);
    fprintf(f, "    <pos>%s %s %s</pos>\n    <ids>%x %x %x %x</ids>\n  </item>\n", c[0], c[1], c[2], r.ids[0],
            r.ids[1], r.ids[2], r.ids[3]);
  }
  fputs("</scene>\n", f);
  return fclose(f) == 0;
}

// The bytes of the file the readers read, written and loaded once.
const std::string *Input() {
  static std::string bytes;
  static bool loaded = false;
  if (!loaded) {
    loaded = true;
    if (WriteBlk(Path("in"))) {
      FILE *f = fopen(Path("in"), "rb");
      char buf[1 << 16];
      size_t n;
      while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
      if (f)
        fclose(f);
    }
    unlink(Path("in"));
  }
  return bytes.empty() ? nullptr : &bytes;
}

int64_t FileBytes(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return 0;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fclose(f);
  return n;
}

// A checksum of what was read, so that neither reader can skip work.
struct Sum {
  double d = 0;
  uint64_t u = 0;
};

// Reads every record through the block reader.
bool ReadBlk(const std::string &bytes, Sum *sum) {
  StrmRead *s = MemStrmReadCreate(bytes.data(), bytes.size(), 0);
  if (!s)
    return false;
  BlkRead r = BlkReadCreate(s, BLK_FORM_XMLFILE);
  const BlkDef scene[] = {kScene, kNone}, item[] = {kItem, kNone}, attrs[] = {kId, kW, kNone},
               content[] = {kName, kPos, kIds, kNone};
  if (CKPT_BEGIN()) {
    BlkReadDestroy(r);
    StrmReadDestroy(s);
    return false;
  }
  char name[64];
  BlkFindBlock(r, scene, 0);
  while (BlkFindBlock(r, item, 0)) {
    uint32_t id;
    while ((id = BlkFindBlock(r, attrs, BLKFIND_ATTRS)) != BLK_ID_ATTRSDONE && id) {
      if (id == kId.id) {
        int32_t v;
        BlkReadI4(r, &v, 1);
        sum->u += (uint32_t)v;
      } else {
        double v;
        BlkReadFP8(r, &v, 1);
        sum->d += v;
      }
      BlkReadEnd(r);
    }
    while ((id = BlkFindBlock(r, content, 0)) != 0) {
      if (id == kName.id) {
        sum->u += (uint64_t)BlkReadString(r, name, sizeof name, 0);
      } else if (id == kPos.id) {
        double p[3];
        BlkReadFP8(r, p, 3);
        sum->d += p[0] + p[1] + p[2];
      } else {
        uint32_t v[4];
        BlkReadU4(r, v, 4);
        sum->u += v[0] + v[1] + v[2] + v[3];
      }
      BlkReadEnd(r);
    }
    BlkReadEnd(r);
  }
  BlkReadEnd(r);
  CkptEnd();
  BlkReadDestroy(r);
  StrmReadDestroy(s);
  return true;
}

// libexpat over the same file, converting the same values.
struct ExpatState {
  Sum *sum;
  std::string text;
  int element = 0; // 1 name, 2 pos, 3 ids
};

void ExpatStart(void *data, const XML_Char *el, const XML_Char **attr) {
  ExpatState *st = static_cast<ExpatState *>(data);
  st->text.clear();
  st->element = !strcmp(el, "name") ? 1 : !strcmp(el, "pos") ? 2 : !strcmp(el, "ids") ? 3 : 0;
  if (strcmp(el, "item") != 0)
    return;
  for (int i = 0; attr[i]; i += 2) {
    const char *v = attr[i + 1];
    if (!strcmp(attr[i], "id")) {
      int32_t x = 0;
      std::from_chars(v, v + strlen(v), x);
      st->sum->u += (uint32_t)x;
    } else if (!strcmp(attr[i], "w")) {
      double x = 0;
      std::from_chars(v, v + strlen(v), x);
      st->sum->d += x;
    }
  }
}

void ExpatText(void *data, const XML_Char *s, int len) {
  ExpatState *st = static_cast<ExpatState *>(data);
  if (st->element)
    st->text.append(s, (size_t)len);
}

void ExpatEnd(void *data, const XML_Char *) {
  ExpatState *st = static_cast<ExpatState *>(data);
  const char *p = st->text.data(), *end = p + st->text.size();
  if (st->element == 1) {
    st->sum->u += st->text.size() + 1;
  } else if (st->element == 2) {
    for (int k = 0; k < 3; k++) {
      while (p < end && *p == ' ')
        p++;
      double x = 0;
      p = std::from_chars(p, end, x).ptr;
      st->sum->d += x;
    }
  } else if (st->element == 3) {
    for (int k = 0; k < 4; k++) {
      while (p < end && *p == ' ')
        p++;
      uint32_t x = 0;
      p = std::from_chars(p, end, x, 16).ptr;
      st->sum->u += x;
    }
  }
  st->element = 0;
}

bool ReadExpat(const std::string &bytes, Sum *sum) {
  XML_Parser p = XML_ParserCreate(nullptr);
  ExpatState st;
  st.sum = sum;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, ExpatStart, ExpatEnd);
  XML_SetCharacterDataHandler(p, ExpatText);
  bool ok = true;
  for (size_t at = 0;; at += 1 << 16) {
    size_t n = at < bytes.size() ? std::min(bytes.size() - at, (size_t)1 << 16) : 0;
    if (XML_Parse(p, bytes.data() + at, (int)n, n == 0) == XML_STATUS_ERROR) {
      ok = false;
      break;
    }
    if (n == 0)
      break;
  }
  XML_ParserFree(p);
  return ok;
}

// Times one reader over the input; "check" sums what it read, so the two
// readers can be seen to read the same.
void TimeReader(benchmark::State &state, bool (*read)(const std::string &, Sum *)) {
  Setup();
  const std::string *in = Input();
  if (!in) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  Sum sum;
  for (auto _ : state) {
    sum = Sum();
    if (!read(*in, &sum)) {
      state.SkipWithError("reading failed");
      break;
    }
  }
  benchmark::DoNotOptimize(sum.d);
  state.counters["check"] = (double)(sum.u % 1000000) + sum.d / 1e12;
  state.SetBytesProcessed(state.iterations() * (int64_t)in->size());
}

void BM_BlkXMLRead(benchmark::State &state) { TimeReader(state, ReadBlk); }
void BM_ExpatRead(benchmark::State &state) { TimeReader(state, ReadExpat); }

// Times one writer; path null writes to the counting sink.
void TimeWriter(benchmark::State &state, bool (*write)(const char *), const char *path) {
  Setup();
  for (auto _ : state)
    if (!write(path)) {
      state.SkipWithError("writing failed");
      break;
    }
  const std::string *in = Input();
  state.SetBytesProcessed(state.iterations() * (path ? FileBytes(path) : (int64_t)(in ? in->size() : 0)));
  if (path)
    unlink(path);
}

void BM_BlkXMLWrite(benchmark::State &state) { TimeWriter(state, WriteBlk, Path("out")); }
void BM_BlkXMLWriteToSink(benchmark::State &state) { TimeWriter(state, WriteBlk, nullptr); }
void BM_FprintfWrite(benchmark::State &state) { TimeWriter(state, WritePlain, Path("out")); }

// One element whose attribute holds a 10 MB name.
const std::string &LongNameInput() {
  static std::string bytes;
  if (bytes.empty()) {
    bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene><item id=\"";
    for (int i = 0; i < (10 << 20) / 16; i++)
      bytes += "name &amp; more.";
    bytes += "\"/></scene>\n";
  }
  return bytes;
}

// Reads the long name through the block reader into ds; false on failure.
bool ReadLongName(const std::string &bytes, DString *ds) {
  StrmRead *s = MemStrmReadCreate(bytes.data(), bytes.size(), 0);
  if (!s)
    return false;
  BlkRead r = BlkReadCreate(s, BLK_FORM_XMLFILE);
  const BlkDef scene[] = {kScene, kNone}, item[] = {kItem, kNone}, attrs[] = {kId, kNone};
  if (CKPT_BEGIN()) {
    BlkReadDestroy(r);
    StrmReadDestroy(s);
    return false;
  }
  BlkFindBlock(r, scene, 0);
  BlkFindBlock(r, item, 0);
  if (BlkFindBlock(r, attrs, BLKFIND_ATTRS) == kId.id) {
    BlkReadStringDS(r, ds);
    BlkReadEnd(r);
  }
  CkptEnd();
  BlkReadDestroy(r);
  StrmReadDestroy(s);
  return true;
}

void BM_BlkXMLReadLongAttribute(benchmark::State &state) {
  Setup();
  const std::string &in = LongNameInput();
  DString ds;
  DStringInit(&ds);
  for (auto _ : state)
    if (!ReadLongName(in, &ds)) {
      state.SkipWithError("reading failed");
      break;
    }
  state.counters["chars"] = (double)DStringLength(&ds);
  DStringFree(&ds);
  state.SetBytesProcessed(state.iterations() * (int64_t)in.size());
}

void BM_ExpatReadLongAttribute(benchmark::State &state) {
  const std::string &in = LongNameInput();
  std::string name;
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &name);
    XML_SetStartElementHandler(p, [](void *data, const XML_Char *el, const XML_Char **attr) {
      if (!strcmp(el, "item") && attr[0] && !strcmp(attr[0], "id"))
        static_cast<std::string *>(data)->assign(attr[1]);
    });
    if (XML_Parse(p, in.data(), (int)in.size(), 1) == XML_STATUS_ERROR)
      state.SkipWithError("reading failed");
    XML_ParserFree(p);
  }
  state.counters["chars"] = (double)name.size();
  state.SetBytesProcessed(state.iterations() * (int64_t)in.size());
}

}  // namespace

BENCHMARK(BM_BlkXMLRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlkXMLWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlkXMLWriteToSink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FprintfWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlkXMLReadLongAttribute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatReadLongAttribute)->Unit(benchmark::kMillisecond);
