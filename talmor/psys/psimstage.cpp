/*
** Particle simulation stages: the stage list of a frame, the unit's own
** stages (integration, gravity, drag, ageing, collision bookkeeping, the
** advance of new particles, the adapters that call particle filters), the
** list of one simulation step, and the "waterfall.psys" task object that
** runs the list on a waterfall of worker threads.
**
** The waterfall's bookkeeping (stage index, next slot, chunk size, state)
** changes only in the task methods the waterfall calls under its own lock
** (split, claim, complete); the next-step answer reads the state atomically.
*/
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/farray.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/workq.h>

#include "talmor/psys.h"
#include "psysint.h"

/* A particle operation's answer that kills the particle. */
#define PFILTER_KILL ((KxResult)0x06900001)

static const ParticleFilterMethods *FM(XObject filter) { return (const ParticleFilterMethods *)filter->methods; }

// Set by PSys_DefineWaterfall and read by NewTask, so that function has to run before a stage list
// is run.
static const GUID *gWaterfallIID;

static PSimStage *StageAt(PVFrame *f, uint32_t i) { return (PSimStage *)f->stages.elements[i]; }

/* ---- The stage list ------------------------------------------------------------------------ */

void PSim_AddStage(PVFrame *f, PSimStageFunc function, ...) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Room is reserved before the stage is allocated, so the append at the end has nothing left that
  // can raise and the new stage cannot leak.
  OrdIncrementMax(&f->stages, 1);
  PSimStage *s = (PSimStage *)StdAlloc(sizeof *s);
  memset(s, 0, sizeof *s);
  s->function = function;
  // A stage gets its field runs loaded unless PST_NORUNS takes the flag away again. The additions
  // mark is copied from the frame at this moment, so changing additionsOnly later leaves stages
  // already listed as they are.
  s->flags = PSTAGE_RUNS | (f->additionsOnly ? PSTAGE_IFADDED : 0);
  va_list ap;
  va_start(ap, function);
  // Each tag fixes the type read after it: double for D, int32_t for I, uint64_t for Q. Callers
  // must pass exactly that type, which is why a zero map is written as (uint64_t)0. The remaining
  // tags take no value.
  for (int tag; (tag = va_arg(ap, int)) != PST_END;) {
    switch (tag) {
      case PST_D1:
      case PST_D2:
      case PST_D3:
        s->d[tag - PST_D1] = va_arg(ap, double);
        break;
      case PST_I1:
      case PST_I2:
        s->i[tag - PST_I1] = va_arg(ap, int32_t);
        break;
      case PST_Q1:
      case PST_Q2:
        s->q[tag - PST_Q1] = va_arg(ap, uint64_t);
        break;
      case PST_NORUNS:
        s->flags &= ~(uint32_t)PSTAGE_RUNS;
        break;
      case PST_STATE:
        s->flags |= PSTAGE_STATE;
        break;
      case PST_SERIAL:
        s->flags |= PSTAGE_SERIAL;
        break;
      default:
        break;
    }
  }
  va_end(ap);
  OrdAppend(&f->stages, s); /* room reserved above */
  f->stageCount = f->stages.count;
  CkptEnd();
}

// Frees the stages but keeps the element array for the next list. Objects and maps whose addresses
// sit in q are not released here.
void PSim_ClearStages(PVFrame *f) {
  for (uint32_t i = 0; i < f->stages.count; i++)
    FreeHeap(f->stages.elements[i], sizeof(PSimStage));
  f->stages.count = 0;
  f->stageCount = 0;
}

// Halves the chunk until the slots per processor, doubled each time, reach 512, or the chunk is
// down to 32. With 1000 slots and 4 processors, per goes 250, 500, 1000 while size goes 512, 256,
// 128, so the answer is 128. Zero slots give 32, and a processor count below 1 counts as 1.
uint32_t PSim_ChunkSize(uint32_t slots, int32_t processors) {
  uint64_t per = slots / (uint32_t)(processors > 0 ? processors : 1);
  uint32_t size = 512;
  while (per < 512 && size >= 33) {
    size /= 2;
    per *= 2;
  }
  return size;
}

