// One HTML mail to one recipient through an SMTP server, over libcurl's SMTP
// client. Plain C++ without Qt.
//
// The message carries Date, From, To, Subject, MIME-Version and
// "Content-Type: text/html; charset=utf-8"; the body (UTF-8, as the settings
// file holds it) travels base64-encoded in lines of 76 characters, so that no
// line of the letter can be too long for SMTP or read as the end of the data.
// No read receipt is asked for.
//
// Addresses are checked before anything is sent: the sender and the recipient
// must each be one plain address (see isPlainAddress), so that no text taken
// from the directory or the settings can add a line, a command or a recipient
// to the SMTP dialogue or to the headers.
//
// Thread rule: sendMail may run on any thread; it blocks until the server
// has answered (connecting gives up after 10 seconds, the whole dialogue
// after 60).
#pragma once

#include <string>

struct MailMessage {
    std::string from;     // envelope sender and From header
    std::string to;       // envelope recipient and To header
    std::string subject;  // printable ASCII
    std::string html;     // the body, UTF-8
};

struct SmtpServer {
    std::string host;
    int port = 25;
};

struct MailResult {
    enum Status {
        Sent,
        BadSender,     // nothing sent: `from` is not one plain address
        BadRecipient,  // nothing sent: `to` is not one plain address
        NoConnection,  // the server could not be reached (name, refusal, time-out)
        SendFailed,    // the server was reached, but the message was not accepted
    };
    Status status;
    std::string detail;  // libcurl's text for the last two
};

// One address as "local@domain": printable ASCII without spaces, exactly one
// '@' with text on both sides, and none of the characters that delimit
// addresses, comments or header fields ( < > ( ) [ ] , ; : " \ ).
bool isPlainAddress(const std::string& address);

// The message as it goes after DATA: headers, an empty line, the body, with
// CRLF line ends. `date` is the Date header's value.
std::string composeMail(const MailMessage& message, const std::string& date);

MailResult sendMail(const SmtpServer& server, const MailMessage& message);
