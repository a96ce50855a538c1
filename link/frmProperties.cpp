/*
 * Builds and runs the serial port properties dialog: it shows the settings of a SerialControl,
 * lets the operator change them, and on OK applies and stores them. The constructor lays out the
 * widgets first and then loads the values, because loading fills those widgets and goes through
 * their signal connections. The device field is tied to the port number: changing the port shows
 * the device bound to it, and each edit of the field renews the description below. OK checks that
 * nothing is missing, switches port or device, applies line settings and flow control, and stores
 * the result last. A failure in any step before storing leaves the dialog open.
 */
#include "frmProperties.h"

#include "NetworkAddress.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "StoredSettings.h"
#include "Twips.h"
#include "UserPrompts.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTabWidget>

#include <cstring>
#include <optional>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    // Gives this struct a static tr() in the dialog's own context, so that the free functions
    // below can translate their texts without a dialog object.
    Q_DECLARE_TR_FUNCTIONS(frmProperties)
};
} // namespace

namespace {

// The port list offers Com1 to Com16. A control set to a number outside that range loads with no
// port selected, and OK then asks for one.
constexpr int kPortCount = 16;

// Compared as text with the speed field of the settings string, so the entries must be written
// just as they stand there. A speed that is not listed leaves the list without a selection.
const QStringList kSpeeds = {
    QStringLiteral("110"),    QStringLiteral("300"),    QStringLiteral("600"),
    QStringLiteral("1200"),   QStringLiteral("2400"),   QStringLiteral("4800"),
    QStringLiteral("9600"),   QStringLiteral("14400"),  QStringLiteral("19200"),
    QStringLiteral("28800"),  QStringLiteral("38400"),  QStringLiteral("56000"),
    QStringLiteral("57600"),  QStringLiteral("115200"), QStringLiteral("128000"),
    QStringLiteral("256000"),
};
// Each entry must stay one character long: loading takes exactly one character of the settings
// string for the data bits.
const QStringList kDataBits = {QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6"),
                               QStringLiteral("7"), QStringLiteral("8")};
// The first letter of the chosen name goes into the settings string, so these names are data as
// well as captions. Translating them, or reordering them without kParityLetters, would choose the
// wrong parity.
const QStringList kParities = {QStringLiteral("Even"), QStringLiteral("Odd"),
                               QStringLiteral("None"), QStringLiteral("Mark"),
                               QStringLiteral("Space")};
// The settings string's parity letters, in the order of kParities.
constexpr char kParityLetters[] = "eonms";
// "1.5" is the entry that puts a "." into the settings string, and loading relies on that to find
// where the fields begin.
const QStringList kStopBits = {QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")};

// Converts each twip value on its own. The OK button's 4335, 705, 1080, 300 becomes x 289, y 47,
// width 72 and height 20 pixels.
void place(QWidget* widget, int left, int top, int width, int height)
{
    widget->setGeometry(twips(left), twips(top), twips(width), twips(height));
}

QLabel* addLabel(QWidget* parent, const QString& text, int left, int top, int width, int height)
{
    auto* label = new QLabel(text, parent);
    place(label, left, top, width, height);
    return label;
}

QComboBox* addList(QWidget* parent, int left, int top, int width, int height)
{
    auto* list = new QComboBox(parent);
    place(list, left, top, width, height);
    return list;
}

QGroupBox* addFrame(QWidget* parent, const QString& caption, int left, int top, int width,
                    int height)
{
    auto* frame = new QGroupBox(caption, parent);
    place(frame, left, top, width, height);
    return frame;
}

// Characters `first` (from 1) to `first + count - 1` of `s`; nothing when any
// of them lies outside it.
std::optional<QString> part(const QString& s, qsizetype first, qsizetype count)
{
    // A settings string that is too short gives positions below 1 or counts below 1, and these end
    // here instead of reaching mid(). For a string of 4 characters, first 2 with count 3 just fits
    // (2 + 3 - 1 = 4), while count 4 does not.
    if (first < 1 || count < 1 || first + count - 1 > s.size())
        return std::nullopt;
    return s.mid(first - 1, count);
}

// Missing text and text that is not in the list both end at index -1, no selection, which
// missingChoices() later reports.
void selectEntry(QComboBox* list, const std::optional<QString>& text)
{
    list->setCurrentIndex(text ? list->findText(*text, Qt::MatchExactly) : -1);
}

// The device list: each entry's text is the name a choice binds (what the
// field shows once chosen); the list shows the path with what the system
// says of the device.
constexpr int kListingRole = Qt::UserRole + 1;

class DeviceListDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        // The base call fills the option from the model, the item's own text included, so it has
        // to run before that text is replaced.
        QStyledItemDelegate::initStyleOption(option, index);
        QString listing = index.data(kListingRole).toString();
        // The text drawn in a list row breaks at a line separator, so the newline before the
        // stable name is turned into one. Without a listing the entry keeps its ordinary text.
        if (!listing.isEmpty())
            option->text = listing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    }
};

