/*
** Definitions of the transform system: the transform packages and types,
** the core transform package, their modifiers and graphs, called by the
** unit's start-up, and the failed-check line of the unit.
*/
#include <brevik/db.h>

#include "iloc/ilocint.h"

void Iloc_Fail(int line, const char *a, const char *b) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ILOC_UNIT, line, a, b);
}

/* Not yet complete: the definitions follow. */
void Xfrm_DefineTransforms(void) {}
void Xfrm_DefineWorldModifiers(void) {}

/* The two standard graphs of the transform system. */
void Xfrm_DefineGraphs(void) {
  CinemaGraphDefault("xfrmCore", 25);
  CinemaGraphDefault("xfrmLocal", 17);
}
