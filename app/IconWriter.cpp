// Writes the program's icon as PNG files for installation: one per size.
#include "AppIcon.h"

#include <QDir>
#include <QGuiApplication>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (const int size : {16, 32, 48, 64, 128}) {
        const QString dir = out.filePath(QStringLiteral("%1x%1/apps").arg(size));
        if (!QDir().mkpath(dir))
            return 1;
        if (!appIconImage(size).save(dir + QStringLiteral("/tavrel-unit-monitor.png")))
            return 1;
    }
    return 0;
}
