// Test support of the render-time scene (see tblxtest.h).
#include "tblxtest.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <talmor/ikxmesh.h>
#include <talmor/item.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/vertex.h>

#include "../../tblx/tblxint.h"
#include "faultinject.h"
#include "scenetest.h"
#include "soupfeed.h"

namespace {

MockElt *Data(XObject self) { return (MockElt *)((XCOMInstance *)self->instance)->data; }

// The box is written even when the mock is set to answer with a failure code.
KxResult Bound(XObject self, float box[6]) {
  MockElt *m = Data(self);
  memcpy(box, m->box, sizeof m->box);
  return m->bound;
}

uint32_t kBase = TBX_FEATURE_BASE;

// The base type has four fixed names plus the mock's own features, so two extra features make a
// count of 6. The index order in FeatureByIndex must match.
int32_t FeatureCount(XObject self, uint32_t type) {
  if (type == TBX_FEATURE_TXUV)
    return (int32_t)Data(self)->uvs.size();
  return type == kBase ? 4 + (int32_t)Data(self)->features.size() : 0;
}

const char *const kBaseNames[4] = {"pos", "opos", "norm", "vel"};

// For the base type, indexes 0 to 3 are the fixed names and index 5 is features[1]. A texture type
// index out of range falls through to the second test and gets the range error. The returned text
// belongs to the mock, so its lists must not change while the name is in use.
KxResult FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  MockElt *m = Data(self);
  if (type == TBX_FEATURE_TXUV && index >= 0 && index < (int32_t)m->uvs.size()) {
    *name = m->uvs[index].c_str();
    return 0;
  }
  if (type != kBase || index < 0 || index >= 4 + (int32_t)m->features.size())
    return TBXe_RANGE;
  *name = index < 4 ? kBaseNames[index] : m->features[index - 4].c_str();
  return 0;
}

KxResult SetVertex(XObject, XObject) { return 0; }

// Feeds all triangles as one part when perPart is 0, and otherwise in parts that are first offered
// by their box. The mesh-like mode also goes through the lock handover of a real mesh sampler.
KxResult SurfSample(XObject self, const float box[6], float, XObject soup) {
  (void)box;
  MockElt *m = Data(self);
  m->samples++;
  if (m->onSample)
    if (const KxResult r = m->onSample(); KX_FAILED(r))
      return r;
  const size_t n = m->triangles.size() / 9;
  TableauSoupDirect told = {};
  // FeedTriangles makes a new point for each corner, so 2 triangles reserve 6 points and 2
  // polygons.
  if (m->reserve && !m->perPart && TableauSoupGetDirect(soup, &told) && told.reserve)
    told.reserve(told.data, 3 * n, n, nullptr);
  if (!m->perPart)
    return FeedTriangles(soup, m->triangles.data(), n);
  TableauSoupDirect direct = {};
  bool held = false, unlocked = false;
  if (m->meshLike) {
    GeoCacheLock();
    held = true;
    // A nonzero answer means the soup takes the parts without the cache lock. From here on a
    // mesh-like sampler has either held or unlocked set, not both, and end() settles whichever it
    // is.
    if (TableauSoupGetDirect(soup, &direct) && direct.unlocked && direct.unlocked(direct.data, 0)) {
      GeoCacheUnlock();
      held = false;
      unlocked = true;
    }
  }
  // The sampler's end: the soup told (when it took the parts unlocked), the lock let go.
  auto end = [&](KxResult r) {
    // The closing call passes 2 after a failure and 1 after success. Each return below must go
    // through end(), or the lock stays held or the soup is not told.
    if (unlocked)
      direct.unlocked(direct.data, r ? 2 : 1);
    if (held)
      GeoCacheUnlock();
    return r;
  };
  // Parts count from 1 and the last may be short: 10 triangles with perPart 4 give parts of 4, 4
  // and 2. The number also advances over parts the box test turns away, so failPart names a
  // position, not the nth part fed.
  for (size_t first = 0, part = 1; first < n; first += m->perPart, part++) {
    const size_t count = std::min(m->perPart, n - first);
    // Begins inside out so that the first position sets both ends. As 9 * first is a multiple of
    // 3, i % 3 is the axis. The shift moves the box but not the triangles, which lets a test offer
    // a box that does not fit its part.
    float box[6] = {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 9 * first; i < 9 * (first + count); i++) {
      box[i % 3] = std::min(box[i % 3], m->triangles[i] + m->partBoxShift);
      box[i % 3 + 3] = std::max(box[i % 3 + 3], m->triangles[i] + m->partBoxShift);
    }
    if (!TBX_CALL(TBXSOUP, TbxSoup, soup, TestBox)(soup, box))
      continue;
    m->partsFed++;
    if (m->failInPart && part == m->failPart) {
      // Fails midway: half the part, rounded down, goes in first, so 5 triangles feed 2 and a
      // single one feeds none. The answer of that feed is dropped in favour of the set code.
      FeedTriangles(soup, &m->triangles[9 * first], count / 2, (uint32_t)part);
      return end(m->failInPart);
    }
    const KxResult r = FeedTriangles(soup, &m->triangles[9 * first], count, (uint32_t)part);
    if (r != 0)
      return end(r);
  }
  return end(0);
}

