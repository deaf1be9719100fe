// The System menu's web server on the real window: started on a free port and
// fetched over a real socket, stopped and started again on the same port, a
// port that cannot be opened, and leaving while it runs.
#include "aboutform.h"
#include "desktoptest.h"
#include "loopbacktest.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QDesktopServices>
#include <QUrl>

namespace {

// Takes the URLs the window asks the desktop to open, in place of a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    explicit UrlRecorder(const QString& urlScheme) : scheme(urlScheme)
    {
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(scheme); }
    QStringList urls;

  public slots:
    void open(const QUrl& url) { urls << url.toString(); }

  private:
    QString scheme;
};

class WebServerMenu : public DesktopTest {
  protected:
    QString caption() { return form->findChild<QAction*>("StartWebServer1")->text(); }
    // Types `port` into the "Server port" box.
    void start(const QString& port)
    {
        prompts.inputs = {port};
        triggerMenu("StartWebServer1");
        ASSERT_FALSE(prompts.log.empty());
    }
    void stop()
    {
        prompts.confirmations = {true};
        triggerMenu("StartWebServer1");
        EXPECT_EQ(prompts.log.back().text, "Stop the web server?");
    }

    UrlRecorder browser{"http"};
};

TEST_F(WebServerMenu, StartsServesStopsStartsAgainOnTheSamePortAndStopsOnExit)
{
    seed({{"ACME", "SOFTWARE", "HONG KONG"}});
    openWindow();
    EXPECT_EQ(caption(), "&Start Web Server");

    prompts.inputs = {std::nullopt};  // Cancel: nothing happens
    triggerMenu("StartWebServer1");
    EXPECT_EQ(prompts.log.back().title, "Server port");
    EXPECT_EQ(prompts.log.back().text, "Enter the web server port:");
    EXPECT_EQ(caption(), "&Start Web Server");
    EXPECT_TRUE(browser.urls.isEmpty());

    int port = freePort();
    start(QString::number(port));
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The Web Server has been started"});
    EXPECT_EQ(caption(), "Stop Web Server");
    EXPECT_EQ(browser.urls, QStringList{QStringLiteral("http://localhost:%1/?page=query").arg(port)});
    ASSERT_TRUE(waitAccepting(port));
    std::string page = httpGet(port, "/?page=query");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("NAME='mainForm'"), std::string::npos);
    EXPECT_NE(page.find("SOFTWARE"), std::string::npos);

    prompts.confirmations = {false};  // No: it goes on serving
    triggerMenu("StartWebServer1");
    EXPECT_EQ(caption(), "Stop Web Server");
    EXPECT_NE(httpGet(port, "/?page=query").find("NAME='mainForm'"), std::string::npos);

    stop();
    EXPECT_EQ(caption(), "Start Web Server");
    EXPECT_FALSE(accepting(port));
    EXPECT_TRUE(prompts.takeMessages().isEmpty());

    start(QString::number(port));
    ASSERT_TRUE(waitAccepting(port));
    EXPECT_NE(httpGet(port, "/?page=query").find("NAME='mainForm'"), std::string::npos);
    EXPECT_EQ(caption(), "Stop Web Server");

    // Leaving stops the server (no question) before the database closes; the
    // About box comes after both.
    bool about = false, openAtAbout = true, servingAtAbout = true;
    prompts.confirmations = {true};
    prompts.dialogs = {[&](QDialog& d) {
        about = dynamic_cast<TAboutForm*>(&d) != nullptr;
        openAtAbout = db.isOpen();
        servingAtAbout = accepting(port);
        return true;
    }};
    click("ExitButton");
    EXPECT_TRUE(about);
    EXPECT_FALSE(openAtAbout);
    EXPECT_FALSE(servingAtAbout);
    EXPECT_FALSE(form->isVisible());
}

