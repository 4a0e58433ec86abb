/*
** Debugging watches: remember the pointer-sized word at an address and
** report later when it changed.  One process-wide list, newest first; the
** records come from the C run time so that watching never disturbs the
** engine heap's accounting.
*/
#include <stdlib.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/strm.h"
#include "strm/strmint.h"

typedef struct Watch {
  struct Watch *next;
  const char *label;  /* the caller's text, not copied */
  void *address;
  void *value;        /* the word at address when the watch was set */
} Watch;

static Watch *g_watches;

void WatchSetItem(void *address, const char *label) {
  if (!address) {
    DB_CHECK_FAILED(STRM_UNIT, KXe_BADARG, "WatchSetItem", "null address");
    return;
  }
  if (label) {
    Watch *w = static_cast<Watch *>(malloc(sizeof *w));
    if (!w) {
      CkptRecover(KXe_OUTOFMEMORY);
      return;
    }
    w->label = label;
    w->address = address;
    w->value = *static_cast<void **>(address);
    w->next = g_watches;
    g_watches = w;
    return;
  }
  for (Watch **at = &g_watches; *at; at = &(*at)->next) {
    if ((*at)->address == address) {
      Watch *w = *at;
      *at = w->next;
      free(w);
      return;
    }
  }
}

int32_t WatchVerifyAll(void) {
  int32_t same = 1;
  for (Watch *w = g_watches; w; w = w->next) {
    void *now = *static_cast<void **>(w->address);
    if (now != w->value) {
      DBLprintf(1, "WATCH ITEM %p (%s) WAS %p NOW %p\n", w->address, w->label, w->value, now);
      same = 0;
    }
  }
  return same;
}
