// Test support of the texture readers (see texturefiles.h).
#include "texturefiles.h"

#include <string.h>

#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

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

// kRun drops the piece after the last newline, so each word must end in one: without it after the
// folder, ktxfiles.main would get "write" alone.
void WriteKTXFixtures(const QString &folder) {
  RunPython(kRun, "write\n" + folder.toStdString() + "\n");
}

std::vector<QJsonObject> ReadKTXFixtures(const std::vector<QString> &paths) {
  std::string input = "read\n";
  for (const QString &p : paths) input += p.toStdString() + "\n";
  std::vector<QJsonObject> records;
  const QByteArray out = QByteArray::fromStdString(RunPython(kRun, input));
  // Each output line holds one JSON object; the empty piece after a final newline is skipped, and
  // a line that does not parse becomes an empty object.
  for (const QByteArray &line : out.split('\n'))
    if (!line.isEmpty()) records.push_back(QJsonDocument::fromJson(line).object());
  return records;
}

void WriteFixtures(const char *module, const QString &folder) {
  // The module name is pasted in as Python source and must be a plain identifier; the folder
  // travels on standard input, so quotes or backslashes in it need no escaping.
  const std::string script = std::string(
                                 "import os, sys\n"
                                 "sys.path.insert(0, os.path.join(os.environ['ORVAN_SOURCE_DIR'], 'pyx', 'src', "
                                 "'tests', 'data'))\n"
                                 "import ") +
                             module + "\n" + module + ".write(sys.stdin.read().strip())\n";
  RunPython(script.c_str(), folder.toStdString());
}

QByteArray ReadFileBytes(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

unsigned char *NewBlock(const QByteArray &bytes) {
  // The spare byte is left unset and keeps the allocation non-empty for empty input. The memory
  // comes from new[], so delete[] has to free it.
  auto *block = new unsigned char[size_t(bytes.size()) + 1];
  memcpy(block, bytes.constData(), size_t(bytes.size()));
  return block;
}

std::vector<unsigned char> FromHex(const QString &hex) {
  const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}
