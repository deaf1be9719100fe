// The pages over a real server on 127.0.0.1 (port 0) and a real database in a
// temporary folder, through raw client sockets: every page byte for byte,
// the listing's criteria and paging, the record page with its visit count,
// the insertion's checks, and concurrent requests that write.
#include "company.h"
#include "httpapi.h"
#include "loopbacktest.h"
#include "pages.h"
#include "queuemanager.h"
#include "testkit/testkit.h"
#include "webApplication.h"
#include "websiteLink.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Clients

// What the page handler wrote, after checking the head the front end wrote
// and the length it announced.
std::string pageOf(const std::string& reply)
{
    // The announced length has to follow the status line directly, because its digits are parsed
    // from the byte right after this text.
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: ";
    EXPECT_EQ(reply.compare(0, status.size(), status), 0) << reply.substr(0, 200);
    size_t headEnd = reply.find("\r\n\r\n");
    // The front end's head ends with this header line, so what follows is the handler's own
    // output, starting with its Content-type line. The pages compared in the tests therefore begin
    // with that header, as frame() does.
    size_t pageStart = reply.find("Connection: close\r\n");
    // Without either mark the offsets below would be meaningless, so the failure is recorded and
    // an empty page returned. The caller's own comparison then normally fails as well.
    if (headEnd == std::string::npos || pageStart == std::string::npos) {
        ADD_FAILURE() << "no head: " << reply.substr(0, 200);
        return "";
    }
    // The length counts only what follows the blank line, whose four bytes are not part of the
    // body. With the blank line at offset 100 in a reply of 350 bytes, the announced length must
    // be 246.
    EXPECT_EQ(strtoul(reply.c_str() + status.size(), nullptr, 10), reply.size() - headEnd - 4);
    return reply.substr(pageStart + strlen("Connection: close\r\n"));
}

// ---------------------------------------------------------------------------
// Expected texts

const char* const telephoneExample = "(01) 2345678";
// Differs from the telephone example in its last digit, so a form that put one example in the
// place of the other would not match the expected text.
const char* const faxExample = "(01) 2345679";

// The logo link holds an ampersand on purpose: frame() expects it as &amp;, so each full page
// comparison also checks that the setting is escaped.
WebSettings testSettings()
{
    WebSettings s;
    s.logoLinkUrl = "http://logo.test/?a=1&b=2";
    s.contactEmail = "help@firmbook.test";
    s.telephoneExample = telephoneExample;
    s.faxExample = faxExample;
    s.insertionsPerClientPerHour = 0;  // the limits have tests of their own
    s.insertionsPerHour = 0;
    return s;
}

// The start shared by the expected pages, from the handler's Content-type header to the logo. The
// script flag is set for the query form and the listing, whose links call openWindow(), and is
// false for the other pages compared here.
std::string frame(const std::string& title, bool script)
{
    return "Content-type: text/html; charset=utf-8\r\n\r\n<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML "
           "3.2//EN\"><HTML><HEAD>"
           "<meta charset=\"utf-8\"><TITLE>"
        + title + "</TITLE></HEAD>"
        + (script ? "<SCRIPT>function openWindow(url){   aWindow=window.open(url,'','resizable=yes status=no, "
                    "scrollbars=yes menubar=no');}</SCRIPT>"
                  : "")
        + "<BODY BGCOLOR=#A2D5F6 topMargin=0><CENTER><A HREF=http://logo.test/?a=1&amp;b=2><IMG BORDER=0 "
          "SRC=header.jpg></a></CENTER><P>";
}

// An error page has no centred block and no Close button: the message follows the frame directly
// and is inserted as it stands, so callers pass it as HTML.
std::string errorPageText(const std::string& message)
{
    return frame("Firmbook: Error", false) + message + "</BODY></HTML>";
}

// The run of blanks inside the sentence is part of the page. Since the listing is compared byte
// for byte, any change to the page's wording or spacing has to be made here too.
const std::string listingIntro =
    "<center><table border=0 width=80%>The companies in the Zelvo Database System are listed.  You can click the "
    "Previous or Next Page to browse       all of them or click the Company Name to read the company profile in "
    "details.</table><P>";
const std::string listingEnd =
    "<FORM>   <INPUT TYPE=button VALUE='Close' onClick='window.close()'>   </FORM><P></BODY></HTML>";

// Both name and emailCell go in as finished HTML, so callers escape them first. The text ends with
// the visit count and no closing tag: a search for a row with 2 visits would also match one with
// 20, unless the caller appends what comes next, as with "</table>".
std::string row(oid_t oid, const std::string& name, const std::string& emailCell, int visits)
{
    return "<tr><td><a href='javascript:void 0' onClick=openWindow('?page=showCompany&recordId=" + std::to_string(oid)
        + "')>" + name + "</a><td>" + emailCell + "<td>" + std::to_string(visits);
}

// The values are the texts expected on the page, already escaped, not those stored in the
// database. Tests fill the struct by position, so the order of the fields matters.
struct Record {
    std::string nature, location, name, description, contact, telephone, fax, address, website, email;
    // Members are initialized in the order of declaration, so href must stay behind website to
    // copy its value. A test that lists only the first ten values gets a link whose target equals
    // its text.
    std::string href = website;  // where the website links to
};

// Builds the table shared by the record page and the page after an insertion. Labels are matched
// byte for byte, so their spelling must stay the same as in the pages. Nature, location and name
// have no N/A fallback, while the other fields show N/A when empty.
std::string recordTableText(const Record& r)
{
    auto orNA = [](const std::string& s) { return s.empty() ? std::string("N/A") : s; };
    return "<TABLE border=3  width=80%><TR> <TH ALIGN=LEFT>* Business Nature:</TD> <TD>" + r.nature
        + "</TD></TR><TR> <TH ALIGN=LEFT>* Location:</TD> <TD>" + r.location
        + "</TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD>" + r.name
        + "</TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> <TD>" + orNA(r.description)
        + "</TD></TR><TR> <TH ALIGN=LEFT>* Contact Persion:</TD> <TD>" + orNA(r.contact)
        + "</TD></TR><TR> <TH ALIGN=LEFT>* Telephone:</TD> <td>" + orNA(r.telephone)
        + "</TD></TR><TR> <TH ALIGN=LEFT>- Fax:</TD> <td>" + orNA(r.fax)
        + "</TD></TR><TR> <TH ALIGN=LEFT>- Comapny Address:</TD> <TD>" + orNA(r.address)
        + "</TD></TR><TR> <TH ALIGN=LEFT>- Website:</TD> <TD>"
        + (r.website.empty() ? "N/A" : "<a href=\"" + r.href + "\">" + r.website + "</a></TD>")
        + "</TR><TR> <TH ALIGN=LEFT>- Email:</TD> <TD>"
        + (r.email.empty() ? "N/A" : "<a href=\"mailto:" + r.email + "\">" + r.email + "</a></TD>")
        + "</TR></TABLE><P>";
}

// Title and heading are given apart because they differ on the page. The hidden recordId field
// ties the expected page to one company, so the caller needs the oid before it can build the text.
std::string companyPageText(const std::string& title, const std::string& heading, oid_t oid, const Record& r)
{
    return frame(title, false) + "<center><H1>" + heading
        + "</H1><FORM METHOD=POST ACTION='' ACCEPT-CHARSET='utf-8'><INPUT TYPE=HIDDEN NAME='page' "
          "VALUE='editCompany'><INPUT "
          "TYPE=HIDDEN NAME='recordId' VALUE='"
        + std::to_string(oid) + "'>" + recordTableText(r)
        + "<INPUT TYPE=button VALUE='Close' onClick='window.close()'></form></center></BODY></HTML>";
}

// ---------------------------------------------------------------------------
// Fixture: a database, the application and a server with eight workers, as
// firmbook-web runs: eight clients can all be inside at once.

