#pragma once

#include <QDialog>

#include <array>
#include <functional>

class QComboBox;
class QFrame;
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
class frmProperties : public QDialog {
    Q_OBJECT
public:
    // `menuState` receives the port's state after a port change reopened it
    // (the check mark of "Port &Open" and "&Transmit Text File...").
    frmProperties(SerialControl& comm, bool& LocalEcho, UserPrompts& prompts,
                  std::function<void(bool portOpen)> menuState, QWidget* parent = nullptr);

    // Fills the lists and selects the control's current settings, port, flow
    // control and the echo flag. A value without an entry in its list
    // selects nothing there.
    void LoadPropertySettings();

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

    SerialControl& m_comm;
    bool& m_localEcho;
    UserPrompts& m_prompts;
    std::function<void(bool)> m_menuState;
    bool m_centred = false;
};
