/*
** The two XML replies of an upload, read with expat: the upload-signing
** service's answer to a request for an upload address, and the storage
** service's error reply to a refused PUT.
**
** Each parser object owns one expat parser and reads one whole reply.  The
** fields are taken from the text of elements of known names at any depth
** (the root's name does not matter, names compare exactly, attributes are
** ignored).  Expat may hand an element's text over in several pieces (a
** line break, an entity or a character reference is a piece of its own);
** each piece replaces what the one before set, so the last piece wins.
*/
#ifndef BREVIK_ANALYTICS_REPLYPARSERS_H
#define BREVIK_ANALYTICS_REPLYPARSERS_H

#include <expat.h>
#include <stdint.h>

#include <string>

#include "analytics/analyticserrors.h"

namespace Velmont::Analytics {

/* The upload-signing service's reply. */
class AnalyticsUploadRequestResponse {
public:
    bool allowed() const { return isAllowed; }
    const std::string &reason() const { return reasonText; }
    int32_t code() const { return codeValue; }
    /* The pre-signed address, percent-decoded. */
    const std::string &url() const { return urlText; }
    /* Set when the reply holds an element "error" anywhere. */
    bool error() const { return hasError; }
    const std::string &message() const { return messageText; }

    void setAllowed(bool value) { isAllowed = value; }
    void setReason(const std::string &value) { reasonText = value; }
    void setCode(int32_t value) { codeValue = value; }
    void setURL(const std::string &value) { urlText = value; }
    void setError(bool value) { hasError = value; }
    void setMessage(const std::string &value) { messageText = value; }

private:
    bool isAllowed = false;
    std::string reasonText;
    int32_t codeValue = 0;
    std::string urlText;
    bool hasError = false;
    std::string messageText;
};

/* The storage service's error reply. */
class S3ErrorResponse {
public:
    const std::string &Code() const { return fields[0]; }
    const std::string &Message() const { return fields[1]; }
    const std::string &Resource() const { return fields[2]; }
    const std::string &RequestId() const { return fields[3]; }

    /* The element names of the four fields, in field order. */
    static constexpr const char *kNames[4] = {"Code", "Message", "Resource", "RequestId"};
    void setField(int index, const std::string &value) { fields[index] = value; }

private:
    std::string fields[4];
};

/* Owns one expat parser; its handlers are the reply kind's. */
class ReplyParser {
public:
    ReplyParser(const ReplyParser &) = delete;
    ReplyParser &operator=(const ReplyParser &) = delete;

protected:
    /* start/text: the kind's handlers; null parser when expat could not make one. */
    ReplyParser(XML_StartElementHandler start, XML_CharacterDataHandler text);
    ~ReplyParser();
    /*
    ** Parses text in one go with record as the record being filled; false
    ** with *failure set to expat's text (or to the first exception a handler
    ** raised, which is rethrown instead) when it fails.
    */
    bool run(const std::string &text, void *record, std::string *failure);

    XML_Parser parser;
};

class AnalyticsUploadRequestResponseParser : public ReplyParser {
public:
    /* Throws AnalyticsUploadRequestResponseParserException "Failed to create parser". */
    AnalyticsUploadRequestResponseParser();
    /*
    ** The record of a whole reply body.  Throws the parser's exception type
    ** with expat's error text ("no element found", "syntax error", ...), or
    ** with the decoding's message when a "url" text cannot be decoded.
    */
    AnalyticsUploadRequestResponse parse(const std::string &text);
};

class S3ErrorResponseParser : public ReplyParser {
public:
    /* Throws S3ErrorResponseParserException "Failed to create parser". */
    S3ErrorResponseParser();
    /* The record of a whole reply body; throws S3ErrorResponseParserException with expat's text. */
    S3ErrorResponse parse(const std::string &text);
};

/*
** A url piece percent-decoded by libcurl ("%41" is "A", "+" stays "+"), cut
** at its first NUL byte.  Throws AnalyticsUploadRequestResponseParserException
** with "Failed to initialise CURL easy session." or the decoding's error text.
*/
std::string DecodeURLPiece(const char *piece, int length);

} // namespace Velmont::Analytics

#endif
