/*
** The modelling tool pipe (unit tpipe).
**
** Modelling tools are servers of the interface class "tool2", defined once
** with ToolObjDefine and a table of callbacks.  An instance of a tool is a
** component object of the type "tool.wrapper" over a ToolObj; it offers
** "tool2" (through which a pipe drives it), Attributes (its settings) and
** the attribute-extension interface.  A tool pipe (ToolPipe) is an ordered
** list of tool instances that together make one modelling operation; its
** nodes are kept sorted by the order key of each tool's task, so that the
** tools that compute inputs (workplane, symmetry, content, style, snapping,
** constraints, action centre, axis, path, weight) come before those that
** use them (actors, post tools).  Tools hand their results to later tools
** through one sample vector of the packet category "tool" (tool packets);
** the tool transform (TVXfrm) is one of them.
**
** Start-up.  ToolPipeStartup is called by the program that hosts the
** modelling tools before any other function of the unit, and
** ToolPipeShutdown after the last; the render-only start-up of the engine
** calls neither.
**
** Threads.  Everything but the TVXfrm operations runs on the main thread
** (checked in debug builds) and takes no lock: the undo system and the
** configuration database the unit uses are main-thread services.  The
** TVXfrm operations are pure functions and run on any thread.
**
** Undo.  Every change of a pipe and every ToolAttrSet is a small record
** whose state toggles between done and undone.  While the undo state is
** recording ((UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE)
** the record goes to the undo system; otherwise the change is made and the
** record freed at once.
**
** Failures travel by checkpoints: a function that can fail passes its
** failure (0x80000002 out of memory and the codes named) to the caller's
** frame, having freed what it made; the calling thread owns a checkpoint
** block.  Failed internal checks print the failed-check line with the two
** texts named ("index out of range" and the function's name).
*/
#ifndef TALMOR_TPIPE_H
#define TALMOR_TPIPE_H

#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct GV GV;
typedef struct Cinema Cinema;
typedef struct CineAction CineAction;
typedef struct CineEval CineEval;

typedef struct ToolPipe ToolPipe;         /* a pipe of tool nodes (opaque) */
typedef struct ToolPipeNode ToolPipeNode; /* one node of a pipe (opaque) */
typedef struct ToolObj ToolObj;           /* one tool instance (opaque) */
typedef struct ToolPresetRecord ToolPresetRecord; /* a live preset (opaque) */
typedef struct ConfigAtom ConfigAtom;     /* a configuration value node (brevik/config.h) */
typedef struct ConfigParm ConfigParm;     /* a configuration parm (brevik/config.h) */

/* ---- Interfaces ---------------------------------------------------------------------------- */

#define TOOL2_IID_TEXT         "B2E6874C-EDD1-4F60-8B3C-F56503F96186" /* "tool2", a class */
#define TOOL_IID_TEXT          "12E79F81-565E-11D7-A4CF-000A95765C9E" /* "tool", of "tool2" */
#define TOOLATTREXT_IID_TEXT   "44D9C65E-AE2E-4012-AB57-E2839734F7FF"
#define TOOLATTRSEQ_IID_TEXT   "F54FEF16-223F-439D-8593-6F350783993E" /* "attrSeq" objects */
#define TOOLFALLOFF_IID_TEXT   "B0EA09EB-B022-4AE2-903A-4A0F5CA33835"
#define TOOLFALLOFF0_IID_TEXT  "D0F8CF5D-1BB5-4002-810B-0E7EF34B7867" /* the older falloff */
#define TOOLSYMMETRY_IID_TEXT  "F13F6933-1289-4EFC-9CE1-D5C4F13EE7D8"
#define TOOLTEXTURE_IID_TEXT   "851271E5-F4F4-444D-A87A-563B9E1E6EFB"
#define TOOLELTCENTER_IID_TEXT "5221C415-073A-4610-BCB6-F820F8D7F6D0"
#define TOOLELTAXIS_IID_TEXT   "292A47BF-3CF5-492D-AAFD-AE761092A782"
#define TOOLPATHGEN_IID_TEXT   "AE70D946-8A9A-4A72-95EC-BFF856391D22" /* "pathgeneratorpacket" */
#define TOOLPARTGEN_IID_TEXT   "36001340-F153-4B32-82A4-7DA438969371" /* "particlegeneratorpacket2" */
#define TOOLPARTGEN0_IID_TEXT  "5CDF5B58-46BF-4D78-8652-659E87E19C4B" /* "particlegeneratorpacket" */
#define TOOLPATHSTEP_IID_TEXT  "B9F58563-FBA0-4CA2-866B-1DD64174A277" /* "def.pathwalk" */
#define TOOLBAGGEN_IID_TEXT    "9A368FAA-7576-42B9-9B6A-C2F8D34612F0" /* "def.baggenerator" */
#define TOOLPAIRA_IID_TEXT     "9239B41C-AC58-44D5-8E5E-B95930E87196" /* offered over B */
#define TOOLPAIRB_IID_TEXT     "116E5285-6C4A-44E8-9DC8-715E69A647A0"

