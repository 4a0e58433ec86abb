/*
** Fuzzing harness: report bundles, which pack outside files (the dump and
** the attached files) and the metadata's texts.  The input is split at its
** first two zero bytes into the dump's bytes, an attached file's bytes and
** a text used as a field's name and value and as the product name.  The
** bundle is built, written with the JSON writer and read back: it must
** read, and its "data" members must decode to the files' bytes.
*/
#include <string>

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <velmont/breakpad/bundle.h>
#include <velmont/breakpad/json.h>

#include "fuzz.h"

using namespace Velmont::Breakpad;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  size_t first = input.find('\0');
  size_t second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
  const std::string dump = input.substr(0, first);
  const std::string file = first == std::string::npos ? "" : input.substr(first + 1, second - first - 1);
  const std::string text = second == std::string::npos ? "" : input.substr(second + 1);

  const std::string folder = FuzzScratchFolder();
  const std::string dumpPath = folder + "/crash.dmp", filePath = folder + "/attached.txt",
                    keyPath = folder + "/bundle-signing.key";
  static const std::string key(kSigningBlockSize, 'k');
  FuzzWriteFile(keyPath.c_str(), reinterpret_cast<const uint8_t *>(key.data()), key.size());
  FuzzWriteFile(dumpPath.c_str(), reinterpret_cast<const uint8_t *>(dump.data()), dump.size());
  FuzzWriteFile(filePath.c_str(), reinterpret_cast<const uint8_t *>(file.data()), file.size());

  MinidumpMetaData metaData(text, "1", "linux", text);
  metaData.setFieldMetaDataItem(text, text);
  metaData.setFileMetaDataItem("Attached", filePath);
  metaData.setFileMetaDataItem("Empty", "");
  QVariantMap bundle;
  QString error;
  if (!buildReportBundle(dumpPath, metaData, keyPath, bundle, error))
    FuzzFail("a bundle of readable files failed");
  bool ok = false;
  QByteArray json = Json::write(bundle, ok);
  if (!ok)
    FuzzFail("a bundle cannot be written");
  QVariantMap back = Json::read(QString::fromUtf8(json.constData(), json.size()), ok).toMap();
  if (!ok)
    FuzzFail("a written bundle does not read");
  QByteArray dumpData = back.value("minidump").toMap().value("data").toString().toLatin1();
  if (QByteArray::fromBase64(dumpData) != QByteArray::fromStdString(dump))
    FuzzFail("the dump's data is not its bytes");
  QVariantList files = back.value("files").toList();
  if (files.size() != 1 ||
      QByteArray::fromBase64(files[0].toMap().value("data").toString().toLatin1()) !=
          QByteArray::fromStdString(file))
    FuzzFail("the attached file's data is not its bytes");
  if (back.value("sig").toString().size() != 40)
    FuzzFail("a signature of another length");
  return 0;
}