/* ---- Stages -------------------------------------------------------------------------------- */

#define RUN(s, w) ((s)->runs[(s)->frame->word[w]])
// Fields are optional. RUN is only meaningful for a field that is present, so a stage either tests
// HAS first or relies on PSim_BuildStepStages having tested presence before listing it.
#define HAS(s, w) ((s)->frame->present[w])

// A vector field takes three consecutive words, x, y and z, each with its own run. The result
// points into the frame's runs, so writing through it changes the particles.
static VFarray Planes(PVFrameScratch *s, int32_t feature) {
  float *x = RUN(s, feature);
  VFarray v = {x, s->runs[s->frame->word[feature] + 1], s->runs[s->frame->word[feature] + 2]};
  return v;
}

static void StepOff(PVFrameScratch *s, PSimStage *) { s->frame->stepDuration = 0.0; }

// Restores the step duration that StepOff set to zero, and restarts the count of additions. Select
// reads that count to decide whether the additions-only stages after this one run at all.
static void StepOn(PVFrameScratch *s, PSimStage *st) {
  s->frame->stepDuration = st->d[0];
  __atomic_store_n(&s->frame->added, 0u, __ATOMIC_RELEASE);
}

static void OctreeInvalid(PVFrameScratch *s, PSimStage *) {
  __atomic_store_n(&s->frame->octreeValid, 0, __ATOMIC_RELEASE);
}

// Drops bit 2 and keeps bit 1, the one AgeKill tests before it kills. Particles that show both
// bits later in the step therefore got bit 2 after this stage, and Advance picks them by that.
static void ClearChanged(PVFrameScratch *, PSimStage *st) {
  for (uint32_t i = 0; i < st->count; i++)
    st->state[i] &= ~2;
}

// The id lengthens the allowed age: with a maximum of 2.0 and an extension of 0.01, particle 50 is
// killed once its age exceeds 2.5. A particle exactly at the limit stays. st->first turns the
// index within the chunk into a slot of the frame.
static void AgeKill(PVFrameScratch *s, PSimStage *st) {
  const float *age = RUN(s, PVF_AGE), *id = RUN(s, PVF_ID);
  const double maxAge = st->d[0], extension = st->d[1];
  for (uint32_t i = 0; i < st->count; i++)
    if ((st->state[i] & 1) && (double)age[i] - (double)id[i] * extension > maxAge)
      PVFrame_Kill(s->frame, st->first + i);
}

static void ClearForces(PVFrameScratch *s, PSimStage *st) {
  const int n = (int)st->count;
  if (HAS(s, PVF_FORCE)) {
    VFarray force = Planes(s, PVF_FORCE);
    VFarrayVCLR(&force, n);
  }
  if (HAS(s, PVF_TORQUE)) {
    VFarray torque = Planes(s, PVF_TORQUE);
    VFarrayVCLR(&torque, n);
  }
}

// Adds the velocity times the negated coefficient to the force, so drag acts against the motion.
// Both fields must be present; AddForces lists the stage only then.
static void Drag(PVFrameScratch *s, PSimStage *st) {
  VFarray force = Planes(s, PVF_FORCE), vel = Planes(s, PVF_VEL);
  VFarrayVADDSvc(&force, &vel, (float)-st->d[0], (int)st->count);
}

static void Gravity(PVFrameScratch *s, PSimStage *st) {
  VFarray force = Planes(s, PVF_FORCE);
  const float g[3] = {(float)st->d[0], (float)st->d[1], (float)st->d[2]};
  const int n = (int)st->count;
  // The force is gravity times mass, which Integrate divides out again. Without a mass field both
  // sides use 0.001, so the acceleration equals the gravity vector in either case. A change to
  // that default must also be made in Integrate and Advance.
  if (HAS(s, PVF_MASS)) {
    VFarrayBuf buf;
    VFarrayBufInit(&buf);
    VFarrayVSCL3cv((VFarray *)&buf, g, RUN(s, PVF_MASS), n);
    VFarrayVADD(&force, (VFarray *)&buf, n);
  } else {
    const float c[3] = {g[0] * 0.001f, g[1] * 0.001f, g[2] * 0.001f};
    VFarrayVADDc(&force, c, n);
  }
}