/*
** The "tool2" interface of a tool instance, slots after query, add
** reference and release.  What a slot answers when the tool's definition
** lacks the callback it forwards to is given after the arrow.
**   3  KxResult (self): callback 0 with mode 0 (reset) -> 0
**   4  KxResult (self, XObject object): callback 2 with the object's
**      instance data -> 0
**   5  XObject (self): callback 1, the tool's vector type (no reference) -> null
**   6  const char *(self): the instance's order key
**   7  uint32_t (self): the instance's task code
**   8  KxResult (self, XObject sequence): callback 7 -> 0x80000001
**   9  uint32_t (self, uint32_t task): callback 8, the task test -> 0
**   10 KxResult (self, void *a, void *b): callback 10 -> 0x80000001
**   11 KxResult (self, XObject object): callback 11 with the object's
**      instance data -> 0
**   12 KxResult (self, void *a, void *b): callback 12 -> 0x80000001
** The older "tool" interface is offered over "tool2" by a translator: its
** slots 3 to 9 are those of "tool2", slot 10 answers 0x80000001, 11 answers
** 0, 12 answers 0x80000001.
*/
#define TOOL2_SLOT_RESET    3
#define TOOL2_SLOT_OBJECT   4
#define TOOL2_SLOT_VTYPE    5
#define TOOL2_SLOT_ORDER    6
#define TOOL2_SLOT_TASK     7
#define TOOL2_SLOT_SEQUENCE 8
#define TOOL2_SLOT_TASKTEST 9
#define TOOL2_SLOT_10       10
#define TOOL2_SLOT_11       11
#define TOOL2_SLOT_12       12
typedef KxResult (*Tool2ResetMethod)(XObject self);
typedef KxResult (*Tool2ObjectMethod)(XObject self, XObject object);
typedef XObject (*Tool2VTypeMethod)(XObject self);
typedef const char *(*Tool2OrderMethod)(XObject self);
typedef uint32_t (*Tool2TaskMethod)(XObject self);
typedef KxResult (*Tool2SequenceMethod)(XObject self, XObject sequence);
typedef uint32_t (*Tool2TaskTestMethod)(XObject self, uint32_t task);
typedef KxResult (*Tool2PairMethod)(XObject self, void *a, void *b);

/*
** The attribute-extension interface (TOOLATTREXT_IID_TEXT): slots 3, 4 and
** 5 take (int32_t index, void *argument) and call callbacks 3, 9 and 4 with
** (tool, index, argument); an index outside the attributes answers
** 0x80000015; without the callback slots 3 and 4 answer 0, slot 5
** 0x80000001.
*/
typedef XObject ToolAttrExt; /* an attribute-extension interface pointer */
typedef KxResult (*ToolAttrExtMethod)(ToolAttrExt self, int32_t index, void *argument);

/*
** The default objects' interfaces, slots after 0 to 2 (Tool...Method types
** below).  The falloff: 3 weight at a position, 4 weight at a screen
** position (the default answers 1.0 to both).  The older falloff, offered
** over the falloff: 3 (context, position) asks 3 with a null third
** argument; 4 (context, x, y) asks 4 with x and y as 32-bit integers.  The
** path generator: 3 position at a parameter (writes 3 doubles), 11 walks
** the path between two parameters calling the path step's slot 4 with
** (parameter, position) for each sample.  The path step: 3 reset (count 0),
** 4 step, 5 nothing.  The bag generator: 3 allocate (ignored, source) a
** block of its size, zero-filled or copied from source; 4 free a block.
*/
typedef double (*ToolFalloffWeightMethod)(XObject self, void *context, const double *position,
                                          void *extra);
typedef double (*ToolFalloffScreenMethod)(XObject self, void *context, int32_t x, int32_t y);
typedef double (*ToolFalloff0WeightMethod)(XObject self, void *context, const double *position);
typedef double (*ToolFalloff0ScreenMethod)(XObject self, void *context, double x, double y);
typedef KxResult (*ToolPathGenPositionMethod)(XObject self, void *context, double t,
                                              double *position);
typedef KxResult (*ToolPathGenWalkMethod)(XObject self, void *context, XObject step,
                                          double spacing, double t0, double t1);
typedef KxResult (*ToolPathStepResetMethod)(XObject self);
typedef KxResult (*ToolPathStepMethod)(XObject self, double t, const double *position);
typedef void *(*ToolBagAllocateMethod)(XObject self, void *ignored, const void *source);
typedef void (*ToolBagFreeMethod)(XObject self, void *block);
#define TOOLFALLOFF_SLOT_WEIGHT  3
#define TOOLFALLOFF_SLOT_SCREEN  4
#define TOOLPATHGEN_SLOT_POSITION 3
#define TOOLPATHGEN_SLOT_WALK     11
#define TOOLPATHSTEP_SLOT_RESET 3
#define TOOLPATHSTEP_SLOT_STEP  4
#define TOOLBAGGEN_SLOT_ALLOCATE 3
#define TOOLBAGGEN_SLOT_FREE     4

/* ---- Tasks and node flags ------------------------------------------------------------------ */

/* A four-character code, most significant byte first. */
#define TOOL_CODE(a, b, c, d) \
  (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | \
   ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d))

/* Task numbers (the low byte of a definition's flags) and their codes. */
#define TOOL_TASK_ACTR 0  /* "ACTR" actors; also 16 and every number not listed */
#define TOOL_TASK_WGHT 1
#define TOOL_TASK_ACEN 2
#define TOOL_TASK_SNAP 3
#define TOOL_TASK_CONS 4
#define TOOL_TASK_AXIS 5
#define TOOL_TASK_SIDE 6
#define TOOL_TASK_PATH 7
#define TOOL_TASK_PTCL 8
#define TOOL_TASK_PINK 9
#define TOOL_TASK_NOZL 10
#define TOOL_TASK_BRSH 11
#define TOOL_TASK_EFFR 12
#define TOOL_TASK_CONT 13
#define TOOL_TASK_POST 14
#define TOOL_TASK_STYL 15
#define TOOL_TASK_WORK 17
#define TOOL_TASK_SYMM 18

/* Node flags (text forms of the stored bits in the node-flag hint table). */
#define TOOLNODE_ENABLED    0x1u       /* "+E": activation may switch it on as a dependency */
#define TOOLNODE_ACTIVE     0x2u       /* run time */
#define TOOLNODE_RUN4       0x4u       /* run time */
#define TOOLNODE_AUTOACTIVE 0x10u      /* "+A" */
#define TOOLNODE_DEPENDENCY 0x20u      /* run time: activated as a dependency */
#define TOOLNODE_CACHED     0x80u      /* "+L": settings come from the tool cache */
#define TOOLNODE_NOSTORE    0x200u     /* "+N" */
#define TOOLNODE_PRESETONLY 0x400u     /* "+X" */
#define TOOLNODE_RUNTIME    0x10026u   /* cleared when a node is stored, restored or copied */
#define TOOLNODE_NEW        0x33000001u /* the flags of a new node */