// Asks for the devices afresh each time its list opens, so that an adapter
// plugged in meanwhile is there.
class DeviceComboBox : public QComboBox {
public:
    DeviceComboBox(std::function<void()> beforeList, QWidget* parent)
        : QComboBox(parent), m_beforeList(std::move(beforeList))
    {
    }
    void showPopup() override
    {
        // Must come before the base call: the callback clears and refills this same list, and the
        // popup is then laid out for the new entries.
        if (m_beforeList)
            m_beforeList();
        QComboBox::showPopup();
    }

private:
    std::function<void()> m_beforeList;
};

// Long paths (stable names run to 60 characters) may wrap after a "/".
QString breakablePaths(QString text)
{
    // Puts a zero-width space after each "/", which gives the label a place to wrap. The result is
    // for display and no longer names the device, so it must not be used as a path.
    return text.replace(QLatin1Char('/'), QStringLiteral("/\u200b"));
}

// "/dev/ttyUSB0 – FT232R USB UART, FTDI, …", and the stable name on a line
// of its own where there is one.
QString listingOf(const SerialDeviceInfo& device)
{
    // The dash is left out when there are no details. The newline before the stable name suits the
    // description label as it is; DeviceListDelegate converts it for the list.
    const QString details = device.details();
    QString listing =
        details.isEmpty() ? device.path : device.path + QStringLiteral(" \u2013 ") + details;
    if (!device.stableName.isEmpty())
        listing += QLatin1Char('\n') + device.stableName;
    return listing;
}

QString tipOf(const SerialDeviceInfo& device)
{
    QStringList lines{device.path};
    if (!device.stableName.isEmpty())
        lines << Texts::tr("Stable name: %1").arg(device.stableName);
    if (!device.description.isEmpty())
        lines << Texts::tr("Description: %1").arg(device.description);
    if (!device.manufacturer.isEmpty())
        lines << Texts::tr("Manufacturer: %1").arg(device.manufacturer);
    if (!device.serialNumber.isEmpty())
        lines << Texts::tr("Serial number: %1").arg(device.serialNumber);
    // Both ids are dereferenced, so both must be present. They are shown as four hexadecimal
    // digits filled up with zeros: 1027 becomes 0403.
    if (device.vendorId && device.productId)
        lines << Texts::tr("USB vendor:product: %1:%2")
                     .arg(*device.vendorId, 4, 16, QLatin1Char('0'))
                     .arg(*device.productId, 4, 16, QLatin1Char('0'));
    return lines.join(QLatin1Char('\n'));
}

} // namespace

