// The on-disk cache of program binaries (see pyx/gl/shadercachemanager.h).
#include <pyx/gl/shadercachemanager.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <QDebug>
#include <QFileInfo>

namespace Velmont::Pyx {

namespace {

const QString kCacheFolderName = QStringLiteral("ShaderCache_NOT_FOR_PERSONAL_FILES");

bool readOnly() {
  return qgetenv("WISP_READ_ONLY") == "1";
}

// True when path names a folder itself, not a link to one.
bool isRealFolder(const QString &path) {
  struct stat st;
  return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entry names are single plain file names; hidden names are the writer's
// temporary files.
bool isEntryName(const QString &name) {
  return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.'));
}

// Reads a whole regular file without following a link at its name; false
// for anything else, or one larger than limit bytes.
bool readRegularFile(const QString &path, qint64 limit, QByteArray &bytes, bool &opened) {
  opened = false;
  const int fd = open(QFile::encodeName(path).constData(),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  opened = true;
  if (st.st_size > limit) {
    close(fd);
    return false;
  }
  bytes.resize(int(st.st_size));
  qint64 done = 0;
  while (done < st.st_size) {
    const ssize_t n = read(fd, bytes.data() + done, size_t(st.st_size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  close(fd);
  // A file that changed size while read is not an entry to trust.
  return done == st.st_size;
}

bool writeAll(int fd, const QByteArray &bytes) {
  qint64 done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

ShaderCacheManager &ShaderCacheManager::Instance() {
  static ShaderCacheManager *instance = new ShaderCacheManager;
  return *instance;
}

void ShaderCacheManager::setCacheParentDirectory(const QDir &parent) {
  _valid = false;
  const QString path = QDir::cleanPath(parent.absoluteFilePath(kCacheFolderName));
  _cacheDirectory = QDir(path);
  qDebug().noquote() << "Cache directory set:" << path;

  struct stat st;
  const QByteArray encoded = QFile::encodeName(path);
  if (lstat(encoded.constData(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      _valid = true;
    } else if (S_ISLNK(st.st_mode)) {
      // A link could lead the cache's writes and deletions anywhere.
      qWarning().noquote() << "Shader cache directory is a symbolic link, not used:" << path;
    } else {
      qWarning().noquote() << "Failed to make cache directory:" << path;
    }
    return;
  }
  if (readOnly()) {
    qDebug("Can't create directory %s, because Wisp is in read-only mode.",
           encoded.constData());
    return;
  }
  // Private to the user: entries are program binaries this process loads.
  if (mkdir(encoded.constData(), 0700) == 0)
    _valid = true;
  else
    qWarning().noquote() << "Failed to make cache directory:" << path;
}

bool ShaderCacheManager::usable() const {
  return _valid && isRealFolder(_cacheDirectory.absolutePath());
}

bool ShaderCacheManager::decodeEntry(const QByteArray &entry, QByteArray &payload) {
  payload.clear();
  if (entry.size() < 4) return false;
  const uchar *bytes = reinterpret_cast<const uchar *>(entry.constData());
  const quint32 length =
      (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | bytes[3];
  if (length > quint32(kMaxPayloadBytes)) return false;
  // qCompress writes an empty payload as the four zero bytes alone.
  if (entry.size() == 4) return length == 0;

  // One byte more than stated, so that a stream holding more shows.
  QByteArray out(int(length) + 1, '\0');
  z_stream z = {};
  z.next_in = const_cast<Bytef *>(bytes + 4);
  z.avail_in = uInt(entry.size() - 4);
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = uInt(out.size());
  if (inflateInit(&z) != Z_OK) return false;
  int status = Z_OK;
  while (status == Z_OK) status = inflate(&z, Z_NO_FLUSH);
  const bool whole = status == Z_STREAM_END && z.total_out == length && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return false;
  out.truncate(int(length));
  payload = out;
  return true;
}

bool ShaderCacheManager::loadCacheFile(const QString &name, QByteArray &data) {
  data.clear();
  if (!usable()) {
    qWarning("A valid shader cache location has not been set.");
    return false;
  }
  if (!isEntryName(name)) return false;
  const QString path = _cacheDirectory.absoluteFilePath(name);
  QByteArray entry;
  bool opened = false;
  // The largest entry a sound payload can give (zlib's bound) and its header.
  const qint64 limit = qint64(compressBound(uLong(kMaxPayloadBytes))) + 4;
  const bool read = readRegularFile(path, limit, entry, opened);
  if (!opened) return false;
  qDebug().noquote() << "Load shader cache at" << path;
  if (!read || !decodeEntry(entry, data)) {
    qWarning().noquote() << "Ignoring a damaged shader cache entry at" << path;
    return false;
  }
  _managedFiles.append(path);
  return true;
}

bool ShaderCacheManager::writeCacheFile(const QString &name, const QByteArray &data) {
  if (readOnly()) {
    qDebug("Wisp is in read-only mode, so it will not attempt to write cache files.");
    return false;
  }
  if (!usable()) {
    qWarning("A valid shader cache location has not been set.");
    return false;
  }
  if (!isEntryName(name) || data.size() > kMaxPayloadBytes) return false;
  const QString path = _cacheDirectory.absoluteFilePath(name);
  // A hidden temporary file beside the entry, then one rename: readers see
  // the old entry or the new one, and a link at the entry's name is
  // replaced, never followed.
  QByteArray temporary = QFile::encodeName(_cacheDirectory.absoluteFilePath(
      QLatin1Char('.') + name + QStringLiteral(".XXXXXX")));
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  qDebug().noquote() << "Write shader cache at" << path;
  const bool written = writeAll(fd, qCompress(data, 6));
  if (close(fd) != 0 || !written ||
      rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
    unlink(temporary.constData());
    return false;
  }
  _managedFiles.append(path);
  return true;
}

void ShaderCacheManager::deleteUnmanagedCacheFiles() {
  if (!usable()) return;
  const QFileInfoList entries = _cacheDirectory.entryInfoList(QDir::Files, QDir::NoSort);
  for (const QFileInfo &entry : entries) {
    const QString path = _cacheDirectory.absoluteFilePath(entry.fileName());
    if (_managedFiles.contains(path, Qt::CaseSensitive)) continue;
    qDebug().noquote() << "Removing cold cache at" << path;
    QFile::remove(path);
  }
}

}  // namespace Velmont::Pyx