class WebPages : public testing::Test {
  protected:
    // The order counts: the page table comes from the application, the port is known only once the
    // listening socket is open, and the accepting thread starts last, when all it uses exists.
    // Failures are recorded with EXPECT because the fatal ASSERT macros return from the function,
    // which a constructor does not allow.
    WebPages()
        : db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
             zelvoDatabase::initialIndexSize, 1)
    {
        EXPECT_TRUE(db.open("firmbook", dir.path("firmbook.zdb").c_str()));
        app = std::make_unique<WebApplication>(db, testSettings());
        api = std::make_unique<HTTPapi>(db, WebApplication::pageCount, app->pages());
        EXPECT_TRUE(api->open("localhost:0"));
        // Port 0 lets the system choose a free port, so the number the clients connect to has to
        // be asked for after open().
        port = api->getPort();
        manager = std::make_unique<QueueManager>(*api, db, workers, 32);
        // Accepting runs on its own thread, so that the test's thread is free to act as the
        // client. The destructor ends it with stop() and join().
        acceptor = std::thread([this] { manager->handle(); });
    }
    // Takes things down in the reverse of their creation: no new request may arrive while the
    // server, the front end and the pages go, and each of them uses what was made before it. The
    // database is checked after the workers are gone and before it is closed, so each test on this
    // fixture also ends with a consistency check.
    ~WebPages() override
    {
        manager->stop();
        // A std::thread that is still joinable when destroyed ends the process, so the join has to
        // come before the members go.
        acceptor.join();
        manager.reset();
        api.reset();
        app.reset();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }

    // The query goes into the request line unchanged, so the caller has to encode blanks and other
    // special bytes. An unencoded blank would end the target early.
    std::string get(const std::string& query)
    {
        return pageOf(roundTrip(port, "GET /?" + query + " HTTP/1.1\r\n\r\n"));
    }
    // The announced length covers the body only; the line end sent after it is not counted. The
    // body must already be form encoded.
    std::string post(const std::string& body)
    {
        return pageOf(roundTrip(
            port, "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n"));
    }

    // Records made by the test thread, committed at once.
    template <class T>
    dbReference<T> lookupValue(const char* name)
    {
        T record;
        record.name = name;
        dbReference<T> ref = insert(record);
        // The write transaction has to end here. Left open, it would keep the write lock, and a
        // request that needs to write would wait for it.
        db.commit();
        return ref;
    }
    dbReference<Nature> nature(const char* name) { return lookupValue<Nature>(name); }
    dbReference<Location> location(const char* name) { return lookupValue<Location>(name); }
    // The defaults give a company without nature, location, email or description. The texts are
    // stored as passed, without the checks and the upper casing of the insertion form, so tests
    // can also store values the form would have changed. The returned oid is what the pages take
    // as recordId.
    oid_t company(const char* name, dbReference<Nature> n = {}, dbReference<Location> l = {}, const char* email = "",
                  const char* description = "")
    {
        Company c;
        c.companyName = name;
        c.nature = n;
        c.location = l;
        c.email = email;
        c.description = description;
        oid_t oid = insert(c).getOid();
        db.commit();
        return oid;
    }
    template <class T>
    std::vector<std::string> names(const char* condition = "")
    {
        // Returns the names in the order the cursor delivers them; an empty condition selects the
        // whole table. The tests compare these lists with the order of insertion.
        zelvoCursor<T> cursor;
        std::vector<std::string> out;
        if (cursor.select(condition) != 0) {
            for (T* r = cursor.get(); r != nullptr; r = cursor.next()) {
                // The text is copied into a string, so the result does not depend on the cursor's
                // record once the next one is fetched or the transaction ends.
                out.push_back(r->name);
            }
        }
        // Ends the transaction the select ran in, also when nothing was found, so that the test's
        // thread holds no lock while later requests run.
        db.commit();
        return out;
    }
    // The count once every visit counted so far is durable: visits are
    // deferred commits, which a write transaction begins after.
    int visits(oid_t oid)
    {
        // First gets the visits still being collected into commits; the write transaction that
        // follows then waits for those commits. Reading without the two steps could give a count
        // that lags behind the pages already shown.
        app->visits().settle();
        db.beginTransaction(true);
        zelvoCursor<Company> cursor;
        // The number is copied out before the commit, since the record is reached through the
        // cursor's pointer.
        int n = cursor.at(dbReference<Company>(oid))->visitNo;
        db.commit();
        return n;
    }

    // Declared before the database, because the constructor opens the file inside this folder.
    // Members are destroyed in reverse order, so the folder also outlives the database object.
    TempDir dir;
    zelvoDatabase db;
    // The page table given to the front end comes from this object, so it is created before api
    // and reset after it.
    std::unique_ptr<WebApplication> app;
    std::unique_ptr<HTTPapi> api;
    unsigned port = 0;
    std::unique_ptr<QueueManager> manager;
    std::thread acceptor;
    // The test of shared syncs uses this number as its count of clients too: each of them needs a
    // worker of its own while the disk is held.
    static constexpr int workers = 8;
};

// Company keeps its text in companyName, so the general template, which reads name, would not
// compile for it. The specialization has to stand before the first use of names<Company>, as the
// language requires.
template <>
std::vector<std::string> WebPages::names<Company>(const char* condition)
{
    zelvoCursor<Company> cursor;
    std::vector<std::string> out;
    if (cursor.select(condition) != 0) {
        for (Company* r = cursor.get(); r != nullptr; r = cursor.next()) {
            out.push_back(r->companyName);
        }
    }
    db.commit();
    return out;
}

// ---------------------------------------------------------------------------
// Shared operations

TEST(WebHelpers, CountsAndUpper)
{
    // A value counts when it holds something that can be searched for or stored. Blanks, enclosing
    // quotes, a lone hyphen and a lone ideographic full stop do not count, while a digit, a letter
    // or a Chinese character does, and so does a byte above 0x7F that is no UTF-8.
    struct {
        const char* text;
        bool counts;
    } cases[] = {
        {nullptr, false}, {"", false},   {"   ", false}, {"''", false},    {"'-'", false},   {"'。'", false},
        {"a", true},      {"'0'", true}, {" Z ", true},  {"'咖啡'", true}, {"'\xe9'", true},  // é from windows-1252
    };
    for (const auto& c : cases) {
        EXPECT_EQ(counts(c.text), c.counts) << (c.text ? c.text : "null");
    }
    EXPECT_EQ(upper("data base 9 <b>"), "DATA BASE 9 <B>");
    // Chinese text has no case and passes through unchanged, while the accented letter changes
    // case like the plain ones.
    EXPECT_EQ(upper("咖啡 corner café"), "咖啡 CORNER CAFÉ");
    // Byte E9 alone is no valid UTF-8, so it is read as windows-1252, where it is é. The result
    // holds É as two bytes, which makes the text one byte longer than the input.
    EXPECT_EQ(upper("caf\xe9"), "CAFÉ");  // a browser's windows-1252 byte, as UTF-8
    EXPECT_EQ(upper(nullptr), "");
}

