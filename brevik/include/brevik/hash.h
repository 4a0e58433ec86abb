/*
** Hash tables and string hash tables of brevik1804 (unit util).
**
** Hash is a chained table of intrusive entries: an entry is any record whose
** first field is the pointer to the next entry of its bucket.  The table
** never allocates, copies or frees entries and compares no keys; its users
** walk a bucket themselves:
**
**     for (e = HashLookupDB(h, key_hash); e; e = *(void **)e) ...
**
** The bucket of an entry is hash(entry) mod bucketCount.  Bucket counts are
** the primes 13, 509, 2039, 8191, 32749, 131071, 524287, 2097143; a table
** moves to the next one when it holds 8 entries per bucket and never shrinks.
**
** StrHash maps NUL-terminated byte strings to pointer-sized values.  It owns
** its entries and, when created with copyKeys, copies of its keys; it never
** owns values.  Keys compare byte for byte and hash as h = h * 31 + byte.
**
** Neither table is locked.  Allocation failures raise 0x80000002 into the
** caller's checkpoint frame and leave nothing half-built.
*/
#ifndef BREVIK_HASH_H
#define BREVIK_HASH_H

#include <stdint.h>
#include <brevik/export.h>
#include <brevik/ord.h>

typedef uint32_t (*HashFunc)(const void *entry);

typedef struct Hash {
  void **buckets;       /* head entry of each bucket, null when empty */
  HashFunc hash;        /* the creator's hash of an entry */
  Ord cache;            /* all entries, built on demand by HashAsArray */
  uint32_t bucketCount; /* number of buckets */
  uint32_t sizeStep;    /* index of bucketCount among the bucket sizes */
  uint32_t entryCount;  /* number of entries */
} Hash;

/* Caller-held cursor of HashIterate; the function fills it. */
typedef struct HashCursor {
  void *next;
  uint32_t bucket;
} HashCursor;

typedef void (*HashEnumFunc)(void *data, void *entry);
typedef void (*HashEntryFunc)(void *entry);

typedef struct StrHashEntry {
  struct StrHashEntry *next;
  const char *key;
  void *value;
} StrHashEntry;

typedef struct StrHash {
  Hash *table;
  int32_t copyKeys;
} StrHash;

typedef void (*StrHashEnumFunc)(void *data, const char *key, void *value);
typedef void (*StrHashEnumRWFunc)(void *data, const char *key, void **value);

BREVIK_BEGIN_DECLS

/* ---- Hash functions ----------------------------------------------------- */

/* h = h * 31 + byte over the text's unsigned bytes (wrapping); 0 for null. */
BREVIK_API uint32_t HashStringIndex(const char *text);
/* The low 32 bits of the pointer. */
BREVIK_API uint32_t HashPointerIndex(const void *pointer);

/* ---- Hash --------------------------------------------------------------- */

/* A new empty table of 13 buckets; null when the failure cannot be raised. */
BREVIK_API Hash *HashCreate(HashFunc hash);
/* Releases the cache, the buckets and the record; entries untouched. */
BREVIK_API void HashDestroy(Hash *table);
/* Links entry at the head of its bucket, then grows at 8 entries per bucket
** (a failed growth keeps the old buckets, with the entry added). */
BREVIK_API void HashAdd(Hash *table, void *entry);
/* Unlinks entry from its bucket; 1 when it was there, 0 (nothing changed)
** when it was not. */
BREVIK_API int HashRemove(Hash *table, void *entry);
/* Head entry of the bucket of hash value h, or null. */
BREVIK_API void *HashLookupDB(const Hash *table, uint32_t h);
BREVIK_API uint32_t HashNumEntries(const Hash *table);
/* Calls fn for every entry, buckets in order, each from its head; fn may
** remove or release the entry it is given. */
BREVIK_API void HashEnumerate(Hash *table, HashEnumFunc fn, void *data);
/* The entry after previous in enumeration order (null previous: the first),
** or null at the end; the cursor keeps the next entry. */
BREVIK_API void *HashIterate(const Hash *table, HashCursor *cursor, const void *previous);
/* The table's array of all entries in enumeration order, valid until the
** table changes; null when its rebuild failed without raising. */
BREVIK_API Ord *HashAsArray(Hash *table);
/* Empties the buckets; entries untouched. */
BREVIK_API void HashClear(Hash *table);
/* Calls fn on every entry, then as HashClear; an empty table is left alone. */
BREVIK_API void HashFlush(Hash *table, HashEntryFunc fn);
/* Re-files every entry at the current bucket count. */
BREVIK_API void HashRehash(Hash *table);

/* ---- StrHash ------------------------------------------------------------ */

/* A new string table; copyKeys set: keys are copied on add. */
BREVIK_API StrHash *StrHashCreate(int copyKeys);
/* Releases every entry (and key copy), the table and the record. */
BREVIK_API void StrHashDestroy(StrHash *table);
/* 1 when stored (or, with replace, overwritten); -1 when the key is present
** and replace is clear; 0 when the operation failed.  key must not be null. */
BREVIK_API int StrHashAdd(StrHash *table, const char *key, void *value, int replace);
/* Value of key, null when absent. */
BREVIK_API void *StrHashLookup(const StrHash *table, const char *key);
/* The table's own key for an equal key, null when absent. */
BREVIK_API const char *StrHashLookupKey(const StrHash *table, const char *key);
/* Address of the value field of key's entry, null when absent. */
BREVIK_API void **StrHashLookupRW(const StrHash *table, const char *key);
/* 1 when the key was removed, 0 when absent. */
BREVIK_API int StrHashRemove(StrHash *table, const char *key);
BREVIK_API void StrHashEnumerate(StrHash *table, StrHashEnumFunc fn, void *data);
BREVIK_API void StrHashEnumerateRW(StrHash *table, StrHashEnumRWFunc fn, void *data);
/* Releases every entry (and key copy); the table stays usable. */
BREVIK_API void StrHashClear(StrHash *table);

BREVIK_END_DECLS

#endif
