/*
** The "$sunPosition" modifier of sun lights and the file listener of
** photometric lights.
**
** Every sun item gets a modifier instance.  While its "sunPos" channel is
** on, the instance turns the item to the sun of its place and moment (the
** solar position of brevik/sunpos.h, turned by "north"), keeps the item's
** world position (and, with "useWorldXfrm", composes its own world
** transform after the turn) and writes the azimuth and elevation back.
**
** The photometric file listener watches the user's edits of a
** photometric light's file name: a readable file's lumens and luminaire
** size become the light's radiance, width and height in the scene's setup
** action; an unreadable one gives 537 lumens and a point-like light.
**
** Both run on the scene's main thread (the modifier inside the evaluation
** core's checkpoint frames).
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/units.h>
#include <talmor/iloc.h>

#include "rlight/rlightint.h"

namespace {

/* The attribute indices of one sun item's instance. */
struct SunModRec {
  CineItem *sceneItem; /* the scene item, for the up axis, or null */
  int32_t sunPos, lon, lat, day, time, north, timeZone, upAxis, summerTime, useWorld;
  int32_t world, azimuth, elevation; /* read and written */
};

int32_t SunTest(void *, CineItem *) { return 1; }

void *SunAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  SunModRec *m = (SunModRec *)StdAlloc(sizeof(SunModRec));
  Cinema *scene = CineItemContext(item);
  m->sceneItem = scene ? SceneItem(scene) : NULL;
  const int32_t in = CINE_MODCHAN_INPUT, both = CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT;
  m->sunPos = CineEval2AddChannelName(eval, item, "sunPos", in);
  m->lon = CineEval2AddChannelName(eval, item, "lon", in);
  m->lat = CineEval2AddChannelName(eval, item, "lat", in);
  m->day = CineEval2AddChannelName(eval, item, "day", in);
  m->time = CineEval2AddChannelName(eval, item, "time", in);
  m->north = CineEval2AddChannelName(eval, item, "north", in);
  m->timeZone = CineEval2AddChannelName(eval, item, "timeZone", in);
  m->upAxis = m->sceneItem ? SceneAddUpAxisChannel(scene, eval) : -1;
  m->summerTime = CineEval2AddChannelName(eval, item, "summerTime", in);
  m->useWorld = CineEval2AddChannelName(eval, item, "useWorldXfrm", in);
  m->world = CineEval2AddChannel(eval, item, XFRM_CHAN_WORLD, both);
  m->azimuth = CineEval2AddChannelName(eval, item, "azimuth", both);
  m->elevation = CineEval2AddChannelName(eval, item, "elevation", both);
  return m;
}

void SunEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  SunPositionEvaluate(instance, attrs);
}
int32_t SunStillValid(void *, void *, CineItem *, void *) { return 1; }
void SunFree(void *, void *instance) {
  if (instance)
    FreeHeap(instance, sizeof(SunModRec));
}

const CineMod2Callbacks kSunCallbacks = {SunTest, SunAlloc, SunEvaluate, SunStillValid, SunFree,
                                         NULL,    NULL,     NULL,        NULL,          NULL,
                                         NULL,    NULL};

/* An output keeps the value it was evaluated with. */
void KeepMatrix(CineModAttrs *attrs, int32_t index) {
  const Matrix4 *in = (const Matrix4 *)CineEval2AttrReadVal(attrs, index);
  Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, index);
  if (in && out && in != out)
    *out = *in;
}
void KeepFloat(CineModAttrs *attrs, int32_t index) {
  CineEval2AttrSetFloat(attrs, index, CineEval2AttrGetFloat(attrs, index));
}

/* The head of the scene core's action value record (events 0x8002 and 0x8003). */
struct ActionValueEvent {
  CineAction *action;
  CineItem *item;
  int32_t channel;
};

}  // namespace

