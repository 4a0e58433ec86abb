// Crash report bundles and their signing block.
#include <velmont/breakpad/bundle.h>

#include <limits.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QVariantList>

#include <breakpad/minidump_writer.h>
#include <velmont/base/osutils.h>

namespace Velmont::Breakpad {

namespace {

// Maps each byte to the character of the same value, so no input is invalid. A byte above 0x7F
// grows when it is digested as UTF-8: 0xE9 becomes C3 A9.
QString Text(const std::string &bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<int>(bytes.size()));
}

// The error is checked after reading because readAll returns what it got so far and has no failure
// value of its own. On false, bytes may hold a part of the file.
bool ReadWhole(const QString &path, QByteArray &bytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return false;
  bytes = file.readAll();
  return file.error() == QFileDevice::NoError;
}

}  // namespace

// Looks beside the running program: for "/opt/app/tool" the result is
// "/opt/app/bundle-signing.key". If the link cannot be read, the folder is empty and the name is
// relative to the working directory.
std::string signingBlockPath() {
  char exe[PATH_MAX];
  // readlink adds no closing NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string folder = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  folder.erase(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  return folder + "bundle-signing.key";
}

// Takes exactly the first kSigningBlockSize bytes. A longer file passes and its rest is ignored; a
// shorter one fails just like a missing one, and the block is then left empty.
bool readSigningBlock(const std::string &path, QByteArray &block, QString &error) {
  QFile file(QFile::decodeName(path.c_str()));
  if (file.open(QIODevice::ReadOnly)) {
    block = file.read(kSigningBlockSize);
    if (block.size() == kSigningBlockSize)
      return true;
  }
  block.clear();
  error = QStringLiteral("Couldn't read signing block '%1'.").arg(Text(path));
  return false;
}

// Fills the bundle and feeds the digest side by side. The digest's order is part of the result:
// scalars, dump name and data, fields, files, and last the signing block. Moving any step changes
// "sig" for the same input. On false the bundle may already hold some entries, so callers should
// use it only after true.
bool buildReportBundle(const std::string &minidumpPath, const MinidumpMetaData &metaData,
                       const std::string &signingBlockFile, QVariantMap &bundle, QString &error) {
  QCryptographicHash digest(QCryptographicHash::Sha1);
  std::string session;
  Base::GetEnvironmentValue("VL_SESSION_ID", session);
  const std::pair<const char *, QString> scalars[] = {
      {"VlProductName", Text(metaData.productName())},
      {"VlProductVersion", Text(metaData.productVersion())},
      {"VlTargetOS", Text(metaData.targetOS())},
      {"VlBuildDateTime", Text(metaData.buildDateTime())},
      {"VlStartTime", MinidumpMetaData::isoUtcTime<QString>(metaData.startTime())},
      {"VlStopTime", MinidumpMetaData::isoUtcTime<QString>(metaData.stopTime())},
      {"VlSessionID", Text(session)},
  };
  for (const auto &[key, text] : scalars)
    bundle.insert(QString::fromLatin1(key), text);
  // Walks the array and not the bundle, because a QVariantMap sorts its keys and would give
  // another order.
  for (const auto &[key, text] : scalars)
    digest.addData(text.toUtf8());

  const QString dumpPath = Text(minidumpPath);
  std::string dumpBytes;
  if (!breakpad::ReadMinidumpFile(minidumpPath, dumpBytes)) {
    error = QStringLiteral("Couldn't read minidump file '%1'.").arg(dumpPath);
    return false;
  }
  const QString dumpName = QFileInfo(dumpPath).fileName();
  // fromRawData only points into dumpBytes; toBase64 makes the copy that is kept.
  const QByteArray dumpData =
      QByteArray::fromRawData(dumpBytes.data(), static_cast<int>(dumpBytes.size())).toBase64();
  bundle.insert(QStringLiteral("minidump"),
                QVariantMap{{QStringLiteral("name"), dumpName},
                            {QStringLiteral("data"), QString::fromLatin1(dumpData)}});
  digest.addData(dumpName.toUtf8());
  // The digest covers the Base64 text that goes into the bundle, not the raw bytes: a dump
  // starting with "MDMP" does not enter as those four letters.
  digest.addData(dumpData);

  QVariantMap fields;
  // The digest follows the order in which metaData lists the items, whatever order the fields map
  // keeps them in.
  for (const auto &[name, value] : metaData.fieldMetaDataItems()) {
    fields.insert(Text(name), Text(value));
    digest.addData(Text(name).toUtf8());
    digest.addData(Text(value).toUtf8());
  }

  QVariantList files;
  for (const auto &[name, path] : metaData.fileMetaDataItems()) {
    // An item without a path is left out of both the list and the digest, whereas a path that
    // cannot be read fails the whole bundle.
    if (path.empty())
      continue;
    QByteArray bytes;
    if (!ReadWhole(Text(path), bytes)) {
      error = QStringLiteral("Couldn't read metadata file '%1'.").arg(Text(path));
      return false;
    }
    const QString fileName = QFileInfo(Text(path)).fileName();
    const QByteArray data = bytes.toBase64();
    files.append(QVariantMap{{QStringLiteral("name"), Text(name)},
                             {QStringLiteral("filename"), fileName},
                             {QStringLiteral("data"), QString::fromLatin1(data)}});
    digest.addData(Text(name).toUtf8());
    digest.addData(fileName.toUtf8());
    digest.addData(data);
  }
  bundle.insert(QStringLiteral("fields"), fields);
  bundle.insert(QStringLiteral("files"), files);

  QByteArray block;
  if (!readSigningBlock(signingBlockFile, block, error))
    return false;
  // The block enters the digest last and is not itself put into the bundle; only the 40
  // hexadecimal digits of the SHA-1 result are.
  digest.addData(block);
  bundle.insert(QStringLiteral("sig"), QString::fromLatin1(digest.result().toHex()));
  return true;
}

}  // namespace Velmont::Breakpad
