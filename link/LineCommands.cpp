/*
 * Lets the operator view and change the line parameters of a serial control through prompts. A
 * numeric command takes the present value from the control, offers it as the default answer, has
 * the reply read by parseNumericAnswer and writes the result back; the holding states are only
 * read and shown. No parameter value is kept here, so the control remains the source of each one.
 * A SerialError caught in a command ends up as a message to the operator.
 */
#include "LineCommands.h"

#include "SerialControl.h"
#include "UserPrompts.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <QCoreApplication>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(LineCommands)
};
} // namespace

namespace {

// Just these four characters are skipped. A no-break space is not among them and ends the number,
// so "1", no-break space, "000" reads as 1, while "1 000" with a plain blank reads as 1000.
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
           c == QLatin1Char('\r');
}

// ASCII digits only. QChar::isDigit would also take the digits of other scripts, which toLatin1 in
// leadingNumber cannot turn into '0' to '9'.
bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The leading number of the answer in C notation, blanks removed; empty when
// the answer does not begin with a number.
QByteArray leadingNumber(const QString& answer)
{
    QString text;
    text.reserve(answer.size());
    for (const QChar c : answer) {
        if (!isBlank(c))
            text.append(c);
    }

    QByteArray number;
    qsizetype i = 0;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        number.append(text[i++].toLatin1());
    // One digit on either side of the point is enough: "5." and ".5" are numbers, while "-", "."
    // and "-.e3" have none and give the empty result.
    bool digits = false;
    while (i < text.size() && isDigit(text[i])) {
        number.append(text[i++].toLatin1());
        digits = true;
    }
    if (i < text.size() && text[i] == QLatin1Char('.')) {
        number.append('.');
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            number.append(text[i++].toLatin1());
            digits = true;
        }
    }
    if (!digits)
        return {};
    // The exponent is built apart and joined only once a digit has followed it. Thus "5e+" and "5
    // euro" both give "5" rather than a text that ends in a half-written exponent.
    if (i < text.size() && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        qsizetype j = i + 1;
        QByteArray exponent("e");
        if (j < text.size() && (text[j] == QLatin1Char('+') || text[j] == QLatin1Char('-')))
            exponent.append(text[j++].toLatin1());
        bool expDigits = false;
        while (j < text.size() && isDigit(text[j])) {
            exponent.append(text[j++].toLatin1());
            expDigits = true;
        }
        if (expDigits)
            number.append(exponent);
    }
    return number;
}

// The power of ten of the first significant digit of a number in the form
// leadingNumber gives ("-0.0012e5" gives 2); none when every digit is zero.
std::optional<long long> leadingDigitPower(const QByteArray& number)
{
    // Capping at each step keeps exponent * 10 within long long however many digits are typed. The
    // cap is still far beyond what a double can hold.
    constexpr long long kExponentCap = 1'000'000'000;
    long long exponent = 0;
    const qsizetype e = number.indexOf('e');
    if (e >= 0) {
        bool negative = false;
        for (qsizetype i = e + 1; i < number.size(); ++i) {
            const char c = number.at(i);
            if (c == '-')
                negative = true;
            else if (c >= '0' && c <= '9')
                exponent = std::min(kExponentCap, exponent * 10 + (c - '0'));
        }
        if (negative)
            exponent = -exponent;
    }
    const QByteArray mantissa = e >= 0 ? number.left(e) : number;
    // Without a point the mantissa's end serves as one, so "250" has its point at index 3 and its
    // '2' at power 3 - 0 - 1 = 2.
    const qsizetype point = mantissa.contains('.') ? mantissa.indexOf('.') : mantissa.size();
    // The sign, the point and leading zeros are passed over by the digit test. In "-0.0012e5" the
    // point is at index 2 and the '1' at index 5: 2 - 5 = -3, plus the exponent 5 gives 2.
    for (qsizetype i = 0; i < mantissa.size(); ++i) {
        const char c = mantissa.at(i);
        if (c < '1' || c > '9')
            continue;
        // Digits left of the point count from 0 up, right of it from -1 down.
        const long long position = i < point ? point - i - 1 : point - i;
        return position + exponent;
    }
    return std::nullopt;
}

} // namespace

// Both objects are held by reference and must outlive this one.
LineCommands::LineCommands(SerialControl& comm, UserPrompts& prompts)
    : m_comm(comm), m_prompts(prompts)
{
}

