// The directory's front over a real server on 127.0.0.1 (port 0) and a real
// database in a temporary folder, through raw client sockets: the listing's
// search, filters, orders and pages in both languages, the company page and
// its visit (shared with the classic page), the JSON API's shape, the 304
// path, the sitemap, and the insertion form over the shared routine.
#include "company.h"
#include "httpapi.h"
#include "loopbacktest.h"
#include "queuemanager.h"
#include "testkit/testkit.h"
#include "webApplication.h"
#include "websubmission.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A reply taken apart by parse(). status stays 0 when the text had no HTTP/1.1 head, so a test
// that compares it with an expected status fails as well.
struct Http {
    int status = 0;
    std::map<std::string, std::string> head;  // names in lower case
    std::string body;
};

// Parses a reply and checks that its length is the one announced.
Http parse(const std::string& reply)
{
    Http h;
    size_t headEnd = reply.find("\r\n\r\n");
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) {
        // Records a failure without ending the test; the caller goes on with an empty Http.
        ADD_FAILURE() << "no reply head: " << reply.substr(0, 200);
        return h;
    }
    // The status follows the nine characters of "HTTP/1.1 ", and atoi stops at the blank after it.
    h.status = atoi(reply.c_str() + 9);
    // Starts behind the status line. The last header's line end is the first half of the blank
    // line found as headEnd, so find() always succeeds, and line then becomes headEnd + 2, which
    // ends the loop.
    for (size_t line = reply.find("\r\n") + 2; line < headEnd;) {
        size_t end = reply.find("\r\n", line);
        std::string l = reply.substr(line, end - line);
        size_t colon = l.find(':');
        std::string name = l.substr(0, colon);
        for (char& c : name) {
            c = char(tolower(static_cast<unsigned char>(c)));
        }
        // Skips the colon and the one blank expected after it.
        std::string value = l.substr(colon + 2);
        // For a value that is empty or all blanks, find_last_not_of() gives npos, and npos + 1 is
        // 0, so the whole value is erased.
        value.erase(value.find_last_not_of(' ') + 1);  // the classic pages pad their length
        // A header sent twice keeps its last value.
        h.head[name] = value;
        line = end + 2;
    }
    h.body = reply.substr(headEnd + 4);
    // A 304 has no body to measure. For other replies a missing header fails too, since operator[]
    // then yields an empty text. That also creates the entry, which is why tests for an absent
    // header use count().
    if (h.status != 304) {
        EXPECT_EQ(h.head["content-length"], std::to_string(h.body.size()));
    }
    return h;
}

// The company names of a listing page, in order.
std::vector<std::string> listed(const std::string& body)
{
    // Group 1 is the link's text up to the next tag, still HTML-escaped, so a name with & would
    // have to be compared as &amp;. The [^"]* lets the address carry a query such as
    // ?lang=zh-Hant.
    static const std::regex item("<li><a href=\"/directory/companies/[0-9]+[^\"]*\">([^<]*)</a>");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), item); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

// Time stands still until a test changes now, so an hour of the insertion quota can pass without
// waiting.
class FakeClock : public WebClock {
  public:
    int64_t seconds() override { return now; }
    int64_t now = 1000000;
};

