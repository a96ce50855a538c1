/*
 * Models one unit as seen from its serial line: settings, clock, alarms, a ring of records and
 * faults to order. Bytes enter through receive(), which cuts them into requests; handleRequest()
 * checks and carries out each one, and applyFaults() frames the reply and spoils it if a fault is
 * armed. What comes back is a plan of byte pieces with delays, which the caller has to send. Time
 * moves only when update() reads the line clock, so code that changes a value time depends on must
 * call it first. Operator setters change the same state directly.
 */
#include "UnitModel.h"

#include "FrameCodec.h"

#include <QDate>
#include <QDateTime>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// Clock values are whole seconds from the start of this day, with no time zone.
const QDate kEpoch(2000, 1, 1);

int faultIndex(FaultTrigger trigger)
{
    // The enumerator's value is the index into m_armed and m_faultArg, so both must have a place
    // for every trigger.
    return static_cast<int>(trigger);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A fixed-width field of hex digits, every one present; -1 otherwise.
int strictHex(const QByteArray& text, int offset, int width)
{
    // A field reaching past the end counts as bad, so callers need not check the length first.
    // Each digit is tested because toInt() on the whole field would also take signs and blanks.
    if (offset + width > text.size())
        return -1;
    int value = 0;
    for (int i = offset; i < offset + width; ++i) {
        const char c = text.at(i);
        if (!isHexDigit(c))
            return -1;
        value = value * 16 + QByteArray(1, c).toInt(nullptr, 16);
    }
    return value;
}

bool isBlankJunk(const QByteArray& text)
{
    // Empty text counts as blank too. This keeps the LF after a request's CR from being counted as
    // malformed input.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; });
}

QByteArray field(qint32 value, int digits)
{
    return formatField(value, digits).toLatin1();
}

} // namespace

UnitModel::UnitModel(Clock clock, const UnitSettings& settings) : m_lineClock(std::move(clock))
{
    // Has to be set before setTimeFactor() below, which runs update() and measures from this
    // value. Without a line clock, update() does nothing and the unit's time stands still.
    m_lastLineMs = m_lineClock ? m_lineClock() : 0;
    m_temperature = settings.temperature;
    m_lower = settings.lowerThreshold;
    m_upper = settings.upperThreshold;
    m_period = std::max(0, settings.rotationPeriod);
    m_counter = std::max(0, settings.rotationCounter);
    m_delay = std::max(0, settings.overheatDelay);
    m_flashCount = std::clamp(settings.flashCount, 0, 255);
    m_flashPause = std::clamp(settings.flashPause, 0, 255);
    m_capacity = std::clamp(settings.recordCapacity, 1, kMaxRecords);
    // All slots exist from the start; m_count tells how many hold a record.
    m_slots.resize(m_capacity);
    setTimeFactor(settings.timeFactor);
    // Microseconds one character takes on the line: 10 bits at 9600 baud give 10000000 / 9600 =
    // 1041, rounded down.
    m_byteTimeUs = settings.baudRate > 0 && settings.charBits > 0
                       ? settings.charBits * 1'000'000 / settings.baudRate
                       : 1042;
    m_lineFeed = settings.lineFeed;
    if (settings.clockSeconds >= 0) {
        m_clock = settings.clockSeconds;
    } else {
        // A negative setting means the host's local time, taken once here; from then on the clock
        // follows the line clock and the time factor.
        const QDateTime now = QDateTime::currentDateTime();
        m_clock = secondsSince2000(now.date().year(), now.date().month(), now.date().day(),
                                   now.time().hour(), now.time().minute(), now.time().second());
    }
}

void UnitModel::update()
{
    if (!m_lineClock)
        return;
    const qint64 now = m_lineClock();
    // A line clock that stands still or steps back adds nothing, and m_lastLineMs stays, so the
    // same stretch is not counted twice.
    if (now <= m_lastLineMs)
        return;
    m_unitMsPending += double(now - m_lastLineMs) * m_timeFactor;
    m_lastLineMs = now;
    // Only whole seconds are passed on and the rest is kept for the next call: 1500 ms at factor 1
    // advance one second and leave 500 ms, so frequent calls lose no time.
    const auto seconds = static_cast<qint64>(m_unitMsPending / 1000.0);
    if (seconds > 0) {
        m_unitMsPending -= double(seconds) * 1000.0;
        advanceSeconds(seconds);
    }
}