frmProperties::frmProperties(SerialControl& comm, bool& LocalEcho, UserPrompts& prompts,
                             std::function<void(bool)> menuState, QWidget* parent,
                             const SerialDeviceProvider* devices)
    : QDialog(parent), m_comm(comm), m_localEcho(LocalEcho), m_prompts(prompts),
      m_menuState(std::move(menuState)), m_devices(devices)
{
    // Without a provider from the caller the dialog creates one and owns it. A provider passed in
    // is held by plain pointer and must outlive the dialog.
    if (!m_devices) {
        m_systemDevices = std::make_unique<SystemSerialDevices>();
        m_devices = m_systemDevices.get();
    }
    setWindowTitle(QStringLiteral("CommPort Properties"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(twips(kWidthTwips), twips(kHeightTwips + kDeviceRowsTwips));
    buildLayout();
    LoadPropertySettings();
}

frmProperties::~frmProperties() = default;

void frmProperties::buildLayout()
{
    tabSettings = new QTabWidget(this);
    place(tabSettings, 90, 105, 5820, 4065 + kDeviceRowsTwips);
    // Created without a parent, since addTab() hands the page to the tab widget, which then owns
    // it.
    auto* page = new QWidget;
    tabSettings->addTab(page, QStringLiteral("Properties"));

    // The frame holding every setting sits at the top-left corner of the
    // tab's client area.
    fraSettings = new QFrame(page);
    fraSettings->setFrameShape(QFrame::NoFrame);
    place(fraSettings, 0, 0, 5445, 3495 + kDeviceRowsTwips);
    fraSettings->raise();

    addLabel(fraSettings, QStringLiteral("Port:"), 330, 180, 495, 315);
    cboPort = addList(fraSettings, 900, 150, 1425, 315);

    QGroupBox* speed = addFrame(fraSettings, QStringLiteral("Maximum Speed"), 180, 630, 2340, 870);
    cboSpeed = addList(speed, 375, 330, 1695, 315);

    QGroupBox* connection =
        addFrame(fraSettings, QStringLiteral("Connection Preferences"), 180, 1635, 2325, 1770);
    addLabel(connection, QStringLiteral("Data Bits:"), 180, 375, 825, 285);
    cboDataBits = addList(connection, 1050, 330, 1140, 315);
    addLabel(connection, QStringLiteral("Parity:"), 180, 855, 615, 285);
    cboParity = addList(connection, 1050, 810, 1140, 315);
    addLabel(connection, QStringLiteral("Stop Bits:"), 180, 1320, 885, 285);
    cboStopBits = addList(connection, 1050, 1260, 1140, 315);

    QGroupBox* echo = addFrame(fraSettings, QStringLiteral("&Echo"), 2595, 630, 1590, 870);
    optEcho[0] = new QRadioButton(QStringLiteral("Off"), echo);
    place(optEcho[0], 135, 360, 615, 315);
    optEcho[1] = new QRadioButton(QStringLiteral("On"), echo);
    place(optEcho[1], 795, 420, 555, 195);

    QGroupBox* flow =
        addFrame(fraSettings, QStringLiteral("&Flow Control"), 2595, 1635, 1620, 1770);
    // The order is that of the Handshaking values: a button's index goes to setHandshaking()
    // unchanged, so RTS is 2. The tops and widths below follow the same order.
    const QStringList flowNames = {QStringLiteral("None"), QStringLiteral("Xon/Xoff"),
                                   QStringLiteral("RTS"), QStringLiteral("Xon/RTS")};
    const int flowTops[] = {345, 645, 945, 1245};
    const int flowWidths[] = {855, 1095, 735, 1155};
    for (int i = 0; i < 4; ++i) {
        optFlow[i] = new QRadioButton(flowNames[i], flow);
        place(optFlow[i], 180, flowTops[i], flowWidths[i], 255);
        // A change of choice toggles two buttons, the old one off and the new one on. Reacting to
        // "on" alone keeps the old button from having a say, and clearing all buttons leaves
        // FlowChoice as it was set.
        connect(optFlow[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on)
                FlowChoice = i;
        });
    }
    for (int i = 0; i < 2; ++i) {
        connect(optEcho[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on)
                EchoChoice = i == 1;
        });
    }

    cmdOK = new QPushButton(QStringLiteral("OK"), fraSettings);
    place(cmdOK, 4335, 705, 1080, 300);
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), fraSettings);
    place(cmdCancel, 4335, 1065, 1080, 300);
    connect(cmdOK, &QPushButton::clicked, this, &frmProperties::okClicked);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);

    // The device row, below everything else.
    QLabel* deviceLabel = addLabel(fraSettings, Texts::tr("Device:"), 180, 3585, 705, 285);
    // Opening the list does the same as the Refresh button. The callback uses this dialog, which
    // holds the list among its child widgets.
    cboDevice = new DeviceComboBox([this] { refreshDevices(); }, fraSettings);
    place(cboDevice, 900, 3555, 3345, 315);
    // A label longer than its place (in another language) moves the field's
    // left edge; its right edge stays.
    if (const int wanted = deviceLabel->sizeHint().width(); wanted > deviceLabel->width()) {
        // The gap is measured before the label grows. With the label at x 12 and 47 wide and the
        // field at x 60 it is 1 pixel; a label that needs 70 puts the field's left edge at 12 + 70
        // + 1 = 83.
        const int gap = cboDevice->x() - (deviceLabel->x() + deviceLabel->width());
        deviceLabel->resize(wanted, deviceLabel->height());
        const QRect field = cboDevice->geometry();
        cboDevice->setGeometry(
            QRect(QPoint(deviceLabel->x() + wanted + gap, field.top()), field.bottomRight()));
    }
    cboDevice->setEditable(true);
    // Without this, pressing Enter in the field would add the typed text to the list as if it were
    // a found device.
    cboDevice->setInsertPolicy(QComboBox::NoInsert);
    cboDevice->setItemDelegate(new DeviceListDelegate(cboDevice));
    cboDevice->setToolTip(Texts::tr(
        "The device the selected port number stands for: choose one of this computer's serial "
        "ports or type a path, or the address of a serial device server: tcp://host:port (raw) "
        "or rfc2217://host:port"));
    cmdRefresh = new QPushButton(Texts::tr("Refresh"), fraSettings);
    place(cmdRefresh, 4335, 3555, 1080, 315);
    cmdRefresh->setToolTip(Texts::tr("Look for serial ports again"));
    lblDevice = new QLabel(fraSettings);
    place(lblDevice, 180, 3960, 5235, 1050);
    lblDevice->setWordWrap(true);
    lblDevice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Failure reasons and device descriptions are shown here, and characters such as "<" in them
    // must appear as they are and not be taken for markup.
    lblDevice->setTextFormat(Qt::PlainText);

    lblClosing = new QLabel(fraSettings);
    // Starts at the frame's normal lower edge, so there is room for it only after
    // setClosingEndsProgram() has made the frame taller.
    place(lblClosing, 180, 3495 + kDeviceRowsTwips, 5235, kClosingNoteTwips);
    lblClosing->setWordWrap(true);
    lblClosing->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblClosing->setTextFormat(Qt::PlainText);
    lblClosing->hide();

    connect(cmdRefresh, &QPushButton::clicked, this, &frmProperties::refreshDevices);
    // Connected after lblDevice has been created, because the slot writes to that label.
    connect(cboDevice, &QComboBox::editTextChanged, this, &frmProperties::updateDeviceDescription);
    connect(cboPort, &QComboBox::currentIndexChanged, this, &frmProperties::showDeviceOfPort);

    // Keyboard order: the device row after the settings, before the buttons.
    setTabOrder(optFlow[3], cboDevice);
    setTabOrder(cboDevice, cmdRefresh);
    setTabOrder(cmdRefresh, cmdOK);
    setTabOrder(cmdOK, cmdCancel);
}