// The text is taken as typed: when the server thread cannot open it, it says
// so on the error stream and ends; the menu offers Stop all the same, and Stop
// returns it to Start.
TEST_F(WebServerMenu, PortThatCannotBeOpenedCountsAsStartedUntilStop)
{
    openWindow();
    Listener busy;
    for (QString port : {QStringLiteral("web"), QStringLiteral("70000"), QString::number(busy.port())}) {
        testing::internal::CaptureStderr();
        start(port);
        EXPECT_EQ(prompts.takeMessages(), QStringList{"The Web Server has been started"}) << port.toStdString();
        EXPECT_EQ(caption(), "Stop Web Server");
        stop();  // waits for the server thread
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to open WWW session\n"), std::string::npos) << port.toStdString() << ": " << err;
        EXPECT_EQ(caption(), "Start Web Server");
    }
    // The window still starts a server that works.
    int port = freePort();
    start(QString::number(port));
    prompts.takeMessages();
    ASSERT_TRUE(waitAccepting(port));
    EXPECT_NE(httpGet(port, "/?page=query").find("NAME='mainForm'"), std::string::npos);
    // Destroying the window (as the fixture does) stops the running server
    // before the fixture closes the database.
}

// Every byte but letters and digits percent-encoded, as a browser sends a form.
std::string formEncoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The same text typed into the window and into the web's insertion form is
// stored as the same bytes, and each side shows what the other stored.
TEST_F(WebServerMenu, TextTypedOnEitherSideIsStoredAlikeAndShownOnTheOther)
{
    openWindow();
    int port = freePort();
    start(QString::number(port));
    prompts.takeMessages();
    ASSERT_TRUE(waitAccepting(port));
    struct {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"acme data", "ACME DATA"},   {"corner café", "CORNER CAFÉ"},
        {"香港咖啡室", "香港咖啡室"}, {"咖啡 corner café", "咖啡 CORNER CAFÉ"},
        {"𠀀 𐐨 ok", "𠀀 𐐀 OK"},
    };
    for (const auto& c : cases) {
        // On the desktop, pasted as the operator would.
        click("InsertButton");
        for (const char* name : {"companyName", "contactPerson"}) {
            edit(name)->insert(QString::fromUtf8(c.typed));
        }
        widget<QPlainTextEdit>("description")->setPlainText(QString::fromUtf8(c.typed));
        click("SaveButton");
        ASSERT_FALSE(editing()) << c.typed;
        for (const char* criterion : {"companyName", "description"}) {
            std::string listing =
                httpGet(port, "/?page=listCompany&" + std::string(criterion) + "=%27" + formEncoded(c.typed) + "%27");
            EXPECT_NE(listing.find(std::string(")>") + c.stored + "</a>"), std::string::npos)
                << c.typed << " " << criterion << listing;
        }

        // On the web, then shown by the window.
        std::string v = formEncoded(c.typed);
        std::string page =
            httpGet(port,
                    "/?page=newCompany&nature=Other&otherNature=" + v + "&location=Other&otherLocation=" + v
                        + "&companyName=" + v + "&description=" + v + "&contactPerson=" + v + "&telephone=1");
        EXPECT_NE(page.find("inserted to Zelvo"), std::string::npos) << c.typed << page;
        triggerMenu("Refresh1");
        click("LastButton");
        for (const char* name : {"companyName", "contactPerson"}) {
            EXPECT_EQ(text(name), QString::fromUtf8(c.stored)) << c.typed << " " << name;
        }
        EXPECT_EQ(widget<QPlainTextEdit>("description")->toPlainText(), QString::fromUtf8(c.stored));
        EXPECT_EQ(list("nature")->currentText(), QString::fromUtf8(c.stored));
        std::string both = "companyName='" + std::string(c.stored) + "' and description='" + c.stored + "'";
        EXPECT_EQ(storedCompanies(both.c_str()).size(), 2u) << c.typed << ": both sides stored the same bytes";
    }
    EXPECT_EQ(prompts.takeMessages(), QStringList());
}

}  // namespace

#include "webserver_test.moc"