/* Definition flags above the task number (ToolObjDefine). */
#define TOOLDEF_USETOOLOP  0x00008000u /* tag "tool.useToolOp" */
#define TOOLDEF_TOOLOP     0x00010000u /* tags "pmodel.toolop", "tool.task", "tool.order" */
#define TOOLDEF_SELNONE    0x00020000u /* tag "selectionoperation" = "-" */
#define TOOLDEF_SELVERTEX  0x00040000u /* "VERX" in the "selectionoperation" tag */
#define TOOLDEF_SELEDGE    0x00080000u /* "EDGE" */
#define TOOLDEF_SELPOLYGON 0x00100000u /* "POLY" */

/* ---- Tool definitions ------------------------------------------------------------------------ */

/*
** One attribute of a definition: its name, the numeric code of its value
** type and hints handed out unchanged.  An array of them ends at the first
** entry whose name is null or whose type code is 0.
*/
typedef struct ToolAttrDesc {
  const char *name;
  int32_t typeCode;
  const void *hints;
} ToolAttrDesc;

/*
** The definer's callbacks, slots in this order; a null slot is a callback
** the tool does not provide.  Each gets the instance first.
**   0 data: mode 1 after creation, 0 to reset, -1 before the private data
**     is freed
**   1 the vector type: the "tool" packets the tool reads and writes (required)
**   2, 11 forwarded from "tool2" slots 4 and 11 with the object's instance data
**   3, 4, 9 forwarded from the attribute extension's slots 3, 5 and 4
**   5 the address of an attribute's value in the private data (an integer
**     as int32_t, a float as double, a text as its characters)
**   6 stores a new value of an attribute from the address of the value (a
**     text: the text); non-zero on success
**   7 writes the tool's settings through an attribute sequence; 0x80000001
**     asks for the generic writer
**   8 the task test: bit 0 set when the tool takes the task as one of its
**     own attributes
**   10, 12 forwarded from "tool2" slots 10 and 12
*/
typedef struct ToolCallbacks {
  KxResult (*data)(ToolObj *tool, int32_t mode);
  XObject (*vectorType)(ToolObj *tool);
  KxResult (*object)(ToolObj *tool, void *data);
  KxResult (*ext3)(ToolObj *tool, int32_t index, void *argument);
  KxResult (*ext5)(ToolObj *tool, int32_t index, void *argument);
  void *(*attrAddress)(ToolObj *tool, int32_t index);
  int32_t (*attrStore)(ToolObj *tool, int32_t index, const void *value);
  KxResult (*sequence)(ToolObj *tool, XObject sequence);
  uint32_t (*taskTest)(ToolObj *tool, uint32_t task);
  KxResult (*ext4)(ToolObj *tool, int32_t index, void *argument);
  KxResult (*call10)(ToolObj *tool, void *a, void *b);
  KxResult (*object11)(ToolObj *tool, void *data);
  KxResult (*call12)(ToolObj *tool, void *a, void *b);
} ToolCallbacks;

/* The function a path step calls for each sample (ToolPathStepAllocate). */
typedef void (*ToolPathStepFunc)(void *data, double t, const double *position);

/* The activation callback: (client, node index, 0 for a dependency, 1 for the node itself). */
typedef void (*ToolPipeActivateFunc)(void *client, int32_t index, int32_t self);

/* ---- Tool transforms ---------------------------------------------------------------------------
**
** A tool transform maps a position p to matrix p + translation, each part
** only while its flag is set: TVXFRM_TRANSLATE (the translation),
** TVXFRM_MATRIX (the matrix; row-major, multiplying column vectors).
** TVXFRM_INVERSE marks the inverse field valid.  A transform with flags 0
** is the identity whatever its fields hold.  The two words after the flags
** are carried along by TVXfrmCopy and not read by this unit.  The record
** is the 184 bytes of the "tool.xfrm" packet.
*/
#define TVXFRM_TRANSLATE 0x1u
#define TVXFRM_MATRIX    0x2u
#define TVXFRM_INVERSE   0x4u

typedef struct TVXfrm {
  Vector translation;
  Matrix matrix;
  Matrix inverse;
  uint32_t flags;
  uint32_t word1;
  uint32_t word2;
} TVXfrm;

TALMOR_BEGIN_DECLS

/*
** TVXfrmApply: p (3 doubles, in place) = matrix p with TVXFRM_MATRIX, then
** p += translation with TVXFRM_TRANSLATE.  TVXfrmApplyInverse: p -=
** translation, then p = inverse p: the stored inverse with TVXFRM_INVERSE,
** else the transpose of the matrix, which is taken to be orthonormal (a
** scale or shear needs its inverse stored, as TVXfrmFromMatrix does).  The
** F forms widen three floats, take the same steps in doubles and round
** back.  Each answers 1 when the flags hold TVXFRM_TRANSLATE or
** TVXFRM_MATRIX, else 0 (also for a null transform or point, which is left
** alone).
*/
TALMOR_API int32_t TVXfrmApply(const TVXfrm *xfrm, double *p);
TALMOR_API int32_t TVXfrmApplyInverse(const TVXfrm *xfrm, double *p);
TALMOR_API int32_t TVXfrmApplyF(const TVXfrm *xfrm, float *p);
TALMOR_API int32_t TVXfrmApplyInverseF(const TVXfrm *xfrm, float *p);

/*
** TVXfrmToMatrix: out = the 4x4 identity, then (with TVXFRM_MATRIX) the
** transpose of the matrix in its upper 3x3 block and (with
** TVXFRM_TRANSLATE) the translation in the first three elements of the last
** row: out maps a row vector p to matrix p + translation.
** TVXfrmFromMatrix: the reverse: flags cleared, matrix = the transpose of
** the upper block, translation = the last row's first three; a matrix that
** is not exactly the identity sets TVXFRM_MATRIX | TVXFRM_INVERSE with its
** inverse (the identity when it is singular), a translation not exactly
** zero sets TVXFRM_TRANSLATE.  The words after the flags are left alone.
** Answers x.
*/
TALMOR_API void TVXfrmToMatrix(const TVXfrm *x, Matrix4 *out);
TALMOR_API TVXfrm *TVXfrmFromMatrix(TVXfrm *x, const Matrix4 *in);

