/*
 * Fills the About box from the installation settings and makes two of its labels act as links. The
 * constructor installs the box as event filter on both labels; eventFilter recognises a left click
 * and calls the handler that opens the mail program or the browser. The e-mail address and website
 * are kept as copies, so the settings need not outlive the constructor.
 */
#include "aboutform.h"

#include "ui_aboutform.h"
#include "websiteLink.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

TAboutForm::TAboutForm(const InstallationSettings& settings, QWidget* parent)
    : QDialog(parent),
      ui(new Ui::TAboutForm),
      makerEmail(settings.makerEmail),
      makerWebsite(settings.makerWebsite)
{
    ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    ui->Label5->setText(QString::fromStdString(settings.makerEmail));
    ui->website->setText(QString::fromStdString(settings.makerWebsite));
    ui->telephone->setText(QString::fromStdString(settings.makerTelephone));
    ui->makerLine->setText(QString::fromStdString(settings.makerName + " " + settings.makerYear));
    ui->webName->setText(QString::fromStdString(settings.makerWebName));
    QPixmap logo;
    // With no logo path, or a file that does not load, the label is hidden.
    if (!settings.makerLogo.empty() && logo.load(QString::fromStdString(settings.makerLogo))) {
        ui->logo->setPixmap(logo);
    } else {
        ui->logo->hide();
    }
    ui->Label5->installEventFilter(this);
    ui->website->installEventFilter(this);
    connect(ui->CloseButton, &QPushButton::clicked, this, &QDialog::accept);
}

// Defined here because unique_ptr needs the complete Ui::TAboutForm to delete it, and the header
// only declares that type.
TAboutForm::~TAboutForm() = default;

// The address and the website are plain labels that act on a left click.
bool TAboutForm::eventFilter(QObject* watched, QEvent* event)
{
    // The type is tested first because only a mouse event may be cast. Returning true below ends
    // the handling of a click; other events go on to QDialog.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == ui->Label5) {
            Label5Click();
            return true;
        }
        if (watched == ui->website) {
            websiteClick();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TAboutForm::Label5Click()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + QString::fromStdString(makerEmail)));
}

void TAboutForm::websiteClick()
{
    // A website written without a scheme opens as http://, as on the web pages.
    QDesktopServices::openUrl(QUrl(QString::fromStdString(websiteUrl(makerWebsite))));
}