void frmProperties::refreshDevices()
{
    // The typed or chosen text is what counts as the device, not the list position. It is kept
    // over the refill, so a refresh never changes the choice.
    const QString kept = cboDevice->currentText();
    m_deviceList = m_devices->devices();
    // Clearing and filling alter the edit text several times. The signals are held back meanwhile,
    // and the description is brought up to date once by the direct call at the end.
    const QSignalBlocker quiet(cboDevice);
    cboDevice->clear();
    for (const SerialDeviceInfo& device : m_deviceList) {
        cboDevice->addItem(device.preferredName());
        const int row = cboDevice->count() - 1;
        cboDevice->setItemData(row, listingOf(device), kListingRole);
        cboDevice->setItemData(row, tipOf(device), Qt::ToolTipRole);
    }
    // Adding the first entry to an empty list selects it. That selection is dropped first and the
    // kept text restored afterwards, since dropping it empties the field.
    cboDevice->setCurrentIndex(-1);
    cboDevice->setEditText(kept);
    // The list may be wider than the field.
    cboDevice->view()->setMinimumWidth(
        std::max(cboDevice->width(), cboDevice->view()->sizeHintForColumn(0)));
    updateDeviceDescription();
}

void frmProperties::showDeviceOfPort()
{
    // With no port selected the index is -1 and the port 0, which stands for no device and empties
    // the field.
    const int port = cboPort->currentIndex() + 1;
    cboDevice->setEditText(port >= 1 ? m_comm.deviceFor(port) : QString());
}