/* |d| for the n displacements of buf, added to the path lengths. */
static void AddPath(PVFrameScratch *s, VFarrayBuf *d, int n) {
  // A fixed stack array, so n must not exceed VFARRAY_BUF_LEN. The same bound holds for the
  // buffers in Gravity and Integrate, and so for the chunk size.
  float length[VFARRAY_BUF_LEN];
  VFarrayVLEN(length, (VFarray *)d, (VFarray *)d, n);
  ArrayFaddV(RUN(s, PVF_PATH), length, n);
}

/* M := Rz(wz t) Ry(wy t) Rx(wx t) M for the nine words of one slot. */
static void Rotate(PVFrameScratch *s, uint32_t i, double t) {
  float *m[9];
  // The nine matrix words lie in separate runs, so the pointers gather one slot's matrix, row by
  // row: m[3 * row + col].
  for (int k = 0; k < 9; k++)
    m[k] = &s->runs[s->frame->word[PVF_XFRM] + k][i];
  const float w[3] = {RUN(s, PVF_ANGVEL)[i], s->runs[s->frame->word[PVF_ANGVEL] + 1][i],
                      s->runs[s->frame->word[PVF_ANGVEL] + 2][i]};
  /* Rows a and b of M become c a - s b and s a + c b. */
  static const int kRows[3][2] = {{1, 2}, {2, 0}, {0, 1}};
  // X is applied first, then y, then z, each to the result of the one before. Another order would
  // give another orientation.
  for (int axis = 0; axis < 3; axis++) {
    const float angle = (float)(w[axis] * t);
    const float c = cosf(angle), sn = sinf(angle);
    const int a = kRows[axis][0], b = kRows[axis][1];
    for (int col = 0; col < 3; col++) {
      // Both old values are read before either is written, since each new row needs both of them.
      const float ra = *m[3 * a + col], rb = *m[3 * b + col];
      *m[3 * a + col] = c * ra - sn * rb;
      *m[3 * b + col] = sn * ra + c * rb;
    }
  }
}

static void Integrate(PVFrameScratch *s, PSimStage *st) {
  const int n = (int)st->count;
  const float dt = (float)st->d[0];
  // The previous position has to be saved before the position moves below.
  if (HAS(s, PVF_PPREV) && HAS(s, PVF_POS))
    for (int c = 0; c < 3; c++)
      memcpy(s->runs[s->frame->word[PVF_PPREV] + c], s->runs[s->frame->word[PVF_POS] + c],
             (size_t)n * sizeof(float));
  // The position moves with the velocity from before this step's force. With velocity 10, dt 0.1
  // and any force, the particle moves 1.0, and the force shows in its path only from the next
  // step.
  if (HAS(s, PVF_VEL) && HAS(s, PVF_POS)) {
    VFarray pos = Planes(s, PVF_POS), vel = Planes(s, PVF_VEL);
    VFarrayBuf d;
    VFarrayBufInit(&d);
    ArrayFsetVC(d.x, vel.x, dt, n);
    ArrayFsetVC(d.y, vel.y, dt, n);
    ArrayFsetVC(d.z, vel.z, dt, n);
    VFarrayVADD(&pos, (VFarray *)&d, n);
    if (HAS(s, PVF_PATH))
      AddPath(s, &d, n);
  }
  // Velocity gains force times dt over mass. Without a mass field the divisor is 0.001, the same
  // default Gravity multiplies by.
  if (HAS(s, PVF_FORCE) && HAS(s, PVF_VEL)) {
    VFarray vel = Planes(s, PVF_VEL), force = Planes(s, PVF_FORCE);
    if (HAS(s, PVF_MASS)) {
      float scale[VFARRAY_BUF_LEN];
      const float *mass = RUN(s, PVF_MASS);
      for (int i = 0; i < n; i++)
        scale[i] = dt / mass[i];
      VFarrayVADDS(&vel, &force, scale, n);
    } else {
      VFarrayVADDSvc(&vel, &force, dt / 0.001f, n);
    }
  }
  // Orientation follows the same order as position: it turns by the old angular velocity, and the
  // torque is added afterwards. Torque is scaled by dt alone, with no mass or inertia.
  if (HAS(s, PVF_XFRM) && HAS(s, PVF_ANGVEL))
    for (int i = 0; i < n; i++)
      Rotate(s, (uint32_t)i, st->d[0]);
  if (HAS(s, PVF_ANGVEL) && HAS(s, PVF_TORQUE)) {
    VFarray angVel = Planes(s, PVF_ANGVEL), torque = Planes(s, PVF_TORQUE);
    VFarrayVADDSvc(&angVel, &torque, dt, n);
  }
  if (HAS(s, PVF_AGE))
    ArrayFaddC(RUN(s, PVF_AGE), dt, n);
}

