// A web service run on a thread of its own (WWWserve), and the control
// through which another thread learns how its start went and stops it.
//
// Ownership: the control owns nothing; WWWserve owns the manager it runs
// and publishes it on the control while it serves.
//
// Thread rule: the control's operations are safe from any thread.
#pragma once

#include "queuemanager.h"
#include "wwwapi.h"
#include "zelvo/sync.h"

#include <chrono>
#include <condition_variable>

// Where a running service is published, so that another thread (the window
// that started the server) can learn whether it opened its address and stop
// it. A stop that comes before the service started makes it stop as soon as
// it starts.
class WWWserviceControl {
  public:
    // How opening the address went.
    struct Opening {
        enum State { Pending, Listening, Failed };
        State state = Pending;
        int error = 0;      // of a failure: as WWWapi::openError()
        unsigned port = 0;  // of a service that listens
    };

    WWWserviceControl() = default;
    WWWserviceControl(const WWWserviceControl&) = delete;
    WWWserviceControl& operator=(const WWWserviceControl&) = delete;

    void stop();
    // The port the service listens on while it runs (0 before it started
    // and once it has stopped): the one the system chose for port 0.
    unsigned port();
    // Waits until the service listens with its workers ready, or has failed
    // to open its address, for at most `limit`; Pending when neither came.
    Opening waitForOpening(std::chrono::milliseconds limit);

  private:
    friend void WWWserve(WWWapi&, dbDatabase&, const char*, WWWserviceControl*);
    void reportOpening(const Opening& outcome);
    dbMutex mutex;
    QueueManager* manager GUARDED_BY(mutex) = nullptr;
    unsigned servicePort GUARDED_BY(mutex) = 0;
    bool stopRequested GUARDED_BY(mutex) = false;
    dbPlainMutex openingMutex;
    std::condition_variable openingDone;
    Opening opening GUARDED_BY(openingMutex);
};

// The server thread's procedure: opens `server` on `address` ("localhost:8001"
// when null) for TCP with a backlog of 16, runs a manager with 8 workers and
// 300 connections until it is stopped (through `control`, when given), and
// destroys it. When the server cannot be opened it writes
// "Failed to open WWW session\n" to stderr and returns. `control` learns
// either outcome as soon as it is known.
void WWWserve(WWWapi& server, dbDatabase& db, const char* address, WWWserviceControl* control = nullptr);