// Whole seconds at once, with the same outcome as one second at a time: the
// temperature and the settings do not change inside the span (every setter
// runs update() first), so the overheat alarm falls on a known second and
// the rotation is a division. A long pause or a large time factor costs no
// more than a short one.
void UnitModel::advanceSeconds(qint64 seconds)
{
    // Between the two thresholds neither branch runs, so an alarm, the backup and a started count
    // all stay as they are until the temperature falls below the lower one.
    if (m_temperature > m_upper) {
        if (!m_overheatAlarm) {
            // Each second above counts; the alarm comes on the second the count reaches the delay.
            const qint64 needed = std::max<qint64>(1, qint64(m_delay) - m_overheatSeconds);
            // With a delay of 10 and 4 seconds counted, 6 are needed: a span of 60 raises the
            // alarm 6 seconds in. A delay of 0 still needs one second.
            if (seconds >= needed) {
                m_overheatSeconds += int(needed);
                m_overheatAlarm = true;
                m_backupOn = true;
                // m_clock still holds the start of the span here, so the record gets the second of
                // the alarm and not the end of the span. Moving the clock on earlier would date it
                // too late.
                addRecord(UnitRecord{m_clock + needed, m_ledBits, m_temperature});
            } else {
                m_overheatSeconds += int(seconds);
            }
        }
    } else if (m_temperature < m_lower) {
        m_overheatAlarm = false;
        m_backupOn = false;
        m_overheatSeconds = 0;
    }

    m_clock += seconds;

    // A period of 0 turns rotation off and the counter stands still.
    if (m_period > 0) {
        qint64 rest = seconds;
        if (m_counter >= m_period) {
            // The period was shortened below the running count: the next second rotates.
            m_mainIs1 = !m_mainIs1;
            m_counter = 0;
            --rest;
        }
        const qint64 total = m_counter + rest;
        // Only an odd number of turns changes the main unit. Period 10, counter 25 and 21 seconds:
        // the first second turns and resets the counter, the other 20 make two turns that cancel
        // out, and the counter ends at 0.
        if ((total / m_period) % 2 == 1)
            m_mainIs1 = !m_mainIs1;
        m_counter = int(total % m_period);
    }
}

int UnitModel::statusBits() const
{
    int bits = 0;
    if (m_ledAlarm1)
        bits |= 1;
    if (m_ledAlarm2)
        bits |= 2;
    // Exactly one of 4 and 8 is set, for the main unit. 16 and 32 stand for units 1 and 2, each
    // set when that unit is main or the backup is on. Unit 1 as main without alarms gives 4 + 16 =
    // 20; an overheat alarm with backup makes it 4 + 16 + 32 + 64 = 116.
    bits |= m_mainIs1 ? 4 : 8;
    if (m_mainIs1 || m_backupOn)
        bits |= 16;
    if (!m_mainIs1 || m_backupOn)
        bits |= 32;
    if (m_overheatAlarm)
        bits |= 64;
    return bits;
}

void UnitModel::storeRecord(int ledBits)
{
    addRecord(UnitRecord{m_clock, ledBits & 0xFF, m_temperature});
}

void UnitModel::addRecord(const UnitRecord& record)
{
    // Places run from 1 to the capacity and then start again: with three places 0, 1, 2, 3, 1. 0
    // means there is no record yet. Once the ring is full, the new record replaces the oldest.
    m_newest = m_newest % m_capacity + 1;
    m_slots[m_newest - 1] = record;
    m_count = std::min(m_count + 1, m_capacity);
    // Counts deletions as well, so a change shows even when count and newest place end up the same
    // as before.
    ++m_recordChanges;
}

