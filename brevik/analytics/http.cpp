/*
** The analytics HTTP client: bodies, sessions, the transfer and its
** callbacks, PUT uploads and the request factory.  The multipart POST is in
** httppost.cpp (it uses libcurl's older form interface).
*/
#include "analytics/http.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace HTTP {

namespace {

// Includes carriage return and line feed, so trimming a header value also removes its line ending.
const char kWhiteSpace[] = " \t\n\v\f\r";

/* Closes a stdio stream when it goes. */
struct FileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen() never reaches
    // fclose().
    void operator()(FILE *f) const { fclose(f); }
};

// Marked as not returning, so callers can go on after the test as if the failure branch had ended
// there.
[[noreturn]] void ThrowAppendFailure(const std::string &path, const char *detail)
{
    throw Exception("HTTP::Body: Failed to append file '" + path + "' (" + detail + ")");
}

/* The message of a failed transfer or option: libcurl's text, then the error buffer's. */
std::string TransferMessage(CURLcode code, const char *errorBuffer)
{
    // The buffer may be empty when libcurl wrote no detail; the text then ends in "( )".
    return std::string(curl_easy_strerror(code)) + " (" + errorBuffer + " )";
}

/* Runs prepare's counterpart when the transfer ends, however it ends. */
template <class Finish>
class FinishGuard {
public:
    explicit FinishGuard(Finish f) : finish(f) {}
    ~FinishGuard() { finish(); }
    // A copy would run the finishing step a second time.
    FinishGuard(const FinishGuard &) = delete;
    FinishGuard &operator=(const FinishGuard &) = delete;

private:
    Finish finish;
};

} // namespace

// ---- Body -----------------------------------------------------------------

void Body::appendFile(const std::string &path)
{
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file)
        ThrowAppendFailure(path, strerror(errno));
    // The length to return to: a read that fails halfway cuts the body back to it, so the caller
    // never keeps part of a file.
    const size_t kept = bytes.size();
    /* A regular file's size is known: room is reserved once.  Other files are read to their end. */
    struct stat st;
    // Asks about the open stream, not the path, so the answer is for the very file that will be
    // read.
    if (fstat(fileno(file.get()), &st) != 0)
        ThrowAppendFailure(path, strerror(errno));
    // On Linux fopen() can open a directory for reading, and only the read would fail; it is
    // refused here with a clear reason.
    if (S_ISDIR(st.st_mode))
        ThrowAppendFailure(path, strerror(EISDIR));
    if (S_ISREG(st.st_mode)) {
        // Compared with the room left instead of adding the two sizes, so no sum can overflow.
        if ((uint64_t)st.st_size > kMaxBodySize - kept)
            ThrowAppendFailure(path, "File too large");
        bytes.reserve(kept + (size_t)st.st_size);
    }
    try {
        /* To the end of the file as it is read: it may have changed since its size was taken. */
        uint8_t chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
            if (n > kMaxBodySize - bytes.size()) {
                bytes.resize(kept);
                ThrowAppendFailure(path, "File too large");
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        // fread() returns 0 both at the end and on an error, and only ferror() tells them apart.
        // errno is saved first because later library calls may change it.
        if (ferror(file.get())) {
            int error = errno;
            bytes.resize(kept);
            ThrowAppendFailure(path, strerror(error));
        }
    } catch (const std::bad_alloc &) {
        // Shrinking allocates nothing, so the rollback works even when memory has run out.
        bytes.resize(kept);
        throw;
    }
}

std::string Body::toString() const
{
    return std::string(bytes.begin(), bytes.end());
}

uint8_t Body::at(int32_t index) const
{
    // Tested before the cast, which would turn -1 into a huge index. An index past the end makes
    // bytes.at() throw the same exception type.
    if (index < 0)
        throw std::out_of_range("HTTP::Body::at: negative index");
    return bytes.at((size_t)index);
}

// The data must not lie inside this body: inserting may move the storage that it points to.
void Body::append(const void *data, size_t count)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), p, p + count);
}

// ---- Sessions and callbacks ------------------------------------------------

CURLSession::CURLSession() : easy(curl_easy_init())
{
    if (!easy)
        throw CURLException("Failed to initialise CURL easy session.");
}

CURLSession::~CURLSession()
{
    if (easy)
        curl_easy_cleanup(easy);
}

// Called by libcurl with one header line at a time, not zero-terminated. "Content-Type:
// text/xml\r\n" stores "text/xml" under "Content-Type"; blank lines and the status line, which has
// no colon, are accepted and skipped. Any return value other than the full length would abort the
// transfer.
size_t HeaderCallback(char *data, size_t size, size_t count, void *userdata)
{
    const size_t total = size * count;
    try {
        std::string line(data, total);
        if (line.find_first_not_of(kWhiteSpace) == std::string::npos)
            return total;
        // Only the first colon separates, so a value may contain more: "A: b:c" stores "b:c".
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return total;
        std::string value;
        // When nothing but blanks follows the colon, the search finds nothing and the header is
        // stored with an empty value.
        size_t first = line.find_first_not_of(kWhiteSpace, colon + 1);
        if (first != std::string::npos)
            value = line.substr(first, line.find_last_not_of(kWhiteSpace) + 1 - first);
        (*static_cast<HeaderMap *>(userdata))[line.substr(0, colon)] = std::move(value);
        return total;
    } catch (...) {
        /* Out of memory: no exception crosses libcurl's frames; the transfer fails. */
        return 0;
    }
}

