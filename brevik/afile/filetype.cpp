/*
** File types and the file services' start-up (unit afile).
**
** Not yet complete: the counted start and stop keep the list of
** additional file-type providers, the path alias lists and the stored
** system paths; the lookups ask only the providers.  Defined and temporary
** types, search paths, file references and the virtual devices of
** NFileInitServers come with the file services' own work.
*/
#include "brevik/afile.h"

#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "afile/afilestate.h"

typedef struct FileTypeProvider {
  FileTypeLookupFunc lookup;
  FileTypeScanFunc scan;
} FileTypeProvider;

static int32_t gStartCount;
static Ord gProviders; /* FileTypeProvider *, in order of registration */

static void FreeProvider(void *provider) { FreeHeap(provider, sizeof(FileTypeProvider)); }

int32_t NFileStarted(void) { return gStartCount > 0; }

/* Frees what the first start made; armed for a failed start. */
static void FileLayerFree(void) {
  OrdFreeAll(&gProviders, FreeProvider);
  PathAliasShutdown();
  SystemPathFreeAll();
}

/* Not yet complete: see afile.h. */
int32_t NFileStartup(void) {
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    gStartCount = 0;
    return 0;
  }
  CkptArm0(0, FileLayerFree);
  OrdFreeAll(&gProviders, FreeProvider);
  PathAliasStartup();
  CkptEnd();
  return 1;
}

/* Not yet complete: see afile.h. */
void NFileShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  FileLayerFree();
}

/* Minimal form: the disk device and the device host list are not built yet. */
void NFileInitServers(void) {}

void FileTypeSetAdditional(FileTypeLookupFunc lookup, FileTypeScanFunc scan) {
  if (gStartCount <= 0)
    return;
  FileTypeProvider *provider = (FileTypeProvider *)StdAlloc(sizeof *provider);
  if (!provider)
    return;
  provider->lookup = lookup;
  provider->scan = scan;
  if (CKPT_BEGIN()) {
    FreeProvider(provider);
    CkptPropagate();
    return;
  }
  OrdAppend(&gProviders, provider);
  CkptEnd();
}

const char *FileTypeLookup(const char *cls, const char *name, int32_t field) {
  if (!name)
    return NULL;
  for (uint32_t i = 0; i < gProviders.count; i++) {
    FileTypeProvider *p = (FileTypeProvider *)gProviders.elements[i];
    const char *text = p->lookup ? p->lookup(cls, name, field) : NULL;
    if (text)
      return text;
  }
  return NULL;
}

int32_t FileTypeScan(const char *cls, int32_t field, FileTypeVisitFunc visit, void *client) {
  int32_t result = 0;
  for (uint32_t i = 0; i < gProviders.count; i++) {
    FileTypeProvider *p = (FileTypeProvider *)gProviders.elements[i];
    if (p->scan)
      result = p->scan(cls, field, visit, client);
  }
  return result;
}
