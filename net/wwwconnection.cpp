// The connection: reply building with its three modes, and the parameter
// table the request's query string or form body is decoded into.
#include "wwwconnection.h"
#include "httprequest.h"
#include "urldecode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

// Collects reply text in one growing buffer and decodes request parameters into a hash table. The
// appenders first work out the exact size of their text, then extend() reserves and counts that
// many bytes, and the appender fills them and writes the closing NUL. On the request side, parse()
// cuts the caller's buffer into names and values in place, addParameter() links them into buckets
// chosen by WWWhash(), and get() searches those buckets. reset() empties both halves between
// requests and recycles the parameter entries.
uint32_t WWWhash(const char* name)
{
    uint32_t h = 0;
    for (const char* p = name; *p != '\0'; p++) {
        h = (h << 4) + uint32_t(int32_t(int8_t(*p)));
        // The top four bits are folded back and cleared, so the result stays below 0x10000000. For
        // the byte FF, h becomes FFFFFFFF, the xor with F0 gives FFFFFF0F, and clearing the top
        // leaves 0FFFFF0F.
        uint32_t g = h & 0xF0000000;
        if (g != 0) {
            h ^= g >> 24;
        }
        h &= ~g;
    }
    return h;
}

WWWconnection::WWWconnection()
{
    if (!reply.resize(initialReplyCapacity, 0)) {
        throw std::bad_alloc();
    }
    reply.data()[0] = '\0';
    for (parameter*& bucket : buckets) {
        bucket = nullptr;
    }
}

WWWconnection::~WWWconnection()
{
    // Moves the entries still in use to the free list, so the loop below deletes them too.
    reset();
    for (parameter* p = freeEntries; p != nullptr;) {
        parameter* following = p->next;
        delete p;
        p = following;
    }
}

void WWWconnection::shrinkReply()
{
    // Pooled connections keep only the initial size between requests.
    if (replyCapacity > keptReplyCapacity && reply.resize(initialReplyCapacity, 0)) {
        replyCapacity = initialReplyCapacity;
        replyLength = 0;
        reply.data()[0] = '\0';
    }
}

void WWWconnection::reset()
{
    shrinkReply();  // a large reply's buffer goes back
    replyLength = 0;
    reply.data()[0] = '\0';
    mode = TAG;
    method = "";
    path = "";
    head = nullptr;
    headLength = 0;
    status = nullptr;
    // Walking by nextSet leaves each entry's next free to be relinked into the free list. Entries
    // that share a bucket merely clear it again.
    while (parameter* p = setEntries) {
        setEntries = p->nextSet;
        buckets[p->hash % hashTableSize] = nullptr;
        p->next = freeEntries;
        freeEntries = p;
    }
}

void WWWconnection::truncateReply(uint32_t length)
{
    if (length < replyLength) {
        replyLength = length;
        reply.data()[length] = '\0';
    }
}

char* WWWconnection::extend(size_t n)
{
    uint64_t needed = uint64_t(replyLength) + n;
    // Equality also grows the buffer, because one byte beyond the counted text must stay free for
    // the NUL.
    if (needed >= replyCapacity) {
        if (needed + 1 > UINT32_MAX) {
            return nullptr;
        }
        // Doubling keeps repeated small appends cheap, while a large one gets exactly what it
        // needs: at capacity 4096, needed = 10004 gives 10005, not 8192.
        uint64_t capacity = std::max<uint64_t>(uint64_t(replyCapacity) * 2, needed + 1);
        if (capacity > UINT32_MAX) {
            capacity = UINT32_MAX;
        }
        if (!reply.resize(size_t(capacity), replyLength + 1)) {
            return nullptr;
        }
        replyCapacity = uint32_t(capacity);
    }
    // Taken only after the resize, which may move the buffer; pointers from earlier calls are then
    // stale.
    char* room = reply.data() + replyLength;
    replyLength += uint32_t(n);
    return room;
}

WWWconnection& WWWconnection::operator<<(const char* text)
{
    // The flip keeps literals and values alternating when a value is empty, so the next literal is
    // not escaped.
    if (text == nullptr || *text == '\0') {
        if (mode == TAG) {
            mode = HTML;
        } else if (mode == HTML) {
            mode = TAG;
        }
        return *this;
    }
    size_t len = strlen(text);
    switch (mode) {
    case TAG:
        if (char* dst = extend(len)) {
            memcpy(dst, text, len);
            dst[len] = '\0';
        }
        mode = HTML;
        break;
    case HTML:
        appendEscaped(text, len);
        mode = TAG;
        break;
    case URL:
        appendEncoded(text, len);
        mode = TAG;
        break;
    }
    return *this;
}

