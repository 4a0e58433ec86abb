/*
** Displacement spaces and displacement tables of multiresolution meshes.
**
** In edit mode (bit 0x40 of the state's flags) a node may hold part of its
** displacement in object axes, as the edit offset of its edit record; the
** conversions below move the displacements into and out of that form.  A
** displacement table copies one polygon's node displacements onto one
** square grid per polygon corner: cell (0, 0) the corner's cage vertex, x
** along the outgoing edge, y along the incoming one, the last cell the
** polygon centre.  Tools create, transform, keep in named lists and paste
** tables back.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/mesh.h"
#include "talmor/ptch.h"
#include "talmor/tpipe.h"

namespace {

const uint32_t kPsub[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

/* The mesh's own state's geometry channel (no stroke redirection), or null. */
PSUBChannel *Own(Mesh *mesh) {
  PSUBData *d = PSUBDataOf(mesh);
  return d ? d->geometry : NULL;
}

const float *BaseOf(PSUBData *d, const PSUBNode *n) {
  return d->basePositions && (int32_t)n->index < d->basePositionCount ? d->basePositions[n->index] : NULL;
}

int32_t PolyFits(Polygon *p) {
  return p && p->vertexCount >= 3 && p->vertexCount <= 255 && p->type &&
         p->type->code == POLYTYPE_CODE('P', 'S', 'U', 'B');
}

int32_t NonZero(const float *v) { return !(v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f); }

/* Offsets of a quad's corners by rotation. */
const int8_t kOx[4][4] = {{0, 1, 1, 0}, {0, 0, -1, -1}, {0, -1, -1, 0}, {0, 0, 1, 1}};
const int8_t kOy[4][4] = {{0, 0, 1, 1}, {0, 1, 1, 0}, {0, 0, -1, -1}, {0, -1, -1, 0}};

typedef struct TableWalk {
  PSUBDispTable *table;
  PSUBDispTableCorner *corner;
  PSUBData *state;
  int32_t paste;
} TableWalk;

void WalkQuad(TableWalk *w, PSQuad *q, int32_t x, int32_t y, int32_t r) {
  int32_t L = w->table->level, ql = q->levelFlags & PSQ_LEVEL;
  int32_t step = L > ql ? 1 << (L - ql) : 1;
  if (q->children && L > ql) {
    for (int32_t j = 0; j < 4; j++)
      WalkQuad(w, &q->children[j], x + kOx[r][j] * step, y + kOy[r][j] * step, (r + j) & 3);
    return;
  }
  int32_t g = w->table->gridSize;
  for (int32_t k = 0; k < 4; k++) {
    int32_t cx = x + kOx[r][k] * step, cy = y + kOy[r][k] * step;
    PSUBNode *n = q->corner[k];
    if (!n || cx < 0 || cy < 0 || cx >= g || cy >= g)
      continue;
    int32_t cell = cx + cy * g;
    PSUBDispTableCorner *c = w->corner;
    const float *B = BaseOf(w->state, n);
    if (!w->paste) {
      if (c->nodes)
        c->nodes[cell] = n;
      if (c->base && B)
        memcpy(c->base[cell], B, sizeof c->base[cell]);
      if (c->disp && B)
        for (int i = 0; i < 3; i++)
          c->disp[cell][i] = n->pos[i] - B[i];
    } else {
      PSUBEditRec *e = PSUBNodeEditRec(n, 0);
      if (!e && NonZero(c->disp[cell]))
        e = (n->state & PSUBN_DISP) ? PSUBNodeDispToEdit(n) : PSUBNodeEditRec(n, 1);
      if (e)
        memcpy(e->editOffset, c->disp[cell], sizeof e->editOffset);
    }
  }
}

void FreeCorners(PSUBDispTable *t) {
  size_t cells = (size_t)t->gridSize * (size_t)t->gridSize;
  for (int32_t i = 0; t->corners && i < t->cornerCount; i++) {
    PSUBDispTableCorner *c = &t->corners[i];
    if (c->disp)
      FreeHeap(c->disp, sizeof(float[3]) * cells);
    if (c->base)
      FreeHeap(c->base, sizeof(float[3]) * cells);
    if (c->nodes)
      FreeHeap(c->nodes, sizeof(PSUBNode *) * cells);
  }
  if (t->corners)
    FreeHeap(t->corners, sizeof(PSUBDispTableCorner) * (size_t)t->cornerCount);
}

void TableFree(PSUBDispTable *t) {
  FreeCorners(t);
  if (t->name)
    StringFree(t->name);
  FreeHeap(t, sizeof *t);
}

void TableFreeArm(void *t) { TableFree((PSUBDispTable *)t); }

void *GridCopy(const void *src, size_t bytes) {
  if (!src)
    return NULL;
  void *d = StdAlloc(bytes);
  memcpy(d, src, bytes);
  return d;
}

