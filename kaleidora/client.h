// The application client of Kaleidora and the render job it gives the engine
// for one scene file.
#ifndef KALEIDORA_CLIENT_H
#define KALEIDORA_CLIENT_H

#include <stdint.h>

#include <string>

#include "brevik/xcom.h"
#include "sdk/kxsdk.h"

// CKaleidoraClient: what the program tells the engine about itself (names,
// version 13.0v1, flag words, scene format, icon, the interface-language
// alias) and its two own questions (window title, required servers).
class CKaleidoraClient : public CKxApplicationClient {
public:
    ~CKaleidoraClient() override {}
    const char *applicationName() override { return "kaleidora"; }
    int32_t versionMajor() override { return 13; }
    int32_t versionMinor() override { return 0; }
    int32_t versionServicePack() override { return 1; }
    const char *defaultSceneFormat() override { return "FHW"; }
    const char *iconResourceName() override { return "A1_AppKaleidora"; }
    int32_t debugFlags() override { return 2; }
    // 0x18, and 0x20: the engine keeps its "$Cinema" scene loader and saver, the program's
    // only way to read a scene file.
    int32_t runtimeFlags() override { return 0x38; }
    int32_t featureFlags() override { return 0x300465BF; }
    bool isInteractive() override { return true; }
    // The alias "language" = "program:lang/<name>" once, then false.
    bool pathAliasByIndex(const char **name, const char **path) override;
    uint32_t checkRequiredServers(CKxUser_Message &message) override;
    const char *windowTitle(int32_t index) override;

    bool aliasGiven = false;
    std::string aliasPath;
};

// The interface-language folder name for a Windows language identifier.
const char *KaleidoraLanguageName(uint32_t languageId);

// A process-wide Kaleidora client presented to the engine (for code that starts the engine
// itself): its engine-facing object, made once, with one reference held for the process.
XObject KaleidoraClientObject();

// The render job of one scene: its render item, the action "setup", the
// folder and base name of its saved outputs, its kind (one frame, or the
// frames the render item lists); progress goes to standard
// error.  At RenderEnd it stores the thumbnail of the saved colour output, made from the
// preview its save kept (KaleidoraJobInit asks the saves for them), else from the file.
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