TEST(WebHelpers, WebsitesWithoutASchemeLeadToHttp)
{
    struct {
        const char* website;
        const char* url;
    } cases[] = {
        {"", ""},
        {"www.example.com", "http://www.example.com"},
        {"  www.example.com/a?b=1 ", "http://www.example.com/a?b=1"},
        {"a.test:8080/x", "http://a.test:8080/x"},
        {"localhost:8001", "http://localhost:8001"},
        {"//cdn.test/x", "http://cdn.test/x"},
        {"http://a.test", "http://a.test"},
        {"HTTPS://a.test", "HTTPS://a.test"},
        {"mailto:x@a.test", "mailto:x@a.test"},
        {"javascript:alert(1)", "javascript:alert(1)"},  // a scheme: isSafeLink refuses it
        {"咖啡.example", "http://咖啡.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(websiteUrl(c.website), c.url) << c.website;
    }
}

TEST(WebHelpers, OnlyLinksThatRunNoScriptAreSafe)
{
    struct {
        const char* url;
        bool safe;
    } cases[] = {
        {"http://a.test/x?y=1", true},
        {"HTTPS://a.test", true},
        {"www.a.test", true},
        {"/local/page.html", true},
        {"mailto:x@y.test", true},
        {"ftp://f.test", true},
        {"a.test:8080/x", false},
        {"javascript:alert(1)", false},
        {" JavaScript:alert(1)", false},
        {"\x01javascript:x", false},
        {"java\tscr\nipt:alert(1)", false},
        {"vbscript:msgbox", false},
        {"data:text/html,<b>", false},
        {"averyveryverylongscheme:x", false},
        {"www.a-very-long-host-name.example.com/x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeLink(c.url), c.safe) << c.url;
    }
}

// ---------------------------------------------------------------------------
// Query form and listing

TEST_F(WebPages, QueryFormListsNaturesAndLocationsByName)
{
    // Inserted out of name order, so the page has to sort. The second name holds a quote and angle
    // brackets, which must be escaped both in the option's value and in its text.
    nature("TRADE");
    nature("A\"B<C>");
    // Locations are listed apart from natures; both lists start with ALL, which sets no condition.
    location("KOWLOON");
    EXPECT_EQ(
        get("page=query"),
        frame("Firmbook: Query Form", true)
            + "<center><table border=0 width=80%><tr><td>This Zelvo Database System stores the company profile.You "
              "can select the Business Nature, Location and click the Search button to list the companies.You can "
              "also type the search string in the Company Name, Description and click the Search button to "
              "search.For example, you can select ALL in Nature and Location and type 'DATA' in the Description.  "
              "The program will show all the companies with the description substring 'DATA'.<P> If you want to "
              "insert your company profile, you can click <a href='javascript:void 0' "
              "onClick=openWindow('?page=newCompanyForm')>[Insert a new company]</a> link to insert.</table><FORM "
              "NAME='mainForm' METHOD=POST ACTION='' ACCEPT-CHARSET='utf-8'><TABLE border=3 width=80%><TR> <TH "
              "ALIGN=LEFT>* Business "
              "Nature:</TD> <TD>       <SELECT NAME='nature'><OPTION value='ALL'>ALL"
              "<OPTION value=\"A&quot;B&lt;C&gt;\">A&quot;B&lt;C&gt;<OPTION value=\"TRADE\">TRADE"
              "</TD></TR><TR> <TH ALIGN=LEFT>* Location:</TD> <TD>       <SELECT NAME='location'><OPTION "
              "value='ALL'>ALL<OPTION value=\"KOWLOON\">KOWLOON"
              "</TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD><INPUT TYPE=text NAME='companyName' "
              "SIZE=50></TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> <TD><INPUT TYPE=text NAME='description' "
              "SIZE=50></TD></TR></TABLE><P><INPUT TYPE=button value='Search' "
              "onClick=openWindow(\"?page=listCompany&nature='\"+encodeURIComponent(document.mainForm.nature.value)+\"'"
              "&"
              "location='\"+encodeURIComponent(document.mainForm.location.value)+\"'&companyName='\"+"
              "encodeURIComponent(document.mainForm.companyName.value)+\"'&description='\"+"
              "encodeURIComponent(document.mainForm.description.value)+\"'\")></FORM><P><a href='javascript:void 0' "
              "onClick=openWindow('?page=newCompanyForm')>Insert a new company</a></center></BODY></HTML>");
}

TEST_F(WebPages, ListingShowsRowsEscapedWithQuotedMailLinks)
{
    // The address contains a blank followed by what looks like an event attribute. Since the
    // link's target is quoted, all of it stays part of the address.
    oid_t a = company("<B>&CO", {}, {}, "x@y.z onmouseover=alert(1)");
    oid_t b = company("PLAIN");
    EXPECT_EQ(get("page=listCompany"),
              frame("Firmbook: List Company records", true) + listingIntro
                  + "<table border=3 width=80%><tr><th>Company Name<th>Email<th>Visited"
                  + row(a, "&lt;B&gt;&amp;CO",
                        "<a href=\"mailto:x@y.z onmouseover=alert(1)\">x@y.z onmouseover=alert(1)</a>", 0)
                  + row(b, "PLAIN", "N/A", 0) + "</table>Page 1 of 1<P>" + listingEnd);
    // The shorter page name "list" leads to the same listing. With no match, the table and the
    // page line give way to one sentence, and no paging links are written.
    EXPECT_EQ(get("page=list&nature='NONE'"),
              frame("Firmbook: List Company records", true) + listingIntro + "No record found" + listingEnd);
    // A quote in an address cannot leave the quoted attribute.
    company("Q", {}, {}, "a\"onclick=x");
    // The lower case q finds the company Q, because the criterion is compared in upper case.
    EXPECT_NE(get("page=list&companyName='q'").find("<a href=\"mailto:a&quot;onclick=x\">"), std::string::npos);
}

// 25 companies: 21 of nature FOOD, 4 without a nature.
class WebListing : public WebPages {
  protected:
    // Runs after the fixture's constructor, so the server is already up. Starting the names at 100
    // keeps them at three digits. FOOD goes to the first 21 companies, so position i in oids is
    // also row i of a listing by that nature.
    void SetUp() override
    {
        dbReference<Nature> food = nature("FOOD");
        for (int i = 0; i < 25; i++) {
            std::string name = "COMPANY " + std::to_string(100 + i);
            oids.push_back(company(name.c_str(), i < 21 ? food : dbReference<Nature>()));
        }
    }
    // In order of insertion, which is the order in which the listing shows the rows.
    std::vector<oid_t> oids;
};

TEST_F(WebListing, PagesOfTenWithTheirLinks)
{
    // What the query form sends when nothing has been chosen or typed: all four criteria are
    // present and none of them narrows the listing.
    const std::string all = "nature='ALL'&location='ALL'&companyName=''&description=''";
    // Ten rows make a page. Of 25 rows, index 20 leaves 5 and is page 20 / 10 + 1 = 3; of the 21
    // FOOD rows it leaves 1. An index of 25 is one past the last row and falls back to 20. The
    // huge values must not wrap: cut to 32 bits, -2147483649 would become 2147483647 and show the
    // last page instead of the first.
    struct {
        std::string query;
        // Holds for listings by FOOD as well, since those companies come first in oids.
        int firstRow;  // index into oids
        int rows;
        std::string pageLine;
        std::string links;
    } cases[] = {
        {all, 0, 10, "Page 1 of 3",
         "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"?page=listCompany&location=%27ALL%27&index=10\">Next Page</a>"},
        {"index=20", 20, 5, "Page 3 of 3", "<a href='?page=listCompany&index=10'>Previous Page</a>"},
        {"index=10", 10, 10, "Page 2 of 3",
         "<a href='?page=listCompany&index=0'>Previous Page</a>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a "
         "href='?page=listCompany&index=20'>Next Page</a>"},
        {"nature='FOOD'&location='ALL'&index=10", 10, 10, "Page 2 of 3",
         "<a href=\"?page=listCompany&nature=%27FOOD%27&location=%27ALL%27&index=0\">Previous "
         "Page</a>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a "
         "href=\"?page=listCompany&nature=%27FOOD%27&location=%27ALL%27&index=20\">Next Page</a>"},
        {"nature='FOOD'&index=20", 20, 1, "Page 3 of 3",
         "<a href=\"?page=listCompany&nature=%27FOOD%27&index=10\">Previous Page</a>"},
        // 'ALL' imposes nothing and is not carried once a criterion that does follows.
        {"nature='ALL'&companyName='company+1'&location='ALL'&index=20", 20, 5, "Page 3 of 3",
         "<a href=\"?page=listCompany&companyName=%27company+1%27&index=10\">Previous Page</a>"},
        {"index=abc", 0, 10, "Page 1 of 3",
         "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href='?page=listCompany&index=10'>Next Page</a>"},
        // An index outside the rows found shows the first or the last page.
        {"index=25", 20, 5, "Page 3 of 3", "<a href='?page=listCompany&index=10'>Previous Page</a>"},
        {"index=40", 20, 5, "Page 3 of 3", "<a href='?page=listCompany&index=10'>Previous Page</a>"},
        {"nature='FOOD'&index=99999999999", 20, 1, "Page 3 of 3",
         "<a href=\"?page=listCompany&nature=%27FOOD%27&index=10\">Previous Page</a>"},
        {"nature='FOOD'&index=-2147483649", 0, 10, "Page 1 of 3",
         "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"?page=listCompany&nature=%27FOOD%27&index=10\">Next Page</a>"},
        {"index=-1", 0, 10, "Page 1 of 3",
         "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href='?page=listCompany&index=10'>Next Page</a>"},
    };
    for (const auto& c : cases) {
        std::string rows;
        // Builds the expected rows from the same numbering as SetUp(): row i is named COMPANY 100
        // + i, has no email and has never been visited.
        for (int i = c.firstRow; i < c.firstRow + c.rows; i++) {
            rows += row(oids[size_t(i)], "COMPANY " + std::to_string(100 + i), "N/A", 0);
        }
        EXPECT_EQ(get("page=listCompany&" + c.query),
                  frame("Firmbook: List Company records", true) + listingIntro
                      + "<table border=3 width=80%><tr><th>Company Name<th>Email<th>Visited" + rows + "</table>"
                      + c.pageLine + "<P>" + c.links + listingEnd)
            << c.query;
    }
}

TEST_F(WebPages, CriteriaSelectByNameDescriptionNatureAndLocation)
{
    // The five companies differ in one aspect each: the order of the words in the name, a missing
    // location, a missing nature, and quotes and a percent sign in the text.
    dbReference<Nature> it = nature("IT"), food = nature("FOOD");
    dbReference<Location> hk = location("HONG KONG");
    company("BIG DATA BASE", it, hk, "", "SOFTWARE AND DATA");
    company("DATABASE INC", it, {}, "", "");
    company("BASE DATA", food, hk, "", "DATA");
    company("LONE", {}, {}, "", "NO NATURE, NO LOCATION");
    company("O'HARA", food, {}, "", "100% 'QUOTED'");
    // A blank in a name stands for any text between the words, so 'data base' finds BIG DATA BASE
    // and DATABASE INC, but not BASE DATA, where the order is reversed. The outer pair of quotes
    // is dropped and what is inside is taken literally, so 'o'hara' finds O'HARA and the doubled
    // quote does not.
    struct {
        std::string query;
        std::vector<std::string> names;
    } cases[] = {
        {"companyName='data+base'", {"BIG DATA BASE", "DATABASE INC"}},
        {"companyName='DATA'&description='data'", {"BIG DATA BASE", "BASE DATA"}},
        {"nature='IT'", {"BIG DATA BASE", "DATABASE INC"}},
        {"nature='it'", {}},  // names compare exactly
        {"location='HONG%20KONG'&nature='FOOD'", {"BASE DATA"}},
        {"nature='ALL'&location='ALL'&description='no'", {"LONE"}},
        {"location='HONG+KONG'", {"BIG DATA BASE", "BASE DATA"}},
        {"companyName='o''hara'", {}},  // the quotes inside stay part of the text
        {"companyName='o'hara'", {"O'HARA"}},
        {"description='''+or+1=1+or+''=''", {}},  // a value is never query text
        {"companyName='%'&description='100%25'", {"O'HARA"}},
        {"nature=x", {}},  // one character: the name between the quotes is empty
        {"nature=''&location='%20'", {"BIG DATA BASE", "DATABASE INC", "BASE DATA", "LONE", "O'HARA"}},
    };
    for (const auto& c : cases) {
        std::string page = get("page=listCompany&" + c.query);
        std::vector<std::string> shown;
        // Each company link ends with these three characters, directly followed by the name and
        // </a>, so the names can be cut out in page order. The script in the page's head does not
        // contain the sequence.
        for (size_t at = page.find("')>"); at != std::string::npos; at = page.find("')>", at + 1)) {
            size_t end = page.find("</a>", at);
            shown.push_back(page.substr(at + 3, end - at - 3));
        }
        EXPECT_EQ(shown, c.names) << c.query;
        // An empty list of links could also come from a page of another kind, so the sentence for
        // an empty listing has to be there too.
        if (c.names.empty()) {
            EXPECT_NE(page.find("No record found"), std::string::npos) << c.query;
        }
    }
}

// ---------------------------------------------------------------------------
// Company record

TEST_F(WebPages, ShowCompanyWritesTheRecordAndCountsVisits)
{
    dbReference<Nature> it = nature("IT");
    dbReference<Location> hk = location("HONG KONG");
    oid_t oid;
    {
        // Description, contact person, fax and address stay unset, so the page has to show N/A for
        // them.
        Company c;
        c.companyName = "ACME <B>";
        c.nature = it;
        c.location = hk;
        c.telephone = "123";
        c.website = "http://acme.test/?a=1&b=2";
        c.email = "info@acme.test";
        oid = insert(c).getOid();
        db.commit();
    }
    // The empty values are the fields expected as N/A. The website is given escaped, and as href
    // is left out, the link's target is expected to be escaped in the same way.
    Record r{
        "IT", "HONG KONG", "ACME &lt;B&gt;", "", "", "123", "", "", "http://acme.test/?a=1&amp;b=2", "info@acme.test"};
    std::string expected = companyPageText("Firmbook:Company Record", "Company Profile", oid, r);
    EXPECT_EQ(get("page=showCompany&recordId=" + std::to_string(oid)), expected);
    // The plus sign decodes to a blank. A blank before the number and letters after it are
    // skipped, so this request reaches the same company and counts as a second visit.
    EXPECT_EQ(get("page=showCompany&recordId=+" + std::to_string(oid) + "xyz"), expected);
    // This comes before the listing is fetched, because visits() waits until both visits are
    // committed; a listing read earlier could still show a lower count.
    EXPECT_EQ(visits(oid), 2);
    std::string listing = get("page=listCompany");
    EXPECT_NE(listing.find(row(oid, "ACME &lt;B&gt;", "<a href=\"mailto:info@acme.test\">info@acme.test</a>", 2)),
              std::string::npos);
}

// The name slot of company `oid` made to point far beyond its record, in
// the file the server has mapped; put back by repair(), or at the end.
class DamagedName {
  public:
    // Finds the record's place in the file, saves the four bytes of the slot's offset word and
    // overwrites them. The company must be committed before, and its record must not be moved
    // while the object lives, or repair() would write to the wrong place.
    DamagedName(zelvoDatabase& db, const std::string& file, oid_t oid)
    {
        // A read transaction is enough to look up the position; it ends before the file is
        // touched.
        EXPECT_TRUE(db.beginTransaction(false));
        offs_t pos = db.indexEntry(oid);
        db.commit();
        for (dbFieldDescriptor* f = Company::dbDescriptor.allFields; f != nullptr; f = f->nextInTable) {
            if (strcmp(f->name, "companyName") == 0) {
                // The position in the file is the record's start, plus the field's offset in the
                // record, plus 4 to pass the slot's first word. With a record at 8192 and a field
                // offset of 24, that is 8220.
                at = off_t(pos + f->storedOffset + 4);  // the slot's offset word
            }
        }
        fd = open(file.c_str(), O_RDWR);
        // About 16 million bytes, far more than the record of a company with a short name can
        // span.
        uint32_t wild = 0x00fffff0;
        // The chain stops at the first failure, so nothing is overwritten unless the old value has
        // been read and can be put back.
        EXPECT_TRUE(fd >= 0 && pread(fd, &saved, 4, at) == 4 && pwrite(fd, &wild, 4, at) == 4);
    }
    // Also repairs when a failed assertion leaves the test early. The object is local to the test,
    // so the file is whole again before the fixture's destructor checks the database.
    ~DamagedName() { repair(); }
    // A copy would close the same descriptor a second time and write the saved bytes again.
    DamagedName(const DamagedName&) = delete;
    DamagedName& operator=(const DamagedName&) = delete;

    // May be called more than once: the descriptor is set to -1 after the first call, so the later
    // call from the destructor does nothing.
    void repair()
    {
        if (fd >= 0) {
            EXPECT_EQ(pwrite(fd, &saved, 4, at), 4);
            close(fd);
            fd = -1;
        }
    }

  private:
    int fd = -1;
    off_t at = 0;
    uint32_t saved = 0;
};

TEST_F(WebPages, DamageInTheFileShowsTheErrorPageCommitsNothingAndTheServerGoesOn)
{
    oid_t damaged = company("ACME");
    oid_t sound = company("BETA");
    DamagedName damage(db, dir.path("firmbook.zdb"), damaged);

    // The server's threads belong to this process, so what they write to stderr is captured too.
    // The capture has to be ended by GetCapturedStderr() before another one can start.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get("page=showCompany&recordId=" + std::to_string(damaged)),
              errorPageText("The database file is damaged: the request could not be carried out and nothing was "
                            "changed."));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("firmbook.zdb was corrupted: string or array outside its record"),
        std::string::npos);
    // Shows that the worker and the database are usable after the error, and that the damage to
    // one record does not keep another from being read.
    EXPECT_NE(get("page=showCompany&recordId=" + std::to_string(sound)).find("BETA"), std::string::npos)
        << "the next request is served";

    // The file has to be repaired first, because visits() reads the damaged record itself.
    damage.repair();
    EXPECT_EQ(visits(damaged), 0) << "the damaged request's visit was not committed";
    EXPECT_EQ(visits(sound), 1);
}

