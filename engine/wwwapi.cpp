// The web front end, in three parts: the connection (reply building with its
// three modes, parameter decoding), the server (listening socket, page table,
// dispatch) with its HTTP protocol, and the pool of worker threads.
#define DB_SOURCE_UNIT "engine\\wwwapi"

#include "wwwapi.h"

#include <cstdio>
#include <cstring>

// Shifts four bits per character and folds what reaches the top four bits back in, so the result
// stays below 2^28. "ab" gives 0x61, then 0x610 + 0x62 = 0x672. `name` must not be null; the empty
// string hashes to 0.
uint32_t WWWhash(const char* name)
{
    uint32_t h = 0;
    for (const char* p = name; *p != '\0'; p++) {
        // Sign-extends the byte whether or not plain char is signed on the platform: 0xE9 adds
        // -23.
        h = (h << 4) + uint32_t(int32_t(int8_t(*p)));
        uint32_t g = h & 0xF0000000;
        if (g != 0) {
            // The top four bits land in bits 4 to 7 before they are cleared below.
            h ^= g >> 24;
        }
        h &= ~g;
    }
    return h;
}

// ---------------------------------------------------------------------------
// WWWconnection

WWWconnection::WWWconnection() : reply(new char[initialReplyCapacity])
{
    reply[0] = '\0';
    for (parameter*& bucket : buckets) {
        bucket = nullptr;
    }
}

WWWconnection::~WWWconnection()
{
    // Moves the chained parameters to the free list, so the one loop below deletes them all.
    reset();
    for (parameter* p = freeEntries; p != nullptr;) {
        parameter* next = p->next;
        delete p;
        p = next;
    }
}

// Keeps the reply buffer at its grown size and recycles the parameter entries, so a reused
// connection allocates less. Pointers to entries from the previous request must not be used
// afterwards.
void WWWconnection::reset()
{
    replyLength = 0;
    reply[0] = '\0';
    mode = TAG;
    for (parameter*& bucket : buckets) {
        for (parameter* p = bucket; p != nullptr;) {
            parameter* next = p->next;
            p->next = freeEntries;
            freeEntries = p;
            p = next;
        }
        bucket = nullptr;
    }
}

// Reserves `n` bytes at the end of the reply and returns where they start. The length is advanced
// already, so the caller must fill all `n` bytes and write the NUL after them. On null the reply
// is unchanged and the caller appends nothing.
char* WWWconnection::extend(size_t n)
{
    uint64_t needed = uint64_t(replyLength) + n;
    // Equality grows too, because the NUL needs a byte: capacity 100, length 90 and n = 10 give
    // needed = 100, and the capacity becomes max(200, 101) = 200.
    if (needed >= replyCapacity) {
        if (needed + 1 > UINT32_MAX) {
            return nullptr;
        }
        uint64_t capacity = std::max<uint64_t>(uint64_t(replyCapacity) * 2, needed + 1);
        if (capacity > UINT32_MAX) {
            capacity = UINT32_MAX;
        }
        char* grown = new (std::nothrow) char[capacity];
        if (grown == nullptr) {
            return nullptr;
        }
        memcpy(grown, reply.get(), replyLength + 1);
        reply.reset(grown);
        replyCapacity = uint32_t(capacity);
    }
    char* room = reply.get() + replyLength;
    replyLength += uint32_t(n);
    return room;
}

