#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <optional>

// Ways the simulated unit misbehaves on purpose. Each trigger is armed once
// and spent by the next reply; silence and late answers last their time, and
// the clock reply and the chatter go out at once from the line server (or
// ahead of the next reply when nothing takes them). The line server, the tests and the soak test
// share these names.
enum class FaultTrigger {
    WrongChecksum,    // the next reply carries checksum digits one off the true ones
    SplitReply,       // the next reply goes out in `arg` pieces (default 3), 100 ms apart
    JunkLine,         // "JUNK" CR LF written in front of the next reply, same write
    JunkBeforeDollar, // "xy" (no line feed) written in front of the next reply's "$"
    LfOnly,           // the next reply ends with LF alone, no CR
    TwoReplies,       // the next reply is written twice: in one write, or with `arg` ms of
                      // quiet line between the two
    Silence,          // no reply to any request for `arg` seconds (default 3) of line time
    UnsolicitedClock, // an "a" reply with the unit's clock, sent without a request
    UpperCaseLetter,  // the next reply's letter is upper case ("$C ..."), checksum over that
    ByteByByte,       // the next reply is written one byte at a time at the line's byte time
    AnswerAllLate,    // for `arg` seconds (default 3) requests are answered only at its end,
                      // every one of them, back to back
    SplitGap,         // the next reply goes out in two halves `arg` ms apart (default 2500)
    Noise,    // line noise (bytes that are no frame: no "$", CR or LF) before the next reply
    Chatty,   // unsolicited text lines every 10 ms for `arg` seconds (default 3)
    SlowUnit, // for 10 s the unit thinks `arg` ms (default 1200) before each reply
    UnansweredRecord, // for 12 s the record request for number `arg` (default 1) gets no reply
    KeepSettings,     // the next setting request ("e", "f" or "h") is acknowledged, but the unit
                      // keeps the values it had (a value it does not take)
    CorruptRecord,    // the next reply to the record request for number `arg` (default 1) has
                      // one data character changed after its checksum was made (line noise)
    SplitCrLf,        // the next `arg` replies (default 3) are handed over with a split between
                      // their CR and their LF
};

inline constexpr int kFaultTriggerCount = 19;
inline constexpr int kDefaultSplitPieces = 3;
inline constexpr int kSplitPauseMs = 100;
inline constexpr int kDefaultSilenceSeconds = 3;
inline constexpr int kDefaultLateSeconds = 3;
inline constexpr int kDefaultSplitGapMs = 2500;
inline constexpr int kNoiseBytes = 12;
inline constexpr int kDefaultChattySeconds = 3;
inline constexpr int kChattyLineMs = 10;
inline constexpr int kSlowSeconds = 10;
inline constexpr int kDefaultSlowThinkMs = 1200;
inline constexpr int kUnansweredSeconds = 12;
inline constexpr int kDefaultCrLfSplits = 3;
inline constexpr const char* kJunkLine = "JUNK\r\n";
inline constexpr const char* kJunkBeforeDollar = "xy";

struct FaultTriggerName {
    FaultTrigger trigger;
    const char* name;
};

// The names used on standard input ("fault wrong-checksum") and in reports.
inline constexpr std::array<FaultTriggerName, kFaultTriggerCount> kFaultTriggerNames{{
    {FaultTrigger::WrongChecksum, "wrong-checksum"},
    {FaultTrigger::SplitReply, "split"},
    {FaultTrigger::JunkLine, "junk-line"},
    {FaultTrigger::JunkBeforeDollar, "junk-prefix"},
    {FaultTrigger::LfOnly, "lf-only"},
    {FaultTrigger::TwoReplies, "two-replies"},
    {FaultTrigger::Silence, "silence"},
    {FaultTrigger::UnsolicitedClock, "clock-a"},
    {FaultTrigger::UpperCaseLetter, "upper-letter"},
    {FaultTrigger::ByteByByte, "byte-by-byte"},
    {FaultTrigger::AnswerAllLate, "answer-all-late"},
    {FaultTrigger::SplitGap, "split-gap"},
    {FaultTrigger::Noise, "noise"},
    {FaultTrigger::Chatty, "chatty"},
    {FaultTrigger::SlowUnit, "slow"},
    {FaultTrigger::UnansweredRecord, "no-record"},
    {FaultTrigger::KeepSettings, "keep-settings"},
    {FaultTrigger::CorruptRecord, "corrupt-record"},
    {FaultTrigger::SplitCrLf, "split-crlf"},
}};

inline const char* faultTriggerName(FaultTrigger trigger)
{
    for (const auto& entry : kFaultTriggerNames) {
        if (entry.trigger == trigger)
            return entry.name;
    }
    return "";
}

inline std::optional<FaultTrigger> faultTriggerFromName(const QString& name)
{
    for (const auto& entry : kFaultTriggerNames) {
        if (name == QLatin1String(entry.name))
            return entry.trigger;
    }
    return std::nullopt;
}

// One write to the line: its bytes, after a pause counted from the previous
// write of the same plan (0: at once).
struct Transmission {
    QByteArray bytes;
    int delayUs = 0;
    // The last write of the answer to one request: once it is on the line
    // the unit no longer holds that request.
    bool endsAnswer = false;
    // The adapter hands over what it holds the moment this write's last CR
    // has reached it, so that its LF goes with the next piece.
    bool handOverAtCr = false;
};
using TransmissionPlan = QList<Transmission>;