// A nonzero value marks a hit since the last pass. It is counted, stamped with the step's time and
// then cleared, so the next pass does not count it again. Count and time are optional; the value
// field is required.
static void Collision(PVFrameScratch *s, PSimStage *st) {
  float *val = RUN(s, PVF_CVAL);
  float *count = HAS(s, PVF_CCOUNT) ? RUN(s, PVF_CCOUNT) : NULL;
  float *time = HAS(s, PVF_CTIME) ? RUN(s, PVF_CTIME) : NULL;
  for (uint32_t i = 0; i < st->count; i++) {
    if (val[i] != 0.0f) {
      if (count)
        count[i] += 1.0f;
      if (time)
        time[i] = (float)st->d[0];
    }
    val[i] = 0.0f;
  }
}

/* Particles added in this step move on by their age: they were born during it. */
static void Advance(PVFrameScratch *s, PSimStage *st) {
  const float *age = RUN(s, PVF_AGE);
  const int vel = HAS(s, PVF_VEL), pos = HAS(s, PVF_POS), path = HAS(s, PVF_PATH);
  const int force = HAS(s, PVF_FORCE), mass = HAS(s, PVF_MASS);
  for (uint32_t i = 0; i < st->count; i++) {
    // Both bits are needed: the particle is alive and bit 2 was set after ClearChanged. Older
    // particles were already moved by Integrate and must not move twice.
    if ((st->state[i] & 3) != 3)
      continue;
    const float a = age[i];
    float d[3] = {0, 0, 0};
    // The particle's age stands in for dt: at age 0.02 and velocity 5 it moves 0.1. As in
    // Integrate, the position uses the velocity before the force is added. Without a velocity
    // field d stays zero and nothing moves.
    for (int c = 0; c < 3; c++) {
      if (vel)
        d[c] = s->runs[s->frame->word[PVF_VEL] + c][i] * a;
      if (pos)
        s->runs[s->frame->word[PVF_POS] + c][i] += d[c];
    }
    if (path)
      RUN(s, PVF_PATH)[i] += sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (vel && force) {
      const float m = mass ? RUN(s, PVF_MASS)[i] : 0.001f;
      for (int c = 0; c < 3; c++)
        s->runs[s->frame->word[PVF_VEL] + c][i] += s->runs[s->frame->word[PVF_FORCE] + c][i] * a / m;
    }
  }
}

// Sets a pointer shared by the whole frame, so the stage is listed as serial and no chunk runs
// while it changes. A zero q[0] clears it.
static void SelectMap(PVFrameScratch *s, PSimStage *st) {
  s->frame->inputMap = (PVFrameWordMap *)(uintptr_t)st->q[0];
}

static XObject FilterOf(const PSimStage *st) { return (XObject)(uintptr_t)st->q[0]; }
static const PVFrameWordMap *MapOf(const PSimStage *st) { return (const PVFrameWordMap *)(uintptr_t)st->q[1]; }

