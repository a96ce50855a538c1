// Writes one value into the settings store (XDG_CONFIG_HOME of its
// environment) the way the port settings dialog stores its choices, and
// prints what the operator would be told: the store's file on the first
// line, the reason on the second. Started by the tests as another user, to
// meet the refusals root never meets.
//
//   tum_store_probe
//
// Exit status: 0 when the write failed (both lines printed), 3 when the
// value was written, 2 on a bad command line.
#include "SettingsStore.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (QCoreApplication::arguments().size() != 1)
        return 2;
    QString failure;
    if (SettingsStore::write(QStringLiteral("Properties"), QStringLiteral("Echo"),
                             QStringLiteral("True"), &failure))
        return 3;
    std::printf("%s\n%s\n", SettingsStore::location().toUtf8().constData(),
                failure.toUtf8().constData());
    return 0;
}
