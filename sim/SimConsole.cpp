/*
 * Turns one typed operator line into calls on the UnitModel it refers to and returns the answer as
 * text. execute() splits the line into words, finds the branch for the first word, checks the
 * arguments, and calls the model only once they have all passed, so a refused line changes no
 * setting. Small parsers at the top do the number checks, while clock texts go to
 * UnitModel::parseClockText. The help texts are built apart from that, from a fixed command list
 * and the fault name table. The only state kept here is the quit flag, which the caller has to
 * poll.
 */
#include "SimConsole.h"

#include "FaultTriggers.h"
#include "UnitModel.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

QString error(const QString& reason)
{
    return QStringLiteral("error: ") + reason;
}

bool parseInt(const QString& text, int& value, int low, int high)
{
    // `value` is written only on success, so a default that the caller put there survives a failed
    // parse.
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        return false;
    value = v;
    return true;
}

} // namespace

bool parseTenths(const QString& text, int& tenths)
{
    static const QRegularExpression kNumber(QStringLiteral("^[+-]?\\d{1,4}(\\.\\d)?$"));
    if (!kNumber.match(text).hasMatch())
        return false;
    // Most tenths have no exact binary form, so the product may land just beside the whole number;
    // rounding, not truncating, gives 235 for "23.5" and -40 for "-4".
    tenths = int(std::lround(text.toDouble() * 10.0));
    return true;
}

QStringList SimConsole::commandLines()
{
    // A list apart from the branches of execute(): a new command needs an entry in both.
    // "inflight", "gaps" and "handover" have no branch there and would be answered as unknown, so
    // whoever calls execute() has to take them first.
    return {
        QStringLiteral("temp DEG"),
        QStringLiteral("thresholds LOWER UPPER"),
        QStringLiteral("period SECONDS [COUNTER]"),
        QStringLiteral("delay SECONDS"),
        QStringLiteral("flash-settings RAWCOUNT PAUSE"),
        QStringLiteral("clock DD/MM/YY HH:MM:SS"),
        QStringLiteral("clock-text [TEXT]"),
        QStringLiteral("flash UNIT RAWCOUNT PAUSE [LED]"),
        QStringLiteral("alarm UNIT [LED]"),
        QStringLiteral("clear"),
        QStringLiteral("flap [N]"),
        QStringLiteral("led HEX"),
        QStringLiteral("record LEDHEX DEG [DD/MM/YY HH:MM:SS]"),
        QStringLiteral("delete"),
        QStringLiteral("fault NAME [ARG]"),
        QStringLiteral("status"),
        QStringLiteral("counters"),
        QStringLiteral("records"),
        QStringLiteral("inflight"),
        QStringLiteral("gaps"),
        QStringLiteral("handover [usb|line]"),
        QStringLiteral("help"),
        QStringLiteral("quit"),
    };
}

QString SimConsole::faultNames()
{
    QStringList names;
    for (const auto& entry : kFaultTriggerNames)
        names << QLatin1String(entry.name);
    return names.join(QLatin1Char(' '));
}

QStringList SimConsole::faultLines()
{
    // The names as words in lines of at most 78 characters, for a terminal.
    QStringList lines{QStringLiteral("faults:")};
    for (const auto& entry : kFaultTriggerNames) {
        const QLatin1String name(entry.name);
        // The 1 is the blank put before each name. A continuation line starts with three blanks,
        // so its first name stands in column five.
        if (lines.last().size() + 1 + name.size() > 78)
            lines << QStringLiteral("   ");
        lines.last() += QLatin1Char(' ') + name;
    }
    return lines;
}

QString SimConsole::helpAnswer(const QStringList& lines)
{
    // The count leaves out this first line, so a reader knows how many more to fetch: two entries
    // give "ok 2 lines follow" and then two lines. No line break ends the last one.
    return QStringLiteral("ok %1 lines follow, one command a line:\n").arg(lines.size()) +
           lines.join(QLatin1Char('\n'));
}

QString SimConsole::helpText()
{
    return helpAnswer(commandLines() + faultLines());
}