static void FilterFrame(PVFrameScratch *, PSimStage *st) {
  XObject filter = FilterOf(st);
  CkptRecover(FM(filter)->FrameOperation(filter, (uint32_t)st->i[0]));
}

// Hands the filter pointers to the runs themselves, in the order of the map's words, so its writes
// land in the frame without a copy back. st->state is NULL unless the stage was listed with
// PST_STATE.
static void FilterChunk(PVFrameScratch *s, PSimStage *st) {
  XObject filter = FilterOf(st);
  const PVFrameWordMap *map = MapOf(st);
  for (int32_t k = 0; k < map->count; k++)
    s->pointers[k] = s->runs[map->words[k]];
  CkptRecover(FM(filter)->ChunkOperation(filter, (uint32_t)st->i[0], s->pointers, st->state, st->first, st->count));
}

static void FilterParticle(PVFrameScratch *s, PSimStage *st) {
  XObject filter = FilterOf(st);
  const PVFrameWordMap *map = MapOf(st);
  // Kind 3 visits only particles with both state bits set; the other kinds routed here visit every
  // particle with bit 1.
  const int32_t want = st->i[1] == 3 ? 3 : 1;
  float *record = (float *)s->ints;
  for (uint32_t i = 0; i < st->count; i++) {
    if ((st->state[i] & want) != want)
      continue;
    // The fields of one particle are gathered into a packed record in map order, and scattered
    // back after the call.
    for (int32_t k = 0; k < map->count; k++)
      record[k] = s->runs[map->words[k]][i];
    const KxResult code = FM(filter)->ParticleOperation(filter, (uint32_t)st->i[0], record);
    // The kill answer is tested before CkptRecover sees the code, and the record of a killed
    // particle is not written back.
    if (code == PFILTER_KILL) {
      PVFrame_Kill(s->frame, st->first + i);
    } else {
      CkptRecover(code);
      for (int32_t k = 0; k < map->count; k++)
        s->runs[map->words[k]][i] = record[k];
    }
  }
}

/* ---- One step's list ----------------------------------------------------------------------- */

static void Add(PVFrame *f, PSimStageFunc fn) { PSim_AddStage(f, fn, PST_END); }

// Low four bits of the flags choose the adapter, 0x10 to 0x40 the phases, and 0x80 asks for the
// state run. Flags 0xA1, for example, mean a chunk filter in phase 0x20 that gets the states. A
// filter with several phase bits is listed once in each of those phases.
static void AddFilters(PVFrame *f, const PSimStepParams *p, int32_t phase) {
  int32_t any = 0;
  for (int32_t k = 0; k < p->filterCount; k++) {
    const PSimFilter *filter = &p->filters[k];
    if (!filter->enabled || !filter->filter || !(filter->flags & (uint32_t)phase))
      continue;
    any = 1;
    const uint64_t object = (uint64_t)(uintptr_t)filter->filter, map = (uint64_t)(uintptr_t)filter->map;
    PSim_AddStage(f, SelectMap, PST_SERIAL, PST_Q1, map, PST_END);
    switch (filter->flags & 15u) {
      case 0:
        PSim_AddStage(f, FilterFrame, PST_SERIAL, PST_Q1, object, PST_I1, phase, PST_END);
        break;
      case 1:
        if (filter->flags & 0x80u)
          PSim_AddStage(f, FilterChunk, PST_STATE, PST_Q1, object, PST_Q2, map, PST_I1, phase, PST_END);
        else
          PSim_AddStage(f, FilterChunk, PST_Q1, object, PST_Q2, map, PST_I1, phase, PST_END);
        break;
      default:
        PSim_AddStage(f, FilterParticle, PST_STATE, PST_Q1, object, PST_Q2, map, PST_I1, phase, PST_I2,
                      (int32_t)(filter->flags & 15u), PST_END);
        break;
    }
  }
  // Clears the map after the last filter, so later stages do not run with that filter's map
  // selected.
  if (any)
    PSim_AddStage(f, SelectMap, PST_SERIAL, PST_Q1, (uint64_t)0, PST_END);
}

