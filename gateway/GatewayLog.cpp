#include "GatewayLog.h"

#include <QDateTime>

#include <cstdio>
#include <cstdlib>

void writeLogLine(const QString& line)
{
    static const bool toJournal = std::getenv("JOURNAL_STREAM") != nullptr;
    QString text = line;
    if (!toJournal)
        text.prepend(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")));
    text += QLatin1Char('\n');
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}
