/*
** The analytics HTTP client: thin, synchronous requests over libcurl's easy
** interface.
**
** One request object describes one transfer (URL, connection settings and
** the payload of its kind); perform() runs it on the calling thread on a
** fresh easy handle and returns the status, the response headers and the
** body.  A request may be performed again: every perform() makes its own
** handle, header map, body and (PUT) reader or (POST) form list.
**
** Transfers are limited to https; redirects are not followed; the peer's
** certificate and host name are always verified, against caBundle when it
** is set and the system's store otherwise.  An HTTP error status is not a
** failure: the response comes back with that status and its body.
**
** Bodies live whole in memory and hold at most kMaxBodySize bytes (their
** byte index is a signed 32-bit integer).  A reply's body is held to
** kMaxReplySize bytes: a longer one (announced or arriving) fails the
** transfer.  No request waits for ever: connecting (TLS included) is limited
** to connectTimeout seconds, and a transfer that moves fewer than
** lowSpeedLimit bytes a second for lowSpeedTime seconds fails ("Operation
** too slow"), whatever the limit on the whole transfer.
*/
#ifndef BREVIK_ANALYTICS_HTTP_H
#define BREVIK_ANALYTICS_HTTP_H

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analyticserrors.h"

namespace HTTP {

/* The most bytes a body holds: the largest signed 32-bit index plus one. */
constexpr size_t kMaxBodySize = 2147483647;

/* The most bytes of a reply body: the replies read are short XML texts. */
constexpr size_t kMaxReplySize = 1048576;

/* The stall limits every request starts with. */
constexpr int32_t kDefaultConnectTimeout = 30;
constexpr int32_t kDefaultLowSpeedLimit = 1;
constexpr int32_t kDefaultLowSpeedTime = 60;

/* Header name to value; names compare byte-wise, case-sensitively. */
using HeaderMap = std::map<std::string, std::string>;

/* A proxy to go through: host in the form CURLOPT_PROXY takes ("host" or "host:port"). */
struct ProxySettings {
    std::string host;
    std::string user;
    std::string password;
};

/* A growable array of bytes, NUL bytes included. */
class Body {
public:
    /*
    ** Appends every byte of the file at path.  Throws HTTP::Exception
    ** "HTTP::Body: Failed to append file '<path>' (<detail>)", the detail
    ** being the C library's text for the error, or "File too large" when the
    ** body would pass kMaxBodySize; the body then keeps the bytes it had.
    */
    void appendFile(const std::string &path);
    /* All bytes in order. */
    std::string toString() const;
    size_t size() const { return bytes.size(); }
    /* The byte at index; throws std::out_of_range outside 0..size()-1. */
    uint8_t at(int32_t index) const;
    void append(uint8_t byte) { bytes.push_back(byte); }
    /* Appends count bytes at data (the whole piece a transfer delivers). */
    void append(const void *data, size_t count);
    const uint8_t *data() const { return bytes.data(); }

private:
    std::vector<uint8_t> bytes;
};

/* Where a transfer's reply body goes: at most limit bytes of it. */
struct ReplyBody {
    Body body;
    size_t limit = kMaxReplySize;
    bool overflowed = false; /* a piece would have passed the limit */
};

/* What a transfer returns. */
class Response {
public:
    Response(int32_t status, HeaderMap headers, Body body)
        : statusCode(status), headerMap(std::move(headers)), content(std::move(body))
    {
    }
    int32_t status() const { return statusCode; }
    const HeaderMap &headers() const { return headerMap; }
    const Body &body() const { return content; }

private:
    int32_t statusCode;
    HeaderMap headerMap;
    Body content;
};

/* Owns one libcurl easy handle for its whole life. */
class CURLSession {
public:
    /* Throws HTTP::CURLException "Failed to initialise CURL easy session." without a handle. */
    CURLSession();
    ~CURLSession();
    CURLSession(const CURLSession &) = delete;
    CURLSession &operator=(const CURLSession &) = delete;
    CURL *handle() const { return easy; }

private:
    CURL *easy;
};

/* The abstract request: URL and connection settings; the kinds add their payload. */
class Request {
public:
    explicit Request(const std::string &url) : url(url) {}
    virtual ~Request() = default;
    Request(const Request &) = default;
    Request &operator=(const Request &) = default;

    /* Seconds for the whole transfer; 0 means no limit. */
    void setTimeout(int32_t seconds) { timeout = seconds; }
    /* Seconds for connecting, TLS handshake included (above 0). */
    void setConnectTimeout(int32_t seconds) { connectTimeout = seconds; }
    /* Fewer than bytesPerSecond bytes a second for seconds seconds fail the transfer (both above 0). */
    void setLowSpeedLimit(int32_t bytesPerSecond, int32_t seconds)
    {
        lowSpeedLimit = bytesPerSecond;
        lowSpeedTime = seconds;
    }
    void setProxy(const ProxySettings &settings) { proxy = settings; }
    /* A PEM file of trusted authorities; empty means the system's store. */
    void setCABundle(const std::string &path) { caBundle = path; }
    void setVerbose(bool flag) { verbose = flag; }

    const std::string &getURL() const { return url; }
    int32_t getTimeout() const { return timeout; }
    int32_t getConnectTimeout() const { return connectTimeout; }
    int32_t getLowSpeedLimit() const { return lowSpeedLimit; }
    int32_t getLowSpeedTime() const { return lowSpeedTime; }
    const ProxySettings &getProxy() const { return proxy; }
    const std::string &getCABundle() const { return caBundle; }
    bool getVerbose() const { return verbose; }