void UnitModel::deleteRecords()
{
    // The slots keep their old contents; record() hides them because it goes by m_count.
    m_count = 0;
    m_newest = 0;
    ++m_recordChanges;
}

const UnitRecord* UnitModel::record(int number) const
{
    // Places fill from 1 without holes, so 1..m_count are exactly the filled ones. The pointer
    // leads into the ring, where a later record may overwrite what it shows.
    if (number < 1 || number > m_count)
        return nullptr;
    return &m_slots[number - 1];
}

void UnitModel::setTemperature(int tenths)
{
    // Books the time so far at the old temperature. Setting the new one first would count an hour
    // already spent in the cool as an hour of overheating.
    update();
    m_temperature = tenths;
}

void UnitModel::setThresholds(int lowerTenths, int upperTenths)
{
    update();
    m_lower = lowerTenths;
    m_upper = upperTenths;
}

void UnitModel::setRotation(int periodSeconds, int counterSeconds)
{
    update();
    m_period = std::max(0, periodSeconds);
    // May be at or above the period; advanceSeconds() then turns on the next second.
    m_counter = std::max(0, counterSeconds);
}

void UnitModel::setOverheatDelay(int seconds)
{
    update();
    m_delay = std::max(0, seconds);
}

void UnitModel::setFlashSettings(int rawCount, int pauseHundredths)
{
    update();
    m_flashCount = std::clamp(rawCount, 0, 255);
    m_flashPause = std::clamp(pauseHundredths, 0, 255);
}

void UnitModel::setClockTextOverride(const QByteArray& text)
{
    // Changes only what the status reply shows: m_clock runs on underneath, and records keep the
    // real time.
    m_clockTextOverride = text;
}

void UnitModel::setClockSeconds(qint64 secondsSince2000)
{
    m_clockTextOverride.clear();
    // Before the new value goes in, or the seconds still due would be added to the clock just set.
    update();
    m_clock = std::max<qint64>(0, secondsSince2000);
}

void UnitModel::setLedBits(int bits)
{
    m_ledBits = bits & 0xFF;
}

void UnitModel::setTimeFactor(double factor)
{
    // Time already passed is scaled with the old factor; the new one applies from now on.
    update();
    m_timeFactor = factor > 0.0 ? factor : 1.0;
}

bool UnitModel::flashLed(int unit, int led, int rawCount, int pauseHundredths)
{
    // With settings of 5 flashes and pause 50, a count of 5 with pause 49 is an alarm, but with
    // pause 50 it is not. A set pause of 0 lets no flash through.
    update();
    // A set count of 0 would be reached without a single flash; the unit
    // needs at least one flash to call it an alarm.
    if (rawCount < std::max(1, m_flashCount) || pauseHundredths >= m_flashPause)
        return false;
    raiseLedAlarm(unit, led);
    return true;
}

void UnitModel::raiseLedAlarm(int unit, int led)
{
    update();
    // Unit 1 has the low four bits and unit 2 the high four: unit 1 LED 1 gives 1, unit 2 LED 3
    // gives 1 << 6 = 64.
    const int bit = 1 << (std::clamp(led, 1, 4) - 1 + (unit == 2 ? 4 : 0));
    if (unit == 2)
        m_ledAlarm2 = true;
    else
        m_ledAlarm1 = true;
    // The LED's bit goes into the record only; m_ledBits stays as set.
    storeRecord(m_ledBits | bit);
}

void UnitModel::clearAlarms()
{
    // An overheat alarm that fell due by now is still recorded before it is cleared.
    update();
    m_ledAlarm1 = m_ledAlarm2 = false;
    m_overheatAlarm = false;
    m_backupOn = false;
    // If the temperature is still above the upper threshold, the full delay starts again and the
    // alarm can return.
    m_overheatSeconds = 0;
}

