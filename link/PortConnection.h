#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class SerialControl;

// The "Port &Open" command and the connect time: opens or closes the port,
// shows the port settings and the time connected in the status bar, and
// keeps the menu items that follow the port's state.
class PortConnection : public QObject {
    Q_OBJECT
public:
    static constexpr int kConnectTimeIntervalMs = 1000;

    explicit PortConnection(SerialControl& comm, QObject* parent = nullptr);

    // The connect-time timer: 1000 ms, stopped until the port opens.
    QTimer Timer1;

    // Where the "Settings" and "ConnectTime" status bar panels are written.
    void setSettingsPanel(std::function<void(const QString&)> panel);
    void setConnectTimePanel(std::function<void(const QString&)> panel);
    // The check mark of "Port &Open" and the enabled state of
    // "&Transmit Text File...", both following the port's state.
    void setMenuState(std::function<void(bool portOpen)> menuState);
    // Runs when the port cannot be opened or closed; no message is shown here.
    void setFailureHandler(std::function<void()> handler);
    // The current date and time (the system clock unless replaced).
    void setClock(std::function<QDateTime()> clock);

    // The "Port &Open" command: opens a closed port, closes an open one.
    void portOpenCommand();
    void StartConnectTimer();
    void StopConnectTimer();
    // The tick of Timer1: writes the time since the port was opened.
    void connectTimeTick();

    // When the port was last opened, to the second.
    QDateTime ConnectStart() const { return m_connectStart; }

    // "hh:nn:ss " of a time difference in seconds; whole days are dropped.
    // A negative difference (the clock set back) shows its length.
    static QString formatConnectTime(qint64 seconds);

private:
    QDateTime now() const;

    SerialControl& m_comm;
    std::function<void(const QString&)> m_settingsPanel;
    std::function<void(const QString&)> m_connectTimePanel;
    std::function<void(bool)> m_menuState;
    std::function<void()> m_failureHandler;
    std::function<QDateTime()> m_clock;
    QDateTime m_connectStart;
};
