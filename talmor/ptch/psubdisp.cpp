/*
** The displacement layers of multiresolution meshes seen from outside:
** counting them and finding one by index, by name or as the current one.
** The list lives in the instance root's state (the source's when there is
** one).  Each raises 0x80000000 to the caller's frame when the mesh has no
** multiresolution state (PSUBGeometry).
*/
#include <brevik/ckpt.h>
#include <parlo/compare.h>

#include "ptch/ptchint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"

namespace {

Ord *Layers(Mesh *mesh, int32_t **current) {
  PSUBData *d = PSUBGeometry(mesh)->state;
  d = d->source ? d->source : d;
  if (current)
    *current = &d->currentLayer;
  return &d->layers;
}

} // namespace

/* PSUBDispNumLayer: takes a mesh; the number of layers. */
int32_t PSUBDispNumLayer(Mesh *mesh) { return (int32_t)Layers(mesh, NULL)->count; }

/* PSUBDispLayerByIndex: takes (mesh, index); the layer, or null for an index outside the list. */
PSUBDispLayer *PSUBDispLayerByIndex(Mesh *mesh, int32_t index) {
  Ord *o = Layers(mesh, NULL);
  return index >= 0 && index < (int32_t)o->count ? (PSUBDispLayer *)o->elements[index] : NULL;
}

/* PSUBDispLayerByName: takes (mesh, name); the first layer whose name ParloCompare finds equal, or null. */
PSUBDispLayer *PSUBDispLayerByName(Mesh *mesh, const char *name) {
  Ord *o = Layers(mesh, NULL);
  for (uint32_t i = 0; name && i < o->count; i++) {
    PSUBDispLayer *l = (PSUBDispLayer *)o->elements[i];
    if (l && l->name && ParloCompare(l->name, name) == 0)
      return l;
  }
  return NULL;
}

/* PSUBDispLayerIndex: takes (mesh, layer); the layer's list index, or -1. */
int32_t PSUBDispLayerIndex(Mesh *mesh, PSUBDispLayer *layer) {
  Ord *o = Layers(mesh, NULL);
  for (uint32_t i = 0; layer && i < o->count; i++)
    if (o->elements[i] == layer)
      return (int32_t)i;
  return -1;
}

/* PSUBDispCurrentIndex: takes a mesh; the current index, or 0 when it lies outside the list. */
int32_t PSUBDispCurrentIndex(Mesh *mesh) {
  int32_t *cur;
  Ord *o = Layers(mesh, &cur);
  return (uint32_t)*cur < o->count ? *cur : 0;
}

/* PSUBDispCurrentLayer: takes a mesh; the layer at the current index, or null when it lies outside the list. */
PSUBDispLayer *PSUBDispCurrentLayer(Mesh *mesh) {
  int32_t *cur;
  Ord *o = Layers(mesh, &cur);
  return (uint32_t)*cur < o->count ? (PSUBDispLayer *)o->elements[*cur] : NULL;
}
