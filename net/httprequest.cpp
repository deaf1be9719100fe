/*
 * Cuts one HTTP request off the front of a byte buffer, giving positions as offsets into that
 * buffer instead of copying the text. read() walks the head line by line, hands the first line to
 * requestLine() and later ones to headerLine(), and at the empty line lets body() decide where the
 * request ends. They share one result, which stays incomplete until body() completes it or a step
 * refuses it. Nothing is kept between calls, so a caller that has received more bytes parses again
 * from the start. findHTTPheader() looks up single headers later, in a head already found
 * complete.
 */
#include "httprequest.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

const char* const badRequest = "400 Bad Request";
const char* const tooLarge = "413 Request Entity Too Large";
const char* const headTooLarge = "431 Request Header Fields Too Large";
const char* const lineTooLarge = "414 URI Too Long";  // the request line alone is over the limit

bool isTokenChar(unsigned char c)
{
    // strchr() also finds the NUL that ends its list, so a zero byte is ruled out first; otherwise
    // it would pass as a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Whether data[from, to) is `name` without regard to letter case.
bool sameName(const char* data, size_t from, size_t to, const char* name)
{
    // `name` must be in lower case, because only the bytes of data are folded before the
    // comparison.
    size_t len = strlen(name);
    if (to - from != len) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        char c = data[from + i];
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
        if (c != name[i]) {
            return false;
        }
    }
    return true;
}

