// What an installation sets for the web pages: the texts they show and the
// limits on what the web may add to the directory. Plain data, read from
// firmbook.conf by the programs (app/settings.h).
#pragma once

#include <string>
#include <vector>

// Installation settings shown by the pages, and the limits on what the web
// may add to the directory.
struct WebSettings {
    std::string logoLinkUrl = "?page=query";            // where the logo on every page leads
    std::string contactEmail = "firmbook@example.com";  // "send an email to us." on the insertion form
    std::string telephoneExample = "(852) 2345 6789";
    std::string faxExample = "(852) 2345 6780";

    // How new companies from the web are taken: stored at once (open), kept
    // apart until the operator approves them (held), or not at all (closed).
    enum class Insertions { open, held, closed };
    Insertions webInsertions = Insertions::open;
    int insertionsPerClientPerHour = 30;  // per client address; 0: no limit
    int insertionsPerHour = 300;          // from all clients together; 0: no limit
    int maxDatabaseMegabytes = 1024;      // a larger file takes no web insertion; 0: no limit
    int maxRequestBytes = 65536;          // a request's head and body (the server holds at most 65536)
    // Addresses of the reverse proxies whose X-Forwarded-For names the client.
    std::vector<std::string> trustedProxies;
};
