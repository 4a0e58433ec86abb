/*
** Sample vectors and packets (unit svec).
**
** Every value the renderer carries for one shading sample lives in a packet:
** a named, fixed-size record of a category ("sample" is the renderer's).  A
** packet is defined once (a server of the class "vectorPacket", tagged
** "vpacket.category" with the categories it belongs to) and gets an index
** in a category the first time it is looked up there; indices never change
** until SVecShutdown.  A plain packet holds data; an object packet holds one
** interface pointer.
**
** A vector type ("vectorType" object) lays an ordered selection of packets
** of one category out at fixed byte offsets, each marked written (1), read
** (2) or both; a sample vector (GV) is one block per level holding every
** packet of its type (typed), or one storage per packet made on first use
** (untyped).  Levels form a stack (push and pop, a new level starting as a
** copy of the one below) or a list of independent elements.
**
** Layout.  A packet's offset in a type is the type's size when it is first
** added, rounded up to a multiple of 8, so that doubles and pointers inside
** packets lie on their natural boundaries; the type's size is the end of its
** last packet (a packet of size 0, an object packet, takes 8 bytes).
** Offsets never change.  A sample vector keeps its type's size at
** creation: packets added to the type later are not part of it (the checked
** accessors answer null for them).
**
** Threads.  One unit lock guards category and packet-record creation,
** every add to a vector type, the type pool and the first build of the
** render sample vector type.  It is taken before the plug-in host's and
** the object model's locks (svec calls them while holding it); nothing
** they call back under their own locks takes it.  Lookups by name or index, type queries and every sample-vector
** operation take no lock: records are published complete and offset tables
** that a grown category replaces stay readable until SVecShutdown.  A
** sample vector belongs to one thread at a time.
**
** Calls that allocate or call packet callbacks may raise (checkpoints); the
** calling thread must own a checkpoint block.
*/
#ifndef TALMOR_SVEC_H
#define TALMOR_SVEC_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

/* Result codes of the unit's objects. */
#define SVEC_E_RANGE ((KxResult)0x80000015u) /* index or level out of range */

/* Access flags of a packet in a vector type. */
#define VTYPE_WRITE 1 /* the type's owner sets the packet ("set") */
#define VTYPE_READ  2 /* the type's owner reads it ("get") */
#define VTYPE_EXTRA 4 /* kept only while the latest add passes it */

/* Access modes of GVPacket (bits). */
#define GV_WRITE     1 /* the caller will change the packet at the current level */
#define GV_READ      2
#define GV_IFPRESENT 4 /* untyped: null when the packet has no storage yet */

/* Interface identifiers. */
#define VPACKET_IID_TEXT      "DDD79825-3E2F-4A6B-A27A-B0B2C6FB811C" /* "vectorPacket" */
#define VPACKET1_IID_TEXT     "F74C2B0E-4BC5-4E76-8F7D-1D64DA86FD28" /* "vectorPacket1" */
#define VTYPE_IID_TEXT        "791B288F-DD69-11D7-857A-000A9593D716" /* "vectorType" objects */
#define VPACKETSVC_IID_TEXT   "2B8D8867-4EFC-4A1D-8F6A-B5F103A90A9B" /* packet service of "global" */
#define GVSTACK_IID_TEXT      "7915D133-4272-498B-A691-C98118F40FD5" /* "vec.stack" */
#define GVLIST_IID_TEXT       "F091C272-C770-42C3-B314-62EE90D34C57" /* "vec.list" */
#define PACKETEFFECT_IID_TEXT "7e8a37ce-618b-4ae4-a429-01317ac40eb0" /* "packetEffect" */
#define TXTREFFECT_IID_TEXT   "CA13032E-3855-4744-B77A-59530EC3E260" /* "textureEffect" */

/* The server tag that lists a packet's categories (white-space separated). */
#define VPACKET_CATEGORY_TAG "vpacket.category"

typedef struct VPacket VPacket;     /* a packet definition (opaque) */
typedef struct GV GV;               /* a sample vector (opaque) */

/*
** The descriptor table of a packet: 16 slots its author fills; a null table
** or slot selects the default named.  Callbacks that answer int report
** success as non-zero.  Slots 4 to 6 and 13 to 15 are not used.
*/
typedef int32_t (*VPacketInitFunc)(void *data);                  /* none: nothing, success */
typedef void (*VPacketResetFunc)(void *data);                    /* none: zero bytes */
typedef int32_t (*VPacketCopyFunc)(void *dest, const void *src); /* none: byte copy */
typedef void (*VPacketFreeFunc)(void *data);                     /* none: nothing */
/* dest = mix of a (below) and b (above) by weight (0 gives a) under mode;
** dest may be a.  A blend may change a and b (the colour rule of
** "sample.parms"). */
typedef void (*VPacketBlendFunc)(void *dest, void *a, void *b, float weight, int32_t mode);
typedef void (*VPacketInvertFunc)(void *data);
typedef int32_t (*VPacketFieldCountFunc)(void);
typedef int32_t (*VPacketFieldNameFunc)(int32_t field, const char **name);
typedef int32_t (*VPacketFieldTypeFunc)(int32_t field, uint32_t *isDouble, uint32_t *count,
                                        const char **typeName, const char **componentNames);
