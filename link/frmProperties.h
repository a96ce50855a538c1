#pragma once

#include <QDialog>

#include "SerialDevices.h"

#include <array>
#include <functional>
#include <memory>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QRadioButton;
class QTabWidget;
class SerialControl;
class UserPrompts;

// The port settings dialog "CommPort Properties": port, speed, data bits,
// parity, stop bits, flow control and local echo. OK applies the choices to
// the serial control and to `LocalEcho`, stores them and closes; Cancel and
// the close button change nothing. Made afresh for each showing; the lists
// are filled from the control's current values on construction.
//
// Below the settings a device row shows which device the selected port
// number stands for and offers this computer's serial devices; OK binds the
// device chosen there to the port number.
class frmProperties : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidthTwips = 6015;
    static constexpr int kHeightTwips = 4260;
    // The height the device row and its description add.
    static constexpr int kDeviceRowsTwips = 1590;
    // The height the note on closing adds where it is shown.
    static constexpr int kClosingNoteTwips = 600;

    // `menuState` receives the port's state after a port change reopened it
    // (the check mark of "Port &Open" and "&Transmit Text File...").
    // `devices` lists the serial devices offered (this computer's when null;
    // it must outlive the dialog).
    frmProperties(SerialControl& comm, bool& LocalEcho, UserPrompts& prompts,
                  std::function<void(bool portOpen)> menuState, QWidget* parent = nullptr,
                  const SerialDeviceProvider* devices = nullptr);
    ~frmProperties() override;

    // Fills the lists and selects the control's current settings, port, flow
    // control and the echo flag. A value without an entry in its list
    // selects nothing there.
    void LoadPropertySettings();

    // Asks the device provider again, keeping what the device field holds.
    void refreshDevices();
    // Shows why the port could not be opened, for as long as the device
    // field names the device that failed.
    void setOpenFailure(const QString& reason);
    // Shown by a port that could not be opened: closing the dialog (OK or
    // Cancel) ends the program unless the port then opens. Says so below the
    // device row, before anything is pressed; the dialog grows to hold it.
    void setClosingEndsProgram(bool ends);
    static QString closingEndsProgramText();
    // The device OK binds to the selected port number: what the device field
    // holds, as a path, and the device's stable name where the operator chose
    // or typed a listed device that has one. Empty when the field is empty.
    QString chosenDevice() const;
    // What the line below the device field tells (the failure, or what is
    // known of the device), as plain text.
    QString deviceDescription() const { return m_deviceDescription; }
    // The message for OK when the settings store could not be written:
    // the store's file and `reason`.
    static QString storeFailureText(const QString& reason);

    QTabWidget* tabSettings = nullptr;
    QFrame* fraSettings = nullptr;
    QComboBox* cboPort = nullptr;
    QComboBox* cboSpeed = nullptr;
    QComboBox* cboDataBits = nullptr;
    QComboBox* cboParity = nullptr;
    QComboBox* cboStopBits = nullptr;
    std::array<QRadioButton*, 4> optFlow{};
    std::array<QRadioButton*, 2> optEcho{};
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    // The device row: the device the port number stands for (editable, with
    // this computer's serial devices in its list), the list's refresh, and
    // what is known of the device or why it failed.
    QComboBox* cboDevice = nullptr;
    QPushButton* cmdRefresh = nullptr;
    QLabel* lblDevice = nullptr;
    // Below the device row: what closing the dialog does, when it ends the
    // program (hidden otherwise).
    QLabel* lblClosing = nullptr;

    // Set by the option buttons: the selected Handshaking value (-1 while
    // none is selected) and whether echo "On" is selected.
    int FlowChoice = -1;
    bool EchoChoice = false;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildLayout();
    void selectOption(QRadioButton* const* buttons, int count, int index);
    QString missingChoices() const;
    void okClicked();
    void showError(const QString& description);
    void showDeviceOfPort();
    void updateDeviceDescription();

    SerialControl& m_comm;
    bool& m_localEcho;
    UserPrompts& m_prompts;
    std::function<void(bool)> m_menuState;
    bool m_centred = false;
    std::unique_ptr<SerialDeviceProvider> m_systemDevices;
    const SerialDeviceProvider* m_devices = nullptr;
    QList<SerialDeviceInfo> m_deviceList;
    QString m_openFailure;
    QString m_failedDevice;
    QString m_deviceDescription;
};
