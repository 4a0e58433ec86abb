/*
** File types and the file services' start-up (unit afile).
**
** Minimal form: the counted start and stop keep only the list of
** additional file-type providers, and the lookups ask only them.  Defined
** and temporary types, path aliases, search paths, file references and the
** virtual devices of NFileInitServers come with the file services' own
** work.
*/
#include "brevik/afile.h"

#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "brevik/ord.h"

typedef struct FileTypeProvider {
  FileTypeLookupFunc lookup;
  FileTypeScanFunc scan;
} FileTypeProvider;

static int32_t gStartCount;
static Ord gProviders; /* FileTypeProvider *, in order of registration */

static void FreeProvider(void *provider) { FreeHeap(provider, sizeof(FileTypeProvider)); }

int32_t NFileStartup(void) {
  if (gStartCount++ == 0)
    OrdFreeAll(&gProviders, FreeProvider);
  return 1;
}

void NFileShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  OrdFreeAll(&gProviders, FreeProvider);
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