/*
** TVXfrmIdentity: flags 0, zero translation, identity matrix and inverse;
** the words after the flags are left alone; 1.
** TVXfrmIsIdentity: 1 when the translation is exactly zero and the matrix
** is not in use or equals the identity within MatrixEqual's tolerance; 1
** for null.
** TVXfrmEqual: 0 when either is null; else 1 when the translations are
** exactly equal and the matrices equal within tolerance (flags and
** inverses are not compared).
** TVXfrmCopy: every field, the two words included; nothing when either is null.
*/
TALMOR_API int32_t TVXfrmIdentity(TVXfrm *xfrm);
TALMOR_API int32_t TVXfrmIsIdentity(const TVXfrm *xfrm);
TALMOR_API int32_t TVXfrmEqual(const TVXfrm *a, const TVXfrm *b);
TALMOR_API void TVXfrmCopy(TVXfrm *destination, const TVXfrm *source);

/* ---- Start-up and the tool registry -------------------------------------------------------- */

/*
** ToolPipeStartup: counted.  The first call starts the extra-data
** containers and the sample-vector unit (with it the plug-in host, the
** object model, the configuration and the undo system), acquires the
** global ports "tool-presets" and "tool-object", registers the tool
** interfaces, aliases and classes, the object types "tool.wrapper",
** "attrSeq" and the default objects ("def.falloff", "def.symmetry",
** "def.texture", "def.eltcenter", "def.eltaxis", "def.pathgen",
** "def.partgen", "def.pathwalk", "def.baggenerator"), five translators,
** the thirteen packets of the category "tool" and the configuration parms
** of help texts, presets, the tool cache and the tool stack, and queues the
** reading of the last-used tools for the configuration's enable.  1; 0 when
** the first call failed: what it did is undone and the count stays 0, so a
** later call starts in full.  Registrations stay after the last shut-down.
** ToolPipeShutdown: counts down; the call that brings the count to 0 frees
** the unit's state (lists, the ".last" snapshot, presets, the path step)
** and stops the two units.  A call with the count at 0 does nothing.
*/
TALMOR_API int32_t ToolPipeStartup(void);
TALMOR_API void ToolPipeShutdown(void);

/*
** ToolCount: the number of "tool2" servers.  ToolNameByIndex: the name of
** the index-th (server order), "(!!!none!!!)" when there is none.
** ToolByIndex, ToolByName: a new instance ("tool2" interface, one
** reference for the caller) of that server (by name the missing-server hook
** is asked), null when there is none; a failed creation is passed to the
** caller's frame.
*/
TALMOR_API int32_t ToolCount(void);
TALMOR_API const char *ToolNameByIndex(int32_t index);
TALMOR_API XObject ToolByIndex(int32_t index);
TALMOR_API XObject ToolByName(const char *name);

/*
** The user-tool list: the tool names in byte order, then the names of
** presets that are no tool's name (only when there is a tool), built on
** first use and then kept.  UserToolCount: its length.
** UserToolNameByIndex: its index-th name; out of range the failed check
** "index out of range" / "UserToolNameByIndex" and null.
*/
TALMOR_API int32_t UserToolCount(void);
TALMOR_API const char *UserToolNameByIndex(int32_t index);

/* ---- Tool objects ------------------------------------------------------------------------------ */

/*
** ToolObjDefine: registers the tool name as a built-in "tool2" server whose
** instances are made from callbacks, the attribute descriptors (both kept
** by reference: the definer keeps them alive) and a private data block of
** dataSize bytes (0: none); flags hold the task number in the low byte and
** the TOOLDEF_* bits, which give the server's tags.  A definition without
** the vector-type callback prints the failed check with the name and "tool
** needs vector type!" and is registered all the same.  The definition lives
** until the global clean-up.  1.
** Instances keep attribute values in the private data through callbacks 5
** and 6 when the definition has data, else in value blocks of their value
** types.
*/
TALMOR_API int32_t ToolObjDefine(const char *name, const ToolCallbacks *callbacks,
                                 const ToolAttrDesc *attributes, uint32_t flags,
                                 int32_t dataSize);

/*
** ToolObjName: the definition's name.  ToolObjAttrData: the private data
** (null without).  ToolObjAttr: the array of value blocks, one per
** attribute.  ToolObjXObject: the instance's "tool2" interface.  No
** reference is added; null for a null tool.
*/
TALMOR_API const char *ToolObjName(ToolObj *tool);
TALMOR_API void *ToolObjAttrData(ToolObj *tool);
TALMOR_API void **ToolObjAttr(ToolObj *tool);
TALMOR_API XObject ToolObjXObject(ToolObj *tool);

/* The "tool-object" port (event 1, data the ToolObj, at an instance's last release): on, off. */
TALMOR_API void ToolObjEnablePort(void);
TALMOR_API void ToolObjDisablePort(void);

