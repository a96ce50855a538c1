/*
 * Formats fields, records and scaled integers as CSV text, and picks the file name to save under.
 * Number formatting uses integer arithmetic throughout, so neither rounding nor the locale can
 * alter a digit.
 */
#include "Csv.h"

#include "LogFile.h"

#include <QFileDialog>

namespace {

// The divisor must be 10 to the power of decimals, since the remainder is zero-padded to that
// width: 105 with 100 and 2 gives "1.05", not "1.5".
QString fixedPoint(qint32 value, qint32 divisor, int decimals)
{
    // Widened first because the absolute value of the smallest qint32 does not fit in 32 bits.
    const qint64 magnitude = qAbs(static_cast<qint64>(value));
    // Kept apart from the digits, as -5 / 10 is 0 and would lose its minus.
    const QString sign = value < 0 ? QStringLiteral("-") : QString();
    return sign + QString::number(magnitude / divisor) + QLatin1Char('.') +
           QStringLiteral("%1").arg(magnitude % divisor, decimals, 10, QLatin1Char('0'));
}

} // namespace

namespace Csv {

QString field(const QString& text)
{
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
    if (!quote)
        return text;
    QString quoted = text;
    // Doubled before the outer quotes go on, or those would be doubled too: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString record(const QStringList& fields)
{
    QStringList quoted;
    quoted.reserve(fields.size());
    for (const QString& f : fields)
        quoted.append(field(f));
    return quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

QString tenths(qint32 value)
{
    return fixedPoint(value, 10, 1);
}

QString hundredths(qint32 value)
{
    return fixedPoint(value, 100, 2);
}

} // namespace Csv

QString Csv::chooseFile(QWidget* parent, const QString& title)
{
    QFileDialog dialog(parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(
        {QStringLiteral("Файлы CSV (*.csv *.CSV)"), QStringLiteral("Все файлы (*)")});
    dialog.selectFile(QString());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

QString Csv::withCsvSuffix(const QString& path)
{
    return LogFile::withDefaultSuffix(path, QStringLiteral("csv"));
}
