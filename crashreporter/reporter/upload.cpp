// Crash report upload: form fields, the POST and the reply's verdict.
#include <velmont/breakpad/upload.h>

#include <fstream>

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <breakpad/http_upload.h>
#include <velmont/base/osutils.h>
#include <velmont/breakpad/json.h>
#include <velmont/log.h>

namespace Velmont::Breakpad {

const char kDefaultUploadURL[] = "https://crashreports.velmont.invalid";

namespace {

// One wide character for each byte, without decoding UTF-8. The loop variable is unsigned so that
// byte 0xE9 becomes 0x00E9 and not a negative value; Narrow then restores the same bytes.
std::wstring Widen(const std::string &bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes)
    text += static_cast<wchar_t>(c);
  return text;
}

// Keeps the low eight bits of each character, which undoes Widen exactly; a character above 0xFF
// loses its upper part.
std::string Narrow(const std::wstring &text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (wchar_t c : text)
    bytes += static_cast<char>(static_cast<uint32_t>(c) & 0xFF);
  return bytes;
}

// Distinct names stay distinct when widened, so emplace drops none.
std::map<std::wstring, std::wstring> Widen(const std::map<std::string, std::string> &items) {
  std::map<std::wstring, std::wstring> wide;
  for (const auto &[name, value] : items)
    wide.emplace(Widen(name), Widen(value));
  return wide;
}

// Leaves the field as it was when no value is found, so an earlier value survives.
void SetFromEnvironment(std::map<std::string, std::string> &fields, const char *variable,
                        const char *field) {
  std::string value;
  if (Base::GetEnvironmentValue(variable, value))
    fields[field] = value;
}

}  // namespace

std::string redactedURL(const std::string &url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos)
    end = url.size();
  // Searching backwards from the authority's end skips any "@" in the path or query. The end is at
  // least 3 here, so subtracting 1 cannot wrap.
  size_t at = url.rfind('@', end - 1);
  // An "@" before the authority is not user information either, and an empty authority has none to
  // hide.
  if (at == std::string::npos || at < start || end == start)
    return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

// Later writes replace earlier ones, so the order of the steps is the order of precedence: fixed
// fields, then build variables, then metadata items, then the non-interactive text.
std::map<std::string, std::string> uploadFormFields(const MinidumpMetaData &metaData) {
  std::map<std::string, std::string> fields;
  fields["VlProductName"] = metaData.productName();
  fields["VlProductVersion"] = metaData.productVersion();
  fields["VlTargetOS"] = metaData.targetOS();
  fields["VlBuildDateTime"] = metaData.buildDateTime();
  fields["BreakpadVersion"] = "1338";
  fields["VlStartTime"] = MinidumpMetaData::isoUtcTime(metaData.startTime());
  fields["VlStopTime"] = MinidumpMetaData::isoUtcTime(metaData.stopTime());
  SetFromEnvironment(fields, "VL_SESSION_ID", "VlSessionID");
  for (const char *name : {"BUILD_ID", "BUILD_NUMBER", "BUILD_TAG", "BUILD_URL", "JOB_NAME",
                           "JOB_URL"})
    SetFromEnvironment(fields, name, name);
  for (const auto &[name, text] : metaData.fieldMetaDataItems())
    fields[name] = text;
  // Comes after the items on purpose of precedence: moved above the loop, an item of the same name
  // would win.
  SetFromEnvironment(fields, "VL_BREAKPAD_NONINTERACTIVE_METADATA", "VlNonInteractiveInfo");
  return fields;
}

bool sendMultipartRequest(const std::string &url, const std::map<std::string, std::string> &fields,
                          const std::string &dumpPath, const std::string &dumpPartName,
                          const std::map<std::string, std::string> &files, std::string &replyBody,
                          int &statusCode, const std::atomic<bool> *cancel) {
  std::wstring body;
  // Zero before the exchange, so that callers can read 0 as "no reply came".
  statusCode = 0;
  // An item without a path (such as a command log the user's dialog left
  // out) has no part.
  std::map<std::string, std::string> attached;
  for (const auto &[name, path] : files) {
    if (!path.empty())
      attached.emplace(name, path);
  }
  bool ok = breakpad::HTTPUpload::SendRequest(Widen(url), Widen(fields), Widen(dumpPath),
                                              Widen(dumpPartName), Widen(attached), 0, &body,
                                              &statusCode, cancel);
  replyBody = Narrow(body);
  return ok;
}

