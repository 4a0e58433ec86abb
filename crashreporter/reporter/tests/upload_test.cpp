// Crash report upload against a loopback stand-in of the service: the form
// fields and files as Python's email parser splits the body, the verdict
// on each kind of reply, the attempts, and what the log shows of the URL.
#include <velmont/breakpad/upload.h>
#include <velmont/log.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "basesupport.h"
#include "testfiles.h"
#include "uploadserver.h"

namespace {

using Velmont::Log;
using Velmont::Breakpad::MinidumpMetaData;
using Velmont::Breakpad::MinidumpUploadResult;
using Velmont::Breakpad::uploadMinidump;

// Gives each test a dump file, a captured log and metadata on top of the base fixture's server.
// Tests steer the upload through environment variables, which is how the code under test finds its
// address.
class Upload : public UploadServerTest {
 protected:
  void SetUp() override {
    UploadServerTest::SetUp();
    // The explicit length of 9 keeps the zero byte in the middle and what follows it; without it
    // the string would end after "MDMP". A body built as a C string would then show up as a
    // shortened dump.
    WriteWholeFile(dump_, std::string("MDMP\0dump", 9));
    Log::setStream(log_);
    Log::setLevel(Log::Message, false);
  }
  void TearDown() override {
    UploadServerTest::TearDown();
    // Tests set these in the process itself, so they would carry over into the next test if left.
    for (const char *name : {"VL_BREAKPAD_UPLOAD_MINIDUMP_TO", "VL_BREAKPAD_PATH_TO_MINIDUMP_LOG_FILE"})
      unsetenv(name);
    Log::setStream(std::cerr);
    Log::setLevel(Log::Unset, false);
  }
  // The log's lines without their prefixes, taken.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> lines;
    for (const std::string &line : Lines(log_.str()))
      lines.push_back(line.substr(line.find("] ") + 2));
    log_.str("");
    return lines;
  }

  // Declared before dump_, which is built from it.
  ScratchDir scratch_{"upload"};
  std::string dump_ = scratch_.Path("1234.dmp");
  std::ostringstream log_;
  MinidumpMetaData data_{"Orvan", "1804.0v0.541817", "linux", "2019-4-2T15:38:47"};
};

