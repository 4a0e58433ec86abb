/*
** Fuzzing harness: the change words of mesh meta-data servers (the tag
** "meshmetadataflags" of a server of class "meshmetadata", as a module's
** tag table or the scan cache gives it).  Per input the host and the mesh
** library start afresh, three servers are offered: one with the text as
** it is, one with its words joined by ", " and one with them in reverse
** order; the configuration's enable defines their kinds, and validating
** each on a mesh hands its server the kind's change mask.  The three masks
** must agree (a mask is the union of its words' bits) and stay within the
** bits plug-ins can name.
*/
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <talmor/ikxmesh.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "fuzz.h"

namespace {

const char kServerType[] = "fuzzmeta.server";
const char *const kNames[] = {"fuzzmeta.as.given", "fuzzmeta.joined", "fuzzmeta.reversed"};
const size_t kMaxText = 4096;

uint32_t gMask;
int32_t gCalls;

KxResult Validate(XObject, XObject, XObject, uint32_t mask) {
  gMask = mask;
  gCalls++;
  return 0;
}
KxResult FreeValue(XObject, void *) { return 0; }

XCOMMethod gMethods[6] = {nullptr, nullptr, nullptr, (XCOMMethod)Validate,
                          (XCOMMethod)FreeValue, (XCOMMethod)FreeValue};

XObject Allocate(void *, Server *) {
  return XObjectAllocate(kServerType, nullptr, GUIDLookup(MESHMETADATA_IID_TEXT));
}

/* The words of the text: runs between commas and white space. */
std::vector<std::string> Words(const char *text) {
  std::vector<std::string> out;
  std::string word;
  for (const char *c = text;; c++) {
    if (*c && *c != ',' && !isspace((unsigned char)*c)) {
      word += *c;
      continue;
    }
    if (!word.empty())
      out.push_back(word);
    word.clear();
    if (!*c)
      return out;
  }
}

std::string Joined(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words)
    out += (out.empty() ? "" : ", ") + w;
  return out;
}

void Offer(const char *name, const char *flags) {
  Server *s = HostAddBuiltIn("meshmetadata", name, Allocate, nullptr);
  if (!s || !HostAddTag(s, "meshmetadataflags", flags))
    FuzzFail("a server was not offered");
}

/* The change mask the server's kind hands its validate on a new mesh (0: not called). */
uint32_t MaskOf(const char *name) {
  Mesh *mesh = MeshCreate();
  if (!mesh)
    FuzzFail("no mesh");
  gCalls = 0;
  gMask = 0;
  XObject got = MeshMetaServerValidate(mesh, name);
  if (!got)
    FuzzFail("a server's kind gave no instance");
  XObjectRelease(got);
  MeshDestroy(mesh);
  if (gCalls > 1)
    FuzzFail("a kind was validated more than once");
  return gCalls ? gMask : 0;
}

void Start() {
  if (!HostStartup())
    FuzzFail("the host did not start");
  GUIDSetAlias("meshmetadata", MESHMETADATA_IID_TEXT);
  GUIDSetClass(nullptr, "meshmetadata");
  GUIDSetAlias("meshxtradata", MESHXTRADATA_IID_TEXT);
  if (!XCOMObjectDefined(kServerType)) {
    XCOMDefineObject(kServerType, nullptr);
    XCOMAddInterface(kServerType, GUIDLookup(MESHMETADATA_IID_TEXT), gMethods);
  }
  if (!PortsStartup() || !PVMathStartup())
    FuzzFail("the mesh library did not start");
}

void Stop() {
  PVMathShutdown();
  PortsShutdown();
  HostShutdown();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    FuzzFail("a server kind raised a failure");
  }
  const char *text = FuzzText(data, size < kMaxText ? size : kMaxText);
  std::vector<std::string> words = Words(text);
  std::string joined = Joined(words);
  std::vector<std::string> back(words.rbegin(), words.rend());
  std::string reversed = Joined(back);
  Start();
  Offer(kNames[0], text);
  Offer(kNames[1], joined.c_str());
  Offer(kNames[2], reversed.c_str());
  ConfigMasterEnable();  // the sweep defines the kinds
  uint32_t masks[3];
  for (int i = 0; i < 3; i++)
    masks[i] = MaskOf(kNames[i]);
  if (masks[1] != masks[0] || masks[2] != masks[0])
    FuzzFail("the same words in other spacing or order gave another mask");
  if (masks[0] & ~MeshSDKChangeMaskFromInternal(0xFFFFFFFFu))
    FuzzFail("a mask holds bits plug-ins cannot name");
  Stop();
  CkptEnd();
  return 0;
}
