// The search dialog: the operator picks a business nature and a location
// ("ALL" for any) and types parts of the company name, the description and the
// e-mail address. condition() turns the choice into the condition the main
// window then selects its companies with.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class TSearchForm;
}

class TSearchForm : public QDialog {
    Q_OBJECT
  public:
    // Reads every nature and location for the lists in the calling thread's
    // transaction; the caller ends it.
    explicit TSearchForm(QWidget* parent);
    ~TSearchForm() override;

    // The chosen criteria joined with "and", each text one string constant
    // (single quotes doubled); empty when nothing was chosen. The typed texts
    // are searched as substrings: "%" and "_" typed by the operator keep
    // their pattern meaning.
    std::string condition() const;
    // The same criteria as the operator reads them: "name ‘DATA’, location
    // ‘NORTH’"; empty when nothing was chosen.
    QString summary() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void FormShow();

    std::unique_ptr<Ui::TSearchForm> ui;
};
