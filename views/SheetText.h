#pragma once

#include <QByteArray>
#include <QString>

class QFileDevice;

// Texts that came from the line, made safe to open in a spreadsheet, and the
// byte form of the files the views write.
namespace SheetText {

// A text from the unit (a clock, a record's date) that a spreadsheet would
// take for a formula (it begins with "=", "+", "-", "@", a tab or a line
// break) gets a leading apostrophe, so it stays text; others are unchanged.
QString guarded(const QString& text);

// A cell of tab-separated text: tabs and line breaks become blanks.
QString tabCell(const QString& text);

// The UTF-8 byte order mark, by which spreadsheets on Windows recognise a
// UTF-8 file (without it they read the Cyrillic texts in the ANSI code page).
inline QByteArray byteOrderMark()
{
    return QByteArrayLiteral("\xEF\xBB\xBF");
}

// Writes all of `bytes` to a file opened unbuffered. A system write that
// takes only part of them (a disk filling up) is followed by another, which
// then reports why the rest did not go in; so a short write is never taken
// for a whole one. False, with the reason, when not all went in.
bool writeAll(QFileDevice& file, const QByteArray& bytes, QString* reason);

} // namespace SheetText
