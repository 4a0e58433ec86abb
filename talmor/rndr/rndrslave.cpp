/*
** The render mode word: 0 alone, 1 master, 2 network slave.
*/
#include "talmor/clip.h"
#include "talmor/rndr.h"

static int32_t gMode;

/*
** RenderSetSlaveMode: non-zero enters slave mode, in which sequence clips
** show the file named by their 'SEQN' tag; 0 leaves it (mode 0, no tag).
*/
void RenderSetSlaveMode(int32_t on) {
  gMode = on ? 2 : 0;
  VideoSeqSetNameTag(on ? 0x5345514Eu /* 'SEQN' */ : 0);
}

/* RenderSetMasterMode: non-zero enters master mode; 0 leaves any mode. */
void RenderSetMasterMode(int32_t on) { gMode = on ? 1 : 0; }

int32_t RenderMasterMode(void) { return gMode == 1; }
int32_t RenderSlaveMode(void) { return gMode == 2; }