/* ---- Tool packets -------------------------------------------------------------------------------
**
** Packets of the category "tool" and their sizes: "tool.subject" 32,
** "tool.actionCenter" 24, "tool.axis" 224, "tool.xfrm" 184 (a TVXfrm, whose
** preparation sets its matrices to the identity), "tool.content" 1176,
** "tool.style" 88, and the object packets "tool.falloff", "tool.symmetry",
** "tool.texture", "tool.eltCenter", "tool.eltAxis", "tool.pathGenerator",
** "tool.partGenerator", each holding one interface pointer, the named
** default object's when no tool sets one.
**
** The data accessors answer the packet's address in the sample vector
** (read and write access), the object accessors the interface pointer the
** packet holds (no reference added); null when the vector's type lacks the
** packet.  Failures of the packet system are passed to the caller's frame.
** The set functions copy a value into a data packet, or store an object's
** interface in an object packet: 0, or 0x80000000 when the object lacks it
** (the packet keeps its object).
*/
TALMOR_API void *TVSubjectPacket(GV *vector);
TALMOR_API void *TVActionCenterPacket(GV *vector);
TALMOR_API void *TVAxisPacket(GV *vector);
TALMOR_API TVXfrm *TVXfrmPacket(GV *vector);
TALMOR_API void *TVContentPacket(GV *vector);
TALMOR_API void *TVStylePacket(GV *vector);
TALMOR_API XObject TVFalloffPacket(GV *vector);
TALMOR_API XObject TVSymmetryPacket(GV *vector);
TALMOR_API XObject TVTexturePacket(GV *vector);
TALMOR_API XObject TVElementCenterPacket(GV *vector);
TALMOR_API XObject TVElementAxisPacket(GV *vector);
TALMOR_API XObject TVPathGenPacket(GV *vector);
TALMOR_API XObject TVParticleGenPacket(GV *vector);
TALMOR_API KxResult TVContentSetPacket(GV *vector, void *value);
TALMOR_API KxResult TVStyleSetPacket(GV *vector, void *value);
TALMOR_API KxResult TVPathGenSetPacket(GV *vector, XObject object);
TALMOR_API KxResult TVParticleGenSetPacket(GV *vector, XObject object);

/*
** The default tests: 1 when the interface's method in slot 3 (falloff,
** element centre, element axis) or slot 4 (TVFalloffScreenIsDefault) is
** the default object's own, else 0 (a translator over a default object has
** methods of its own).  0 for null.
*/
TALMOR_API int32_t TVFalloffIsDefault(XObject falloff);
TALMOR_API int32_t TVFalloffScreenIsDefault(XObject falloff);
TALMOR_API int32_t TVElementCenterIsDefault(XObject center);
TALMOR_API int32_t TVElementAxisIsDefault(XObject axis);

/* ---- Tool pipes ------------------------------------------------------------------------------------ */

/*
** ToolPipeCreate: an empty pipe; raises 0x80000002.  ToolPipeDestroy: frees
** every node (its name, order key and its references to the tool and its
** attributes) and the pipe; null does nothing.
*/
TALMOR_API ToolPipe *ToolPipeCreate(void);
TALMOR_API void ToolPipeDestroy(ToolPipe *pipe);

/*
** Changes, undoable (see the top of this header).  A failure inside one
** frees its record, leaves the pipe as it was and passes the code on.
** ToolPipeAdd: a new instance of the "tool2" server name in a node placed
** after every node whose order key is smaller or equal; nodes of the same
** name leave the pipe first, and so do the nodes of the tool's task unless
** the task cooperates.  The instance (the pipe holds its reference), or
** null, nothing changed, when no server has that name.
** ToolPipeRemove: removes the node at index; undone, it comes back with a
** new instance of its tool.  Out of range the failed check "index out of
** range" / "ToolPipeRemove():" and nothing changes.
** ToolPipeMove: moves the node holding tool to newIndex, giving it an
** order key between those of its new neighbours.  The old index; -1 when
** newIndex is outside the pipe or no node holds the tool; 0 for a pipe of
** one node.
*/
TALMOR_API XObject ToolPipeAdd(ToolPipe *pipe, const char *name);
TALMOR_API void ToolPipeRemove(ToolPipe *pipe, int32_t index);
TALMOR_API int32_t ToolPipeMove(ToolPipe *pipe, XObject tool, int32_t newIndex);

/*
** Queries.  Indexes outside the pipe print the failed check "index out of
** range" with the function's name ("ToolPipeTool():" and so on) and answer
** null, 0 or nothing, except ToolPipeFlags (0, no line), ToolPipeFlagsG
** (the global flags alone) and ToolPipeNodeByIndex (null).
** ToolPipeCount, ToolPipeNodeCount: the node count (the second 0 for null).
** ToolPipeTool, ToolPipeAttrs: the node's tool and Attributes interfaces (no
** reference added); ToolPipeTask: its task code; ToolPipeName: its name,
** "NO_TOOL" outside the pipe; ToolPipePresetName: the name of its preset,
** else its own.
** ToolPipeFlags, ToolPipeFlagsG (node flags | global flags),
** ToolPipeSetFlags; ToolPipeSetPresetFlags: the flags of the node of that
** name in the pipe of the node's preset (nothing without one, or when that
** is this pipe; the failed check "ToolPipeSetFlags():" when it has no such
** node).  ToolPipeGlobalFlags, ToolPipeSetGlobalFlags: the process-wide
** flags (0 at start-up).  ToolPipeUserFlags, ToolPipeSetUserFlags: the
** caller's word of the pipe.
*/
TALMOR_API int32_t ToolPipeCount(ToolPipe *pipe);
TALMOR_API int32_t ToolPipeNodeCount(ToolPipe *pipe);
TALMOR_API XObject ToolPipeTool(ToolPipe *pipe, int32_t index);
TALMOR_API XObject ToolPipeAttrs(ToolPipe *pipe, int32_t index);
TALMOR_API uint32_t ToolPipeTask(ToolPipe *pipe, int32_t index);
TALMOR_API const char *ToolPipeName(ToolPipe *pipe, int32_t index);
TALMOR_API const char *ToolPipePresetName(ToolPipe *pipe, int32_t index);
TALMOR_API uint32_t ToolPipeFlags(ToolPipe *pipe, int32_t index);
TALMOR_API uint32_t ToolPipeFlagsG(ToolPipe *pipe, int32_t index);
TALMOR_API void ToolPipeSetFlags(ToolPipe *pipe, int32_t index, uint32_t flags);
TALMOR_API void ToolPipeSetPresetFlags(ToolPipe *pipe, int32_t index, uint32_t flags);
TALMOR_API uint32_t ToolPipeGlobalFlags(void);
TALMOR_API void ToolPipeSetGlobalFlags(uint32_t flags);
TALMOR_API uint32_t ToolPipeUserFlags(ToolPipe *pipe);
TALMOR_API void ToolPipeSetUserFlags(ToolPipe *pipe, uint32_t flags);