typedef int32_t (*VPacketFieldAddressFunc)(int32_t field, void *data, void **address);

typedef struct VPacketDesc {
  VPacketInitFunc init;                 /* 0 */
  VPacketResetFunc reset;               /* 1 */
  VPacketCopyFunc copy;                 /* 2 */
  VPacketFreeFunc free;                 /* 3 */
  void (*unused4)(void), (*unused5)(void), (*unused6)(void);
  VPacketBlendFunc blend;               /* 7 */
  VPacketInvertFunc invert;             /* 8 */
  VPacketFieldCountFunc fieldCount;     /* 9 */
  VPacketFieldNameFunc fieldName;       /* 10 */
  VPacketFieldTypeFunc fieldType;       /* 11 */
  VPacketFieldAddressFunc fieldAddress; /* 12 */
  void (*unused13)(void), (*unused14)(void), (*unused15)(void);
} VPacketDesc;

/* The instance data of an object packet's shared object, when a function. */
typedef void *(*VPacketDataFunc)(void);
/* Gives back an instance of a data function that no object was made over. */
typedef void (*VPacketDataFreeFunc)(void *data);

/*
** The packet interface ("vectorPacket"), slots after the three standard
** ones.  Codes are 0 on success.
*/
#define VPACKET_SLOT_SIZE      3  /* int32_t (self): byte size */
#define VPACKET_SLOT_OBJECT    4  /* const GUID *(self): object interface, null when plain */
#define VPACKET_SLOT_INIT      5  /* KxResult (self, void *data) */
#define VPACKET_SLOT_RESET     6  /* KxResult (self, void *data) */
#define VPACKET_SLOT_COPY      7  /* KxResult (self, void *dest, const void *src) */
#define VPACKET_SLOT_CLEANUP   8  /* KxResult (self, void *data) */
#define VPACKET_SLOT_BLEND     9  /* KxResult (self, void *dest, void *a, void *b, float, int32_t mode) */
#define VPACKET_SLOT_INVERT    10 /* KxResult (self, void *data) */
#define VPACKET_SLOT_FIELDS    11 /* int32_t (self): described fields */
#define VPACKET_SLOT_FIELDNAME 12 /* KxResult (self, int32_t, const char **) */
#define VPACKET_SLOT_FIELDTYPE 13 /* KxResult (self, int32_t, uint32_t *, uint32_t *, const char **, const char **) */
#define VPACKET_SLOT_FIELDADDR 14 /* KxResult (self, int32_t, void *data, void **) */
/* The older interface ("vectorPacket1") has slots 3 to 8 as above, blend in 12, invert in 13. */
#define VPACKET1_SLOT_BLEND    12
#define VPACKET1_SLOT_INVERT   13

typedef int32_t (*VPacketSizeMethod)(XObject self);
typedef const GUID *(*VPacketObjectMethod)(XObject self);
typedef KxResult (*VPacketDataMethod)(XObject self, void *data);
typedef KxResult (*VPacketCopyMethod)(XObject self, void *dest, const void *src);
typedef KxResult (*VPacketBlendMethod)(XObject self, void *dest, void *a, void *b, float weight,
                                       int32_t mode);
typedef int32_t (*VPacketFieldsMethod)(XObject self);
typedef KxResult (*VPacketFieldNameMethod)(XObject self, int32_t field, const char **name);
typedef KxResult (*VPacketFieldTypeMethod)(XObject self, int32_t field, uint32_t *isDouble,
                                           uint32_t *count, const char **typeName,
                                           const char **componentNames);
typedef KxResult (*VPacketFieldAddrMethod)(XObject self, int32_t field, void *data, void **address);

/*
** The "vectorType" interface, slots after the three standard ones.
**   3 const char *(self): the category
**   4 uint32_t (self, int32_t index): the packet's flags, 0 when absent
**   5 int32_t (self, uint32_t flags): entries of the read list (2), the
**     written list (1) or all (0, 3)
**   6 int32_t (self, uint32_t flags, int32_t position, uint32_t *flags out):
**     the packet index at that position of the list slot 5 selects; 0 and
**     the failed check "VType out of range" out of range
*/
#define VTYPE_SLOT_CATEGORY 3
#define VTYPE_SLOT_TEST     4
#define VTYPE_SLOT_COUNT    5
#define VTYPE_SLOT_BYINDEX  6
typedef const char *(*VTypeCategoryMethod)(XObject self);
typedef uint32_t (*VTypeTestMethod)(XObject self, int32_t index);
typedef int32_t (*VTypeCountMethod)(XObject self, uint32_t flags);
typedef int32_t (*VTypeByIndexMethod)(XObject self, uint32_t flags, int32_t position,
                                      uint32_t *flagsOut);

/*
** The packet service of "global" (VPACKETSVC_IID_TEXT):
**   3 reserved: 0x80000001
**   4 KxResult (self, const char *category, const char *name, int32_t *index):
**     0, 0x80000017 when no such packet exists, or the code raised
**   5 KxResult (self, const char *category, int32_t index, const char **name):
**     0x80000015 unless 0 <= index < the category's packet count
**   6 void *(self, XObject vector, int32_t index): the checked fast address
**     of the packet in the vector behind a "vec.stack"/"vec.list" object
**   7 KxResult (self, const char *category, XObject *type): a new type
**   8 KxResult (self, XObject type, const char *name, uint32_t flags)
*/
#define VPACKETSVC_SLOT_LOOKUP   4
#define VPACKETSVC_SLOT_NAME     5
#define VPACKETSVC_SLOT_ADDRESS  6
#define VPACKETSVC_SLOT_ALLOCATE 7
#define VPACKETSVC_SLOT_ADD      8
typedef KxResult (*VPacketSvcLookupMethod)(XObject self, const char *category, const char *name,
                                           int32_t *index);
