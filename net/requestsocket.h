// The socket through which a worker serves a client the loop gathered a
// request for, without waiting on the client.
//
// Thread rule: used by the one worker that serves the client.
#pragma once

#include "socket.h"
#include "wwwclient.h"

#include <cstddef>
#include <ctime>
#include <memory>

class WWWconnection;

// The socket a worker's serve() talks through while it serves a client.
// read() takes the request the loop gathered and never waits: past its end it
// fails (the worker asked for the next request: the loop reads it) or, for
// an expired request, reports the time limit as having run out. write()
// appends to the client's reply. shutdown() asks for a close after the reply.
//
// A large reply that is the connection's whole reply buffer is not copied:
// the buffer moves to the client and the connection gets a fresh small one.
class WWWrequestSocket : public socket_t {
  public:
    WWWrequestSocket(WWWclient& c, WWWconnection& connection) : client(c), con(connection) { state = ss_open; }

    int read(void* buf, size_t min_size, size_t max_size, time_t timeout = -1) override;
    bool write(const void* buf, size_t size) override;
    bool is_ok() override { return errcode == ok; }
    void get_error_text(char* buf, size_t buf_size) override;
    std::unique_ptr<socket_t> accept() override;
    bool cancel_accept() override { return true; }
    bool shutdown() override;
    bool close() override;
    std::unique_ptr<char[]> get_peer_name() override { return client.sock->get_peer_name(); }
    unsigned get_local_port() override { return client.sock->get_local_port(); }
    int get_error_code() override { return errcode; }

  private:
    bool takeReply(const void* buf, size_t size);

    WWWclient& client;
    WWWconnection& con;
    int errcode = ok;
};
