// Test support of the render-time scene: the unit's registrations, mock
// element objects answering chosen kind interfaces, and a recorder of the
// events of a Tableau's port.
#ifndef TALMOR_TESTS_TBLXTEST_H
#define TALMOR_TESTS_TBLXTEST_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <brevik/xcom.h>
#include <talmor/tblx.h>

// Starts what a Tableau needs for the whole program (thread layer, math,
// scene core, sample vectors, vertex features) and registers the unit's
// object classes and interfaces once; 1 on success.  For
// AddStartedEnvironment.
int32_t StartTableauProgram();
void StopTableauProgram();

// That, the render program (scenetest.h), the mesh library (which holds the
// geometry cache's lock) and the render system: what the geometry cache's
// tests run on.  For AddStartedEnvironment.
int32_t StartGeometryProgram();
void StopGeometryProgram();

// The interface of kind k (TABLEAU_SURFACE ... TABLEAU_PROXY).
const GUID *KindIID(int32_t kind);

// A mock element: the data of objects of the types "tt.kind<mask>", which
// answer the kind interfaces of the bits of mask.  Bound writes box and
// answers bound; a proxy's Sample adds each child object to the sink it is
// given; a surface's Sample sends its triangles to the soup.
struct MockElt {
  float box[6] = {-1, -1, -1, 1, 1, 1};
  KxResult bound = 0;
  std::vector<XObject> children;       // proxy: objects added on Sample (no reference held)
  std::vector<std::string> features;   // base features, from the fifth on
  std::vector<std::string> uvs;        // texture UV maps
  std::atomic<int32_t> samples{0};     // Sample calls
  std::function<KxResult()> onSample;  // surface: called first by Sample; a failure is its answer
  std::vector<float> triangles;        // surface: 9 floats per triangle
  // Surface: with perPart, parts of that many triangles (numbers 1, 2, ...), each after a box
  // test of its points' box moved by partBoxShift (a part the soup's test refuses is skipped);
  // partsFed counts the parts handed over.
  size_t perPart = 0;
  float partBoxShift = 0;
  std::atomic<int32_t> partsFed{0};
  // Surface with perPart: sampled as a mesh is, holding the cache lock until the soup takes the
  // parts without it (its unlocked callback), the soup told when all went or a failure cut the
  // sending short; failInPart, when set, is the failure answered after half of part failPart.
  bool meshLike = false;
  KxResult failInPart = 0;
  size_t failPart = 0;
  // Surface without perPart: before its one part, the soup told (through its direct callbacks)
  // the vertices and triangles it sends, three and one per triangle.
  bool reserve = false;
  float furLength = 0;                 // surface: what its fur-length operation answers
  KxResult furLengthCode = 0;
};

// An object answering the kinds of mask over data (one reference; data
// must outlive it).
XObject MakeElementObject(uint32_t mask, MockElt *data);

// The two transforms of a "tableau.instance" object (TbxInstanceAllocate).
XObject MakeInstance(const double p0[3], const Matrix &m0, const double p1[3], const Matrix &m1,
                     double id = -1, double dissolve = 0);
XObject MakeInstance(const double p[3], const Matrix &m);
Matrix Identity();

// A plain tableauShader object (LShaderAllocate of category "sample").
XObject MakeShader();

// A shader slice of the test's own type name over data, with its methods
// (the type is defined on first use; one reference).
XObject MakeSlice(const char *name, XCOMMethod *methods, void *data);

// An environment slice's answer into the sample's "environment.color":
// the colour, with a multiplier of 1.
void WriteEnvColor(GV *sample, const float color[3]);

// Records the events of a Tableau's port as text: "code" then the decoded
// data: the name given to the element, instance or item (Name), the kind
// of event 3, the flags of event 1.
class TableauRecorder {
 public:
  explicit TableauRecorder(Tableau *tableau);
  ~TableauRecorder();
  TableauRecorder(const TableauRecorder &) = delete;
  TableauRecorder &operator=(const TableauRecorder &) = delete;

  void Name(const void *p, const std::string &name) { names_[p] = name; }
  void Detach();
  // The events so far as text, objects by the names given (else as pointers).
  std::vector<std::string> Texts() const;

  struct Event {
    uint32_t code;
    const void *object;  // events 0, 4, 5, 6
    int64_t value;       // the record's code, the flags, the kind
  };
  std::vector<Event> events;

 private:
  static void Listen(void *key, void *clientData, uint32_t event, uint64_t data);
  std::string Of(const void *p) const;
  Tableau *tableau_;
  std::map<const void *, std::string> names_;
};

#endif