void frmProperties::setOpenFailure(const QString& reason)
{
    m_openFailure = reason;
    // The failure is tied to the text in the field at this moment. Once the text differs the
    // message gives way to the ordinary description, and it returns if the same text is entered
    // again.
    m_failedDevice = cboDevice->currentText();
    updateDeviceDescription();
}

void frmProperties::updateDeviceDescription()
{
    const QString text = cboDevice->currentText();
    const bool failed = !m_openFailure.isEmpty() && text == m_failedDevice;
    const QString path = SerialDevices::normalisePath(text);
    const QFileInfo file(path);
    // Resolves symbolic links, so a path that is a link can be shown with its target. The result
    // is empty when the file does not exist, which is why existence is tested before the two are
    // compared.
    const QString target = file.canonicalFilePath();
    bool malformed = false;
    // The order of the cases matters: a known failure goes before everything else, and network
    // addresses are sorted out before the text is looked up as a file, where they would be
    // reported as a missing device.
    if (failed) {
        m_deviceDescription = m_openFailure;
    } else if (NetworkAddresses::looksLikeAddress(path)) {
        QString error;
        const std::optional<NetworkAddress> address = NetworkAddresses::parse(path, &error);
        malformed = !address;
        if (!address)
            m_deviceDescription = error;
        else if (address->isRfc2217())
            m_deviceDescription =
                Texts::tr("%1: a serial device server over RFC 2217. The settings above go "
                          "to the server, which sets its serial port.")
                    .arg(address->text());
        else
            m_deviceDescription =
                Texts::tr("%1: a serial device server, raw TCP. The server's own serial "
                          "port settings apply.")
                    .arg(address->text());
    } else if (path.isEmpty()) {
        m_deviceDescription = Texts::tr("Choose a serial port from the list or type its path.");
    } else if (const auto listed = SerialDevices::find(m_deviceList, path)) {
        m_deviceDescription = listingOf(*listed);
    } else if (!file.exists()) {
        m_deviceDescription = Texts::tr("%1: no such device on this computer.").arg(path);
    } else if (target != path) {
        m_deviceDescription = Texts::tr("%1 (not one of the serial ports listed)")
                                  .arg(path + QStringLiteral(" \u2192 ") + target);
    } else {
        m_deviceDescription = Texts::tr("%1 (not one of the serial ports listed)").arg(path);
    }
    // Red marks a failed opening or an address that cannot be parsed. The empty style sheet takes
    // the colour away again.
    lblDevice->setStyleSheet(failed || malformed ? QStringLiteral("QLabel { color: #b00000; }")
                                                 : QString());
    lblDevice->setText(breakablePaths(m_deviceDescription));
}

QString frmProperties::closingEndsProgramText()
{
    return tr("If the port still cannot be opened when this dialog closes (OK or Cancel), the "
              "program ends.");
}

