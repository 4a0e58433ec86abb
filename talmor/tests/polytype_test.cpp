// The polygon type registry: its ten types in order, the lookups as one
// table, the type listings and marks, the types present in a mesh, and the
// per-mesh settings record.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Reads four[0] to four[3] unconditionally, so the string must hold at least four characters.
// Keeping codes as text lets the tables below show them readably.
uint32_t Code(const char *four) {
  return POLYTYPE_CODE(four[0], four[1], four[2], four[3]);
}

TEST(PolyTypes, TheTenTypesInRegistrationOrder) {
  struct Row {
    const char *name, *code;
    uint32_t flags, changeMask;
  } rows[] = {
      {"face", "FACE", 0x3, 0x48AF},   {"subdiv", "SUBD", 0x9, 0xABB}, {"curve", "CURV", 0x4, 0xA3},
      {"bezier", "BEZR", 0xC, 0xA3},   {"spatch", "SPCH", 0x9, 0xE23}, {"text", "TEXT", 0x1, 0x127},
      {"psubdiv", "PSUB", 0x29, 0xBBB}, {"line", "LINE", 0x4, 0xA3},   {"curveFill", "CFIL", 0x1, 0x1A3},
      {"BSpline", "BSPL", 0xC, 0x8A3},
  };
  // Stops the test on a wrong count, because the loop reads ten rows and expects the tenth type to
  // end the chain.
  ASSERT_EQ(PolyTypeCount(), 10u);
  for (uint32_t i = 0; i < 10; i++) {
    SCOPED_TRACE(rows[i].name);
    PolyType *t = PolyTypeByIndex(i);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, rows[i].name);
    EXPECT_EQ(t->code, Code(rows[i].code));
    EXPECT_EQ(t->flags, rows[i].flags);
    EXPECT_EQ(t->changeMask, rows[i].changeMask);
    // The position is checked three ways: the slot the type was fetched from, the index stored in
    // its record, and the index PolyTypeIndex finds for it.
    EXPECT_EQ(t->index, i);
    EXPECT_EQ(PolyTypeIndex(t), (int32_t)i);
    EXPECT_NE(t->metaKind, nullptr);  // every built-in type has its kind
    EXPECT_NE(t->bound, nullptr);
    // The records also form a doubly linked list in the same order. Type 0 has no prev and type 9
    // has no next; for type 4, next is type 5 and prev is type 3.
    EXPECT_EQ(t->next, i < 9 ? PolyTypeByIndex(i + 1) : nullptr);
    EXPECT_EQ(t->prev, i ? PolyTypeByIndex(i - 1) : nullptr);
  }
}

