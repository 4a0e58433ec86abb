// Test support of PyxGL's texture readers: the project's KTX fixtures
// (tests/data/ktxfiles.py: written from the published KTX 1.1 layout with
// Python's struct module and read back by the same script's own reader).
#ifndef PYXGL_TESTS_TEXTUREFILES_H
#define PYXGL_TESTS_TEXTUREFILES_H

#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Writes every fixture into folder.
void WriteKTXFixtures(const QString &folder);
// What the script's reader makes of each file, one record per path.
std::vector<QJsonObject> ReadKTXFixtures(const std::vector<QString> &paths);

// Runs the write() of a fixture script of tests/data (module "hdrfiles",
// "astcfiles") into folder.
void WriteFixtures(const char *module, const QString &folder);
// The whole file (a failed expectation when it cannot be read).
QByteArray ReadFileBytes(const QString &path);
// A new block of the bytes, one spare byte after them, for the loaders to
// take over.
unsigned char *NewBlock(const QByteArray &bytes);

// Bytes from their hexadecimal text.
std::vector<unsigned char> FromHex(const QString &hex);

#endif