// Texts of any script typed into the insertion form are stored as UTF-8 in
// upper case, listed as typed, and found again by a search in either case.
TEST_F(WebPages, TextsOfAnyScriptAreStoredShownAndFound)
{
    // Each typed text goes through the whole path: posted with the form, stored in upper case,
    // shown on the page and found by a part of it. The four-byte case uses a script whose letters
    // have upper and lower case outside the first 65536 code points, so the mapping must work on
    // code points and not on bytes or 16-bit units.
    struct {
        const char* label;
        std::string typed;     // name, description, contact person and Other nature alike
        std::string stored;    // in upper case
        std::string searched;  // a part of it, as typed into the query form
    } cases[] = {
        {"ascii", "acme data", "ACME DATA", "data"},
        {"accented", "corner café", "CORNER CAFÉ", "café"},
        {"chinese", "香港咖啡室", "香港咖啡室", "咖啡"},
        {"mixed", "咖啡 corner café", "咖啡 CORNER CAFÉ", "咖啡 café"},
        {"four bytes", "𠀀 𐐨 😀 ok", "𠀀 𐐀 😀 OK", "𐐨"},
        {"windows-1252 byte", "legacy caf\xe9", "LEGACY CAFÉ", "café"},  // from a page that declared no charset
    };
    location("HONG KONG");
    for (const auto& c : cases) {
        std::string v = formEncoded(c.typed);
        // One value fills five text fields and the Other nature, so a field that skipped the
        // conversion shows up in the comparisons below.
        std::string page =
            post("page=newCompany&nature=Other&otherNature=" + v + "&location=HONG+KONG&otherLocation=&companyName=" + v
                 + "&description=" + v + "&contactPerson=" + v + "&telephone=1&fax=&address=" + v + "&website=&email=");
        EXPECT_NE(page.find("<H1>The following company has been inserted to Zelvo</H1>"), std::string::npos)
            << c.label << page;
        EXPECT_NE(page.find("<TD>" + c.stored + "</TD>"), std::string::npos) << c.label;

        zelvoCursor<Company> companies;
        // The condition compares the whole name exactly, so one hit proves that the stored bytes
        // are the expected UTF-8.
        ASSERT_EQ(companies.select(("companyName='" + c.stored + "'").c_str()), 1u) << c.label;
        Company* stored = companies.get();
        EXPECT_EQ(std::string(stored->description), c.stored) << c.label;
        EXPECT_EQ(std::string(stored->contactPerson), c.stored) << c.label;
        EXPECT_EQ(std::string(stored->address), c.stored) << c.label;
        // Read while the cursor still stands on the record, before the commit. The expected row
        // needs it for its link.
        oid_t oid = companies.currentId();
        db.commit();
        EXPECT_EQ(names<Nature>(("name='" + c.stored + "'").c_str()), std::vector<std::string>{c.stored}) << c.label;

        // Zero visits, since the record page is not requested in this test, and the page shown
        // after an insertion does not count as a visit.
        std::string expectedRow = row(oid, c.stored, "N/A", 0);
        for (const char* criterion : {"companyName", "description"}) {
            std::string listing = get("page=listCompany&nature='ALL'&" + std::string(criterion) + "=%27"
                                      + formEncoded(c.searched) + "%27");
            // The new row must be the last one on a single page. In the windows-1252 case the
            // search for café also finds two companies of earlier rounds, and those stand before
            // it.
            EXPECT_NE(listing.find(expectedRow + "</table>Page 1 of 1"), std::string::npos)
                << c.label << " " << criterion << listing;
        }
        // Natures are compared exactly, so the stored upper-case form is sent here and not the
        // typed one.
        EXPECT_NE(get("page=listCompany&nature=%27" + formEncoded(c.stored) + "%27").find(expectedRow),
                  std::string::npos)
            << c.label;
    }

    // Bytes stored long ago that are no UTF-8 stay as they are; the pages show
    // U+FFFD in their place, so that every page is UTF-8.
    oid_t old = company("OLD CAF\xe9");
    // The single byte E9 turns into the three bytes of U+FFFD on the page, while the next check
    // shows that the stored name has kept its byte.
    EXPECT_NE(get("page=listCompany&companyName='old'").find(row(old, "OLD CAF\xef\xbf\xbd", "N/A", 0)),
              std::string::npos);
    EXPECT_EQ(names<Company>("companyName like 'OLD%'"), std::vector<std::string>{"OLD CAF\xe9"});
}