// Checks precedence as well as order: a name set twice, by metadata and by environment, has to
// come out with the right one of the two values.
TEST_F(Upload, FieldsAndFilesInTheServicesOrder) {
  const std::string attached = scratch_.Path("config.txt");
  WriteWholeFile(attached, "config bytes");
  // 61 seconds changes the minutes as well as the seconds, so start and stop cannot be mistaken
  // for each other.
  data_.setStopTime(data_.startTime() + 61);
  // Also set in the environment below. Here the metadata item wins, because items are written over
  // the build variables.
  data_.setFieldMetaDataItem("BUILD_TAG", "item tag");
  // The opposite case: this field is filled from the environment after the items, so the
  // environment's text replaces "item".
  data_.setFieldMetaDataItem("VlNonInteractiveInfo", "item");
  data_.setFieldMetaDataItem("Zeta", "z");
  data_.setFileMetaDataItem("attach", attached);
  data_.setFileMetaDataItem("CommandLog", attached);
  data_.setFileMetaDataItem("empty", "");
  const std::string url = server_->URL("/ok");
  // The build variables given as null must yield no field, whatever the machine running the tests
  // has set; otherwise a build server's own values would add parts.
  RunInChild({{"VL_BREAKPAD_UPLOAD_MINIDUMP_TO", url.c_str()},
              {"VL_SESSION_ID", "session-1"},
              {"BUILD_TAG", "env tag"},
              {"JOB_URL", "https://ci.invalid/job"},
              {"BUILD_ID", nullptr},
              {"BUILD_NUMBER", nullptr},
              {"BUILD_URL", nullptr},
              {"JOB_NAME", nullptr},
              {"VL_BREAKPAD_NONINTERACTIVE_METADATA", "from the environment"}},
             [&] { EXPECT_TRUE(uploadMinidump(dump_, data_).succeeded); });
  std::vector<ReceivedRequest> requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  // The server keeps requests from earlier tests too, so the newest one is taken.
  const ReceivedRequest &r = requests.back();
  std::vector<std::pair<std::string, std::string>> fields = {
      {"VlProductName", "Orvan"},
      {"VlProductVersion", "1804.0v0.541817"},
      {"VlTargetOS", "linux"},
      {"VlBuildDateTime", "2019-4-2T15:38:47"},
      {"BreakpadVersion", "1338"},
      {"VlStartTime", MinidumpMetaData::isoUtcTime(data_.startTime())},
      {"VlStopTime", MinidumpMetaData::isoUtcTime(data_.startTime() + 61)},
      {"VlSessionID", "session-1"},
      {"BUILD_TAG", "item tag"},
      {"JOB_URL", "https://ci.invalid/job"},
      {"VlNonInteractiveInfo", "from the environment"},
      {"Zeta", "z"},
  };
  // The upload keeps its fields in a std::map, so they arrive in byte order of their names:
  // "BUILD_TAG" comes before "BreakpadVersion", as "U" is lower than "r".
  std::sort(fields.begin(), fields.end());
  std::string names;
  for (const ReceivedPart &part : r.parts)
    names += part.name + " ";
  // Twelve fields, then the dump and the two attachments that have a path: 15 parts.
  ASSERT_EQ(r.parts.size(), fields.size() + 3) << names;
  for (size_t i = 0; i < fields.size(); i++) {
    EXPECT_EQ(r.parts[i].name, fields[i].first);
    EXPECT_EQ(r.parts[i].content, fields[i].second) << fields[i].first;
    EXPECT_FALSE(r.parts[i].hasFileName);
  }
  const ReceivedPart &dump = r.parts[fields.size()];
  EXPECT_EQ(dump.name, "minidump-file");
  EXPECT_EQ(dump.fileName, dump_);
  EXPECT_EQ(dump.content, ReadWholeFile(dump_));
  // Attachments follow the dump and are sorted by byte as well; the capital "C" puts "CommandLog"
  // before "attach", although it was added later.
  EXPECT_EQ(r.parts[fields.size() + 1].name, "CommandLog");
  EXPECT_EQ(r.parts[fields.size() + 2].name, "attach");
  EXPECT_EQ(r.parts[fields.size() + 2].fileName, attached);
  EXPECT_EQ(r.parts[fields.size() + 2].content, "config bytes");
  EXPECT_EQ(r.Find("empty"), nullptr) << "an item without a path is left out";
}

TEST_F(Upload, VerdictOnEachReply) {
  const std::string invalid = "Invalid JSON response - no top-level \"errors\" list.";
  const std::string unparsed = "Failed to parse the response as valid JSON.";
  // The server numbers the replies to "/errors2" from its start: other tests
  // of the suite may have posted there already.
  const std::vector<ReceivedRequest> earlier = server_->Requests();
  // With two earlier posts, this upload's attempts are numbers 3, 4 and 5, and the texts expected
  // are those of number 5: the result holds the last attempt's messages, not a collection of all
  // three.
  const std::string third = std::to_string(
      std::count_if(earlier.begin(), earlier.end(), [](const ReceivedRequest &r) { return r.path == "/errors2"; }) + 3);
  struct Case {
    std::string url;
    bool succeeded;
    int code;
    std::vector<std::string> messages;
    int attempts;
    std::string lastLine;  // of the last attempt, before any success line
  } cases[] = {
      {server_->URL("/ok500"), true, 500, {}, 1, "Response body: '{\"errors\": []}'"},
      {server_->URL("/errors2"), false, 200, {"first " + third, "second " + third}, 3,
       "Minidump upload failed: second " + third},
      {server_->URL("/second-ok"), true, 200, {}, 2, "Response body: '{\"errors\": []}'"},
      {server_->URL("/empty-object"), false, 200, {}, 3, invalid},
      {server_->URL("/array"), false, 200, {}, 3, invalid},
      {server_->URL("/errors-string"), true, 200, {}, 1, "Response body: '{\"errors\": \"x\"}'"},
      {server_->URL("/missing"), false, 404, {}, 3, unparsed},
      {"https://127.0.0.1:1/ok", false, 0, {}, 3, unparsed},
  };
  const std::string replyLog = scratch_.Path("reply.log");
  setenv("VL_BREAKPAD_PATH_TO_MINIDUMP_LOG_FILE", replyLog.c_str(), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    // Removes the previous case's reply log, so that its absence after a failure says something
    // about this case.
    unlink(replyLog.c_str());
    setenv("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", c.url.c_str(), 1);
    TakeLog();
    MinidumpUploadResult result = uploadMinidump(dump_, data_);
    EXPECT_EQ(result.succeeded, c.succeeded);
    EXPECT_EQ(result.responseCode, c.code);
    EXPECT_EQ(result.errorMessages, c.messages);
    std::vector<std::string> lines = TakeLog();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Attempting minidump uploads:");
    int attempts = 0;
    // Each comparison adds 0 or 1; rfind with position 0 matches only at the start of the line.
    for (const std::string &line : lines)
      attempts += line.rfind("Minidump upload attempt #", 0) == 0;
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Uploading crash report to " + c.url),
              c.attempts);
    if (c.succeeded) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.back(),
                "Minidump upload #" + std::to_string(c.attempts) + " was successful");
      EXPECT_EQ(lines[lines.size() - 2], c.lastLine);
      // Takes the reply out of the expected line: "Response body: '" has 16 characters and the
      // closing quote is one more, so the 31 characters of the first case leave the 14 of the
      // body.
      EXPECT_EQ(ReadWholeFile(replyLog), c.lastLine.substr(16, c.lastLine.size() - 17) + "\n")
          << "the reply and a line end";
    } else {
      EXPECT_EQ(lines.back(), c.lastLine);
      EXPECT_NE(access(replyLog.c_str(), F_OK), 0) << "no reply log after a failure";
    }
  }
}