QByteArray UnitModel::statusData() const
{
    QByteArray data;
    data += m_temperature < 0 ? '-' : '+';
    // The sign has a character of its own and the field holds the magnitude; zero goes out with
    // "+".
    data += field(std::abs(m_temperature), 4) + ' ';
    data += field(m_flashCount, 2) + ' ';
    data += field(m_flashPause, 2) + ' ';
    data += field(m_newest, 2) + ' ';
    data += field(m_count, 2) + ' ';
    data += field(m_lower, 4) + ' ';
    data += field(m_upper, 4) + ' ';
    data += field(statusBits(), 2) + ' ';
    data += field(m_period, 6) + ' ';
    data += field(m_counter, 6) + ' ';
    data += field(m_delay, 4);
    data += QByteArray(6, ' ');
    // An override is padded or cut to 17 characters, so the reply keeps its length whatever text
    // was set.
    data += m_clockTextOverride.isEmpty() ? clockText(m_clock).toLatin1()
                                          : m_clockTextOverride.leftJustified(17, ' ', true);
    return data;
}

QByteArray UnitModel::recordData(int number) const
{
    const UnitRecord* rec = record(number);
    if (!rec)
        return {};
    const QByteArray clock = clockText(rec->clockSeconds).toLatin1();
    QByteArray data = clock.left(8) + ' ' + clock.mid(9, 8) + ' ';
    data += field(rec->ledBits, 2) + ' ';
    data += rec->temperature < 0 ? '-' : '+';
    // The temperature has to stay last: the CorruptRecord fault changes the final character of
    // this data.
    data += field(std::abs(rec->temperature), 4);
    return data;
}

QByteArray UnitModel::replyFrame(char letter, const QByteArray& data) const
{
    // The checksum covers the letter, the blank and the data, but not the "$".
    const QByteArray payload = QByteArray(1, letter) + ' ' + data;
    QByteArray frame = '$' + payload + FormatHex2(ComputeChecksum(payload)).toLatin1() + '\r';
    if (m_lineFeed)
        frame += '\n';
    return frame;
}

QByteArray UnitModel::unsolicitedClockReply() const
{
    return replyFrame('a', clockText(m_clock).toLatin1());
}

void UnitModel::armFault(FaultTrigger trigger, int arg)
{
    // Faults that last a while store an end on the line clock, so the time factor does not stretch
    // them, and arming again replaces the end. SplitCrLf counts answers instead. The rest set a
    // flag that is cleared when the fault is used.
    const int i = faultIndex(trigger);
    if (trigger == FaultTrigger::Silence) {
        const int seconds = arg > 0 ? arg : kDefaultSilenceSeconds;
        m_silentUntilMs = (m_lineClock ? m_lineClock() : 0) + qint64(seconds) * 1000;
        return;
    }
    if (trigger == FaultTrigger::AnswerAllLate) {
        const int seconds = arg > 0 ? arg : kDefaultLateSeconds;
        m_lateUntilMs = (m_lineClock ? m_lineClock() : 0) + qint64(seconds) * 1000;
        return;
    }
    if (trigger == FaultTrigger::SlowUnit) {
        m_slowThinkMs = arg > 0 ? arg : kDefaultSlowThinkMs;
        m_slowUntilMs = (m_lineClock ? m_lineClock() : 0) + qint64(kSlowSeconds) * 1000;
        return;
    }
    if (trigger == FaultTrigger::SplitCrLf) {
        m_crLfSplitsLeft = arg > 0 ? arg : kDefaultCrLfSplits;
        return;
    }
    if (trigger == FaultTrigger::UnansweredRecord) {
        m_unansweredRecord = arg > 0 ? arg : 1;
        m_unansweredUntilMs = (m_lineClock ? m_lineClock() : 0) + qint64(kUnansweredSeconds) * 1000;
        return;
    }
    m_armed[i] = true;
    m_faultArg[i] = arg;
}

