/*
** The render job's slave mode.
**
** Not yet complete: only the sequence name tag follows the mode so far;
** the rest of slave rendering comes with the render jobs.
*/
#include "talmor/clip.h"
#include "talmor/rndr.h"

/*
** RenderSetSlaveMode: non-zero enters slave mode, in which sequence clips
** show the file named by their 'SEQN' tag; 0 leaves it.
*/
void RenderSetSlaveMode(int32_t on) { VideoSeqSetNameTag(on ? 0x5345514Eu /* 'SEQN' */ : 0); }
