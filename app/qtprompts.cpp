/*
 * Shows the application's prompts as modal Qt dialogs; each call returns once the user has
 * answered.
 */
#include "qtprompts.h"

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>

void QtPrompts::message(QWidget* parent, const QString& text)
{
    QMessageBox::information(parent, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

bool QtPrompts::confirm(QWidget* parent, const QString& question)
{
    // Yes is the default button, so Enter confirms; any result other than Yes counts as a refusal.
    return QMessageBox::question(parent, QStringLiteral("Confirm"), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes)
        == QMessageBox::Yes;
}

std::optional<QString> QtPrompts::input(QWidget* parent, const QString& title, const QString& prompt,
                                        const QString& initial)
{
    bool ok = false;
    QString text = QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, initial, &ok);
    // Tells a cancelled dialog from an accepted empty text, which is returned as an empty string.
    if (!ok) {
        return std::nullopt;
    }
    return text;
}

bool QtPrompts::runDialog(QDialog& dialog)
{
    return dialog.exec() == QDialog::Accepted;
}