// Visible bytes (a raw UTF-8 byte too): no blank, no control byte.
bool isTargetByte(unsigned char c)
{
    return c > ' ' && c != 0x7F;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A host as a Host header or an absolute target gives it: a name or an
// address, with its port.
bool isHostText(const char* data, size_t from, size_t to)
{
    // An empty range passes, so an empty Host header is no error; headerLine() records it as no
    // host.
    for (size_t i = from; i < to; i++) {
        unsigned char c = data[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (c == 0 || strchr("-._~!$&'()*+,;=:[]%", c) == nullptr)) {
            return false;
        }
    }
    return true;
}

// Reads one request and is then spent, since `hosts` and `h` accumulate over the lines. The bytes
// are not copied and must stay in place during read().
class HeadReader {
  public:
    HeadReader(const char* bytes, size_t count, size_t maxBytes) : data(bytes), size(count), limit(maxBytes) {}

    HTTPrequestHead read();

  private:
    // Returns the shared result so that a caller can refuse and return in one statement. Offsets
    // found before the refusal stay set.
    HTTPrequestHead& refuse(const char* status)
    {
        h.outcome = HTTPrequestHead::refused;
        h.status = status;
        return h;
    }
    // Null when the line is sound, else the status of the refusal.
    const char* requestLine(size_t from, size_t to);
    const char* headerLine(size_t from, size_t to);
    HTTPrequestHead& body();

    const char* data;
    size_t size;
    size_t limit;
    HTTPrequestHead h;
    // Counts Host headers even when the target names the host, so a second one is refused in that
    // case too.
    int hosts = 0;
    bool targetHost = false;
    bool http11 = false;
};

HTTPrequestHead HeadReader::read()
{
    size_t pos = 0;
    while (pos < size && (data[pos] == '\r' || data[pos] == '\n')) {
        pos++;  // empty lines before a request (after a body's line end) are no request
    }
    // The limit is measured from here, so skipped empty lines use up none of it.
    h.start = pos;
    bool first = true;
    for (size_t line = pos;;) {
        size_t i = line;
        while (i < size && data[i] != '\r' && data[i] != '\n' && data[i] != '\0') {
            i++;
        }
        if (i < size && data[i] != '\r') {
            return refuse(badRequest);  // a NUL, or an LF without its CR
        }
        // Either no line end has arrived, or the CR is the last byte and its LF may still come.
        // Such a line needs at least one more byte, so a request already at the limit cannot fit:
        // with a limit of 100, 99 bytes wait for more and 100 are refused. The incomplete result
        // still carries what the finished lines said.
        if (i + 1 >= size) {  // the line has not ended yet
            return size - h.start >= limit ? refuse(first ? lineTooLarge : headTooLarge) : h;
        }
        if (data[i + 1] != '\n') {
            return refuse(badRequest);  // a CR without its LF
        }
        // This also guarantees that the head fits the limit, without which the subtraction in
        // body() would wrap around.
        if (i + 2 - h.start > limit) {
            return refuse(first ? lineTooLarge : headTooLarge);
        }
        const char* problem = nullptr;
        if (first) {
            problem = requestLine(line, i);
            first = false;
        } else if (i == line) {
            h.headEnd = i + 2;
            return body();
        } else {
            problem = headerLine(line, i);
        }
        if (problem != nullptr) {
            return refuse(problem);
        }
        line = i + 2;
    }
}

const char* HeadReader::requestLine(size_t from, size_t to)
{
    size_t i = from;
    while (i < to && isTokenChar(static_cast<unsigned char>(data[i]))) {
        i++;
    }
    size_t methodEnd = i;
    if (methodEnd == from || i == to || data[i] != ' ') {
        return badRequest;
    }
    h.targetStart = ++i;
    while (i < to && isTargetByte(static_cast<unsigned char>(data[i]))) {
        i++;
    }
    h.targetEnd = i;
    if (h.targetEnd == h.targetStart || i == to || data[i] != ' ') {
        return badRequest;
    }
    size_t version = i + 1;
    // The length is tested first, so the fixed offsets below stay inside the line. "HTTP/1.10" has
    // nine bytes and fails here.
    if (to - version != 8 || memcmp(data + version, "HTTP/", 5) != 0 || data[version + 6] != '.'
        || data[version + 5] < '0' || data[version + 5] > '9' || data[version + 7] < '0' || data[version + 7] > '9') {
        return badRequest;  // an extra token, or no HTTP version at all
    }
    // The version is judged before the method, so an unknown method with HTTP/2.0 gets 505 and not
    // 405.
    if (memcmp(data + version + 5, "1.1", 3) != 0 && memcmp(data + version + 5, "1.0", 3) != 0) {
        return "505 HTTP Version Not Supported";
    }
    http11 = data[version + 7] == '1';
    // Methods are compared with their letter case, so "get" ends in the 405 branch. That branch
    // also comes before the target's form is checked: "OPTIONS *" gets 405, not 400.
    if (methodEnd - from == 3 && memcmp(data + from, "GET", 3) == 0) {
        h.method = HTTPrequestHead::get;
    } else if (methodEnd - from == 4 && memcmp(data + from, "POST", 4) == 0) {
        h.method = HTTPrequestHead::post;
    } else if (methodEnd - from == 4 && memcmp(data + from, "HEAD", 4) == 0) {
        h.method = HTTPrequestHead::head;  // routes only (HTTPrequest::serve)
    } else {
        return "405 Method not allowed";
    }
    // Origin form "/path", or a form with the host first: absolute
    // "scheme://host/path", or "//host/path". The host must end with a '/'.
    size_t hostFrom = 0;
    // No leading '/', so a scheme must come first. A target such as "x" runs out before "://" and
    // is refused.
    if (data[h.targetStart] != '/') {
        size_t s = h.targetStart;
        while (
            s < h.targetEnd
            && (isalnum(static_cast<unsigned char>(data[s])) || (data[s] != 0 && strchr("+-.", data[s]) != nullptr))) {
            s++;
        }
        if (s == h.targetStart || h.targetEnd - s < 3 || memcmp(data + s, "://", 3) != 0) {
            return badRequest;
        }
        hostFrom = s + 3;
    } else if (h.targetEnd - h.targetStart > 1 && data[h.targetStart + 1] == '/') {
        hostFrom = h.targetStart + 2;
    }
    h.pathStart = h.targetStart + 1;
    if (hostFrom != 0) {
        const void* slash = memchr(data + hostFrom, '/', h.targetEnd - hostFrom);
        if (slash == nullptr) {
            return badRequest;
        }
        size_t hostTo = size_t(static_cast<const char*>(slash) - data);
        if (!isHostText(data, hostFrom, hostTo)) {
            return badRequest;
        }
        targetHost = true;
        h.hasHost = true;
        h.hostStart = hostFrom;
        h.hostEnd = hostTo;
        h.pathStart = hostTo + 1;
    }
    return nullptr;
}

const char* HeadReader::headerLine(size_t from, size_t to)
{
    size_t i = from;
    while (i < to && isTokenChar(static_cast<unsigned char>(data[i]))) {
        i++;
    }
    // The name must touch its colon: "Host : a" stops at the blank. A folded line starts with a
    // blank, so its name is empty.
    if (i == from || i == to || data[i] != ':') {
        return badRequest;  // a folded line, no colon, or a name that is no token
    }
    size_t nameEnd = i;
    size_t value = i + 1;
    size_t valueEnd = to;
    while (value < valueEnd && isBlank(data[value])) {
        value++;
    }
    while (valueEnd > value && isBlank(data[valueEnd - 1])) {
        valueEnd--;
    }
    for (size_t v = value; v < valueEnd; v++) {
        // Held as unsigned, so that bytes from 0x80 up do not turn negative and count as control
        // bytes where char is signed.
        unsigned char c = data[v];
        if ((c < ' ' && c != '\t') || c == 0x7F) {
            return badRequest;
        }
    }
    if (sameName(data, from, nameEnd, "content-length")) {
        if (value == valueEnd) {
            return badRequest;
        }
        int64_t n = 0;
        for (size_t v = value; v < valueEnd; v++) {
            if (data[v] < '0' || data[v] > '9') {
                return badRequest;  // a sign, a list, blanks or anything else
            }
            // Sticks at INT64_MAX instead of overflowing. The bound leaves room for one more digit
            // of up to 9, and a stuck value stays above it, so body() answers an endless number
            // with 413.
            n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (data[v] - '0');
        }
        // Repeated headers are compared as numbers, so "6" and "06" agree.
        if (h.contentLength >= 0 && h.contentLength != n) {
            return badRequest;
        }
        h.contentLength = n;
    } else if (sameName(data, from, nameEnd, "transfer-encoding")) {
        return "501 Not Implemented";
    } else if (sameName(data, from, nameEnd, "host")) {
        if (++hosts > 1 || !isHostText(data, value, valueEnd)) {
            return badRequest;
        }
        if (!targetHost) {  // a host in the target is the one that counts
            h.hasHost = value < valueEnd;
            h.hostStart = value;
            h.hostEnd = valueEnd;
        }
    } else if (sameName(data, from, nameEnd, "connection")) {
        // Takes the comma-separated items one at a time, trimmed: "Upgrade, Keep-Alive" gives
        // "Upgrade", then "Keep-Alive". The flags are only ever switched on, so later items or
        // further Connection headers do not clear them.
        for (size_t t = value; t < valueEnd;) {
            size_t e = t;
            while (e < valueEnd && data[e] != ',') {
                e++;
            }
            size_t a = t;
            size_t b = e;
            while (a < b && isBlank(data[a])) {
                a++;
            }
            while (b > a && isBlank(data[b - 1])) {
                b--;
            }
            h.keepAliveAsked = h.keepAliveAsked || sameName(data, a, b, "keep-alive");
            h.endsConnection = h.endsConnection || sameName(data, a, b, "close");
            t = e + 1;
        }
    } else if (sameName(data, from, nameEnd, "expect")) {
        // Relies on requestLine() having set http11, which holds because read() passes it the
        // first line.
        h.expectsContinue = http11 && sameName(data, value, valueEnd, "100-continue");
    } else if (sameName(data, from, nameEnd, "x-forwarded-for")) {
        if (!h.forwardedFor.empty()) {
            h.forwardedFor += ", ";
        }
        h.forwardedFor.append(data + value, valueEnd - value);
    }
    return nullptr;
}

HTTPrequestHead& HeadReader::body()
{
    // What the head leaves of the limit. With a limit of 100 and a head of 39 bytes, a
    // Content-Length of 61 fits and 62 is refused before any of the body arrives.
    size_t room = limit - (h.headEnd - h.start);
    if (h.contentLength >= 0) {
        if (uint64_t(h.contentLength) > room) {
            return refuse(tooLarge);
        }
        h.end = h.headEnd + size_t(h.contentLength);
        if (size < h.end) {
            return h;
        }
        // The form data stops at the first line end, while `end` still covers the whole counted
        // body: "page=a" plus CR LF under a length of 8 gives 6 bytes of data.
        h.bodyEnd = h.headEnd;
        while (h.bodyEnd < h.end && data[h.bodyEnd] != '\r' && data[h.bodyEnd] != '\n') {
            h.bodyEnd++;
        }
    } else if (h.method == HTTPrequestHead::post) {
        size_t p = h.headEnd;
        while (p < size && data[p] != '\r' && data[p] != '\n') {
            p++;
        }
        if (p == size) {
            return p - h.start >= limit ? refuse(tooLarge) : h;
        }
        h.bodyEnd = p;
        // A CR that is the last byte received ends the request at once, without waiting for a
        // possible LF.
        h.end = data[p] == '\r' && p + 1 < size && data[p + 1] == '\n' ? p + 2 : p + 1;
        h.endsConnection = true;
    } else {
        h.end = h.bodyEnd = h.headEnd;
    }
    h.outcome = HTTPrequestHead::complete;
    return h;
}

}  // namespace