void frmProperties::setClosingEndsProgram(bool ends)
{
    // Nothing to do when the note is already in the wanted state. isHidden() is asked because
    // isVisible() would also be false as long as the dialog itself is not on screen.
    if (ends == !lblClosing->isHidden())
        return;
    lblClosing->setText(ends ? closingEndsProgramText() : QString());
    lblClosing->setVisible(ends);
    // Frame, tabs and dialog grow by the same amount, and all are reckoned from their base sizes,
    // so repeated switching does not add up.
    const int extra = ends ? kClosingNoteTwips : 0;
    place(fraSettings, 0, 0, 5445, 3495 + kDeviceRowsTwips + extra);
    place(tabSettings, 90, 105, 5820, 4065 + kDeviceRowsTwips + extra);
    setFixedSize(twips(kWidthTwips), twips(kHeightTwips + kDeviceRowsTwips + extra));
}

// Gives the name to bind to the selected port. An unchanged field returns the present binding
// letter for letter, so okClicked() sees no rebinding; a listed device's path becomes its
// preferred name; other text is returned normalised.
QString frmProperties::chosenDevice() const
{
    const int port = cboPort->currentIndex() + 1;
    const QString typed = SerialDevices::normalisePath(cboDevice->currentText());
    if (typed.isEmpty())
        return {};
    // Left as the port stands: the binding stays as it is.
    if (port >= 1 && typed == SerialDevices::normalisePath(m_comm.deviceFor(port)))
        return m_comm.deviceFor(port);
    for (const SerialDeviceInfo& device : m_deviceList) {
        if (typed == device.path)
            return device.preferredName();
    }
    return typed;
}

void frmProperties::showEvent(QShowEvent* event)
{
    // Centres on the first showing; later ones leave the dialog where it was moved to.
    if (!m_centred) {
        m_centred = true;
        if (const QScreen* s = screen()) {
            const QRect area = s->geometry();
            const QSize outer = frameGeometry().size();
            // The screen's own offset is added for desktops with several screens: a 400 pixel wide
            // dialog on a 1920 wide screen that begins at x 1920 goes to 1920 + 760 = 2680.
            move(area.left() + (area.width() - outer.width()) / 2,
                 area.top() + (area.height() - outer.height()) / 2);
        }
    }
    QDialog::showEvent(event);
}

void frmProperties::selectOption(QRadioButton* const* buttons, int count, int index)
{
    if (index >= 0 && index < count) {
        buttons[index]->setChecked(true);
        return;
    }
    // No button stands for the value: clear them all.
    for (int i = 0; i < count; ++i) {
        // A checked button in an exclusive group cannot be unchecked by setChecked(false), so
        // exclusivity is lifted for that step and restored after it.
        buttons[i]->setAutoExclusive(false);
        buttons[i]->setChecked(false);
        buttons[i]->setAutoExclusive(true);
    }
}

