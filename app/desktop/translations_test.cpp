// The desktop in Traditional Chinese: the translation compiled into the
// program loads for a zh_TW system (and for Chinese in traditional
// characters elsewhere), and the real window then speaks it; other locales
// keep the English texts.
#include "desktoptest.h"
#include "translations.h"

#include <QAction>
#include <QCoreApplication>

namespace {

using Translated = DesktopTest;

TEST_F(Translated, TaiwaneseLocaleGivesTheChineseDesktop)
{
    {
        Translations zh(QLocale(QStringLiteral("zh_TW")));
        ASSERT_TRUE(zh.loaded());
        seed({{"ACME"}});
        openWindow();
        EXPECT_EQ(button("InsertButton")->text(), "新增(&I)");
        EXPECT_EQ(widget<QLabel>("companyNameLabel")->text(), "名稱：");
        EXPECT_EQ(form->findChild<QAction*>("StartWebServer1")->text(), "啟動網頁伺服器(&S)");
        EXPECT_EQ(status(), "記錄：1/1");
        EXPECT_EQ(entries("nature"), QStringList{"其他"});
        prompts.confirmations = {false};
        form->close();
        EXPECT_EQ(prompts.log.back().text, "離開系統？");
        form.reset();
    }
    EXPECT_EQ(QCoreApplication::translate("TFirmbookForm", "&Insert"), "&Insert") << "removed with its object";

    struct Case {
        QLocale locale;
        bool translated;
    } cases[] = {
        {QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::HongKong), true},
        {QLocale(QStringLiteral("en_US")), false},
        {QLocale(QStringLiteral("de_DE")), false},
    };
    for (const Case& c : cases) {
        Translations t(c.locale);
        EXPECT_EQ(t.loaded(), c.translated) << c.locale.name().toStdString();
    }
}

}  // namespace
