// Installation settings: the values that belong to an installation rather
// than to the program (mail sender and server, the promotional letter, the
// maker's contact data, the web pages' logo link, contact address and example
// numbers). They are read from the file "firmbook.conf" in the working folder;
// every value the file does not give keeps the default compiled in here.
//
// File format: one "name = value" per line; blanks around the name and the
// value are dropped; empty lines and lines starting with '#' are ignored;
// in a value, "\n" stands for a line break and "\\" for a backslash. A line
// without '=' or with an unknown name is reported on the standard error
// stream and skipped. An entry of trustedProxies that is no IPv4 or IPv6
// address is reported too (it stays, and matches no peer).
//
// Plain C++ without Qt, so that the web pages and the command-line tools can
// take the same struct.
#pragma once

#include "webSettings.h"

#include <string>
#include <vector>

struct InstallationSettings {
    std::string mailSender = "firmbook@example.com";
    std::string mailHost = "localhost";
    int mailPort = 25;
    std::string letter = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
                         "<title>Zelvo Database System Promotion Scheme</title></head><body>"
                         "<p>Zelvo is an embedded main-memory object database for company directories and more.</p>"
                         "<p>Contact us at firmbook@example.com.</p></body></html>";
    std::string makerName = "Firmbook";
    std::string makerYear = "2026";  // shown after the maker's name in the About box
    std::string makerLogo;           // an image file for the About box; none when empty
    std::string makerEmail = "firmbook@example.com";
    std::string makerWebsite = "http://www.example.com/";
    std::string makerWebName = "www.example.com";
    std::string makerTelephone = "(000) 0000 0000";
    std::string logoLinkUrl = "?page=query";
    std::string contactEmail = "firmbook@example.com";
    std::string telephoneExample = "(852) 2345 6789";
    std::string faxExample = "(852) 2345 6780";
    // The limits on the public insertion form (app/web/webSettings.h): numbers
    // of 0 and more, "open", "held" or "closed", and addresses separated by
    // commas or blanks.
    WebSettings::Insertions webInsertions = WebSettings::Insertions::open;
    int insertionsPerClientPerHour = 30;
    int insertionsPerHour = 300;
    int maxDatabaseMegabytes = 1024;
    int maxRequestBytes = 65536;
    std::vector<std::string> trustedProxies;
};

// The part of the settings the web pages take.
WebSettings webSettingsOf(const InstallationSettings& settings);

// The settings of `fileName`; the defaults alone when the file does not exist.
InstallationSettings loadSettings(const std::string& fileName = "firmbook.conf");
