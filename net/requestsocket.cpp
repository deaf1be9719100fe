/*
 * Serves one gathered request to the front end from memory: reads consume the client's input
 * buffer up to its extent, and writes collect in the client's output buffer. Flags set on the
 * client along the way (wantsMore, closeAfterSend) outlast this object and carry the outcome to
 * the code that handles the client next.
 */
#include "requestsocket.h"
#include "wwwconnection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// The minimum size and the timeout are ignored, so a call may return fewer bytes than asked for.
int WWWrequestSocket::read(void* buf, size_t, size_t max_size, time_t)
{
    if (state != ss_open) {
        errcode = not_opened;
        return -1;
    }
    size_t left = client.extent - client.consumed;
    if (left == 0) {
        if (client.expired) {
            return 0;  // the time limit ran out
        }
        client.wantsMore = true;
        errcode = broken_pipe;
        return -1;
    }
    size_t n = std::min(left, max_size);
    memcpy(buf, client.input.get() + client.consumed, n);
    client.consumed += n;
    return int(n);
}

bool WWWrequestSocket::takeReply(const void* buf, size_t size)
{
    // Swapping buffers is right only for the connection's whole reply with no output queued before
    // it; anything else must be appended by copying.
    if (client.outputLength != 0 || buf != con.reply.data() || size != con.replyLength
        || size < ByteBuffer::mappedFrom) {
        return false;
    }
    // Allocated before anything is swapped, so on failure both buffers are untouched and write()
    // falls back to copying.
    ByteBuffer fresh;
    if (!fresh.resize(WWWconnection::initialReplyCapacity, 0)) {
        return false;
    }
    client.output.swap(con.reply);
    con.reply.swap(fresh);
    con.replyCapacity = WWWconnection::initialReplyCapacity;
    con.replyLength = 0;
    con.reply.data()[0] = '\0';
    client.outputLength = size;
    return true;
}

bool WWWrequestSocket::write(const void* buf, size_t size)
{
    if (state != ss_open) {
        errcode = not_opened;
        return false;
    }
    if (takeReply(buf, size)) {
        errcode = ok;
        return true;
    }
    size_t needed = client.outputLength + size;
    if (needed > client.output.capacity()) {
        // At least doubling keeps repeated small writes cheap: with capacity 1000 and 900 bytes
        // held, adding 200 needs 1100 and grows to 2000.
        size_t capacity = std::max(needed, client.output.capacity() * 2);
        if (!client.output.resize(capacity, client.outputLength)) {
            errcode = ENOMEM;
            return false;
        }
    }
    memcpy(client.output.data() + client.outputLength, buf, size);
    client.outputLength = needed;
    errcode = ok;
    return true;
}

void WWWrequestSocket::get_error_text(char* buf, size_t buf_size)
{
    if (buf_size == 0) {
        return;
    }
    const char* text = errcode == ok     ? "ok"
        : errcode == not_opened          ? "socket not opened"
        : errcode == broken_pipe         ? "connection is broken"
        : errcode == invalid_access_mode ? "invalid access mode"
        : errcode > 0                    ? strerrordesc_np(errcode)
                                         : nullptr;
    if (text == nullptr) {
        snprintf(buf, buf_size, "unknown error code %u", unsigned(errcode));
    } else {
        snprintf(buf, buf_size, "%s", text);
    }
}

std::unique_ptr<socket_t> WWWrequestSocket::accept()
{
    errcode = invalid_access_mode;
    return nullptr;
}

bool WWWrequestSocket::shutdown()
{
    if (state == ss_open) {
        state = ss_shutdown;
        // Output already buffered stays in place; close() leaves this flag alone.
        client.closeAfterSend = true;
    }
    errcode = ok;
    return true;
}

bool WWWrequestSocket::close()
{
    state = ss_close;
    errcode = ok;
    return true;
}
