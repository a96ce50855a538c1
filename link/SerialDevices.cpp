/*
 * Lists the serial ports Qt reports, gives them the by-id links that lead to them, and finds the
 * listed device a name stands for. SystemSerialDevices::devices() builds the records first and
 * then has attachStableNames() match links to ports by their resolved paths. sameDevice() and
 * find() resolve paths at the moment of the call, so their answers can change as devices come and
 * go.
 */
#include "SerialDevices.h"

#include "NetworkAddress.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStringList>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(SerialDevices)
};
} // namespace

namespace {

QString canonical(const QString& path)
{
    // canonicalFilePath() is empty for a file that does not exist. Without the fallback, any two
    // missing devices would compare equal.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

} // namespace

QString SerialDeviceInfo::details() const
{
    QStringList parts;
    if (!description.isEmpty())
        parts << description;
    if (!manufacturer.isEmpty() && manufacturer != description)
        parts << manufacturer;
    if (!serialNumber.isEmpty())
        parts << Texts::tr("serial %1").arg(serialNumber);
    // Tests that both ids are present, not that they are nonzero. Each is padded to four hex
    // digits, so 0x403 shows as 0403.
    if (vendorId && productId)
        parts << QStringLiteral("USB %1:%2")
                     .arg(*vendorId, 4, 16, QLatin1Char('0'))
                     .arg(*productId, 4, 16, QLatin1Char('0'));
    return parts.join(QStringLiteral(", "));
}

QList<SerialDeviceInfo> SystemSerialDevices::devices() const
{
    QList<SerialDeviceInfo> list;
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
        SerialDeviceInfo info;
        info.path = port.systemLocation();
        info.description = port.description();
        info.manufacturer = port.manufacturer();
        info.serialNumber = port.serialNumber();
        if (port.hasVendorIdentifier())
            info.vendorId = port.vendorIdentifier();
        if (port.hasProductIdentifier())
            info.productId = port.productIdentifier();
        list << info;
    }
    // Needs the finished list, since links are matched against the paths filled in above.
    SerialDevices::attachStableNames(list, m_byIdFolder);
    return list;
}

namespace SerialDevices {

void attachStableNames(QList<SerialDeviceInfo>& devices, const QString& byIdFolder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(devices);
    Q_UNUSED(byIdFolder);
#else
    const QDir folder(byIdFolder);
    if (byIdFolder.isEmpty() || !folder.exists())
        return;
    // Device nodes count as System entries, which Files alone would leave out. Sorting by name
    // makes both the cut below and the choice among several links repeatable.
    QStringList names =
        folder.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    if (names.size() > kMaxStableNames)
        names.resize(kMaxStableNames);
    for (const QString& name : names) {
        const QString link = folder.filePath(name);
        const QString target = QFileInfo(link).canonicalFilePath();
        if (target.isEmpty())
            continue; // a dangling link: its device is away
        for (SerialDeviceInfo& device : devices) {
            // The first name in order wins when a device has several.
            if (device.stableName.isEmpty() && canonical(device.path) == target)
                device.stableName = link;
        }
    }
#endif
}

QString normalisePath(const QString& text)
{
    const QString name = text.trimmed();
    // A device server's address is no path (checked where it is opened).
    if (NetworkAddresses::looksLikeAddress(name))
        return name;
#ifdef Q_OS_WIN
    return name;
#else
    // An empty name stays empty instead of turning into the folder "/dev/".
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return name;
    if (!name.contains(QLatin1Char('/')))
        return QStringLiteral("/dev/") + name;
    // With /home as current folder, "../dev/ttyS0" becomes "/dev/ttyS0".
    return QDir::cleanPath(QDir::current().absoluteFilePath(name));
#endif
}

bool sameDevice(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    return a == b || canonical(a) == canonical(b);
}

std::optional<SerialDeviceInfo> find(const QList<SerialDeviceInfo>& devices, const QString& name)
{
    // An exact match anywhere in the list wins before links are followed. The second pass catches
    // other links to a listed device.
    for (const SerialDeviceInfo& device : devices) {
        if (name == device.path || (!device.stableName.isEmpty() && name == device.stableName))
            return device;
    }
    for (const SerialDeviceInfo& device : devices) {
        if (sameDevice(name, device.path))
            return device;
    }
    return std::nullopt;
}

} // namespace SerialDevices