/*
** Searches.  ToolPipeLookupTool: the tool of the first node of that name,
** or null; ToolPipeNameIndex: its index, or -1.  ToolPipeFindName: the name
** of the first node holding tool, or null; ToolPipeFindIndex: its index, or
** -1.  ToolPipeHasTask: 1 and the index of the first node of the task, or
** 0.  ToolPipeHasActor: 1 and the index of the last node of the tasks
** "ACTR", "EFFR", "PATH" or "PTCL", or 0.  ToolPipeIsAutoActive: 1 and the
** index of the last node flagged TOOLNODE_AUTOACTIVE, or 0.  (index may be
** null.)  ToolPipeHasToolOp: 1 when the server of some node carries the tag
** "tool.useToolOp"; ToolPipeNodeHasToolOp the same for one node.
*/
TALMOR_API XObject ToolPipeLookupTool(ToolPipe *pipe, const char *name);
TALMOR_API int32_t ToolPipeNameIndex(ToolPipe *pipe, const char *name);
TALMOR_API const char *ToolPipeFindName(ToolPipe *pipe, XObject tool);
TALMOR_API int32_t ToolPipeFindIndex(ToolPipe *pipe, XObject tool);
TALMOR_API int32_t ToolPipeHasTask(ToolPipe *pipe, uint32_t task, int32_t *index);
TALMOR_API int32_t ToolPipeHasActor(ToolPipe *pipe, int32_t *index);
TALMOR_API int32_t ToolPipeIsAutoActive(ToolPipe *pipe, int32_t *index);
TALMOR_API int32_t ToolPipeHasToolOp(ToolPipe *pipe);
TALMOR_API int32_t ToolPipeNodeHasToolOp(ToolPipeNode *node);

/*
** Packet flow between nodes, from their vector types.  "A writes what B
** reads" is VTypeIntersect(A's type, B's type, exchange) & 2.
** ToolPipeIsRequired: 1 for an "ACTR" node, or when some later node reads
** a packet the node writes while holding none of the packets it writes
** with VTYPE_EXTRA; else 0.  ToolPipeIsUsed: 0 for an "ACTR" node; else 1
** when some later node whose flags share a bit with mask (any, for mask 0)
** reads a packet the node writes.  ToolPipePacketUsed,
** ToolPipePacketIsSet: 1 when some node (filtered by mask alike) reads or
** writes the named "tool" packet.  ToolPipeTaskShouldBeAttr: 1 when some
** node of another task, searched from the last, answers the task test with
** bit 0 set.  ToolPipeTaskCooperates: 1 for "CONS", "NOZL", "PINK", "SIDE",
** "SNAP" and "WGHT", whose tools may share a pipe.
*/
TALMOR_API int32_t ToolPipeIsRequired(ToolPipe *pipe, int32_t index);
TALMOR_API int32_t ToolPipeIsUsed(ToolPipe *pipe, int32_t index, uint32_t mask);
TALMOR_API int32_t ToolPipePacketUsed(ToolPipe *pipe, const char *packet, uint32_t mask);
TALMOR_API int32_t ToolPipePacketIsSet(ToolPipe *pipe, const char *packet, uint32_t mask);
TALMOR_API int32_t ToolPipeTaskShouldBeAttr(ToolPipe *pipe, uint32_t task);
TALMOR_API int32_t ToolPipeTaskCooperates(uint32_t task);

/*
** Nodes.  ToolPipeNodeByIndex: the node, null for a null pipe or an index
** outside it.  ToolPipeNodeGetTool, ToolPipeNodeName, ToolPipeNodeTask:
** its fields; ToolPipeNodeEnabled: flags & TOOLNODE_ENABLED;
** ToolPipeNodeActive: flags & TOOLNODE_ACTIVE; null or 0 for null.
*/
TALMOR_API ToolPipeNode *ToolPipeNodeByIndex(ToolPipe *pipe, int32_t index);
TALMOR_API XObject ToolPipeNodeGetTool(ToolPipeNode *node);
TALMOR_API const char *ToolPipeNodeName(ToolPipeNode *node);
TALMOR_API uint32_t ToolPipeNodeTask(ToolPipeNode *node);
TALMOR_API uint32_t ToolPipeNodeEnabled(ToolPipeNode *node);
TALMOR_API uint32_t ToolPipeNodeActive(ToolPipeNode *node);

/*
** Activation.  ToolPipeClientActivate: nothing when the node is active;
** else every earlier node that is enabled, not active and writes what the
** node reads gets TOOLNODE_ACTIVE | TOOLNODE_DEPENDENCY, then the node
** TOOLNODE_ACTIVE (its TOOLNODE_DEPENDENCY cleared); callback (may be null)
** hears (client, j, 0) before each dependency j changes and (client, index,
** 1) before the node does.  A failure (a raise in a callback or a tool's
** method) puts back the flags already changed and is passed on.
** ToolPipeActivate: the same without callback.  ToolPipeDeactivate: clears
** TOOLNODE_ACTIVE | TOOLNODE_DEPENDENCY of an active node and
** TOOLNODE_RUNTIME of every earlier active node that feeds it and was
** switched on as a dependency or shares its preset (unless flagged
** TOOLNODE_PRESETONLY with another preset).  ToolPipeIsActive: flags &
** TOOLNODE_ACTIVE.
*/
TALMOR_API void ToolPipeActivate(ToolPipe *pipe, int32_t index);
TALMOR_API void ToolPipeClientActivate(ToolPipe *pipe, int32_t index,
                                       ToolPipeActivateFunc callback, void *client);
TALMOR_API void ToolPipeDeactivate(ToolPipe *pipe, int32_t index);
TALMOR_API uint32_t ToolPipeIsActive(ToolPipe *pipe, int32_t index);