TEST(PolyTypes, Lookups) {
  // Its zero-filled index field equals the index of "face", so an answer taken from that field
  // would be 0. The case below expects -1.
  PolyType stranger{};
  // Room for all ten codes and the closing 0, with one slot to spare.
  uint32_t codes[12];
  // A filter is a list of codes ended by 0, so the first holds nothing but its end. The second
  // names LINE before FACE, the reverse of registry order.
  const uint32_t empty[1] = {0}, some[3] = {Code("LINE"), Code("FACE"), 0};
  struct Case {
    const char *what;
    // Pointers, counts, codes and indices are all cast to one pointer type so that a single
    // comparison serves every row. Rows capturing by reference use the locals above, which must
    // outlive the table.
    std::function<const void *()> got;
    const void *want;
    // Only failed name lookups, null included, report the message. An unknown code or an index
    // past the end returns null silently.
    bool reported;  // "Unknown Poly Type"
  } cases[] = {
      {"a name", [] { return (const void *)PolyTypeLookup("bezier"); }, PolyTypeByIndex(3), false},
      {"\"patch\" is subdiv", [] { return (const void *)PolyTypeLookup("patch"); }, PolyTypeByIndex(1),
       false},
      {"PTCH is subdiv", [] { return (const void *)PolyTypeCodeLookup(Code("PTCH")); },
       PolyTypeByIndex(1), false},
      {"a code", [] { return (const void *)PolyTypeCodeLookup(Code("CFIL")); }, PolyTypeByIndex(8),
       false},
      {"names compare exactly", [] { return (const void *)PolyTypeLookup("Face"); }, nullptr, true},
      {"an unknown name", [] { return (const void *)PolyTypeLookup("nosuch"); }, nullptr, true},
      {"a null name", [] { return (const void *)PolyTypeLookup(nullptr); }, nullptr, true},
      {"an unknown code", [] { return (const void *)PolyTypeCodeLookup(Code("NONE")); }, nullptr,
       false},
      {"index 10", [] { return (const void *)PolyTypeByIndex(10); }, nullptr, false},
      {"the index of a record not registered",
       [&] { return (const void *)(intptr_t)PolyTypeIndex(&stranger); }, (const void *)(intptr_t)-1,
       false},
      {"the code of null", [] { return (const void *)(uintptr_t)PolyTypeGetID(nullptr); }, nullptr,
       false},
      {"a list with an empty filter counts none and writes the end",
       [&] {
         // A nonzero start value proves that the end is written: count 0 and end 0 give 0 * 1000 +
         // 0 = 0, while an untouched slot would give 99.
         codes[0] = 99;
         return (const void *)(uintptr_t)(PolyTypeList(codes, empty) * 1000 + codes[0]);
       },
       (const void *)(uintptr_t)0, false},
      {"the list of all types", [] { return (const void *)(uintptr_t)PolyTypeList(nullptr, nullptr); },
       (const void *)(uintptr_t)10, false},
      {"a filter keeps registry order",
       [&] {
         // Count, order and the closing 0 are folded into one truth value, so the row expects 1.
         uint32_t n = PolyTypeList(codes, some);
         return (const void *)(uintptr_t)(n == 2 && codes[0] == Code("FACE") &&
                                          codes[1] == Code("LINE") && codes[2] == 0);
       },
       (const void *)(uintptr_t)1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each row keeps a message reported by an earlier row from satisfying this
    // one. It must exist before c.got() runs.
    DbCapture cap(1);
    EXPECT_EQ(c.got(), c.want);
    EXPECT_EQ(cap.contains("Unknown Poly Type"), c.reported) << cap.text();
  }
}

TEST(PolyTypes, MarksClearTheHighHalfThenSetTheLowHalf) {
  // A first argument of 0 selects every type. Nothing is cleared here, so the exact 0x3 below also
  // relies on no other mark being set beforehand.
  PolyTypeMarkTypes(0, 0x3);
  for (uint32_t i = 0; i < 10; i++)
    EXPECT_EQ(PolyTypeByIndex(i)->marks, 0x3u);
  // Worked through: 0x3 without 1 is 0x2, and with 4 added it is 0x6.
  PolyTypeMarkType(PolyTypeByIndex(2), 0x00010004);  // clear 1, set 4
  EXPECT_EQ(PolyTypeByIndex(2)->marks, 0x6u);
  // The low half of the first argument names marks a type must have. Type 2 goes from 0x6 to 0x4,
  // while type 3 lacks 4 and keeps 0x3.
  PolyTypeMarkTypes(0x0004, 0x00020000);  // only types with 4: clear 2
  EXPECT_EQ(PolyTypeByIndex(2)->marks, 0x4u);
  EXPECT_EQ(PolyTypeByIndex(3)->marks, 0x3u);
  // The high half of the first argument names marks a type must not have. Type 2 has 4 and is
  // skipped; type 3 becomes 0x3 + 0x8 = 0xB.
  PolyTypeMarkTypes(0x00040000, 0x8);  // only types without 4: set 8
  EXPECT_EQ(PolyTypeByIndex(2)->marks, 0x4u);
  EXPECT_EQ(PolyTypeByIndex(3)->marks, 0xBu);
  PolyTypeMarkTypes(0, 0x00010000);  // clears mark 1 everywhere
  for (uint32_t i = 0; i < 10; i++)
    EXPECT_EQ(PolyTypeByIndex(i)->marks & 1u, 0u);
  // Marks live on the shared registry records, not on a mesh, so all sixteen are cleared to leave
  // nothing behind for other tests.
  PolyTypeMarkTypes(0, 0xFFFF0000);
}

TEST(PolyTypes, TheTypesOfAMeshInRegistryOrder) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 4);
  MeshNewPolygon(m, PolyTypeLookup("line"), 2, v.data(), 0);
  MeshNewPolygon(m, PolyTypeLookup("curve"), 3, v.data(), 0);
  Polygon *hidden = MeshNewPolygon(m, PolyTypeLookup("text"), 3, v.data() + 1, 0);
  // This is the mesh's only text polygon, so hiding it removes the whole type from the list.
  hidden->hdr.marks |= 0x8000;
  MeshNewPolygon(m, Face(), 3, v.data() + 1, 0);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  Ord *list = PolyTypeVisibleList(m);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < list->count; i++)
    names.push_back(((PolyType *)list->elements[i])->name);
  // The polygons were made as line, curve, text, face, so this order comes from the registry
  // indices 0, 2 and 7.
  EXPECT_EQ(names, (std::vector<std::string>{"face", "curve", "line"}));  // the hidden text left out
  // Rebuilt on a change of 0x100; the records' flags are not written.
  uint32_t flags = Face()->flags;
  MeshChangeEvent(m, MESH_CHG_POLYTYPE);
  // The rebuilt list is returned at the same address as before.
  EXPECT_EQ(PolyTypeVisibleList(m), list);
  EXPECT_EQ(Face()->flags, flags);
  // Each listed type's kind is validated for the mesh; the hidden type's is not.
  PolyTypeValidate(m);
  EXPECT_EQ(MeshMetaTestValid((MeshMeta *)Face()->metaKind, m), 1);
  EXPECT_EQ(MeshMetaTestValid((MeshMeta *)PolyTypeLookup("line")->metaKind, m), 1);
  EXPECT_EQ(MeshMetaTestValid((MeshMeta *)PolyTypeLookup("text")->metaKind, m), 0);
  MeshDestroy(m);
}

