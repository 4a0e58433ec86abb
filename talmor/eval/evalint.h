/*
** The records of the eval unit's least forms (not yet complete: the action
** store and evaluation issues extend them in place).
*/
#ifndef TALMOR_EVALINT_H
#define TALMOR_EVALINT_H

#include <stdint.h>

#include <brevik/elist.h>

#include "talmor/eval.h"

struct CineAction {
  ENode node;             /* in the scene's action list (new actions at its head) */
  CineActionData *data;
  char *name;             /* owned, null when unnamed */
  double time;
  int32_t type;           /* 0 setup, 1 scene, 9 edit */
  int32_t baseType;
  CineAction *parent;     /* first parent, or null */
};

struct CineActionData {
  Cinema *scene;
  EList actions;
  CineAction *setup;
  CineAction *scene1;
  CineAction *edit;
};

struct ChannelTracker {
  ChannelTrackerFunc callback;
  void *data;
  Cinema *scene;
  uint32_t generation;
};

struct CineEval {
  Cinema *scene;
  CineAction *action;
  double time;
  int32_t kind;
};

#endif
