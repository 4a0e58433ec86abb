/*
** The upload reply parsers.  Expat calls the handlers from C frames, so no
** exception may leave them: a handler that fails keeps its exception in the
** parse state and stops the parser, and parse() rethrows it once XML_Parse
** has returned.
*/
#include "analytics/replyparsers.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <vector>

#include "analytics/http.h"

namespace Velmont::Analytics {

namespace {

/* What the handlers of one parse share (expat's user data). */
struct ParseState {
    XML_Parser parser;
    void *record;
    std::vector<std::string> open; /* names of the open elements, innermost last */
    std::exception_ptr failure;
};

ParseState &StateOf(void *userData)
{
    return *static_cast<ParseState *>(userData);
}

/* Runs a handler's body; an exception it raises is kept and ends the parse. */
template <class Body>
void Guarded(void *userData, Body body)
{
    ParseState &state = StateOf(userData);
    if (state.failure)
        return;
    try {
        body(state);
    } catch (...) {
        state.failure = std::current_exception();
        XML_StopParser(state.parser, XML_FALSE);
    }
}

void XMLCALL PushName(void *userData, const XML_Char *name, const XML_Char **)
{
    Guarded(userData, [name](ParseState &state) { state.open.emplace_back(name); });
}

void XMLCALL PopName(void *userData, const XML_Char *)
{
    ParseState &state = StateOf(userData);
    if (!state.open.empty())
        state.open.pop_back();
}

/* The piece read as a decimal integer, as strtol reads it; 0 when no number begins it. */
int32_t LeadingInteger(const std::string &piece)
{
    long value = strtol(piece.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

void XMLCALL UploadRequestStart(void *userData, const XML_Char *name, const XML_Char **attributes)
{
    if (strcmp(name, "error") == 0)
        static_cast<AnalyticsUploadRequestResponse *>(StateOf(userData).record)->setError(true);
    PushName(userData, name, attributes);
}

void XMLCALL UploadRequestText(void *userData, const XML_Char *text, int length)
{
    Guarded(userData, [text, length](ParseState &state) {
        if (state.open.empty())
            return;
        auto *record = static_cast<AnalyticsUploadRequestResponse *>(state.record);
        const std::string &top = state.open.back();
        std::string piece(text, (size_t)length);
        if (top == "allowed")
            record->setAllowed(piece == "true");
        else if (top == "reason")
            record->setReason(piece);
        else if (top == "code")
            record->setCode(LeadingInteger(piece));
        else if (top == "url")
            record->setURL(DecodeURLPiece(text, length));
        else if (top == "message")
            record->setMessage(piece);
    });
}

void XMLCALL StorageErrorText(void *userData, const XML_Char *text, int length)
{
    Guarded(userData, [text, length](ParseState &state) {
        if (state.open.empty())
            return;
        auto *record = static_cast<S3ErrorResponse *>(state.record);
        for (int i = 0; i < 4; i++)
            if (state.open.back() == S3ErrorResponse::kNames[i])
                record->setField(i, std::string(text, (size_t)length));
    });
}

} // namespace

std::string DecodeURLPiece(const char *piece, int length)
{
    std::unique_ptr<HTTP::CURLSession> session;
    try {
        session = std::make_unique<HTTP::CURLSession>();
    } catch (const HTTP::CURLException &e) {
        throw AnalyticsUploadRequestResponseParserException(e.what());
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(session->handle(), CURLOPT_ERRORBUFFER, errorBuffer);
    char *decoded = curl_easy_unescape(session->handle(), piece, length, nullptr);
    if (!decoded)
        throw AnalyticsUploadRequestResponseParserException(errorBuffer);
    std::unique_ptr<char, void (*)(void *)> owner(decoded, curl_free);
    return std::string(decoded);
}

// ---- The parser objects --------------------------------------------------------

ReplyParser::ReplyParser(XML_StartElementHandler start, XML_CharacterDataHandler text)
    : parser(XML_ParserCreate(nullptr))
{
    if (!parser)
        return;
    XML_SetElementHandler(parser, start, PopName);
    XML_SetCharacterDataHandler(parser, text);
}

ReplyParser::~ReplyParser()
{
    if (parser)
        XML_ParserFree(parser);
}

bool ReplyParser::run(const std::string &text, void *record, std::string *failure)
{
    if (text.size() > (size_t)INT_MAX) {
        *failure = "reply too large";
        return false;
    }
    ParseState state{parser, record, {}, nullptr};
    XML_SetUserData(parser, &state);
    XML_Status status = XML_Parse(parser, text.data(), (int)text.size(), XML_TRUE);
    XML_SetUserData(parser, nullptr);
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (status == XML_STATUS_OK)
        return true;
    *failure = XML_ErrorString(XML_GetErrorCode(parser));
    return false;
}

AnalyticsUploadRequestResponseParser::AnalyticsUploadRequestResponseParser()
    : ReplyParser(UploadRequestStart, UploadRequestText)
{
    if (!parser)
        throw AnalyticsUploadRequestResponseParserException("Failed to create parser");
}

AnalyticsUploadRequestResponse AnalyticsUploadRequestResponseParser::parse(const std::string &text)
{
    AnalyticsUploadRequestResponse record;
    std::string failure;
    if (!run(text, &record, &failure))
        throw AnalyticsUploadRequestResponseParserException(failure);
    return record;
}

S3ErrorResponseParser::S3ErrorResponseParser() : ReplyParser(PushName, StorageErrorText)
{
    if (!parser)
        throw S3ErrorResponseParserException("Failed to create parser");
}

S3ErrorResponse S3ErrorResponseParser::parse(const std::string &text)
{
    S3ErrorResponse record;
    std::string failure;
    if (!run(text, &record, &failure))
        throw S3ErrorResponseParserException(failure);
    return record;
}

} // namespace Velmont::Analytics
