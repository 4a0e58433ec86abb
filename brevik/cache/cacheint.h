/*
** Internals of unit cache shared by its files: the cache and slot records,
** the calls the evaluation stacks make on the slot caches, and the start and
** stop of the evaluation stacks and data caches.  Nothing here is exported.
*/
#ifndef BREVIK_CACHE_CACHEINT_H
#define BREVIK_CACHE_CACHEINT_H

#include <stdint.h>

#include "brevik/cache.h"
#include "brevik/elist.h"
#include "brevik/hash.h"
#include "brevik/tether.h"

struct Cache {
  ENode link;            /* in the process-wide list, creation order */
  char *name;
  EList active;          /* most recently used first */
  EList inactive;        /* most recently trimmed first */
  StrHash *names;        /* name copy -> slot */
  MTLock lock;           /* re-entrant */
  MTThread owner;        /* read atomically */
  int32_t holds;
  int32_t mainHolds;     /* read atomically */
  uint64_t maximum;
  uint64_t size;
  int32_t activeCount;
  int32_t slotCount;
  void *context;
  CacheFreeFunc freeFn;
};

struct CacheSlot {
  ENode node;            /* in the active or the inactive list */
  Cache *cache;          /* null once orphaned; read atomically */
  char *name;
  int32_t setTime;
  int32_t state;
  int32_t useTime;       /* the three use counters change atomically */
  int32_t useCount;
  int32_t misses;
  int32_t size;
  int32_t refs;          /* atomic */
  Tether data;
  CacheFreeFunc freeFn;  /* the cache's at allocation */
  int32_t locked;
  int32_t inactive;
};

/*
** Takes the lock of the slot's cache and returns the cache, or for an orphan
** the lock of the orphans and returns null.  CacheSlotUnlock(the result)
** leaves it.
*/
Cache *CacheSlotLock(CacheSlot *slot);
void CacheSlotUnlock(Cache *cache);

/* The evaluation stacks and data caches (evalstack.cpp, datacache.cpp). */
void EvalStackTypesStart(void);  /* raises */
void EvalStackTypesStop(void);
void EvalStackDefineTypes(void); /* "evalstack", "eval.stack", the translator */
void DataCachesStart(void);      /* raises */
void DataCachesStop(void);
void DataCacheDefineTypes(void); /* the cache service */

#endif
