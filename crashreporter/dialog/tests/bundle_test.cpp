// Report bundles: Python's json, base64 and hashlib check what a saved
// bundle holds and its signature; the signature's blind spots and its
// sensitivity; identical saves; the error texts.
#include <velmont/breakpad/bundle.h>
#include <velmont/breakpad/json.h>

#include <QByteArray>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "basesupport.h"
#include "testfiles.h"

namespace {

using Velmont::Breakpad::buildReportBundle;
using Velmont::Breakpad::MinidumpMetaData;

// Checks a bundle's text against the files it names and the key: prints
// "ok" or what differs.
const char kOracle[] = R"PY(
import base64, hashlib, json, sys
text, key, dump, session = sys.argv[1:5]
files = dict(arg.split('=', 1) for arg in sys.argv[5:])
b = json.loads(open(text, encoding='utf-8').read())
problems = []
keys = ['VlBuildDateTime', 'VlProductName', 'VlProductVersion', 'VlSessionID', 'VlStartTime',
        'VlStopTime', 'VlTargetOS', 'fields', 'files', 'minidump', 'sig']
if sorted(b) != keys: problems.append('members %r' % sorted(b))
if b['VlSessionID'] != session: problems.append('session')
if base64.b64decode(b['minidump']['data'], validate=True) != open(dump, 'rb').read(): problems.append('dump data')
if b['minidump']['name'] != dump.rsplit('/', 1)[1]: problems.append('dump name')
for entry in b['files']:
    path = files.pop(entry['name'])
    if entry['filename'] != path.rsplit('/', 1)[1]: problems.append('file name ' + entry['name'])
    if base64.b64decode(entry['data'], validate=True) != open(path, 'rb').read(): problems.append('file data ' + entry['name'])
if files: problems.append('files missing: %r' % sorted(files))
h = hashlib.sha1()
for k in ['VlProductName', 'VlProductVersion', 'VlTargetOS', 'VlBuildDateTime', 'VlStartTime', 'VlStopTime', 'VlSessionID']:
    h.update(b[k].encode('utf-8'))
h.update(b['minidump']['name'].encode('utf-8') + b['minidump']['data'].encode())
for name in sorted(b['fields']):
    h.update(name.encode('utf-8') + b['fields'][name].encode('utf-8'))
for entry in b['files']:
    h.update(entry['name'].encode('utf-8') + entry['filename'].encode('utf-8') + entry['data'].encode())
h.update(open(key, 'rb').read())
if b['sig'] != h.hexdigest(): problems.append('sig')
print('ok' if not problems else ', '.join(problems))
)PY";

// Each test gets its own folder with a dump, a text file and an empty file, and metadata that
// names them. Save builds a bundle as text; Oracle has Python recompute what it should hold from
// the files themselves.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string binary;
    // 7 and 256 share no factor, so the first 256 steps already produce each byte value once, zero
    // included. This would show a dump treated as text or cut at a zero.
    for (int i = 0; i < 1000; i++)
      binary += static_cast<char>(i * 7);
    WriteWholeFile(dump_, binary);
    WriteWholeFile(notes_, "notes \xe9\n");
    WriteWholeFile(config_, "");
    data_.setFieldMetaDataItem("UserComments", "it crashed \xe9");
    data_.setFieldMetaDataItem("UserEmail", "a@b.invalid");
    data_.setFileMetaDataItem("Notes", notes_);
    data_.setFileMetaDataItem("Config", config_);
    // An item without a path must not appear in "files": the script isn't told of it, and its
    // lookup by name would fail.
    data_.setFileMetaDataItem("CommandLog", "");
    // A session ID in the environment of whoever runs the tests would otherwise end up in the
    // bundle.
    unsetenv("VL_SESSION_ID");
  }
  void TearDown() override { unsetenv("VL_SESSION_ID"); }

  // The saved text of the bundle of data.
  std::string Save(const MinidumpMetaData &data, const std::string &dump, QString *error = nullptr,
                   const std::string &key = Velmont::Breakpad::signingBlockPath()) {
    QVariantMap bundle;
    QString failure;
    // Failure is reported as an empty text, with the message copied out if the caller asked for
    // it.
    if (!buildReportBundle(dump, data, key, bundle, failure)) {
      if (error)
        *error = failure;
      return std::string();
    }
    bool ok = false;
    QByteArray text = Velmont::Breakpad::Json::write(bundle, ok);
    EXPECT_TRUE(ok);
    return text.toStdString();
  }
  std::string Oracle(const std::string &text, const std::string &session) {
    WriteWholeFile(scratch_.Path("bundle.json"), text);
    // The script travels in an environment variable, so its quotes need no escaping in the shell
    // command. After the four fixed arguments come name=path pairs, one for each file the bundle
    // must contain.
    return RunCommand("/usr/bin/python3 -c \"$ORACLE\" '" + scratch_.Path("bundle.json") + "' '" +
                      Velmont::Breakpad::signingBlockPath() + "' '" + dump_ + "' '" + session +
                      "' 'Notes=" + notes_ + "' 'Config=" + config_ + "'");
  }

  // scratch_ has to be declared before the paths, since members are initialised in order of
  // declaration and the paths are made from it.
  ScratchDir scratch_{"bundle"};
  std::string dump_ = scratch_.Path("5678.dmp");
  std::string notes_ = scratch_.Path("notes.txt");
  std::string config_ = scratch_.Path("empty.cfg");
  MinidumpMetaData data_{"Orvan", "1804.0v0.541817", "linux", "2019-4-2T15:38:47"};
};