    /*
    ** Runs the transfer.  Throws HTTP::Exception: "Failed to initialise
    ** CURL easy session." without a handle; libcurl's text for the result,
    ** " (", the error buffer's text and " )" when the transfer fails (for a
    ** reply past kMaxReplySize the buffer's text is "reply body larger than
    ** 1048576 bytes"); the kind's own messages when its payload cannot be
    ** prepared.
    */
    Response perform();

protected:
    /* Sets the kind's options on the handle before the transfer. */
    virtual void prepare(CURL *handle) = 0;
    /* Releases what prepare made; called after every transfer attempt. */
    virtual void finish(CURL *handle) = 0;

private:
    std::string url;
    int32_t timeout = 0;
    int32_t connectTimeout = kDefaultConnectTimeout;
    int32_t lowSpeedLimit = kDefaultLowSpeedLimit;
    int32_t lowSpeedTime = kDefaultLowSpeedTime;
    ProxySettings proxy;
    std::string caBundle;
    bool verbose = false;
};

class GETRequest : public Request {
public:
    explicit GETRequest(const std::string &url) : Request(url) {}

protected:
    void prepare(CURL *) override {}
    void finish(CURL *) override {}
};

/* Where the read callback stands in a PUT's body. */
struct BodyReader {
    const Body *body;
    uint64_t position;
};

class PUTRequest : public Request {
public:
    explicit PUTRequest(const std::string &url) : Request(url) {}
    PUTRequest(PUTRequest &&) = default;
    PUTRequest &operator=(PUTRequest &&) = default;

    /* Appends the file's bytes to the body (Body::appendFile); throws HTTP::Exception. */
    void setBodyFromFile(const std::string &path) { body.appendFile(path); }
    const Body &getBody() const { return body; }

protected:
    void prepare(CURL *handle) override;
    void finish(CURL *handle) override;

private:
    Body body;
    std::unique_ptr<BodyReader> reader; /* only during a transfer */
};

/*
** A multipart form: every field, then every file part, each group in the
** byte order of its names.  The form is built afresh by every perform().
*/
class POSTRequest : public Request {
public:
    explicit POSTRequest(const std::string &url) : Request(url) {}
    ~POSTRequest() override;
    POSTRequest(const POSTRequest &other) : Request(other), fields(other.fields), files(other.files) {}
    POSTRequest &operator=(const POSTRequest &) = delete;

    /* Sets a field (a name already present gets the new value). */
    void addField(const std::string &name, const std::string &value) { fields[name] = value; }
    /* Sets a file part: libcurl reads the file at path while it sends. */
    void addFile(const std::string &name, const std::string &path) { files[name] = path; }

protected:
    /*
    ** Throws HTTP::Exception "Failed to prepare form field '<name>' (<code>)"
    ** or "Failed to prepare form file '<name>' (<code>)" when libcurl refuses
    ** an entry (a file that cannot be read is refused: 26), "Failed to
    ** prepare form (<reason>)" when the form cannot be made or set; the
    ** partial form is freed first.  A field's value is sent whole, NUL
    ** bytes and all.
    */
    void prepare(CURL *handle) override;
    void finish(CURL *handle) override;

private:
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> files;
    curl_mime *mime = nullptr; /* only during a transfer */
};

/* Makes requests that carry the component's connection settings. */
class RequestFactory {
public:
    void setTimeout(int32_t seconds) { timeout = seconds; }
    void setConnectTimeout(int32_t seconds) { connectTimeout = seconds; }
    void setLowSpeedLimit(int32_t bytesPerSecond, int32_t seconds)
    {
        lowSpeedLimit = bytesPerSecond;
        lowSpeedTime = seconds;
    }
    void setProxy(const ProxySettings &settings) { proxy = settings; }
    void setCABundle(const std::string &path) { caBundle = path; }
    void setVerbose(bool flag) { verbose = flag; }

    GETRequest createGET(const std::string &url) const;
    PUTRequest createPUT(const std::string &url) const;
    POSTRequest createPOST(const std::string &url) const;

private:
    void apply(Request &request) const;

    int32_t timeout = 0;
    int32_t connectTimeout = kDefaultConnectTimeout;
    int32_t lowSpeedLimit = kDefaultLowSpeedLimit;
    int32_t lowSpeedTime = kDefaultLowSpeedTime;
    ProxySettings proxy;
    std::string caBundle;
    bool verbose = false;
};

/*
** The transfer's callbacks, as libcurl calls them (size × count bytes at
** data); each returns the count it took.
**
** HeaderCallback: one header line into the HeaderMap at userdata.  A blank
** line or one without ":" (a status line) is skipped; otherwise the name is
** everything before the first ":", as it stands, and the value everything
** after it with leading and trailing white space removed; a later line of
** the same name replaces the value.
** WriteCallback: the piece onto the ReplyBody at userdata; 0 (a failed
** transfer), with overflowed set and the body as it was, when the piece
** would take the body past its limit.
** ReadCallback: the next bytes of the BodyReader at userdata into data; 0 at
** the end of the body.
*/
size_t HeaderCallback(char *data, size_t size, size_t count, void *userdata);
size_t WriteCallback(char *data, size_t size, size_t count, void *userdata);
size_t ReadCallback(char *data, size_t size, size_t count, void *userdata);

} // namespace HTTP

#endif
