// The headless application client of Kaleidora and the render job it gives
// the engine for one scene file.
#ifndef KALEIDORA_CLIENT_H
#define KALEIDORA_CLIENT_H

#include <stdint.h>

#include "brevik/xcom.h"

// CKaleidoraClient: the program's IKxApplicationClient (names, versions, no
// user interface) with its command-line words in a valuearray interface.
struct CKaleidoraClient {
    XObjectPair client;
    XObjectPair words;
    int32_t refs;
    int argc;
    char **argv;
};
void KaleidoraClientInit(CKaleidoraClient *c, int argc, char **argv);

// The render job of one scene: its render item, the action "setup", the
// folder and base name of its saved outputs, its kind (one frame, or the
// frames the render item lists); progress goes to standard
// error.  At RenderEnd it stores the thumbnail of the saved colour output.
struct KaleidoraJob {
    XObjectPair pair;
    int32_t refs;
    XObject item;            // the render item's object (one reference)
    const char *action;      // the action's name
    char outputBase[4096];   // folder and stem of the saved outputs
    int32_t storeIndex;
    uint32_t kind;           // 0 one frame at time 0, 1 the render item's frame list
    int32_t lastPercent;     // the last percentage shown, -1 before the first
    int32_t thumbnailStored; // RSrvFrameStoreThumbnail answered 0
};
void KaleidoraJobInit(KaleidoraJob *job, XObject item, const char *action, const char *outputBase,
                      uint32_t kind);

#endif