TEST_F(WebPages, ShowCompanyRefusesWhatIsNoCompany)
{
    // An oid is unique across tables, so that of a nature names an existing object that is no
    // company. It must be refused, not read as one.
    oid_t natureOid = nature("IT").getOid();
    oid_t first = company("FIRST");
    oid_t gone = company("GONE");
    {
        // Removing needs a cursor opened for update. The removed company's oid then names nothing,
        // although it was valid before.
        zelvoCursor<Company> cursor(dbCursorForUpdate);
        ASSERT_EQ(cursor.select("companyName = 'GONE'"), 1u);
        cursor.removeCurrent();
        db.commit();
    }
    // A missing or blank number has a message of its own. The large values test the conversion:
    // 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits, and the one with twenty
    // digits does not even fit 64 bits. The number after the removed one plus 1000 and 2000000000
    // lie beyond the objects this test has made.
    struct {
        std::string query;
        const char* message;
    } cases[] = {
        {"page=showCompany", "Fail to find the reocrd"},
        {"page=showCompany&recordId=+++", "Fail to find the reocrd"},
        {"page=showCompany&recordId=", "Fail to find the reocrd"},
        {"page=showCompany&recordId=0", "Wrong record number."},
        {"page=showCompany&recordId=abc", "Wrong record number."},
        {"page=showCompany&recordId=-5", "Wrong record number."},
        {"page=showCompany&recordId=4294967297", "Wrong record number."},
        {"page=showCompany&recordId=99999999999999999999", "Wrong record number."},
        {"page=showCompany&recordId=1", "Wrong record number."},  // the metatable
        {"page=showCompany&recordId=3", "Wrong record number."},
        {"page=showCompany&recordId=" + std::to_string(natureOid), "Wrong record number."},
        {"page=showCompany&recordId=" + std::to_string(gone), "Wrong record number."},
        {"page=showCompany&recordId=" + std::to_string(gone + 1000), "Wrong record number."},
        {"page=showCompany&recordId=2000000000", "Wrong record number."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(c.query), errorPageText(c.message)) << c.query;
    }
    // None of the refused requests may have been counted for the one company that does exist.
    EXPECT_EQ(visits(first), 0);
}

// ---------------------------------------------------------------------------
// Insertion

TEST_F(WebPages, InsertionFormOffersOtherAndTheListedNames)
{
    // The lists start with Other and go on by name. The location <K> is inserted last but listed
    // before HONG KONG, since '<' sorts before 'H', and it has to be escaped.
    nature("IT");
    location("HONG KONG");
    location("<K>");
    EXPECT_EQ(
        get("page=newCompanyForm"),
        frame("Firmbook:Insert a new company", false)
            + "<center><H1>Insert a new company record</H1>Please enter the record.  The fields with '*' should be "
              "filled.You should specify the business nature and location of your company which can be selected "
              "from the list.If you cannot find them in the list, you can select 'Other' and enter them in the edit "
              "box beside it.If you have any problem, please <a href=mailto:help@firmbook.test>send an email to "
              "us.</a><FORM METHOD=POST ACTION='' ACCEPT-CHARSET='utf-8'><INPUT TYPE=HIDDEN NAME='page' "
              "VALUE='newCompany'><TABLE border=3 "
              "width=80%><TR> <TH ALIGN=LEFT>* Business Nature:</TD> <TD>    <TABLE width=100%>       <TR><TD>       "
              "<SELECT NAME='nature'>        <OPTION value='Other'>Other<OPTION value=\"IT\">IT</SELECT>      <TD "
              "align=right>Other:<INPUT TYPE=text NAME='otherNature' SIZE=20></TD>      </TABLE> </TD></TR><TR> <TH "
              "ALIGN=LEFT>* Location:</TD> <TD>    <TABLE width=100%>       <TR><TD>       <SELECT NAME='location'>  "
              "      <OPTION value='Other'>Other<OPTION value=\"&lt;K&gt;\">&lt;K&gt;<OPTION value=\"HONG KONG\">HONG "
              "KONG</SELECT>      <TD align=right>Other:<INPUT TYPE=text NAME='otherLocation' SIZE=20></TD>      "
              "</TABLE> </TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD><INPUT TYPE=text NAME='companyName' "
              "SIZE=50></TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> <TD><textarea NAME='description' rows=5 "
              "cols=50></textarea></TD></TR><TR> <TH ALIGN=LEFT>* Contact Persion:</TD> <TD><INPUT TYPE=text "
              "NAME='contactPerson' SIZE=32></TD></TR><TR> <TH ALIGN=LEFT>* Telephone:</TD> <td> <table>    <tr>    "
              "   <TD><INPUT TYPE=text NAME='telephone' SIZE=15 maxlength=15></TD>       <TD>(e.g.: (01) 2345678) "
              "</table></TR><TR> <TH ALIGN=LEFT>- Fax:</TD> <td> <table>    <tr>       <TD><INPUT TYPE=text NAME='fax' "
              "SIZE=15 maxlength=15></TD>       "
              "<TD>(e.g.: (01) 2345679) </table></TR><TR> <TH ALIGN=LEFT>- Company Address:</TD> <TD><INPUT "
              "TYPE=text NAME='address' SIZE=50></TD></TR><TR> <TH ALIGN=LEFT>- Website:</TD> <TD><INPUT TYPE=text "
              "NAME='website' SIZE=32></TD></TR><TR> <TH ALIGN=LEFT>- Email:</TD> <TD><INPUT TYPE=text NAME='email' "
              "SIZE=32></TD></TR></TABLE><P><INPUT TYPE=submit VALUE='Submit'><INPUT TYPE=button VALUE='Cancel' "
              "onClick='window.close()'></FORM></center><P></BODY></HTML>");
}