typedef KxResult (*VPacketSvcNameMethod)(XObject self, const char *category, int32_t index,
                                         const char **name);
typedef void *(*VPacketSvcAddressMethod)(XObject self, XObject vector, int32_t index);
typedef KxResult (*VPacketSvcAllocateMethod)(XObject self, const char *category, XObject *type);
typedef KxResult (*VPacketSvcAddMethod)(XObject self, XObject type, const char *name,
                                        uint32_t flags);

/*
** The "vec.stack" and "vec.list" interfaces; both objects also answer the
** "vectorType" interface with their vector's type.  Slots 3 to 6 are alike:
**   3 void *(self, int32_t index): GVPacket mode 6
**   4 KxResult (self, int32_t index, void **out): mode 2; 0x80000017 when null
**   5 KxResult (self, int32_t index, void **out): mode 3; 0x80000017 when null
**   6 KxResult (self, int32_t index, void *value): GVSetPacket
** "vec.stack": 7 KxResult (self) push; 8 KxResult (self) pop, 0x80000015 at level 0.
** "vec.list": 7 KxResult (self, uint32_t *number) append; 8 uint32_t (self)
** current; 9 KxResult (self, uint32_t number) set current, 0x80000015 when
** not below the count; 10 uint32_t (self) count; 11 KxResult (self) clear.
** An untyped index outside the vector's packets gives null, 0x80000017 or
** 0x80000015 (slot 6).
*/
#define GVOBJ_SLOT_PACKET   3
#define GVOBJ_SLOT_READ     4
#define GVOBJ_SLOT_WRITE    5
#define GVOBJ_SLOT_SET      6
#define GVSTACK_SLOT_PUSH   7
#define GVSTACK_SLOT_POP    8
#define GVLIST_SLOT_APPEND  7
#define GVLIST_SLOT_CURRENT 8
#define GVLIST_SLOT_SETCUR  9
#define GVLIST_SLOT_COUNT   10
#define GVLIST_SLOT_CLEAR   11
typedef void *(*GVObjPacketMethod)(XObject self, int32_t index);
typedef KxResult (*GVObjAccessMethod)(XObject self, int32_t index, void **out);
typedef KxResult (*GVObjSetMethod)(XObject self, int32_t index, void *value);
typedef KxResult (*GVObjVoidMethod)(XObject self);
typedef KxResult (*GVListAppendMethod)(XObject self, uint32_t *number);
typedef uint32_t (*GVListQueryMethod)(XObject self);
typedef KxResult (*GVListSetMethod)(XObject self, uint32_t number);

/* ---- Texture effects: types ---------------------------------------------------------
**
** A texture effect names what a texture layer writes into a sample or reads
** out of it ("diffColor", "bump", "fullShade", "slope", ...).  Each is a
** server of the class "textureEffect" named by the effect, tagged
** "textureFX.category" with its categories joined by ";"; its instances are
** "textureEffect" objects that tell the value's type and read or write the
** value in a sample vector, and that answer the "vectorType" interface with
** the packets the effect touches.  A value is passed as four floats: one
** float, a triple, or (the "RGBA" effect's get) a colour and alpha.
*/

/* Type codes: the low four bits give the value's kind; then flags. */
#define TXFX_KIND_MASK 0x0Fu
#define TXFX_KIND_SCALAR 0x0u  /* one float */
#define TXFX_KIND_TRIPLE 0x1u  /* three floats */
#define TXFX_LISTED      0x10u /* with TXFX_WRITABLE: the read-write lists; alone on a
                                  scalar: the input list */
#define TXFX_WRITABLE    0x20u
#define TXFX_FLAG_40     0x40u /* read by the layer evaluation */
#define TXFX_FLAG_80     0x80u
/* A scalar effect: no bit outside 0xF0. */
#define TXFX_IS_SCALAR(code) (((code) & ~0xF0u) == 0)

/* The server tag of an effect's categories. */
#define TXFX_CATEGORY_TAG "textureFX.category"
/* The first entry of a list that offers every effect. */
#define TXFX_ALL "(all)"

/*
** The accessor table of a built-in effect.  get fills value (one float or
** three, four for "RGBA"), set stores it; item is the layer's item, which
** no built-in accessor reads.  Both answer non-zero on success; a null set
** makes the effect read-only.
*/
typedef uint32_t (*TextureEffectTypeFunc)(void);
typedef const char *(*TextureEffectTypeNameFunc)(void);
typedef int32_t (*TextureEffectGetFunc)(GV *vector, float *value, void *item);
typedef int32_t (*TextureEffectSetFunc)(GV *vector, const float *value, void *item);
typedef struct TextureEffectAccessors {
  TextureEffectTypeFunc type;         /* 0 the type code */
  TextureEffectTypeNameFunc typeName; /* 1 "float", "percent", "distance" or "angle" */
  TextureEffectGetFunc get;           /* 2 */
  TextureEffectSetFunc set;           /* 3 null: read-only */
} TextureEffectAccessors;

