#pragma once

#include <QByteArray>
#include <QString>

// One byte is one character on the serial line and in the log. Windows-1251
// is the code page (the system's ANSI code page on Windows). A character with
// no single-byte form becomes '?'.
namespace CodePage {
QByteArray toBytes(const QString& text);
QString toText(const QByteArray& bytes);
} // namespace CodePage