// The message list of a refused insertion.
std::string messagesOf(const std::string& page)
{
    // Returns what stands between the two tags: 4 is the length of <UL>. For "<UL>ab</UL>", from
    // is 0 and to is 6, so two characters from position 4 are taken.
    size_t from = page.find("<UL>"), to = page.find("</UL>");
    if (from == std::string::npos || to == std::string::npos) {
        // The page's beginning is returned in place of the messages, so that the failed comparison
        // shows what came back.
        return "no list in: " + page.substr(0, 300);
    }
    return page.substr(from + 4, to - from - 4);
}

// What a browser sends when the form is submitted as it came: all fields are there but empty, and
// both lists stand on Other, their first entry.
const std::string untouchedForm =
    "page=newCompany&nature=Other&otherNature=&location=Other&otherLocation=&companyName=&description=&"
    "contactPerson=&telephone=&fax=&address=&website=&email=";

TEST_F(WebPages, RefusedInsertionsListEveryProblemInOrder)
{
    // DUP is stored twice, so a reference to it by name would be ambiguous. An insertion that
    // names it is refused, even through Other.
    nature("IT");
    nature("DUP");
    nature("DUP");
    location("HONG KONG");
    // The messages come in the order of the form's fields. A field that is missing altogether gets
    // a different message from a name that is not in the list. A telephone of "+-+" decodes to a
    // hyphen between blanks and an Other location of %3F to a question mark; both are treated as
    // empty.
    struct {
        std::string body;
        std::string messages;
    } cases[] = {
        {untouchedForm,
         "<LI>You must sepcify other natures.<LI>You must sepcify other location.<LI> Company name cannot be "
         "empty.<LI> Description cannot be empty.<LI> Contact person cannot be empty.<LI> Telephone cannot be "
         "empty."},
        {"page=newCompany",
         "<LI>Invalid business nature.<LI>Invalid Location.<LI> Company name cannot be empty.<LI> Description cannot "
         "be empty.<LI> Contact person cannot be empty.<LI> Telephone cannot be empty."},
        {"page=newCompany&nature=NOPE&location=hong+kong&companyName=A&description=B&contactPerson=C&telephone=+-+",
         "<LI>Invalid nature.<LI> Telephone cannot be empty."},
        {"page=newCompany&nature=Other&otherNature=dup&location=Other&otherLocation=hong+kong&companyName=A&"
         "description=B&contactPerson=C&telephone=1",
         "<LI>Invalid nature."},
        {"page=newCompany&nature=other&location=Other&otherLocation=%3F&companyName=A&description=B&contactPerson=C&"
         "telephone=1",
         "<LI>Invalid nature.<LI>You must sepcify other location."},
        {"page=newCompany&nature=IT&location=Nowhere&companyName=A&description=B&contactPerson=C&telephone=1",
         "<LI>Invalid location."},
    };
    for (const auto& c : cases) {
        std::string page = post(c.body);
        // Only the start of the page is compared, since the rest depends on the refilled form,
        // which the next test compares in full.
        EXPECT_EQ(page.substr(0, frame("Firmbook: Error Check on insertion record", false).size()),
                  frame("Firmbook: Error Check on insertion record", false))
            << c.body;
        EXPECT_EQ(messagesOf(page), c.messages) << c.body;
    }
    // Refused requests must leave no trace, not even a nature or location that was valid by
    // itself. The natures are still the three inserted above, in their order.
    EXPECT_TRUE(names<Company>().empty());
    EXPECT_EQ(names<Nature>(), (std::vector<std::string>{"IT", "DUP", "DUP"}));
    EXPECT_EQ(names<Location>(), (std::vector<std::string>{"HONG KONG"}));
}

TEST_F(WebPages, RefusedPageRefillsTheFormAndKeepsTheChoices)
{
    nature("IT");
    nature("TRADE");
    location("HONG KONG");
    // Only the contact person is missing, so every other field has a value to give back. The texts
    // return in upper case, but the website and the email as typed. TRADE is chosen, so the text
    // beside it is unused and returns unchanged, while the one beside the Other location was used
    // and returns in upper case.
    std::string page =
        post("page=newCompany&nature=TRADE&otherNature=ignored+%22x%22&location=Other&otherLocation=new+town&"
             "companyName=acme+%3Cb%3E&description=we+sell&contactPerson=&telephone=123&fax=456&address=1+main+st&"
             "website=http%3A%2F%2Fa.test%2F%3Fq%3D%22&email=a%40b.test");
    EXPECT_EQ(
        page,
        frame("Firmbook: Error Check on insertion record", false)
            + "<center><H1>Re-enter the missing field</H1>The following field has been missed or incorrect.  Please "
              "re-enter them.<UL><LI> Contact person cannot be empty.</UL><P><FORM METHOD=POST ACTION='' "
              "ACCEPT-CHARSET='utf-8'><INPUT "
              "TYPE=HIDDEN NAME='page' VALUE='newCompany'><TABLE border=3 width=80%><TR> <TH ALIGN=LEFT>* Business "
              "Nature:</TD> <TD>    <TABLE width=100%>       <TR><TD>       <SELECT NAME='nature'>        <OPTION "
              "value='Other'>Other<OPTION value=\"IT\">IT<OPTION selected value=\"TRADE\">TRADE</SELECT>      <TD "
              "align=right>Other:<INPUT TYPE=text NAME='otherNature' SIZE=20 value=\"ignored &quot;x&quot;\"></TD>"
              "</TABLE> </TD></TR><TR> <TH ALIGN=LEFT>* Location:</TD> <TD>    <TABLE width=100%>       <TR><TD>     "
              "  <SELECT NAME='location'>        <OPTION value='Other'>Other<OPTION value=\"HONG KONG\">HONG "
              "KONG</SELECT>      <TD align=right>Other:<INPUT TYPE=text NAME='otherLocation' SIZE=20 value=\"NEW "
              "TOWN\"></TD></TABLE> </TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD><INPUT TYPE=text "
              "NAME='companyName' SIZE=50 value=\"ACME &lt;B&gt;\"></TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> "
              "<TD><textarea NAME='description' rows=5 cols=50>WE SELL</textarea></TD></TR><TR> <TH ALIGN=LEFT>* "
              "Contact Persion:</TD> <TD><INPUT TYPE=text NAME='contactPerson' SIZE=32 value=\"\"></TD></TR><TR> <TH "
              "ALIGN=LEFT>* Telephone:</TD> <td> <table>    <tr>       <TD><INPUT TYPE=text NAME='telephone' SIZE=15 "
              "maxlength=15 value=\"123\"></TD>       <TD>(e.g.: (01) 2345678) </table></TR><TR> <TH ALIGN=LEFT>- "
              "Fax:</TD> <td> <table>    <tr>       <TD><INPUT TYPE=text NAME='fax' SIZE=15 maxlength=15  "
              "value=\"456\"></TD>       <TD>(e.g.: (01) 2345679) </table></TR><TR> <TH ALIGN=LEFT>- Comapny "
              "Address:</TD> <TD><INPUT TYPE=text NAME='address' SIZE=50 value=\"1 MAIN ST\"></TD></TR><TR> <TH "
              "ALIGN=LEFT>- Website:</TD> <TD><INPUT TYPE=text NAME='website' SIZE=32 "
              "value=\"http://a.test/?q=&quot;\"></TD></TR><TR> <TH ALIGN=LEFT>- Email:</TD> <TD><INPUT TYPE=text "
              "NAME='email' SIZE=32 value=\"a@b.test\"></TD></TR></TABLE><P><INPUT TYPE=submit "
              "VALUE='Submit'><INPUT TYPE=button VALUE='Close' "
              "onClick='window.close()'></form></center></BODY></HTML>");
    // The location created for "Other" went with the rollback.
    EXPECT_EQ(names<Location>(), (std::vector<std::string>{"HONG KONG"}));
}

