/*
 * Asks the operator through modal dialogs over m_parent and hands back an Answer or the typed
 * text. For a message, the button set decides what can be clicked and what Escape means, and it
 * also supplies the answer when no button can be read back. Both calls return only once the dialog
 * is finished.
 */
#include "UserPrompts.h"

#include <QInputDialog>
#include <QMessageBox>

UserPrompts::Answer QtUserPrompts::message(const QString& text, Buttons buttons, Icon icon)
{
    QMessageBox box(m_parent);
    box.setWindowTitle(QString::fromLatin1(kCaption));
    box.setText(text);
    switch (icon) {
    case Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case Icon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case Icon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case Icon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    switch (buttons) {
    case Buttons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
        break;
    case Buttons::YesNoCancel:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case Buttons::AbortRetryIgnore:
        box.setStandardButtons(QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
        box.setEscapeButton(QMessageBox::Abort);
        break;
    case Buttons::RetryCancel:
        box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    }
    box.exec();
    // With no clicked button, standardButton() gives NoButton, which passes through default to the
    // second switch.
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    case QMessageBox::Cancel:
        return Answer::Cancel;
    case QMessageBox::Abort:
        return Answer::Abort;
    case QMessageBox::Retry:
        return Answer::Retry;
    case QMessageBox::Ignore:
        return Answer::Ignore;
    case QMessageBox::Ok:
        return Answer::Ok;
    default:
        break;
    }
    // Matches the escape buttons set above, so keep both in step: RetryCancel and YesNoCancel end
    // as Cancel, AbortRetryIgnore as Abort.
    switch (buttons) {
    case Buttons::Ok:
        return Answer::Ok;
    case Buttons::AbortRetryIgnore:
        return Answer::Abort;
    default:
        return Answer::Cancel;
    }
}

QString QtUserPrompts::input(const QString& title, const QString& prompt,
                             const QString& defaultAnswer)
{
    bool ok = false;
    const QString answer =
        QInputDialog::getText(m_parent, title, prompt, QLineEdit::Normal, defaultAnswer, &ok);
    // Cancelling gives a null string and drops what was typed. OK on an empty field is also
    // isEmpty(), so that test can't tell them apart.
    return ok ? answer : QString();
}
