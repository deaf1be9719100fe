// The About box on real widgets: its texts from the settings, the address and
// the website that open on a click, and Close.
#include "aboutform.h"
#include "desktoptest.h"

#include <QDesktopServices>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QUrl>

namespace {

// Takes the URLs the box asks the desktop to open, in place of the mail
// program and the browser.
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    UrlRecorder()
    {
        for (const char* scheme : {"mailto", "http"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
        }
    }
    ~UrlRecorder() override
    {
        for (const char* scheme : {"mailto", "http"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    QStringList urls;

  public slots:
    void open(const QUrl& url) { urls << url.toString(); }
};

TEST(AboutBox, ShowsTheMakerAndOpensItsAddressAndWebsite)
{
    ensureApplication();
    TempDir dir;
    QImage logo(32, 16, QImage::Format_RGB32);
    logo.fill(Qt::red);
    ASSERT_TRUE(logo.save(QString::fromStdString(dir.path("logo.png"))));
    InstallationSettings s;
    s.makerEmail = "info@maker.example";
    s.makerWebsite = "http://www.maker.example/";
    s.makerTelephone = "(852) 2000 0000";
    s.makerName = "Maker Ltd.";
    s.makerYear = "2001";
    s.makerWebName = "maker.example";
    s.makerLogo = dir.path("logo.png");

    TAboutForm about(s, nullptr);
    about.show();
    auto label = [&](const char* name) {
        QLabel* l = about.findChild<QLabel*>(QString::fromLatin1(name));
        EXPECT_NE(l, nullptr) << name;
        return l != nullptr ? l->text() : QString();
    };
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(label("titleLabel"), "Firmbook Version (1.0)");
    EXPECT_EQ(label("subtitleLabel"), "A Zelvo Database System");
    EXPECT_EQ(label("contactHeading"), "Contact Information:");
    EXPECT_EQ(label("emailCaption"), "Email: ");
    EXPECT_EQ(label("Label5"), "info@maker.example");
    EXPECT_EQ(label("websiteCaption"), "Website: ");
    EXPECT_EQ(label("website"), "http://www.maker.example/");
    EXPECT_EQ(label("telephoneCaption"), "Telephone:");
    EXPECT_EQ(label("telephone"), "(852) 2000 0000");
    EXPECT_EQ(label("makerLine"), "Maker Ltd. 2001");
    EXPECT_EQ(label("webName"), "maker.example");
    EXPECT_EQ(about.findChild<QLabel*>("logo")->pixmap().size(), QSize(32, 16));

    UrlRecorder desktop;
    QTest::mouseClick(about.findChild<QLabel*>("Label5"), Qt::LeftButton);
    QTest::mouseClick(about.findChild<QLabel*>("website"), Qt::LeftButton);
    QTest::mouseClick(about.findChild<QLabel*>("telephone"), Qt::LeftButton);  // not a link
    EXPECT_EQ(desktop.urls, (QStringList{"mailto:info@maker.example", "http://www.maker.example/"}));

    QPushButton* close = about.findChild<QPushButton*>("CloseButton");
    EXPECT_EQ(close->text(), "&Close");
    close->click();
    EXPECT_EQ(about.result(), QDialog::Accepted);
    EXPECT_FALSE(about.isVisible());
}

// A website written without a scheme opens as http://, as on the web pages;
// the label shows it as written.
TEST(AboutBox, WebsiteWithoutASchemeOpensAsHttp)
{
    ensureApplication();
    InstallationSettings s;
    s.makerWebsite = "www.maker.example";
    TAboutForm about(s, nullptr);
    about.show();
    EXPECT_EQ(about.findChild<QLabel*>("website")->text(), "www.maker.example");
    UrlRecorder desktop;
    QTest::mouseClick(about.findChild<QLabel*>("website"), Qt::LeftButton);
    EXPECT_EQ(desktop.urls, QStringList{"http://www.maker.example"});
}

}  // namespace

#include "aboutform_test.moc"
