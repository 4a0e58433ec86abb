/*
** Fuzzing harness: the crash reporter's JSON reader, which reads the
** crash-report service's replies, and its writer.  The input is the reply
** body, read as the upload reads it (one character a byte) and as UTF-8.
** Whatever the reader accepts, the writer must write, and the written text
** must read again without error (a zero character is written as it is),
** to a value the writer writes again.
*/
#include <QString>
#include <QVariant>

#include <velmont/breakpad/json.h>

#include "fuzz.h"

namespace Json = Velmont::Breakpad::Json;

namespace {

void Check(const QString &text) {
  bool ok = false;
  QVariant value = Json::read(text, ok);
  if (!ok)
    return;
  bool written = false;
  QByteArray once = Json::write(value, written);
  if (!written || once.isNull())
    FuzzFail("a value the reader made cannot be written");
  bool again = false;
  QVariant reread = Json::read(QString::fromUtf8(once.constData(), once.size()), again);
  if (!again)
    FuzzFail("the writer's text does not read");
  bool twice = false;
  if (Json::write(reread, twice).isNull() || !twice)
    FuzzFail("a value read from the writer's text cannot be written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  Check(QString::fromLatin1(bytes, static_cast<int>(size)));
  Check(QString::fromUtf8(bytes, static_cast<int>(size)));
  return 0;
}