// Works in three steps: leadingNumber cuts out the text, from_chars converts it without its sign,
// and the rounded value is checked against the range. With no number in the text, value keeps its
// 0.0 and the answer is a valid 0.
LineCommands::NumericAnswer LineCommands::parseNumericAnswer(const QString& answer)
{
    const QByteArray number = leadingNumber(answer);
    double value = 0.0;
    if (!number.isEmpty()) {
        // from_chars reads "C" notation whatever the locale; it takes no sign.
        const bool negative = number.startsWith('-');
        const qsizetype skip = (negative || number.startsWith('+')) ? 1 : 0;
        const char* first = number.constData() + skip;
        const char* last = number.constData() + number.size();
        const std::from_chars_result result = std::from_chars(first, last, value);
        if (result.ec == std::errc::result_out_of_range) {
            // Too small to represent rounds to 0 like any other small
            // number; too large is out of range.
            const std::optional<long long> power = leadingDigitPower(number);
            // from_chars reports both extremes with the same error and leaves value untouched, so
            // the leading digit's power decides: "1e-400" has power -400 and becomes 0, "1e400"
            // has power 400 and becomes infinity, which the range check below refuses.
            value = !power || *power < 0 ? 0.0 : std::numeric_limits<double>::infinity();
        }
        if (negative)
            value = -value;
    }
    const double rounded = std::nearbyint(value); // default rounding: half to even
    // The check is made on the rounded value: "32767.5" rounds to 32768 and is refused, "-32768.5"
    // rounds to -32768 and passes. It must stay ahead of the cast to int, which is undefined for
    // infinity or a double that int cannot hold.
    if (!std::isfinite(rounded) || rounded < kMinValue || rounded > kMaxValue) {
        return {false, 0,
                Texts::tr("Overflow: %1 is outside the range %2 to %3")
                    .arg(QString::fromLatin1(number))
                    .arg(kMinValue)
                    .arg(kMaxValue)};
    }
    return {true, static_cast<int>(rounded), {}};
}

// The blank in front does no harm when the operator confirms the default unchanged, because
// leadingNumber drops it: 5 is offered as " 5" and read back as 5.
QString LineCommands::defaultAnswer(int value)
{
    return value < 0 ? QString::number(value) : QLatin1Char(' ') + QString::number(value);
}

void LineCommands::showError(const QString& description)
{
    m_prompts.message(description, UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
}

// Get and Set are pointers to members of SerialControl. The getter runs before the prompt opens,
// so if it throws, the operator sees the error and is not asked for a value. Nothing is written
// unless the answer parses.
template <typename Get, typename Set>
void LineCommands::numericCommand(const QString& title, const QString& prompt, Get get, Set set)
{
    try {
        const QString answer = m_prompts.input(title, prompt, defaultAnswer((m_comm.*get)()));
        // An empty answer has to leave here: parseNumericAnswer would read it as 0, and a
        // cancelled prompt would then overwrite the parameter.
        if (answer.isEmpty())
            return;
        const NumericAnswer parsed = parseNumericAnswer(answer);
        if (!parsed.ok) {
            showError(parsed.error);
            return;
        }
        (m_comm.*set)(parsed.value);
    } catch (const SerialError& error) {
        showError(error.description());
    }
}

void LineCommands::InputLen()
{
    numericCommand(QStringLiteral("InputLen"), QStringLiteral("Enter New InputLen:"),
                   &SerialControl::InputLen, &SerialControl::setInputLen);
}

void LineCommands::RThreshold()
{
    numericCommand(QStringLiteral("RThreshold"), QStringLiteral("Enter New RThreshold:"),
                   &SerialControl::RThreshold, &SerialControl::setRThreshold);
}

void LineCommands::SThreshold()
{
    numericCommand(QStringLiteral("SThreshold"), QStringLiteral("Enter New SThreshold Value"),
                   &SerialControl::SThreshold, &SerialControl::setSThreshold);
}

// Of a longer answer only the first character is written, so "ab" sets "a". Unlike numericCommand,
// this has no early return for an empty answer.
void LineCommands::ParityReplace()
{
    try {
        const QString answer =
            m_prompts.input(QStringLiteral("ParityReplace"),
                            QStringLiteral("Enter Replace Character"), m_comm.ParityReplace());
        // Cancel gives the empty text, which is written as it is.
        m_comm.setParityReplace(answer.left(1));
    } catch (const SerialError& error) {
        showError(error.description());
    }
}

// The new state is the opposite of what the control reports now, not of a flag kept here, so a
// change of DTR made elsewhere is taken into account.
bool LineCommands::DTREnable()
{
    try {
        m_comm.setDTREnable(!m_comm.DTREnable());
    } catch (const SerialError& error) {
        showError(error.description());
    }
    return m_comm.DTREnable();
}

void LineCommands::showLineState(const QString& name, bool (SerialControl::*read)() const)
{
    try {
        const bool on = (m_comm.*read)();
        m_prompts.message(name + (on ? QStringLiteral(" = True") : QStringLiteral(" = False")),
                          UserPrompts::Buttons::Ok, UserPrompts::Icon::None);
    } catch (const SerialError& error) {
        showError(error.description());
    }
}

void LineCommands::CDHolding()
{
    showLineState(QStringLiteral("CDHolding"), &SerialControl::CDHolding);
}

void LineCommands::CTSHolding()
{
    showLineState(QStringLiteral("CTSHolding"), &SerialControl::CTSHolding);
}

void LineCommands::DSRHolding()
{
    showLineState(QStringLiteral("DSRHolding"), &SerialControl::DSRHolding);
}