/*
** The "textureEffect" interface (TXTREFFECT_IID_TEXT), slots after the
** three standard ones.  Get and Set answer 0, 0x80000000 when the effect
** reports failure (also Set on a read-only effect), or the code raised.
*/
#define TXFX_SLOT_TYPE     3 /* uint32_t (self) */
#define TXFX_SLOT_TYPENAME 4 /* const char *(self) */
#define TXFX_SLOT_GET      5 /* KxResult (self, GV *, float value[4], void *item) */
#define TXFX_SLOT_SET      6 /* KxResult (self, GV *, const float value[4], void *item) */
typedef uint32_t (*TextureEffectTypeMethod)(XObject self);
typedef const char *(*TextureEffectTypeNameMethod)(XObject self);
typedef KxResult (*TextureEffectGetMethod)(XObject self, GV *vector, float *value, void *item);
typedef KxResult (*TextureEffectSetMethod)(XObject self, GV *vector, const float *value,
                                           void *item);

/*
** The "packetEffect" interface (PACKETEFFECT_IID_TEXT), which plug-in
** servers of that class offer: effects whose values live in a packet of
** the plug-in's own ("sample" category) and which the plug-in reads and
** writes.  The server's tag "textureFX.category" gives their category.
**   3 KxResult (self, const char **packet): the packet all its effects use
**   4 int32_t (self): the number of effects
**   5 KxResult (self, int32_t index, const char **name, const char **typeName,
**     uint32_t *type)
**   6 int32_t (self, int32_t index, void *packet, float value[4], void *item)
**   7 int32_t (self, int32_t index, void *packet, const float value[4], void *item)
** Get and Set answer non-zero on success.  Names are copied when read.
*/
#define PKFX_SLOT_PACKET  3
#define PKFX_SLOT_COUNT   4
#define PKFX_SLOT_BYINDEX 5
#define PKFX_SLOT_GET     6
#define PKFX_SLOT_SET     7
typedef KxResult (*PacketEffectPacketMethod)(XObject self, const char **packet);
typedef int32_t (*PacketEffectCountMethod)(XObject self);
typedef KxResult (*PacketEffectByIndexMethod)(XObject self, int32_t index, const char **name,
                                              const char **typeName, uint32_t *type);
typedef int32_t (*PacketEffectGetMethod)(XObject self, int32_t index, void *packet, float *value,
                                         void *item);
typedef int32_t (*PacketEffectSetMethod)(XObject self, int32_t index, void *packet,
                                         const float *value, void *item);

/* The pair of "textureEffect" methods handed to every packet effect. */
typedef struct PacketEffectAccessors {
  TextureEffectGetMethod get;
  TextureEffectSetMethod set;
} PacketEffectAccessors;

typedef struct Server Server;
typedef struct Ord Ord;

TALMOR_BEGIN_DECLS

/* ---- Start-up ---------------------------------------------------------------- */

/*
** SVecStartup: () 1 on success (every later call only counts); 0 when the
** first start failed, everything it did undone and the count lowered, so a
** later call starts afresh.  The first start starts the plug-in host, the
** thread layer and the log, registers the unit's interfaces and object
** types, defines the 41 standard "sample" packets (svpacket.h) and looks up
** their indices (0 to 40).  Packets of other units are defined and looked
** up in their own start-up, before the first RenderSampleVType.
** SVecShutdown: counts down; the last call releases every type, packet
** record, category and pool block the unit made, then stops the services.
*/
TALMOR_API int32_t SVecStartup(void);
TALMOR_API void SVecShutdown(void);
/*
** SVecOnLastStop: (action) has action run first in the unit's last stop of
** this life, newest first, while its types are still valid: for a unit that
** keeps types across calls and may outlive the life they were made in.  1,
** also when the action is already registered for this life; 0 when the
** unit is not started, the action is null or eight actions are registered.
*/
typedef void (*SVecStopAction)(void);
TALMOR_API int32_t SVecOnLastStop(SVecStopAction action);

/* ---- Packets -----------------------------------------------------------------
** Category and packet names are NUL-terminated; an index is a signed 32-bit
** number, -1 meaning none.
*/

/*
** VPacketDefine: registers the built-in "vectorPacket" server name (names
** copied) tagged with the categories and remembers the definition as the
** last defined packet.  desc (kept by reference) may be null; size 0 marks
** an object packet (VPacketSetObject).  Failures raise.
** VPacketSetObject: makes the last defined packet an object packet holding
** an interface iid (copied) of objects of the type objectType (a name kept
** by reference), made over dataFn() or, without it, over the address of
** the definition's shared-object field.  Records packet name -> type name
** unless the name has one; returns the name recorded.
** VPacketSetObjectFree: the release of the last defined object packet's
** dataFn instances.  The object type owns an instance once the object is
** made over it; when making the object fails, freeFn(instance) gives it
** back.  Null (the default) releases nothing.  Raises as VPacketSetObject.
*/
TALMOR_API void VPacketDefine(const char *category, const char *name, const VPacketDesc *desc,
                              int32_t size);
TALMOR_API const char *VPacketSetObject(const GUID *iid, const char *objectType,
                                        VPacketDataFunc dataFn);
