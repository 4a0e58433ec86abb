// Crash report bundles: a report's metadata, its dump and its attached files
// (Base64) in one JSON object, signed with SHA-1 over the concatenated
// parts and the signing block.  The block is a setting, never written out:
// the 2048-byte file "bundle-signing.key" in the program's folder; whoever
// checks a bundle's signature uses the same file.
#ifndef VELMONT_BREAKPAD_BUNDLE_H
#define VELMONT_BREAKPAD_BUNDLE_H

#include <string>

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <velmont/breakpad/metadata.h>

namespace Velmont::Breakpad {

constexpr int kSigningBlockSize = 2048;

// "bundle-signing.key" in the folder of the running program.
std::string signingBlockPath();

// The first kSigningBlockSize bytes of the file at path; false, with error
// "Couldn't read signing block '<path>'.", when it cannot be read or is
// shorter.
bool readSigningBlock(const std::string &path, QByteArray &block, QString &error);

// The bundle of the dump at minidumpPath and metaData: the seven report
// texts, "minidump", "fields", "files" (items with a path) and "sig".
// False with error set ("Couldn't read minidump file '...'.", "Couldn't read
// metadata file '...'." or the signing block's) when a file cannot be read;
// bundle then holds what was built before.
bool buildReportBundle(const std::string &minidumpPath, const MinidumpMetaData &metaData,
                       const std::string &signingBlockFile, QVariantMap &bundle, QString &error);

}  // namespace Velmont::Breakpad

#endif