/*
** The ".last" snapshot.  ToolPipeSnapShot: its pipe, made with its preset
** record ".last" on first use.  ToolPipeTakeSnapShot: copies the pipe's
** nodes into it, undoably: undone, the snapshot gets its earlier nodes
** back; redone, it keeps them.
*/
TALMOR_API ToolPipe *ToolPipeSnapShot(void);
TALMOR_API void ToolPipeTakeSnapShot(ToolPipe *pipe);


/* ---- Help texts ------------------------------------------------------------------------------------
**
** Texts of tools, their attributes and their numbered handles, kept in
** the configuration under "CommandHelp": one "Tool" entry per tool and
** language, keyed "<tool>@<language>" (such as "tst.move@de_DE"), holding
** "UserName", "ButtonName", "Desc" and "Tooltip", "Attribute" entries keyed
** by attribute names ("AttrType", "UserName", "Desc", "Tooltip", "Share")
** and "Handle" entries keyed by handle numbers ("Tooltip").  The language
** is the interface language (ParloLanguage), or the one given to the L
** members when not null; a tool without an entry in it falls back to its
** "en_US" entry.  The text belongs to the configuration (valid until it
** changes), or null when anything is missing; a null tool gives null.
*/
TALMOR_API const char *ToolHelpUserName(const char *tool);
TALMOR_API const char *ToolHelpUserNameL(const char *tool, const char *language);
TALMOR_API const char *ToolHelpButtonName(const char *tool);
TALMOR_API const char *ToolHelpButtonNameL(const char *tool, const char *language);
TALMOR_API const char *ToolHelpDesc(const char *tool);
TALMOR_API const char *ToolHelpTooltip(const char *tool);
TALMOR_API const char *ToolHelpAttrTypeName(const char *tool, const char *attr);
TALMOR_API const char *ToolHelpAttrUserName(const char *tool, const char *attr);
TALMOR_API const char *ToolHelpAttrDesc(const char *tool, const char *attr);
TALMOR_API const char *ToolHelpAttrToolTip(const char *tool, const char *attr);
TALMOR_API const char *ToolHelpAttrShare(const char *tool, const char *attr);
TALMOR_API const char *ToolHelpHandleTooltip(const char *tool, int32_t handle);

/* ---- Tool settings -----------------------------------------------------------------------------------
**
** A tool's settings are kept in a "Tool" element (tool name, node flags,
** task code) of a "ToolPreset" or "ToolCache" entry, one "Attr" element
** (attribute name, kind word "integer", "float", "string" or "value",
** value text) per attribute.  Numbers are written "%d" and "%f" (so a
** float keeps six decimals) in the C locale and read back by the
** attribute's own storage type.  The attribute sequence ("attrSeq",
** TOOLATTRSEQ_IID_TEXT) writes them: slots 3 (name, int32_t), 4 (name,
** double), 5 (name, text), 6 (name, value object), answering 0 or
** 0x80000009 (slot 6 always 0).
** ToolAttrSeqOpen, ToolAttrSeqNull, ToolAttrSeqWriteAll, ToolAttrSeqRead:
** see their sources.  ToolPipeNodeCopyAttrs: flags, task, order key and
** settings from source (directly for a tool without a sequence of its
** own, else from the stored or cached entry).  ToolPipeNodeCopy: a new
** node (in no pipe) over a fresh instance of the node's tool, settings
** copied alike, linked to preset (null: the node's own); null after the
** failed check "AttribCopyAll failed" / "ToolPipeNodeCopy".
** ToolPipeNodeRestore, ToolPipeNodeRestoreCache, ToolPipeToolRestore: set a
** tool from its stored or cached "Tool" element; the number of "Attr"
** elements read, 0 when anything is missing.  ToolAttrShareStore,
** ToolAttrShareLoad: the values of attributes with a "Share" help text,
** kept under "ToolCacheShareAttr".
*/
TALMOR_API XObject ToolAttrSeqOpen(const char *name, uint32_t flags, uint32_t task,
                                   ConfigAtom *entry, ConfigParm *toolList);
TALMOR_API XObject ToolAttrSeqNull(void);
TALMOR_API KxResult ToolAttrSeqWriteAll(XObject sequence, XObject tool);
TALMOR_API int32_t ToolAttrSeqRead(ConfigAtom *element, XObject tool, ConfigParm *attrList);
TALMOR_API void ToolPipeNodeCopyAttrs(ToolPipeNode *destination, ToolPipeNode *source);
TALMOR_API ToolPipeNode *ToolPipeNodeCopy(ToolPipeNode *node, ToolPresetRecord *preset);
TALMOR_API int32_t ToolPipeNodeRestore(ToolPipeNode *node);
TALMOR_API int32_t ToolPipeNodeRestoreCache(ToolPipeNode *node);
TALMOR_API int32_t ToolPipeToolRestore(ToolPipe *pipe, const char *presetName, int32_t index,
                                       int32_t fromCache);
TALMOR_API KxResult ToolAttrShareStore(ToolPipe *pipe, ToolPipeNode *node);
TALMOR_API KxResult ToolAttrShareLoad(ToolPipe *pipe, ToolPipeNode *node);

/* ---- Presets -----------------------------------------------------------------------------------------
**
** A preset is a named pipe of its own, kept on the process-wide preset
** list in creation order; its pipe is its handle.  The ".last" snapshot
** pipe answers with a record ".last" of its own (not on the list; it
** refuses a new name and destruction).  Presets are stored under
** "ToolPresetLists"/"ToolPreset" (key: the name), exchanged as preset
** image files (PNG, extension "pre", whose string attribute "ToolPreset"
** holds the name, ":" and the configuration text of that one preset, at
** most 4095 bytes in all), and announced on the port "tool-presets":
** 0 created (data: the name), 1 removed (the name), 2 renamed (the name in
** force), 3 refilled from storage (the pipe), 4 only by ToolPresetNotify.
** Creation, renaming and destruction are undoable.  The contract of each
** function is over its source (tpreset.cpp).
*/
TALMOR_API ToolPipe *ToolPresetCreate(const char *name, ToolPipe *source, uint32_t filter,
                                      const char *snap);
