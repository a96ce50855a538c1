/*
 * Checks the text produced by the Csv functions: when a field is quoted, how scaled integers
 * become decimals, and how fields are joined into a record. The field and number tests take their
 * cases from tables, and the number test runs under a Russian default locale to show that the
 * decimal point does not follow it.
 */
#include "Csv.h"

#include <QtTest>

class CsvTest : public QObject {
    Q_OBJECT
private slots:
    void fields_data();
    void fields();
    void numbers_data();
    void numbers();
    void recordEndsWithCrLf();
};

void CsvTest::fields_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "ОСНОВНОЙ РАБОТА ОК"
                           << "ОСНОВНОЙ РАБОТА ОК";
    // A blank at the end is neither trimmed nor a reason for quotes.
    QTest::newRow("trailing blank kept") << "ТРЕВОГА_С "
                                         << "ТРЕВОГА_С ";
    QTest::newRow("comma quoted") << "23,5"
                                  << "\"23,5\"";
    QTest::newRow("quote doubled") << "say \"hi\""
                                   << "\"say \"\"hi\"\"\"";
    QTest::newRow("line break quoted") << "a\r\nb"
                                       << "\"a\r\nb\"";
    QTest::newRow("empty") << ""
                           << "";
}

void CsvTest::fields()
{
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(Csv::field(text), field);
}

void CsvTest::numbers_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("tenths");
    QTest::addColumn<QString>("hundredths");
    QTest::newRow("positive") << 235 << "23.5"
                              << "2.35";
    QTest::newRow("zero") << 0 << "0.0"
                          << "0.00";
    // Integer division of -5 by 10 gives 0, which has no sign. This row fails if the minus is
    // taken from the quotient instead of the value.
    QTest::newRow("negative below one") << -5 << "-0.5"
                                        << "-0.05";
    QTest::newRow("negative") << -1234 << "-123.4"
                              << "-12.34";
    QTest::newRow("pause of half a second") << 50 << "5.0"
                                            << "0.50";
}

void CsvTest::numbers()
{
    QFETCH(int, value);
    QFETCH(QString, tenths);
    QFETCH(QString, hundredths);
    // Whatever the user's locale: Russian uses a decimal comma.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QCOMPARE(Csv::tenths(value), tenths);
    QCOMPARE(Csv::hundredths(value), hundredths);
    // The default locale is shared by the whole process, so it is put back for the tests that
    // follow.
    QLocale::setDefault(QLocale::c());
}

void CsvTest::recordEndsWithCrLf()
{
    // The null string still takes its place as an empty field, which leaves a comma just before
    // the CR LF.
    QCOMPARE(Csv::record({QStringLiteral("a"), QStringLiteral("b,c"), QString()}),
             QStringLiteral("a,\"b,c\",\r\n"));
}

QTEST_GUILESS_MAIN(CsvTest)
#include "tst_csv.moc"