WWWconnection& WWWconnection::operator<<(const char* text)
{
    // An empty or null piece adds nothing but still switches between TAG and HTML, so a chain that
    // alternates markup and values stays in step. URL mode is left as it is.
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

// Works in two passes: the first adds up the escaped size for a single extend(), the second
// writes. The sizes here must match the replacement strings below, or the write misses the
// reserved room. "a<b" counts 1 + 4 + 1 = 6 and becomes "a&lt;b".
void WWWconnection::appendEscaped(const char* text, size_t len)
{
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

// Measures first and writes second, like appendEscaped(). "a b/" counts 1 + 1 + 1 + 3 = 6 and
// becomes "a+b%2F".
void WWWconnection::appendEncoded(const char* text, size_t len)
{
    size_t size = 0;
    for (size_t i = 0; i < len; i++) {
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

// Decodes '+' and %XY in place over [src, end) and NUL-terminates the result
// (which is never longer). A digit counts c - '0' below 'A' and c - 'A' + 10
// from there on, so upper-case hexadecimal decodes correctly. A '%' with fewer
// than two characters before `end` is kept with what follows it.
static void decodeInPlace(char* src, char* end)
{
    // `dst` never passes `src`, so unread input is not overwritten. The final NUL may land on
    // `end` itself, which must therefore be writable.
    char* dst = src;
    while (src < end) {
        char c = *src++;
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && end - src >= 2) {
            // For "%2F", hi = 2 and lo = 'F' - 'A' + 10 = 15, giving 47, which is '/'.
            int hi = src[0] < 'A' ? src[0] - '0' : src[0] - 'A' + 10;
            int lo = src[1] < 'A' ? src[1] - '0' : src[1] - 'A' + 10;
            c = char((hi << 4) + lo);
            src += 2;
        }
        *dst++ = c;
    }
    *dst = '\0';
}

// Stores the pointers without copying the text, so the request buffer must outlive the entry. New
// entries go to the front of the bucket, which puts the latest of several equal names first.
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
}

// Splits name=value pairs joined by '&' and decodes them inside `data`, so the buffer is modified
// and the byte at data[size] must be writable. Without a further '=', all the remaining text
// becomes one name. Returns the "page" parameter, or null when there is none.
char* WWWconnection::parse(char* data, size_t size)
{
    char* end = data + size;
    while (data < end) {
        char* name = data;
        char* eq = static_cast<char*>(memchr(name, '=', size_t(end - name)));
        char* nameEnd = eq != nullptr ? eq : end;
        char* value = nameEnd;
        char* valueEnd = nameEnd;
        if (eq != nullptr) {
            value = eq + 1;
            char* amp = static_cast<char*>(memchr(value, '&', size_t(end - value)));
            valueEnd = amp != nullptr ? amp : end;
        }
        // Decoding waits until both separators are found: an encoded %26 or %3D stays part of the
        // text, and the NUL may now overwrite the '='.
        decodeInPlace(name, nameEnd);
        if (value != nameEnd) {
            decodeInPlace(value, valueEnd);
        }
        // A name at the very end has an empty value: its own terminating NUL.
        addParameter(name, value == nameEnd ? nameEnd : value);
        data = valueEnd < end ? valueEnd + 1 : end;
    }
    stub = get("stub");
    return get("page");
}

// Returns the n-th match counting from 0, latest first: after "a=1&a=2", get("a") gives "2",
// get("a", 1) gives "1" and get("a", 2) gives null.
char* WWWconnection::get(const char* name, int n) const
{
    uint32_t h = WWWhash(name);
    for (parameter* p = buckets[h % hashTableSize]; p != nullptr; p = p->next) {
        // `n` counts down only on a real match, since the hash and name tests come before it.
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

// Holds the guard during the call, so setSock() cannot replace and destroy the socket meanwhile.
void WWWconnection::interrupt()
{
    std::lock_guard<std::mutex> guard(sockGuard);
    if (sock) {
        sock->cancel_accept();
    }
}

// ---------------------------------------------------------------------------
// WWWapi

WWWapi::WWWapi(dbDatabase& database, int nPages, WWWpage* pages) : db(&database)
{
    for (WWWpage*& bucket : pageTable) {
        bucket = nullptr;
    }
    // Chains the caller's own rows through their `next` fields, so the array must outlive this
    // object. Of two rows with the same name, the later one is found.
    for (int i = 0; i < nPages; i++) {
        WWWpage& row = pages[i];
        row.hash = WWWhash(row.page);
        WWWpage*& bucket = pageTable[row.hash % hashTableSize];
        row.next = bucket;
        bucket = &row;
    }
}

WWWapi::~WWWapi()
{
    close();
}

bool WWWapi::open(const char* addr, socket_t::socket_domain, int listenQueue)
{
    sock.reset();
    address = addr;
    sock = socket_t::create_global(addr, listenQueue);
    canceled = false;
    if (!sock->is_ok()) {
        char errbuf[64];
        // The error text comes from the socket, so it is read before the socket is dropped.
        sock->get_error_text(errbuf, sizeof errbuf);
        fprintf(stderr, "WWWapi::open: create socket failed: %s\n", errbuf);
        sock.reset();
        return false;
    }
    return true;
}

// Clears the previous request and lets go of its socket before waiting in accept(), so an old
// client is not held open meanwhile. Needs a successful open() first.
bool WWWapi::connect(WWWconnection& con)
{
    dbAssert(sock != NULL);
    con.reset();
    con.setSock(nullptr);
    std::unique_ptr<socket_t> newSock = sock->accept();
    if (!newSock) {
        if (!canceled) {
            char errbuf[64];
            sock->get_error_text(errbuf, sizeof errbuf);
            fprintf(stderr, "WWWapi::connect: accept failed: %s\n", errbuf);
        }
        return false;
    }
    con.setSock(std::move(newSock));
    con.address = address.c_str();
    return true;
}

void WWWapi::cancel()
{
    // Set before accept() is interrupted, so that connect() finds it and returns false without
    // reporting an error.
    canceled = true;
    if (sock) {
        sock->cancel_accept();
    }
}

void WWWapi::close()
{
    sock.reset();
    address.clear();
}

// `page` must not be null, because it is hashed at once. An unknown page returns true without
// running a handler or committing.
bool WWWapi::dispatch(WWWconnection& con, const char* page)
{
    uint32_t h = WWWhash(page);
    for (WWWpage* row = pageTable[h % hashTableSize]; row != nullptr; row = row->next) {
        if (row->hash == h && strcmp(row->page, page) == 0) {
            bool result = row->handler(con);
            // Commits whatever the handler returned, false included.
            db->commit();
            return result;
        }
    }
    return true;
}