TALMOR_API void ToolPresetDestroy(ToolPipe *pipe);
TALMOR_API const char *ToolPresetName(ToolPipe *pipe);
TALMOR_API const char *ToolPresetSnapPreset(ToolPipe *pipe);
TALMOR_API int32_t ToolPresetCount(void);
TALMOR_API ToolPipe *ToolPresetByIndex(int32_t index);
TALMOR_API void ToolPresetSetName(ToolPipe *pipe, const char *name);
TALMOR_API int32_t ToolPresetUpdate(ToolPipe *pipe, int32_t index);
TALMOR_API KxResult ToolPresetStore(ToolPipe *pipe, int32_t toolsOnly);
TALMOR_API KxResult ToolPresetRecall(const char *name);
TALMOR_API ToolPipe *ToolPresetLookup(const char *name, int32_t create);
TALMOR_API KxResult ToolPresetExport(ToolPipe *pipe, const char *path, void *unused,
                                     XObject image);
TALMOR_API const char *ToolPresetImport(const char *path);
TALMOR_API int32_t ToolPresetFileValidate(const char *path, XObject *imageOut, char *name,
                                          int32_t size);
TALMOR_API int32_t ToolBrushPresetReplaceThumb(const char *target, const char *source,
                                               XObject image);
TALMOR_API int32_t ToolPresetPurge(const char *name);
TALMOR_API uint32_t ToolPresetConfigTest(const char *name);
TALMOR_API int32_t ToolPresetExportConfig(void);
TALMOR_API int32_t ToolPresetStashCount(void);
TALMOR_API const char *ToolPresetStashName(void *unused, int32_t index);
TALMOR_API void ToolPresetNotify(const char *name, int32_t code);

/*
** Presets in a working pipe (tpinpipe.cpp): inserting copies of a
** preset's nodes, removing them, breaking a preset's links, clearing a
** task, testing whether a pipe holds a preset.  A node leaving a working
** pipe writes its settings back into its preset and into the tool cache.
*/
TALMOR_API int32_t ToolPipeInsertPreset(ToolPipe *pipe, ToolPipe *preset, uint32_t task);
TALMOR_API void ToolPipeRemovePreset(ToolPipe *pipe, ToolPipe *preset);
TALMOR_API int32_t ToolPipeBreakPreset(ToolPipe *pipe, const char *name);
TALMOR_API ToolPresetRecord *ToolPipeClearTask(ToolPipe *pipe, uint32_t task);
TALMOR_API int32_t ToolPipeTestPreset(ToolPipe *pipe, ToolPipe *preset);

/*
** Preset caches and the tool stack (tpcache.cpp): the tool cache of a
** preset under "ToolPresetLists"/"ToolCache", and per task code a stack
** of tool or preset names whose last push is remembered under
** "ToolStack"/"ToolLast".
*/
TALMOR_API KxResult ToolPresetWriteCache(ToolPipe *pipe);
TALMOR_API KxResult ToolPresetReadCache(const char *name);
TALMOR_API int32_t ToolPresetClearCache(const char *name, uint32_t reset);
TALMOR_API int32_t ToolStackPush(uint32_t task, ToolPipe *pipe);
TALMOR_API ToolPipe *ToolStackPop(uint32_t task);
TALMOR_API void ToolStackClear(uint32_t task);
TALMOR_API ToolPipe *ToolStackRefer(uint32_t task);

/*
** The tool evaluation context.  ToolEvalContextCreate: a new evaluation
** context of the scene at the action and time 0, the scene's evaluation
** validated, stored as the process-wide context (the one before is not
** destroyed: its owner destroys it first); a failure destroys the new
** context and is passed on.  ToolEvalContextDestroy: destroys and forgets
** the stored context.  ToolEvalContext: the stored context or null.
*/
TALMOR_API CineEval *ToolEvalContextCreate(Cinema *scene, CineAction *action);
TALMOR_API void ToolEvalContextDestroy(void);
TALMOR_API CineEval *ToolEvalContext(void);

/* ---- Attribute setting and path services --------------------------------------------------------- */

/*
** ToolAttrSet: sets the attribute index of any object with Attributes from
** *value (an int32_t, a double, a text cut to 1023 bytes, or for an object
** attribute the raw value of its value type), undoably.  ToolAttrDecode:
** the same from text, parsed by the attribute's value object (an object
** attribute is not decoded: nothing changes).  A null object raises
** 0x80000003, one without Attributes 0x80000004, an object attribute
** without value type 0x80000004 (after the failed-check line), a failing
** get or set its code; the record is freed and nothing stays recorded.
*/
TALMOR_API void ToolAttrSet(XObject object, int32_t index, const void *value);
TALMOR_API void ToolAttrDecode(XObject object, int32_t index, const char *text);

/*
** ToolBagGenAllocate: a new bag generator ("def.baggenerator", one
** reference) whose blocks have size bytes.  ToolPathStepAllocate: a new
** path step ("def.pathwalk", one reference) whose step method calls
** function(data, t, position).  Raise 0x80000002.
*/
TALMOR_API XObject ToolBagGenAllocate(int32_t size);
TALMOR_API XObject ToolPathStepAllocate(ToolPathStepFunc function, void *data);

/*
** NearestPointOnPath: the parameter of the point of the path nearest to
** target (3 floats): the generator walks the path (slot 11, with context,
** from 0 to 1), the nearest sample is refined toward its nearer neighbour
** along their chord, and *distance (when not null) gets the smaller of the
** squared distances of the nearest sample and of the refined point (slot
** 3).  A path without samples gives 0 and 0.  Not re-entrant.
*/
TALMOR_API double NearestPointOnPath(XObject pathGenerator, void *context, const float *target,
                                     double *distance);

TALMOR_END_DECLS

#endif