TEST_F(WebPages, InsertionStoresTheCompanyAndCreatesOtherNaturesOnce)
{
    location("HONG KONG");
    // The name is markup and the website is a script address, so the page must escape the one and
    // refuse to link the other. The nature is new, the location is taken from the list.
    const std::string body =
        "page=newCompany&nature=Other&otherNature=software&location=HONG+KONG&otherLocation=&companyName=%3Cb%3E&"
        "description=apps&contactPerson=ann&telephone=123&fax=&address=&website=javascript%3Aalert(1)&email=";
    std::string page = post(body);
    std::vector<std::string> stored = names<Company>();
    ASSERT_EQ(stored, std::vector<std::string>{"<B>"});
    oid_t oid;
    {
        // The table holds a single company, so selecting all records gives the one just inserted.
        zelvoCursor<Company> cursor;
        cursor.select("");
        oid = cursor.currentId();
        db.commit();
    }
    // A website that would run script is shown, not linked.
    std::string table = recordTableText({"SOFTWARE", "HONG KONG", "&lt;B&gt;", "APPS", "ANN", "123", "", "", "", ""});
    // The website's cell is the first one without </TD> after N/A: the empty cells before it end
    // in </TD></TR>, and the email's cell comes later. The first match is therefore the right one
    // to replace.
    const std::string noLink = "<TD>N/A</TR>";
    table.replace(table.find(noLink), noLink.size(), "<TD>javascript:alert(1)</TD></TR>");
    EXPECT_EQ(
        page,
        frame("Firmbook: Record Inserted", false)
            + "<center><H1>The following company has been inserted to Zelvo</H1><FORM METHOD=POST "
              "ACTION='' ACCEPT-CHARSET='utf-8'><INPUT TYPE=HIDDEN NAME='page' VALUE='editCompany'><INPUT TYPE=HIDDEN "
              "NAME='recordId' VALUE='"
            + std::to_string(oid) + "'>" + table
            + "<INPUT TYPE=button VALUE='Close' onClick='window.close()'></form></center></BODY></HTML>");

    // The same text again reuses the nature; the new company refers to it too.
    std::string second = body;
    // The 19 bytes are "companyName=" with 12 and the encoded name with 7. The second company is
    // called <B>2 and is otherwise the same.
    second.replace(second.find("companyName=%3Cb%3E"), 19, "companyName=%3Cb%3E2");
    EXPECT_NE(post(second).find("<H1>The following company has been inserted to Zelvo</H1>"), std::string::npos);
    EXPECT_EQ(names<Nature>(), std::vector<std::string>{"SOFTWARE"});
    // Following both references in the condition shows that the two companies point to the shared
    // nature and location, not just that the names exist.
    EXPECT_EQ(names<Company>("nature.name = 'SOFTWARE' and location.name = 'HONG KONG'").size(), 2u);
    std::string shown = get("page=showCompany&recordId=" + std::to_string(oid));
    EXPECT_NE(shown.find("<TD>&lt;B&gt;</TD>"), std::string::npos);
    // The name must not appear unescaped anywhere on the page, title and link included.
    EXPECT_EQ(shown.find("<B>"), std::string::npos);
}

TEST_F(WebPages, SimultaneousInsertionsAndVisitsAllEndWithAClearPage)
{
    oid_t visited = company("VISITED");
    // Makes 32 insertions and 32 visits in all, with one client for each of the eight workers.
    const int clients = 8, each = 4;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed; the totals are read after the
    // threads have been joined.
    std::vector<int> inserted(clients, 0), shown(clients, 0);
    for (int t = 0; t < clients; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                // All clients want the same new nature, and four clients each share one of two new
                // locations. Requests that looked for a name and created it in separate steps
                // would leave duplicates.
                std::string page = post("page=newCompany&nature=Other&otherNature=shared&location=Other&"
                                        "otherLocation=loc"
                                        + std::to_string(t % 2) + "&companyName=c" + std::to_string(t) + "x"
                                        + std::to_string(i) + "&description=d&contactPerson=p&telephone=1");
                // The comparison gives 0 or 1, so the element counts the pages that reported
                // success.
                inserted[size_t(t)] += page.find("has been inserted to Zelvo</H1>") != std::string::npos;
                std::string visit = get("page=showCompany&recordId=" + std::to_string(visited));
                shown[size_t(t)] += visit.find("<TD>VISITED</TD>") != std::string::npos;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int t = 0; t < clients; t++) {
        EXPECT_EQ(inserted[size_t(t)], each);
        EXPECT_EQ(shown[size_t(t)], each);
    }
    // A single entry shows that the 32 requests found or created the nature one after another.
    EXPECT_EQ(names<Nature>(), std::vector<std::string>{"SHARED"});
    std::vector<std::string> locations = names<Location>();
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(locations, (std::vector<std::string>{"LOC0", "LOC1"}));
    std::vector<std::string> companies = names<Company>("nature.name = 'SHARED'");
    std::sort(companies.begin(), companies.end());
    EXPECT_EQ(companies.size(), size_t(clients * each));
    // std::unique only notices equal neighbours, hence the sort before it. If it returns the end,
    // no company has been stored twice.
    EXPECT_EQ(std::unique(companies.begin(), companies.end()), companies.end());
    EXPECT_EQ(visits(visited), clients * each);
}

