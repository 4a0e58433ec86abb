/*
** Fuzzing harness: entries of the program-binary cache, read back from disk
** on the next run (a damaged or foreign file must be a plain miss).  The
** input is written as an entry of a cache folder and loaded.  The harness
** checks that a load succeeds exactly when the entry check accepts the
** bytes, that an accepted entry gives what Qt's own reader gives, that a
** refused one leaves no data, and that any payload written (the input
** itself, as the writer would store it) loads back unchanged.
*/
#include <string.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <pyx/gl/shadercachemanager.h>

#include "fuzz.h"

namespace {

using Velmont::Pyx::ShaderCacheManager;

void Quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QDir CacheFolder() {
  return QDir(QString::fromLocal8Bit(FuzzScratchFolder()) +
              QStringLiteral("/ShaderCache_NOT_FOR_PERSONAL_FILES"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzStartup();
  qInstallMessageHandler(Quiet);
  ShaderCacheManager::Instance().setCacheParentDirectory(
      QDir(QString::fromLocal8Bit(FuzzScratchFolder())));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ShaderCacheManager &cache = ShaderCacheManager::Instance();
  const QByteArray entry(reinterpret_cast<const char *>(data), int(size));
  {
    QFile file(CacheFolder().filePath(QStringLiteral("0123456789abcdef0123456789abcdef")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(entry) != entry.size())
      FuzzFail("cannot write the entry");
  }
  QByteArray loaded("stale");
  const bool ok = cache.loadCacheFile(QStringLiteral("0123456789abcdef0123456789abcdef"), loaded);
  QByteArray decoded;
  if (ShaderCacheManager::decodeEntry(entry, decoded) != ok)
    FuzzFail("a load succeeds exactly when the entry check accepts the bytes");
  if (!ok && !loaded.isEmpty()) FuzzFail("a refused entry leaves no data");
  if (ok) {
    if (loaded != decoded) FuzzFail("the load gives the checked payload");
    // Qt's reader agrees on every entry accepted (its claimed length is
    // bounded then, so it allocates nothing unreasonable).
    if (qUncompress(entry) != loaded) FuzzFail("Qt's reader gives the same payload");
  }

  // Whatever the payload, what the writer stores loads back.
  if (!cache.writeCacheFile(QStringLiteral("written"), entry)) FuzzFail("an entry is written");
  QByteArray back;
  if (!cache.loadCacheFile(QStringLiteral("written"), back) || back != entry)
    FuzzFail("a written entry loads back unchanged");
  cache.clearManagedFilesList();
  return 0;
}
