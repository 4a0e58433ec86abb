/*
** The vertex-map layers' scene listeners, which keep the weight-map names
** stored in "vmapTexture" items in step with renamed and removed maps.
**
** The "cinema-db" listener (attached by ProcStartup) gives every scene, as
** it is created, a "vmaps" listener keyed by the scene's word of the unit's
** per-scene slot, and detaches it as the scene goes.  The "vmaps" listener
** rewrites, in every action of its scene, the "vmap" values naming a weight
** map that changed name, and clears those naming a removed map unless
** another mesh item still has a map of that name.  Both run on the thread
** that announces the event (the scene thread).
*/
#include <brevik/port.h>

#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mesh.h"

#include "proc/procint.h"

/* A scene's word of the per-scene slot: the scene while its listener is attached. */
typedef struct ProcSceneWord {
  Cinema *scene;
} ProcSceneWord;

static void ProcMapListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  const ProcSceneWord *word = (const ProcSceneWord *)key;
  const MeshVMapEvent *ev = (const MeshVMapEvent *)(uintptr_t)data;
  static const char *const kChannels[] = {"vmap", NULL};
  if (!word || !ev || ev->type != VMAP_WGHT || !IMeshMapEventApplies(event, ev, word->scene))
    return;
  const int32_t type = CineLookupType("vmapTexture");
  if (type > 0)
    IMeshFollowMapEvent(word->scene, event, ev, type, kChannels);
}

/* Proc_VMapSceneOpened: see procint.h. */
void Proc_VMapSceneOpened(Cinema *scene) {
  ProcSceneWord *word = gProc.sceneData && scene ? (ProcSceneWord *)XtraGetAlloc(gProc.sceneData, scene) : NULL;
  if (!word || word->scene)
    return;
  word->scene = scene;
  if (!GlobalPortAttach("vmaps", word, ProcMapListener))
    word->scene = NULL;
}

/* Proc_VMapSceneClosed: see procint.h. */
void Proc_VMapSceneClosed(Cinema *scene) {
  ProcSceneWord *word = gProc.sceneData && scene ? (ProcSceneWord *)XtraOptGetDB(gProc.sceneData, scene) : NULL;
  if (!word || !word->scene)
    return;
  GlobalPortDetach("vmaps", word);
  word->scene = NULL;
}

/* Proc_VMapSceneListener: see procint.h. */
void Proc_VMapSceneListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key, (void)clientData;
  if (!gProc.starts || (event != CINE_EV_SCENE_CREATED && event != CINE_EV_SCENE_DESTROYED))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (event == CINE_EV_SCENE_CREATED)
    Proc_VMapSceneOpened((Cinema *)(uintptr_t)data);
  else
    Proc_VMapSceneClosed((Cinema *)(uintptr_t)data);
  CkptEnd();
}