TALMOR_API void VPacketSetObjectFree(VPacketDataFreeFunc freeFn);

/*
** VPacketOffset: the packet's index in the category, making it at the
** first lookup; -1 (logged "Could not lookup packet: %s !" to the
** "sampleVector" log when no server has the name, "Packet server has wrong
** category: %s !" when it has no category tag, silently when its tag lists
** other categories).
** VPacketItemOffset: the same for an item packet: a non-zero key matches
** only a record made for that key, and a new one (new index) is made for a
** new key; key 0 matches the first record of the name.
** VPacketName: the name of an index (null out of range).
** VPacketSize: byte size (8 for an object packet), -1 out of range.
** VPacketSubID: the object type name of an object packet, null otherwise.
** VPacketInterface: the packet interface (no reference added), or null.
** VPacketDefCount: the number of packets the category has indexed.
*/
TALMOR_API int32_t VPacketOffset(const char *category, const char *name);
TALMOR_API int32_t VPacketItemOffset(const char *category, const char *name, uint64_t itemKey);
TALMOR_API const char *VPacketName(const char *category, int32_t index);
TALMOR_API int32_t VPacketSize(const char *category, int32_t index);
TALMOR_API const char *VPacketSubID(const char *category, int32_t index);
TALMOR_API XObject VPacketInterface(const char *category, int32_t index);
TALMOR_API int32_t VPacketDefCount(const char *category);

/*
** PacketCopyOrBytes: copies src into dest through the packet interface's
** copy; when that answers 0x80000001 (not implemented), copies the bytes the
** interface's size reports and answers 0; any other code as it came.
*/
TALMOR_API KxResult PacketCopyOrBytes(XObject packet, void *dest, const void *src);

/* ---- Vector types --------------------------------------------------------------
** Every type argument is a "vectorType" interface pointer.  Adds take the
** unit lock; a failed add leaves the type as it was.
*/

/*
** VTypeSubAllocate: a new empty type of the category (one reference), made
** as a part of master when given; null when a failure cannot be passed on.
** VTypeAllocate: the same without a master.
*/
TALMOR_API XObject VTypeSubAllocate(const char *category, XObject master);
TALMOR_API XObject VTypeAllocate(const char *category);

/*
** VTypeAddPacket: adds the packet with flags, or merges the flags into its
** entry (new flags = old | (flags & 3), bit 4 as flags has it); 1, or 0
** when the category has no such packet.  VTypeAddItemPacket: the same for
** the item packet of the key.  VTypeAddCategoryPackets: adds every packet
** the category has indexed, in index order, with flags 3; how many it
** tried.
*/
TALMOR_API int32_t VTypeAddPacket(XObject type, const char *name, uint32_t flags);
TALMOR_API int32_t VTypeAddItemPacket(XObject type, const char *name, uint64_t itemKey,
                                      uint32_t flags);
TALMOR_API int32_t VTypeAddCategoryPackets(XObject type);

/*
** VTypeCopy: a new type holding the same packets with the same flags and
** offsets.  VTypeMerge: adds every packet of other with its flags.
** VTypeMergeByFlags: adds other's read list (flags 2), written list (1) or
** all (else) with their flags; with exchange, flags 2 or 3 adds the read
** list as (flags & ~2) | 1 and flags 1 the written list as (flags & ~1) | 2.
** Both types are of one category.
*/
TALMOR_API XObject VTypeCopy(XObject type);
TALMOR_API void VTypeMerge(XObject type, XObject other);
TALMOR_API void VTypeMergeByFlags(XObject type, XObject other, uint32_t flags, int32_t exchange);

/*
** VTypeIntersect: the OR over type's packets of (flags & other's flags);
** with exchange type's flags map 1 -> 6, 2 -> 1, 3 -> 7 first.
** VTypeIntersectFast: the same, stopping at the first non-zero term.
** VTypeOverwrite: 1 when other writes every packet type writes.
*/
TALMOR_API uint32_t VTypeIntersect(XObject type, XObject other, int32_t exchange);
TALMOR_API uint32_t VTypeIntersectFast(XObject type, XObject other, int32_t exchange);
TALMOR_API int32_t VTypeOverwrite(XObject type, XObject other);

/* VTypeClear: removes every packet; size 0. */
TALMOR_API void VTypeClear(XObject type);

/*
** VTypeTestName: the flags of the ordinary (key 0) entry of that name, 0
** when absent; ...Set answers them & 1, ...Get them & 2.
** VTypePacketOffset: the byte offset of the packet index, -1 when absent
** or out of range.  VTypePacketSubID: its object type name, or null.
** VTypeSize: total bytes (end of the last packet).  VTypeCount: entries.
*/
TALMOR_API uint32_t VTypeTestName(XObject type, const char *name);
TALMOR_API uint32_t VTypeTestNameSet(XObject type, const char *name);
TALMOR_API uint32_t VTypeTestNameGet(XObject type, const char *name);
TALMOR_API int32_t VTypePacketOffset(XObject type, int32_t index);
TALMOR_API const char *VTypePacketSubID(XObject type, int32_t index);
TALMOR_API int32_t VTypeSize(XObject type);
TALMOR_API int32_t VTypeCount(XObject type);

