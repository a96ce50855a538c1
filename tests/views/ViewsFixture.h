#pragma once

#include "FakeSerialControl.h"
#include "FileSizeLimit.h"
#include "FrameCodec.h"
#include "ScriptedPrompts.h"
#include "UnitSession.h"

#include <QDateTime>
#include <QFile>

#include <functional>
#include <utility>

// The worked example's status reply data, with the newest record and the
// record count in place of its "03" and "05".
inline QString statusData(int lastRecord = 3, int recordCount = 5)
{
    return QStringLiteral(
               "+00EB 06 32 %1 %2 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03")
        .arg(lastRecord, 2, 16, QLatin1Char('0'))
        .arg(recordCount, 2, 16, QLatin1Char('0'))
        .toUpper();
}

// A reply frame as the unit sends it: "$", letter, data, checksum, CR LF.
inline QByteArray replyFrame(const QString& letterAndData)
{
    return buildFrame(letterAndData).toLatin1() + '\n';
}

inline QByteArray statusReply(int lastRecord = 3, int recordCount = 5)
{
    return replyFrame(QStringLiteral("c ") + statusData(lastRecord, recordCount));
}

// Scripted message boxes that also let the test act while a box is "up",
// as the operator or the line would during its event loop.
class HookedPrompts : public ScriptedPrompts {
public:
    Answer message(const QString& text, Buttons buttons, Icon icon) override
    {
        if (onMessage) {
            // One hook per box; it may set the next.
            const std::function<void()> hook = std::exchange(onMessage, {});
            hook();
        }
        return ScriptedPrompts::message(text, buttons, icon);
    }

    std::function<void()> onMessage;
};

// A unit session over a stand-in serial control whose clock the test sets;
// the unit's replies go in with receive().
struct SessionFixture {
    FakeSerialControl comm;
    UnitSession session{comm};
    HookedPrompts prompts;
    QDateTime now{QDate(2021, 11, 10), QTime(9, 5, 3)};

    SessionFixture()
    {
        comm.setPortOpen(true);
        session.setClock([this] { return now; });
        session.startPolling();
    }

    void receive(const QByteArray& bytes) { comm.receive(bytes); }
};

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}
