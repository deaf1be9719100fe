// The "Web Submissions" window: the companies sent through the web while its
// insertions are held (websubmission.h), one a row, with Approve (the
// company enters the directory, with its new nature or location) and
// Reject (it is dropped). Each command runs in a transaction of its own on
// the window's thread, so the window holds no lock while the operator looks;
// what a command could not do is told through the prompts.
#pragma once

#include "prompts.h"
#include "zelvoDatabase.h"

#include <QDialog>
#include <functional>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTableWidget;

class WebSubmissionsForm : public QDialog {
    Q_OBJECT
  public:
    // `changed` runs after an approval (the main window shows its lists anew).
    WebSubmissionsForm(zelvoDatabase& db, Prompts& prompts, std::function<void()> changed, QWidget* parent);

    // Reads the submissions that wait anew.
    void reload();
    // On the selected row.
    void approveSelected();
    void rejectSelected();

  private:
    oid_t selected() const;
    void updateButtons();

    zelvoDatabase& db;
    Prompts& prompts;
    std::function<void()> changed;
    QTableWidget* table;
    QLabel* summary;
    QPushButton* approveButton;
    QPushButton* rejectButton;
};

// Adds "Web Submissions..." (object name WebSubmissions1) to `systemMenu`
// after `after`; it shows the window through `prompts`.
QAction* addWebSubmissionsCommand(QMenu* systemMenu, QAction* after, zelvoDatabase& db, Prompts& prompts,
                                  QWidget* window, std::function<void()> changed);
