/*
** The scene item (type 48) and the scene-wide defaults.
**
** Every scene has one scene item whose channels hold the scene's settings;
** all its channels are internal.  Its colour channels (13 configuration,
** 14 to 16 the default colour spaces of 8-bit, 16-bit and floating-point
** images) take the colour-management service's defaults when the item is
** made or its scene is loaded, unless the setup action holds a value for
** them already; scenes of the older "$KXOB" format get them on load only
** when the application asks for it, and never on import.  A loaded scene
** without a time system gets the default one.  Changing the configuration
** sets the default colour spaces that hold a value back to "(none)".
*/
#include <atomic>
#include <string.h>

#include <brevik/colormgmt.h>

#include "iloc/ilocint.h"

static std::atomic<int32_t> gDefaultTimeSys{1};
static std::atomic<int32_t> gOldFormatColours{0};

void AnimSetDefaultTimeSys(int32_t value) {
  gDefaultTimeSys.store(value, std::memory_order_relaxed);
}
int32_t AnimDefaultTimeSys(void) { return gDefaultTimeSys.load(std::memory_order_relaxed); }

void OCIO2DefaultWhenLoadingOldKXO_OptSet(int32_t flag) {
  gOldFormatColours.store(flag, std::memory_order_relaxed);
}
int32_t OCIO2DefaultWhenLoadingOldKXO_OptGet(void) {
  return gOldFormatColours.load(std::memory_order_relaxed);
}

/* ---- Accessors ------------------------------------------------------------------------------ */

CineItem *SceneItem(Cinema *scene) {
  return scene ? CinemaAnyItem(scene, ILOC_TYPE_SCENE) : NULL;
}

static CineItem *EvalSceneItem(CineEval *eval) {
  return eval ? SceneItem(CineEvalContext(eval)) : NULL;
}

int32_t SceneUpAxis(CineEval *eval) {
  CineItem *si = EvalSceneItem(eval);
  return si ? CineEvalChannelInt(eval, si, SCENE_CHAN_UPAXIS) : 1; /* no scene item: the channel's default, Y */
}

int32_t SceneAddUpAxisChannel(Cinema *scene, CineModEvalObj *eval) {
  CineItem *si = SceneItem(scene);
  return si && eval ? CineEval2AddChannel(eval, si, SCENE_CHAN_UPAXIS, CINE_MODCHAN_INPUT) : -1;
}

/* The text of a string channel of the scene item in the evaluation (the
** value's raw form is its characters). */
static const char *SceneText(CineEval *eval, int32_t channel) {
  CineItem *si = EvalSceneItem(eval);
  return si ? (const char *)CineEvalChannelVal(eval, si, channel) : NULL;
}

const char *SceneColorConfigName(CineEval *eval) { return SceneText(eval, SCENE_CHAN_OCIOCONFIG); }
const char *SceneDefault8bitColorspaceName(CineEval *eval) {
  return SceneText(eval, SCENE_CHAN_DEF8BIT);
}
const char *SceneDefault16bitColorspaceName(CineEval *eval) {
  return SceneText(eval, SCENE_CHAN_DEF16BIT);
}
const char *SceneDefaultFloatColorspaceName(CineEval *eval) {
  return SceneText(eval, SCENE_CHAN_DEFFLOAT);
}

/* ---- Colour defaults ------------------------------------------------------------------------ */

/* Set while the defaults are filled in: storing the configuration then is
** no change of it, and resets nothing (the scene thread only). */
static int32_t gFilling;

static void FillDone(void) { gFilling = 0; }

/* Each colour channel without a value in the setup action gets the
** service's default ("(none)" when the service has none).  Raises. */
static void FillColours(CineItem *item) {
  CineAction *setup = CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP);
  if (!setup)
    return;
  const char *defaults[4] = {ColorManagementDefaultOCIOConfig(),
                             ColorManagementDefault8BitColorspace(),
                             ColorManagementDefault16BitColorspace(),
                             ColorManagementDefaultFloatColorspace()};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  gFilling = 1;
  CkptArm0(1, FillDone);
  for (int32_t i = 0; i < 4; i++) {
    int32_t channel = SCENE_CHAN_OCIOCONFIG + i;
    if (!CineActionTestChannel(setup, item, channel))
      CineActionSetString(setup, item, channel, defaults[i] ? defaults[i] : "(none)");
  }
  CkptEnd();
}

