// The Web Submissions window on the real main window (offscreen): companies
// sent through the desktop's own web server while insertions are held, then
// approved or rejected in the window, and what the web lists afterwards.
#include "desktoptest.h"
#include "loopbacktest.h"
#include "webserver.h"
#include "websubmission.h"
#include "websubmissionsform.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>

namespace {

// POSTs the insertion form for `name` to 127.0.0.1:port; the whole reply.
std::string sendCompany(int port, const std::string& name, const std::string& otherNature)
{
    std::string body = "page=newCompany&nature=Other&otherNature=" + otherNature
        + "&location=Other&otherLocation=macau&companyName=" + name + "&description=tea&contactPerson=lee&telephone=1";
    return roundTrip(unsigned(port),
                     "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

class WebSubmissionsTest : public DesktopTest {
  protected:
    // The window's rows as company names.
    static QStringList rows(QDialog& window)
    {
        auto* table = window.findChild<QTableWidget*>(QStringLiteral("submissions"));
        QStringList names;
        for (int r = 0; r < table->rowCount(); r++) {
            names << table->item(r, 1)->text();
        }
        return names;
    }
    static void select(QDialog& window, int row)
    {
        window.findChild<QTableWidget*>(QStringLiteral("submissions"))->selectRow(row);
    }
    static void press(QDialog& window, const char* name)
    {
        window.findChild<QPushButton*>(QString::fromLatin1(name))->click();
    }
};

TEST_F(WebSubmissionsTest, TheCommandStandsAfterStartWebServer)
{
    openWindow();
    QList<QAction*> actions = widget<QMenu>("System1")->actions();
    qsizetype at = actions.indexOf(form->findChild<QAction*>(QStringLiteral("StartWebServer1")));
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 1, actions.size());
    EXPECT_EQ(actions[at + 1]->objectName(), "WebSubmissions1");
}

TEST_F(WebSubmissionsTest, HeldCompaniesAreListedOnceApprovedAndDroppedWhenRejected)
{
    seed({{"OLD TEA", "TEA", "MACAU"}});
    openWindow();
    WebSettings held;
    held.webInsertions = WebSettings::Insertions::held;
    int port = freePort();
    WebServer server(db);
    server.start("127.0.0.1:" + std::to_string(port), held);
    ASSERT_TRUE(waitAccepting(port));
    EXPECT_NE(sendCompany(port, "new+tea", "green+tea").find("The company has been received"), std::string::npos);
    EXPECT_NE(sendCompany(port, "spam", "spam").find("The company has been received"), std::string::npos);
    EXPECT_NE(sendCompany(port, "new+tea", "green+tea").find("The company has been received"), std::string::npos);
    // One listed already is refused at once.
    EXPECT_NE(sendCompany(port, "old+tea", "tea").find("This company is already in the directory."), std::string::npos);
    EXPECT_EQ(httpGet(port, "/?page=list").find("NEW TEA"), std::string::npos);  // not listed while held

    bool shown = false;
    prompts.confirmations = {true};
    prompts.dialogs.push_back([&](QDialog& window) {
        shown = true;
        EXPECT_EQ(window.windowTitle(), "Web Submissions");
        EXPECT_EQ(rows(window), (QStringList{"NEW TEA", "SPAM", "NEW TEA"}));
        select(window, 0);
        press(window, "ApproveButton");
        EXPECT_EQ(rows(window), (QStringList{"SPAM", "NEW TEA"}));
        select(window, 0);
        press(window, "RejectButton");  // confirmed
        EXPECT_EQ(rows(window), QStringList{"NEW TEA"});
        select(window, 0);
        press(window, "ApproveButton");  // the same company is stored by now: it stays
        EXPECT_EQ(rows(window), QStringList{"NEW TEA"});
        return false;
    });
    triggerMenu("WebSubmissions1");
    EXPECT_TRUE(shown);
    EXPECT_EQ(prompts.takeMessages(), QStringList{"This company is already in the directory."});
    EXPECT_FALSE(prompts.anyPromptUnderLock());

    EXPECT_EQ(storedCompanies(), (std::vector<std::string>{"OLD TEA", "NEW TEA"}));
    EXPECT_EQ(storedNatures(), (std::vector<std::string>{"TEA", "GREEN TEA"}));
    EXPECT_TRUE(entries("nature").contains("GREEN TEA"));  // the window's lists are shown anew
    EXPECT_NE(httpGet(port, "/?page=list").find("NEW TEA"), std::string::npos);
    server.stop();
}

}  // namespace