// A single attempt is made here, so nothing is logged after the reply's own errors and they are
// the last two lines.
TEST_F(Upload, TwoErrorsAreLoggedInReplyOrder) {
  setenv("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", server_->URL("/errors2").c_str(), 1);
  TakeLog();
  Velmont::Breakpad::uploadMinidumpOnce(dump_, data_);
  std::vector<std::string> lines = TakeLog();
  ASSERT_GE(lines.size(), 2u);
  // Only the start is compared, as the number that follows depends on how often the path was
  // posted to before.
  EXPECT_EQ(lines[lines.size() - 2].rfind("Minidump upload failed: first ", 0), 0u);
  EXPECT_EQ(lines.back().rfind("Minidump upload failed: second ", 0), 0u);
}

TEST_F(Upload, WrongAuthorityFailsAndTheLogHidesUserInformation) {
  std::string url = server_->URL("/ok", true);
  url.insert(8, "user:secret@");
  setenv("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", url.c_str(), 1);
  TakeLog();
  MinidumpUploadResult result = uploadMinidump(dump_, data_);
  EXPECT_FALSE(result.succeeded);
  // No response code means that the exchange ended before any reply, so the request never got its
  // verdict from the service.
  EXPECT_EQ(result.responseCode, 0);
  std::vector<std::string> lines = TakeLog();
  // Everything from the "@" on is kept, so the host and port can still be read in the log.
  const std::string shown = "Uploading crash report to https://***@" + url.substr(url.find('@') + 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), shown), 3);
  for (const std::string &line : lines)
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  // Only an "@" before the first "/", "?" or "#" marks user information. Others stay as they are,
  // an empty user part is still masked, and text without "://" comes back unchanged.
  struct Case {
    const char *url, *shown;
  } cases[] = {
      {"https://a:b@host/p@q", "https://***@host/p@q"},
      {"https://u@host?x@y", "https://***@host?x@y"},
      {"https://host/path", "https://host/path"},
      {"https://@host/", "https://***@host/"},
      {"no scheme a:b@host", "no scheme a:b@host"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Velmont::Breakpad::redactedURL(c.url), c.shown);
}

