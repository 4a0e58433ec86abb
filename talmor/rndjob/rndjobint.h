/*
** What the files of the render job unit share.
*/
#ifndef TALMOR_RNDJOB_RNDJOBINT_H
#define TALMOR_RNDJOB_RNDJOBINT_H

#include "talmor/rndjob.h"

#define RENDERJOB_IID_TEXT  "97a84077-9ce3-46cc-96ca-d6ee6e3d0109"
#define RENDERJOB1_IID_TEXT "091C8EB2-5DC1-4d01-AF9B-3C735F2FFB1D"

/*
** A context on the item's scene in action at time 0, evaluated, whose
** destruction is armed in the caller's frame.  Raises for an item
** without a scene, and the evaluation's failure.
*/
CineEval *RndJob_EvalAtStart(CineItem *item, CineAction *action);

/* The "renderstats" identifier (decoded once). */
const GUID *RndJob_StatsIID(void);

/* The installed table, or null. */
const RenderJobFuncs *RndJob_Funcs(void);
/* The "renderjob" identifier (decoded once). */
const GUID *RndJob_JobIID(void);
/* A job is current; a job is current, started and live. */
int32_t RndJob_HasJob(void);
int32_t RndJob_IsLive(void);
/* Drops the current job (the unit's last stop). */
void RndJob_ReleaseJob(void);
/* RSrvJobCleanup answering liveAnswer for a live job. */
KxResult RndJob_Cleanup(int32_t release, KxResult liveAnswer);

/* Clamps region into the record's width and height: x0 into 0 ... width-1,
** x1 at least x0 and at most width-1; y likewise. */
void RndJob_ClampRegion(RenderSettings *settings);

/* How a render output type accumulates a sample. */
enum {
  ACC_NONE,    /* no such type */
  ACC_ONE,     /* one float */
  ACC_TRIPLE,  /* three floats */
  ACC_PRODUCT, /* three floats times a fourth */
  ACC_DOUBLES, /* three doubles, added in double precision */
  ACC_WEIGHT,  /* the weight into each channel */
  ACC_NOTHING, /* written elsewhere ("shade.samples") */
  ACC_TOWHITE  /* recoloured white lit as the sample */
};

/* One row of the render output type table. */
typedef struct RndJobOutputType {
  int32_t type;
  const char *name;    /* null for 19 */
  int32_t channels;
  uint32_t flags;      /* RenderSettings flag bits the type sets */
  int32_t vectorFlag;  /* 1: three channels */
  int32_t mode;        /* the render buffer's starting mode word */
  const char *packet;  /* the packet read, or null */
  int32_t kind;        /* ACC_... */
  int32_t field;       /* first field read (float index, double index for ACC_DOUBLES) */
  int32_t factor;      /* the factor's float index (ACC_PRODUCT) */
} RndJobOutputType;

/* The row of type, or null (19 and numbers outside 0 ... 58). */
const RndJobOutputType *RndJob_OutputType(int32_t type);

/* Adds weight x the type's value of one sample into pixel. */
void RndJob_Accumulate(const RndJobOutputType *t, const void *packet, const float *components,
                       float *pixel, float weight);

/* ---- Render buffers ---- */

#define RENDERBUFFER_TYPE  "renderBuffer" /* the object type */
#define RENDERBUFFER_CLASS "renderBuffer" /* the server class */

/* A render buffer. */
typedef struct RndJobBuffer {
  RenderBufferDef *def;
  float *data;           /* the selected storage */
  int32_t width, height;
  int32_t channels;      /* 1 or 3 */
  float *first, *second; /* left and right eye storages, either may be absent */
  void *clientData;
  struct BT *tileTree;
  uint64_t tileBytes;
} RndJobBuffer;

/* The "renderBuffer" identifier (decoded once). */
const GUID *RndJob_BufferIID(void);
/* The callbacks record of an output type (its accumulator), or null. */
const RenderBufferCallbacks *RndJob_OutputCallbacks(int32_t type);
/* The definitions made so far, by name. */
RenderBufferDef *RndJob_FindDefinition(const char *name);
void RndJob_AddDefinition(RenderBufferDef *def);
/* The object type "renderBuffer" with its interface, once per object model. */
void RndJob_DefineBufferType(void);

/* ---- Start-up ---- */

#define RENDERPROGRESS_LISTENER_IID_TEXT "db045a41-0ed0-4372-a51a-09b21387c4ae"
#define RNDJOB_VECTOR_TYPES 7

/* The "renderservice" interface on "global" and the "renderjob1" translator (each once). */
void RndJob_DefineService(void);
void RndJob_DefineTranslator(void);
/* The output vector type of a group (0 "shade.output" ... 6 "sample.parmsRecolor"), or null. */
XObject RndJob_VectorType(int32_t group);

/* ---- Frame buffers ---- */

/* The "frameBuffer" identifier (decoded once) and its object type (once per object model). */
const GUID *RndJob_FrameBufferIID(void);
void RndJob_DefineFrameBufferType(void);
/* Frees the render buffer server cache and the render-buffer list (the unit's last stop). */
void RndJob_FreeFrameBufferCaches(void);

/* ---- Image processing ---- */

/* The "imageprocessing" identifier; the object type and the service interface (once each). */
const GUID *RndJob_IProcIID(void);
void RndJob_DefineImageProcessing(void);
/* The "imageprocessingglobal" port while the unit runs (its own source), else null. */
struct Port *RndJob_IProcPort(void);
/* The port's listener translator. */
void RndJob_IProcDispatch(XObject ifc, void *clientData, uint32_t event, uint64_t data);
/* The object's settings as a process record (its slot 7). */
void RndJob_IProcProcess(XObject object, RenderProcess *process);

#endif
