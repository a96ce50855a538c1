#pragma once

#include "DeviceState.h"
#include "PanelFields.h"

#include <QColor>
#include <QMainWindow>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class DataKeeping;
class LineCommands;
class LogFile;
class PortConnection;
class ProtocolCore;
class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolBar;
class RecordGrid;
class SerialControl;
class TerminalView;
class TerminalWindow;
class TextFileSender;
class TrafficWindow;
class TrendView;
class UnitSession;
class UnitSettingsDialog;
class UserPrompts;

// The main window: the unit's panel, the setting buttons, the alarm record
// grid, the status bar, the menus and the terminal box, with the program's
// start-up and shutdown. It shows what it is given and forwards what the
// operator does; the logic lives in the libraries it wires together.
class frmMain : public QMainWindow, public PanelFields {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "Панель управления ЭЛК";
    static constexpr int kClientWidthTwips = 5400;
    static constexpr int kClientHeightTwips = 7050;
    static constexpr int kStatusBarTwips = 300;

    // How the port settings dialog is shown: modally (waiting until it is
    // closed) or not. Tests replace it.
    using PropertiesShower = std::function<void(bool modal)>;

    frmMain(SerialControl& comm, UserPrompts& prompts, QWidget* parent = nullptr);
    ~frmMain() override;

    // The start-up sequence, run once before the window is first shown.
    // False when the program is to end at once: the port could not be
    // opened and the port settings dialog has been closed.
    bool startUp();
    // After startUp() returned false: why the port could not be opened, for
    // the program's exit message.
    QString startUpFailure() const { return m_startUpFailure; }

    // The shutdown sequence; false when the operator chose Abort and the
    // program goes on running.
    bool shutDown();
    // The program was asked to end by a signal (SIGTERM, SIGHUP, SIGINT):
    // the shutdown sequence without a question (output that does not drain
    // within the wait is given up), then the program ends with status 0.
    // A shutdown already under way goes on without its question.
    void endBySignal();
    bool endedBySignal() const { return m_endedBySignal; }

    void setFieldText(int number, const QString& text) override;
    QString fieldText(int number) const;
    QString statusPanelText(const QString& key) const;
    // Whether the twelve values are drawn as stale (the unit fell silent).
    bool fieldsStale() const { return m_fieldsStale; }

    void setPropertiesShower(PropertiesShower shower) { m_showProperties = std::move(shower); }
    void setClock(ClockSource clock);
    // The wait for the output to drain at shutdown before asking (10 s).
    void setDrainWaitMs(int ms) { m_drainWaitMs = ms; }

    UnitSession& session() { return *m_session; }
    DeviceState& state();
    ProtocolCore& core();
    PortConnection& connection();
    LogFile& log() { return *m_log; }
    TerminalView* terminal() const { return txtTerm; }
    TrafficWindow* trafficWindow() const { return m_trafficWindow.get(); }
    UnitSettingsDialog* unitSettings() const { return m_unitSettings.get(); }
    bool LocalEcho = false;

    // Controls by their names, for the window's own wiring and for tests.
    std::array<QLineEdit*, 13> Text{};      // Text[1] .. Text[12]
    std::array<QPushButton*, 13> Command{}; // Command[1] .. Command[12]
    QLabel* Label8 = nullptr;
    QLabel* Label26 = nullptr;
    RecordGrid* MSFlexGrid1 = nullptr;
    TerminalView* txtTerm = nullptr;
    QAction* mnuOpenLog = nullptr;
    QAction* mnuCloseLog = nullptr;
    QAction* mnuSendText = nullptr;
    QAction* mnuFileExit = nullptr;
    QAction* mnuOpen = nullptr;
    QAction* mnuProperties = nullptr;
    QAction* mnuInputLen = nullptr;
    QAction* mnuRThreshold = nullptr;
    QAction* mnuSThreshold = nullptr;
    QAction* mnuParRep = nullptr;
    QAction* mnuDTREnable = nullptr;
    QAction* mnuHCD = nullptr;
    QAction* mnuHCTS = nullptr;
    QAction* mnuHDSR = nullptr;
    QMenu* mnuView = nullptr;
    QMenu* mnuUnit = nullptr;

    // The program's font at the given size; 8.25 pt is every window's default.
    static QFont panelFont(double points);

    static const char* const kLabel8Caption;
    static const char* const kLabel26Caption;
    static const char* const kSynchroniseCaption;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void buildPanel(QWidget* client);
    void buildMenus();
    void buildStatusBar();
    // Sizes the status bar panels to their longest texts in the font in use.
    void fitStatusBar();
    void wireProtocol();
    void showRecordLoad(int read, int total);
    void setFieldsStale(bool stale);
    void buildViews();
    void setStatusPanel(const QString& key, const QString& text);
    void buildLineLost();
    void showLineLost(bool lost);
    void setPortMenuState(bool portOpen);
    void setLogMenuState(bool logOpen);
    void portOpenFailed();
    bool openAfterProperties();
    void prepareAfterFailedStart();
    void showDeviceInUse();
    void showProperties(bool modal);
    void centreOnScreen();
    void centreOnceFramed();

    SerialControl& m_comm;
    UserPrompts& m_prompts;
    std::unique_ptr<UnitSession> m_session;
    std::unique_ptr<LineCommands> m_lineCommands;
    std::unique_ptr<LogFile> m_log;
    // Recording to CSV and the record export; a child of the window.
    DataKeeping* m_dataKeeping = nullptr;
    std::unique_ptr<TrendView> m_trendView;
    QWidget* m_client = nullptr;
    QLabel* m_settingsPanel = nullptr;
    QLabel* m_statusPanel = nullptr;
    QLabel* m_connectTimePanel = nullptr;
    QProgressBar* m_loadProgress = nullptr;
    // Above the status bar while the line is lost: why, and where to.
    QToolBar* m_lineLostBar = nullptr;
    QLabel* m_lineLost = nullptr;
    std::array<QColor, 13> m_fieldTextColour{};
    bool m_fieldsStale = false;
    PropertiesShower m_showProperties;
    int m_drainWaitMs = 10000;
    bool m_shuttingDown = false;
    bool m_startingUp = false;
    bool m_startUpEnded = false;
    bool m_surfacePressed = false;
    bool m_endedBySignal = false;
    // After the start-up's failure path: the port settings dialog it shows
    // opens the port on OK, and the request turn begins when the port opens.
    bool m_openAfterStartDialog = false;
    bool m_pollWhenPortOpens = false;
    // Centred by start-up with this outer size; centred again once when the
    // window manager's frame makes it another (for a short while after the
    // first showing).
    static constexpr int kFrameWaitMs = 3000;
    QSize m_centredOuter;
    bool m_centreOnFrame = false;
    // Why the port could not be opened, shown in the port settings dialog
    // that the failure opens.
    QString m_openFailure;
    // While that dialog is shown: closing it ends the program unless the
    // port then opens, and the dialog says so.
    bool m_closingEndsProgram = false;
    QString m_startUpFailure;
    QString m_reopenFailure;
    // Last, so that they go first: the terminal window puts the box back
    // while the window and the session are still whole.
    std::unique_ptr<TerminalWindow> m_terminalWindow;
    std::unique_ptr<TextFileSender> m_textSender;
    std::unique_ptr<TrafficWindow> m_trafficWindow;
    std::unique_ptr<UnitSettingsDialog> m_unitSettings;
};
