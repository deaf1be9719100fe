// The promotional mail against a real SMTP server on 127.0.0.1 (aiosmtpd,
// storing what it receives in a Maildir): the message as it arrives, the
// addresses refused before anything is sent, a server that cannot be reached
// and one that refuses, and Send Mail in the real window.
#include "desktoptest.h"
#include "loopbacktest.h"
#include "mail.h"

#include <QByteArray>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// One message as the server stored it: the headers (names in lower case; the
// server adds x-mailfrom and x-rcptto from the envelope) and the body.
struct Received {
    std::map<std::string, std::string> headers;
    std::string body;

    // The body with its base64 transfer encoding undone.
    std::string decodedBody() const { return QByteArray::fromBase64(QByteArray::fromStdString(body)).toStdString(); }
};

Received parseMessage(const std::string& raw)
{
    Received m;
    std::istringstream in(raw);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !last.empty()) {
            m.headers[last] += line;  // a folded header goes on
            continue;
        }
        size_t colon = line.find(':');
        last = line.substr(0, colon);
        for (char& c : last) {
            c = char(tolower(c));
        }
        m.headers[last] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    std::ostringstream rest;
    rest << in.rdbuf();
    m.body = rest.str();
    return m;
}

// aiosmtpd on a free port of 127.0.0.1 for the life of the object, with its
// Mailbox handler: every message accepted lands as one file in a Maildir.
class SmtpTestServer {
  public:
    SmtpTestServer() : port(freePort())
    {
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::string mailDir = dir.path("mail");
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            // The system's Python: python3-aiosmtpd installs the module for it.
            execl("/usr/bin/python3", "python3", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), "-c",
                  "aiosmtpd.handlers.Mailbox", mailDir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ready = waitAccepting(port);
    }
    ~SmtpTestServer()
    {
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    // Every message received so far, and forgets them.
    std::vector<Received> take()
    {
        std::vector<Received> messages;
        for (const char* sub : {"new", "cur"}) {
            fs::path folder = fs::path(dir.path("mail")) / sub;
            if (!fs::exists(folder)) {
                continue;
            }
            for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
                std::ifstream in(e.path(), std::ios::binary);
                std::ostringstream raw;
                raw << in.rdbuf();
                messages.push_back(parseMessage(raw.str()));
                in.close();
                fs::remove(e.path());
            }
        }
        return messages;
    }

    TempDir dir;
    int port;
    bool ready = false;

  private:
    pid_t pid;
};

// A server that greets every client with a refusal and hangs up.
class RefusingServer {
  public:
    RefusingServer()
        : thread([this] {
              int fd = accept(listener.descriptor(), nullptr, nullptr);
              if (fd >= 0) {
                  const char refusal[] = "554 no service here\r\n";
                  send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
                  ::close(fd);
              }
          })
    {}
    ~RefusingServer() { thread.join(); }
    int port() const { return listener.port(); }

  private:
    Listener listener;
    std::thread thread;
};

class Mail : public testing::Test {
  protected:
    static void SetUpTestSuite() { server = new SmtpTestServer; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server->ready) << "aiosmtpd did not start (Debian python3-aiosmtpd)";
        server->take();
    }
    SmtpServer local() const { return SmtpServer{"127.0.0.1", server->port}; }

    static SmtpTestServer* server;
};

SmtpTestServer* Mail::server = nullptr;