// A disk that counts its syncs and, once told to, holds the next one until
// released.
class HeldSync : public dbFileSystem {
  public:
    // Called by the threads that commit. The first sync after hold() stops here until release().
    // As held then stays true, later syncs pass even while the disk is on hold, so one object
    // stops a single sync in its life.
    int sync(int fd) override
    {
        std::unique_lock<std::mutex> guard(mutex);
        syncs += 1;
        if (holding && !held) {
            held = true;
            changed.notify_all();
            // Waiting gives up the mutex, so that count(), waitUntilHeld() and release() can be
            // called in the meantime.
            changed.wait(guard, [this] { return !holding; });
        }
        // The real sync runs without the mutex, so a slow disk does not block the other methods.
        guard.unlock();
        return dbFileSystem::sync(fd);
    }
    void hold()
    {
        std::lock_guard<std::mutex> guard(mutex);
        holding = true;
    }
    // Whether a sync is held now; false only on a hang.
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate is looked at first, so a sync that was stopped before this call is noticed
        // as well. On a timeout the predicate's value is returned, which is false.
        return changed.wait_for(guard, std::chrono::milliseconds(hangLimitMs), [this] { return held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        holding = false;
        // Both the held sync and a test waiting in waitUntilHeld() sleep on the same condition, so
        // all of them are woken and each checks its own predicate.
        changed.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return syncs;
    }

  private:
    // Guards the two flags and the counter, which the test's thread and the database's threads
    // share.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, held = false;
    int syncs = 0;
};

// Visits from many clients at once share their commits' syncs. One visit's
// commit returns while its sync is held at the disk; a visit from each of
// eight clients joins the next batch, whose commit (by the counter's thread)
// waits for the write lock that the held sync keeps. Once the disk goes on,
// a single sync makes all eight durable, every page is shown and every
// visit counted.
TEST_F(WebPages, SimultaneousVisitsShareTheirSyncs)
{
    // Stored before the disk is exchanged, so its sync is not among those counted.
    oid_t visited = company("VISITED");
    const int clients = workers;
    HeldSync disk;
    db.setFileSystem(&disk);
    disk.hold();
    // Added directly, without a request, so that the first commit holds exactly one visit and the
    // eight clients can start after it has reached the disk.
    app->visits().add(db, visited);
    // The result is only kept for now. An assertion that returned here would leave the disk held
    // and the database pointing to a local object.
    bool held = disk.waitUntilHeld();
    std::vector<std::thread> threads;
    std::atomic<int> shown{0};
    for (int t = 0; t < clients; t++) {
        threads.emplace_back([&] {
            std::string page = get("page=showCompany&recordId=" + std::to_string(visited));
            shown += page.find("<TD>VISITED</TD>") != std::string::npos;
        });
    }
    // Waits until the eight visits are in the batch. If the first sync never came, the wait is
    // skipped and the test goes on to release and clean up.
    bool queued = held && waitFor([&] { return app->visits().collected() == size_t(clients); });
    // Taken before the release: only the held sync may have started, as the batch behind it cannot
    // commit yet.
    int syncsWhileHeld = disk.count();
    disk.release();
    for (std::thread& t : threads) {
        t.join();
    }
    app->visits().settle();
    ASSERT_TRUE(db.beginTransaction(true));  // begins once the deferred commits are durable
    db.commit();
    // Has to come before the assertions below: they leave the function when they fail, and the
    // database would then use a disk object that no longer exists.
    db.setFileSystem(&dbFileSystem::standard());
    ASSERT_TRUE(held) << "the visit's commit never reached the disk";
    ASSERT_TRUE(queued) << "the visits did not all join one batch";
    EXPECT_EQ(syncsWhileHeld, 1);
    // Nine visits cost two syncs: one for the visit added first, one for the eight that were
    // collected while it was held.
    EXPECT_EQ(disk.count(), 2) << "the held commit, then one commit for the eight visits";
    EXPECT_EQ(shown, clients);
    // The eight requests and the visit added directly make nine.
    EXPECT_EQ(visits(visited), clients + 1);
}

// A batch whose commit meets a damaged record is committed again company by
// company: the sound company's visit counts, the damaged one's does not.
// The write lock held here keeps the counter's thread waiting until both
// visits are in its batch.
TEST_F(WebPages, ABatchWithADamagedRecordCountsTheOtherVisits)
{
    oid_t sound = company("SOUND");
    oid_t damaged = company("DAMAGED");
    DamagedName damage(db, dir.path("firmbook.zdb"), damaged);

    testing::internal::CaptureStderr();
    // While this transaction lasts, the counter's thread cannot commit, so the two visits are sure
    // to fall into the same batch.
    ASSERT_TRUE(db.beginTransaction(true));
    app->visits().add(db, sound);
    app->visits().add(db, damaged);
    db.commit();
    // Called after the commit above has freed the write lock; before it, the counter's thread
    // could not finish.
    app->visits().settle();
    // Ends the capture and drops the text: the message about the damaged record is expected here,
    // and another test checks its wording.
    testing::internal::GetCapturedStderr();

    // The visit counts can be read only once the record is whole, and the fixture checks the whole
    // database at the end.
    damage.repair();
    EXPECT_EQ(visits(sound), 1);
    EXPECT_EQ(visits(damaged), 0);
}

// A disk that has no room while `full` is set.
class FullDisk : public dbFileSystem {
  public:
    // Atomic because the test's thread changes it while the server's threads ask for room.
    std::atomic<bool> full{false};
    // The error is the return value itself, not errno. Only requests for more room are refused;
    // writes into room the files already have still succeed, which is why the test must use that
    // up first.
    int reserve(int fd, off_t size) override { return full ? ENOSPC : dbFileSystem::reserve(fd, size); }
};

// A full disk refuses the insertion with a page that says so; the server
// stays up, reads go on, and once there is room the insertion succeeds.
TEST_F(WebPages, FullDiskRefusesInsertionsWithAClearPageAndKeepsServing)
{
    // Stored while the disk still has room, so there is a record to read once it is full.
    oid_t visited = company("VISITED");
    FullDisk disk;
    db.setFileSystem(&disk);
    disk.full = true;
    // Fill the disk: companies with ever shorter descriptions until the
    // shortest no longer fits without growing the file or its commit log.
    std::string description;
    int stored = 0;
    // From 1 MiB down to 16 bytes: the large records use up the room quickly, the small ones fill
    // what is left. Afterwards even a small company no longer fits.
    for (size_t size : {size_t(1) << 20, size_t(1) << 16, size_t(1) << 12, size_t(1) << 8, size_t(16)}) {
        description.assign(size, 'D');
        for (;;) {
            Company c;
            c.companyName = "FILLER";
            c.description = description.c_str();
            // The lack of room can show at the insertion or only at the commit, so both are
            // checked. Either way the error kept in the status must be the disk's.
            if (insert(c).isNull() || !db.commit()) {
                EXPECT_EQ(db.status().writeError, ENOSPC);
                // Ends the failed transaction, so that the next smaller size starts afresh.
                db.rollback();
                break;
            }
            // Counts only committed records; the check of the whole table below relies on it.
            stored += 1;
        }
    }
    const std::string body = "page=newCompany&nature=Other&otherNature=n&location=Other&otherLocation=l&"
                             "companyName=late&description=d&contactPerson=p&telephone=1";
    // Nature, location and company are all new here, so the insertion cannot avoid asking for
    // room.
    EXPECT_EQ(post(body),
              errorPageText("The database could not take the change: its disk is full. Nothing has been stored; the "
                            "directory can still be browsed. Please try again later."));
    EXPECT_NE(get("page=showCompany&recordId=" + std::to_string(visited)).find("<TD>VISITED</TD>"), std::string::npos);
    EXPECT_NE(get("page=list&companyName='VISITED'").find("VISITED"), std::string::npos);
    EXPECT_EQ(names<Company>("companyName = 'LATE'").size(), 0u);
    EXPECT_EQ(names<Nature>().size(), 0u);
    // The fillers and the visited company: nothing of the refused insertion has stayed, and
    // nothing stored before has been lost.
    EXPECT_EQ(names<Company>().size(), size_t(stored) + 1);

    disk.full = false;
    // The same request as before now succeeds without a restart, so the earlier refusal left no
    // lasting error behind.
    EXPECT_NE(post(body).find("has been inserted to Zelvo</H1>"), std::string::npos);
    EXPECT_EQ(names<Company>("companyName = 'LATE'").size(), 1u);
    // The disk object ends with this function, while the fixture's destructor still uses the
    // database, so the standard file system has to be back by then.
    db.setFileSystem(&dbFileSystem::standard());
}

}  // namespace

namespace {

// Encodes each byte, letters included, so that the server's decoder is tested on all values. Byte
// 0x0A becomes %0A.
std::string percentEncoded(const std::string& bytes)
{
    std::string out;
    // Room for the percent sign, two hexadecimal digits and the terminating zero.
    char buf[4];
    // The unsigned type matters: a negative char would be widened to a large number and print as
    // more than two digits.
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
    }
    return out;
}

}  // namespace

TEST_F(WebPages, HostileInputEndsInAStoredValueOrAClearPage)
{
    location("HONG KONG");
    const std::string rest = "&description=d&contactPerson=c&telephone=1&fax=&address=&website=&email=";
    // Every byte value from 0x01 to 0xFF in a name.
    std::string every;
    // Zero is left out, as it would end the text in a C string. The counter is an int, since a
    // char could not hold the limit 256.
    for (int c = 1; c < 256; c++) {
        every += char(c);
    }
    std::string page = post("page=newCompany&nature=Other&otherNature=any&location=HONG+KONG&otherLocation="
                            "&companyName="
                            + percentEncoded(every) + rest);
    EXPECT_NE(page.find("has been inserted"), std::string::npos) << page.substr(0, 300);
    // Unbalanced quotes and broken escapes in values and criteria.
    page = post("page=newCompany&nature=Other&otherNature=q'uote&location=HONG+KONG&otherLocation="
                "&companyName=O'Hara''%27%4&description=x%&contactPerson=%2&telephone=1&fax=&address=&website=&email=");
    EXPECT_NE(page.find("has been inserted"), std::string::npos) << page.substr(0, 300);
    // The criteria are unbalanced too: a quote inside quotes, an empty pair, and a location that
    // is a single quote.
    std::string listing = get("page=listCompany&companyName='%27&description=''&nature='ALL'&location='");
    // The search is case sensitive, so the page's own <SCRIPT> element does not match.
    EXPECT_EQ(listing.find("<script"), std::string::npos);
    EXPECT_EQ(names<Company>().size(), 2u);
    std::vector<std::string> natures = names<Nature>();
    // The nature with a quote inside is stored whole, in upper case, which shows that the quote
    // did not end a text in a query.
    EXPECT_NE(std::find(natures.begin(), natures.end(), "Q'UOTE"), natures.end());
    // A value the form refuses gives the form back with its messages.
    page = post("page=newCompany&nature=Other&otherNature=&location=HONG+KONG&otherLocation=&companyName=%&" + rest);
    // Here the Other nature is left empty, so the form comes back, and the next check shows that
    // the broken name was not stored.
    EXPECT_NE(page.find("Re-enter"), std::string::npos) << page.substr(0, 300);
    EXPECT_EQ(names<Company>().size(), 2u);

    // A form field as large as a request may be: a page or a clear refusal, never silence.
    std::string big(16000, 'A');
    std::string reply = roundTrip(port,
                                  "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(big.size() + 40)
                                      + "\r\n\r\npage=listCompany&companyName=" + big + "&x=\r\n");
    // Either a page or a refusal will do, so only the nine characters that open a status line are
    // compared. pageOf() would insist on status 200.
    EXPECT_EQ(reply.substr(0, 9), "HTTP/1.1 ");

    // A request written one byte at a time, while two clients hold connections and send nothing.
    LoopbackClient idle[] = {LoopbackClient(port), LoopbackClient(port)};
    // Both connections must stand before the slow request starts, or the test would not show that
    // silent clients leave room for others.
    for (const LoopbackClient& client : idle) {
        ASSERT_TRUE(client.connected());
    }
    // The last argument is the size of the pieces sent, one byte, so the server has to put the
    // request together from many reads.
    std::string trickled = pageOf(roundTrip(port, "GET /?page=listCompany HTTP/1.1\r\n\r\n", 1));
    // Nothing is written between the two requests and the listing counts no visits, so both pages
    // must be equal to the byte.
    EXPECT_EQ(trickled, get("page=listCompany"));
}
