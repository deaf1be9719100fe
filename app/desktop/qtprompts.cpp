/*
 * Each prompt runs a modal Qt box in its own nested event loop, so a call returns only after the
 * operator has closed the box. Nothing is kept between calls; cancelling comes back as an empty
 * optional or as false.
 */
#include "qtprompts.h"

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>

void QtPrompts::message(QWidget* parent, const QString& text, const QString& detail)
{
    QMessageBox box(QMessageBox::Information, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
    box.setInformativeText(detail);
    box.exec();
}

bool QtPrompts::confirm(QWidget* parent, const QString& question, Default answer)
{
    // Escape and the close button count as No here, so only an explicit Yes returns true.
    return QMessageBox::question(parent, QCoreApplication::translate("QtPrompts", "Confirm"), question,
                                 QMessageBox::Yes | QMessageBox::No,
                                 answer == Default::Yes ? QMessageBox::Yes : QMessageBox::No)
        == QMessageBox::Yes;
}

std::optional<QString> QtPrompts::input(QWidget* parent, const QString& title, const QString& prompt,
                                        const QString& initial)
{
    bool ok = false;
    QString text = QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, initial, &ok);
    // The text can't tell a cancelled box from an accepted empty one; only ok does.
    if (!ok) {
        return std::nullopt;
    }
    return text;
}

std::optional<int> QtPrompts::inputNumber(QWidget* parent, const QString& title, const QString& prompt, int initial,
                                          int minimum, int maximum)
{
    bool ok = false;
    int value = QInputDialog::getInt(parent, title, prompt, initial, minimum, maximum, 1, &ok);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

bool QtPrompts::runDialog(QDialog& dialog)
{
    return dialog.exec() == QDialog::Accepted;
}
