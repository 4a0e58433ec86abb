/*
** The scene interfaces' loadable test module: C against the public headers
** only, opened by the plug-in host's module loader and entered through
** _IKxModule_Create; its module object (testmodule.h) offers the driver
** interface of ikxmodule.h.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/plug.h>
#include <talmor/ikxitem.h>

#include "ikxmodule.h"

/* Makes two items in a scene, takes them through naming, parenting, tagging and channel linking,
   and writes what it reads back into an IkxModuleReport. Drive is declared ahead of testmodule.h
   because the macros below hand it to that header. Calls meant to succeed pass through Note, which
   keeps the first failure while the run carries on; the probes near the end store their codes
   directly. Interfaces fetched along the way are dropped at done, while the made items stay with
   the caller. */
static KxResult Drive(XObject self, XObject scene, int32_t type, const char *name, const char *channel,
                      IkxModuleReport *r);
#define TESTMODULE_DRIVER_IID_TEXT IKXMODULE_DRIVER_IID_TEXT
#define TESTMODULE_DRIVE Drive
#include "testmodule.h"

/* ---- Driving the scene interfaces ------------------------------------------------------- */

/* Keeps the first unexpected failure. */
static KxResult Note(IkxModuleReport *r, KxResult rc) {
  /* Failure codes are negative as KxResult, and a later one never replaces the first. */
  if (rc < 0 && r->failed == 0)
    r->failed = rc;
  return rc;
}

static KxResult Drive(XObject self, XObject scene, int32_t type, const char *name,
                      const char *channel, IkxModuleReport *r) {
  /* Clearing first gives Note its zero start and leaves fields that are never reached null or
     zero. */
  memset(r, 0, sizeof *r);
  XObject s2 = Ask(scene, IKXSCENE2_IID_TEXT);
  if (!s2)
    return (KxResult)0x80000004u;
  /* These start null because the jump to done drops the tags, graph and chans before they have
     been fetched. */
  XObject made[2] = {NULL, NULL}, items[2] = {NULL, NULL}, tags = NULL, graph = NULL, chans = NULL;
  XObject a, b, none = NULL;
  for (int i = 0; i < 2; i++) {
    Note(r, XCOM_METHOD(s2, 21, IKxSceneTypeObjFunc)(s2, type, &made[i]));
    items[i] = Ask(made[i], IKXITEM_IID_TEXT);
  }
  /* Stored before the check, so the caller receives any item that was made even when its IKxItem
     interface is lacking. */
  r->first = made[0];
  r->second = made[1];
  if (!items[0] || !items[1]) {
    Note(r, (KxResult)0x80000004u);
    goto done;
  }
  a = items[0];
  b = items[1];
  Note(r, IKXITEM_CALL(a, SetName)(a, name));
  Note(r, IKXITEM_CALL(b, SetParent)(b, a));
  Note(r, IKXITEM_CALL(a, Name)(a, &r->name));
  Note(r, IKXITEM_CALL(b, Parent)(b, &r->parent));
  Note(r, IKXITEM_CALL(a, ChildCount)(a, &r->children));
  tags = Ask(a, IKXTAGS_IID_TEXT);
  if (tags) {
    Note(r, IKXTAGS_CALL(tags, Set)(tags, IKXMODULE_TAG_CODE, "set from C"));
    Note(r, IKXTAGS_CALL(tags, Get)(tags, IKXMODULE_TAG_CODE, &r->tag));
  }
  r->itemTag = IKXITEM_CALL(a, Tag)(a, IKXMODULE_TAG_CODE);
  Note(r, IKXITEM_CALL(a, ChannelLookup)(a, channel, &r->channel));

  Note(r, XCOM_METHOD(s2, 24, IKxSceneNameObjFunc)(s2, "chanLinks", &graph));
  chans = Ask(graph, IKXCHANNELGRAPH_IID_TEXT);
  if (chans) {
    /* Both ends use the same channel index. If the channel had no other forward links, linked
       reads 1 and unlinked 0; the last AddLink leaves the link in place. */
    int32_t c = r->channel;
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_ADDLINK, IKxChannelGraphLinkFunc)(chans, a, c, b, c));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_FWDCOUNT, IKxChannelGraphCountFunc)(chans, a, c,
                                                                                       &r->linked));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_DELETELINK, IKxChannelGraphLinkFunc)(chans, a, c, b,
                                                                                        c));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_FWDCOUNT, IKxChannelGraphCountFunc)(chans, a, c,
                                                                                       &r->unlinked));
    Note(r, XCOM_METHOD(chans, IKXCHANNELGRAPH_SLOT_ADDLINK, IKxChannelGraphLinkFunc)(chans, a, c, b, c));
  } else {
    Note(r, (KxResult)0x80000004u);
  }

  r->unknownName = XCOM_METHOD(s2, 16, IKxSceneNameObjFunc)(s2, "no item has this name", &none);
  Drop(none);
  /* Reset so that the second Drop cannot release the same object again if the next call leaves its
     output unwritten. */
  none = NULL;
  r->pastEnd = XCOM_METHOD(s2, 26, IKxSceneIndexObjFunc)(s2, 1 << 20, &none);
  Drop(none);
  r->badPackage = IKXITEM_CALL(a, AddPackage)(a, "no such package");
  r->identity = IKXITEM_CALL(a, SetIdent)(a, "plugIdent");
done:
  Drop(chans);
  Drop(graph);
  Drop(tags);
  /* This gives back only the references Ask took; those in made belong to the caller through first
     and second. */
  Drop(items[0]);
  Drop(items[1]);
  Drop(s2);
  return r->failed;
}

