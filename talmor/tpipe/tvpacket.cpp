/*
** The packets of the category "tool" and their accessors.
**
** Tools of a pipe hand their results to later tools through one sample
** vector whose type holds "tool" packets.  Only "tool.xfrm" has callbacks:
** preparing its data sets both matrices to the identity (translation,
** flags and the two further words stay as they are); copies are byte
** copies.  The other data packets are zero-filled and copied byte for
** byte.  The layout of the data packets other than the transform is the
** tools' own.
*/
#include <string.h>

#include <brevik/plug.h>

#include "svec/svecint.h"
#include "talmor/svec.h"
#include "tpipe/tpipeint.h"

static void XfrmResetMatrices(void *data) {
  TVXfrm *x = (TVXfrm *)data;
  memset(&x->matrix, 0, sizeof x->matrix);
  memset(&x->inverse, 0, sizeof x->inverse);
  for (int k = 0; k < 3; k++)
    x->matrix.m[k][k] = x->inverse.m[k][k] = 1.0;
}

static int32_t XfrmInit(void *data) {
  XfrmResetMatrices(data);
  return 1;
}

static VPacketDesc XfrmDesc(void) {
  VPacketDesc d;
  memset(&d, 0, sizeof d);
  d.init = XfrmInit;
  d.reset = XfrmResetMatrices;
  return d;
}
static const VPacketDesc kXfrmDesc = XfrmDesc();

struct TPipePacketRow {
  const char *name;
  int32_t size;
  const VPacketDesc *desc;
  const GUID *TPipeUnit::*iid; /* object packets: their interface */
  const char *object;          /* and their default object type */
};

/* In the order of definition. */
static const TPipePacketRow kTPipePackets[13] = {
    {"tool.subject", 32, NULL, NULL, NULL},
    {"tool.actionCenter", 24, NULL, NULL, NULL},
    {"tool.axis", 224, NULL, NULL, NULL},
    {"tool.xfrm", (int32_t)sizeof(TVXfrm), &kXfrmDesc, NULL, NULL},
    {"tool.content", 1176, NULL, NULL, NULL},
    {"tool.style", 88, NULL, NULL, NULL},
    {"tool.falloff", 0, NULL, &TPipeUnit::falloff, "def.falloff"},
    {"tool.symmetry", 0, NULL, &TPipeUnit::symmetry, "def.symmetry"},
    {"tool.texture", 0, NULL, &TPipeUnit::texture, "def.texture"},
    {"tool.eltCenter", 0, NULL, &TPipeUnit::eltCenter, "def.eltcenter"},
    {"tool.eltAxis", 0, NULL, &TPipeUnit::eltAxis, "def.eltaxis"},
    {"tool.pathGenerator", 0, NULL, &TPipeUnit::pathGen, "def.pathgen"},
    {"tool.partGenerator", 0, NULL, &TPipeUnit::partGen, "def.partgen"},
};

/* The packet names in the order of the lookup (TP_PKT_*). */
static const char *const kTPipeLookup[TP_PKT_COUNT] = {
    "tool.subject",   "tool.actionCenter", "tool.axis",          "tool.xfrm",
    "tool.content",   "tool.falloff",      "tool.symmetry",      "tool.texture",
    "tool.eltCenter", "tool.eltAxis",      "tool.pathGenerator", "tool.partGenerator",
    "tool.style",
};

/*
** The definitions: static, as the standard packets' are, so that a failed
** first start leaves none behind and a later start registers the same
** records again.
*/
static VPacket gTPipeDefs[13];

/*
** Registers the packets a host that outlived the unit does not list
** already (they stay registered), then looks their numbers up once.
*/
void TPipe_DefinePackets(void) {
  for (int i = 0; i < 13; i++) {
    const TPipePacketRow &row = kTPipePackets[i];
    if (HostTestServer("vectorPacket", row.name))
      continue;
    VPacket *def = &gTPipeDefs[i];
    *def = VPacket();
    def->name = row.name;
    def->category = "tool";
    def->desc = row.desc;
    def->size = row.size;
    SVec_RegisterDefinition(def);
    if (row.iid)
      VPacketSetObject(gTP.*row.iid, row.object, NULL);
  }
  for (int i = 0; i < TP_PKT_COUNT; i++)
    if ((gTP.packet[i] = VPacketOffset("tool", kTPipeLookup[i])) < 0)
      CkptRecover(KXe_FAILED);
}

static inline void *TPipePacket(GV *vector, int slot) {
  TPIPE_MAIN();
  return vector ? GVPacket(vector, gTP.packet[slot], GV_READ | GV_WRITE) : NULL;
}

static KxResult TPipeSetPacket(GV *vector, int slot, void *value) {
  TPIPE_MAIN();
  if (!vector)
    return KXe_BADARG;
  return GVSetPacket(vector, gTP.packet[slot], value);
}

extern "C" {

void *TVSubjectPacket(GV *vector) { return TPipePacket(vector, TP_PKT_SUBJECT); }
void *TVActionCenterPacket(GV *vector) { return TPipePacket(vector, TP_PKT_ACTIONCENTER); }
void *TVAxisPacket(GV *vector) { return TPipePacket(vector, TP_PKT_AXIS); }
TVXfrm *TVXfrmPacket(GV *vector) { return (TVXfrm *)TPipePacket(vector, TP_PKT_XFRM); }
void *TVContentPacket(GV *vector) { return TPipePacket(vector, TP_PKT_CONTENT); }
void *TVStylePacket(GV *vector) { return TPipePacket(vector, TP_PKT_STYLE); }
XObject TVFalloffPacket(GV *vector) { return (XObject)TPipePacket(vector, TP_PKT_FALLOFF); }
XObject TVSymmetryPacket(GV *vector) { return (XObject)TPipePacket(vector, TP_PKT_SYMMETRY); }
XObject TVTexturePacket(GV *vector) { return (XObject)TPipePacket(vector, TP_PKT_TEXTURE); }
XObject TVElementCenterPacket(GV *vector) {
  return (XObject)TPipePacket(vector, TP_PKT_ELTCENTER);
}
XObject TVElementAxisPacket(GV *vector) { return (XObject)TPipePacket(vector, TP_PKT_ELTAXIS); }
XObject TVPathGenPacket(GV *vector) { return (XObject)TPipePacket(vector, TP_PKT_PATHGEN); }
XObject TVParticleGenPacket(GV *vector) { return (XObject)TPipePacket(vector, TP_PKT_PARTGEN); }

KxResult TVContentSetPacket(GV *vector, void *value) {
  return TPipeSetPacket(vector, TP_PKT_CONTENT, value);
}
KxResult TVStyleSetPacket(GV *vector, void *value) {
  return TPipeSetPacket(vector, TP_PKT_STYLE, value);
}
KxResult TVPathGenSetPacket(GV *vector, XObject object) {
  return TPipeSetPacket(vector, TP_PKT_PATHGEN, object);
}
KxResult TVParticleGenSetPacket(GV *vector, XObject object) {
  return TPipeSetPacket(vector, TP_PKT_PARTGEN, object);
}

}  // extern "C"