bool UnitModel::isArmed(FaultTrigger trigger) const
{
    if (trigger == FaultTrigger::Silence)
        return m_lineClock && m_lineClock() < m_silentUntilMs;
    if (trigger == FaultTrigger::AnswerAllLate)
        return m_lineClock && m_lineClock() < m_lateUntilMs;
    if (trigger == FaultTrigger::SlowUnit)
        return m_lineClock && m_lineClock() < m_slowUntilMs;
    if (trigger == FaultTrigger::UnansweredRecord)
        return m_lineClock && m_lineClock() < m_unansweredUntilMs;
    if (trigger == FaultTrigger::SplitCrLf)
        return m_crLfSplitsLeft > 0;
    return m_armed[faultIndex(trigger)];
}

TransmissionPlan UnitModel::takeUnsolicited()
{
    TransmissionPlan plan;
    bool& clock = m_armed[faultIndex(FaultTrigger::UnsolicitedClock)];
    if (clock) {
        clock = false;
        update();
        plan.append(Transmission{unsolicitedClockReply(), 0});
    }
    bool& chatty = m_armed[faultIndex(FaultTrigger::Chatty)];
    if (chatty) {
        chatty = false;
        const int arg = m_faultArg[faultIndex(FaultTrigger::Chatty)];
        // The first line goes out at once and each further one kChattyLineMs after it, so the
        // number of lines is what fits into the seconds asked for.
        const int lines = (arg > 0 ? arg : kDefaultChattySeconds) * 1000 / kChattyLineMs;
        for (int i = 0; i < lines; ++i)
            plan.append(Transmission{QByteArray("# chatter ") +
                                         QByteArray::number(i).rightJustified(5, '0') + "\r\n",
                                     i == 0 ? 0 : kChattyLineMs * 1000});
    }
    return plan;
}

bool UnitModel::takeKeepSettings()
{
    // Acknowledged all the same: the panel learns it only from the next
    // status reply.
    return std::exchange(m_armed[faultIndex(FaultTrigger::KeepSettings)], false);
}

bool UnitModel::reject(const QString& reason)
{
    // Returns false for handleRequest() to pass on. A rejected request gets no reply at all; only
    // the counter and the reason tell of it.
    ++m_malformed;
    m_lastRejection = reason;
    return false;
}

TransmissionPlan UnitModel::receive(const QByteArray& bytes)
{
    update();
    TransmissionPlan plan = takeUnsolicited();
    // A request may arrive in pieces over several calls; the unfinished part waits here.
    m_input += bytes;
    for (;;) {
        const qsizetype dollar = m_input.indexOf('$');
        if (dollar < 0) {
            // Nothing that starts a request: drop what a CR has closed, and
            // never let the buffer grow without bound.
            const qsizetype cr = m_input.lastIndexOf('\r');
            if (cr >= 0) {
                if (!isBlankJunk(m_input.left(cr + 1)))
                    reject(QStringLiteral("text without \"$\""));
                m_input.remove(0, cr + 1);
            }
            if (m_input.size() > kMaxRequestLength) {
                reject(QStringLiteral("text without \"$\""));
                m_input.clear();
            }
            break;
        }
        if (dollar > 0) {
            if (!isBlankJunk(m_input.left(dollar)))
                reject(QStringLiteral("text before \"$\""));
            m_input.remove(0, dollar);
        }
        const qsizetype cr = m_input.indexOf('\r');
        // Searched from 1 because the buffer now begins with the "$" of this request. Another one
        // before the CR means the first request was cut off, and reading goes on from the second.
        const qsizetype nextDollar = m_input.indexOf('$', 1);
        if (nextDollar > 0 && (cr < 0 || nextDollar < cr)) {
            reject(QStringLiteral("request cut short by another \"$\""));
            m_input.remove(0, nextDollar);
            continue;
        }
        if (cr < 0) {
            if (m_input.size() > kMaxRequestLength) {
                reject(QStringLiteral("request without CR"));
                m_input.clear();
            }
            break;
        }
        const QByteArray frame = m_input.mid(1, cr - 1);
        m_input.remove(0, cr + 1);
        ++m_requestsReceived;
        // Dropped before handleRequest(), so a silent unit also carries nothing out: a settings
        // request in this time has no effect, though it counts as received.
        if (m_lineClock && m_lineClock() < m_silentUntilMs)
            continue;
        if (isArmed(FaultTrigger::UnansweredRecord) && frame.startsWith("d ") &&
            strictHex(frame, 2, 2) == m_unansweredRecord)
            continue;
        QByteArray reply;
        if (!handleRequest(frame, reply))
            continue;
        // Looked at only after the request was accepted, so the fault stays armed until the chosen
        // record is really answered. Without an argument that is record 1.
        const int corruptIndex = faultIndex(FaultTrigger::CorruptRecord);
        const int corruptRecord = std::max(1, m_faultArg[corruptIndex]);
        m_corruptNext = m_armed[corruptIndex] && frame.startsWith("d ") &&
                        strictHex(frame, 2, 2) == corruptRecord;
        if (m_corruptNext)
            m_armed[corruptIndex] = false;
        TransmissionPlan answer = applyFaults(frame.at(0), reply);
        if (!answer.isEmpty())
            answer.last().endsAnswer = true;
        // Counts answers, not pieces, and an answer without an LF uses one up too.
        if (m_crLfSplitsLeft > 0 && !answer.isEmpty()) {
            --m_crLfSplitsLeft;
            for (Transmission& t : answer)
                t.handOverAtCr = t.bytes.endsWith("\r\n");
        }
        if (m_lineClock && m_lineClock() < m_lateUntilMs && !answer.isEmpty()) {
            // Held to the end of the pause; every answer held goes out then,
            // one behind the other.
            answer.first().delayUs = int((m_lateUntilMs - m_lineClock()) * 1000);
        }
        plan += answer;
    }
    return plan;
}