/* VTypeDump: logs "VTypeDump()... " and ">name: get=%d, set=%d " per packet. */
TALMOR_API void VTypeDump(XObject type);

/*
** Counters: VTypeAddPacketCountEnable stores the switch and zeroes both;
** while it is on VTypeAllocateCount counts VTypeSubAllocate calls and
** VTypeAddPacketCount every add of a packet (new or merged).
*/
TALMOR_API void VTypeAddPacketCountEnable(int32_t on);
TALMOR_API int32_t VTypeAllocateCount(void);
TALMOR_API int32_t VTypeAddPacketCount(void);

/* ---- Sample vectors ------------------------------------------------------------ */

/*
** GVCreate: a sample vector of the category; with a type (a reference is
** added) one level of the type's size, zero-filled, without init; without,
** one storage per packet the category has indexed now, made on first use.
** list non-zero: list form.  Null when allocation fails.
** GVDestroy: cleans up every initialised level of every packet (objects
** released, plain packets' free called) and frees the vector.
*/
TALMOR_API GV *GVCreate(const char *category, XObject type, int32_t list);
TALMOR_API void GVDestroy(GV *vector);

/*
** GVLevelBytes: the bytes of one level of a vector of type as GVCreate
** makes it now (the type's size rounded up to 8); 0 without a type.
** GVCreateOver: GVCreate of a typed vector whose first level is the
** caller's block level, levelBytes long, zero-filled and 8-aligned: the
** caller keeps the block until GVDestroy and frees it after.  A vector
** that grows past one level copies its levels to a block of its own and
** leaves level alone.  Null without a block or a type, when levelBytes is
** short of GVLevelBytes(type), or when allocation fails.
*/
TALMOR_API size_t GVLevelBytes(XObject type);
TALMOR_API GV *GVCreateOver(const char *category, XObject type, int32_t list, void *level,
                            size_t levelBytes);

/*
** GVPacket: the packet at the current level (the stored object for an
** object packet), copying levels up to it in stack form and initialising
** new levels; null for an index the vector does not hold, for a packet
** that ends beyond the vector's block, and for mode GV_IFPRESENT on an
** untyped packet without storage.  Failures of allocation or of init and
** copy callbacks are passed to the caller's frame (null without one).  An
** address is valid until the next growing access or GVPush.
** GVPacketFast: the cursor address of the packet, no checks, no growth.
** GVTypePacketFast: the same for a typed vector (block cursor + offset).
** GVTypePacketPairFast: GVTypePacketFast of first and of second, in that
** order, from one call.
** GVPacketBlock: the block cursor of a typed vector, null when untyped.
*/
typedef struct GVPacketPair {
  void *first;
  void *second;
} GVPacketPair;
TALMOR_API void *GVPacket(GV *vector, int32_t index, uint32_t mode);
TALMOR_API void *GVPacketFast(GV *vector, int32_t index);
TALMOR_API void *GVTypePacketFast(GV *vector, int32_t index);
TALMOR_API GVPacketPair GVTypePacketPairFast(GV *vector, int32_t first, int32_t second);
TALMOR_API void *GVPacketBlock(GV *vector);

/*
** GVStorePackets: for each of the count items in turn, its size bytes
** copied into the packet at its index as GVPacket(vector, index, GV_WRITE)
** answers it, from the packet's byte at on (at + size is the caller's to
** keep within the packet); an item whose packet that answers null is
** skipped.  The same as those calls and copies one after the other (the
** level is brought up once).  Failures as GVPacket's.
*/
typedef struct GVBytes {
  const void *bytes;
  size_t size;
  int32_t index;
  uint32_t at; /* where in the packet the bytes go */
} GVBytes;
TALMOR_API void GVStorePackets(GV *vector, const GVBytes *items, uint32_t count);

/*
** GVStorePlanMake: the count items of GVStorePackets worked out once for
** the tables of a typed vector: each item placed as the vector's type
** places its packet (and at within it), bytes that touch joined into one copy,
** a later item's bytes over an earlier one's.  Null (nothing raised) for an
** untyped vector, when an item's packet is an object packet or its bytes
** would end beyond the vector's block, and without memory.  The plan keeps
** no pointer to the items.
** GVStorePlanned: the same as GVStorePackets(vector, items, count) for the
** items the plan was made from: the plan's copies when the vector's cursor
** is at its current level and its tables place every item as they did for
** the plan, else GVStorePackets itself.
** GVStorePlanFree: frees a plan; null is ignored.
*/
typedef struct GVStorePlan GVStorePlan;
TALMOR_API GVStorePlan *GVStorePlanMake(GV *vector, const GVBytes *items, uint32_t count);
TALMOR_API void GVStorePlanned(GV *vector, const GVStorePlan *plan, const GVBytes *items, uint32_t count);
TALMOR_API void GVStorePlanFree(GVStorePlan *plan);
/* The wide-store switch (1 at first where the processor has 32-byte moves):
** while it is set, GVStorePlanned makes its copies over 32 bytes in 32-byte
** moves, else in the library's copy (the same bytes); it cannot be set
** without them.  GVWideStoresInUse: 1 while the wide moves are in use.  For
** the tests. */
TALMOR_API void GVWideStoresSetEnable(int32_t flag);
TALMOR_API int32_t GVWideStoresInUse(void);