// A polygon deleted in an open batch gives the list no type while the mesh is unlocked; while
// it is locked (an instance reads it) deleted polygons count as the walks of a locked mesh
// count them.
TEST(PolyTypes, TheTypesOfAMeshLeaveOutDeletedPolygonsUnlessItIsLocked) {
  MeshUndoSuspend quiet;
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 4);
  MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *curve = MeshNewPolygon(m, PolyTypeLookup("curve"), 3, v.data() + 1, 0);
  MeshNewPolygon(m, PolyTypeLookup("line"), 2, v.data() + 2, 0);
  // Sends the change event before each fetch, so every call reflects the current deletions and
  // lock count. A null list reads as no names.
  auto names = [m] {
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_NOW);
    Ord *list = PolyTypeVisibleList(m);
    std::vector<std::string> out;
    for (uint32_t i = 0; list && i < list->count; i++)
      out.push_back(((PolyType *)list->elements[i])->name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"face", "curve", "line"}));
  MeshBatchBegin(m);
  MeshFreePolygon(m, curve);
  EXPECT_EQ(names(), (std::vector<std::string>{"face", "line"}));
  // Raised by hand to stand for a reader. The deleted curve is listed again, so within the batch
  // its record can still be walked.
  m->lockCount++;
  EXPECT_EQ(names(), (std::vector<std::string>{"face", "curve", "line"}));
  // Lowered before the batch ends, so the last check sees an unlocked mesh with the curve gone.
  m->lockCount--;
  MeshBatchEnd(m);
  EXPECT_EQ(names(), (std::vector<std::string>{"face", "line"}));
  MeshDestroy(m);
}

TEST(PolyTypes, SettingsLiveOnTheRootAndStartFromTheDefaults) {
  Mesh *base = MeshCreate();
  Mesh *inst = MeshInstCreate(base, 0);
  // Asked through the instance first, so the base must then return the very same record.
  PolyTypeLevels *l = PolyTypeGetLevels(inst);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l, PolyTypeGetLevels(base));
  EXPECT_EQ(l->faceSmoothing, 0);
  // Angles are stored in radians: 6 degrees is about 0.10472 and 5 degrees about 0.08727.
  EXPECT_FLOAT_EQ(l->curvAngle, (float)(6 * M_PI / 180));
  EXPECT_FLOAT_EQ(l->curvRenderAngle, (float)(5 * M_PI / 180));
  EXPECT_FLOAT_EQ(l->bezrAngle, (float)(6 * M_PI / 180));
  EXPECT_FLOAT_EQ(l->bezrRenderAngle, (float)(5 * M_PI / 180));
  // Levels are compared with each other rather than with numbers, so only their agreement is fixed
  // here.
  EXPECT_EQ(l->psubCurrentLevel, l->psubLevel);
  EXPECT_EQ(l->psubRenderLevel, l->psubLevel);
  EXPECT_EQ(l->subdRenderLevel, l->subdLevel);
  EXPECT_EQ(l->psubBoundRule, 1);
  EXPECT_EQ(l->psubNormCache, 1);
  EXPECT_EQ(l->psubUVBoundRule, 1);
  // Set first: a zero-filled record takes the copy, and never the defaults.
  Mesh *other = MeshCreate();
  PolyTypeLevels given{};
  given.subdLevel = 5;
  // Must come before any PolyTypeGetLevels on this mesh, since a first get supplies the defaults.
  // The zero bound rule below, 1 by default, shows that none were mixed in.
  PolyTypeLevels *o = PolyTypeSetLevels(other, &given);
  EXPECT_EQ(o, PolyTypeGetLevels(other));
  EXPECT_EQ(o->subdLevel, 5);
  EXPECT_EQ(o->psubBoundRule, 0);
  EXPECT_EQ(o->curvAngle, 0.0f);
  MeshDestroy(other);
  MeshDestroy(base);
}

TEST(PolyTypes, AnotherStartRegistersNothing) {
  // Starts are counted: this one succeeds without adding types, and the shutdown below balances
  // it.
  EXPECT_EQ(PolyTypeStartup(), 1);
  EXPECT_EQ(PolyTypeCount(), 10u);
  EXPECT_EQ(PolyTypeShutdown(), 1);  // the unit's own start remains
  Mesh *m = MeshCreate();
  EXPECT_NE(PolyTypeGetLevels(m), nullptr);  // the slot is still there
  MeshDestroy(m);
}

}  // namespace