QByteArray UnitModel::respond(const QByteArray& bytes)
{
    // Joins the pieces and leaves out their delays and marks.
    QByteArray out;
    for (const Transmission& t : receive(bytes))
        out += t.bytes;
    return out;
}

bool UnitModel::handleRequest(const QByteArray& frame, QByteArray& replyOut)
{
    // The shortest request is a letter, a blank and two checksum digits.
    if (frame.size() < 4)
        return reject(QStringLiteral("request too short"));
    const QByteArray payload = frame.left(frame.size() - 2);
    const int received = strictHex(frame, int(frame.size()) - 2, 2);
    if (received < 0)
        return reject(QStringLiteral("checksum digits are not hex"));
    if (received != ComputeChecksum(payload))
        return reject(QStringLiteral("wrong checksum"));
    if (payload.at(1) != ' ')
        return reject(QStringLiteral("no blank after the letter"));

    // Sizes below include the letter and the blank: "e" has 2 + 6 + 1 + 4 = 13, "b" has 2 + 17 + 1
    // = 20.
    const auto size = payload.size();
    switch (payload.at(0)) {
    case 'c':
        if (size != 2)
            return reject(QStringLiteral("\"c\" takes no fields"));
        if (m_flapsLeft > 0) {
            // Turned over before the data is built, so this very reply shows the change.
            --m_flapsLeft;
            m_ledAlarm2 = !m_ledAlarm2;
        }
        replyOut = statusData();
        break;
    case 'd': {
        const int number = size == 4 ? strictHex(payload, 2, 2) : -1;
        if (number < 0)
            return reject(QStringLiteral("\"d\" needs a two-digit record number"));
        // Also catches 0, which passes the digit check but is no place in the ring.
        if (!record(number))
            return reject(QStringLiteral("no record %1").arg(number));
        replyOut = recordData(number);
        break;
    }
    case 'e': {
        const int period = size == 13 ? strictHex(payload, 2, 6) : -1;
        const int delay = size == 13 && payload.at(8) == ' ' ? strictHex(payload, 9, 4) : -1;
        if (period < 0 || delay < 0)
            return reject(QStringLiteral("\"e\" needs PPPPPP DDDD"));
        // Asked only once the fields are valid, so a malformed request does not use up the fault.
        // The reply is the same either way.
        if (!takeKeepSettings()) {
            m_period = period;
            m_delay = delay;
        }
        replyOut.clear();
        break;
    }
    case 'f': {
        const int lower = size == 11 ? strictHex(payload, 2, 4) : -1;
        const int upper = size == 11 && payload.at(6) == ' ' ? strictHex(payload, 7, 4) : -1;
        if (lower < 0 || upper < 0)
            return reject(QStringLiteral("\"f\" needs LLLL UUUU"));
        if (!takeKeepSettings()) {
            m_lower = lower;
            m_upper = upper;
        }
        replyOut.clear();
        break;
    }
    case 'h': {
        const int count = size == 7 ? strictHex(payload, 2, 2) : -1;
        const int pause = size == 7 && payload.at(4) == ' ' ? strictHex(payload, 5, 2) : -1;
        if (count < 0 || pause < 0)
            return reject(QStringLiteral("\"h\" needs CC PP"));
        if (!takeKeepSettings()) {
            m_flashCount = count;
            m_flashPause = pause;
        }
        replyOut.clear();
        break;
    }
    case 'g':
        if (size != 2)
            return reject(QStringLiteral("\"g\" takes no fields"));
        deleteRecords();
        replyOut.clear();
        break;
    case 'b': {
        const qint64 clock = size == 20 && payload.at(19) == ' '
                                 ? parseClockText(QString::fromLatin1(payload.mid(2, 17)))
                                 : -1;
        if (clock < 0)
            return reject(QStringLiteral("\"b\" needs DD/MM/YY HH:MM:SS and a blank"));
        // Unlike setClockSeconds(), this leaves a clock text override standing, so the status
        // reply goes on showing that text.
        m_clock = clock;
        replyOut.clear();
        break;
    }
    default:
        return reject(QStringLiteral("unknown request letter"));
    }
    ++m_handled;
    return true;
}