/* Every node's edit record's offset added to its position, then the records re-derived. */
void OffsetsBack(PSUBChannel *ch) {
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if ((x->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP))
      if (PSUBEditRec *e = PSUBNodeEditRec(x, 0)) {
        for (int c = 0; c < 3; c++)
          x->pos[c] += e->editOffset[c];
        memset(e->editOffset, 0, sizeof e->editOffset);
      }
  }
}

} // namespace

/* PSUBEditSet: takes a mesh and a flag; bit 0x40 of the mesh's own state flags becomes the flag's low bit. */
void PSUBEditSet(Mesh *mesh, int32_t flag) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  PSUBData *d = PSUBDataOf(mesh);
  CkptEnd();
  if (!d)
    return;
  d->flags = (uint8_t)((d->flags & ~0x40) | ((flag & 1) ? 0x40 : 0));
}

/*
** PSUBDispToObject: takes a mesh; every displaced node keeps its position
** less its base position as its edit offset and drops to its base; edit
** mode on.  1.  Raises 0x80000002 through the caller's frame; edit mode is
** on from the start, so a conversion cut short leaves each node either
** converted or as it was, the surface shown unchanged, and PSUBDispToLocal
** takes it back.
*/
int32_t PSUBDispToObject(Mesh *mesh) {
  PSUBChannel *ch = Own(mesh);
  if (!ch)
    return 1;
  PSUBData *D = ch->state;
  D->flags |= 0x40;
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    const float *B = BaseOf(D, x);
    if (!B)
      continue;
    PSUBEditRec *e = (x->state & PSUBN_DISP) ? PSUBNodeDispToEdit(x) : NULL;
    if (!e) {
      if (FVecEqual(x->pos, B, 3))
        continue;
      e = PSUBNodeEditRec(x, 1);
    }
    for (int c = 0; c < 3; c++) {
      e->editOffset[c] = x->pos[c] - B[c];
      x->pos[c] = B[c];
    }
  }
  return 1;
}

/*
** PSUBDispToLocal: takes a mesh; in edit mode the edit offsets return into
** the positions and every node's record is re-derived in its frame; edit
** mode off.  0.  Raises 0x80000002 through the caller's frame.
*/
int32_t PSUBDispToLocal(Mesh *mesh) {
  PSUBChannel *ch = Own(mesh);
  if (!ch || !(PSUB_FLAGS(ch->state) & 0x40))
    return 0;
  OffsetsBack(ch);
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    PSUBNodeBake(ch, PSUB_NODE(ch, i));
  MeshEnumeratePols(mesh, 0, kPsub, PSUBPolyUpdateDispFlag, ch, NULL, NULL);
  ch->state->flags &= (uint8_t)~0x40;
  return 0;
}

/* PSUBDispToBase: takes a mesh; in edit mode every edit record loses its offset (positions stay); edit mode off.  0. */
int32_t PSUBDispToBase(Mesh *mesh) {
  PSUBChannel *ch = Own(mesh);
  if (!ch || !(PSUB_FLAGS(ch->state) & 0x40))
    return 0;
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if ((x->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP))
      PSUBNodeEditToDisp(x);
  }
  ch->state->flags &= (uint8_t)~0x40;
  return 0;
}

/*
** PSUBDispTableCreate: takes a mesh, a polygon and a grid selection (1
** displacements, 2 base positions, 4 nodes); a table of the polygon's
** corners at the state's level, named after the current layer.  Null for
** a polygon that is not multiresolution, a selection of 0, a mesh that is
** not multiresolution, or when memory runs out.
*/
PSUBDispTable *PSUBDispTableCreate(Mesh *mesh, Polygon *polygon, int32_t selection) {
  if (!PolyFits(polygon) || !(selection & 7))
    return NULL;
  PSUBDispTable *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  PSUBChannel *ch = Own(mesh);
  PSUBPolyRec *r = ch ? PSUBPolyRecOf(ch, polygon) : NULL;
  if (!r || !r->quads || !(PSUB_FLAGS(ch->state) & 0x10)) {
    CkptEnd();
    return NULL;
  }
  PSUBData *D = ch->state;
  PSUBDispLayer *cur = PSUBDispCurrentLayer(mesh);
  PSUBDispTable *t = (PSUBDispTable *)StdAlloc(sizeof *t);
  CkptArm1(0, TableFreeArm, t);
  made = t;
  t->level = D->level;
  t->gridSize = (1 << (D->level - 1)) + 1;
  if (cur && cur->name)
    t->name = StringCopy(cur->name);
  t->corners = (PSUBDispTableCorner *)StdAlloc(sizeof(PSUBDispTableCorner) * polygon->vertexCount);
  t->cornerCount = polygon->vertexCount;
  size_t cells = (size_t)t->gridSize * (size_t)t->gridSize;
  TableWalk w = {t, NULL, D, 0};
  for (int32_t i = 0; i < t->cornerCount; i++) {
    PSUBDispTableCorner *c = &t->corners[i];
    c->vertex = polygon->vertices[i];
    if (selection & 1)
      c->disp = (float(*)[3])StdAlloc(sizeof(float[3]) * cells);
    if (selection & 2)
      c->base = (float(*)[3])StdAlloc(sizeof(float[3]) * cells);
    if (selection & 4)
      c->nodes = (PSUBNode **)StdAlloc(sizeof(PSUBNode *) * cells);
    if (i < r->count) {
      w.corner = c;
      WalkQuad(&w, &r->quads[i], 0, 0, 0);
    }
  }
  CkptEnd();
  return made;
}

