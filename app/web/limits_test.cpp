// The limits on the public insertion form: who the client is, the hourly
// quotas on a clock the test moves, the size of the file, the length of the
// fields, companies already listed and lookalike names, and the closed and
// held modes; through a real server on 127.0.0.1 over a real database.
#include "clientAddress.h"
#include "httpapi.h"
#include "insertionLimiter.h"
#include "loopbacktest.h"
#include "queuemanager.h"
#include "testkit/testkit.h"
#include "webApplication.h"
#include "websubmission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class FakeClock : public WebClock {
  public:
    int64_t seconds() override { return now; }
    int64_t now = 1000000;
};

TEST(ClientAddress, ForwardedForCountsOnlyFromTrustedProxies)
{
    const std::vector<std::string> proxies = {"127.0.0.1", "10.0.0.2"};
    struct {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    } cases[] = {
        {"192.0.2.9", "", "192.0.2.9"},
        {"192.0.2.9", "203.0.113.5", "192.0.2.9"},  // forged by a client: ignored
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
        {"127.0.0.1", "198.51.100.1, 203.0.113.5", "203.0.113.5"},  // the client put the first one there
        {"127.0.0.1", "203.0.113.5, 10.0.0.2", "203.0.113.5"},      // through two proxies
        {"127.0.0.1", " 10.0.0.2 ,127.0.0.1", "10.0.0.2"},          // only proxies: the farthest
        {"127.0.0.1", "203.0.113.5,, ", "203.0.113.5"},
        // Another spelling of an address is the same address.
        {"127.0.0.1", "2001:DB8:0:0::1", "2001:db8::1"},
        {"127.0.0.1", "[2001:db8::1]:443", "2001:db8::1"},
        {"127.0.0.1", "203.0.113.5:8080", "203.0.113.5"},
        {"127.0.0.1", "::ffff:203.0.113.5", "203.0.113.5"},
        {"127.0.0.1", "\t203.0.113.5 ,  ::ffff:10.0.0.2 ", "203.0.113.5"},
        {"::ffff:127.0.0.1", "203.0.113.5", "203.0.113.5"},
        // An entry that is no address was not written by a trusted proxy:
        // the hop to its right is the client.
        {"127.0.0.1", "unknown", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5, 10.0.0.2 x", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5, garbage, 10.0.0.2", "10.0.0.2"},
        {"127.0.0.1", "203.0.113.5, 1.2.3.4:http", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5, [2001:db8::1", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5, 256.1.1.1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, proxies), c.client) << c.peer << " / " << c.forwardedFor;
    }
    EXPECT_EQ(clientAddress("127.0.0.1", "203.0.113.5", {}), "127.0.0.1");
    // A peer whose address is unknown is no proxy, whatever the list holds.
    EXPECT_EQ(clientAddress(nullptr, "203.0.113.5", {"localhost", "127.0.0.1"}), "");
}

TEST(InsertionLimiter, CountsAnIPv6ClientByItsNetwork)
{
    FakeClock clock;
    InsertionLimiter limiter(2, 0, clock);
    int64_t retry = 0;
    limiter.record("2001:db8:1:2::1");
    limiter.record("2001:db8:1:2:ffff::9");
    EXPECT_FALSE(limiter.allows("2001:db8:1:2:abcd::1", retry));  // the same /64
    EXPECT_TRUE(limiter.allows("2001:db8:1:3::1", retry));
    EXPECT_TRUE(limiter.allows("192.0.2.1", retry));
}

TEST(InsertionLimiter, CountsOverASlidingHour)
{
    FakeClock clock;
    InsertionLimiter limiter(2, 3, clock);
    int64_t retry = 0;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(limiter.allows("a", retry));
        limiter.record("a");
        clock.now += 100;
    }
    EXPECT_FALSE(limiter.allows("a", retry));
    EXPECT_EQ(retry, 3600 - 200);  // until a's first insertion is an hour old
    ASSERT_TRUE(limiter.allows("b", retry));
    limiter.record("b");
    EXPECT_FALSE(limiter.allows("c", retry));  // three in all
    EXPECT_EQ(retry, 3600 - 200);
    clock.now += 3600 - 200;  // a's first leaves the hour
    EXPECT_TRUE(limiter.allows("a", retry));
    EXPECT_TRUE(limiter.allows("c", retry));

    InsertionLimiter unlimited(0, 0, clock);
    for (int i = 0; i < 100; i++) {
        unlimited.record("a");
    }
    EXPECT_TRUE(unlimited.allows("a", retry));
}

// ---------------------------------------------------------------------------
// Through the server

struct Reply {
    std::string status;  // "429 Too Many Requests"
    std::string head;
    std::string page;
};

class Site {
  public:
    explicit Site(const WebSettings& settings)
        : db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
             zelvoDatabase::initialIndexSize, 1)
    {
        EXPECT_TRUE(db.open("firmbook", dir.path("firmbook.zdb").c_str()));
        app = std::make_unique<WebApplication>(db, settings, clock);
        api = std::make_unique<HTTPapi>(db, WebApplication::pageCount, app->pages());
        EXPECT_TRUE(api->open("127.0.0.1:0"));
        manager = std::make_unique<QueueManager>(*api, db, 2, 8);
        acceptor = std::thread([this] { manager->handle(); });
    }
    ~Site()
    {
        manager->stop();
        acceptor.join();
        manager.reset();
        api.reset();
        app.reset();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    Reply send(const std::string& request)
    {
        std::string all = roundTrip(api->getPort(), request);
        Reply r;
        size_t headEnd = all.find("\r\n\r\n");
        r.status = all.substr(9, all.find("\r\n") - 9);
        r.head = all.substr(0, headEnd + 2);
        r.page = headEnd == std::string::npos ? "" : all.substr(headEnd + 4);
        return r;
    }
    Reply get(const std::string& query) { return send("GET /?" + query + " HTTP/1.1\r\n\r\n"); }
    // A form sent through a proxy in front names its client in X-Forwarded-For.
    Reply post(const std::string& body, const std::string& forwardedFor = "")
    {
        return send("POST / HTTP/1.1\r\n" + (forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n")
                    + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    template <class T>
    std::vector<std::string> names(const char* condition = "", const char* T::*member = &T::name)
    {
        dbCursor<T> cursor;
        std::vector<std::string> out;
        if (cursor.select(condition) != 0) {
            for (T* r = cursor.get(); r != nullptr; r = cursor.next()) {
                out.push_back(r->*member);
            }
        }
        db.commit();
        return out;
    }
    std::vector<std::string> companies() { return names<Company>("", &Company::companyName); }

    TempDir dir;
    FakeClock clock;
    zelvoDatabase db;
    std::unique_ptr<WebApplication> app;
    std::unique_ptr<HTTPapi> api;
    std::unique_ptr<QueueManager> manager;
    std::thread acceptor;
};

// A whole form for `name`, with its nature and location typed for "Other".
std::string form(const std::string& name, const std::string& nature = "software",
                 const std::string& location = "hong+kong", const std::string& description = "apps")
{
    return "page=newCompany&nature=Other&otherNature=" + nature + "&location=Other&otherLocation=" + location
        + "&companyName=" + name + "&description=" + description + "&contactPerson=ann&telephone=123";
}

const char* const inserted = "<H1>The following company has been inserted to Zelvo</H1>";
const char* const tooMany = "Too many new companies have been sent from your address; please try again later.";

WebSettings limited(int perClient, int total, std::vector<std::string> proxies = {})
{
    WebSettings s;
    s.insertionsPerClientPerHour = perClient;
    s.insertionsPerHour = total;
    s.trustedProxies = std::move(proxies);
    return s;
}

TEST(WebLimits, AClientBeyondItsHourlyQuotaGets429UntilTheHourMoves)
{
    Site site(limited(2, 0));
    EXPECT_NE(site.post(form("a1")).page.find(inserted), std::string::npos);
    site.clock.now += 600;
    EXPECT_NE(site.post(form("a2")).page.find(inserted), std::string::npos);
    // A header forged by a client that is no trusted proxy changes nothing.
    Reply r = site.post(form("a3"), "203.0.113.5");
    EXPECT_EQ(r.status, "429 Too Many Requests");
    EXPECT_NE(r.head.find("\r\nRetry-After: 3000\r\n"), std::string::npos) << r.head;  // until a1 is an hour old
    EXPECT_NE(r.page.find(tooMany), std::string::npos) << r.page;
    site.clock.now += 2000;
    EXPECT_NE(site.post(form("a3")).head.find("\r\nRetry-After: 1000\r\n"), std::string::npos);
    EXPECT_EQ(site.companies(), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(site.get("page=list").status, "200 OK");  // reading goes on
    site.clock.now += 1000;
    EXPECT_NE(site.post(form("a3")).page.find(inserted), std::string::npos);
}

TEST(WebLimits, BehindATrustedProxyEachClientHasItsQuotaAndAllShareTheTotal)
{
    Site site(limited(1, 3, {"127.0.0.1"}));
    EXPECT_NE(site.post(form("b1"), "198.51.100.1").page.find(inserted), std::string::npos);
    EXPECT_EQ(site.post(form("b2"), "198.51.100.1").status, "429 Too Many Requests");
    // The forwarded list is read from its end: a client's own entry in front is no escape.
    EXPECT_EQ(site.post(form("b2"), "192.0.2.1, 198.51.100.1").status, "429 Too Many Requests");
    EXPECT_NE(site.post(form("b2"), "198.51.100.2").page.find(inserted), std::string::npos);
    EXPECT_NE(site.post(form("b3"), "198.51.100.3").page.find(inserted), std::string::npos);
    Reply r = site.post(form("b4"), "198.51.100.4");  // the fourth of the hour from anyone
    EXPECT_EQ(r.status, "429 Too Many Requests");
    EXPECT_EQ(site.companies().size(), 3u);
}

TEST(WebLimits, AClientBehindATrustedProxyCannotEscapeItsQuotaByHowItIsNamed)
{
    Site site(limited(1, 0, {"127.0.0.1"}));
    EXPECT_NE(site.post(form("v1"), "2001:db8:5:6::1").page.find(inserted), std::string::npos);
    for (const char* spelling :
         {"2001:DB8:5:6:0::1", "[2001:db8:5:6::1]:443", "2001:db8:5:6::2", "garbage, 2001:db8:5:6::1"}) {
        EXPECT_EQ(site.post(form("v2"), spelling).status, "429 Too Many Requests") << spelling;
    }
    // Forwarded lists in several headers are one list, read from its end.
    std::string body = form("v2");
    Reply r = site.send("POST / HTTP/1.1\r\nX-Forwarded-For: 198.51.100.9\r\nX-Forwarded-For: 2001:db8:5:6::3\r\n"
                        "Content-Length: "
                        + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, "429 Too Many Requests");
    // What no trusted proxy wrote counts as the proxy: garbage at the right
    // end gives no fresh quota, and one spent by the proxy itself holds.
    EXPECT_NE(site.post(form("v3"), "not-an-address").page.find(inserted), std::string::npos);
    EXPECT_EQ(site.post(form("v4"), "other-garbage").status, "429 Too Many Requests");
    EXPECT_EQ(site.post(form("v4")).status, "429 Too Many Requests");
    EXPECT_EQ(site.companies(), (std::vector<std::string>{"V1", "V3"}));
}

TEST(WebLimits, AFullDirectoryTakesNoWebInsertionButIsStillRead)
{
    WebSettings s;
    s.maxDatabaseMegabytes = 1;  // a new file is 4 MB
    Site site(s);
    Reply r = site.post(form("full"));
    EXPECT_EQ(r.status, "507 Insufficient Storage");
    EXPECT_NE(r.page.find("The directory is full"), std::string::npos) << r.page;
    EXPECT_TRUE(site.companies().empty());
    EXPECT_EQ(site.get("page=newCompanyForm").status, "200 OK");
}

TEST(WebLimits, OverlongFieldsAreRefusedWithTheOtherReasons)
{
    Site site(WebSettings{});
    std::string body = "page=newCompany&nature=Other&otherNature=" + std::string(101, 'n')
        + "&location=Other&otherLocation=&companyName=x&description=" + std::string(4001, 'd')
        + "&contactPerson=&telephone=1&email=" + std::string(201, 'e');
    Reply r = site.post(body);
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_NE(r.page.find("<UL><LI> Other nature is longer than 100 characters.<LI>You must sepcify other "
                          "location.<LI> Description is longer than 4000 characters.<LI> Contact person cannot be "
                          "empty.<LI> Email is longer than 200 characters.</UL>"),
              std::string::npos)
        << r.page.substr(0, 800);
    EXPECT_TRUE(site.companies().empty());
    EXPECT_TRUE(site.names<Nature>().empty());
    // Characters, not bytes: 4000 Chinese characters (12000 bytes, sent raw) are within the limit.
    std::string chinese;
    for (int i = 0; i < 4000; i++) {
        chinese += "\xe4\xb8\xad";
    }
    EXPECT_NE(site.post(form("zhong", "software", "hong+kong", chinese)).page.find(inserted), std::string::npos);
}

TEST(WebLimits, ACompanyListedAlreadyIsRefusedAndLookalikeNamesAreTheStoredOnes)
{
    Site site(WebSettings{});
    EXPECT_NE(site.post(form("acme+ltd", "soft+ware")).page.find(inserted), std::string::npos);
    // Other natures and locations that differ only in letter case or blanks.
    EXPECT_NE(site.post(form("other", "++Soft++WARE+", "HongKong")).page.find(inserted), std::string::npos);
    // The spaces of Unicode are blanks too: ideographic, no-break.
    EXPECT_NE(site.post(form("third", "soft%E3%80%80ware%C2%A0", "hong%E3%80%80kong")).page.find(inserted),
              std::string::npos);
    EXPECT_EQ(site.names<Nature>(), std::vector<std::string>{"SOFT WARE"});
    EXPECT_EQ(site.names<Location>(), std::vector<std::string>{"HONG KONG"});
    // The same company again, its name in other letter case and blanks.
    Reply r = site.post(form("Acme++Ltd", "software", "hong+kong"));
    EXPECT_NE(r.page.find("<LI>This company is already in the directory."), std::string::npos) << r.page;
    r = site.post(form("acme%E3%80%80ltd%C2%A0", "software", "hong+kong"));
    EXPECT_NE(r.page.find("<LI>This company is already in the directory."), std::string::npos) << r.page;
    // A new name typed with such spaces at its ends is stored without them.
    EXPECT_NE(site.post(form("fourth", "%E3%80%80data%E2%80%83", "macau")).page.find(inserted), std::string::npos);
    EXPECT_EQ(site.names<Nature>(), (std::vector<std::string>{"SOFT WARE", "DATA"}));
    // The same name under another location is another company.
    EXPECT_NE(site.post(form("acme+ltd", "software", "macau")).page.find(inserted), std::string::npos);
    EXPECT_EQ(site.companies(), (std::vector<std::string>{"ACME LTD", "OTHER", "THIRD", "FOURTH", "ACME LTD"}));
}

TEST(WebLimits, ClosedInsertionsReplaceTheForm)
{
    WebSettings s;
    s.webInsertions = WebSettings::Insertions::closed;
    Site site(s);
    Reply form_ = site.get("page=newCompanyForm");
    EXPECT_EQ(form_.status, "200 OK");
    EXPECT_NE(form_.page.find("New companies are not taken on the web."), std::string::npos);
    EXPECT_EQ(form_.page.find("<FORM"), std::string::npos);
    Reply r = site.post(form("closed"));
    EXPECT_EQ(r.status, "403 Forbidden");
    EXPECT_NE(r.page.find("New companies are not taken on the web."), std::string::npos);
    EXPECT_TRUE(site.companies().empty());
}

TEST(WebLimits, HeldSubmissionsWaitApartUntilApproved)
{
    WebSettings s = limited(2, 0);
    s.webInsertions = WebSettings::Insertions::held;
    Site site(s);
    Reply r = site.post(form("held+co", "new+nature"));
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_NE(r.page.find("The company has been received"), std::string::npos) << r.page;
    EXPECT_NE(r.page.find("once it has been approved"), std::string::npos);
    // Apart: no company, no new nature, nothing listed.
    EXPECT_TRUE(site.companies().empty());
    EXPECT_TRUE(site.names<Nature>().empty());
    EXPECT_EQ(site.get("page=list").page.find("HELD CO"), std::string::npos);
    std::vector<std::string> held = site.names<WebSubmission>("", &WebSubmission::companyName);
    EXPECT_EQ(held, std::vector<std::string>{"HELD CO"});
    // Held submissions count for the quota.
    EXPECT_EQ(site.post(form("second")).status, "200 OK");
    EXPECT_EQ(site.post(form("third")).status, "429 Too Many Requests");

    dbCursor<WebSubmission> submissions;
    ASSERT_EQ(submissions.select("companyName = 'HELD CO'"), 1u);
    oid_t first = submissions.currentId();
    site.db.commit();
    EXPECT_EQ(approveSubmission(site.db, first), Approval::approved);
    EXPECT_EQ(approveSubmission(site.db, first), Approval::gone);
    EXPECT_EQ(site.names<Nature>(), (std::vector<std::string>{"NEW NATURE"}));
    EXPECT_EQ(site.companies(), std::vector<std::string>{"HELD CO"});
    EXPECT_NE(site.get("page=list").page.find("HELD CO"), std::string::npos);
    EXPECT_EQ(site.names<WebSubmission>("", &WebSubmission::companyName), std::vector<std::string>{"SECOND"});
}

}  // namespace
