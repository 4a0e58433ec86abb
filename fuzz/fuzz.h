/*
** Shared parts of the fuzzing harnesses (fuzz/).
**
** Each harness defines LLVMFuzzerTestOneInput (and, when it needs one-time
** set-up, LLVMFuzzerInitialize).  Under clang the harness links libFuzzer;
** elsewhere it links replay.cpp, which feeds it each file named on the
** command line (each file of a named folder) once.  A harness must take any
** bytes: a crash, a sanitizer report, a leak or an abort() on a broken
** property is a finding.
*/
#ifndef ORVAN_FUZZ_H
#define ORVAN_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/blk.h>
#include <brevik/image.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

/*
** The read plan of a block-stream input: the first byte is the plan's
** length n (cut to what the input holds), the next n bytes are the plan and
** the rest is the stream.  An empty plan walks every listed block and reads
** its bytes.
*/
typedef struct FuzzPlan {
  const uint8_t *ops;
  size_t count;
  const uint8_t *stream;
  size_t streamSize;
} FuzzPlan;

void FuzzSplitPlan(const uint8_t *data, size_t size, FuzzPlan *plan);

/*
** The definitions the block harnesses look for: four-character identifiers
** for the binary form, lower-case names for the text and XML forms.  The
** seed writer uses the same list.
*/
extern const BlkDef kFuzzDefs[];

/*
** Walks the reader as the plan says: enters listed blocks (every depth),
** reads values of each kind, strings in whole, cut and piece form, identifier
** codes and vertex indices, switches encodings, and leaves blocks early.
** Each plan byte is one step; the plan repeats until the top level ends or
** the step budget runs out.  Failures are raised into the caller's frame.
*/
void FuzzWalkBlocks(BlkRead r, const FuzzPlan *plan);

/*
** Reads a whole block stream of the form code from the input (plan first)
** and releases everything, whatever the reader raises.
*/
void FuzzReadBlocks(const uint8_t *data, size_t size, int32_t form);

/*
** Sets up what every harness needs once: the calling thread's checkpoint
** block, quiet debug output and the stream unit.  Aborts when the stream
** unit cannot start.
*/
void FuzzStartup(void);

/*
** FuzzBlock: size bytes (at least one) from malloc, released when the
** caller's checkpoint frame ends, normally or not (armed there).
** FuzzText: a zero-terminated copy of the input in such a block.
*/
void *FuzzBlock(size_t size);
char *FuzzText(const uint8_t *data, size_t size);

/*
** FuzzWords: the program's words of an input split at its zero bytes, the
** module path "/opt/kaleidora/bin/Kaleidora" first, in a FuzzBlock; the
** count through n.  The texts point into a FuzzText copy of the input.
*/
const char **FuzzWords(const uint8_t *data, size_t size, int *n);

/* A scratch folder of this process (made on the first call, removed at exit). */
const char *FuzzScratchFolder(void);

/*
** The scratch folder as the user's home: HOME, TMPDIR, XDG_CONFIG_HOME and
** XDG_DATA_HOME below it, and the application's vendor and name set, so
** that the system paths of the file layer lie there.  Returns the folder.
*/
const char *FuzzPrivateHome(void);

/* The next line of *text, cut at its "\n" (*text moves past it); "" at the end. */
const char *FuzzNextLine(char **text);

/* Writes size bytes to the file at path, replacing it; aborts on failure. */
void FuzzWriteFile(const char *path, const uint8_t *data, size_t size);

/* XObjectRelease in the shape of a kind-1 checkpoint action. */
void FuzzReleaseObject(void *object);

/* The image's pixels as RGBA bytes (w x h), in a block of the caller's frame. */
uint8_t *FuzzImagePixels(Image image, int32_t w, int32_t h);

/*
** The image-loader harnesses' round: writes the input to path and loads it
** without the cache; an image the loader of format made (by the load
** metrics' format name: another loader may take a file its harness's one
** refuses) goes to check, inside a frame that releases it; a refused file
** must be refused again.
*/
void FuzzLoadImageFile(const char *path, const char *format, const uint8_t *data, size_t size,
                       void (*check)(Image image, const uint8_t *data, size_t size));

/* Ends the process with a message when a property of the harness fails. */
[[noreturn]] void FuzzFail(const char *what);

#endif
