// The helpers every page uses: parameter tests, the writing modes, the frame
// at the top of each page and the error page.
#include "pages.h"
#include "utf8Text.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

std::string upper(const char* text)
{
    return text == nullptr ? std::string() : upperText(receivedText(text));
}

// Browsers ignore leading blanks and control characters and any tab or line
// break when they read the scheme.
bool isSafeLink(const char* url)
{
    while (*url != '\0' && static_cast<unsigned char>(*url) <= ' ') {
        url++;
    }
    char scheme[16];
    size_t n = 0;
    for (const char* p = url; *p != '\0'; p++) {
        char c = *p;
        if (c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (c == ':') {
            if (n + 1 > sizeof scheme) {
                return false;  // longer than any scheme allowed
            }
            scheme[n] = '\0';
            return strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0 || strcmp(scheme, "ftp") == 0
                || strcmp(scheme, "mailto") == 0;
        }
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return true;  // no scheme: a relative address
        }
        if (n + 1 < sizeof scheme) {
            scheme[n] = char(tolower(static_cast<unsigned char>(c)));
        }
        n++;
    }
    return true;
}

void literal(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::TAG);
    con << text;
}

// A stored text that is no UTF-8 (bytes from before the pages declared their
// character set) is shown with U+FFFD for each stray byte, so that every page
// is well-formed UTF-8; the stored bytes stay as they are.
void value(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::HTML);
    if (text != nullptr && !isUtf8(text)) {
        con << displayText(text).c_str();
    } else {
        con << text;
    }
}

void urlValue(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::URL);
    con << text;
}

void number(WWWconnection& con, int64_t n)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, n);
    literal(con, buf);
}

void pageFrame(WWWconnection& con, const WebSettings& settings, const char* title, bool withScript)
{
    literal(con,
            "Content-type: text/html; charset=utf-8\r\n\r\n<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML "
            "3.2//EN\"><HTML><HEAD><meta "
            "charset=\"utf-8\"><TITLE>");
    literal(con, title);
    literal(con, "</TITLE></HEAD>");
    if (withScript) {
        literal(con,
                "<SCRIPT>function openWindow(url){   aWindow=window.open(url,'','resizable=yes status=no, "
                "scrollbars=yes menubar=no');}</SCRIPT>");
    }
    literal(con, "<BODY BGCOLOR=#A2D5F6 topMargin=0><CENTER><A HREF=");
    value(con, settings.logoLinkUrl.c_str());
    literal(con, "><IMG BORDER=0 SRC=header.jpg></a></CENTER><P>");
}

bool errorPage(WWWconnection& con, const WebSettings& settings, const char* message)
{
    pageFrame(con, settings, "Firmbook: Error", false);
    literal(con, message);
    literal(con, "</BODY></HTML>");
    return true;
}