/* Forces, the filters of phase 0x20, drag, gravity and the octree mark. */
static void AddForces(PVFrame *f, const PSimStepParams *p) {
  // Clearing comes first because everything after it adds to the forces; a later clear would wipe
  // out what the filters contributed.
  if (f->present[PVF_FORCE] || f->present[PVF_TORQUE])
    Add(f, ClearForces);
  AddFilters(f, p, 0x20);
  const double c = p->drag * 0.001;
  if (f->present[PVF_FORCE] && f->present[PVF_VEL] && c > 0.0)
    PSim_AddStage(f, Drag, PST_D1, c, PST_END);
  if (f->present[PVF_FORCE] && (p->gravity[0] != 0.0f || p->gravity[1] != 0.0f || p->gravity[2] != 0.0f))
    PSim_AddStage(f, Gravity, PST_D1, (double)p->gravity[0], PST_D2, (double)p->gravity[1], PST_D3,
                  (double)p->gravity[2], PST_END);
  PSim_AddStage(f, OctreeInvalid, PST_SERIAL, PST_END);
}

// Order matters here: the change bits are cleared before anything can add particles, forces are
// complete before Integrate uses them, and StepOn resets the added count before the 0x40 filters
// run. The list stores values from p and pointers to filters and maps, so those objects must
// outlive the run.
void PSim_BuildStepStages(PVFrame *f, const PSimStepParams *p) {
  PSim_ClearStages(f);
  f->additionsOnly = 0;
  // AgeKill reads both fields without testing for them, so it is listed only when both are
  // present.
  const int32_t ageing = f->present[PVF_AGE] && f->present[PVF_ID];
  PSim_AddStage(f, StepOff, PST_SERIAL, PST_END);
  PSim_AddStage(f, ClearChanged, PST_NORUNS, PST_STATE, PST_END);
  if (p->ageKill && ageing)
    PSim_AddStage(f, AgeKill, PST_STATE, PST_D1, p->ageMax, PST_D2, p->ageExtend, PST_END);
  if (p->fake && ageing)
    PSim_AddStage(f, AgeKill, PST_STATE, PST_D1, p->sceneLength, PST_D2, 0.0, PST_END);
  AddFilters(f, p, 0x10);
  AddForces(f, p);
  PSim_AddStage(f, Integrate, PST_D1, p->dt, PST_END);
  if (f->present[PVF_CVAL])
    PSim_AddStage(f, Collision, PST_D1, p->time, PST_END);
  PSim_AddStage(f, StepOn, PST_SERIAL, PST_D1, p->dt, PST_END);
  AddFilters(f, p, 0x40);
  // From here on stages carry PSTAGE_IFADDED and are skipped while no particles have been added.
  // The forces are built again so that Advance has values for the new particles, which did not
  // exist in the first pass.
  f->additionsOnly = 1;
  AddForces(f, p);
  if (f->present[PVF_AGE])
    PSim_AddStage(f, Advance, PST_STATE, PST_END);
  f->additionsOnly = 0;
}

// An axis outside 0 to 2 gives a zero vector, for which AddForces lists no gravity stage.
void PSim_GravityVector(int32_t axis, double gravity, float out[3]) {
  out[0] = out[1] = out[2] = 0.0f;
  if (axis >= 0 && axis <= 2)
    out[axis] = (float)gravity;
}

uint64_t PSim_ParticleBudget(double cacheMem, int64_t words) {
  // The negated comparison also turns away NaN, which a plain cacheMem <= 0.0 would let through.
  if (words <= 0 || !(cacheMem > 0.0))
    return 0;
  // Each word takes 4 bytes: 1000000 bytes and 10 words per particle give 25000 particles. The
  // limit is tested before the cast, because converting a double that does not fit in uint64_t is
  // undefined.
  const double budget = floor(cacheMem / (4.0 * (double)words));
  return budget >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)budget;
}

