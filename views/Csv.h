#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Comma-separated values as spreadsheets read them (RFC 4180): a field with a
// comma, a double quote or a line break is put in double quotes, with its
// own double quotes doubled; a record ends with CR LF. Numbers are written
// with a decimal point whatever the user's locale.
namespace Csv {

QString field(const QString& text);
// The fields joined by commas, ended with CR LF.
QString record(const QStringList& fields);
// Tenths (of a degree) as a decimal number: 235 is "23.5", -5 is "-0.5".
QString tenths(qint32 value);
// Hundredths (of a second) as a decimal number: 50 is "0.50".
QString hundredths(qint32 value);

// The save dialog for a CSV file: an existing or a new name, no question of
// its own about replacing (the caller asks in the panel's words). Empty on
// Cancel.
QString chooseFile(QWidget* parent, const QString& title);
// A name without an extension, and no such file, gets ".csv".
QString withCsvSuffix(const QString& path);

} // namespace Csv
