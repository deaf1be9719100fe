// The About box: the program's name and version, and the maker's contact data
// from the installation settings. Clicking the e-mail address asks the
// desktop to start a letter to it; clicking the website opens it in the
// browser (failures to open are ignored). "Close" closes it with OK.
#pragma once

#include "settings.h"

#include <QDialog>
#include <memory>

namespace Ui {
class TAboutForm;
}

class TAboutForm : public QDialog {
    Q_OBJECT
  public:
    TAboutForm(const InstallationSettings& settings, QWidget* parent);
    ~TAboutForm() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Label5Click();
    void websiteClick();

    std::unique_ptr<Ui::TAboutForm> ui;
    std::string makerEmail;
    std::string makerWebsite;
};