TransmissionPlan UnitModel::applyFaults(char letter, const QByteArray& data)
{
    // Reading a flag clears it, so one arming spoils one answer. The argument stays in m_faultArg
    // and may be read before or after.
    auto take = [this](FaultTrigger trigger) {
        const int i = faultIndex(trigger);
        const bool armed = m_armed[i];
        m_armed[i] = false;
        return armed;
    };

    // Changed before the checksum is made, so the checksum fits the letter sent.
    const char sentLetter = take(FaultTrigger::UpperCaseLetter) ? char(letter - 'a' + 'A') : letter;
    QByteArray payload = QByteArray(1, sentLetter) + ' ' + data;
    int checksum = ComputeChecksum(payload);
    if (std::exchange(m_corruptNext, false) && !payload.isEmpty()) {
        // A character changed on the line after the checksum was made: the
        // temperature's last digit, so that the record reads another value.
        char& last = payload[payload.size() - 1];
        last = last == '0' ? '1' : '0';
    }
    if (take(FaultTrigger::WrongChecksum))
        checksum = (checksum + 1) & 0xFF;
    QByteArray reply = '$' + payload + FormatHex2(checksum).toLatin1();
    if (take(FaultTrigger::LfOnly))
        reply += '\n';
    else
        reply += m_lineFeed ? QByteArray("\r\n") : QByteArray("\r");
    const int copyGapMs = m_faultArg[faultIndex(FaultTrigger::TwoReplies)];
    const bool twice = take(FaultTrigger::TwoReplies);
    // Doubled before any junk is put in front, so the junk appears once, ahead of both copies.
    if (twice && copyGapMs <= 0)
        reply += reply;
    if (take(FaultTrigger::JunkBeforeDollar))
        reply.prepend(kJunkBeforeDollar);
    if (take(FaultTrigger::JunkLine))
        reply.prepend(kJunkLine);
    if (take(FaultTrigger::Noise)) {
        QByteArray noise;
        while (noise.size() < kNoiseBytes) {
            // Computed from a kept seed, so the same seed gives the same noise. Characters that
            // would start or end a frame are left out, as are backspace and NUL.
            m_noiseSeed = m_noiseSeed * 1103515245u + 12345u;
            const char c = char((m_noiseSeed >> 16) & 0xFF);
            if (c != '$' && c != '\r' && c != '\n' && c != '\b' && c != '\0')
                noise.append(c);
        }
        reply.prepend(noise);
    }

    TransmissionPlan plan;
    const int splitArg = m_faultArg[faultIndex(FaultTrigger::SplitReply)];
    // Taken even if another way of cutting wins below, whereas ByteByByte stays armed when
    // SplitGap comes first.
    const bool split = take(FaultTrigger::SplitReply);
    const int gapArg = m_faultArg[faultIndex(FaultTrigger::SplitGap)];
    if (take(FaultTrigger::SplitGap)) {
        const qsizetype half = reply.size() / 2;
        plan.append(Transmission{reply.left(half), 0});
        plan.append(
            Transmission{reply.mid(half), (gapArg > 0 ? gapArg : kDefaultSplitGapMs) * 1000});
    } else if (take(FaultTrigger::ByteByByte)) {
        for (qsizetype i = 0; i < reply.size(); ++i)
            plan.append(Transmission{reply.mid(i, 1), i == 0 ? 0 : m_byteTimeUs});
    } else if (split) {
        const int pieces =
            std::clamp(splitArg > 0 ? splitArg : kDefaultSplitPieces, 1, int(reply.size()));
        // Rounded up, so the last piece is the short one: 20 bytes in 3 pieces go as 7, 7 and 6.
        // It can also make fewer pieces than asked: 10 bytes in 6 give a step of 2 and so 5.
        const qsizetype step = (reply.size() + pieces - 1) / pieces;
        for (qsizetype at = 0; at < reply.size(); at += step)
            plan.append(Transmission{reply.mid(at, step), at == 0 ? 0 : kSplitPauseMs * 1000});
    } else {
        plan.append(Transmission{reply, 0});
    }
    if (twice && copyGapMs > 0) {
        // The copy starts once the reply is on the line and the line has
        // been quiet for the gap (a write's pause counts from its start).
        const QByteArray copy = reply;
        // For 20 bytes at 1041 us and a gap of 50 ms the delay is 20820 + 50000 = 70820 us.
        plan.append(Transmission{copy, int(copy.size()) * m_byteTimeUs + copyGapMs * 1000});
    }
    return plan;
}