// The cancel flag, set by another thread while the service holds the
// request unanswered, ends the attempt within a second or so and no other is
// made.
TEST_F(Upload, CancelEndsTheAttemptAndMakesNoOther) {
  setenv("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", server_->URL("/stall").c_str(), 1);
  std::atomic<bool> cancel{false};
  // Counted before the upload, as the server is shared with other tests.
  const size_t before = server_->Requests().size();
  std::thread canceller([&] {
    // Waits until the server has the request, so that the flag turns during the exchange and not
    // before it. The bound of 6000 waits of 10 ms, about a minute, lets the test end even if no
    // request comes.
    for (int i = 0; i < 6000 && server_->Requests().size() == before; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.store(true);
  });
  MinidumpUploadResult result = uploadMinidump(dump_, data_, &cancel);
  canceller.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.responseCode, 0);
  EXPECT_EQ(server_->Requests().size(), before + 1);
  // The cancel line appears once: the attempt logs it, and the retry loop leaves without a second
  // one.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Attempting minidump uploads:", "Minidump upload attempt #1:",
                                                 "Uploading crash report to " + server_->URL("/stall"),
                                                 "Minidump upload cancelled"}));
  EXPECT_FALSE(MinidumpUploadResult().cancelled);
}

// A log whose line starting with `trigger` sets the cancel flag as it is
// written: the flag turns at a known step of the upload.
class CancellingLog : public std::stringbuf {
 public:
  // The flag is held by reference, so it must outlive the buffer; the test declares it first for
  // that reason.
  CancellingLog(std::string trigger, std::atomic<bool> &cancel)
      : trigger_(std::move(trigger)), cancel_(cancel) {}

 protected:
  // Runs when the stream is flushed, so the trigger takes effect in the thread that logs, before
  // the upload's next step. The search covers all text so far; storing true again on later flushes
  // changes nothing.
  int sync() override {
    // The "] " that ends a prefix ties the trigger to the start of a message.
    if (str().find("] " + trigger_) != std::string::npos)
      cancel_.store(true);
    return std::stringbuf::sync();
  }

 private:
  std::string trigger_;
  std::atomic<bool> &cancel_;
};

// A cancel that comes before an attempt starts stops the upload there; one
// that comes once an attempt's reply is in keeps that reply's outcome.
TEST_F(Upload, CancelBetweenAttemptsMakesNoOtherAndAFinishedReplyKeepsItsOutcome) {
  const std::string cancelled = "Minidump upload cancelled";
  // For "/errors2" the flag turns once status 200 is in: that attempt still reads its errors, and
  // the check before attempt 2 then stops the upload with code 200 kept. For "/ok500" the attempt
  // succeeds, and the loop ends before looking at the flag again.
  struct Case {
    const char *path;
    const char *trigger;  // "" sets the flag before the upload
    bool succeeded, isCancelled;
    int code, attempts;
    std::string lastLine;
  } cases[] = {
      {"/ok", "", false, true, 0, 0, cancelled},
      {"/errors2", "Response code: ", false, true, 200, 1, cancelled},
      {"/empty-object", "Response body: ", false, true, 200, 1, cancelled},
      {"/ok500", "Response code: ", true, false, 500, 1, "Minidump upload #1 was successful"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cancelled at '" + c.trigger + "'");
    const std::string url = server_->URL(c.path);
    setenv("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", url.c_str(), 1);
    // An empty trigger starts with the flag already set, so no attempt is made.
    std::atomic<bool> cancel{c.trigger[0] == 0};
    CancellingLog buffer(c.trigger, cancel);
    std::ostream stream(&buffer);
    Log::setStream(stream);
    const size_t before = server_->Requests().size();
    MinidumpUploadResult result = uploadMinidump(dump_, data_, &cancel);
    // The log must be turned away from the local stream before the stream and its buffer go out of
    // scope.
    Log::setStream(log_);
    EXPECT_EQ(result.succeeded, c.succeeded);
    EXPECT_EQ(result.cancelled, c.isCancelled);
    EXPECT_EQ(result.responseCode, c.code);
    // The server's own count confirms the attempts seen in the log, including none at all for the
    // flag set beforehand.
    EXPECT_EQ(server_->Requests().size(), before + c.attempts);
    std::vector<std::string> lines;
    for (const std::string &line : Lines(buffer.str()))
      lines.push_back(line.substr(line.find("] ") + 2));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                              return line.rfind("Minidump upload attempt #", 0) == 0;
                            }),
              c.attempts);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), cancelled), c.isCancelled ? 1 : 0);
    if (std::string(c.path) == "/errors2") {
      // Cancelling before the next attempt sets flags on the last result instead of replacing it.
      EXPECT_EQ(result.errorMessages.size(), 2u) << "the reply's errors are kept";
    }
  }
}

}  // namespace