static void SceneLoaded(CineItem *item) {
  Cinema *scene = CineItemContext(item);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  const char *format = CinemaFileFormat(scene);
  int32_t import = CinemaPostLoadIsImport(scene);
  if (setup && !CineActionTestChannel(setup, item, SCENE_CHAN_TIMESYS))
    CineActionSetConstantInt(setup, item, SCENE_CHAN_TIMESYS, AnimDefaultTimeSys());
  int32_t old = format && strcmp(format, "$KXOB") == 0;
  if (!old || (!import && OCIO2DefaultWhenLoadingOldKXO_OptGet()))
    FillColours(item);
}

/* The scene package's item event: 4 item created, 6 scene loaded. */
static KxResult SceneEvent(CineItem *item, void *local, int32_t code, void *arg) {
  (void)local;
  (void)arg;
  if (!item)
    return 0;
  if (code == CINE_MSG_NEWITEM) {
    FillColours(item);
    return 1;
  }
  if (code == CINE_MSG_BATCHEND) {
    SceneLoaded(item);
    return 1;
  }
  return 0;
}

/* The head of an action value record (scene events 0x8002 and 0x8003). */
typedef struct ValueEventHead {
  CineAction *action;
  CineItem *item;
  int32_t channel;
} ValueEventHead;

/* Scene_DbEvent: the scene item's part of the unit's "cinema-db" listener:
** a changed configuration resets the default colour spaces that hold a
** value in the setup action.  Raises. */
void Scene_DbEvent(Cinema *scene, uint32_t code, void *data) {
  (void)scene;
  const ValueEventHead *ev = (const ValueEventHead *)data;
  if (gFilling || code != CINE_EV_ACTION_VALUE || !ev || !ev->item || ev->channel != SCENE_CHAN_OCIOCONFIG ||
      CineItemType(ev->item) != ILOC_TYPE_SCENE)
    return;
  CineAction *setup = CineActionGetDefault(CineItemContext(ev->item), CINE_ACTION_SETUP);
  for (int32_t c = SCENE_CHAN_DEF8BIT; setup && c <= SCENE_CHAN_DEFFLOAT; c++)
    if (CineActionTestChannel(setup, ev->item, c))
      CineActionSetString(setup, ev->item, c, "(none)");
}

/* ---- The package ---------------------------------------------------------------------------- */

static const TextHint kTimeSysHints[] = {
    {0, "seconds"}, {1, "frames"}, {2, "smpte"}, {3, "filmcode"}, {-1, NULL}};

#define TIME_CH(name, def) CINE_CHANNEL(name, 0, "time"), CINE_DEFAULT(def), CINE_INTERNAL
#define TEXT_CH(name)                                                               \
  CINE_CHANNEL(name, 0, "string"), CINE_VALUETYPE(0, (const char *)0), CINE_DEFTEXT("(none)"), \
      CINE_INTERNAL

/* Scene_DefinePackage: the package "scene" with its item event and
** channels.  Raises. */
void Scene_DefinePackage(void) {
  CinePackageDefine("scene");
  CinePackageSetLocal("scene", NULL, SceneEvent, 0);
  if (!CinePackageAddChannel(
          "scene", TIME_CH("time", 0.0), TIME_CH("sceneS", 0.0), TIME_CH("sceneE", 0.0),
          TIME_CH("currentS", 0.0), TIME_CH("currentE", 0.0), TIME_CH("workS", 0.0),
          TIME_CH("workE", 5.0), CINE_CHANNEL("timeSys", 0, "integer"), CINE_DEFINT(0),
          CINE_INTHINTS(kTimeSysHints, 0), CINE_INTERNAL, CINE_CHANNEL("fps", 0, "float"),
          CINE_DEFAULT(0.0), CINE_INTERNAL, CINE_CHANNEL("upAxis", 0, "axis"), CINE_DEFINT(1),
          CINE_INTERNAL, CINE_CHANNEL("drawSize", 0, "float"), CINE_DEFAULT(0.0), CINE_INTERNAL,
          CINE_CHANNEL("workplane", 0, "layerXfrm"), CINE_VALUETYPE(0, "layerXfrm"),
          CINE_INTERNAL, CINE_CHANNEL("stack", 0, "evalstack"),
          CINE_VALUETYPE(0, (const char *)0), CINE_INTERNAL, TEXT_CH("ocioConfig"),
          TEXT_CH("def8bitColorspace"), TEXT_CH("def16bitColorspace"),
          TEXT_CH("defFloatColorspace"), CINE_CHANNEL_END))
    CkptRecover(KXe_FAILED);
}