KxResult SurfFurLength(XObject self, float *length) {
  MockElt *m = Data(self);
  *length = m->furLength;
  return m->furLengthCode;
}

// Stops at the first child the sink does not answer with 0 and passes that answer on.
KxResult ProxySample(XObject self, const float box[6], XObject sink) {
  (void)box;
  MockElt *m = Data(self);
  m->samples++;
  for (XObject child : m->children) {
    KxResult r = TBX_CALL(TBXSINK, TbxSink, sink, AddElement)(sink, child, NULL);
    if (r != 0)
      return r;
  }
  return 0;
}

// One table per kind: the four common methods, then Sample for surfaces
// and proxies and the surfaces' fur length; the slots past them stay empty.
XCOMMethod gKind[TABLEAU_KINDS][12];

void FillTables() {
  for (int k = 0; k < TABLEAU_KINDS; k++) {
    XCOMMethod *t = gKind[k];
    t[TBXKIND_SLOT_Bound] = (XCOMMethod)Bound;
    t[TBXKIND_SLOT_FeatureCount] = (XCOMMethod)FeatureCount;
    t[TBXKIND_SLOT_FeatureByIndex] = (XCOMMethod)FeatureByIndex;
    t[TBXKIND_SLOT_SetVertex] = (XCOMMethod)SetVertex;
  }
  gKind[TABLEAU_SURFACE][TBXSURF_SLOT_Sample] = (XCOMMethod)SurfSample;
  gKind[TABLEAU_SURFACE][TBXSURF_SLOT_MaxDisplacement] = (XCOMMethod)SurfFurLength;
  gKind[TABLEAU_PROXY][TBXPROXY_SLOT_Sample] = (XCOMMethod)ProxySample;
}

// The object model keeps the type names it is given: they live as long as the program.
char gTypeNames[1u << TABLEAU_KINDS][16];

const char *TypeName(uint32_t mask) { return gTypeNames[mask]; }

// Bit k of the mask gives the type the interface of kind k, so mask 5 is "tt.kind5" with kinds 0
// and 2. A repeated start writes the same text to the same buffer, which keeps the name already
// held by the object model valid.
void DefineMaskType(uint32_t mask) {
  snprintf(gTypeNames[mask], sizeof gTypeNames[mask], "tt.kind%u", mask);
  const char *name = gTypeNames[mask];
  if (XCOMObjectDefined(name))
    return;
  XCOMDefineObject(name, NULL);
  for (int k = 0; k < TABLEAU_KINDS; k++)
    if (mask & (1u << k))
      XCOMAddInterface(name, KindIID(k), gKind[k]);
}

}  // namespace

// The table is indexed by kind without a check, so kind must lie between 0 and TABLEAU_KINDS - 1.
const GUID *KindIID(int32_t kind) {
  static const char *const kText[TABLEAU_KINDS] = {TABLEAUSURFACE_IID_TEXT, TABLEAUVOLUME_IID_TEXT,
                                                   TABLEAULIGHT_IID_TEXT, TABLEAUFILTER_IID_TEXT,
                                                   TABLEAUPROXY_IID_TEXT};
  return GUIDLookup(kText[kind]);
}

// Catch keeps a raised error from leaving the function, so StopTableauProgram goes on to its
// shutdowns.
static void ReleaseTableau() {
  Catch([] { TableauUnitRelease(); });
}

// The table unit's registrations and the element types of every mask; the
// release is armed first, so registrations that fail part-way go again.
static int32_t RegisterTableau() {
  CkptArm0(0, ReleaseTableau);
  FillTables();
  TxConRegister();
  // Mask 0, an element of no kind, is left out and has no type.
  for (uint32_t mask = 1; mask < (1u << TABLEAU_KINDS); mask++)
    DefineMaskType(mask);
  return 1;
}

// The lambdas reduce a start's answer to 1 or 0, with anything but 1 counting as failure. The
// registration needs no stop here, because it is the last entry and nothing after it can fail.
int32_t StartTableauProgram() {
  return StartInOrder({{StartSceneProgram, StopSceneProgram},
                       {[] { return (int32_t)(UndoSysStartup() == 1); }, UndoSysShutdown},
                       {[] { return (int32_t)(CinemaStartup() == 1); }, CinemaShutdown},
                       {[] { return (int32_t)(SVecStartup() == 1); }, SVecShutdown},
                       {[] { return (int32_t)(VertexStartup() == 1); }, VertexShutdown},
                       {RegisterTableau, nullptr}});
}

