/*
** The module object of a saver test module with one saver server: include
** it at the end of the module, after staticobj.h, with SAVER_SERVER the
** server's name, gEntries its tags, Verify and SaveFile its saver methods,
** and E_RANGE, E_UNKNOWN and EXPORT defined.
*/
#ifndef TESTMODULES_SAVERMODULE_H
#define TESTMODULES_SAVERMODULE_H

static int32_t TagCount(XObject self) {
  (void)self;
  return (int32_t)(sizeof gEntries / sizeof gEntries[0]);
}

static KxResult TagEntry(XObject self, int32_t index, HostTagEntry *out) {
  if (index < 0 || index >= TagCount(self))
    return E_RANGE;
  *out = gEntries[index];
  return 0;
}

static XCOMMethod gSaverMethods[] = {BASE, (XCOMMethod)Verify, (XCOMMethod)SaveFile};
static XCOMMethod gTagMethods[] = {BASE, (XCOMMethod)TagCount, (XCOMMethod)TagEntry};

static Obj gSaverObj = {.pairs = {{gSaverMethods, &gSaverObj}, {gTagMethods, &gSaverObj}},
                        .iids = {&kSaver, &kTagList},
                        .count = 2};
static Obj gTags = {.pairs = {{gTagMethods, &gTags}}, .iids = {&kTagList}, .count = 1};

/* Hands out one more reference to the object's first interface for the server. */
static KxResult Hand(Obj *o, const char *server, XObject *out) {
  *out = NULL;
  if (!server || strcmp(server, SAVER_SERVER) != 0)
    return E_UNKNOWN;
  AddRef(&o->pairs[0]);
  *out = &o->pairs[0];
  return 0;
}

static KxResult ModuleInstance(XObject self, const char *server, const char *guidText, XObject *out) {
  (void)self, (void)guidText;
  return Hand(&gSaverObj, server, out);
}

static KxResult ModuleTags(XObject self, const char *server, const GUID *cls, XObject *out) {
  (void)self, (void)cls;
  return Hand(&gTags, server, out);
}

static XCOMMethod gModuleMethods[] = {BASE, (XCOMMethod)ModuleInstance, (XCOMMethod)ModuleTags};

static Obj gModule = {.pairs = {{gModuleMethods, &gModule}, {gTagMethods, &gModule}},
                      .iids = {&kModule2, &kTagList},
                      .count = 2};

EXPORT XObject _IKxModule_Create(void) {
  AddRef(&gModule.pairs[0]);
  return &gModule.pairs[0];
}

#endif