/*
** PSUBDispTablePaste: takes a mesh, a polygon and a table; in edit mode
** every displacement cell becomes the edit offset of its node (a record
** made only for a non-zero cell).  Nothing for a table of another corner
** count or a mesh not in edit mode.  No change bits, no undo.
*/
void PSUBDispTablePaste(Mesh *mesh, Polygon *polygon, PSUBDispTable *table) {
  if (!PolyFits(polygon) || !table || table->cornerCount != polygon->vertexCount)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  PSUBChannel *ch = Own(mesh);
  PSUBPolyRec *r = ch ? PSUBPolyRecOf(ch, polygon) : NULL;
  if (r && r->quads && (PSUB_FLAGS(ch->state) & 0x50) == 0x50) {
    TableWalk w = {table, NULL, ch->state, 1};
    for (int32_t i = 0; i < table->cornerCount && i < r->count; i++)
      if (table->corners[i].disp) {
        w.corner = &table->corners[i];
        WalkQuad(&w, &r->quads[i], 0, 0, 0);
      }
  }
  CkptEnd();
}

/* PSUBDispTableDestroy: takes the head of a list of tables (or null); frees every table of it. */
void PSUBDispTableDestroy(PSUBDispTable *table) {
  while (table) {
    PSUBDispTable *next = table->next;
    TableFree(table);
    table = next;
  }
}

/* PSUBDispTableAppend: takes a list head and a table; links the table last. */
void PSUBDispTableAppend(PSUBDispTable *head, PSUBDispTable *table) {
  if (!head || !table || head == table)
    return;
  while (head->next)
    head = head->next;
  head->next = table;
  table->next = NULL;
}

/* PSUBDispTableFindByName: takes a list head (or null) and a name; the first table of that name, or null. */
PSUBDispTable *PSUBDispTableFindByName(PSUBDispTable *head, const char *name) {
  for (; head && name; head = head->next)
    if (head->name && strcmp(head->name, name) == 0)
      return head;
  return NULL;
}

/* PSUBDispTableDuplicate: takes a table; a copy of its grids (no name, no next), or null on failure. */
PSUBDispTable *PSUBDispTableDuplicate(PSUBDispTable *table) {
  if (!table)
    return NULL;
  PSUBDispTable *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  PSUBDispTable *t = (PSUBDispTable *)StdAlloc(sizeof *t);
  CkptArm1(0, TableFreeArm, t);
  t->gridSize = table->gridSize, t->level = table->level;
  t->corners = (PSUBDispTableCorner *)StdAlloc(sizeof(PSUBDispTableCorner) * (size_t)table->cornerCount);
  t->cornerCount = table->cornerCount;
  size_t cells = (size_t)t->gridSize * (size_t)t->gridSize;
  for (int32_t i = 0; i < t->cornerCount; i++) {
    const PSUBDispTableCorner *s = &table->corners[i];
    PSUBDispTableCorner *c = &t->corners[i];
    c->vertex = s->vertex;
    c->disp = (float(*)[3])GridCopy(s->disp, sizeof(float[3]) * cells);
    c->base = (float(*)[3])GridCopy(s->base, sizeof(float[3]) * cells);
    c->nodes = (PSUBNode **)GridCopy(s->nodes, sizeof(PSUBNode *) * cells);
  }
  made = t;
  CkptEnd();
  return made;
}

/*
** PSUBDispTableTransform: takes a table and a tool transform; each shown
** point (base + displacement) and each base cell is transformed, the
** displacement becoming their difference; base-only grids move in place.
*/
void PSUBDispTableTransform(PSUBDispTable *table, const TVXfrm *xfrm) {
  if (!table || !xfrm)
    return;
  size_t cells = (size_t)table->gridSize * (size_t)table->gridSize;
  for (int32_t i = 0; i < table->cornerCount; i++) {
    PSUBDispTableCorner *c = &table->corners[i];
    if (!c->base)
      continue;
    for (size_t k = 0; k < cells; k++) {
      if (c->disp) {
        float p[3] = {c->base[k][0] + c->disp[k][0], c->base[k][1] + c->disp[k][1], c->base[k][2] + c->disp[k][2]};
        TVXfrmApplyF(xfrm, p);
        TVXfrmApplyF(xfrm, c->base[k]);
        for (int j = 0; j < 3; j++)
          c->disp[k][j] = p[j] - c->base[k][j];
      } else {
        TVXfrmApplyF(xfrm, c->base[k]);
      }
    }
  }
}