/* ---- The waterfall ------------------------------------------------------------------------- */

typedef struct PSimTask {
  PVFrame *frame;
  // A private copy of the listed stage, so each worker can have its own first, count and state
  // while others run the same stage.
  PSimStage stage;
  // Nonzero while the task has a chunk that WfWork has not yet started.
  int32_t held;
} PSimTask;

static PSimTask *TaskOf(XObject self) { return (PSimTask *)((XCOMInstance *)self->instance)->data; }

static int32_t WfState(PVFrame *f) { return __atomic_load_n(&f->wfState, __ATOMIC_ACQUIRE); }
static void SetWfState(PVFrame *f, int32_t s) { __atomic_store_n(&f->wfState, s, __ATOMIC_RELEASE); }

/* Selects the first runnable stage from index on (step 1 of the list). */
static void Select(PVFrame *f, uint32_t index) {
  const uint32_t added = __atomic_load_n(&f->added, __ATOMIC_ACQUIRE);
  // An additions-only stage is passed over while the added count is zero. The count is read once
  // per selection, so particles added by one stage are seen when the next is chosen.
  while (index < f->stageCount && (StageAt(f, index)->flags & PSTAGE_IFADDED) && added == 0)
    index++;
  f->wfStage = index;
  if (index >= f->stageCount) {
    SetWfState(f, PWF_FINISHED);
    return;
  }
  const uint32_t slots = __atomic_load_n(&f->slotCount, __ATOMIC_ACQUIRE);
  f->wfNext = 0;
  f->wfChunk = PSim_ChunkSize(slots, MTSysNumProcessors());
  // The state is stored last, after the slot and chunk fields it announces. With no slots a
  // parallel stage also becomes PWF_SERIAL; WfComplete then skips its function and moves on, so
  // stage functions see no empty chunk.
  SetWfState(f, !(StageAt(f, index)->flags & PSTAGE_SERIAL) && slots > 0 ? PWF_PARALLEL : PWF_SERIAL);
}

/* Fills the task with the next chunk of the current stage; under the waterfall's lock. */
static void TakeChunk(PVFrame *f, PSimTask *t) {
  const uint32_t slots = __atomic_load_n(&f->slotCount, __ATOMIC_ACQUIRE);
  uint32_t run = 0;
  PVFrame_StateRun(f, f->wfNext, &run);
  // A chunk also ends where the state buffer's run ends, so its slots are contiguous in memory.
  // With a chunk size of 128 and 100 slots left in the run, it takes 100 and the next chunk starts
  // right after them.
  uint32_t count = run < f->wfChunk ? run : f->wfChunk;
  if (count == 0)
    count = 1; /* a slot beyond a buffer run cannot be: the state buffer holds every slot */
  t->stage = *StageAt(f, f->wfStage);
  t->stage.first = f->wfNext;
  t->stage.count = count;
  t->held = 1;
  f->wfNext += count;
  // Once the last slot is handed out no more chunks may be taken, though workers can still be busy
  // with theirs. The stage advances only in WfComplete.
  if (f->wfNext >= slots)
    SetWfState(f, PWF_SERIAL);
}

static void TaskRef(void *data, int32_t first) {
  // Frees the task record only; the frame it points to belongs to the caller of PSim_RunStages.
  if (!first)
    FreeHeap(data, sizeof(PSimTask));
}

static XObject NewTask(PVFrame *f) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSimTask *t = (PSimTask *)StdAlloc(sizeof *t);
  memset(t, 0, sizeof *t);
  t->frame = f;
  // If the object allocation raises, the armed call frees t. After success the object owns it and
  // TaskRef frees it.
  CkptArm2PS(0, StdFreeArm, t, sizeof *t);
  XObject object = XObjectAllocate("waterfall.psys", t, gWaterfallIID);
  CkptEnd();
  return object;
}