void WWWconnection::appendEscaped(const char* text, size_t len)
{
    // These sizes must match the lengths of the replacements below, since extend() counts the
    // bytes before they are written: "a<b" needs 1 + 4 + 1 = 6.
    size_t size = 0;
    for (size_t i = 0; i < len; i++) {
        switch (text[i]) {
        case '"':
            size += 6;
            break;
        case '&':
            size += 5;
            break;
        case '<':
        case '>':
            size += 4;
            break;
        default:
            size += 1;
        }
    }
    char* dst = extend(size);
    if (dst == nullptr) {
        return;
    }
    for (size_t i = 0; i < len; i++) {
        const char* with;
        switch (text[i]) {
        case '"':
            with = "&quot;";
            break;
        case '&':
            with = "&amp;";
            break;
        case '<':
            with = "&lt;";
            break;
        case '>':
            with = "&gt;";
            break;
        default:
            *dst++ = text[i];
            continue;
        }
        size_t n = strlen(with);
        memcpy(dst, with, n);
        dst += n;
    }
    *dst = '\0';
}

static bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void WWWconnection::appendEncoded(const char* text, size_t len)
{
    size_t size = 0;
    for (size_t i = 0; i < len; i++) {
        // "a b/" measures 1 + 1 + 1 + 3 = 6, the length of "a+b%2F".
        size += (text[i] == ' ' || isAsciiAlnum(text[i])) ? 1 : 3;
    }
    char* dst = extend(size);
    if (dst == nullptr) {
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == ' ') {
            *dst++ = '+';
        } else if (isAsciiAlnum(c)) {
            *dst++ = c;
        } else {
            *dst++ = '%';
            *dst++ = hex[(unsigned char)c >> 4];
            *dst++ = hex[(unsigned char)c & 0xF];
        }
    }
    *dst = '\0';
}

// Stores the pointers without copying the text. The name must already be decoded, as its hash is
// taken here. Inserting at the front of the bucket is what makes get() meet the latest occurrence
// first.
void WWWconnection::addParameter(char* name, char* value)
{
    parameter* p = freeEntries;
    if (p != nullptr) {
        freeEntries = p->next;
    } else {
        p = new parameter;
    }
    p->name = name;
    p->value = value;
    p->hash = WWWhash(name);
    parameter*& bucket = buckets[p->hash % hashTableSize];
    p->next = bucket;
    bucket = p;
    p->nextSet = setEntries;
    setEntries = p;
}

char* WWWconnection::parse(char* data, size_t size)
{
    char* end = data + size;
    while (data < end) {
        char* name = data;
        // The '=' is sought before any '&', so "x&y=1" is one parameter named "x&y".
        char* eq = static_cast<char*>(memchr(name, '=', size_t(end - name)));
        char* nameEnd = eq != nullptr ? eq : end;
        char* value = nameEnd;
        char* valueEnd = nameEnd;
        if (eq != nullptr) {
            value = eq + 1;
            char* amp = static_cast<char*>(memchr(value, '&', size_t(end - value)));
            valueEnd = amp != nullptr ? amp : end;
        }
        // Both ends are found before anything is decoded, so an encoded separator stays data:
        // "%61%3D=x" yields the name "a=".
        decodeInPlace(name, nameEnd);
        if (value != nameEnd) {
            decodeInPlace(value, valueEnd);
        }
        // A name without '=' (at the very end) has an empty value: the NUL
        // that ends the decoded name.
        addParameter(name, eq != nullptr ? value : name + strlen(name));
        data = valueEnd < end ? valueEnd + 1 : end;
    }
    // Looked up after the whole input is read, so the last "stub" and the last "page" win.
    stub = get("stub");
    return get("page");
}

char* WWWconnection::get(const char* name, int n) const
{
    uint32_t h = WWWhash(name);
    for (parameter* p = buckets[h % hashTableSize]; p != nullptr; p = p->next) {
        // Only real matches count n down. For "a=1&a=2" and n = 1, the value 2 brings n to 0 and
        // the search goes on; the value 1 brings it to -1 and is returned.
        if (p->hash == h && strcmp(p->name, name) == 0 && --n < 0) {
            return p->value;
        }
    }
    return nullptr;
}

void WWWconnection::setSock(std::unique_ptr<socket_t> s)
{
    std::unique_ptr<socket_t> old;
    {
        std::lock_guard<std::mutex> guard(sockGuard);
        old = std::move(sock);
        sock = std::move(s);
    }
    // The old socket closes outside the guard: with its linger it may wait.
}

void WWWconnection::interrupt()
{
    // Held across the call so that setSock() cannot replace and delete the socket meanwhile.
    std::lock_guard<std::mutex> guard(sockGuard);
    if (sock) {
        sock->cancel_accept();
    }
}

std::string_view WWWconnection::getHeader(const char* name) const
{
    return head != nullptr ? findHTTPheader(head, headLength, name) : std::string_view();
}
