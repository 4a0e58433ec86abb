// Test support of the texture readers (see texturefiles.h).
#include "texturefiles.h"

#include <QJsonDocument>

#include "pyxtest.h"

namespace {

// Runs ktxfiles.py from the source tree with the words of the input.
const char *kRun = R"(
import os, sys
sys.path.insert(0, os.path.join(os.environ['ORVAN_SOURCE_DIR'], 'pyx', 'src', 'tests', 'data'))
import ktxfiles
ktxfiles.main(sys.stdin.read().split('\n')[:-1])
)";

}  // namespace

void WriteKTXFixtures(const QString &folder) {
  RunPython(kRun, "write\n" + folder.toStdString() + "\n");
}

std::vector<QJsonObject> ReadKTXFixtures(const std::vector<QString> &paths) {
  std::string input = "read\n";
  for (const QString &p : paths) input += p.toStdString() + "\n";
  std::vector<QJsonObject> records;
  const QByteArray out = QByteArray::fromStdString(RunPython(kRun, input));
  for (const QByteArray &line : out.split('\n'))
    if (!line.isEmpty()) records.push_back(QJsonDocument::fromJson(line).object());
  return records;
}

std::vector<unsigned char> FromHex(const QString &hex) {
  const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}