/*
** GVSetPacket: a plain packet gets a copy of the data at value (answering
** the copy's code); an object packet the interface value offers (0), the
** old object released; 0x80000000 when value lacks the interface (the old
** object kept).  GVSetObject: the object branch alone; 1 and nothing
** stored for a packet without object interface.
*/
TALMOR_API KxResult GVSetPacket(GV *vector, int32_t index, void *value);
TALMOR_API KxResult GVSetObject(GV *vector, int32_t index, XObject object);

/*
** GVReset: at the cursor level of every packet, a plain packet is reset and
** an object packet holds a fresh reference to its shared object.
** GVClear: cleans up every level; the next access initialises level 0
** afresh; current level and count 0.
*/
TALMOR_API void GVReset(GV *vector);
TALMOR_API void GVClear(GV *vector);

/*
** Copies, blends and inversions through the packets' callbacks.  GVCopy:
** every untyped packet the source holds (untyped vectors).  GVCopyType:
** every packet type writes (both forms).  GVBlend: dest = mix of a and b
** by weight (0 gives a) under mode, for every packet type writes, or every
** untyped packet of dest without a type.  GVInvert likewise.  The ...Fast
** forms take the packets at their fast addresses: plain packets held by
** the vectors' types, written by type.
*/
TALMOR_API void GVCopy(GV *dest, GV *src);
TALMOR_API void GVCopyType(GV *dest, GV *src, XObject type);
TALMOR_API void GVCopyTypeFast(GV *dest, GV *src, XObject type);
TALMOR_API void GVBlend(GV *dest, GV *a, GV *b, double weight, int32_t mode, XObject type);
TALMOR_API void GVBlendTypeFast(GV *dest, GV *a, GV *b, double weight, int32_t mode,
                                XObject type);
TALMOR_API void GVInvert(GV *vector, XObject type);
TALMOR_API void GVInvertTypeFast(GV *vector, XObject type);

/*
** Levels.  GVPush: current level + 1 (nothing is copied until an access).
** GVPop: resets the packets whose cursor is at the current level, moves
** those cursors down and answers the new level; popping level 0 is a
** caller error.  GVAppend: current = count, count + 1; the new number.
** GVSetCurrent: current = min(number, count); answers the count.
** GVListPacket: always null.
*/
TALMOR_API void GVPush(GV *vector);
TALMOR_API uint32_t GVPop(GV *vector);
TALMOR_API uint32_t GVAppend(GV *vector);
TALMOR_API uint32_t GVCurrent(GV *vector);
TALMOR_API uint32_t GVCount(GV *vector);
TALMOR_API uint32_t GVSetCurrent(GV *vector, uint32_t number);
TALMOR_API void *GVListPacket(GV *vector, int32_t index);

/*
** GVToExport: a "vec.list" object over a list vector, else a "vec.stack"
** object (one reference; it borrows the vector, which must outlive it);
** null when it cannot be made.
*/
TALMOR_API XObject GVToExport(GV *vector);

/*
** GVToExportEach: GVToExport of each of vectors[0 .. n) into out[0 .. n),
** made in one batch; the vectors must all be list vectors or all not.
** Returns n; 0, with out[0 .. n) null, when any is null, the kinds are
** mixed or the objects cannot be made.
*/
TALMOR_API int32_t GVToExportEach(GV *const *vectors, int32_t n, XObject *out);

/* ---- The render sample vector type ------------------------------------------------ */

/*
** RenderSampleVType: the shared type of every "sample" packet indexed at
** its first call (flags 3), made once under the unit lock (debug channel
** "rndr" prints "Sample Vector Max Size: %d bytes "); no reference for the
** caller; null when making it failed (the next call tries again).
** RenderAllocSampleVType: a new such type owned by the caller, or null.
*/
TALMOR_API XObject RenderSampleVType(void);
TALMOR_API XObject RenderAllocSampleVType(void);

/* ---- Layer blend modes and colour functions ---------------------------------------
** a is the value below, b the layer's value, t the opacity.  Modes: 0
** normal, 1 add, 2 subtract, 3 difference, 4 normal multiply, 5 divide,
** 6 multiply, 7 screen, 8 overlay, 9 soft light, 10 hard light, 11
** darken, 12 lighten, 13 colour dodge, 14 colour burn, 15 (unnamed), 16
** and 17 (zero), 18 normal blend; any other mode fades a towards 0.
*/

/* ScalarBlendValue: a x (1 - t) + t x f(a, b) rounded to a float. */
TALMOR_API float ScalarBlendValue(float a, float b, float t, uint32_t mode);

/*
** ColorBlendValue: per component as ScalarBlendValue (formulas in single
** precision); mode 0 a + (b - a) t; mode 18 reorients the layer's
** tangent-space normal b (encoded in [0, 1], weakened by t) onto a.
** result may be a or b.
*/
TALMOR_API void ColorBlendValue(float result[3], const float a[3], const float b[3], float t,
                                int32_t mode);

/*
** BlendFloatRun: n floats blended as ScalarBlendValue does, except that a
** triple (n = 3) under mode 18 is a normal-map combination; result may be
** below.
*/
TALMOR_API void BlendFloatRun(float *result, const float *below, const float *above, int32_t n,
                              int32_t mode, float opacity);