size_t WriteCallback(char *data, size_t size, size_t count, void *userdata)
{
    const size_t total = size * count;
    ReplyBody *reply = static_cast<ReplyBody *>(userdata);
    const size_t limit = std::min(reply->limit, kMaxBodySize);
    // The first test keeps the subtraction from wrapping below zero. With a limit of 100 and 90
    // bytes held, a piece of 20 exceeds the 10 left and is refused whole.
    if (reply->body.size() > limit || total > limit - reply->body.size()) {
        // The short count returned next makes libcurl report a general write error; this flag lets
        // perform() name the real cause.
        reply->overflowed = true;
        return 0;
    }
    try {
        reply->body.append(data, total);
        return total;
    } catch (...) {
        return 0;
    }
}

// Hands out the body piece by piece; 0 tells libcurl that the upload is complete. A body of 100000
// bytes read with room for 65536 gives 65536, then 34464, then 0.
size_t ReadCallback(char *data, size_t size, size_t count, void *userdata)
{
    BodyReader *reader = static_cast<BodyReader *>(userdata);
    const size_t room = size * count;
    const uint64_t left = reader->body->size() - reader->position;
    const size_t n = left < room ? (size_t)left : room;
    if (n > 0)
        memcpy(data, reader->body->data() + reader->position, n);
    reader->position += n;
    return n;
}

// ---- The transfer -----------------------------------------------------------

Response Request::perform()
{
    std::unique_ptr<CURLSession> session;
    try {
        session = std::make_unique<CURLSession>();
    } catch (const CURLException &e) {
        // The two exception types are unrelated, so this conversion lets callers of perform()
        // handle a missing session through HTTP::Exception as well.
        throw Exception(e.what());
    }
    CURL *handle = session->handle();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    HeaderMap headers;
    ReplyBody reply;

    /* An option libcurl refuses fails the request: none of them is optional. */
    auto set = [&](CURLoption option, auto value) {
        // curl_easy_setopt() takes variable arguments and cannot convert them, so value must
        // already have the exact type the option expects. That is why the numbers below are cast
        // to long or curl_off_t.
        CURLcode code = curl_easy_setopt(handle, option, value);
        if (code != CURLE_OK)
            throw Exception(TransferMessage(code, errorBuffer));
    };
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_URL, url.c_str());
    /* Only https is spoken, also after a redirect (which is not followed anyway). */
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");

    // Runs before the guard exists, so finish() is not called when prepare() itself throws. The
    // guard is declared after the session and therefore goes first, while the handle is still
    // valid.
    prepare(handle);
    FinishGuard guard([&] { finish(handle); });

    set(CURLOPT_HEADERDATA, &headers);
    set(CURLOPT_HEADERFUNCTION, HeaderCallback);
    set(CURLOPT_WRITEDATA, &reply);
    set(CURLOPT_WRITEFUNCTION, WriteCallback);
    /* A reply announced longer than the limit fails before its body comes. */
    set(CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)reply.limit);
    std::string userPassword;
    // With no host set, libcurl falls back on its own rules, which include the proxy environment
    // variables.
    if (!proxy.host.empty()) {
        userPassword = proxy.user + ":" + proxy.password;
        set(CURLOPT_PROXY, proxy.host.c_str());
        set(CURLOPT_PROXYUSERPWD, userPassword.c_str());
    }
    if (!caBundle.empty())
        set(CURLOPT_CAINFO, caBundle.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT, (long)timeout);
    set(CURLOPT_CONNECTTIMEOUT, (long)connectTimeout);
    set(CURLOPT_LOW_SPEED_LIMIT, (long)lowSpeedLimit);
    set(CURLOPT_LOW_SPEED_TIME, (long)lowSpeedTime);
    if (verbose)
        set(CURLOPT_VERBOSE, 1L);

    CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        // Replaces libcurl's detail with the limit that was exceeded; the general text of the
        // error code still comes first in the message.
        if (reply.overflowed)
            snprintf(errorBuffer, sizeof errorBuffer, "reply body larger than %zu bytes", reply.limit);
        throw Exception(TransferMessage(result, errorBuffer));
    }
    // Must be a long, because libcurl writes one through the pointer.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return Response((int32_t)status, std::move(headers), std::move(reply.body));
}

// ---- PUT --------------------------------------------------------------------

void PUTRequest::prepare(CURL *handle)
{
    // Made anew for each transfer, so a repeated perform() sends the body from its first byte. It
    // points at this request's own body, so the request must not be moved or its body changed
    // until finish() has run.
    reader = std::make_unique<BodyReader>(BodyReader{&body, 0});
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(handle, CURLOPT_READDATA, reader.get());
    // A long may have only 32 bits, and 2147483647 is the largest value it then holds; bigger
    // bodies go through the 64-bit option.
    if (body.size() <= 2147483647u)
        curl_easy_setopt(handle, CURLOPT_INFILESIZE, (long)body.size());
    else
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, (curl_off_t)body.size());
}

void PUTRequest::finish(CURL *)
{
    reader.reset();
}

// ---- The factory --------------------------------------------------------------

void RequestFactory::apply(Request &request) const
{
    request.setTimeout(timeout);
    request.setConnectTimeout(connectTimeout);
    request.setLowSpeedLimit(lowSpeedLimit, lowSpeedTime);
    request.setProxy(proxy);
    request.setCABundle(caBundle);
    request.setVerbose(verbose);
}

GETRequest RequestFactory::createGET(const std::string &url) const
{
    GETRequest request(url);
    apply(request);
    return request;
}

PUTRequest RequestFactory::createPUT(const std::string &url) const
{
    PUTRequest request(url);
    apply(request);
    return request;
}

POSTRequest RequestFactory::createPOST(const std::string &url) const
{
    POSTRequest request(url);
    apply(request);
    return request;
}

} // namespace HTTP