static KxResult WfSplit(XObject self, XObject *out) {
  PVFrame *f = TaskOf(self)->frame;
  if (WfState(f) != PWF_PARALLEL)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The task is made before the chunk is taken, so a failed allocation leaves wfNext untouched and
  // no slots are lost.
  XObject job = NewTask(f);
  TakeChunk(f, TaskOf(job));
  CkptEnd();
  *out = job;
  return 0;
}

static int32_t WfNext(XObject self) {
  PSimTask *t = TaskOf(self);
  // A held chunk takes precedence over the frame's state, which may already be PWF_SERIAL when
  // this task took the last chunk.
  return t->held ? WATERFALL_STEP_WORK : WfState(t->frame);
}

static KxResult WfWork(XObject self) {
  PSimTask *t = TaskOf(self);
  if (!t->held)
    return 0;
  // Cleared before the stage runs, so a chunk that raises is not offered as work a second time.
  t->held = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PVFrameScratch *s = PVFrame_Scratch(t->frame);
  // Runs and states are looked up here, in the worker's own scratch, just before the function that
  // uses them. A stage without these flags must not touch them.
  if (t->stage.flags & PSTAGE_RUNS)
    PVFrame_LoadRuns(s, t->stage.first);
  if (t->stage.flags & PSTAGE_STATE)
    t->stage.state = PVFrame_StateRun(t->frame, t->stage.first, NULL);
  t->stage.function(s, &t->stage);
  CkptEnd();
  return 0;
}

/* The landed waterfall claims after every barrier: with no parallel work there is nothing to hold. */
static KxResult WfClaim(XObject self) {
  PSimTask *t = TaskOf(self);
  // A chunk still held must not be overwritten, or its slots would be left out of the stage.
  if (WfState(t->frame) == PWF_PARALLEL && !t->held)
    TakeChunk(t->frame, t);
  return 0;
}

static KxResult WfComplete(XObject self) {
  PVFrame *f = TaskOf(self)->frame;
  // PWF_SERIAL covers two cases: a serial stage waiting to run, and a parallel stage whose chunks
  // are all handed out. Only the first has a function to call here; both then select the next
  // stage.
  if (WfState(f) != PWF_SERIAL)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PSimStage *stage = StageAt(f, f->wfStage);
  if (stage->flags & PSTAGE_SERIAL) {
    // In this copy first, count and state are still zero, as PSim_AddStage left them, so a serial
    // stage works on the frame and not on slots.
    PSimStage copy = *stage;
    stage->function(PVFrame_Scratch(f), &copy);
  }
  Select(f, f->wfStage + 1);
  CkptEnd();
  return 0;
}

// The waterfall finds the methods by position, so split, next, work, claim and complete must stay
// in this order from index 3.
static XCOMMethod gWaterfallMethods[8] = {
    NULL, NULL, NULL, (XCOMMethod)WfSplit, (XCOMMethod)WfNext, (XCOMMethod)WfWork, (XCOMMethod)WfClaim,
    (XCOMMethod)WfComplete,
};

void PSim_RunStages(PVFrame *f, int32_t threads) {
  // Volatile because job is assigned after CKPT_BEGIN and read again on the error path, where an
  // ordinary local could have lost its value.
  XObject volatile job = NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(job);
    CkptPropagate();
    return;
  }
  // Starts from the first stage each time, so the same list can be run again. If nothing is
  // runnable, no task is created.
  Select(f, 0);
  if (WfState(f) != PWF_FINISHED) {
    job = NewTask(f);
    MTProcessWaterfall(job, threads);
  }
  CkptEnd();
  XObjectRelease(job);
}

void PSys_DefineWaterfall(void) {
  gWaterfallIID = GUIDLookup(WATERFALLJOB_IID_TEXT);
  // The test lets this function be called more than once without defining the object twice.
  if (!XCOMObjectDefined("waterfall.psys")) {
    XCOMDefineObject("waterfall.psys", TaskRef);
    XCOMAddInterface("waterfall.psys", gWaterfallIID, gWaterfallMethods);
  }
}