// Makes one attempt and judges it by the reply body. Nothing here sets succeeded to true: success
// is the result's starting value, and each failing path clears it.
MinidumpUploadResult uploadMinidumpOnce(const std::string &minidumpPath,
                                        const MinidumpMetaData &metaData,
                                        const std::atomic<bool> *cancel) {
  std::string url;
  if (!Base::GetEnvironmentValue("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", url))
    url = kDefaultUploadURL;
  std::map<std::string, std::string> fields = uploadFormFields(metaData);
  Log::Line(Log::Message) << "Uploading crash report to " << redactedURL(url);

  std::string body;
  int status = 0;
  // The returned flag is not used; the status and the body carry all that the verdict needs.
  sendMultipartRequest(url, fields, minidumpPath, "minidump-file",
                       metaData.fileMetaDataItems(), body, status, cancel);
  MinidumpUploadResult result;
  result.responseCode = status;
  // A reply that came is this attempt's outcome, whenever the flag turned;
  // without one, a set flag is what ended the exchange.
  if (status == 0 && cancel && cancel->load()) {
    Log::Line(Log::Message) << "Minidump upload cancelled";
    result.succeeded = false;
    result.cancelled = true;
    return result;
  }
  Log::Line(Log::Message) << "Response code: " << status;
  Log::Line(Log::Message) << "Response body: '" << body << "'";

  bool parsed = false;
  // Latin-1 maps each byte to one character, so any byte sequence converts and the error texts can
  // be turned back unchanged.
  QVariant reply = Json::read(QString::fromLatin1(body.data(), static_cast<int>(body.size())),
                              parsed);
  // An exchange that got no reply and was not cancelled ends here too, with an empty body and code
  // 0.
  if (!parsed) {
    Log::Line(Log::Message) << "Failed to parse the response as valid JSON.";
    result.succeeded = false;
    return result;
  }
  // Any other top-level type, such as an array, becomes an empty map and is reported as lacking
  // "errors".
  QVariantMap top = reply.userType() == QMetaType::QVariantMap ? reply.toMap() : QVariantMap();
  if (!top.contains(QStringLiteral("errors"))) {
    Log::Line(Log::Message) << "Invalid JSON response - no top-level \"errors\" list.";
    result.succeeded = false;
    return result;
  }
  QVariant errors = top.value(QStringLiteral("errors"));
  const QVariantList list =
      errors.userType() == QMetaType::QVariantList ? errors.toList() : QVariantList();
  // One entry is enough to fail the attempt, even one that has no text form, such as a nested
  // object, which adds an empty message.
  for (const QVariant &error : list) {
    // The reply was read one character a byte: the same bytes come back.
    QByteArray text = error.toString().toLatin1();
    std::string message(text.constData(), static_cast<size_t>(text.size()));
    Log::Line(Log::Message) << "Minidump upload failed: " << message;
    result.succeeded = false;
    result.errorMessages.push_back(message);
  }
  std::string logFile;
  // Written only after a success, and truncated each time. If the file cannot be opened the
  // verdict stays as it is.
  if (result.succeeded && Base::GetEnvironmentValue("VL_BREAKPAD_PATH_TO_MINIDUMP_LOG_FILE", logFile)) {
    std::ofstream out(logFile, std::ios::binary | std::ios::trunc);
    if (out)
      out << body << '\n';
  }
  return result;
}

// Makes up to three attempts, one straight after another, and returns the last one's result;
// messages from earlier attempts are not carried over.
MinidumpUploadResult uploadMinidump(const std::string &minidumpPath,
                                    const MinidumpMetaData &metaData,
                                    const std::atomic<bool> *cancel) {
  MinidumpUploadResult result;
  Log::Line(Log::Message) << "Attempting minidump uploads:";
  for (int attempt = 1; attempt <= 3; attempt++) {
    // Looked at before each attempt, so a flag that turns after a failed reply prevents the next
    // request.
    if (cancel && cancel->load()) {
      Log::Line(Log::Message) << "Minidump upload cancelled";
      // On the first pass nothing was sent, so there is no code to report. On later passes the
      // previous attempt's code and messages stay.
      if (attempt == 1)
        result.responseCode = 0;
      result.succeeded = false;
      result.cancelled = true;
      break;
    }
    Log::Line(Log::Message) << "Minidump upload attempt #" << attempt << ":";
    result = uploadMinidumpOnce(minidumpPath, metaData, cancel);
    // The attempt has already logged the cancellation, so the loop just ends.
    if (result.cancelled)
      break;
    if (result.succeeded) {
      Log::Line(Log::Message) << "Minidump upload #" << attempt << " was successful";
      break;
    }
  }
  return result;
}

}  // namespace Velmont::Breakpad