void frmProperties::LoadPropertySettings()
{
    cboPort->clear();
    for (int port = 1; port <= kPortCount; ++port)
        cboPort->addItem(QStringLiteral("Com%1").arg(port));
    cboSpeed->clear();
    cboSpeed->addItems(kSpeeds);
    cboDataBits->clear();
    cboDataBits->addItems(kDataBits);
    cboParity->clear();
    cboParity->addItems(kParities);
    cboStopBits->clear();
    cboStopBits->addItems(kStopBits);

    // The fields are taken from the end of the string; a "." (stop bits
    // "1.5") makes the last field two characters longer.
    const QString s = m_comm.Settings();
    const qsizetype length = s.size();
    // For "9600,n,8,1" the length is 10 and k is 0: speed is the first 4 characters, parity
    // character 6, data bits character 8, stop bits character 10. For "9600,n,8,1.5" the length is
    // 12 and k is 2, which gives the same places, with 3 characters for the stop bits.
    const qsizetype k = s.contains(QLatin1Char('.')) ? 2 : 0;

    selectEntry(cboSpeed, part(s, 1, length - 6 - k));

    // Compared in lower case, because okClicked() writes the capital first letter of the parity
    // name.
    const std::optional<QString> parity = part(s, length - 4 - k, 1);
    const char* letter =
        parity ? std::strchr(kParityLetters, parity->toLower().at(0).toLatin1()) : nullptr;
    // strchr() also finds the terminating zero, and a character outside Latin-1 is converted to
    // zero. Testing *letter keeps that match from giving index 5, past the last parity.
    cboParity->setCurrentIndex(letter && *letter ? static_cast<int>(letter - kParityLetters) : -1);

    selectEntry(cboDataBits, part(s, length - 2 - k, 1));
    selectEntry(cboStopBits, part(s, length - k, 1 + k));

    const int port = m_comm.CommPort();
    cboPort->setCurrentIndex(port >= 1 && port <= kPortCount ? port - 1 : -1);

    // Fetches the devices first, so that the bound device's description can be looked up in a
    // current list.
    refreshDevices();
    showDeviceOfPort();

    // Set here as well as by the buttons: a button already checked does not
    // report its selection again.
    const int flow = m_comm.Handshaking();
    // A value without a button becomes -1, which makes missingChoices() ask for a flow control. It
    // is set before the buttons are cleared, as clearing does not touch it.
    FlowChoice = flow >= 0 && flow < static_cast<int>(optFlow.size()) ? flow : -1;
    selectOption(optFlow.data(), static_cast<int>(optFlow.size()), flow);
    EchoChoice = m_localEcho;
    selectOption(optEcho.data(), static_cast<int>(optEcho.size()), m_localEcho ? 1 : 0);
}

// Returns the captions of the fields without a value, joined by commas, or an empty text when OK
// may go on. Echo is not among them, since loading always selects one of its two buttons.
QString frmProperties::missingChoices() const
{
    QStringList missing;
    if (cboPort->currentIndex() < 0)
        missing << QStringLiteral("Port");
    if (cboSpeed->currentIndex() < 0)
        missing << QStringLiteral("Maximum Speed");
    if (cboDataBits->currentIndex() < 0)
        missing << QStringLiteral("Data Bits");
    if (cboParity->currentIndex() < 0)
        missing << QStringLiteral("Parity");
    if (cboStopBits->currentIndex() < 0)
        missing << QStringLiteral("Stop Bits");
    if (FlowChoice < 0)
        missing << QStringLiteral("Flow Control");
    if (SerialDevices::normalisePath(cboDevice->currentText()).isEmpty())
        missing << Texts::tr("Device");
    return missing.join(QStringLiteral(", "));
}

QString frmProperties::storeFailureText(const QString& reason)
{
    // Both values go in with one arg() call, so a "%1" or "%2" inside the file's path is not taken
    // for a placeholder.
    return Texts::tr("The port settings could not be stored in %1: %2.\n\n"
                     "They apply until the program ends; the next start will not know "
                     "them. To keep them, make the file writable and press OK in "
                     "\"Properties...\" again.")
        .arg(SettingsStore::location(), reason);
}