HTTPrequestHead parseHTTPrequest(const char* data, size_t size, size_t limit)
{
    return HeadReader(data, size, limit).read();
}

std::string_view findHTTPheader(const char* head, size_t length, std::string_view name)
{
    const char* end = head + length;
    const char* line = static_cast<const char*>(memchr(head, '\n', length));  // after the request line
    // `line` points at the LF of the line before, so the increment moves to the start of the next
    // one.
    while (line != nullptr && ++line < end) {
        const char* lineEnd = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        const char* colon = static_cast<const char*>(memchr(line, ':', size_t(lineEnd - line)));
        // Comparing the colon's position with the name's length demands the whole name, so "Host"
        // does not match "Hosts: a".
        if (colon != nullptr && size_t(colon - line) == name.size()
            && strncasecmp(line, name.data(), name.size()) == 0) {
            const char* value = colon + 1;
            const char* valueEnd = value;
            while (valueEnd < lineEnd && *valueEnd != '\r' && *valueEnd != '\0') {
                valueEnd++;
            }
            while (value < valueEnd && isBlank(*value)) {
                value++;
            }
            while (valueEnd > value && isBlank(valueEnd[-1])) {
                valueEnd--;
            }
            // The view points into `head` and is valid only as long as those bytes are. Later
            // lines with the same name are not looked at.
            return std::string_view(value, size_t(valueEnd - value));
        }
        line = lineEnd;
    }
    return {};
}
