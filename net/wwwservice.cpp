// The service thread's procedure and its control.
#include "wwwservice.h"

#include <cstdio>

// Runs a web service on the calling thread while other threads stop it or wait for its start
// through a shared control. WWWserve() publishes its manager there under `mutex`, and stop()
// reaches the manager only through that pointer. The opening's outcome has its own mutex and
// condition, so waiting for it does not block stop() or port().
void WWWserviceControl::stop()
{
    dbCriticalSection cs(mutex);
    stopRequested = true;
    if (manager != nullptr) {
        manager->stop();
    }
}

unsigned WWWserviceControl::port()
{
    dbCriticalSection cs(mutex);
    return servicePort;
}

WWWserviceControl::Opening WWWserviceControl::waitForOpening(std::chrono::milliseconds limit)
{
    dbPlainLock lock(openingMutex);
    // Fixed once, so early wake-ups do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (opening.state == Opening::Pending && lock.waitUntil(openingDone, deadline) != std::cv_status::timeout) {}
    return opening;
}

void WWWserviceControl::reportOpening(const Opening& outcome)
{
    {
        dbPlainLock lock(openingMutex);
        opening = outcome;
    }
    openingDone.notify_all();
}

void WWWserve(WWWapi& server, dbDatabase& db, const char* address, WWWserviceControl* control)
{
    if (!server.open(address != nullptr ? address : "localhost:8001", socket_t::sock_global_domain, 16)) {
        fputs("Failed to open WWW session\n", stderr);
        if (control != nullptr) {
            control->reportOpening({WWWserviceControl::Opening::Failed, server.openError(), 0});
        }
        return;
    }
    {
        // The inner block destroys the manager before the server is closed.
        QueueManager manager(server, db, 8, 300);
        if (control != nullptr) {
            dbCriticalSection cs(control->mutex);
            control->manager = &manager;
            control->servicePort = server.getPort();
            // Tested in the same locked section that publishes the manager: a stop() before it
            // left the flag, and one after it finds the pointer.
            if (control->stopRequested) {
                manager.stop();
            }
            control->reportOpening({WWWserviceControl::Opening::Listening, 0, server.getPort()});
        }
        manager.handle();
        if (control != nullptr) {
            dbCriticalSection cs(control->mutex);
            // Withdrawn while the manager still exists, so stop() cannot call a destroyed one.
            control->manager = nullptr;
            control->servicePort = 0;
        }
    }
    server.close();
}