void frmProperties::showError(const QString& description)
{
    m_prompts.message(description, UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
}

void frmProperties::okClicked()
{
    const QString missing = missingChoices();
    // Checked before anything is altered, so the message's "Nothing was changed" holds; it also
    // guarantees that the port index below is not -1.
    if (!missing.isEmpty()) {
        showError(Texts::tr("Nothing was changed: choose a value for %1.").arg(missing));
        return;
    }

    m_localEcho = EchoChoice;

    // A port change goes on through its steps after an error; the first
    // error is the one reported.
    std::optional<QString> error;
    // Runs one step and turns a SerialError into the stored text, keeping the first one. Other
    // exceptions pass through.
    const auto attempt = [&error](const std::function<void()>& step) {
        try {
            step();
        } catch (const SerialError& e) {
            if (!error)
                error = e.description();
        }
    };

    // Stays 0 if the control cannot tell its port. That never equals the new port, which is at
    // least 1, so the error is reported in the port change branch.
    int oldPort = 0;
    attempt([&] { oldPort = m_comm.CommPort(); });
    const int newPort = cboPort->currentIndex() + 1;

    // A device bound to the port number must open, unless it is the one the
    // open port already uses; it is bound in memory before the port is
    // reopened with it, and stored with the other keys.
    const QString device = chosenDevice();
    const bool rebind = device != m_comm.deviceFor(newPort);
    // Kept so that the binding can be put back if the port does not open with the new device.
    const QString boundBefore = m_comm.deviceOverride(newPort);
    if (rebind &&
        !SerialDevices::sameDevice(SerialDevices::normalisePath(device), m_comm.openDevice())) {
        // Runs before the binding is made, so a refused device leaves no binding to undo.
        try {
            SerialControl::checkDevice(newPort, device);
        } catch (const SerialError& e) {
            showError(e.description());
            return;
        }
    }
    if (rebind)
        m_comm.setDeviceOverride(newPort, device);

    if (newPort != oldPort) {
        bool wasOpen = false;
        // wasOpen is set after the closing has succeeded, so the port is opened again later only
        // if it was really closed here.
        attempt([&] {
            if (m_comm.PortOpen()) {
                m_comm.setPortOpen(false);
                wasOpen = true;
            }
        });
        attempt([&] { m_comm.setCommPort(newPort); });
        if (!error && wasOpen) {
            attempt([&] { m_comm.setPortOpen(true); });
            // The menu is given the state the control reports and not the one asked for, because
            // the opening may just have failed.
            if (m_menuState)
                m_menuState(m_comm.PortOpen());
        }
        if (error) {
            showError(*error);
            try {
                // Goes back to the old port number. An error here is dropped, as the operator has
                // already been told the first one.
                m_comm.setCommPort(oldPort);
            } catch (const SerialError&) {
            }
            m_comm.setDeviceOverride(newPort, boundBefore);
            return;
        }
    } else if (rebind && m_comm.PortOpen()) {
        // The port in use takes its new device at once, closed and opened
        // again as for a port change.
        attempt([&] { m_comm.setPortOpen(false); });
        // A port that could not be closed is not opened again; the first error is reported below
        // and the old binding restored.
        if (!error)
            attempt([&] { m_comm.setPortOpen(true); });
        if (m_menuState)
            m_menuState(m_comm.PortOpen());
        if (error) {
            showError(*error);
            m_comm.setDeviceOverride(newPort, boundBefore);
            return;
        }
    }

    // Builds the same form that LoadPropertySettings() takes apart: 9600, None, 8 and 1 give
    // "9600,N,8,1".
    const QString settings = cboSpeed->currentText().trimmed() + QLatin1Char(',') +
                             cboParity->currentText().trimmed().left(1) + QLatin1Char(',') +
                             cboDataBits->currentText().trimmed() + QLatin1Char(',') +
                             cboStopBits->currentText().trimmed();
    try {
        m_comm.setSettings(settings);
    } catch (const SerialError& e) {
        showError(e.description());
        return;
    }

    try {
        m_comm.setHandshaking(FlowChoice);
    } catch (const SerialError& e) {
        showError(e.description());
        return;
    }

    // Stored together, the binding with the settings: a store that cannot
    // be written is told once, and the choices still apply to this run.
    QList<SettingsStore::Entry> entries = StoredSettings::portSettingEntries(m_comm, m_localEcho);
    // An unchanged binding adds no entry of its own. A new one for port 3 is written under "Ports"
    // with the key "Com3".
    if (rebind)
        entries.append({QStringLiteral("Ports"), QStringLiteral("Com%1").arg(newPort), device});
    QString failure;
    if (!SettingsStore::writeAll(entries, &failure))
        showError(storeFailureText(failure));
    // Reached after a failed store as well, because by then the control already works with the new
    // settings.
    accept();
}
