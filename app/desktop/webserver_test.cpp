// The System menu's web server on the real window: started on a free port and
// fetched over a real socket, stopped and started again on the same port, a
// port that cannot be opened, leaving while it runs, and the directory front
// under the request limit of the settings.
#include "aboutform.h"
#include "desktoptest.h"
#include "loopbacktest.h"
#include "qtprompts.h"

#include <fstream>

#include <QAction>
#include <QPlainTextEdit>
#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QSysInfo>
#include <QTest>
#include <QTimer>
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
    void start(int port)
    {
        prompts.numbers = {port};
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

    prompts.numbers = {std::nullopt};  // Cancel: nothing happens
    triggerMenu("StartWebServer1");
    EXPECT_EQ(prompts.log.back().title, "Server port");
    EXPECT_EQ(prompts.log.back().text, "Enter the web server port:");
    EXPECT_EQ(caption(), "&Start Web Server");
    EXPECT_TRUE(browser.urls.isEmpty());

    int port = freePort();
    start(port);
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The Web Server has been started"});
    EXPECT_EQ(prompts.log.back().detail,
              QStringLiteral("It answers on port %1 of every network interface of this computer: from other "
                             "computers at http://%2:%1/, from this computer at http://localhost:%1/.")
                  .arg(port)
                  .arg(QSysInfo::machineHostName()));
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

    start(port);
    EXPECT_TRUE(accepting(port)) << "the window waited for the server to listen";
    EXPECT_NE(httpGet(port, "/?page=query").find("NAME='mainForm'"), std::string::npos);
    EXPECT_EQ(caption(), "Stop Web Server");

    // Leaving stops the server (no question) before the database closes; the
    // About box comes after both.
    bool about = false, openAtAbout = true, servingAtAbout = true;
    prompts.confirmations = {false};
    form->close();
    EXPECT_EQ(prompts.log.back().text,
              QStringLiteral("Exit the system?\n\nThe web server on port %1 will stop.").arg(port));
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

// A port another program holds: the window says so with the reason, the menu
// still offers Start and no browser is sent there; the same port works once
// it is free.
TEST_F(WebServerMenu, PortInUseIsReportedWithItsReasonAndNothingCountsAsStarted)
{
    openWindow();
    auto busy = std::make_unique<Listener>();
    int port = busy->port();
    ASSERT_GT(port, 0);
    testing::internal::CaptureStderr();
    start(port);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open WWW session\n"), std::string::npos) << err;
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The Web Server could not be started."});
    EXPECT_EQ(prompts.log.back().detail, QStringLiteral("Port %1 is already in use by another program.").arg(port));
    EXPECT_EQ(caption(), "&Start Web Server");
    EXPECT_TRUE(browser.urls.isEmpty());

    busy.reset();
    start(port);  // Start again: no Stop question came in between
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The Web Server has been started"});
    EXPECT_EQ(caption(), "Stop Web Server");
    EXPECT_NE(httpGet(port, "/?page=query").find("NAME='mainForm'"), std::string::npos);
    EXPECT_EQ(browser.urls, QStringList{QStringLiteral("http://localhost:%1/?page=query").arg(port)});
    // Destroying the window (as the fixture does) stops the running server
    // before the fixture closes the database.
}

// The server serves the directory front beside the classic pages, with the
// request limit of firmbook.conf for both.
TEST_F(WebServerMenu, ServesTheDirectoryFrontWithTheRequestLimitOfTheSettings)
{
    seed({{"ACME", "SOFTWARE", "HONG KONG"}});
    std::ofstream("firmbook.conf") << "maxRequestBytes = 2048\n";
    openWindow();
    int port = freePort();
    start(port);
    EXPECT_EQ(prompts.takeMessages(), QStringList{"The Web Server has been started"});
    ASSERT_TRUE(waitAccepting(port));
    std::string listing = httpGet(port, "/directory?q=acme");
    EXPECT_EQ(listing.rfind("HTTP/1.1 200", 0), 0u) << listing.substr(0, 200);
    EXPECT_NE(listing.find(">ACME</a>"), std::string::npos);
    std::string longWord(2100, 'a');
    EXPECT_EQ(httpGet(port, "/directory?q=" + longWord).rfind("HTTP/1.1 414", 0), 0u);
    EXPECT_EQ(httpGet(port, "/?page=query&q=" + longWord).rfind("HTTP/1.1 414", 0), 0u);
    EXPECT_EQ(httpGet(port, "/directory?q=" + longWord.substr(0, 1500)).rfind("HTTP/1.1 200", 0), 0u);
}

// The port box of the desktop takes whole numbers from 1 to 65535 only.
TEST(PortBox, TakesOnlyPortNumbers)
{
    ensureApplication();
    QtPrompts prompts;
    struct Case {
        const char* typed;
        std::optional<int> taken;
    } cases[] = {{"8080", 8080}, {"99999", 9999}, {"0", std::nullopt}, {"web", std::nullopt}, {"65535", 65535}};
    for (const Case& c : cases) {
        bool seen = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seen = true;
            EXPECT_EQ(box->intMinimum(), 1);
            EXPECT_EQ(box->intMaximum(), 65535);
            QSpinBox* field = box->findChild<QSpinBox*>();
            ASSERT_NE(field, nullptr);
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Delete);
            QTest::keyClicks(field, QString::fromLatin1(c.typed));
            QPushButton* ok = box->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            EXPECT_EQ(ok->isEnabled(), c.taken.has_value()) << c.typed;
            if (ok->isEnabled()) {
                ok->click();
            } else {
                box->reject();
            }
        });
        std::optional<int> taken =
            prompts.inputNumber(nullptr, "Server port", "Enter the web server port:", 8001, 1, 65535);
        EXPECT_TRUE(seen) << c.typed;
        EXPECT_EQ(taken, c.taken) << c.typed;
    }
}

// The same text typed into the window and into the web's insertion form is
// stored as the same bytes, and each side shows what the other stored.
TEST_F(WebServerMenu, TextTypedOnEitherSideIsStoredAlikeAndShownOnTheOther)
{
    openWindow();
    int port = freePort();
    start(port);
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
