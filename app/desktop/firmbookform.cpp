#include "firmbookform.h"

#include "aboutform.h"
#include "conflictform.h"
#include "datamenu.h"
#include "dates.h"
#include "lookuplist.h"
#include "mail.h"
#include "prompts.h"
#include "querytext.h"
#include "searchform.h"
#include "trayminimizer.h"
#include "ui_firmbookform.h"
#include "utf8Text.h"
#include "websubmissionsform.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QDesktopServices>
#include <QDir>
#include <QShortcut>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <tuple>
#include <cstdlib>
#include <cstring>

namespace {

std::optional<int32_t> readInteger(const QString& text)
{
    bool ok = false;
    int value = text.trimmed().toInt(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

// An address as the operator may read it in a message: control characters
// (a line break among them) written as \xHH.
QString visible(const std::string& text)
{
    QString out;
    for (QChar c : QString::fromStdString(text)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// ---- Start-up and leaving ----

TFirmbookForm::TFirmbookForm(zelvoDatabase& database, Prompts& userPrompts, QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui::TFirmbookForm),
      db(database),
      prompts(userPrompts),
      settings(loadSettings()),
      serverThread(database)
{
    ui->setupUi(this);
    recordPanel = new QLabel(ui->StatusBar1);
    recordPanel->setMinimumWidth(100);
    ui->StatusBar1->addWidget(recordPanel);
    searchPanel = new QLabel(ui->StatusBar1);
    searchPanel->setObjectName(QStringLiteral("searchPanel"));
    ui->StatusBar1->addWidget(searchPanel, 1);
    clearSearchButton = new QPushButton(tr("C&lear Search"), ui->StatusBar1);
    clearSearchButton->setObjectName(QStringLiteral("ClearSearchButton"));
    ui->StatusBar1->addPermanentWidget(clearSearchButton);
    searchPanel->hide();
    clearSearchButton->hide();
    setWindowIcon(applicationIcon());
    // Tab leaves the description like every other field; Ctrl+Tab types a tab.
    ui->description->setTabChangesFocus(true);
    ui->description->installEventFilter(this);
    connectCommands();
    new DataMenu(ui->System1, db, prompts, this, [this] { Refresh1Click(); });
    addWebSubmissionsCommand(ui->System1, ui->StartWebServer1, db, prompts, this, [this] { Refresh1Click(); });
    new TrayMinimizer(this);
    for (QLineEdit* date : {ui->joinTime, ui->expireTime}) {
        date->setPlaceholderText(dateFormatsText());
        date->setToolTip(tr("A date written %1; empty for today").arg(dateFormatsText()));
    }

    if (!db.open("firmbook")) {
        // One box, with the engine's reason under the message.
        QString reason = QString::fromStdString(db.openFailure()) + QStringLiteral(" (")
            + QDir::current().absoluteFilePath(QStringLiteral("firmbook.zdb")) + QStringLiteral(")");
        this->prompts.message(this, QString::fromUtf8("資料庫開啟錯誤."), reason);
        std::_Exit(-1);
    }
    fillLookupLists();
    enterViewMode();
    FirstButtonClick();
    filter.clear();
    // Others' commits (the web's visits among them) show within a second.
    seenCommits = db.commitCount();
    auto* commitWatch = new QTimer(this);
    commitWatch->setObjectName(QStringLiteral("commitWatch"));
    connect(commitWatch, &QTimer::timeout, this, &TFirmbookForm::followCommits);
    commitWatch->start(500);
    // The window never gets so small that a field is cut short: the layout
    // keeps every edit at least as wide as it asks to be.
    for (QLineEdit* edit : ui->GroupBox1->findChildren<QLineEdit*>()) {
        edit->setMinimumWidth(edit->sizeHint().width());
    }
}

QIcon TFirmbookForm::applicationIcon()
{
    QIcon icon;
    for (int size : {32, 64, 256}) {
        icon.addFile(QStringLiteral(":/icons/firmbook-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

bool TFirmbookForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->description && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier) {
            if (!ui->description->isReadOnly()) {
                ui->description->insertPlainText(QStringLiteral("\t"));
            }
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

TFirmbookForm::~TFirmbookForm() = default;

void TFirmbookForm::connectCommands()
{
    connect(ui->FirstButton, &QPushButton::clicked, this, &TFirmbookForm::FirstButtonClick);
    connect(ui->PreviousButton, &QPushButton::clicked, this, &TFirmbookForm::PreviousButtonClick);
    connect(ui->NextButton, &QPushButton::clicked, this, &TFirmbookForm::NextButtonClick);
    connect(ui->LastButton, &QPushButton::clicked, this, &TFirmbookForm::LastButtonClick);
    connect(ui->GotoButton, &QPushButton::clicked, this, &TFirmbookForm::GotoButtonClick);
    connect(ui->SearchButton, &QPushButton::clicked, this, &TFirmbookForm::SearchButtonClick);
    connect(ui->InsertButton, &QPushButton::clicked, this, &TFirmbookForm::InsertButtonClick);
    connect(ui->UpdateButton, &QPushButton::clicked, this, &TFirmbookForm::UpdateButtonClick);
    connect(ui->DeleteButton, &QPushButton::clicked, this, &TFirmbookForm::DeleteButtonClick);
    connect(ui->SaveButton, &QPushButton::clicked, this, &TFirmbookForm::SaveButtonClick);
    connect(ui->CancelButton, &QPushButton::clicked, this, &TFirmbookForm::CancelButtonClick);
    connect(ui->ResetButton, &QPushButton::clicked, this, &TFirmbookForm::ResetButtonClick);
    connect(ui->ExitButton, &QPushButton::clicked, this, &TFirmbookForm::ExitButtonClick);
    connect(ui->Exit1, &QAction::triggered, this, &TFirmbookForm::ExitButtonClick);
    connect(ui->Refresh1, &QAction::triggered, this, &TFirmbookForm::Refresh1Click);
    connect(ui->About1, &QAction::triggered, this, &TFirmbookForm::About1Click);
    connect(clearSearchButton, &QPushButton::clicked, this, &TFirmbookForm::ClearSearchClick);
    connect(ui->StartWebServer1, &QAction::triggered, this, &TFirmbookForm::StartWebServer1Click);
    connect(ui->SendMailButton, &QPushButton::clicked, this, &TFirmbookForm::SendMailButtonClick);
    connect(ui->nature, &QComboBox::currentIndexChanged, this, &TFirmbookForm::natureChange);
    connect(ui->location, &QComboBox::currentIndexChanged, this, &TFirmbookForm::locationChange);
    // Alt+S is the Save button's (the System menu answers Alt+Y); Ctrl+S saves too.
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, [this] {
        if (editing) {
            SaveButtonClick();
        }
    });
}

void TFirmbookForm::ExitButtonClick()
{
    close();
}

void TFirmbookForm::closeEvent(QCloseEvent* event)
{
    FormClose(event);
}

void TFirmbookForm::FormClose(QCloseEvent* event)
{
    if (!db.isOpen()) {
        event->accept();  // already confirmed
        return;
    }
    // What leaving ends besides the window; an unsaved edit makes Enter answer No.
    QString question = tr("Exit the system?");
    if (editing) {
        QString lost = companies.getType() == dbCursorForUpdate
            ? tr("Your changes to %1 have not been saved and will be lost.")
                  .arg(QString::fromStdString(savedCopy.companyName))
            : tr("The new company has not been saved and will be lost.");
        question += QLatin1String("\n\n") + lost;
    }
    if (serverRunning) {
        question += QLatin1String(editing ? "\n" : "\n\n") + tr("The web server on port %1 will stop.").arg(serverPort);
    }
    if (!prompts.confirm(this, question, editing ? Prompts::Default::No : Prompts::Default::Yes)) {
        event->ignore();
        return;
    }
    if (serverRunning) {
        stopServer();  // its workers use the database
    }
    db.close();
    hide();
    TAboutForm about(settings, this);
    prompts.runDialog(about);
    event->accept();
}

void TFirmbookForm::About1Click()
{
    TAboutForm about(settings, this);
    prompts.runDialog(about);
}

// ---- The web server ----

void TFirmbookForm::StartWebServer1Click()
{
    if (serverRunning) {
        if (prompts.confirm(this, tr("Stop the web server?"))) {
            stopServer();
        }
        return;
    }
    std::optional<int> port =
        prompts.inputNumber(this, tr("Server port"), tr("Enter the web server port:"), 8001, 1, 65535);
    if (!port) {
        return;
    }
    WWWserviceControl::Opening opening =
        serverThread.start("localhost:" + std::to_string(*port), webSettingsOf(settings));
    if (opening.state != WWWserviceControl::Opening::Listening) {
        prompts.message(this, tr("The Web Server could not be started."), openingFailure(*port, opening));
        return;
    }
    serverRunning = true;
    serverPort = *port;
    ui->StartWebServer1->setText(tr("Stop Web Server"));
    QString local = QStringLiteral("http://localhost:%1/").arg(*port);
    QDesktopServices::openUrl(QUrl(local + QStringLiteral("?page=query")));
    // "localhost" stands for every network interface of this computer.
    prompts.message(this, tr("The Web Server has been started"),
                    tr("It answers on port %1 of every network interface of this computer: "
                       "from other computers at http://%2:%1/, from this computer at %3.")
                        .arg(*port)
                        .arg(QSysInfo::machineHostName(), local));
}

// Why the server could not open port `port`, in the operator's words.
QString TFirmbookForm::openingFailure(int port, const WWWserviceControl::Opening& opening)
{
    if (opening.state == WWWserviceControl::Opening::Pending) {
        return tr("The web server did not open port %1 in time.").arg(port);
    }
    switch (opening.error) {
    case EADDRINUSE:
        return tr("Port %1 is already in use by another program.").arg(port);
    case EACCES:
        return tr("Port %1 may be opened only by the system administrator; choose a port from 1024 "
                  "to 65535.")
            .arg(port);
    default:
        return tr("Port %1 cannot be opened: %2.")
            .arg(port)
            .arg(opening.error > 0 ? QString::fromLocal8Bit(std::strerror(opening.error)) : tr("bad address"));
    }
}

// Ends the service and waits for the server thread (and with it every worker).
void TFirmbookForm::stopServer()
{
    serverThread.stop();
    serverRunning = false;
    ui->StartWebServer1->setText(tr("Start Web Server"));
}

// ---- The promotional letter ----

// Sends the letter of the settings to the shown company's address. The
// address is read in a transaction that ends before the mail server is
// contacted, so that no lock is held while the network (or the operator) is
// waited for.
void TFirmbookForm::SendMailButtonClick()
{
    MailMessage mail;
    mail.from = settings.mailSender;
    mail.subject = "Zelvo Database System Promotion Scheme";
    mail.html = settings.letter;
    Company* company = fetchShown();
    if (company == nullptr) {
        end();
        prompts.message(this, tr("Record no found."));
        FirstButtonClick();
        return;
    }
    mail.to = company->email;
    end();
    if (mail.to.empty()) {
        prompts.message(this, tr("Wrong sender."));
        return;
    }
    MailResult sent = sendMail(SmtpServer{settings.mailHost, settings.mailPort}, mail);
    switch (sent.status) {
    case MailResult::Sent:
        prompts.message(this, tr("A mail has sent to ") + QString::fromStdString(mail.to));
        break;
    case MailResult::BadRecipient:
        prompts.message(this,
                        tr("No mail was sent: the e-mail address \"%1\" is not one plain address "
                           "(it has spaces, line breaks or characters that an address cannot "
                           "carry).")
                            .arg(visible(mail.to)));
        break;
    case MailResult::BadSender:
        prompts.message(this,
                        tr("No mail was sent: the sender address \"%1\" (mailSender in "
                           "firmbook.conf) is not one plain address.")
                            .arg(visible(mail.from)));
        break;
    case MailResult::NoConnection:
        prompts.message(this,
                        tr("No mail was sent: the mail server %1 port %2 cannot be reached (%3).")
                            .arg(QString::fromStdString(settings.mailHost))
                            .arg(settings.mailPort)
                            .arg(QString::fromStdString(sent.detail)));
        break;
    case MailResult::SendFailed:
        prompts.message(this, tr("Fail to send mail."));
        break;
    }
}

// ---- Lookup lists, modes and panels ----

void TFirmbookForm::fillLookupLists()
{
    fillLookupList(ui->nature, natures, tr("OTHER"));
    fillLookupList(ui->location, locations, tr("OTHER"));
}

// The record edits on one line (the description box is the eleventh).
std::array<QLineEdit*, 10> TFirmbookForm::recordLineEdits() const
{
    return {ui->joinTime, ui->expireTime, ui->email, ui->companyName, ui->contactPerson,
            ui->address,  ui->telephone,  ui->fax,   ui->website,     ui->visitNo};
}

void TFirmbookForm::enterViewMode()
{
    editing = false;
    for (QLineEdit* edit : recordLineEdits()) {
        edit->setReadOnly(true);
    }
    ui->description->setReadOnly(true);
    ui->nature->setEnabled(false);
    ui->location->setEnabled(false);
    ui->validEmail->setEnabled(false);
    ui->natureOtherPanel->hide();
    ui->locationOtherPanel->hide();
}

void TFirmbookForm::enterEditMode()
{
    editing = true;
    for (QLineEdit* edit : recordLineEdits()) {
        edit->setReadOnly(false);
    }
    ui->description->setReadOnly(false);
    ui->nature->setEnabled(true);
    ui->location->setEnabled(true);
    ui->validEmail->setEnabled(true);
    natureChange(ui->nature->currentIndex());
    locationChange(ui->location->currentIndex());
}

// The Other panels are offered while editing, when "OTHER" is picked.
void TFirmbookForm::natureChange(int index)
{
    ui->natureOtherPanel->setVisible(editing && index == 0);
}

void TFirmbookForm::locationChange(int index)
{
    ui->locationOtherPanel->setVisible(editing && index == 0);
}

// Clear Search moves like the navigation buttons, so it waits, like them,
// until the edit ends.
void TFirmbookForm::showEditPanel()
{
    ui->NavPanel->hide();
    ui->ActionPanel->hide();
    ui->SavePanel->show();
    clearSearchButton->setEnabled(false);
}

void TFirmbookForm::showBrowsePanels()
{
    ui->NavPanel->show();
    ui->ActionPanel->show();
    ui->SavePanel->hide();
    clearSearchButton->setEnabled(true);
}

void TFirmbookForm::enableSelectionCommands(bool enabled)
{
    for (QPushButton* b : {ui->SearchButton, ui->GotoButton, ui->DeleteButton, ui->UpdateButton}) {
        b->setEnabled(enabled);
    }
}

// ---- Showing ----

void TFirmbookForm::showCompany(const Company& company)
{
    ui->joinTime->setText(dateText(company.joinTime));
    ui->expireTime->setText(dateText(company.expireTime));
    shown.clear();
    showText(ui->email, company.email);
    showText(ui->companyName, company.companyName);
    showText(ui->contactPerson, company.contactPerson);
    showText(ui->address, company.address);
    showText(ui->telephone, company.telephone);
    showText(ui->fax, company.fax);
    showText(ui->website, company.website);
    ui->description->setPlainText(QString::fromUtf8(company.description));
    shown.remember(ui->description, company.description, ui->description->toPlainText());
    ui->visitNo->setText(QString::number(company.visitNo));
    ui->validEmail->setChecked(company.validEmail);
    // A nature or location made since the lists were filled (by another
    // process, or on the web pages) brings the lists up to date, so that the
    // company is never shown with another one's.
    if (!hasEntry(ui->nature, company.nature.getOid()) || !hasEntry(ui->location, company.location.getOid())) {
        fillLookupLists();
    }
    selectEntry(ui->nature, company.nature.getOid());
    selectEntry(ui->location, company.location.getOid());
}

// A stored text in `edit`, decoded as UTF-8, remembered with its bytes.
void TFirmbookForm::showText(QLineEdit* edit, const char* stored)
{
    edit->setText(QString::fromUtf8(stored));
    shown.remember(edit, stored, edit->text());
}

bool TFirmbookForm::hasEntry(const QComboBox* list, oid_t oid)
{
    for (int i = 0; i < list->count(); i++) {
        if (entryOid(list, i) == oid) {
            return true;
        }
    }
    return false;
}

// Picks the first entry that stands for `oid`; none when no record of the
// lists' table has that oid (the reference names nothing any more).
void TFirmbookForm::selectEntry(QComboBox* list, oid_t oid)
{
    for (int i = 0; i < list->count(); i++) {
        if (entryOid(list, i) == oid) {
            list->setCurrentIndex(i);
            return;
        }
    }
    list->setCurrentIndex(-1);
}

// The navigation buttons and the status bar for the company at `position`
// in a selection of `count`.
void TFirmbookForm::showPlace(uint32_t count)
{
    bool atFirst = position == 0;
    bool atLast = position + 1 >= count;
    ui->FirstButton->setEnabled(!atFirst);
    ui->PreviousButton->setEnabled(!atFirst);
    ui->NextButton->setEnabled(!atLast);
    ui->LastButton->setEnabled(!atLast);
    enableSelectionCommands(true);
    recordPanel->setText(tr("Record: %1/%2").arg(position + 1).arg(count));
    showSearch(count);
}

// Whether a search narrows the selection (of `count` companies), and to what.
void TFirmbookForm::showSearch(uint32_t count)
{
    bool searching = !filter.empty();
    if (searching) {
        zelvoCursor<Company> all(dbCursorForReading);
        searchPanel->setText(tr("Search: %1 \u2014 %2 of %3").arg(searchSummary).arg(count).arg(all.select("")));
    }
    searchPanel->setVisible(searching);
    clearSearchButton->setVisible(searching);
}

void TFirmbookForm::ClearSearchClick()
{
    filter.clear();
    FirstButtonClick();
}

// Another process (or the web server) committed: the count of the selection
// and the company shown (its visits above all) are read again, unless an
// edit is in progress, which nothing may change under the operator's hands,
// or a command has its transaction open (a long import runs the event loop
// for its progress, and a commit here would store it half done).
void TFirmbookForm::followCommits()
{
    uint64_t commits = db.commitCount();
    if (editing || !db.isOpen() || commits == seenCommits || db.holdsLock()) {
        return;
    }
    seenCommits = commits;
    uint32_t n = selectCompanies();
    bool shownNothing = currentRef.isNull();
    if (n == 0 || shownNothing) {
        end();
        // The selection got its first company, or lost its last one (a
        // search that selects nothing any more gives way to the whole
        // directory, as First says).
        if ((n == 0) != shownNothing) {
            FirstButtonClick();
        }
        return;
    }
    // Where the shown company stands now (removals before it move it up).
    if (!(position < n && companies.seek(position) && companies.reference() == currentRef)) {
        uint32_t i = 0;
        while (i < n && !(companies.seek(i) && companies.reference() == currentRef)) {
            i++;
        }
        // Removed: the window moves as a Delete of its own would, to the
        // company before it (the new first when it was the first).
        position = i < n ? i : std::min(position > 0 ? position - 1 : 0, n - 1);
    }
    if (Company* company = companies.seekRecord(position)) {
        showCompany(*company);
        showPlace(n);
        remember();
    }
    end();
}

// No company to show: only Insert (and the System menu) remain.
void TFirmbookForm::showEmptyState()
{
    for (QPushButton* b : {ui->FirstButton, ui->PreviousButton, ui->NextButton, ui->LastButton}) {
        b->setEnabled(false);
    }
    enableSelectionCommands(false);
    for (QLineEdit* edit : recordLineEdits()) {
        edit->clear();
    }
    ui->description->clear();
    shown.clear();
    recordPanel->clear();
    showSearch(0);
}

// ---- The selection and the transaction ----

uint32_t TFirmbookForm::selectCompanies()
{
    return companies.select(filter.c_str());
}

// The company at `position` in a selection of `n` just made, fetched; none
// when the selection is shorter.
Company* TFirmbookForm::seekPosition(uint32_t n)
{
    return position < n ? companies.seekRecord(position) : nullptr;
}

void TFirmbookForm::remember()
{
    currentRef = companies.reference();
}

void TFirmbookForm::end()
{
    db.commit();
}

// The shown company fetched afresh under the lock of the company cursor's
// type, or none when it has been removed (or there is none).
Company* TFirmbookForm::fetchShown()
{
    if (currentRef.isNull()) {
        return nullptr;
    }
    // Lock first, so that whether the company still exists is read in the
    // state this command works on.
    if (!db.beginTransaction(companies.getType() == dbCursorForUpdate)) {
        return nullptr;
    }
    Company* company = companies.at(currentRef);
    return companies.getIfCurrent() != nullptr ? company : nullptr;
}

// ---- Moving ----

void TFirmbookForm::FirstButtonClick()
{
    uint32_t n = selectCompanies();
    if (n > 0) {
        position = 0;
        if (Company* company = companies.first()) {
            showCompany(*company);
            showPlace(n);
        }
        enableSelectionCommands(true);
    } else if (!filter.empty()) {
        end();
        filter.clear();
        prompts.message(this, tr("No record."));
        FirstButtonClick();
        return;
    } else {
        showEmptyState();
    }
    remember();
    end();
}

void TFirmbookForm::PreviousButtonClick()
{
    moveBy(-1);
}

void TFirmbookForm::NextButtonClick()
{
    moveBy(+1);
}

void TFirmbookForm::moveBy(int step)
{
    uint32_t n = selectCompanies();
    position += step;
    Company* company = seekPosition(n);
    if (company == nullptr) {
        // Others removed companies meanwhile: the place is gone.
        end();
        FirstButtonClick();
        return;
    }
    showCompany(*company);
    showPlace(n);
    remember();
    end();
}

void TFirmbookForm::LastButtonClick()
{
    uint32_t n = selectCompanies();
    Company* company = companies.last();
    if (company == nullptr) {
        end();
        FirstButtonClick();
        return;
    }
    position = companies.getPosition();
    showCompany(*company);
    showPlace(n);
    remember();
    end();
}

void TFirmbookForm::GotoButtonClick()
{
    uint32_t n = selectCompanies();
    end();
    std::optional<QString> text =
        prompts.input(this, tr("Position"), tr("Enter the position (1-%1):").arg(n), QString());
    if (!text) {
        return;
    }
    std::optional<int32_t> v = readInteger(*text);
    n = selectCompanies();
    if (!v || *v <= 0 || uint32_t(*v) > n) {
        end();
        prompts.message(this, tr("Enter a number from 1 to %1.").arg(n));
        return;
    }
    position = uint32_t(*v) - 1;
    Company* company = seekPosition(n);
    showCompany(*company);
    showPlace(n);
    remember();
    end();
}

void TFirmbookForm::SearchButtonClick()
{
    TSearchForm dialog(this);
    end();
    if (!prompts.runDialog(dialog)) {
        return;
    }
    filter = dialog.condition();
    searchSummary = dialog.summary();
    FirstButtonClick();
}

void TFirmbookForm::Refresh1Click()
{
    if (editing) {
        // The edit stays as typed (a new company would otherwise be saved
        // over the company shown next); the lists learn the natures and
        // locations made meanwhile, and keep what is picked.
        refreshListsKeepingChoice();
        end();
        return;
    }
    fillLookupLists();
    end();
    enterViewMode();
    filter.clear();
    FirstButtonClick();
}

// Refills both lookup lists and picks again the entries picked before
// ("OTHER" stays "OTHER"); an entry whose record is gone leaves "OTHER".
void TFirmbookForm::refreshListsKeepingChoice()
{
    oid_t nature = entryOid(ui->nature, ui->nature->currentIndex());
    oid_t location = entryOid(ui->location, ui->location->currentIndex());
    fillLookupLists();
    for (auto [list, oid] : {std::pair{ui->nature, nature}, std::pair{ui->location, location}}) {
        selectEntry(list, oid);
        if (list->currentIndex() < 0) {
            list->setCurrentIndex(0);
        }
    }
    natureChange(ui->nature->currentIndex());
    locationChange(ui->location->currentIndex());
}

// ---- Editing ----

void TFirmbookForm::InsertButtonClick()
{
    clearForm();
    showEditPanel();
    enterEditMode();
}

// In an update, the stored company as it was when the update began; in an
// insertion, an empty form.
void TFirmbookForm::ResetButtonClick()
{
    if (companies.getType() != dbCursorForUpdate) {
        clearForm();
        return;
    }
    Company stored;
    savedCopy.copyTo(stored);
    showCompany(stored);
    visitsAtUpdate = savedCopy.visitNo;
    ui->otherNature->clear();
    ui->otherLocation->clear();
}

// A new company: today's dates, no visits, the e-mail address not known to
// be valid, "OTHER" picked in both lists, every text empty.
void TFirmbookForm::clearForm()
{
    QString today = dateText(dbDateTime::currentDate());
    ui->joinTime->setText(today);
    ui->expireTime->setText(today);
    for (QLineEdit* edit : std::initializer_list<QLineEdit*>{ui->email, ui->companyName, ui->contactPerson, ui->address,
                                                             ui->telephone, ui->fax, ui->website}) {
        edit->clear();
    }
    ui->description->clear();
    ui->visitNo->setText(QStringLiteral("0"));
    ui->validEmail->setChecked(false);
    ui->nature->setCurrentIndex(0);
    natureChange(0);
    ui->location->setCurrentIndex(0);
    locationChange(0);
    ui->otherNature->clear();
    ui->otherLocation->clear();
    shown.clear();
}

void TFirmbookForm::UpdateButtonClick()
{
    Company* stored = fetchShown();
    if (stored == nullptr) {
        end();
        prompts.message(this, tr("Record no found."));
        FirstButtonClick();
        return;
    }
    showCompany(*stored);
    savedCopy = CompanyValues::of(*stored);
    visitsAtUpdate = stored->visitNo;
    showPlace(selectCompanies());
    end();
    showEditPanel();
    enterEditMode();
    companies.setType(dbCursorForUpdate);
}

void TFirmbookForm::SaveButtonClick()
{
    if (companies.getType() == dbCursorForReading) {
        saveNewCompany();
    } else {
        saveChangedCompany();
    }
}

void TFirmbookForm::saveNewCompany()
{
    QStringList problems;
    if (!readForm(textBuffer, problems)) {
        prompts.message(this, problems.join(QLatin1Char('\n')));
        return;
    }
    // The write lock before the lookups: a read lock upgraded later could
    // meet another process's upgrade and be refused.
    if (!db.beginTransaction(true) || !resolveOtherEntries(textBuffer)) {
        failSave();
        return;
    }
    Company company;
    textBuffer.copyTo(company);
    if (insert(company).isNull() || !db.commit()) {
        failSave();
        return;
    }
    appendPendingEntries();
    LastButtonClick();
    finishSave();
}

void TFirmbookForm::saveChangedCompany()
{
    QStringList problems;
    if (!readForm(textBuffer, problems)) {
        prompts.message(this, problems.join(QLatin1Char('\n')));
        return;
    }
    Company* stored = fetchShown();
    if (stored == nullptr) {
        end();
        // Nothing is lost: the edit may become a company of its own, or stay in the form.
        if (prompts.confirm(this,
                            tr("This company has been deleted by another user since you began "
                               "to update it. Save your edit as a new company?"))) {
            companies.setType(dbCursorForReading);
            saveNewCompany();
        }
        return;
    }
    // Visits counted meanwhile (each view of the company's web page) are no
    // conflict; a count the operator left alone takes the newer one.
    std::vector<CompanyField> changed = savedCopy.changedIn(*stored);
    std::erase(changed, CompanyField::visitNo);
    if (textBuffer.visitNo == visitsAtUpdate) {
        textBuffer.visitNo = stored->visitNo;
    }
    if (!changed.empty()) {
        CompanyValues theirs = CompanyValues::of(*stored);
        end();
        resolveConflict(theirs, changed);
        return;
    }
    if (!resolveOtherEntries(textBuffer)) {
        failSave();
        return;
    }
    textBuffer.copyTo(*stored);
    companies.updateCurrent();
    appendPendingEntries();  // before the company is shown with them
    showCompany(*stored);
    showPlace(selectCompanies());
    if (!db.commit()) {
        failSave();
        refreshListsKeepingChoice();  // without the entries of the Save that failed
        return;
    }
    finishSave();
}

// Another user changed the fields `changed` of the company being edited
// (stored now as `theirs`): the operator sees both versions and decides.
void TFirmbookForm::resolveConflict(const CompanyValues& theirs, const std::vector<CompanyField>& changed)
{
    if (!hasEntry(ui->nature, theirs.nature.getOid()) || !hasEntry(ui->location, theirs.location.getOid())) {
        refreshListsKeepingChoice();  // they picked a nature or location made since: the rows name it
        end();
    }
    QList<TConflictForm::Row> rows;
    for (CompanyField field : changed) {
        rows.push_back({fieldLabel(field), fieldText(theirs, field), fieldText(textBuffer, field)});
    }
    TConflictForm dialog(rows, this);
    prompts.runDialog(dialog);
    switch (dialog.choice()) {
    case TConflictForm::SaveMine:
        savedCopy = theirs;  // seen: only a later change stops this Save again
        saveChangedCompany();
        break;
    case TConflictForm::TakeTheirs:
        CancelButtonClick();
        break;
    case TConflictForm::KeepEditing:
        savedCopy = theirs;
        break;
    }
}

// The label of `field` in the form, without its colon.
QString TFirmbookForm::fieldLabel(CompanyField field)
{
    // In the order of CompanyField.
    static const char* const labels[] = {
        QT_TR_NOOP("Join Date"),       QT_TR_NOOP("Exp. Date"),   QT_TR_NOOP("Email"),     QT_TR_NOOP("Contact Person"),
        QT_TR_NOOP("Company Address"), QT_TR_NOOP("Name"),        QT_TR_NOOP("Telephone"), QT_TR_NOOP("Website"),
        QT_TR_NOOP("Description"),     QT_TR_NOOP("Fax"),         QT_TR_NOOP("Visited"),   QT_TR_NOOP("Nature"),
        QT_TR_NOOP("Location"),        QT_TR_NOOP("Valid Email"),
    };
    static_assert(std::size(labels) == size_t(CompanyField::validEmail) + 1);
    return tr(labels[size_t(field)]);
}

// `field` of `values` as the form shows it.
QString TFirmbookForm::fieldText(const CompanyValues& values, CompanyField field) const
{
    auto entry = [](const QComboBox* list, oid_t oid) {
        for (int i = 0; i < list->count(); i++) {
            if (entryOid(list, i) == oid) {
                return list->itemText(i);
            }
        }
        return QString();
    };
    switch (field) {
    case CompanyField::joinTime:
        return dateText(values.joinTime);
    case CompanyField::expireTime:
        return dateText(values.expireTime);
    case CompanyField::email:
        return QString::fromStdString(values.email);
    case CompanyField::contactPerson:
        return QString::fromStdString(values.contactPerson);
    case CompanyField::address:
        return QString::fromStdString(values.address);
    case CompanyField::companyName:
        return QString::fromStdString(values.companyName);
    case CompanyField::telephone:
        return QString::fromStdString(values.telephone);
    case CompanyField::website:
        return QString::fromStdString(values.website);
    case CompanyField::description:
        return QString::fromStdString(values.description);
    case CompanyField::fax:
        return QString::fromStdString(values.fax);
    case CompanyField::visitNo:
        return QString::number(values.visitNo);
    case CompanyField::nature:
        return entry(ui->nature, values.nature.getOid());
    case CompanyField::location:
        return entry(ui->location, values.location.getOid());
    case CompanyField::validEmail:
        return values.validEmail ? tr("Yes") : tr("No");
    }
    return QString();
}

// The natures and locations this Save made, at the end of their lists (once
// each: a list refilled meanwhile already holds them).
void TFirmbookForm::appendPendingEntries()
{
    for (const PendingEntry& entry : pendingEntries) {
        if (!hasEntry(entry.list, entry.oid)) {
            appendEntry(entry.list, entry.text, entry.oid);
        }
    }
    pendingEntries.clear();
}

// The transaction could not get the write lock (another process was
// upgrading its own at the same moment), or the disk had no room for it, and
// has been rolled back: nothing of this Save is stored, and the edit stays
// open for another try.
void TFirmbookForm::failSave()
{
    db.rollback();
    pendingEntries.clear();
    if (db.status().writeError != 0) {
        prompts.message(this,
                        tr("The company was not saved: the disk of the directory is full. "
                           "Nothing has been stored; free some disk space and save again."));
        return;
    }
    prompts.message(this,
                    tr("The company was not saved: another user was changing the directory at "
                       "the same moment. Nothing has been stored; please save again."));
}

void TFirmbookForm::finishSave()
{
    companies.setType(dbCursorForReading);
    showBrowsePanels();
    enterViewMode();
}

void TFirmbookForm::CancelButtonClick()
{
    db.rollback();
    showBrowsePanels();
    enterViewMode();
    companies.setType(dbCursorForReading);
    if (currentRef.isNull()) {
        FirstButtonClick();  // an insertion into an empty selection: nothing was shown
        return;
    }
    Company* stored = fetchShown();
    if (stored == nullptr) {
        end();
        prompts.message(this, tr("Record no found."));
        FirstButtonClick();
        return;
    }
    showCompany(*stored);
    showPlace(selectCompanies());
    end();
}

void TFirmbookForm::DeleteButtonClick()
{
    // The company the question names, even when others remove it while it
    // is asked and the window moves on to another one.
    dbReference<Company> named = currentRef;
    if (!prompts.confirm(this, tr("Delete the current record (%1)?").arg(ui->companyName->text()),
                         Prompts::Default::No)) {
        return;
    }
    currentRef = named;
    companies.setType(dbCursorForUpdate);
    Company* stored = fetchShown();
    if (stored == nullptr) {
        end();
        companies.setType(dbCursorForReading);
        prompts.message(this, tr("Record no found."));
        FirstButtonClick();
        return;
    }
    // Removed by oid: the cursor holds the company alone, outside any selection.
    db.removeRecord(companies.getTable(), currentRef.getOid());
    if (!db.commit()) {  // rolled back: the disk had no room for the change
        companies.setType(dbCursorForReading);
        prompts.message(this,
                        tr("The company was not deleted: the disk of the directory is full. "
                           "Nothing has been changed; free some disk space and try again."));
        return;
    }

    companies.setType(dbCursorForReading);
    uint32_t n = selectCompanies();
    if (position > 0) {
        position -= 1;
    }
    Company* company = seekPosition(n);
    if (company == nullptr && n > 0) {
        position = 0;  // others removed companies meanwhile
        company = companies.first();
    }
    remember();
    if (company != nullptr) {
        showCompany(*company);
        showPlace(n);
    } else {
        showEmptyState();
    }
    end();
}

// ---- Collecting the form ----

// Reads the form into `values`, the dates from their edits (an empty edit
// gives today). A text field the operator left as it was shown keeps its
// stored bytes (showntexts.h). On texts that do not read as a date or a
// number, or a company without a name, returns false with every problem,
// each naming its field, in `problems`.
bool TFirmbookForm::readForm(CompanyValues& values, QStringList& problems)
{
    CompanyValues v;
    auto text = [this](QLineEdit* edit) {
        return shown.unchanged(edit, edit->text()).value_or(edit->text().toStdString());
    };
    v.companyName = text(ui->companyName);
    // The rule the web pages apply: a name holds a letter or digit of some script.
    if (!hasLetterOrDigit(v.companyName)) {
        problems << tr("Company name cannot be empty.");
    }
    for (auto [edit, date, field] : {std::tuple{ui->joinTime, &v.joinTime, CompanyField::joinTime},
                                     std::tuple{ui->expireTime, &v.expireTime, CompanyField::expireTime}}) {
        if (edit->text().isEmpty()) {
            *date = dbDateTime::currentDate();
        } else if (std::optional<dbDateTime> read = readDate(edit->text())) {
            *date = *read;
        } else {
            problems << tr("%1: '%2' is not a valid date; write it as %3.")
                            .arg(fieldLabel(field), edit->text(), dateFormatsText());
        }
    }
    std::optional<int32_t> visits = readInteger(ui->visitNo->text());
    if (!visits) {
        problems
            << tr("%1: '%2' is not a valid integer value.").arg(fieldLabel(CompanyField::visitNo), ui->visitNo->text());
    }
    if (!problems.isEmpty()) {
        return false;
    }
    v.visitNo = *visits;
    v.email = text(ui->email);
    v.contactPerson = text(ui->contactPerson);
    v.address = text(ui->address);
    v.telephone = text(ui->telephone);
    v.fax = text(ui->fax);
    v.website = text(ui->website);
    QString description = ui->description->toPlainText();
    v.description =
        shown.unchanged(ui->description, description).value_or(storedDescription(description.toStdString()));
    v.validEmail = ui->validEmail->isChecked();
    v.nature = dbReference<Nature>(entryOid(ui->nature, ui->nature->currentIndex()));
    v.location = dbReference<Location>(entryOid(ui->location, ui->location->currentIndex()));
    values = std::move(v);
    return true;
}

// With "OTHER" picked and a text typed beside it, the company gets the nature
// (location) of that name, made now when there is none. False when a new
// record could not be stored; the caller rolls back.
bool TFirmbookForm::resolveOtherEntries(CompanyValues& values)
{
    if (values.nature.isNull() && !ui->otherNature->text().isEmpty()) {
        std::optional<dbReference<Nature>> ref = otherLookup(natures, ui->nature, ui->otherNature->text());
        if (!ref) {
            return false;
        }
        values.nature = *ref;
    }
    if (values.location.isNull() && !ui->otherLocation->text().isEmpty()) {
        std::optional<dbReference<Location>> ref = otherLookup(locations, ui->location, ui->otherLocation->text());
        if (!ref) {
            return false;
        }
        values.location = *ref;
    }
    return true;
}

// The record of T named `text`: the one found, a new one when there is none
// (its entry is appended to `list` once the Save has been committed), or a
// null reference when the name is ambiguous. None when the new record could
// not be stored.
template <class T>
std::optional<dbReference<T>> TFirmbookForm::otherLookup(zelvoCursor<T>& cursor, QComboBox* list, const QString& text)
{
    std::string name = text.toStdString();
    uint32_t k = cursor.select(("name=" + quotedLiteral(name)).c_str());
    if (k == 1) {
        return cursor.reference();
    }
    if (k > 1) {
        return dbReference<T>();
    }
    T record;
    record.name = name.c_str();
    dbReference<T> ref = insert(record);
    if (ref.isNull()) {
        return std::nullopt;
    }
    pendingEntries.push_back(PendingEntry{list, text, ref.getOid()});
    return ref;
}
