/*
 * Sends one HTML message to one recipient over SMTP with libcurl and reports the outcome as a
 * MailResult. sendMail checks both addresses, composes the whole text in memory, then lets libcurl
 * fetch it piece by piece through readUpload. The call blocks until the transfer ends or a time
 * limit passes. Everything libcurl is given a pointer to lives in sendMail's own frame, so it
 * stays valid for the whole transfer.
 */
#include "mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

// These deleters release libcurl's objects on every return path of sendMail.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global state, set up once for the process and kept to its end.
void initCurl()
{
    static std::once_flag once;
    // Threads that arrive during the first call wait here until the set-up is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 5322 date in UTC, with English names whatever the locale.
std::string mailDate()
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm t;
    // gmtime_r fills the caller's struct, so concurrent mails do not share gmtime's static buffer.
    gmtime_r(&now, &t);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[t.tm_wday], t.tm_mday, months[t.tm_mon],
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// Base64 in lines of at most 76 characters, each ended by CRLF.
std::string base64Lines(const std::string& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t lineLength = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        // Three bytes make 24 bits, cut into four groups of six. The uint8_t cast keeps a negative
        // char from setting higher bits. "Hi" gives 0x486900, groups 18, 6 and 36, and so "SGk=".
        uint32_t n = uint32_t(uint8_t(data[i])) << 16;
        size_t left = data.size() - i;
        if (left > 1) {
            n |= uint32_t(uint8_t(data[i + 1])) << 8;
        }
        if (left > 2) {
            n |= uint8_t(data[i + 2]);
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += left > 1 ? alphabet[(n >> 6) & 63] : '=';
        out += left > 2 ? alphabet[n & 63] : '=';
        lineLength += 4;
        // 76 characters are 19 groups, or 57 bytes of input.
        if (lineLength == 76) {
            out += "\r\n";
            lineLength = 0;
        }
    }
    // A full last line has its CRLF already; empty data gives no line at all.
    if (lineLength > 0) {
        out += "\r\n";
    }
    return out;
}

// Feeds the composed message to libcurl.
struct Upload {
    // Only a reference, so the text must outlive the transfer.
    const std::string& text;
    size_t sent = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* arg)
{
    Upload& upload = *static_cast<Upload*>(arg);
    // Copies no more than the buffer holds. Once everything is sent this is 0, which tells libcurl
    // that the upload is complete.
    size_t n = std::min(size * count, upload.text.size() - upload.sent);
    memcpy(buffer, upload.text.data() + upload.sent, n);
    upload.sent += n;
    return n;
}

bool isConnectFailure(CURLcode code, CURL* curl)
{
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) {
        return true;
    }
    // A timeout can strike before or after connecting; a connect time still at 0 means that no
    // connection was made.
    curl_off_t connectTime = 0;
    return code == CURLE_OPERATION_TIMEDOUT
        && curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK && connectTime == 0;
}

}  // namespace

bool isPlainAddress(const std::string& address)
{
    size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size()
        || address.find('@', at + 1) != std::string::npos) {
        return false;
    }
    for (char c : address) {
        // Bytes from 0x80 up are refused whether char is signed (they are negative, so below the
        // blank) or unsigned (they are above 0x7f).
        if (c <= ' ' || c >= 0x7f || strchr("<>()[],;:\"\\", c) != nullptr) {
            return false;
        }
    }
    return true;
}

std::string composeMail(const MailMessage& message, const std::string& date)
{
    std::string text;
    text += "Date: " + date + "\r\n";
    text += "From: <" + message.from + ">\r\n";
    text += "To: <" + message.to + ">\r\n";
    text += "Subject: " + message.subject + "\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/html; charset=utf-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n";
    // The empty line ends the headers; what follows is the body.
    text += "\r\n";
    // Base64 keeps the body in short ASCII lines, however long the HTML's own lines are and
    // whatever characters they hold.
    text += base64Lines(message.html);
    return text;
}

MailResult sendMail(const SmtpServer& server, const MailMessage& message)
{
    if (!isPlainAddress(message.from)) {
        return {MailResult::BadSender, std::string()};
    }
    if (!isPlainAddress(message.to)) {
        return {MailResult::BadRecipient, std::string()};
    }
    initCurl();
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return {MailResult::SendFailed, "libcurl could not start"};
    }
    std::string url = "smtp://" + server.host + ":" + std::to_string(server.port);
    // The envelope addresses, given to the server apart from the From and To headers in the text.
    std::string from = "<" + message.from + ">";
    std::string to = "<" + message.to + ">";
    CurlList recipients(curl_slist_append(nullptr, to.c_str()));
    std::string text = composeMail(message, mailDate());
    Upload upload{text};
    // Starts empty so that the code after the transfer can tell whether libcurl wrote a message.
    char error[CURL_ERROR_SIZE] = "";

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    // libcurl does not copy this list, so `recipients` must live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(text.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // This limit covers the whole transfer, including the up to 10 seconds for connecting.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) {
        return {MailResult::Sent, std::string()};
    }
    // Prefers the detailed text in the buffer to the general one for the code. The handle is still
    // open here, as isConnectFailure needs it.
    std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
    return {isConnectFailure(code, c) ? MailResult::NoConnection : MailResult::SendFailed, detail};
}
