/*
** Interface identifiers and their registry (unit xcom).
**
** A GUID names an interface, an interface class or an object class.  Its
** text form is 36 characters: 32 hexadecimal digits in groups of 8, 4, 4, 4
** and 12 separated by "-", without braces, e.g.
** "B11826F1-A6BC-48B4-909B-5F6D01938327".  The registry writes it in upper
** case and reads either case.
**
** The registry keeps one record per registered value.  The record begins
** with the value, and its address (the "registry pointer") may be used
** wherever a GUID pointer is expected; it stays valid, and never moves, until
** the last XCOMShutdown.  Names are registered per record: the value's own
** text forms and short alias names such as "guidservice".  A name keeps the
** value it was first registered with; names are case-sensitive.  Values may
** be grouped into classes (the versions of one interface).
**
** Every registry operation holds one process-wide recursive lock, so they
** may be called from any thread once XCOMStartup has run.  Names and texts
** returned are the registry's own copies, valid until shut-down.  The
** functions that register open checkpoint frames: the calling thread must
** own a checkpoint block.  Out of memory raises 0x80000002 into the caller's
** frame and leaves the registry as it was.
*/
#ifndef BREVIK_GUID_H
#define BREVIK_GUID_H

#include <stdint.h>

#include "brevik/export.h"

#ifndef BREVIK_GUID_DEFINED
#define BREVIK_GUID_DEFINED
/* 16 bytes in memory order; compared by value. */
typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif

/* Length of a text form, without the terminating zero. */
#define GUID_TEXT_LENGTH 36

BREVIK_BEGIN_DECLS

/*
** Decodes the text form at the start of text into *out.  Returns out when
** the first 36 characters are a valid text form (what follows them is not
** examined); null for a null text or an invalid form, and then *out may be
** partly written.  Raises nothing and needs no start-up.
*/
BREVIK_API GUID *GUIDDecode(GUID *out, const char *text);

/*
** -1, 0 or 1 ordering a before, equal to or after b: Data1, Data2, Data3 as
** unsigned numbers, then Data4[0..7] as unsigned bytes.  A null pointer
** sorts before any value; two nulls are equal.  Raises nothing.
*/
BREVIK_API int32_t GUIDCompare(const GUID *a, const GUID *b);

/*
** The registry pointer of the value that text (an alias name or a text form)
** names, registering a text form that is not yet known.  A null text or a
** text that is neither prints the failed-check line "GUID lookup failed:"
** with the text and gives null.  Out of memory is passed to the caller's
** frame (null when there is none).
*/
BREVIK_API const GUID *GUIDLookup(const char *text);

/*
** Registers name for the value of the text form text and returns the
** registry pointer of the value the name stands for.  A name that is
** already registered keeps its first value (text is not examined).  Null,
** silently, when the name is unknown and text is not a text form.
*/
BREVIK_API const GUID *GUIDSetAlias(const char *name, const char *text);

/*
** The registry pointer of a value equal to *guid, registering the value (as
** its upper-case text form) when needed.  Null for null.
*/
BREVIK_API const GUID *GUIDCannonical(const GUID *guid);

/*
** The shortest name registered for the value (the earliest of equal
** lengths); its upper-case text form, registered now, when it has none.
** Null for null.
*/
BREVIK_API const char *GUIDGetName(const GUID *guid);

/*
** The value's own text form: the first one registered as itself (which may
** be lower case), else its upper-case text form, registered now.  Null for
** null.
*/
BREVIK_API const char *GUIDGetString(const GUID *guid);

/*
** The registry pointer of a new random value in the version-4 layout
** (version digit 4, variant bits 10), registered as its upper-case text
** form.  The random bits come from the operating system, so separate
** processes make different values.  Null when a failure cannot be passed
** on.
*/
BREVIK_API const GUID *GUIDGenerate(void);

/*
** Declares cls (a name or text form) a class, that is its own class, and,
** when member is not null, makes member (a name or text form) one of its
** members.  Either is registered when it is a text form not yet known; one
** that is neither prints the failed-check line and the call does nothing
** further.
*/
BREVIK_API void GUIDSetClass(const char *member, const char *cls);

/*
** GUIDClass: the class of the value registered under name (only names
** already registered count), or null.
** GUIDClassPtr: the class of the value, or null when the value is not
** registered or has no class.
** GUIDClassName: the shortest name among all values of the value's class
** (the class value included; the first found in value order among equal
** lengths), or null when the value has no class.
*/
BREVIK_API const GUID *GUIDClass(const char *name);
BREVIK_API const GUID *GUIDClassPtr(const GUID *guid);
BREVIK_API const char *GUIDClassName(const GUID *guid);

BREVIK_END_DECLS

#endif
