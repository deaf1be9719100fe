// The main window: one company at a time in a form of labelled fields, the
// buttons that move through the companies, insert, update and delete them,
// and the search dialog that narrows the selection.
//
// Every command is one transaction on the window's thread: it selects again
// with the current condition, finds its place again by the remembered
// position, and ends with a commit (or a rollback) on every path, before any
// message is shown. Between two commands the window holds no lock and no
// selection, so other processes may change the directory meanwhile; the window
// notices a removed company ("Record no found."; at Save it offers to store
// the edit as a new company), a company changed between Update and Save (it
// shows both versions and lets the operator choose; visits counted meanwhile
// are no change), and, on Refresh, new natures and locations. Between
// commands (never under an edit) it follows others' commits within a second:
// the count, the shown company's visits, and, when the shown company is
// removed, the one before it.
//
// From the System menu the window starts and stops the web server over the
// same database; leaving stops a running server before the database closes,
// then shows the About box. Minimising hides the window in the desktop's
// tray where there is one.
//
// Thread rule: the window and its database object are used on the GUI thread.
#pragma once

#include "companyvalues.h"
#include "settings.h"
#include "showntexts.h"
#include "webserver.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <QIcon>
#include <QMainWindow>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Prompts;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class TFirmbookForm;
}

class TFirmbookForm : public QMainWindow {
    Q_OBJECT
  public:
    // Opens the database "firmbook" in the working folder (creating it on first
    // use) and shows its first company. When the database cannot be opened it
    // shows "資料庫開啟錯誤." with the reason under it and ends the process
    // with exit code -1.
    TFirmbookForm(zelvoDatabase& database, Prompts& prompts, QWidget* parent = nullptr);
    ~TFirmbookForm() override;

    // The program's icon, for the window, the tray and the application.
    static QIcon applicationIcon();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Moves through the selection.
    void FirstButtonClick();
    void PreviousButtonClick();
    void NextButtonClick();
    void LastButtonClick();
    void GotoButtonClick();
    void SearchButtonClick();
    // Starts, resets and ends an edit.
    void InsertButtonClick();
    void UpdateButtonClick();
    void DeleteButtonClick();
    void SaveButtonClick();
    void CancelButtonClick();
    void ResetButtonClick();
    void clearForm();
    // The lookup lists, the System menu and leaving.
    void natureChange(int index);
    void locationChange(int index);
    void Refresh1Click();
    void ExitButtonClick();
    void FormClose(QCloseEvent* event);
    void About1Click();
    // The web server, and the promotional letter to the company shown.
    void StartWebServer1Click();
    void stopServer();
    static QString openingFailure(int port, const WWWserviceControl::Opening& opening);
    void SendMailButtonClick();

    void connectCommands();
    std::array<QLineEdit*, 10> recordLineEdits() const;
    void fillLookupLists();
    void enterViewMode();
    void enterEditMode();
    void showEditPanel();
    void showBrowsePanels();
    void enableSelectionCommands(bool enabled);

    // Showing: the fields of a company, and its place in the selection.
    void showCompany(const Company& company);
    void showPlace(uint32_t count);
    void showEmptyState();
    void showSearch(uint32_t count);
    void ClearSearchClick();
    void followCommits();
    void showText(QLineEdit* edit, const char* stored);
    void selectEntry(QComboBox* list, oid_t oid);
    void refreshListsKeepingChoice();
    static bool hasEntry(const QComboBox* list, oid_t oid);

    // The selection and the transaction.
    uint32_t selectCompanies();
    void moveBy(int step);
    Company* seekPosition(uint32_t n);
    Company* fetchShown();
    void remember();
    void end();

    // Saving.
    bool readForm(CompanyValues& values, QStringList& problems);
    bool resolveOtherEntries(CompanyValues& values);
    void saveNewCompany();
    void saveChangedCompany();
    void resolveConflict(const CompanyValues& theirs, const std::vector<CompanyField>& changed);
    static QString fieldLabel(CompanyField field);
    QString fieldText(const CompanyValues& values, CompanyField field) const;
    void appendPendingEntries();
    void failSave();
    void finishSave();

    struct PendingEntry {
        QComboBox* list;
        QString text;
        oid_t oid;
    };
    template <class T>
    std::optional<dbReference<T>> otherLookup(zelvoCursor<T>& cursor, QComboBox* list, const QString& text);

    std::unique_ptr<Ui::TFirmbookForm> ui;
    QLabel* recordPanel;
    QLabel* searchPanel;
    QPushButton* clearSearchButton;
    zelvoDatabase& db;
    Prompts& prompts;

    zelvoCursor<Company> companies{dbCursorForReading};
    zelvoCursor<Nature> natures{dbCursorForReading};
    zelvoCursor<Location> locations{dbCursorForReading};
    dbReference<Company> currentRef;
    CompanyValues savedCopy;                   // the company as stored when Update began (or as last seen)
    int32_t visitsAtUpdate = 0;                // the visit count shown when Update began
    uint32_t position = 0;                     // of the shown company in the selection, from 0
    CompanyValues textBuffer;                  // the company being saved; its texts outlive the transaction
    ShownTexts shown;                          // the stored bytes behind the texts shown
    std::vector<PendingEntry> pendingEntries;  // natures and locations made by the Save in progress
    std::string filter;                        // the condition of the selection; empty for every company
    QString searchSummary;                     // the criteria behind `filter`, as the operator reads them
    uint64_t seenCommits = 0;                  // the database's commit count the window last followed
    bool editing = false;
    InstallationSettings settings;
    bool serverRunning = false;  // the server listens and the menu offers Stop
    int serverPort = 0;          // where it listens
    WebServer serverThread;      // last: stopped before anything else goes
};
