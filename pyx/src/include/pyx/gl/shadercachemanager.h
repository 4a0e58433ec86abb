// ShaderCacheManager: linked program binaries kept on disk between runs.
//
// One folder, "ShaderCache_NOT_FOR_PERSONAL_FILES" inside a parent folder
// that only the host names (setCacheParentDirectory); until then nothing is
// read or written.  The folder is made private to the user (mode 0700) and
// is not used when it is a symbolic link.  An entry is one file named as
// the entry, holding its payload in qCompress's layout (the payload's
// length as 4 big-endian bytes, then a zlib stream at level 6).
//
// Entries are outside input: a load takes only a regular file (never one
// reached through a link) whose zlib stream is whole, checks out, ends the
// file and gives exactly the stated length, at most kMaxPayloadBytes; any
// other file is a miss, and the program is built from source and its entry
// written again.  Writes go to a hidden temporary file in the folder that
// then replaces the entry, so a reader never sees half an entry.
//
// The environment variable "WISP_READ_ONLY" set to exactly "1" (read at
// each call) stops every write and the folder's creation.
//
// The manager remembers the entries used (loaded or written) since
// clearManagedFilesList; deleteUnmanagedCacheFiles removes the others.  It
// is process-wide and unlocked: use it from the thread that builds shader
// programs.
#ifndef PYX_GL_SHADERCACHEMANAGER_H
#define PYX_GL_SHADERCACHEMANAGER_H

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT ShaderCacheManager {
 public:
  // The largest payload an entry may state (64 MiB): far above any program
  // binary, and a bound on what a damaged entry can make the reader hold.
  static constexpr int kMaxPayloadBytes = 64 << 20;

  static ShaderCacheManager &Instance();

  // Moves the manager to "ShaderCache_NOT_FOR_PERSONAL_FILES" inside parent,
  // creating that folder (its last level only) unless read-only.  The
  // manager is usable only when the folder exists as a real folder.
  void setCacheParentDirectory(const QDir &parent);
  // The cache folder (the current folder until a parent is set).
  QDir cacheDirectory() const { return _cacheDirectory; }

  // True with the payload in data when the entry exists and is sound; false
  // (data emptied) otherwise.  A usable manager is needed (warned).
  bool loadCacheFile(const QString &name, QByteArray &data);
  // True when the entry was written.  Names are single plain file names
  // (not empty, no "/", not starting with "."); others are refused.
  bool writeCacheFile(const QString &name, const QByteArray &data);
  void clearManagedFilesList() { _managedFiles.clear(); }
  // Deletes every plain file of the folder that was neither loaded nor
  // written since the list was cleared; folders are left alone.
  void deleteUnmanagedCacheFiles();

  // The payload of an entry's bytes, checked as loadCacheFile checks them;
  // false for anything but a sound entry.  No file is touched.
  static bool decodeEntry(const QByteArray &entry, QByteArray &payload);

 private:
  bool usable() const;

  QDir _cacheDirectory;
  bool _valid = false;
  QStringList _managedFiles;
};

}  // namespace Velmont::Pyx

#endif