/*
** SampleParms_UpdateSpecExp (svpacket.h) works on "sample.parms".
** SampleParms_GetPrincipledTint: colour / its luminance, white when dark.
** Apply_Recoloring: colour moved into the target's hue, its saturation and
** value shifted by its difference from source, weighted towards the
** target for dark and for pale targets.
*/
TALMOR_API void SampleParms_GetPrincipledTint(const float colour[3], float tint[3]);
TALMOR_API void Apply_Recoloring(const float colour[3], const float source[3],
                                 const float target[3], float result[3]);

/* ---- Texture effects ------------------------------------------------------------------
** Categories (layer contexts): "surface", "scene", "light", "output",
** "surfGen", "environment"; "procedural" effects are offered in every
** context but "output".  Effects are defined once the configuration is
** enabled (the built-in ones) or by the units that own them, on the main
** thread; the list functions and ShadeContextOutput are for the main
** thread too.
*/

/*
** TextureEffectDefine: defines the effect name of category (may be null)
** over a copy of type (the packets its accessors touch; "texture.locator"
** is added as read) and the accessor table (kept by reference), as a
** "textureEffect" server; a name defined before only gains the category in
** its tag (the first table and type stay).  Failures raise, the partial
** definition undone.  The effect objects call its accessors inside a
** checkpoint frame, so that one that raises answers the code raised.
** TextureEffectsDefineBuiltIn: defines the engine's own effects and then
** the packet effects of every "packetEffect" server; queued by SVecStartup
** for the configuration's enable.  A failure is logged ("sampleVector",
** with its code) and ends the built-in definitions; the packet effects are
** still read.
*/
TALMOR_API void TextureEffectDefine(const char *category, const char *name, XObject type,
                                    const TextureEffectAccessors *accessors);
TALMOR_API void TextureEffectsDefineBuiltIn(void);

/*
** TextureEffectAllocate: a new instance of the effect's server (one
** reference); null for a null or empty name, "(all)", a name without
** server or a failed allocation.
*/
TALMOR_API XObject TextureEffectAllocate(const char *name);

/*
** The lists hold effect user names (owned by the servers).
** TextureEffectList: appends to out every effect offered in category
** whose type code has TXFX_LISTED exactly when want10 is non-zero and
** TXFX_WRITABLE exactly when want20 is; the new count.  unused is not read.
** TextureScalarEffectList: the same for scalar effects, "procedural" ones
** offered in "output" too.  TextureInputEffectList: the scalar effects with
** TXFX_LISTED offered as inputs ("surfGen": its own effects only; other
** categories: their own, or else "procedural" ones).
** TextureRWFXList: the cached list of the read-write effects (both flags)
** of one of the six categories, "(all)" first when withAll is non-zero (a
** change of withAll rebuilds it); null for another category.
** TextureGroupRWFXList: the cached group list ("(all)", the read-write
** effects and, for "surface", the read-write "output" effects) of
** "surface", "light", "environment" or "scene"; null otherwise.
*/
TALMOR_API int32_t TextureEffectList(const char *category, int32_t want10, int32_t want20,
                                     void *unused, Ord *out);
TALMOR_API int32_t TextureScalarEffectList(const char *category, int32_t want10, int32_t want20,
                                           Ord *out);
TALMOR_API int32_t TextureInputEffectList(const char *category, Ord *out);
TALMOR_API Ord *TextureRWFXList(const char *category, int32_t withAll);
TALMOR_API Ord *TextureGroupRWFXList(const char *category);

/*
** TextureEffectDefault: the default effect of one of the six contexts,
** null for another context or when unset.  TextureEffectSetDefault: sets it
** (a copy; null clears it); another context is ignored.
*/
TALMOR_API const char *TextureEffectDefault(const char *context);
TALMOR_API void TextureEffectSetDefault(const char *context, const char *name);

/* 1 for "bump", "bumpUE" and "bumpUT"; 1 for "normal", "normalUE",
** "normalUT", "normalCoat" and "normalGLTF"; else 0. */
TALMOR_API int32_t IsKXsEffectBump(const char *name);
TALMOR_API int32_t IsKXsEffectNormal(const char *name);

/*
** ShadeContextOutput: the type of the packets a shading context writes
** ("surface": "shade.output", "surfFlags", "displace", "sample.stencil";
** "environment": "environment.color"; "light": "light.color"; "scene":
** "animDeform"), made on the first call from the packets defined by then;
** owned by the unit; null for another context.
*/
TALMOR_API XObject ShadeContextOutput(const char *context);

/*
** PacketEffectServerDefine: reads one "packetEffect" server and defines
** its effects (PacketEffectDefine) under the server's category tag; a
** server that cannot be made or lacks the interface is skipped (logged).
** PacketEffectDefine: defines the packet effect name (index within its
** server, over the packet of that name, the value-type name and type code
** as the server gave them, all copied) as a "textureEffect" server backed
** by packetEffect (a reference is kept) and answering through accessors;
** a name defined before only gains the category.  Failures raise.
*/
TALMOR_API void PacketEffectServerDefine(Server *server);
TALMOR_API void PacketEffectDefine(const char *category, const char *packet, int32_t index,
                                   const char *name, const char *typeName, uint32_t type,
                                   const PacketEffectAccessors *accessors, XObject packetEffect);

TALMOR_END_DECLS

#endif