qint64 UnitModel::secondsSince2000(int year, int month, int day, int hour, int minute, int second)
{
    const QDate date(year, month, day);
    // 2 January 2000, 01:00:00 gives 86400 + 3600 = 90000. The date must be valid;
    // parseClockText() checks that before it calls.
    return kEpoch.daysTo(date) * 86400 + hour * 3600 + minute * 60 + second;
}

QString UnitModel::clockText(qint64 secondsSince2000)
{
    const QDate date = kEpoch.addDays(secondsSince2000 / 86400);
    const qint64 rest = secondsSince2000 % 86400;
    return QString::asprintf("%02d/%02d/%02d %02d:%02d:%02d", date.day(), date.month(),
                             date.year() % 100, int(rest / 3600), int(rest / 60 % 60),
                             int(rest % 60));
}

qint64 UnitModel::parseClockText(const QString& text)
{
    // "N" stands for a digit and anything else for itself. Once every character fits, the
    // two-digit conversions below cannot fail.
    static const QString kShape = QStringLiteral("NN/NN/NN NN:NN:NN");
    if (text.size() != kShape.size())
        return -1;
    for (int i = 0; i < text.size(); ++i) {
        const bool digitWanted = kShape.at(i) == QLatin1Char('N');
        if (digitWanted ? !(text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'))
                        : text.at(i) != kShape.at(i))
            return -1;
    }
    auto num = [&text](int at) { return text.mid(at, 2).toInt(); };
    const int day = num(0), month = num(3), year = 2000 + num(6);
    const int hour = num(9), minute = num(12), second = num(15);
    // Knows the length of months and leap years, so 29/02/23 is refused. Years are 2000 to 2099,
    // so a valid time is never negative and -1 is free to mean failure.
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return -1;
    return secondsSince2000(year, month, day, hour, minute, second);
}
