/*
** The media clips of a camera's background and foreground images.
**
** A camera links forward in "shadeLoc" to its background clips and is
** linked from its foreground clips; the first clip serves eye 0, the second
** eye 1.  The foreground forms read the camera's reverse links exactly as
** the background forms read its forward links.
**
*/
#include <brevik/hygraph.h>

#include "talmor/shade.h"

#include "shade/shadeint.h"

/* The camera's links of one direction. */
typedef struct CameraSide {
  HyGraph *graph;
  CineItem *camera;
  int32_t forward;
} CameraSide;

static CameraSide Side(CineItem *camera, int32_t forward) {
  CameraSide s = {camera ? Shade_LocGraph(camera) : NULL, camera, forward};
  return s;
}

static int32_t LinkCount(const CameraSide *s) {
  if (!s->graph)
    return 0;
  return s->forward ? HyGraphFwdCount(s->graph, s->camera) : HyGraphRevCount(s->graph, s->camera);
}

static CineItem *LinkAt(const CameraSide *s, int32_t i) {
  return (CineItem *)(s->forward ? HyGraphFwdByIndex(s->graph, s->camera, i)
                                 : HyGraphRevByIndex(s->graph, s->camera, i));
}

/* The eye-th "mediaClip" among the links; eye 0 when there are no more
** links than eye. */
static CineItem *EyeClip(const CameraSide *s, int32_t eye) {
  int32_t n = LinkCount(s);
  if (n == 0)
    return NULL;
  if (n <= eye)
    eye = 0;
  for (int32_t i = 0, seen = 0; i < n; i++) {
    CineItem *item = LinkAt(s, i);
    if (Shade_IsType(item, SHADE_T_MEDIACLIP) && seen++ == eye)
      return item;
  }
  return NULL;
}

/* The first "mediaClip" among the links. */
static CineItem *FirstClip(const CameraSide *s) {
  int32_t n = LinkCount(s);
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = LinkAt(s, i);
    if (Shade_IsType(item, SHADE_T_MEDIACLIP))
      return item;
  }
  return NULL;
}

/* CameraClip, CameraForegroundClip, CameraStereoClip, CameraForegroundStereoClip: see shade.h. */
CineItem *CameraClip(CineItem *camera) {
  CameraSide s = Side(camera, 1);
  return FirstClip(&s);
}

CineItem *CameraForegroundClip(CineItem *camera) {
  CameraSide s = Side(camera, 0);
  return FirstClip(&s);
}

CineItem *CameraStereoClip(CineItem *camera, int32_t eye) {
  CameraSide s = Side(camera, 1);
  return EyeClip(&s, eye);
}

CineItem *CameraForegroundStereoClip(CineItem *camera, int32_t eye) {
  CameraSide s = Side(camera, 0);
  return EyeClip(&s, eye);
}

/* Links or unlinks the clip on the camera's side. */
static int32_t Link(const CameraSide *s, CineItem *clip, int32_t add) {
  const void *from = s->forward ? (const void *)s->camera : clip;
  const void *to = s->forward ? (const void *)clip : s->camera;
  return add ? HyGraphAddLink(s->graph, from, to) : HyGraphDeleteLink(s->graph, from, to, NULL);
}

static int32_t SetClips(CameraSide *s, CineItem *clip, CineItem *second) {
  if (!s->graph)
    return 1;
  CineItem *first = EyeClip(s, 0);
  if (first && first == clip)
    return 1;
  CineItem *other = EyeClip(s, 1);
  int32_t result = 1;
  if (first)
    result = Link(s, first, 0);
  if (other && other != first)
    result = Link(s, other, 0);
  if (clip) {
    result = Link(s, clip, 1);
    if (second)
      result = Link(s, second, 1);
  }
  return result;
}

/* CameraSetClip, CameraSetForegroundClip: see shade.h. */
int32_t CameraSetClip(CineItem *camera, CineItem *clip, CineItem *second) {
  CameraSide s = Side(camera, 1);
  return SetClips(&s, clip, second);
}

int32_t CameraSetForegroundClip(CineItem *camera, CineItem *clip, CineItem *second) {
  CameraSide s = Side(camera, 0);
  return SetClips(&s, clip, second);
}
