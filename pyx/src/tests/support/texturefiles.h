// Test support of PyxGL's texture readers: the project's KTX fixtures
// (tests/data/ktxfiles.py: written from the published KTX 1.1 layout with
// Python's struct module and read back by the same script's own reader).
#ifndef PYXGL_TESTS_TEXTUREFILES_H
#define PYXGL_TESTS_TEXTUREFILES_H

#include <string>
#include <vector>

#include <QJsonObject>
#include <QString>

// Writes every fixture into folder.
void WriteKTXFixtures(const QString &folder);
// What the script's reader makes of each file, one record per path.
std::vector<QJsonObject> ReadKTXFixtures(const std::vector<QString> &paths);

// Bytes from their hexadecimal text.
std::vector<unsigned char> FromHex(const QString &hex);

#endif