// Each test gets a fixture object of its own, and with it an empty database in a new folder and a
// running server. Tests write records directly through the helpers below and read the result as an
// HTTP client would.
class DirectoryFront : public testing::Test {
  protected:
    DirectoryFront()
        : db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
             zelvoDatabase::initialIndexSize, 1)
    {
        // EXPECT and not ASSERT: gtest's fatal assertions return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(db.open("firmbook", dir.path("firmbook.zdb").c_str()));
        serve(WebSettings());
    }
    ~DirectoryFront() override
    {
        // The server goes first, so that no worker uses the database while it is checked and
        // closed. Every test thereby also ends with a check of the database it has written.
        stopServing();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }

    // (Re)starts the server as the programs start theirs: the front's routes
    // and the request limit of `settings`, the limits timed by `clock`.
    void serve(const WebSettings& settings)
    {
        // A test may call serve() again in its middle: the database stays open and keeps its
        // records, while everything that holds state for the server is made anew.
        stopServing();
        // Each object is built over the one before it: the pages and routes come from app, and the
        // manager works on api. stopServing() takes them down in reverse.
        app = std::make_unique<WebApplication>(db, settings, clock);
        api = std::make_unique<HTTPapi>(db, WebApplication::pageCount, app->pages());
        api->setRoutes(app->routes(), WebApplication::routeCount);
        api->setMaxRequestBytes(size_t(settings.maxRequestBytes));
        // Port 0 lets the system choose a free port, read back in the next line, so test programs
        // running side by side do not collide.
        EXPECT_TRUE(api->open("localhost:0"));
        port = api->getPort();
        manager = std::make_unique<QueueManager>(*api, db, 4, 32);
        // handle() gets a thread of its own, leaving the test thread free to act as the client.
        acceptor = std::thread([this] { manager->handle(); });
    }
    void stopServing()
    {
        // True at the first call, which the constructor makes through serve() before there is a
        // server.
        if (manager == nullptr) {
            return;
        }
        // stop() must come before join(), which would otherwise wait for a loop nobody has told to
        // end. The join must come before the thread is assigned again or destroyed, since a thread
        // still joinable then calls std::terminate().
        manager->stop();
        acceptor.join();
        manager.reset();
        api.reset();
        app.reset();
    }

    Http get(const std::string& target, const std::string& headers = "")
    {
        // Each line in headers must bring its own "\r\n", because the blank line that ends the
        // head follows directly.
        return parse(roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: dir.test\r\n" + headers + "\r\n"));
    }
    Http post(const std::string& target, const std::string& body, const std::string& headers = "")
    {
        // The length is in bytes, as size() counts them, so UTF-8 text in the body needs no
        // special care.
        return parse(roundTrip(port,
                               "POST " + target + " HTTP/1.1\r\nHost: dir.test\r\n" + headers
                                   + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    }

    template <class T>
    dbReference<T> lookupValue(const char* name)
    {
        // Committed at once, so that the server's threads can see the record with the next
        // request.
        T record;
        record.name = name;
        dbReference<T> ref = insert(record);
        db.commit();
        return ref;
    }
    // Writes the record directly, past the rules of the insertion form: names stay in the letter
    // case given, and nothing refuses a second company of the same name. Address, website and
    // email are the same for all, which the tests of the company page rely on.
    oid_t company(const char* name, dbReference<Nature> n, dbReference<Location> l, int visits = 0,
                  const char* description = "", const char* contact = "")
    {
        Company c;
        c.companyName = name;
        c.nature = n;
        c.location = l;
        c.visitNo = visits;
        c.description = description;
        c.contactPerson = contact;
        c.address = "1 QUEEN'S ROAD & CO";
        c.website = "www.example.test";
        c.email = "sales@example.test";
        oid_t oid = insert(c).getOid();
        db.commit();
        return oid;
    }
    // The count once every visit counted so far is durable: visits are
    // deferred commits, which a write transaction begins after.
    int visits(oid_t oid)
    {
        app->visits().settle();
        // The write transaction changes nothing; it is opened for its place behind the deferred
        // commits, and commit() then ends it.
        db.beginTransaction(true);
        zelvoCursor<Company> cursor;
        int n = cursor.at(dbReference<Company>(oid))->visitNo;
        db.commit();
        return n;
    }
    // Three companies to search, and `fillers` more of nature OTHER.
    void fill(int fillers = 0)
    {
        // The tests depend on these values and on their order. By insertion it is café, DATA BASE,
        // 臺灣公司, fillers; by visits 9, 7, 5. A new company here changes the counts and page numbers
        // expected in many tests.
        food = lookupValue<Nature>("FOOD");
        dbReference<Nature> it = lookupValue<Nature>("IT");
        dbReference<Nature> other = lookupValue<Nature>("OTHER");
        central = lookupValue<Location>("CENTRAL");
        dbReference<Location> kowloon = lookupValue<Location>("KOWLOON");
        cafe = company("CAFÉ ZÜRICH", food, central, 5, "COFFEE AND CAKE", "MRS MÜLLER");
        company("DATA BASE LTD", it, kowloon, 9, "DATABASES FOR SHOPS", "MR LEE");
        taiwan = company("臺灣公司", food, kowloon, 7, "茶葉", "陳大文");
        for (int i = 0; i < fillers; i++) {
            char name[32];
            // Two digits make byte order and number order agree: "FILLER 09" stands before "FILLER
            // 10". That holds for up to 100 fillers.
            snprintf(name, sizeof name, "FILLER %02d", i);
            // Filler i has i visits, so an order by visits shows the fillers from the highest
            // number down.
            company(name, other, central, i);
        }
    }

    // Members are destroyed in reverse order, so the folder outlives the database, and the
    // database and the clock outlive the server objects that refer to them.
    TempDir dir;
    FakeClock clock;
    zelvoDatabase db;
    std::unique_ptr<WebApplication> app;
    std::unique_ptr<HTTPapi> api;
    unsigned port = 0;
    std::unique_ptr<QueueManager> manager;
    std::thread acceptor;
    // Set by fill(), for tests that add companies or ask for a certain one; before it they denote
    // nothing.
    dbReference<Nature> food;
    dbReference<Location> central;
    oid_t cafe = 0;
    oid_t taiwan = 0;
};

// Runs searches over the three companies of fill() and compares the names in order. Then it adds
// companies step by step, so each later expectation builds on the records added before it.
TEST_F(DirectoryFront, ListingSearchesFiltersAndSorts)
{
    fill();
    // The names are in the order the page must show. FOOD by visits gives 臺灣公司 (7) before CAFÉ
    // ZÜRICH (5), and KOWLOON by newest gives 臺灣公司 first because it was inserted after DATA BASE
    // LTD. An unknown sort falls back to the order by name here, while the API refuses it.
    struct {
        const char* target;
        std::vector<std::string> names;
        const char* count;
    } cases[] = {
        {"/directory", {"CAFÉ ZÜRICH", "DATA BASE LTD", "臺灣公司"}, "3 companies found."},
        {"/directory?q=cafe", {"CAFÉ ZÜRICH"}, "1 company found."},
        {"/directory?q=Zurich", {"CAFÉ ZÜRICH"}, "1 company found."},
        {"/directory?q=z%C3%BCrich", {"CAFÉ ZÜRICH"}, "1 company found."},
        {"/directory?q=CAF%c3%89", {"CAFÉ ZÜRICH"}, "1 company found."},  // lower-case escapes, as curl writes
        {"/directory?q=%EF%BC%A3%EF%BC%A1%EF%BC%A6%EF%BC%A5", {"CAFÉ ZÜRICH"}, "1 company found."},  // ＣＡＦＥ
        {"/directory?q=muller+coffee", {"CAFÉ ZÜRICH"}, "1 company found."},  // contact and description
        {"/directory?q=cafe+shops", {}, "No company found."},                 // every word must be found
        {"/directory?q=databases", {"DATA BASE LTD"}, "1 company found."},
        {"/directory?q=%E8%87%BA%E7%81%A3", {"臺灣公司"}, "1 company found."},  // 臺灣, as written
        {"/directory?q=%E5%8F%B0%E6%B9%BE", {}, "No company found."},           // 台湾 is another text
        {"/directory?q=%E9%99%B3%E5%A4%A7%E6%96%87", {"臺灣公司"}, "1 company found."},
        {"/directory?nature=food", {"CAFÉ ZÜRICH", "臺灣公司"}, "2 companies found."},
        {"/directory?nature=FOOD&sort=visits", {"臺灣公司", "CAFÉ ZÜRICH"}, "2 companies found."},
        {"/directory?location=KOWLOON&sort=newest", {"臺灣公司", "DATA BASE LTD"}, "2 companies found."},
        {"/directory?location=KOWLOON&nature=IT", {"DATA BASE LTD"}, "1 company found."},
        {"/directory?nature=NOWHERE", {}, "No company found."},
        {"/directory?nature='%20or%201=1", {}, "No company found."},  // a name, never query text
        {"/directory?sort=sideways", {"CAFÉ ZÜRICH", "DATA BASE LTD", "臺灣公司"}, "3 companies found."},
    };
    for (const auto& c : cases) {
        Http h = get(c.target);
        EXPECT_EQ(h.status, 200) << c.target;
        EXPECT_EQ(listed(h.body), c.names) << c.target;
        // The whole paragraph is compared, so "1 company" and "3 companies" must each have the
        // right form.
        EXPECT_NE(h.body.find(std::string("<p role=\"status\">") + c.count + "</p>"), std::string::npos) << c.target;
        // The listing must work without any script.
        EXPECT_EQ(h.body.find("<script"), std::string::npos) << c.target;
    }
    // "ß" and "SS" meet, whichever was typed and whichever stored.
    company("GROSSE STRASSE 5", food, central);
    company("HAUPTSTRAßE 7", food, central);
    // One stored name has SS and the other ß; each of the five spellings must find both, in name
    // order.
    for (const char* q : {"strasse", "STRASSE", "stra%C3%9Fe", "STRA%C3%9FE", "Stra%c3%9fe"}) {
        EXPECT_EQ(listed(get(std::string("/directory?q=") + q).body),
                  (std::vector<std::string>{"GROSSE STRASSE 5", "HAUPTSTRAßE 7"}))
            << q;
    }
    // Texts stored in small letters (before the rule raised them) are found all the same.
    company("Tea House ltd", food, central);
    EXPECT_EQ(listed(get("/directory?q=HOUSE").body), (std::vector<std::string>{"Tea House ltd"}));
    // "DATA BASE LTD" stands first because its D comes before T; the letter case of the query
    // plays no part.
    EXPECT_EQ(listed(get("/directory?q=Ltd").body), (std::vector<std::string>{"DATA BASE LTD", "Tea House ltd"}));
    // A search answered from the results of the same state follows the next commit.
    EXPECT_EQ(
        listed(get("/directory?nature=FOOD&sort=visits").body),
        (std::vector<std::string>{"臺灣公司", "CAFÉ ZÜRICH", "GROSSE STRASSE 5", "HAUPTSTRAßE 7", "Tea House ltd"}));
    // Six visits put it between 臺灣公司 with 7 and CAFÉ ZÜRICH with 5. A result kept from the request
    // before would still lack it.
    company("CAFÉ NOIR", food, central, 6);
    EXPECT_EQ(listed(get("/directory?nature=FOOD&sort=visits").body),
              (std::vector<std::string>{"臺灣公司", "CAFÉ NOIR", "CAFÉ ZÜRICH", "GROSSE STRASSE 5", "HAUPTSTRAßE 7",
                                        "Tea House ltd"}));
    get("/directory/companies/" + std::to_string(cafe));
    get("/directory/companies/" + std::to_string(cafe));
    get("/directory/companies/" + std::to_string(cafe));
    // Called for its waiting, not its result. The three pages above raise the café from 5 visits
    // to 8, past the 7 of 臺灣公司, so it must now lead the list.
    visits(cafe);  // once the visits are committed
    EXPECT_EQ(listed(get("/directory?nature=FOOD&sort=visits").body),
              (std::vector<std::string>{"CAFÉ ZÜRICH", "臺灣公司", "CAFÉ NOIR", "GROSSE STRASSE 5", "HAUPTSTRAßE 7",
                                        "Tea House ltd"}));
}

// Checks the links and the jump field on the first and last of three pages, then what page numbers
// outside the range give.
TEST_F(DirectoryFront, ListingPagesHaveFirstLastAndAJump)
{
    fill(45);  // 48 companies: pages of 20, 20 and 8
    Http first = get("/directory?sort=visits");
    EXPECT_EQ(listed(first.body).size(), 20u);
    EXPECT_NE(first.body.find("Page 1 of 3"), std::string::npos);
    // The first page has nothing before it, so it must not offer a link back.
    EXPECT_EQ(first.body.find("rel=\"prev\""), std::string::npos);
    // The links keep the chosen sort. In the page's HTML the & between parameters has to be
    // written &amp;.
    EXPECT_NE(first.body.find("<a href=\"/directory?sort=visits&amp;page=2\" rel=\"next\">Next page</a>"),
              std::string::npos);
    EXPECT_NE(first.body.find("<a href=\"/directory?sort=visits&amp;page=3\">Last page</a>"), std::string::npos);
    EXPECT_NE(first.body.find("<label for=\"jump\">Go to page</label><input id=\"jump\" name=\"page\" "
                              "type=\"number\" inputmode=\"numeric\" min=\"1\" max=\"3\" value=\"1\">"),
              std::string::npos);
    // The jump is a form of its own, and a form sends just its own fields; without this hidden one
    // a jump would lose the chosen order.
    EXPECT_NE(first.body.find("<input type=\"hidden\" name=\"sort\" value=\"visits\">"), std::string::npos);

    Http last = get("/directory?sort=visits&page=3");
    EXPECT_EQ(listed(last.body).size(), 8u);
    // The link to page 1 leaves the page parameter out, so it is the same address as the listing
    // without a page.
    EXPECT_NE(last.body.find("<a href=\"/directory?sort=visits\">First page</a>"), std::string::npos);
    EXPECT_NE(last.body.find("rel=\"prev\">Previous page</a>"), std::string::npos);
    EXPECT_EQ(last.body.find("rel=\"next\""), std::string::npos);
    // By name: in byte order, past a first eight bytes that many share ("FILLER 0").
    std::vector<std::string> byName;
    // The filter on OTHER leaves the 45 fillers, and a page shows 20 of them: 00 to 19.
    for (int i = 0; i < 20; i++) {
        char name[32];
        snprintf(name, sizeof name, "FILLER %02d", i);
        byName.push_back(name);
    }
    EXPECT_EQ(listed(get("/directory?nature=OTHER").body), byName);
    // Beyond the last page, and a page that is no number, show a page that is there.
    EXPECT_EQ(listed(get("/directory?sort=visits&page=99").body), listed(last.body));
    // A number below the range gives the first page and one above it the last. The API differs: it
    // answers a page it cannot read with 400.
    EXPECT_EQ(listed(get("/directory?sort=visits&page=-1").body), listed(first.body));
}

// Compares page 2 asked for before any other with the same page cut from the whole order.
TEST_F(DirectoryFront, APageAskedForFirstIsThatPageOfTheWholeOrder)
{
    // The first request of a state orders only its page's companies, the
    // next the whole list (kept for the pages after): every way to a page
    // gives the same page, ties (the visits 5 and 9 that two fillers share
    // with the companies of fill()) by insertion.
    fill(45);  // 48 companies: pages of 20, 20 and 8
    // Each sort makes a search not asked for before, so each round starts with its page 2 as the
    // first request.
    for (const char* sort : {"name", "visits", "newest"}) {
        std::string target = std::string("/directory?q=e&sort=") + sort + "&page=";
        std::vector<std::string> second = listed(get(target + "2").body);  // before any other page
        std::vector<std::string> all;
        for (int page = 1; page <= 3; page++) {
            std::vector<std::string> names = listed(get(target + std::to_string(page)).body);
            all.insert(all.end(), names.begin(), names.end());
        }
        // With 20 on a page, page 2 is entries 20 to 39 of the three pages put together.
        EXPECT_EQ(second, std::vector<std::string>(all.begin() + 20, all.begin() + 40)) << sort;
        EXPECT_EQ(listed(get(target + "2").body), second) << sort;
        // A set drops repeats, so equal sizes mean that no company appears on two pages.
        EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << sort;
        // 48 companies less one. 臺灣公司 has an E in its address, website and email but in no other
        // text, so the count also shows that the search does not look in those three.
        EXPECT_EQ(all.size(), 47u) << sort;  // all but 臺灣公司
    }
}

// Checks how a page's language is chosen, and that a choice made by parameter is carried on in the
// links.
TEST_F(DirectoryFront, LanguageFollowsAcceptLanguageOrTheLangParameter)
{
    fill();
    // The highest q wins whatever the order: en;q=0.1, zh-TW;q=0.9 gives Chinese. Languages the
    // front does not have are passed over, so fr-CH with zh-HK;q=0.4 gives Chinese too. A q of 0
    // rules a language out, the letter q may be a capital, and English is what remains when
    // nothing fits.
    struct {
        const char* target;
        const char* acceptLanguage;
        const char* lang;
        const char* text;
    } cases[] = {
        {"/directory", "", "en", "3 companies found."},
        {"/directory", "Accept-Language: zh-TW,zh;q=0.9,en;q=0.8\r\n", "zh-Hant", "找到 3 間公司。"},
        {"/directory", "Accept-Language: zh-hant\r\n", "zh-Hant", "搜尋公司"},
        {"/directory", "Accept-Language: en-GB,zh;q=0.5\r\n", "en", "Find a company"},
        {"/directory", "Accept-Language: fr-CH, fr;q=0.9, zh-HK;q=0.4\r\n", "zh-Hant", "搜尋公司"},
        {"/directory", "Accept-Language: de\r\n", "en", "Find a company"},
        {"/directory", "Accept-Language: en;q=0.1, zh-TW;q=0.9\r\n", "zh-Hant", "搜尋公司"},
        {"/directory", "Accept-Language: zh-TW;Q=0.1, en;q=0.9\r\n", "en", "Find a company"},
        {"/directory", "Accept-Language: zh;q=0, en;q=0.2\r\n", "en", "Find a company"},
        {"/directory?lang=zh-Hant", "Accept-Language: en\r\n", "zh-Hant", "搜尋公司"},
        {"/directory/new", "Accept-Language: zh-TW\r\n", "zh-Hant", "加入你的公司"},
        {"/directory/nothing-here", "Accept-Language: zh-TW\r\n", "zh-Hant", "找不到公司"},
    };
    for (const auto& c : cases) {
        Http h = get(c.target, c.acceptLanguage);
        EXPECT_NE(h.body.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos) << c.acceptLanguage;
        EXPECT_NE(h.body.find(c.text), std::string::npos) << c.acceptLanguage;
        // Expected also where the parameter decided: a cache must keep the replies for different
        // Accept-Language values apart.
        EXPECT_EQ(h.head["vary"], "Accept-Language");
    }
    // A language chosen by parameter stays with the links.
    Http h = get("/directory?lang=zh-Hant");
    // The listing itself was asked for with lang, so the links to companies must bring it along.
    EXPECT_NE(h.body.find("href=\"/directory/companies/" + std::to_string(cafe) + "?lang=zh-Hant\""),
              std::string::npos);
    // The link to the other language shows the same search.
    EXPECT_NE(
        get("/directory?q=caf%C3%A9&sort=visits").body.find("href=\"?q=caf%C3%A9&amp;sort=visits&amp;lang=zh-Hant\""),
        std::string::npos);
}

// Follows one company's count through both fronts, then stores a name made of markup to test the
// escaping, and last asks for ids that denote no company.
TEST_F(DirectoryFront, CompanyPageCountsVisitsWithTheClassicPage)
{
    fill();
    Http h = get("/directory/companies/" + std::to_string(cafe));
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.head["cache-control"], "no-store");
    // Asked by count(), as head["etag"] would create the entry and could not tell absent from
    // empty.
    EXPECT_EQ(h.head.count("etag"), 0u);
    EXPECT_NE(h.body.find("<h1>CAFÉ ZÜRICH</h1>"), std::string::npos);
    EXPECT_NE(h.body.find("<a href=\"http://www.example.test\">www.example.test</a>"), std::string::npos);
    EXPECT_NE(h.body.find("<a href=\"mailto:sales@example.test\">sales@example.test</a>"), std::string::npos);
    EXPECT_NE(h.body.find("<a href=\"https://www.openstreetmap.org/search?query=1%20QUEEN%27S%20ROAD%20%26%20CO\">"),
              std::string::npos);
    // fill() gave the café 5 visits, and the page above added one.
    EXPECT_EQ(visits(cafe), 6);
    // The classic page is read with roundTrip(), as its request carries no Host line.
    parse(roundTrip(port, "GET /?page=showCompany&recordId=" + std::to_string(cafe) + " HTTP/1.1\r\n\r\n"));
    get("/directory/companies/" + std::to_string(cafe));
    // 6 from before, one from the classic page and one from the front: both count on the same
    // record.
    EXPECT_EQ(visits(cafe), 8);

    // The schema.org data parse back, and no text closes their script or
    // (after "<!--") hides its end.
    Company c;
    // Holds what could end the script element, open a comment in it, break a JSON string or, as
    // U+2028, end a line in older JavaScript.
    c.companyName = "</SCRIPT><!--<SCRIPT><B>X\u2028\"Y\"";
    c.telephone = "123";
    oid_t hostile = insert(c).getOid();
    db.commit();
    std::string body = get("/directory/companies/" + std::to_string(hostile)).body;
    size_t start = body.find("<script type=\"application/ld+json\">");
    ASSERT_NE(start, std::string::npos);
    start += strlen("<script type=\"application/ld+json\">");
    // Takes the text up to the first "</script>" after the opening tag.
    std::string data = body.substr(start, body.find("</script>", start) - start);
    // The name's closing tag is in capitals, which the search for "</script>" just above does not
    // see, so the single characters are tested here.
    EXPECT_EQ(data.find_first_of("<>&"), std::string::npos) << data;
    EXPECT_EQ(data.find("\u2028"), std::string::npos) << data;
    nlohmann::json j = nlohmann::json::parse(data);
    EXPECT_EQ(j["@type"], "Organization");
    // Escaping must not change the data: after parsing, the name is exactly the stored one.
    EXPECT_EQ(j["name"], "</SCRIPT><!--<SCRIPT><B>X\u2028\"Y\"");
    EXPECT_EQ(j["telephone"], "123");
    EXPECT_NE(body.find("<h1>&lt;/SCRIPT&gt;&lt;!--&lt;SCRIPT&gt;&lt;B&gt;X\u2028&quot;Y&quot;</h1>"),
              std::string::npos);

    // The list has ids that name nothing, one with a leading zero, one that is no number, and the
    // id of a Nature record, which exists but is no company. 4294967296 is 2 to the power 32 and
    // would become 0 if it were cut to 32 bits.
    for (const std::string& missing :
         std::vector<std::string>{"0", "01", "99999999", "abc", std::to_string(food.getOid()), "4294967296"}) {
        Http none = get("/directory/companies/" + missing);
        EXPECT_EQ(none.status, 404) << missing;
        EXPECT_NE(none.body.find("Company not found"), std::string::npos) << missing;
    }
    // Unchanged since the check above, so the failed requests counted nothing for this company.
    EXPECT_EQ(visits(cafe), 8);
}

// The properties of one vCard ("NAME;PARAMS" to the value, unescaped),
// its lines unfolded as a contacts program does.
std::multimap<std::string, std::string> readVCard(const std::string& card)
{
    std::string unfolded;
    for (size_t i = 0; i < card.size(); i++) {
        // A line end followed by a blank is a fold and is dropped whole: 2 added here and 1 by the
        // loop pass its three bytes.
        if (card.compare(i, 3, "\r\n ") == 0) {
            i += 2;
        } else {
            unfolded += card[i];
        }
    }
    std::multimap<std::string, std::string> properties;
    // A property ends at its "\r\n"; text after the last one would be ignored, so a card without a
    // final line end loses its last property and the test notices.
    for (size_t at = 0, end; (end = unfolded.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string line = unfolded.substr(at, end - at);
        // The first colon ends the name and its parameters; later ones belong to the value.
        size_t colon = line.find(':');
        std::string value;
        for (size_t i = colon + 1; i < line.size(); i++) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                // Taking the next character together with the backslash keeps pairs apart: an
                // escaped backslash followed by n reads as a backslash and an n, not as a line
                // break.
                char c = line[++i];
                value += c == 'n' || c == 'N' ? '\n' : c;
            } else {
                value += line[i];
            }
        }
        // A multimap keeps repeated properties, so the test can see when one was written twice.
        properties.emplace(line.substr(0, colon), value);
    }
    return properties;
}