/*
** SunPositionEvaluate (instance, attributes): with "sunPos" on, the sun's
** azimuth (turned by "north") and elevation for the place and moment, the
** item's world matrix turned to them about the scene's up axis (its
** position kept; composed with the evaluated world transform when
** "useWorldXfrm" is on), the azimuth and elevation written back; with it
** off the three outputs keep their evaluated values.  Raises nothing of
** its own.
*/
void SunPositionEvaluate(void *record, CineModAttrs *attrs) {
  const SunModRec *m = (const SunModRec *)record;
  if (!m)
    return;
  if (!CineEval2AttrGetInt(attrs, m->sunPos)) {
    KeepMatrix(attrs, m->world);
    KeepFloat(attrs, m->azimuth);
    KeepFloat(attrs, m->elevation);
    return;
  }
  const int32_t up = m->sceneItem && m->upAxis >= 0 ? CineEval2AttrGetInt(attrs, m->upAxis) : 1;
  SunQuery q;
  SunQueryAt(&q, CineEval2AttrGetFloat(attrs, m->day), CineEval2AttrGetFloat(attrs, m->time),
             CineEval2AttrGetFloat(attrs, m->timeZone), CineEval2AttrGetFloat(attrs, m->lon),
             CineEval2AttrGetFloat(attrs, m->lat), CineEval2AttrGetInt(attrs, m->summerTime));
  double azimuth = 0.0, elevation = 0.0;
  if (!SunAngles(&q, &azimuth, &elevation))
    azimuth = elevation = 0.0;
  azimuth += CineEval2AttrGetFloat(attrs, m->north);
  const double e = -elevation;
  Matrix4 in;
  Matrix4Ident(&in);
  const Matrix4 *evaluated = (const Matrix4 *)CineEval2AttrReadVal(attrs, m->world);
  if (evaluated)
    in = *evaluated;
  Vector T;
  Matrix4GetTranslation(&T, &in);
  Matrix R;
  MatrixIdent(&R);
  MatrixRotate(&R, up == 1 ? e : -M_PI / 2 - e, 0);
  MatrixRotate(&R, azimuth, up == 2 ? 2 : up == 0 ? 0 : 1);
  Matrix4 W;
  Matrix4Ident(&W);
  Matrix4SetSubMatrix(&W, &R, 1);
  if (CineEval2AttrGetInt(attrs, m->useWorld))
    Matrix4Compose(&W, &in);
  W.m[3][0] = T.x, W.m[3][1] = T.y, W.m[3][2] = T.z;
  Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, m->world);
  if (out)
    *out = W;
  CineEval2AttrSetFloat(attrs, m->azimuth, azimuth);
  CineEval2AttrSetFloat(attrs, m->elevation, -e);
}

/* SunPositionDefine: the modifier on "sunLight", unless a start before defined it. */
void SunPositionDefine(void) {
  if (!HostLookupServer("evalModifier", "$sunPosition", 0))
    CineMod2Define("$sunPosition", "sunLight", NULL, &kSunCallbacks, NULL, 0);
}

/* PhotometryLocalEvent: local events 4 and 6 attach the file listener, 7 detaches it. */
KxResult PhotometryLocalEvent(CineItem *item, void *local, int32_t code, void *argument) {
  (void)local, (void)argument;
  if (code == 4 || code == 6)
    GlobalPortAttach("cinema-db", item, PhotometryFileListener);
  else if (code == 7)
    GlobalPortDetach("cinema-db", item);
  return 0;
}

/*
** PhotometryFileListener (item, data, code, event): a user's edit of the
** item's "filename" (a value event of channel 49 outside a scene in flux,
** while undo records a complete block) loads the file once and writes its
** lumens / 179 as "radiance", its luminaire width and height as "width"
** and "height" into the setup action; an unreadable file gives 537 lumens
** and a size of 0 x 0, a file without the lumens attribute 1.  An empty
** name changes nothing.
*/
void PhotometryFileListener(void *key, void *clientData, uint32_t code, uint64_t event) {
  (void)clientData;
  CineItem *item = (CineItem *)key;
  const ActionValueEvent *ev = (const ActionValueEvent *)(uintptr_t)event;
  if (code != CINE_EV_ACTION_VALUE || !ev || ev->item != item || ev->channel != PHOTO_FILENAME)
    return;
  Cinema *scene = CineItemContext(item);
  if (!scene || CinemaInFlux(scene) || (UndoSysState() & 0x110) != 0x100)
    return;
  const char *name = (const char *)CineActionValueCust(ev->action, item, PHOTO_FILENAME);
  if (!name || !*name)
    return;
  CineAction *setup = CineActionLookup(scene, "setup");
  if (!setup)
    return;
  double lumens = 537.0, width = 0.0, height = 0.0;
  Image image = ImageLoad(name, NULL);
  if (image) {
    if (ImageFindAttribute(image, "LightMap.Lumens", "float", &lumens) < 0)
      lumens = 1.0;
    ImageFindAttribute(image, "Luminaire.Width", "float", &width);
    ImageFindAttribute(image, "Luminaire.Height", "float", &height);
    XObjectRelease(image);
  }
  CineActionSetConstant(setup, item, LCH_RADIANCE, lumens / 179.0);
  CineActionSetConstant(setup, item, PHOTO_WIDTH, width);
  CineActionSetConstant(setup, item, PHOTO_HEIGHT, height);
}