TEST_F(Mail, ArrivesWithEnvelopeHeadersAndTheLetterAsWritten)
{
    // UTF-8 text, a line that is a lone dot (the end of the data in SMTP), and
    // a line far longer than SMTP allows.
    std::string letter = "<html><head><meta charset=\"utf-8\"><title>Promotion</title></head><body>\n"
                         "<p>\xe8\xb3\x87\xe6\x96\x99\xe5\xba\xab</p>\n.\n<p>"
        + std::string(3000, 'x') + "</p></body></html>\n";
    MailMessage m{"sales@maker.example", "buyer@acme.example", "Zelvo Database System Promotion Scheme", letter};
    MailResult r = sendMail(local(), m);
    ASSERT_EQ(r.status, MailResult::Sent) << r.detail;

    std::vector<Received> got = server->take();
    ASSERT_EQ(got.size(), 1u);
    const Received& mail = got[0];
    EXPECT_EQ(mail.headers.at("x-mailfrom"), "sales@maker.example");
    EXPECT_EQ(mail.headers.at("x-rcptto"), "buyer@acme.example");
    EXPECT_EQ(mail.headers.at("from"), "<sales@maker.example>");
    EXPECT_EQ(mail.headers.at("to"), "<buyer@acme.example>");
    EXPECT_EQ(mail.headers.at("subject"), "Zelvo Database System Promotion Scheme");
    EXPECT_EQ(mail.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(mail.headers.count("disposition-notification-to"), 0u);  // no read receipt
    EXPECT_EQ(mail.headers.count("date"), 1u);
    EXPECT_EQ(mail.decodedBody(), letter);
}

TEST_F(Mail, AddressesThatWouldChangeTheDialogueOrTheHeadersAreRefusedBeforeSending)
{
    const char* const refused[] = {
        "",
        "buyer@acme.example\r\nRCPT TO:<victim@example.com>",
        "buyer@acme.example\nBcc: victim@example.com",
        "buyer@acme.example>",
        "<buyer@acme.example",
        "buyer@acme.example, victim@example.com",
        "buyer@acme.example;victim@example.com",
        "buyer @acme.example",
        "\"buyer\"@acme.example",
        "buyer(x)@acme.example",
        "buyer@@acme.example",
        "@acme.example",
        "buyer@",
        "nobody",
        "b\xc3\xbcyer@acme.example",
    };
    for (const char* address : refused) {
        EXPECT_FALSE(isPlainAddress(address)) << address;
        MailMessage toIt{"sales@maker.example", address, "Subject", "<p>x</p>"};
        EXPECT_EQ(sendMail(local(), toIt).status, MailResult::BadRecipient) << address;
        MailMessage fromIt{address, "buyer@acme.example", "Subject", "<p>x</p>"};
        EXPECT_EQ(sendMail(local(), fromIt).status, MailResult::BadSender) << address;
    }
    for (const char* address : {"buyer@acme.example", "first.last+promo@mail.acme.com.hk", "x@y"}) {
        EXPECT_TRUE(isPlainAddress(address)) << address;
    }
    EXPECT_TRUE(server->take().empty());
}

TEST_F(Mail, ServerThatCannotBeReachedOrRefusesIsReportedAsSuch)
{
    MailMessage m{"sales@maker.example", "buyer@acme.example", "Subject", "<p>x</p>"};
    MailResult unreachable = sendMail(SmtpServer{"127.0.0.1", freePort()}, m);
    EXPECT_EQ(unreachable.status, MailResult::NoConnection);
    EXPECT_FALSE(unreachable.detail.empty());

    RefusingServer refusing;
    MailResult refused = sendMail(SmtpServer{"127.0.0.1", refusing.port()}, m);
    EXPECT_EQ(refused.status, MailResult::SendFailed);
}

// ---- Send Mail in the window ----

class SendMail : public DesktopTest {
  protected:
    static void SetUpTestSuite() { server = new SmtpTestServer; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server->ready) << "aiosmtpd did not start (Debian python3-aiosmtpd)";
        server->take();
    }

    // Companies with their e-mail addresses, in this order.
    void seedEmails(const std::vector<std::pair<const char*, const char*>>& companies)
    {
        zelvoDatabase seeder(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                             zelvoDatabase::initialIndexSize, 1);
        ASSERT_TRUE(seeder.open("firmbook"));
        for (auto [name, email] : companies) {
            Company c;
            c.companyName = name;
            c.email = email;
            insert(c);
        }
        seeder.commit();
        seeder.close();
    }
    void writeSettings(int mailPort)
    {
        std::ofstream("firmbook.conf") << "mailHost = 127.0.0.1\n"
                                          "mailPort = "
                                       << mailPort << "\nmailSender = sales@maker.example\n";
    }
    void sendMail()
    {
        widget<QWidget>("SendMailButton")->show();  // the design keeps it hidden
        click("SendMailButton");
    }

    static SmtpTestServer* server;
};

SmtpTestServer* SendMail::server = nullptr;

TEST_F(SendMail, SendsTheLetterOfTheSettingsToTheCompanyShown)
{
    seedEmails({{"ALPHA", "alpha@alpha.example"}, {"BETA", "buyer@beta.example"}});
    writeSettings(server->port);
    openWindow();
    EXPECT_FALSE(widget<QWidget>("SendMailButton")->isVisible());
    click("NextButton");

    sendMail();
    EXPECT_EQ(prompts.takeMessages(), QStringList{"A mail has sent to buyer@beta.example"});
    std::vector<Received> got = server->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headers.at("x-mailfrom"), "sales@maker.example");
    EXPECT_EQ(got[0].headers.at("x-rcptto"), "buyer@beta.example");
    EXPECT_EQ(got[0].headers.at("subject"), "Zelvo Database System Promotion Scheme");
    EXPECT_EQ(got[0].headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(got[0].decodedBody(), InstallationSettings().letter);
    EXPECT_EQ(status(), "Record: 2/2");
}

// Each refusal and failure is reported after the transaction has ended (the
// fixture checks every prompt and click for a held lock), and nothing arrives.
TEST_F(SendMail, NoAddressBrokenAddressAndUnreachableServerSendNothing)
{
    seedEmails({{"NOMAIL", ""},
                {"BROKEN", "buyer@broken.example\r\nRCPT TO:<victim@example.com>"},
                {"GAMMA", "buyer@gamma.example"}});
    writeSettings(freePort());
    openWindow();

    sendMail();
    EXPECT_EQ(prompts.takeMessages(), QStringList{"Wrong sender."});

    click("NextButton");
    sendMail();
    QStringList refused = prompts.takeMessages();
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].startsWith("No mail was sent: the e-mail address \"buyer@broken.example\\x0d\\x0aRCPT"))
        << refused[0].toStdString();

    click("NextButton");
    sendMail();
    QStringList unreachable = prompts.takeMessages();
    ASSERT_EQ(unreachable.size(), 1);
    EXPECT_TRUE(unreachable[0].startsWith("No mail was sent: the mail server 127.0.0.1 port "))
        << unreachable[0].toStdString();
    EXPECT_TRUE(unreachable[0].contains("cannot be reached")) << unreachable[0].toStdString();

    EXPECT_TRUE(server->take().empty());
    EXPECT_EQ(status(), "Record: 3/3");
}

}  // namespace