// Reads a card back property by property, then follows its tag through a visit to the company.
TEST_F(DirectoryFront, CompanyVCardParsesBackAndIsCachedWithoutAVisit)
{
    fill();
    Company c;
    // The name and the description hold a comma, a semicolon, a line break and a backslash, which
    // a vCard has to escape; each must come back unchanged.
    c.companyName = "CAFÉ ZÜRICH, BAKERY; SINCE 1901";
    c.nature = food;
    c.location = central;
    c.contactPerson = "MRS MÜLLER";
    c.telephone = "(852) 2345 6789";
    c.fax = "(852) 2345 6780";
    c.email = "sales@example.test";
    c.description = "BREAD, CAKES; AND\nCOFFEE \\ TEA";
    oid_t oid = insert(c).getOid();
    db.commit();

    std::string target = "/directory/companies/" + std::to_string(oid) + ".vcf";
    Http h = get(target);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.head["content-type"], "text/vcard; charset=utf-8");
    EXPECT_EQ(h.head["cache-control"], "public, max-age=5, stale-while-revalidate=30");
    std::multimap<std::string, std::string> card = readVCard(h.body);
    // Wants the property exactly once and returns "" otherwise, so that find() is not dereferenced
    // when there is none.
    auto one = [&](const char* name) {
        EXPECT_EQ(card.count(name), 1u) << name;
        return card.count(name) == 1 ? card.find(name)->second : std::string();
    };
    EXPECT_EQ(one("BEGIN"), "VCARD");
    EXPECT_EQ(one("VERSION"), "4.0");
    EXPECT_EQ(one("FN"), "CAFÉ ZÜRICH, BAKERY; SINCE 1901");
    EXPECT_EQ(one("ORG"), "CAFÉ ZÜRICH, BAKERY; SINCE 1901");
    // The key is the whole text before the colon, so the parameters must match in spelling and
    // order.
    EXPECT_EQ(one("TEL;TYPE=work,voice"), "(852) 2345 6789");
    EXPECT_EQ(one("TEL;TYPE=fax"), "(852) 2345 6780");
    EXPECT_EQ(one("EMAIL;TYPE=work"), "sales@example.test");
    EXPECT_EQ(one("CATEGORIES"), "FOOD");
    EXPECT_EQ(one("NOTE"), "BREAD, CAKES; AND\nCOFFEE \\ TEA");
    EXPECT_EQ(one("END"), "VCARD");

    // Validated like the front's other cacheable replies, and no visit counted.
    Http again = get(target, "If-None-Match: " + h.head["etag"] + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // Two requests for the card have been made by now, and neither is a visit.
    EXPECT_EQ(visits(oid), 0);
    // The company page links to its card (and its visit changes the card's tag).
    EXPECT_NE(get("/directory/companies/" + std::to_string(oid)).body.find("href=\"" + target + "\""),
              std::string::npos);
    // One visit, from the company page just above; waiting for it also makes sure it is committed
    // before the next line.
    EXPECT_EQ(visits(oid), 1);
    // The commit of that visit changed the state of the database, so the old tag no longer matches
    // and the card is sent in full.
    EXPECT_EQ(get(target, "If-None-Match: " + h.head["etag"] + "\r\n").status, 200);

    for (const std::string& missing : {std::string("99999999"), std::to_string(food.getOid()), std::string("0")}) {
        Http none = get("/directory/companies/" + missing + ".vcf");
        EXPECT_EQ(none.status, 404) << missing;
        EXPECT_EQ(none.head["cache-control"], "no-store") << missing;
        EXPECT_EQ(none.head.count("etag"), 0u) << missing;
    }
}

