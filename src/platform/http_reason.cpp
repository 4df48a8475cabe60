// The standard reason phrases of HTTP status codes, for messages that name a status, and the
// words for an answer a proxy gave in its server's place.
#include "platform/http_client.hpp"

namespace zv::platform {

std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

std::string http_status_with_reason(int status) {
    auto phrase = http_reason_phrase(status);
    return std::to_string(status) + " " +
           std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

bool proxy_answered(int status, std::string_view body) {
    if (status == 407) return true;
    if (status != 401 && status != 403 && (status < 500 || status > 599)) return false;
    std::size_t i = 0;
    // A BOM or blanks before a service's JSON do not make it a proxy's page.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < body.size() &&
           (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n'))
        ++i;
    return i == body.size() || (body[i] != '{' && body[i] != '[');
}

std::string proxy_answer_text(std::string_view proxy, int status, std::string_view body,
                              std::string_view what) {
    std::string text = "the proxy " + std::string(proxy) + " answered HTTP " +
                       http_status_with_reason(status) + ", not " + std::string(what);
    // The proxy's page reaches the terminal: printable characters only, blanks folded.
    std::string shown;
    for (char c : body) {
        const auto u = static_cast<unsigned char>(c);
        // Cut only before a character's first byte.
        if (shown.size() >= kProxyBodyShown && (u & 0xC0) != 0x80) {
            shown += "…";
            break;
        }
        if (u < 0x20 || u == 0x7f) {
            if (!shown.empty() && shown.back() != ' ') shown += ' ';
        } else {
            shown += c;
        }
    }
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    if (!shown.empty()) text += ": " + shown;
    return text;
}

}  // namespace zv::platform
