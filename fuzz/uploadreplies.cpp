/*
** Fuzzing harness: the XML replies of an analytics upload.  The input is a
** reply body.  It arrives as a transfer delivers it, in pieces through the
** write callback, once under the reply limit and once under a limit below
** its size (the first byte's share of it): past its limit a reply is
** refused with the body held to the limit, a prefix of what came.  Both
** reply parsers read what was taken (the upload-signing reply with its
** percent-decoded address, and the storage error reply); they share expat,
** so they must agree: both read it, or both fail with the same expat text.
** A decoded address holds no zero byte, and only the parsers' own exception
** types may leave them.
*/
#include <string.h>

#include <string>

#include "analytics/http.h"
#include "analytics/replyparsers.h"
#include "fuzz.h"

using namespace Velmont::Analytics;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return 0;
}

namespace {

// The input in pieces of 1 to 64 bytes into a reply body of limit bytes;
// true when every piece was taken.
bool Deliver(const std::string &input, size_t limit, HTTP::ReplyBody &reply) {
  reply.limit = limit;
  size_t step = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 64;
  for (size_t at = 0; at < input.size(); at += step) {
    std::string piece = input.substr(at, step);
    size_t taken = HTTP::WriteCallback(piece.data(), 1, piece.size(), &reply);
    if (taken != piece.size()) {
      if (taken != 0 || !reply.overflowed)
        FuzzFail("a refused piece was partly taken or not marked");
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  HTTP::ReplyBody whole, cut;
  if (!Deliver(input, HTTP::kMaxReplySize, whole) && input.size() <= HTTP::kMaxReplySize)
    FuzzFail("a reply within the limit was refused");
  const size_t limit = size == 0 ? 0 : size * static_cast<unsigned char>(data[0]) / 256;
  const bool taken = Deliver(input, limit, cut);
  if (taken != (size <= limit) || cut.body.size() > limit ||
      input.compare(0, cut.body.size(), cut.body.toString()) != 0)
    FuzzFail("a reply past its limit was not refused at the limit");
  const std::string text = whole.body.toString();
  bool uploadRead = false, storageRead = false;
  std::string uploadFailure, storageFailure;
  try {
    AnalyticsUploadRequestResponse r = AnalyticsUploadRequestResponseParser().parse(text);
    uploadRead = true;
    if (memchr(r.url().data(), 0, r.url().size()))
      FuzzFail("a decoded address holds a zero byte");
  } catch (const AnalyticsUploadRequestResponseParserException &e) {
    uploadFailure = e.what();
  }
  try {
    S3ErrorResponseParser().parse(text);
    storageRead = true;
  } catch (const S3ErrorResponseParserException &e) {
    storageFailure = e.what();
  }
  if (uploadRead != storageRead || uploadFailure != storageFailure)
    FuzzFail("the two reply parsers disagree on one document");
  if (!uploadRead && uploadFailure.empty())
    FuzzFail("a failed parse carries no text");
  return 0;
}