// Checks the keys and types of the API's replies, and that its errors are JSON as well.
TEST_F(DirectoryFront, ApiAnswersJsonOfTheDocumentedShape)
{
    fill(45);
    Http h = get("/api/companies?nature=OTHER&sort=visits&page=2&pageSize=10");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.head["content-type"], "application/json; charset=utf-8");
    nlohmann::json j = nlohmann::json::parse(h.body);
    // total counts every match, not the ten on this page.
    EXPECT_EQ(j["total"], 45);
    EXPECT_EQ(j["page"], 2);
    EXPECT_EQ(j["pageSize"], 10);
    ASSERT_EQ(j["companies"].size(), 10u);
    // Fillers in order of visits run from 44 down, so page 1 holds 44 to 35 and page 2 begins with
    // 34.
    EXPECT_EQ(j["companies"][0]["name"], "FILLER 34");  // visits 44 down to 35 on page 1

    nlohmann::json one = nlohmann::json::parse(get("/api/companies/" + std::to_string(cafe)).body);
    // Texts that are empty must still be strings. expireDate is not in the list, since
    // companyJson() may give null for it.
    for (const char* key : {"name", "nature", "location", "description", "contactPerson", "telephone", "fax", "address",
                            "website", "email", "joinDate", "url"}) {
        EXPECT_TRUE(one[key].is_string()) << key;
    }
    EXPECT_EQ(one["id"], cafe);
    EXPECT_EQ(one["visits"], 5);
    EXPECT_EQ(one["nature"], "FOOD");
    EXPECT_TRUE(std::regex_match(one["joinDate"].get<std::string>(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    EXPECT_EQ(one["url"], "/directory/companies/" + std::to_string(cafe));

    nlohmann::json natures = nlohmann::json::parse(get("/api/natures").body);
    // FOOD comes first by name. Its 2 companies are the café and 臺灣公司; company() sets just the
    // reference in the Company, so the count on the nature must follow from that.
    EXPECT_EQ(natures["natures"][0], (nlohmann::json{{"name", "FOOD"}, {"companies", 2}}));
    EXPECT_EQ(nlohmann::json::parse(get("/api/locations").body)["locations"].size(), 2u);

    // 101 and 0 lie just outside the allowed page sizes of 1 to 100. An address the API does not
    // have must get a JSON error too, not an HTML page.
    struct {
        const char* target;
        int status;
    } errors[] = {
        {"/api/companies/99999999", 404}, {"/api/companies?pageSize=101", 400}, {"/api/companies?pageSize=0", 400},
        {"/api/companies?page=x", 400},   {"/api/companies?sort=up", 400},      {"/api/nothing", 404},
    };
    for (const auto& e : errors) {
        Http err = get(e.target);
        EXPECT_EQ(err.status, e.status) << e.target;
        EXPECT_EQ(err.head["content-type"], "application/json; charset=utf-8") << e.target;
        nlohmann::json body = nlohmann::json::parse(err.body);
        // The status stands in the head and again in the body, and the two must agree.
        EXPECT_EQ(body["error"]["status"], e.status) << e.target;
        EXPECT_TRUE(body["error"]["message"].is_string()) << e.target;
    }
}

// Takes a reply's tag and checks when it still answers 304: in the same state and for the same
// request, in any form the header allows.
TEST_F(DirectoryFront, CachedRepliesAnswerIfNoneMatchUntilACommit)
{
    fill();
    // Each round adds a company at its end, so the next target starts from a new state.
    for (const char* target :
         {"/directory?q=cafe", "/api/companies", "/api/natures", "/directory/sitemap.xml", "/robots.txt"}) {
        Http full = get(target);
        EXPECT_EQ(full.status, 200) << target;
        EXPECT_EQ(full.head["cache-control"], "public, max-age=5, stale-while-revalidate=30") << target;
        std::string tag = full.head["etag"];
        ASSERT_FALSE(tag.empty()) << target;
        // The tag stands second in the list, so a comparison with the whole header or with its
        // first entry would miss it.
        Http again = get(target, "If-None-Match: \"other\", " + tag + "\r\n");
        EXPECT_EQ(again.status, 304) << target;
        EXPECT_EQ(again.body, "") << target;
        EXPECT_EQ(again.head["etag"], tag) << target;
        // Another language: another tag.
        EXPECT_EQ(get(target, "If-None-Match: " + tag + "\r\nAccept-Language: zh-TW\r\n").status, 200) << target;
        // Any commit changes every tag.
        company("NEW ONE", food, central);
        // robots.txt is in the list although no commit changes its text: the tag follows the state
        // of the database, not the body.
        EXPECT_EQ(get(target, "If-None-Match: " + tag + "\r\n").status, 200) << target;
    }
    // The forms of If-None-Match: a list (blanks and tabs between), weak tags, "*".
    std::string current = get("/directory").head["etag"];
    // If-None-Match is compared weakly, so W/ before the current tag makes no difference.
    for (const std::string& header :
         std::vector<std::string>{current, "W/" + current, "\"a\",\t" + current + " , \"b\"", "*", "\"a\", *"}) {
        EXPECT_EQ(get("/directory", "If-None-Match: " + header + "\r\n").status, 304) << header;
    }
    // The last entry is the current tag with its quotes cut off, which is no valid tag and must
    // not match.
    for (const std::string& header :
         std::vector<std::string>{"\"a\"", "W/\"a\"", current.substr(1, current.size() - 2)}) {
        EXPECT_EQ(get("/directory", "If-None-Match: " + header + "\r\n").status, 200) << header;
    }
    // "*" asks whether there is anything: not for a company that is not there.
    EXPECT_EQ(get("/directory/companies/" + std::to_string(cafe) + ".vcf", "If-None-Match: *\r\n").status, 304);
    // The id is looked up first; a company that is not there gives 404 even for a request that
    // would accept anything.
    EXPECT_EQ(get("/directory/companies/99999999.vcf", "If-None-Match: *\r\n").status, 404);
    EXPECT_EQ(get("/api/companies/99999999", "If-None-Match: *\r\n").status, 404);
    // Replies that name the host have a tag for each host.
    std::string robots = get("/robots.txt").head["etag"];
    EXPECT_EQ(
        parse(roundTrip(port, "GET /robots.txt HTTP/1.1\r\nHost: other.test\r\nIf-None-Match: " + robots + "\r\n\r\n"))
            .status,
        200);
    // Another request: another tag.
    std::string tag = get("/directory?q=cafe").head["etag"];
    // Same state and same path: the parameters alone must make the tag differ, here by q and below
    // by sort.
    EXPECT_EQ(get("/directory?q=zurich", "If-None-Match: " + tag + "\r\n").status, 200);
    EXPECT_EQ(get("/directory?q=cafe&sort=visits", "If-None-Match: " + tag + "\r\n").status, 200);
    // A company page never validates: each view is a visit.
    EXPECT_EQ(get("/directory/companies/" + std::to_string(cafe), "If-None-Match: *\r\n").status, 200);
}

// HEAD is answered as GET without the body, on the front's addresses; it
// counts no visit; the classic pages still refuse it.
TEST_F(DirectoryFront, HeadAnswersAsGetWithoutItsBodyAndCountsNoVisit)
{
    fill();
    std::string company = "/directory/companies/" + std::to_string(cafe);
    // The list has a page, a JSON reply, the XML sitemap and the company page, which is made
    // outside the cached way of the other three.
    for (const std::string& target : {std::string("/directory?q=cafe"), std::string("/api/companies"),
                                      std::string("/directory/sitemap.xml"), company}) {
        Http full = get(target);
        // Kept as raw text, because parse() would compare the announced length with the empty body
        // and report a failure.
        std::string head = roundTrip(port, "HEAD " + target + " HTTP/1.1\r\nHost: dir.test\r\n\r\n");
        EXPECT_EQ(head.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << head;
        // The first blank line must be the last four bytes of the reply.
        EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << "no body: " << head;
        // The length must be that of the body a GET receives. For the company page the GET before
        // adds a visit, but the count then goes from 5 to 6 and the page keeps its length.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(full.body.size()) + "\r\n"), std::string::npos)
            << head;
    }
    // Read after the loop, whose GET of the company page did count, so that the HEAD alone lies
    // between the two readings.
    int seen = visits(cafe);
    roundTrip(port, "HEAD " + company + " HTTP/1.1\r\nHost: dir.test\r\n\r\n");
    EXPECT_EQ(visits(cafe), seen);
    std::string classic = roundTrip(port, "HEAD /?page=listCompany HTTP/1.1\r\n\r\n");
    EXPECT_EQ(classic.compare(0, 12, "HTTP/1.1 405"), 0) << classic;
}

// Replies of one state are kept and sent again as they were made; any
// commit, and any other request (language, host), makes its own.
TEST_F(DirectoryFront, KeptRepliesFollowTheStateTheLanguageAndTheHost)
{
    fill();
    Http first = get("/directory?sort=newest");
    Http again = get("/directory?sort=newest");
    // Equal bodies and tags do not prove that the reply was kept; they prove that a kept one is
    // the same as a new one.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.head["etag"], first.head["etag"]);
    // The same address in Chinese must not be answered with the English reply just made.
    EXPECT_NE(get("/directory?sort=newest", "Accept-Language: zh-TW\r\n").body.find("<html lang=\"zh-Hant\">"),
              std::string::npos);
    company("NEWEST CO", food, central);
    Http after = get("/directory?sort=newest");
    EXPECT_NE(after.head["etag"], first.head["etag"]);
    EXPECT_NE(after.body.find("NEWEST CO"), std::string::npos);
    // The API has to follow the commit as the page does; a search kept from before would lack the
    // new company.
    EXPECT_NE(get("/api/companies?sort=newest").body.find("NEWEST CO"), std::string::npos);
    std::string other =
        parse(roundTrip(port, "GET /robots.txt HTTP/1.1\r\nHost: other.test\r\n\r\n")).body;
    EXPECT_NE(other.find("http://other.test/directory/sitemap.xml"), std::string::npos) << other;
    // The reply made for other.test must not be given to a request that names another host.
    EXPECT_EQ(get("/robots.txt").body.find("other.test"), std::string::npos);
}

// The listing keeps the natures and locations it shows between requests:
// each worker's next listing after a commit shows the new state.
TEST_F(DirectoryFront, ListingShowsTheNaturesAndLocationsOfTheCurrentState)
{
    fill();
    for (int i = 0; i < 8; i++) {  // each worker has read them
        std::string body = get("/directory").body;
        EXPECT_NE(body.find("<option value=\"OTHER\">OTHER</option>"), std::string::npos);
        // Not there yet, so finding it later shows that the lists were read again.
        EXPECT_EQ(body.find("ZOO &amp; PETS"), std::string::npos);
    }
    // The & makes the name test the escaping too: %26 in the address, &amp; in the option.
    dbReference<Nature> zoo = lookupValue<Nature>("ZOO & PETS");
    dbReference<Location> peak = lookupValue<Location>("THE PEAK");
    company("AAA ANIMALS", zoo, peak);
    // Repeated like the loop above, so that a worker that has read the old lists is asked again.
    for (int i = 0; i < 8; i++) {
        std::string body = get("/directory?nature=ZOO%20%26%20PETS").body;
        EXPECT_NE(body.find("<option value=\"ZOO &amp; PETS\" selected>ZOO &amp; PETS</option>"), std::string::npos);
        EXPECT_NE(body.find("<option value=\"THE PEAK\">THE PEAK</option>"), std::string::npos);
        // The line under a name joins nature, location and visits; its 0 also shows that the
        // requests for the listing count no visit.
        EXPECT_NE(body.find("AAA ANIMALS</a><p class=\"meta\">ZOO &amp; PETS · THE PEAK · 0 visits</p>"),
                  std::string::npos);
    }
}

// Checks that every company has its address in the sitemap and that robots.txt names the sitemap
// on the host asked for.
TEST_F(DirectoryFront, SitemapListsEveryCompanyAndRobotsPointToIt)
{
    fill(2);
    Http map = get("/directory/sitemap.xml");
    EXPECT_EQ(map.head["content-type"], "application/xml; charset=utf-8");
    // 38 is the length of the XML declaration, which has to be the very start of the document.
    EXPECT_EQ(map.body.compare(0, 38, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 0);
    std::regex loc("<loc>http://dir\\.test/directory/companies/[0-9]+</loc>");
    // Three companies of fill() and two fillers. The host in each address is the dir.test that
    // get() sends.
    EXPECT_EQ(std::distance(std::sregex_iterator(map.body.begin(), map.body.end(), loc), std::sregex_iterator()), 5);
    EXPECT_NE(map.body.find("<loc>http://dir.test/directory/companies/" + std::to_string(taiwan) + "</loc>"),
              std::string::npos);
    Http robots = get("/robots.txt");
    EXPECT_EQ(robots.head["content-type"], "text/plain; charset=utf-8");
    EXPECT_NE(robots.body.find("Sitemap: http://dir.test/directory/sitemap.xml\n"), std::string::npos);
}

// Follows the form from empty, through refused, to stored, and then looks for the company through
// the API.
TEST_F(DirectoryFront, InsertionFormKeepsTypedValuesAndUsesTheSharedRules)
{
    fill();
    Http form = get("/directory/new");
    EXPECT_EQ(form.status, 200);
    for (const char* id : {"nature", "otherNature", "location", "otherLocation", "companyName", "description",
                           "contactPerson", "telephone", "fax", "address", "website", "email"}) {
        // for, id and name must all be the same word: the label finds its field by the id, and the
        // form sends the value under the name.
        EXPECT_NE(form.body.find(std::string("<label for=\"") + id + "\">"), std::string::npos) << id;
        EXPECT_NE(form.body.find(std::string("id=\"") + id + "\" name=\"" + id + "\""), std::string::npos) << id;
    }

    // Refused: each reason beside its field, the typed values as typed, nothing stored.
    Http refused = post("/directory/new",
                        "nature=Other&otherNature=&location=CENTRAL&companyName=caf%C3%A9+%3Cb%3E"
                        "&description=&contactPerson=&telephone=");
    EXPECT_EQ(refused.status, 422);
    // The empty otherNature is reported at the nature field, where the visitor chose Other.
    EXPECT_NE(refused.body.find("<p class=\"error\" id=\"nature-error\">Type the other business nature.</p>"),
              std::string::npos);
    EXPECT_NE(refused.body.find("<p class=\"error\" id=\"description-error\">Description cannot be empty.</p>"),
              std::string::npos);
    // The list of errors links to the fields, so the target after # has to be a field's id.
    EXPECT_NE(refused.body.find("<li><a href=\"#telephone\">Telephone cannot be empty.</a></li>"), std::string::npos);
    // The name was acceptable, so it must have no error although the form as a whole was refused.
    EXPECT_EQ(refused.body.find("companyName-error"), std::string::npos);
    // Decoded from the request and escaped for the page, but still in small letters: a refused
    // value comes back as typed.
    EXPECT_NE(refused.body.find("name=\"companyName\" value=\"café &lt;b&gt;\""), std::string::npos);
    EXPECT_NE(refused.body.find("<option value=\"CENTRAL\" selected>"), std::string::npos);
    EXPECT_NE(refused.body.find("<option value=\"Other\" selected>"), std::string::npos);

    // A body of no bytes is a form with every field missing, so each required one is reported, in
    // the language of the request.
    Http zh =
        parse(roundTrip(port, "POST /directory/new HTTP/1.1\r\nAccept-Language: zh-TW\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_NE(zh.body.find("請選擇業務性質。"), std::string::npos);
    EXPECT_NE(zh.body.find("電話不可留空。"), std::string::npos);
    // The language chosen by parameter goes with the form's address.
    Http chosen = post("/directory/new?lang=zh-Hant", "companyName=x");
    EXPECT_NE(chosen.body.find("<html lang=\"zh-Hant\">"), std::string::npos);
    EXPECT_NE(chosen.body.find("action=\"/directory/new?lang=zh-Hant\""), std::string::npos);

    // Stored by the shared routine: upper case where the rules say, the Other nature created once.
    std::string body = "nature=Other&otherNature=bakery&location=CENTRAL&companyName=caf%C3%A9+du+lac"
                       "&description=bread&contactPerson=ann&telephone=123&email=a%40b.test";
    Http stored = post("/directory/new", body);
    EXPECT_EQ(stored.status, 200);
    EXPECT_NE(stored.body.find("CAFÉ DU LAC"), std::string::npos);
    // The same company again is refused beside its name.
    Http again = post("/directory/new", body);
    // The same body as before must now be refused, because the first request has stored the
    // company.
    EXPECT_EQ(again.status, 422);
    EXPECT_NE(again.body.find("<p class=\"error\" id=\"companyName-error\">This company is already in the "
                              "directory.</p>"),
              std::string::npos);
    nlohmann::json found = nlohmann::json::parse(get("/api/companies?nature=BAKERY").body);
    // Still one, although the form was sent twice.
    EXPECT_EQ(found["total"], 1);
    EXPECT_EQ(found["companies"][0]["name"], "CAFÉ DU LAC");
    EXPECT_EQ(found["companies"][0]["email"], "a@b.test");
    nlohmann::json natures = nlohmann::json::parse(get("/api/natures").body);
    // The typed "bakery" is stored in capitals, with one company, and stands before FOOD by name.
    EXPECT_EQ(natures["natures"][0], (nlohmann::json{{"name", "BAKERY"}, {"companies", 1}}));
    EXPECT_EQ(get("/directory/new", "").status, 200);
    EXPECT_EQ(roundTrip(port, "PUT /directory/new HTTP/1.1\r\n\r\n").compare(0, 12, "HTTP/1.1 405"), 0);
    Http wrongMethod = post("/directory/sitemap.xml", "");
    EXPECT_EQ(wrongMethod.status, 405);
    // A 405 has to name the methods the address does take.
    EXPECT_EQ(wrongMethod.head["allow"], "GET, HEAD");
}

// Starts the server again with other settings three times in one database, so the companies of one
// part are still listed in the next.
TEST_F(DirectoryFront, InsertionFormTakesTheWebsLimitsAndModes)
{
    fill();
    WebSettings settings;
    // Small enough to be used up by two stored companies.
    settings.insertionsPerClientPerHour = 2;
    // Lets submit() play several clients over one address, each named by its X-Forwarded-For line.
    settings.trustedProxies = {"127.0.0.1"};  // the test's requests come through a "proxy"
    // Below the 9000 that a later request announces. That request sends just a few bytes of body,
    // so it has to be refused on the announced length.
    settings.maxRequestBytes = 8192;
    serve(settings);
    auto submit = [&](const std::string& name, const std::string& client, const std::string& more = "") {
        return post("/directory/new",
                    "nature=FOOD&location=CENTRAL&companyName=" + name + "&description=d&contactPerson=p&telephone=1"
                        + more,
                    "X-Forwarded-For: " + client + "\r\n");
    };
    // Asks the API and not the database, so it counts what a visitor can find.
    auto total = [&](const char* q) {
        return nlohmann::json::parse(get(std::string("/api/companies?q=") + q).body)["total"].get<int>();
    };

    // A company listed already, its name in other letter case and blanks, is refused beside the name.
    EXPECT_EQ(submit("one", "203.0.113.5").status, 200);
    // In a form a + is a blank, so this name arrives as " One  " and must still be recognised as
    // "one".
    Http twice = submit("+One++", "203.0.113.5");
    EXPECT_EQ(twice.status, 422);
    EXPECT_NE(twice.body.find("<p class=\"error\" id=\"companyName-error\">This company is already in the "
                              "directory.</p>"),
              std::string::npos);
    // A field beyond its length, beside the field (in Chinese too).
    Http tooLong = submit("long", "203.0.113.5", "&address=" + std::string(401, 'a'));
    EXPECT_EQ(tooLong.status, 422);
    EXPECT_NE(tooLong.body.find("id=\"address-error\">Address is longer than 400 characters.</p>"), std::string::npos);
    Http tooLongZh = post("/directory/new?lang=zh-Hant", "address=" + std::string(401, 'a'));
    EXPECT_NE(tooLongZh.body.find("id=\"address-error\">地址不可超過 400 個字元。</p>"), std::string::npos);

    // The quota of the client the trusted proxy names: its third company in the hour gets 429.
    EXPECT_EQ(submit("two", "203.0.113.5").status, 200);
    // Companies one and two have used up the quota. The duplicate and the overlong address in
    // between were refused and must not have counted, or two would already have got 429.
    Http spent = submit("three", "203.0.113.5");
    EXPECT_EQ(spent.status, 429);
    // The clock has not moved since the first company, so the whole hour is still to wait.
    EXPECT_EQ(spent.head["retry-after"], "3600");
    EXPECT_NE(spent.body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(spent.body.find("Too many new companies have been sent from your address; please try again later."),
              std::string::npos);
    // A request beyond the quota must store nothing.
    EXPECT_EQ(total("three"), 0);
    EXPECT_EQ(submit("three", "198.51.100.7").status, 200);  // another client has its own
    // Moves the clock on by exactly the time that Retry-After gave, after which the client must be
    // taken again.
    clock.now += 3600;
    EXPECT_EQ(submit("four", "203.0.113.5").status, 200);

    // Every request of the front passes the server's one reading of requests and its limit.
    EXPECT_EQ(roundTrip(port, "POST /directory/new HTTP/1.1\r\nContent-Length: 9000\r\n\r\ncompanyName=x")
                  .compare(0, 21, "HTTP/1.1 413 Request "),
              0);
    // Two lengths that differ leave the end of the body open, so the request is refused and not
    // read by one of them.
    EXPECT_EQ(roundTrip(port, "POST /directory/new HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                  .compare(0, 24, "HTTP/1.1 400 Bad Request"),
              0);

    // Held: received, kept apart for the operator, neither listed nor its new nature stored.
    settings.webInsertions = WebSettings::Insertions::held;
    serve(settings);
    Http held = post("/directory/new",
                     "nature=Other&otherNature=tea&location=CENTRAL&companyName=held+co"
                     "&description=d&contactPerson=p&telephone=1");
    EXPECT_EQ(held.status, 202);
    EXPECT_NE(held.body.find("It will be listed in the directory once it has been approved."), std::string::npos);
    EXPECT_EQ(total("held"), 0);
    // The nature typed with a held company must not reach the public list before the company does.
    EXPECT_EQ(get("/api/natures").body.find("TEA"), std::string::npos);
    dbCursor<WebSubmission> waiting;
    // ASSERT, because the lines below dereference the record.
    ASSERT_EQ(waiting.select(""), 1u);
    // The held texts are already in capitals, so the rules of the form were applied before the
    // company was put aside.
    EXPECT_STREQ(waiting.get()->companyName, "HELD CO");
    EXPECT_STREQ(waiting.get()->natureName, "TEA");
    // Ends the test thread's own reading of the database before the server is started again.
    db.commit();

    // Closed: the form is replaced by a page saying so, and a submission is refused.
    settings.webInsertions = WebSettings::Insertions::closed;
    serve(settings);
    Http closedForm = get("/directory/new");
    EXPECT_NE(closedForm.body.find("New companies are not taken on the web."), std::string::npos);
    // A notice beside a form still in place would not do: the form itself must be gone.
    EXPECT_EQ(closedForm.body.find("<form method=\"post\""), std::string::npos);
    // Sent without the form, as a client could that still has the old page; the refusal must not
    // depend on the form being hidden.
    Http closed = submit("five", "203.0.113.9");
    EXPECT_EQ(closed.status, 403);
    EXPECT_NE(closed.body.find("New companies are not taken on the web."), std::string::npos);
    EXPECT_EQ(total("five"), 0);
}

}  // namespace
