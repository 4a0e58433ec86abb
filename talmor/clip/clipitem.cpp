/*
** Clip item types and packages: the clip start-up and shut-down, the
** packages and item types of every clip kind, the IKxVideoClip query of
** image clips, the listener that drops cached clip images when clips go,
** and the small queries on clip items.
*/
#include "clip/clipint.h"

ClipGlobals clipGlobals;

/*
** ClipDuration: the duration of a clip; clips carry none, so 0.0.
*/
double ClipDuration(CineItem *item) {
  (void)item;
  return 0.0;
}

/*
** ClipSetDuration: nothing (clips carry no duration).
*/
void ClipSetDuration(CineItem *item, double duration) {
  (void)item;
  (void)duration;
}
