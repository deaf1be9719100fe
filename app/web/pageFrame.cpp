// The helpers every page uses: parameter tests, the writing modes, the frame
// at the top of each page and the error page.
#include "pages.h"
#include "webApplication.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

const char* upper(char* text)
{
    if (text == nullptr) {
        return "";
    }
    for (char* p = text; *p != '\0'; p++) {
        *p = char(toupper(static_cast<unsigned char>(*p)));
    }
    return text;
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

void value(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::HTML);
    con << text;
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

void pageFrame(WWWconnection& con, const char* title, bool withScript)
{
    literal(con,
            "Content-type: text/html\r\n\r\n<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\"><HTML><HEAD><TITLE>");
    literal(con, title);
    literal(con, "</TITLE></HEAD>");
    if (withScript) {
        literal(con,
                "<SCRIPT>function openWindow(url){   aWindow=window.open(url,'','resizable=yes status=no, "
                "scrollbars=yes menubar=no');}</SCRIPT>");
    }
    literal(con, "<BODY BGCOLOR=#A2D5F6 topMargin=0><CENTER><A HREF=");
    value(con, WebApplication::current().settings().logoLinkUrl.c_str());
    literal(con, "><IMG BORDER=0 SRC=header.jpg></a></CENTER><P>");
}

bool errorPage(WWWconnection& con, const char* message)
{
    pageFrame(con, "Firmbook: Error", false);
    literal(con, message);
    literal(con, "</BODY></HTML>");
    return true;
}
