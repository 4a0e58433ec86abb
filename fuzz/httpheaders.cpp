/*
** Fuzzing harness: the header lines of an HTTP reply, as libcurl hands them
** to the transfer's header callback.  The input is split into lines after
** each line feed, each fed as one piece, then the whole input once more as
** one piece.  The callback takes every piece whole; a line with a colon and
** something other than white space stores its value under the text before
** the first colon, with no white space at either end of the value.  The
** same input, repeated into pieces of at least 64 KiB until they pass the
** reply limit, then goes through the write callback as a body would:
** refused at the limit, never beyond.
*/
#include <string>

#include "analytics/http.h"
#include "fuzz.h"

namespace {

const char kWhiteSpace[] = " \t\n\v\f\r";

void Feed(HTTP::HeaderMap &headers, std::string piece) {
  std::string line = piece;  // the callback may not change what it was given
  if (HTTP::HeaderCallback(piece.data(), 1, piece.size(), &headers) != piece.size())
    FuzzFail("the header callback did not take a whole piece");
  if (piece != line)
    FuzzFail("the header callback changed its piece");
  size_t colon = line.find(':');
  if (colon == std::string::npos || line.find_first_not_of(kWhiteSpace) == std::string::npos)
    return;
  auto it = headers.find(line.substr(0, colon));
  if (it == headers.end())
    FuzzFail("a header line was not stored under its name");
  const std::string &value = it->second;
  if (!value.empty() && (std::string(kWhiteSpace).find(value.front()) != std::string::npos ||
                         std::string(kWhiteSpace).find(value.back()) != std::string::npos))
    FuzzFail("a stored value keeps white space at an end");
  if (line.find(value, colon + 1) == std::string::npos)
    FuzzFail("a stored value is not part of its line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  HTTP::HeaderMap headers;
  for (size_t at = 0; at < input.size();) {
    size_t end = input.find('\n', at);
    end = end == std::string::npos ? input.size() : end + 1;
    Feed(headers, input.substr(at, end - at));
    at = end;
  }
  HTTP::HeaderMap whole;
  Feed(whole, input);

  if (input.empty())
    return 0;
  HTTP::ReplyBody reply;
  std::string piece = input;
  while (piece.size() < 65536)
    piece += input;
  char *bytes = piece.data();
  size_t taken = 0;
  while (taken <= HTTP::kMaxReplySize) {
    if (HTTP::WriteCallback(bytes, 1, piece.size(), &reply) != piece.size())
      break;
    taken += piece.size();
  }
  if (!reply.overflowed || reply.body.size() != taken || taken > HTTP::kMaxReplySize ||
      taken + piece.size() <= HTTP::kMaxReplySize)
    FuzzFail("a body past the reply limit was not refused at the limit");
  return 0;
}
