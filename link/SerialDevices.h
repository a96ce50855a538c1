#pragma once

#include <QList>
#include <QString>

#include <optional>

// One serial device of this computer as the system describes it.
struct SerialDeviceInfo {
    QString path;         // /dev/ttyUSB0
    QString stableName;   // /dev/serial/by-id/usb-…; empty when the device has none
    QString description;  // "FT232R USB UART"
    QString manufacturer; // "FTDI"
    QString serialNumber;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;

    // The name to bind a port number to: the stable name where there is
    // one, so that the binding survives the device being enumerated under
    // another number, else the path.
    QString preferredName() const { return stableName.isEmpty() ? path : stableName; }
    // "FT232R USB UART, FTDI, serial A50285BI, USB 0403:6001": what the
    // system says of the device, empty parts left out.
    QString details() const;
};

// Where the list of serial devices comes from. The system's list by
// default; tests put a list of their own in its place.
class SerialDeviceProvider {
public:
    virtual ~SerialDeviceProvider() = default;
    virtual QList<SerialDeviceInfo> devices() const = 0;
};

// The serial devices Qt finds on this computer, each with its stable name
// from the by-id folder (/dev/serial/by-id on Linux).
class SystemSerialDevices : public SerialDeviceProvider {
public:
    static constexpr const char* kByIdFolder = "/dev/serial/by-id";

    explicit SystemSerialDevices(QString byIdFolder = QString::fromLatin1(kByIdFolder))
        : m_byIdFolder(std::move(byIdFolder))
    {
    }
    QList<SerialDeviceInfo> devices() const override;

private:
    QString m_byIdFolder;
};

namespace SerialDevices {

// The most entries read from the by-id folder.
inline constexpr int kMaxStableNames = 256;

// Fills in the stable name of each device that a link in `byIdFolder`
// leads to. A missing or unreadable folder changes nothing.
void attachStableNames(QList<SerialDeviceInfo>& devices, const QString& byIdFolder);

// A device name as typed or stored, made into the path that is opened: a
// bare name ("ttyUSB0") lies in /dev, a relative path is taken from the
// current folder, surrounding blanks are dropped. Windows names and network
// addresses (tcp://host:port) pass as they are.
QString normalisePath(const QString& text);

// Whether two names lead to the same file (links followed). Names of files
// that do not exist are compared as text.
bool sameDevice(const QString& a, const QString& b);

// The listed device that `name` stands for (its path, its stable name, or a
// link to it), if any.
std::optional<SerialDeviceInfo> find(const QList<SerialDeviceInfo>& devices, const QString& name);

} // namespace SerialDevices