// The scene program and the sample-vector unit are started by both nested programs.
// StopGeometryProgram calls both nested stops, so the starts and stops of these units balance.
int32_t StartGeometryProgram() {
  return StartInOrder({{StartTableauProgram, StopTableauProgram},
                       {StartRenderProgram, StopRenderProgram},
                       {IKxMeshStartup, IKxMeshShutdown},
                       {RenderStartup, RenderShutdown}});
}

void StopGeometryProgram() {
  RenderShutdown();
  IKxMeshShutdown();
  StopRenderProgram();
  StopTableauProgram();
}

void StopTableauProgram() {
  // The registrations go first, while the units they were made over are still running.
  ReleaseTableau();
  VertexShutdown();
  SVecShutdown();
  CinemaShutdown();
  UndoSysShutdown();
  StopSceneProgram();
}

XObject MakeElementObject(uint32_t mask, MockElt *data) {
  return XObjectAllocate(TypeName(mask), data, NULL);
}

Matrix Identity() {
  Matrix m = {};
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
  return m;
}

// The two poses fill entries 0 and 1 of the descriptor; the shorter overload gives the same pose
// for both.
XObject MakeInstance(const double p0[3], const Matrix &m0, const double p1[3], const Matrix &m1,
                     double id, double dissolve) {
  TbxInstanceDesc d = {};
  memcpy(d.position[0], p0, sizeof d.position[0]);
  memcpy(d.position[1], p1, sizeof d.position[1]);
  d.matrix[0] = m0;
  d.matrix[1] = m1;
  d.id = id;
  d.dissolve = dissolve;
  return TbxInstanceAllocate(&d);
}

XObject MakeInstance(const double p[3], const Matrix &m) { return MakeInstance(p, m, p, m); }

XObject MakeShader() { return LShaderAllocate("sample", NULL, NULL, NULL); }

// The first call with a name fixes its method table. A later call with the same name ignores its
// methods argument and differs only in data, so another table needs another name.
XObject MakeSlice(const char *name, XCOMMethod *methods, void *data) {
  const GUID *iid = GUIDLookup(LSHADERSLICE_IID_TEXT);
  if (!XCOMObjectDefined(name)) {
    XCOMDefineObject(name, nullptr);
    XCOMAddInterface(name, iid, methods);
  }
  return XObjectAllocate(name, data, iid);
}

void WriteEnvColor(GV *sample, const float color[3]) {
  EnvColorPacket *out = (EnvColorPacket *)SVEnvInfiniteColorPacket(sample);
  memcpy(out->color, color, sizeof out->color);
  const float one = 1.0f;
  // Copies the bits of 1.0f (0x3F800000) as they are, with no conversion to the type of word.
  memcpy(&out->word, &one, sizeof one);
}

TableauRecorder::TableauRecorder(Tableau *tableau) : tableau_(tableau) {
  EXPECT_EQ(Catch([&] { PortAttach(TableauEventPort(tableau), this, Listen); }), 0);
}

TableauRecorder::~TableauRecorder() { Detach(); }

// May be called more than once. After the Tableau's destroyed event tableau_ is already null, so
// neither this nor the destructor touches a port that has gone.
void TableauRecorder::Detach() {
  if (tableau_)
    PortDetach(TableauEventPort(tableau_), this);
  tableau_ = NULL;
}

std::string TableauRecorder::Of(const void *p) const {
  auto it = names_.find(p);
  if (it != names_.end())
    return it->second;
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

// What data holds depends on the event: a pointer to a record, a pointer to an integer, the dying
// object itself or a plain value. The fields are copied out during the call, so the list does not
// depend on the sender's record afterwards.
void TableauRecorder::Listen(void *key, void *, uint32_t event, uint64_t data) {
  TableauRecorder *r = (TableauRecorder *)key;
  Event e = {event, nullptr, 0};
  switch (event) {
    case TABLEAUe_CHANNEL:
    case TABLEAUe_ELEMENT:
    case TABLEAUe_INSTANCE: {
      const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
      e.object = rec->object;
      e.value = rec->code;
      break;
    }
    case TABLEAUe_KIND:
      e.value = *(const int32_t *)(uintptr_t)data;
      break;
    case TABLEAUe_DESTROYED:
      e.object = (const void *)(uintptr_t)data;
      r->tableau_ = NULL;  // the port goes with the Tableau
      break;
    default:
      e.value = (int64_t)data;
  }
  r->events.push_back(e);
}

// Each text is the code, then the object if there is one, then the value: code 2 on an object
// named "a" with value 5 reads "2 a 5". A destroyed event has no value.
std::vector<std::string> TableauRecorder::Texts() const {
  std::vector<std::string> out;
  for (const Event &e : events) {
    std::string text = std::to_string(e.code);
    if (e.object)
      text += " " + Of(e.object);
    if (e.code != TABLEAUe_DESTROYED)
      text += " " + std::to_string(e.value);
    out.push_back(text);
  }
  return out;
}