QString SimConsole::execute(const QString& line)
{
    // Runs of blanks and tabs shrink to one blank, so arguments joined again later have exactly
    // one between them. Only the command word is lowercased; arguments keep their case.
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return error(QStringLiteral("empty command"));
    const QString command = words.first().toLower();
    const QStringList args = words.mid(1);
    const auto argCount = args.size();
    auto usage = [](const char* text) {
        return error(QStringLiteral("usage: ") + QLatin1String(text));
    };
    const QString ok = QStringLiteral("ok");

    if (command == QLatin1String("temp")) {
        int tenths = 0;
        if (argCount != 1 || !parseTenths(args[0], tenths))
            return usage("temp DEG (for example temp 23.5)");
        m_model.setTemperature(tenths);
        return ok;
    }
    if (command == QLatin1String("thresholds")) {
        int lower = 0, upper = 0;
        // parseTenths() lets a minus sign through, so the sign is checked here: the status reply
        // has a sign place for the temperature but none for the thresholds.
        if (argCount != 2 || !parseTenths(args[0], lower) || !parseTenths(args[1], upper) ||
            lower < 0 || upper < 0)
            return usage("thresholds LOWER UPPER (degrees, 0 or more)");
        m_model.setThresholds(lower, upper);
        return ok;
    }
    if (command == QLatin1String("period")) {
        // The counter starts as the model's present one and parseInt() leaves it alone when
        // COUNTER is not given. The limit 0xFFFFFF is what the six hex digits of an "e" request
        // can hold.
        int period = 0, counter = m_model.rotationCounter();
        if (argCount < 1 || argCount > 2 || !parseInt(args[0], period, 0, 0xFFFFFF) ||
            (argCount == 2 && !parseInt(args[1], counter, 0, 0xFFFFFF)))
            return usage("period SECONDS [COUNTER] (0..16777215)");
        m_model.setRotation(period, counter);
        return ok;
    }
    if (command == QLatin1String("delay")) {
        int delay = 0;
        if (argCount != 1 || !parseInt(args[0], delay, 0, 0xFFFF))
            return usage("delay SECONDS (0..65535)");
        m_model.setOverheatDelay(delay);
        return ok;
    }
    if (command == QLatin1String("flash-settings")) {
        int count = 0, pause = 0;
        if (argCount != 2 || !parseInt(args[0], count, 0, 255) || !parseInt(args[1], pause, 0, 255))
            return usage("flash-settings RAWCOUNT PAUSE (0..255 each, pause in 1/100 s)");
        m_model.setFlashSettings(count, pause);
        return ok;
    }
    if (command == QLatin1String("clock")) {
        // Parsing before the argument count is checked does no harm: a text of any other shape,
        // the empty one included, gives -1.
        const qint64 clock = UnitModel::parseClockText(args.join(QLatin1Char(' ')));
        if (argCount != 2 || clock < 0)
            return usage("clock DD/MM/YY HH:MM:SS");
        m_model.setClockSeconds(clock);
        return ok;
    }
    if (command == QLatin1String("clock-text")) {
        // Any text in the clock's place: what a unit with a damaged clock,
        // or a line that means harm, would put in front of the panel.
        const QByteArray text = args.join(QLatin1Char(' ')).toLatin1();
        const bool printable = std::all_of(
            text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '$'; });
        // 17 is the length of "DD/MM/YY HH:MM:SS", the place this text fills in the status reply.
        // No text at all passes too and ends the override, since the model then shows its real
        // clock again.
        if (text.size() > 17 || !printable)
            return usage("clock-text [TEXT] (at most 17 printable ASCII characters, no \"$\")");
        m_model.setClockTextOverride(text);
        return ok;
    }
    if (command == QLatin1String("flash")) {
        int unit = 0, count = 0, pause = 0, led = 1;
        if (argCount < 3 || argCount > 4 || !parseInt(args[0], unit, 1, 2) ||
            !parseInt(args[1], count, 0, 255) || !parseInt(args[2], pause, 0, 255) ||
            (argCount == 4 && !parseInt(args[3], led, 1, 4)))
            return usage("flash UNIT(1,2) RAWCOUNT PAUSE [LED(1..4)]");
        // "ok no alarm" is not a failure: the command ran, but the flash stayed below the alarm
        // limits set in the model. "alarm" skips that comparison.
        const bool raised = m_model.flashLed(unit, led, count, pause);
        return raised ? QStringLiteral("ok alarm") : QStringLiteral("ok no alarm");
    }
    if (command == QLatin1String("alarm")) {
        int unit = 0, led = 1;
        if (argCount < 1 || argCount > 2 || !parseInt(args[0], unit, 1, 2) ||
            (argCount == 2 && !parseInt(args[1], led, 1, 4)))
            return usage("alarm UNIT(1,2) [LED(1..4)]");
        m_model.raiseLedAlarm(unit, led);
        return ok;
    }
    // With arguments, this and the other branches that test argCount == 0 do not match, and the
    // line falls through to "unknown command" at the end.
    if (command == QLatin1String("clear") && argCount == 0) {
        m_model.clearAlarms();
        return ok;
    }
    if (command == QLatin1String("flap")) {
        // "flap N": the next N status replies turn the alarm of air
        // conditioner 2 over; "flap": how many are left.
        int count = 0;
        if (argCount > 1 || (argCount == 1 && !parseInt(args[0], count, 0, 1000000)))
            return usage("flap [N(0..1000000)]");
        if (argCount == 1)
            m_model.setFlaps(count);
        return ok + QLatin1Char(' ') + QString::number(m_model.flapsLeft());
    }
    if (command == QLatin1String("led")) {
        bool parsed = false;
        // A wrong number of arguments leaves `parsed` false, so one test below covers that case
        // and bad hex alike.
        const int bits = argCount == 1 ? args[0].toInt(&parsed, 16) : -1;
        if (!parsed || bits < 0 || bits > 255)
            return usage("led HEX (00..FF)");
        m_model.setLedBits(bits);
        return ok;
    }
    if (command == QLatin1String("record")) {
        bool parsed = false;
        int temperature = 0;
        const int bits = argCount >= 2 ? args[0].toInt(&parsed, 16) : -1;
        // Without a date the record gets the unit's own clock. Three arguments, a date without a
        // time, are refused below, and a bad date shows as -1.
        qint64 clock = m_model.clockSeconds();
        if (argCount == 4)
            clock = UnitModel::parseClockText(args[2] + QLatin1Char(' ') + args[3]);
        if ((argCount != 2 && argCount != 4) || !parsed || bits < 0 || bits > 255 ||
            !parseTenths(args[1], temperature) || clock < 0)
            return usage("record LEDHEX DEG [DD/MM/YY HH:MM:SS]");
        m_model.addRecord(UnitRecord{clock, bits, temperature});
        return ok;
    }
    if (command == QLatin1String("delete") && argCount == 0) {
        m_model.deleteRecords();
        return ok;
    }
    if (command == QLatin1String("fault")) {
        const auto trigger = argCount >= 1 ? faultTriggerFromName(args[0]) : std::nullopt;
        int arg = 0;
        // An argument left out stays 0, which armFault() takes as "use the default"; a typed one
        // therefore starts at 1.
        if (!trigger || argCount > 2 || (argCount == 2 && !parseInt(args[1], arg, 1, 3600)))
            return usage("fault NAME [ARG]; names: ") + faultNames();
        m_model.armFault(*trigger, arg);
        return ok;
    }
    if (command == QLatin1String("status") && argCount == 0) {
        // statusData() is const and does not move time on, so the model is brought up to now
        // first. Unlike a "c" request on the line, this uses up no flap.
        m_model.update();
        return ok + QLatin1Char(' ') + QString::fromLatin1(m_model.statusData());
    }
    if (command == QLatin1String("records") && argCount == 0) {
        // "ok CHANGES COUNT NEWEST" and the data of each "d" reply, 1 to
        // COUNT, each after a "|".
        m_model.update();
        QString answer = QStringLiteral("ok %1 %2 %3")
                             .arg(m_model.recordChanges())
                             .arg(m_model.recordCount())
                             .arg(m_model.newestRecord());
        // Numbers are places in the record ring, not ages. With room for three, a new unit given
        // four records answers "ok 4 3 1|...": the youngest is in place 1 and the oldest in place
        // 2.
        for (int number = 1; number <= m_model.recordCount(); ++number)
            answer += QLatin1Char('|') + QString::fromLatin1(m_model.recordData(number));
        return answer;
    }
    if (command == QLatin1String("counters") && argCount == 0) {
        return QStringLiteral("ok handled %1 malformed %2")
            .arg(m_model.handledCount())
            .arg(m_model.malformedCount());
    }
    if (command == QLatin1String("help"))
        return helpText();
    if (command == QLatin1String("quit")) {
        // Only a flag: the answer still goes back, and stopping is up to the caller.
        m_quit = true;
        return ok;
    }
    return error(QStringLiteral("unknown command \"%1\" (try help)").arg(words.first()));
}