TEST_F(Bundle, PythonFindsTheFilesAndTheSignature) {
  setenv("ORACLE", kOracle, 1);
  EXPECT_EQ(Oracle(Save(data_, dump_), ""), "ok\n");
  // data_ was made before the variable was set, so this also shows that the session ID is looked
  // up when the bundle is built.
  setenv("VL_SESSION_ID", "session-9", 1);
  std::string text = Save(data_, dump_);
  EXPECT_EQ(Oracle(text, "session-9"), "ok\n");
  EXPECT_EQ(text, Save(data_, dump_)) << "two saves of one report are identical";
  EXPECT_EQ(text.find('\n'), std::string::npos);
  unsetenv("ORACLE");
}

TEST_F(Bundle, SignatureCoversEveryByteButNoBoundaries) {
  auto sig = [&](const MinidumpMetaData &data) {
    std::string text = Save(data, dump_);
    // The searched text is 9 characters long, and a SHA-1 digest written in hex takes 40.
    size_t at = text.find("\"sig\" : \"");
    return at == std::string::npos ? std::string() : text.substr(at + 9, 40);
  };
  // Three reports made in one second (their start times are that second).
  auto make = [](const char *name, const char *version) {
    MinidumpMetaData data{name, version, "linux", "b"};
    // With the stop time tied to the start time, the start time is the one part that depends on
    // the clock.
    data.setStopTime(data.startTime());
    return data;
  };
  MinidumpMetaData a = make("Orvan", "1804"), shifted = make("Orva", "n1804"),
                   other = make("Orvan", "1805");
  // If the clock moves to the next second between two of the reports, their start times differ and
  // so would the signatures. The three are then made again, up to five times.
  for (int i = 0; i < 5 && (a.startTime() != shifted.startTime() ||
                            a.startTime() != other.startTime());
       i++)
    a = make("Orvan", "1804"), shifted = make("Orva", "n1804"), other = make("Orvan", "1805");
  ASSERT_EQ(a.startTime(), other.startTime());
  std::string base = sig(a);
  ASSERT_EQ(base.size(), 40u);
  // The parts are hashed without separators: "Orvan" + "1804" and "Orva" + "n1804" both feed
  // "Orvan1804" to the hash.
  EXPECT_EQ(sig(shifted), base) << "characters moved from one part to the next";
  EXPECT_NE(sig(other), base);
  std::string bytes = ReadWholeFile(dump_);
  // Flips the lowest bit of one byte, here 172 to 173 (500 * 7 modulo 256), while the dump's name
  // and length stay the same.
  bytes[500] ^= 1;
  WriteWholeFile(dump_, bytes);
  EXPECT_NE(sig(a), base) << "one changed byte of the dump";
}

TEST_F(Bundle, EmptyMapsAndEmptyDump) {
  MinidumpMetaData bare{"Orvan", "1", "linux", "b"};
  // An empty dump is still a readable one, so the build succeeds with empty data. The exact
  // spacing below is the writer's form for empty objects and lists.
  WriteWholeFile(dump_, "");
  std::string text = Save(bare, dump_);
  EXPECT_NE(text.find("\"fields\" : {  }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"files\" : [  ]"), std::string::npos);
  EXPECT_NE(text.find("\"minidump\" : { \"data\" : \"\", \"name\" : \"5678.dmp\" }"),
            std::string::npos);
}

TEST_F(Bundle, UnreadableFilesAreNamed) {
  QString error;
  EXPECT_EQ(Save(data_, scratch_.Path("gone.dmp"), &error), "");
  EXPECT_EQ(error.toStdString(), "Couldn't read minidump file '" + scratch_.Path("gone.dmp") + "'.");
  MinidumpMetaData broken = data_;
  // B is added before A, yet the error names A's file: items are visited in the order of their
  // names, and the first unreadable one ends the build.
  broken.setFileMetaDataItem("B", scratch_.Path("missing-b"));
  broken.setFileMetaDataItem("A", scratch_.Path("missing-a"));
  EXPECT_EQ(Save(broken, dump_, &error), "");
  EXPECT_EQ(error.toStdString(),
            "Couldn't read metadata file '" + scratch_.Path("missing-a") + "'.")
      << "the first in item order";
  const std::string shortKey = scratch_.Path("short.key");
  // One byte short of kSigningBlockSize. A short block and a missing one are refused with the same
  // message.
  WriteWholeFile(shortKey, std::string(2047, 'k'));
  for (const std::string &key : {shortKey, scratch_.Path("no.key")}) {
    EXPECT_EQ(Save(data_, dump_, &error, key), "");
    EXPECT_EQ(error.toStdString(), "Couldn't read signing block '" + key + "'.");
  }
}

}  // namespace
