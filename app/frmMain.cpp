#include "frmMain.h"

#include "AppIcon.h"
#include "DataKeeping.h"
#include "LineCommands.h"
#include "LogFile.h"
#include "PortConnection.h"
#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "SerialControl.h"
#include "SettingCommands.h"
#include "StoredSettings.h"
#include "TerminalView.h"
#include "TerminalWindow.h"
#include "TextFileSender.h"
#include "TrafficWindow.h"
#include "TrendView.h"
#include "Twips.h"
#include "UnitSession.h"
#include "UnitSettingsDialog.h"
#include "UserPrompts.h"
#include "frmProperties.h"
#include "frmRecordsDelete.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

const char* const frmMain::kLabel8Caption = "Текущее время по ЭЛК";
const char* const frmMain::kLabel26Caption = "Текущее время по компьютеру";
const char* const frmMain::kSynchroniseCaption = "Синхронизировать";

namespace {

// One row of the panel: a label at left 240 and a value field 285 high, with
// "-" and "+" buttons beside the field where the setting can be changed.
struct PanelRow {
    int top;
    const char* labelName;
    const char* caption;
    const char* labelTip;
    int labelWidth;
    int field;
    const char* fieldTip;
    int fieldLeft;
    int fieldWidth;
    bool centred;
    int minusButton; // 0: none
    int minusLeft;
    int plusButton;
};

constexpr int kLabelLeft = 240;
constexpr int kLabelHeight = 255;
constexpr int kFieldHeight = 285;
constexpr int kButtonSize = 255;
constexpr int kPlusLeft = 4920;

const PanelRow kRows[] = {
    {840, "Label1", "Порог температуры", "Включение резервного кондиционера", 2535, 4,
     "Значение температуры при котором происходит выдача сигнала тревоги и включение резервного "
     "кондиционера",
     4080, 735, true, 6, 3720, 7},
    {1200, "Label7", "Время превышения порога, с",
     "Продолжительность превышения верхнего порога температуры, после которого принимается "
     "решение о тревоге ",
     2415, 5,
     "Продолжительность достижения температурой верхнего порога для выдачи сигнала тревоги и "
     "включения кондиционера 2",
     4080, 735, true, 2, 3720, 1},
    {1560, "Label9", "Период ротации", "Период времени между переключением кондиционеров", 2535, 8,
     "Период времени между переключением кондиционеров", 3240, 1575, true, 12, 2880, 11},
    {1920, "Label6", "Текущий счетчик ротации", "Текущее значение счетчика времени ротации", 2535,
     10, "Текущее значение счетчика времени между переключением кондиционеров", 3240, 1575, true, 0,
     0, 0},
    {2280, "Label26", "Текущее время по компьютеру", "Данные по часам реального времени компьютера",
     2535, 9, "Текущее время по данным часов реального времени данного компьютера", 3240, 1575,
     false, 0, 0, 0},
    {2640, "Label8", "Текущее время по ЭЛК", "Данные по часам реального времени ЭЛК", 2535, 3,
     "Текущее время по данным часов реального времени ЭЛК", 3240, 1575, false, 0, 0, 0},
    {3000, "Label2", "Количество вспышек светодиодов",
     "Количество вспышек, при превышении которого принимается решение о наличии тревоги", 2655, 2,
     "Количество вспышек светодиодов при ктором принимается решение об аварии", 4080, 735, true, 4,
     3720, 5},
    {3360, "Label3", "Длительность паузы между вспышками, с",
     "Длительность паузы между вспышками, при превышении которой сбрасывается счетчик вспышек",
     3375, 6,
     "Длительность паузы между вспышками светодиодов, при наступлении которой сбрасывается "
     "счетчик вспышек",
     4080, 735, true, 9, 3720, 10},
    {3720, "Label10", "Статус 1", "Основной/резервный, работа/стоп, ок/тревога", 975, 11,
     "Основной/резервный, работа/стоп, ок/тревога", 1080, 4095, false, 0, 0, 0},
    {4080, "Label11", "Статус 2", "Основной/резервный, работа/стоп, ок/тревога", 855, 12,
     "Основной/резервный, работа/стоп, ок/тревога", 1080, 4095, false, 0, 0, 0},
    // Below the client area (7050 high): out of view, yet working.
    {7320, "Label4", "Нижний порог температуры",
     "Нормальная работа, сброс счетчика времени превышения верхнего порога температуры", 2535, 7,
     "Значение температуры при котором происходит отключение кондиционера 2", 4080, 735, true, 8,
     3720, 3},
};

QRect twipsRect(int left, int top, int width, int height)
{
    return {twips(left), twips(top), twips(width), twips(height)};
}

} // namespace

// The layout was drawn for "MS Sans Serif"; where it is missing, the nearest
// fonts with the same narrow metrics come first, then whatever sans-serif
// font the platform has.
QFont frmMain::panelFont(double points)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    return font;
}

frmMain::frmMain(SerialControl& comm, UserPrompts& prompts, QWidget* parent)
    : QMainWindow(parent), m_comm(comm), m_prompts(prompts)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QString::fromUtf8(kCaption));
    setWindowIcon(appIcon());
    // A fixed border with the close button only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    m_session = std::make_unique<UnitSession>(m_comm);
    // A long record load must not starve the fields the operator watches.
    m_session->setStatusPollsDuringRecordLoads(UnitSession::kStatusPollDuringLoadMs);
    m_lineCommands = std::make_unique<LineCommands>(m_comm, m_prompts);
    m_log = std::make_unique<LogFile>(m_prompts, this);

    setFont(panelFont(8.25));

    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    m_client->setFixedSize(twips(kClientWidthTwips), twips(kClientHeightTwips - kStatusBarTwips));
    m_client->setMouseTracking(true);
    m_client->installEventFilter(this);
    setCentralWidget(m_client);

    buildPanel(m_client);
    buildMenus();
    buildStatusBar();
    buildLineLost();
    wireProtocol();
    buildViews();

    m_showProperties = [this](bool modal) { showProperties(modal); };
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

frmMain::~frmMain() = default;

void frmMain::buildPanel(QWidget* client)
{
    // Temperature: a larger centred field without buttons.
    auto* label5 = new QLabel(QStringLiteral("Температура"), client);
    label5->setObjectName(QStringLiteral("Label5"));
    label5->setToolTip(QStringLiteral("Текущее значение температуры по датчику ЭЛК"));
    label5->setGeometry(twipsRect(kLabelLeft, 360, 1455, kLabelHeight));
    Text[1] = new QLineEdit(client);
    Text[1]->setGeometry(twipsRect(3720, 240, 1455, 435));
    Text[1]->setToolTip(QStringLiteral("Текущее значение температуры"));
    Text[1]->setAlignment(Qt::AlignCenter);
    Text[1]->setFont(panelFont(13.5));
    QPalette buttonFace = Text[1]->palette();
    buttonFace.setColor(QPalette::Base, buttonFace.color(QPalette::Button));
    Text[1]->setPalette(buttonFace);

    for (const PanelRow& row : kRows) {
        auto* label = new QLabel(QString::fromUtf8(row.caption), client);
        label->setObjectName(QString::fromLatin1(row.labelName));
        label->setToolTip(QString::fromUtf8(row.labelTip));
        label->setGeometry(twipsRect(kLabelLeft, row.top, row.labelWidth, kLabelHeight));
        auto* field = new QLineEdit(client);
        field->setGeometry(twipsRect(row.fieldLeft, row.top, row.fieldWidth, kFieldHeight));
        field->setToolTip(QString::fromUtf8(row.fieldTip));
        field->setAlignment(row.centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
        // The fields are narrow: no inner padding beyond the frame.
        field->setStyleSheet(QStringLiteral("QLineEdit { padding: 0px; }"));
        Text[row.field] = field;
        if (row.minusButton) {
            for (const auto& [number, left, caption] :
                 {std::tuple{row.minusButton, row.minusLeft, "-"},
                  std::tuple{row.plusButton, kPlusLeft, "+"}}) {
                auto* button = new QPushButton(QString::fromLatin1(caption), client);
                button->setGeometry(twipsRect(left, row.top, kButtonSize, kButtonSize));
                button->setObjectName(QStringLiteral("Command%1").arg(number));
                const int commandNumber = number;
                connect(button, &QPushButton::clicked, this, [this, commandNumber] {
                    pressSettingButton(commandNumber, m_session->state(),
                                       m_session->PendingRequest());
                });
                Command[number] = button;
            }
        }
        if (row.field == 3)
            Label8 = label;
        if (row.field == 9)
            Label26 = label;
    }
    for (int i = 1; i <= 12; ++i)
        Text[i]->setObjectName(QStringLiteral("Text%1").arg(i));

    // The unit clock's label doubles as the clock-setting command.
    Label8->setMouseTracking(true);
    Label8->installEventFilter(this);

    MSFlexGrid1 = new RecordGrid(client);
    MSFlexGrid1->setGeometry(twipsRect(240, 4440, 4935, 2175));
    MSFlexGrid1->setToolTip(QStringLiteral("Записи о тревогах в памяти ЭЛК"));
    MSFlexGrid1->setFont(panelFont(8.25));
    connect(MSFlexGrid1, &RecordGrid::gridDoubleClicked, this,
            [this] { frmRecordsDelete::confirmDeletion(this, m_session->PendingRequest()); });

    txtTerm = new TerminalView(m_comm, LocalEcho, client);
    txtTerm->setGeometry(twipsRect(5400, 120, 6255, 6555));

    // Keyboard order: the terminal first, then the panel row by row.
    QWidget* previous = txtTerm;
    const auto chain = [&previous](QWidget* next) {
        if (!next)
            return;
        setTabOrder(previous, next);
        previous = next;
    };
    chain(Text[1]);
    for (const PanelRow& row : kRows) {
        chain(row.minusButton ? Command[row.minusButton] : nullptr);
        chain(Text[row.field]);
        chain(row.plusButton ? Command[row.plusButton] : nullptr);
    }
    chain(MSFlexGrid1);
}

void frmMain::buildMenus()
{
    QMenuBar* bar = menuBar();
    const auto item = [this](QMenu* menu, const char* text, const char* name, bool enabled = true) {
        QAction* action = menu->addAction(QString::fromUtf8(text));
        action->setObjectName(QString::fromLatin1(name));
        action->setEnabled(enabled);
        return action;
    };

    QMenu* file = bar->addMenu(QStringLiteral("&Файл"));
    file->setObjectName(QStringLiteral("mnuFile"));
    mnuOpenLog = item(file, "&Open Log File...", "mnuOpenLog");
    mnuCloseLog = item(file, "&Close Log File", "mnuCloseLog", false);
    file->addSeparator();
    mnuSendText = item(file, "&Transmit Text File...", "mnuSendText", false);
    file->addSeparator();
    mnuFileExit = item(file, "E&xit", "mnuFileExit");

    QMenu* port = bar->addMenu(QStringLiteral("&COM порт"));
    port->setObjectName(QStringLiteral("mnuPort"));
    mnuOpen = item(port, "Port &Open", "mnuOpen");
    mnuOpen->setCheckable(true);
    port->addSeparator();
    mnuProperties = item(port, "Properties...", "mnuProperties");

    QMenu* line = bar->addMenu(QStringLiteral("&Параметры связи"));
    line->setObjectName(QStringLiteral("mnuMSComm"));
    mnuInputLen = item(line, "&InputLen...", "mnuInputLen");
    mnuRThreshold = item(line, "&RThreshold...", "mnuRThreshold");
    mnuSThreshold = item(line, "&SThreshold...", "mnuSThreshold");
    mnuParRep = item(line, "P&arityReplace...", "mnuParRep");
    mnuDTREnable = item(line, "&DTREnable", "mnuDTREnable");
    mnuDTREnable->setCheckable(true);
    line->addSeparator();
    mnuHCD = item(line, "&CDHolding...", "mnuHCD");
    mnuHCTS = item(line, "CTSH&olding...", "mnuHCTS");
    mnuHDSR = item(line, "DSRHo&lding...", "mnuHDSR");

    // What the operator looks at or keeps beyond the panel; the views put
    // their own items in it (buildViews).
    mnuView = bar->addMenu(QStringLiteral("&Вид"));
    mnuView->setObjectName(QStringLiteral("mnuView"));
    // The unit's own settings, beyond the one threshold the panel shows.
    mnuUnit = bar->addMenu(QStringLiteral("&ЭЛК"));
    mnuUnit->setObjectName(QStringLiteral("mnuUnit"));

    connect(mnuOpenLog, &QAction::triggered, this, [this] { m_log->OpenLogFile(); });
    connect(mnuCloseLog, &QAction::triggered, this, [this] { m_log->CloseLogFile(); });
    connect(mnuFileExit, &QAction::triggered, this, [this] { close(); });
    connect(mnuOpen, &QAction::triggered, this, [this] {
        // The check mark follows the port, not the click.
        mnuOpen->setChecked(m_comm.PortOpen());
        // The operator's command decides from now on.
        m_session->forgetLostPort();
        m_session->connection().portOpenCommand();
    });
    connect(mnuProperties, &QAction::triggered, this, [this] { m_showProperties(true); });
    connect(mnuInputLen, &QAction::triggered, this, [this] { m_lineCommands->InputLen(); });
    connect(mnuRThreshold, &QAction::triggered, this, [this] { m_lineCommands->RThreshold(); });
    connect(mnuSThreshold, &QAction::triggered, this, [this] { m_lineCommands->SThreshold(); });
    connect(mnuParRep, &QAction::triggered, this, [this] { m_lineCommands->ParityReplace(); });
    connect(mnuDTREnable, &QAction::triggered, this,
            [this] { mnuDTREnable->setChecked(m_lineCommands->DTREnable()); });
    connect(mnuHCD, &QAction::triggered, this, [this] { m_lineCommands->CDHolding(); });
    connect(mnuHCTS, &QAction::triggered, this, [this] { m_lineCommands->CTSHolding(); });
    connect(mnuHDSR, &QAction::triggered, this, [this] { m_lineCommands->DSRHolding(); });
}

void frmMain::buildViews()
{
    m_trendView = std::make_unique<TrendView>(*m_session, *mnuView, m_prompts, nullptr, this);
    m_terminalWindow = std::make_unique<TerminalWindow>(*txtTerm, mnuView, this);
    m_trafficWindow = std::make_unique<TrafficWindow>(m_comm, m_prompts, mnuView, this);
    m_unitSettings = std::make_unique<UnitSettingsDialog>(*m_session, mnuUnit, this);
    m_textSender =
        std::make_unique<TextFileSender>(*m_session, txtTerm, LocalEcho, m_prompts, this);
    connect(mnuSendText, &QAction::triggered, m_textSender.get(),
            &TextFileSender::transmitTextFile);
    m_dataKeeping = new DataKeeping(*m_session, m_prompts, mnuView, MSFlexGrid1, this);
}

namespace {

// The longest text each panel of the status bar shows in normal work: the
// widest port settings the dialog offers, either link state, a connect time,
// and a full load of the most records a unit can number.
const char* const kLongestSettings[] = {"Параметры: 256000,n,8,1.5", "Параметры: 115200,n,8,1"};
const char* const kLongestStatus[] = {"Статус: OffLine", "Статус: OnLine"};
const char* const kLongestConnectTime[] = {"00:00:00 ", "23:59:59 "};
const char* const kLongestLoad[] = {"255/255"};
// Room left on each side of a panel's text inside its frame.
constexpr int kPanelTextPadding = 2;
// What a status bar puts before its first item and between two items.
constexpr int kStatusBarLead = 2;
constexpr int kStatusBarSpacing = 6;

template <std::size_t N> int widestText(const QFontMetrics& metrics, const char* const (&texts)[N])
{
    int widest = 0;
    for (const char* text : texts)
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromUtf8(text)));
    return widest;
}

// The fonts tried for the status bar, in order: the panel's own, then
// narrow faces of the fallback families, then the panel's own a quarter
// point smaller at a time. The bar was drawn for a narrow face; on a system
// that lacks it the nearest wide face does not fit the window's width.
QList<QFont> statusBarFonts(const QFont& panel)
{
    QList<QFont> fonts{panel};
    QFont narrow = panel;
    narrow.setFamilies({QStringLiteral("Arial Narrow"), QStringLiteral("Liberation Sans Narrow"),
                        QStringLiteral("Nimbus Sans Narrow"),
                        QStringLiteral("DejaVu Sans Condensed")});
    if (QFontInfo(narrow).family() != QFontInfo(panel).family())
        fonts.append(narrow);
    for (double points = panel.pointSizeF() - 0.25; points >= 6.0; points -= 0.25) {
        QFont smaller = fonts.last();
        smaller.setPointSizeF(points);
        fonts.append(smaller);
    }
    return fonts;
}

} // namespace

void frmMain::buildStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("sbrStatus"));
    bar->setSizeGripEnabled(false);
    bar->setFixedHeight(twips(kStatusBarTwips));
    const auto panel = [bar](const char* key, const char* text, const char* tip) {
        auto* label = new QLabel(QString::fromUtf8(text), bar);
        label->setObjectName(QString::fromLatin1(key));
        label->setToolTip(QString::fromUtf8(tip));
        label->setFrameShape(QFrame::StyledPanel);
        label->setFrameShadow(QFrame::Sunken);
        bar->addWidget(label);
        return label;
    };
    // "Settings" widest, "ConnectTime" narrowest, with room after them for
    // the progress of a record load.
    m_settingsPanel = panel("Settings", "Параметры:", "Communications Port Settings");
    m_statusPanel = panel("Status", "Статус:", "");
    m_connectTimePanel = panel("ConnectTime", "", "Connect Time");

    m_loadProgress = new QProgressBar(bar);
    m_loadProgress->setObjectName(QStringLiteral("RecordLoad"));
    m_loadProgress->setTextVisible(true);
    m_loadProgress->setAlignment(Qt::AlignCenter);
    m_loadProgress->setFormat(QStringLiteral("%v/%m"));
    bar->addWidget(m_loadProgress);
    fitStatusBar();
    m_loadProgress->hide();
}

void frmMain::buildLineLost()
{
    // A line of its own between the panel and the status bar, the width of
    // the window: the status bar's three panels fill its width, and a
    // reason is longer than any of them. The window grows by it while it
    // shows, so it covers none of the panel's fields.
    m_lineLostBar = new QToolBar(this);
    m_lineLostBar->setObjectName(QStringLiteral("LineLostBar"));
    m_lineLostBar->setMovable(false);
    m_lineLostBar->setFloatable(false);
    m_lineLostBar->toggleViewAction()->setVisible(false);
    m_lineLostBar->setContentsMargins(0, 0, 0, 0);
    m_lineLostBar->layout()->setContentsMargins(0, 0, 0, 0);
    m_lineLost = new QLabel(m_lineLostBar);
    m_lineLost->setObjectName(QStringLiteral("LineLost"));
    m_lineLost->setFrameShape(QFrame::StyledPanel);
    m_lineLost->setFrameShadow(QFrame::Sunken);
    m_lineLost->setWordWrap(true);
    m_lineLost->setTextFormat(Qt::PlainText);
    m_lineLost->setMargin(kPanelTextPadding);
    m_lineLost->setStyleSheet(QStringLiteral("QLabel { color: #b00000; }"));
    m_lineLost->setFixedWidth(twips(kClientWidthTwips));
    m_lineLostBar->addWidget(m_lineLost);
    addToolBar(Qt::BottomToolBarArea, m_lineLostBar);
    m_lineLostBar->hide();
}

void frmMain::showLineLost(bool lost)
{
    if (!lost) {
        m_lineLostBar->hide();
        m_lineLost->clear();
        return;
    }
    const QString line = m_comm.deviceFor(m_comm.CommPort());
    const QString reason = m_comm.lastLossReason();
    m_lineLost->setText(
        reason.isEmpty()
            ? tr("Line %1 lost. It is opened again as soon as it can be.").arg(line)
            : tr("Line %1 lost: %2. It is opened again as soon as it can be.").arg(line, reason));
    m_lineLost->setFixedHeight(m_lineLost->heightForWidth(m_lineLost->width()));
    m_lineLostBar->show();
}

void frmMain::fitStatusBar()
{
    // Each panel as wide as its longest text in the font in use, measured;
    // the first font in which all four fit the window's width is kept.
    QStatusBar* bar = statusBar();
    const int available = twips(kClientWidthTwips);
    const QList<QFont> fonts = statusBarFonts(panelFont(8.25));
    for (const QFont& font : fonts) {
        bar->setFont(font);
        const QFontMetrics metrics(font);
        const auto fit = [&](QWidget* widget, int textWidth) {
            widget->setFont(font);
            const int chrome = widget->width() - widget->contentsRect().width();
            widget->setFixedWidth(textWidth + chrome + 2 * kPanelTextPadding);
        };
        fit(m_settingsPanel, widestText(metrics, kLongestSettings));
        fit(m_statusPanel, widestText(metrics, kLongestStatus));
        fit(m_connectTimePanel, widestText(metrics, kLongestConnectTime));
        // A progress bar's frame is drawn by its style: two frame widths
        // around the text, as a panel's.
        const int frame =
            style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, m_loadProgress);
        m_loadProgress->setFont(font);
        m_loadProgress->setFixedWidth(widestText(metrics, kLongestLoad) + 2 * frame +
                                      4 * kPanelTextPadding);
        const int used = kStatusBarLead + m_settingsPanel->width() + m_statusPanel->width() +
                         m_connectTimePanel->width() + m_loadProgress->width() +
                         3 * kStatusBarSpacing;
        if (used <= available)
            return;
    }
}

void frmMain::showRecordLoad(int read, int total)
{
    m_loadProgress->setRange(0, total);
    m_loadProgress->setValue(read);
    m_loadProgress->setToolTip(QStringLiteral("Записи: %1 из %2").arg(read).arg(total));
    m_loadProgress->show();
}

void frmMain::setFieldsStale(bool stale)
{
    if (stale == m_fieldsStale)
        return;
    m_fieldsStale = stale;
    for (int number = 1; number <= 12; ++number) {
        QLineEdit* field = Text[number];
        QPalette look = field->palette();
        const QColor text =
            stale ? look.color(QPalette::Disabled, QPalette::Text) : m_fieldTextColour[number];
        look.setColor(QPalette::Active, QPalette::Text, text);
        look.setColor(QPalette::Inactive, QPalette::Text, text);
        field->setPalette(look);
    }
}

void frmMain::wireProtocol()
{
    m_session->setPanelFields(this);
    m_session->setStatusBar(
        [this](const QString& key, const QString& text) { setStatusPanel(key, text); });
    MSFlexGrid1->showRecords(&m_session->records());
    m_session->scheduler().setPrompts(&m_prompts);
    m_session->core().pipeline.setTerminal(txtTerm);
    m_session->core().pipeline.setLog(m_log.get());
    connect(m_session.get(), &UnitSession::portLostChanged, this, [this](bool lost) {
        setPortMenuState(!lost);
        // Why the line went away, for as long as it is away.
        const QString reason = m_comm.lastLossReason();
        m_statusPanel->setToolTip(lost && !reason.isEmpty()
                                      ? tr("Port lost: %1. It is opened again as "
                                           "soon as it can be.")
                                            .arg(reason)
                                      : QString());
        showLineLost(lost);
        showDeviceInUse();
    });
    connect(m_session.get(), &UnitSession::recordLoadProgress, this, &frmMain::showRecordLoad);
    connect(m_session.get(), &UnitSession::recordLoadEnded, m_loadProgress, &QWidget::hide);
    // Values of a unit gone silent look stale until a status reply with a
    // good checksum brings fresh ones; their texts stay.
    for (int number = 1; number <= 12; ++number)
        m_fieldTextColour[number] = Text[number]->palette().color(QPalette::Active, QPalette::Text);
    connect(m_session.get(), &UnitSession::onlineChanged, this, [this](bool online) {
        if (!online)
            setFieldsStale(true);
    });
    connect(m_session.get(), &UnitSession::statusReceived, this, [this](const UnitStatus& status) {
        if (status.checksumOk)
            setFieldsStale(false);
    });

    PortConnection& connection = m_session->connection();
    connection.setMenuState([this](bool open) { setPortMenuState(open); });
    connection.setFailureHandler([this] { portOpenFailed(); });

    connect(txtTerm, &TerminalView::outputRefused, this, [this](const QString& description) {
        m_prompts.message(description, UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
    });

    // The panel keeps its own caption; an open log adds its file name.
    m_log->setLogNameSink([this](const QString& name) {
        const QString caption = QString::fromUtf8(kCaption);
        setWindowTitle(name.isEmpty() ? caption : caption + QStringLiteral(" - ") + name);
    });
    m_log->setMenuState([this](bool open) { setLogMenuState(open); });
}

DeviceState& frmMain::state()
{
    return m_session->state();
}

ProtocolCore& frmMain::core()
{
    return m_session->core();
}

PortConnection& frmMain::connection()
{
    return m_session->connection();
}

void frmMain::setClock(ClockSource clock)
{
    m_session->setClock(std::move(clock));
}

void frmMain::setFieldText(int number, const QString& text)
{
    if (number < 1 || number > 12)
        return;
    // Most values stay the same from one reply to the next (about ten a
    // second): a box already showing the text is not drawn again. What the
    // operator typed into a box differs, so it is overwritten as always.
    if (Text[number]->text() == text)
        return;
    Text[number]->setText(text);
    // A text longer than its box shows its beginning.
    Text[number]->setCursorPosition(0);
}

QString frmMain::fieldText(int number) const
{
    return number >= 1 && number <= 12 ? Text[number]->text() : QString();
}

QString frmMain::statusPanelText(const QString& key) const
{
    const auto* panel = statusBar()->findChild<QLabel*>(key);
    return panel ? panel->text() : QString();
}

void frmMain::setStatusPanel(const QString& key, const QString& text)
{
    // Set for every reply: the three panels by name, without a search
    // through the status bar's children.
    QLabel* panel = key == QLatin1String("Status")        ? m_statusPanel
                    : key == QLatin1String("Settings")    ? m_settingsPanel
                    : key == QLatin1String("ConnectTime") ? m_connectTimePanel
                                                          : statusBar()->findChild<QLabel*>(key);
    if (panel)
        panel->setText(text);
    if (key == QLatin1String("Settings"))
        showDeviceInUse();
}

void frmMain::showDeviceInUse()
{
    auto* panel = statusBar()->findChild<QLabel*>(QStringLiteral("Settings"));
    if (!panel)
        return;
    QString line;
    const QString device = m_comm.openDevice();
    if (!device.isEmpty()) {
        const QString real = QFileInfo(device).canonicalFilePath();
        line = real.isEmpty() || real == device ? tr("Device: %1").arg(device)
                                                : tr("Device: %1 (%2)").arg(device, real);
    } else {
        line = tr("Port %1 stands for %2 (not open)")
                   .arg(m_comm.CommPort())
                   .arg(m_comm.deviceFor(m_comm.CommPort()));
        if (m_session && m_session->portLost() && !m_comm.lastLossReason().isEmpty())
            line += tr("\nLost: %1").arg(m_comm.lastLossReason());
    }
    // The panel's own tip stays as it is; the device line below it is the
    // program's.
    panel->setToolTip(QStringLiteral("Communications Port Settings\n") + line);
}

void frmMain::setPortMenuState(bool portOpen)
{
    mnuOpen->setChecked(portOpen);
    mnuSendText->setEnabled(portOpen);
    // After a failed start the request turn begins with the first opening
    // of the port, as it does at a start that opens it.
    if (portOpen && m_pollWhenPortOpens) {
        m_pollWhenPortOpens = false;
        if (!m_session->scheduler().Timer2.isActive())
            m_session->startPolling();
    }
}

void frmMain::setLogMenuState(bool logOpen)
{
    mnuOpenLog->setEnabled(!logOpen);
    mnuCloseLog->setEnabled(logOpen);
}

void frmMain::showProperties(bool modal)
{
    auto* dialog = new frmProperties(
        m_comm, LocalEcho, m_prompts, [this](bool open) { setPortMenuState(open); }, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!m_openFailure.isEmpty())
        dialog->setOpenFailure(m_openFailure);
    dialog->setClosingEndsProgram(m_closingEndsProgram);
    // A device bound there may change what the port stands for.
    connect(dialog, &QDialog::finished, this, [this] { showDeviceInUse(); });
    if (m_openAfterStartDialog) {
        // The dialog of a failed start: OK goes on with the start, the
        // port opened with the settings just chosen.
        m_openAfterStartDialog = false;
        connect(dialog, &QDialog::accepted, this, [this] {
            if (m_comm.PortOpen() || m_endedBySignal)
                return;
            if (!openAfterProperties())
                m_prompts.message(m_reopenFailure, UserPrompts::Buttons::Ok,
                                  UserPrompts::Icon::Exclamation);
        });
    }
    if (modal) {
        dialog->exec();
    } else {
        dialog->setModal(false);
        dialog->show();
    }
}

void frmMain::portOpenFailed()
{
    // The port cannot be opened: the watchdog stops and the operator sees
    // the port settings, with the reason. If the port opens once they are
    // closed (a device that opens was bound there), the program goes on as
    // before; otherwise it ends.
    const bool wasPolling = m_session->scheduler().Timer2.isActive();
    m_session->scheduler().Timer2.stop();
    m_openFailure = m_comm.lastOpenError();
    m_closingEndsProgram = true;
    m_showProperties(true);
    m_closingEndsProgram = false;
    const QString firstFailure = m_openFailure;
    m_openFailure.clear();
    if (m_endedBySignal) {
        // Ended meanwhile: nothing is opened again.
        if (m_startingUp) {
            m_startUpFailure = firstFailure;
            m_startUpEnded = true;
        }
        return;
    }
    if (openAfterProperties()) {
        if (wasPolling)
            m_session->scheduler().Timer2.start();
        return;
    }
    if (m_startingUp) {
        // The last attempt's reason: the dialog may have changed the device.
        m_startUpFailure = m_reopenFailure.isEmpty() ? firstFailure : m_reopenFailure;
        m_startUpEnded = true;
        return;
    }
    close();
}

bool frmMain::openAfterProperties()
{
    if (!m_comm.PortOpen()) {
        try {
            m_comm.setPortOpen(true);
        } catch (const SerialError& error) {
            m_reopenFailure = error.description();
            return false;
        }
    }
    setPortMenuState(true);
    setStatusPanel(QStringLiteral("Settings"), QStringLiteral("Параметры: ") + m_comm.Settings());
    m_session->connection().StartConnectTimer();
    return true;
}

void frmMain::centreOnScreen()
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    adjustSize();
    const QRect available = screen->geometry();
    const QSize outer = frameGeometry().size();
    move(available.left() + (available.width() - outer.width()) / 2,
         available.top() + (available.height() - outer.height()) / 2);
    // Before the window is first shown the window manager has not framed it
    // yet: its outer size is only known once it is on screen.
    m_centredOuter = outer;
    m_centreOnFrame = !isVisible();
}

void frmMain::centreOnceFramed()
{
    if (!m_centreOnFrame || !isVisible())
        return;
    if (frameGeometry().size() == m_centredOuter)
        return;
    m_centreOnFrame = false;
    centreOnScreen();
    m_centreOnFrame = false;
}

bool frmMain::event(QEvent* event)
{
    const bool handled = QMainWindow::event(event);
    switch (event->type()) {
    case QEvent::Show:
        if (m_centreOnFrame) {
            // The frame comes with the window manager's answer to the
            // mapping; after a while the operator's own moves count.
            QTimer::singleShot(0, this, &frmMain::centreOnceFramed);
            QTimer::singleShot(kFrameWaitMs, this, [this] { m_centreOnFrame = false; });
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
        centreOnceFramed();
        break;
    default:
        break;
    }
    return handled;
}

bool frmMain::startUp()
{
    m_session->PendingRequest() = QStringLiteral("None");
    txtTerm->show();
    m_startingUp = true;
    try {
        txtTerm->clear();
        txtTerm->setTextColour(QColor(0, 0, 255));
        QCoreApplication::setApplicationName(QString::fromLatin1(QtUserPrompts::kCaption));
        centreOnScreen();
        applyStoredSettings(m_comm, LocalEcho);
        m_session->connection().portOpenCommand();
        if (m_startUpEnded) {
            m_startingUp = false;
            shutDown();
            return false;
        }
        MSFlexGrid1->hide();
        m_session->startPolling();
        MSFlexGrid1->resetForStartup();
    } catch (const SerialError& error) {
        m_startingUp = false;
        m_prompts.message(error.description(), UserPrompts::Buttons::Ok, UserPrompts::Icon::None);
        m_session->scheduler().Timer2.stop();
        prepareAfterFailedStart();
        m_showProperties(false);
        return true;
    }
    m_startingUp = false;
    txtTerm->setFocus();
    return true;
}

void frmMain::prepareAfterFailedStart()
{
    // The port is 13 at every start, whichever step failed: the dialog
    // shows it and the device it stands for (one given on the command line
    // too), not the control's first port.
    if (!m_comm.PortOpen() && m_comm.CommPort() != StoredSettings::kStartupPort) {
        try {
            m_comm.setCommPort(StoredSettings::kStartupPort);
        } catch (const SerialError&) {
            // The dialog then shows the port the control has.
        }
    }
    // The panel as after a start: the record grid hidden until the first
    // status reply sets it up, its cells empty.
    MSFlexGrid1->resetForStartup();
    m_openAfterStartDialog = true;
    m_pollWhenPortOpens = true;
}

void frmMain::endBySignal()
{
    if (m_endedBySignal)
        return;
    m_endedBySignal = true;
    // A shutdown under way sees the flag: it stops asking and finishes.
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    shutDown();
    QCoreApplication::exit(0);
}

bool frmMain::shutDown()
{
    if (m_comm.PortOpen()) {
        QDeadlineTimer deadline(m_drainWaitMs);
        // Ends also when another command closes the port meanwhile.
        while (m_comm.PortOpen() && m_comm.OutBufferCount() != 0) {
            QEventLoop wait;
            QTimer::singleShot(20, &wait, &QEventLoop::quit);
            wait.exec();
            if (!deadline.hasExpired())
                continue;
            // Ended by a signal: no one to ask, what is left is given up.
            if (m_endedBySignal)
                break;
            const auto answer = m_prompts.message(QStringLiteral("Data cannot be sent"),
                                                  UserPrompts::Buttons::AbortRetryIgnore,
                                                  UserPrompts::Icon::Question);
            if (answer == UserPrompts::Answer::Abort)
                return false;
            if (answer == UserPrompts::Answer::Ignore)
                break;
            deadline = QDeadlineTimer(m_drainWaitMs);
        }
        try {
            if (m_comm.PortOpen())
                m_comm.setPortOpen(false);
        } catch (const SerialError&) {
            // Closing a port cannot be refused in a way that matters here.
        }
    }
    if (m_log->isLogOpen()) {
        if (m_endedBySignal)
            m_log->closeWithoutAsking();
        else
            m_log->CloseLogFile();
    }
    m_session->scheduler().Timer2.stop();
    m_session->connection().Timer1.stop();
    return true;
}

void frmMain::closeEvent(QCloseEvent* event)
{
    // A second request to close while the shutdown waits is refused.
    if (m_shuttingDown) {
        event->ignore();
        return;
    }
    m_shuttingDown = true;
    // A signal that came while the operator answered "Data cannot be sent"
    // with Abort ends the program all the same, without asking again.
    const bool ended = shutDown() || (m_endedBySignal && shutDown());
    m_shuttingDown = false;
    if (!ended) {
        event->ignore();
        return;
    }
    event->accept();
    // The program ends at once: no further event is handled.
    QCoreApplication::exit(0);
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    const bool mouseButton = type == QEvent::MouseButtonPress ||
                             type == QEvent::MouseButtonRelease ||
                             type == QEvent::MouseButtonDblClick;
    const auto* mouse = mouseButton ? static_cast<QMouseEvent*>(event) : nullptr;
    const bool leftButton = mouse && mouse->button() == Qt::LeftButton;
    if (watched == Label8) {
        if (type == QEvent::MouseMove || type == QEvent::Enter)
            Label8->setText(QString::fromUtf8(kSynchroniseCaption));
        // A click is a press on the label and the release over it; the
        // release comes here wherever the pointer is.
        const bool click = type == QEvent::MouseButtonRelease && leftButton &&
                           Label8->rect().contains(mouse->position().toPoint());
        if (click || (type == QEvent::MouseButtonDblClick && leftButton))
            m_session->PendingRequest() = QStringLiteral("b");
        return mouseButton;
    }
    if (watched == m_client) {
        // Only the window's own surface, not a control's: a mouse event
        // ignored by a control reaches here too.
        const auto* pointer = dynamic_cast<QMouseEvent*>(event);
        const QPoint at = pointer ? pointer->position().toPoint() : QPoint();
        const bool onSurface = pointer && m_client->rect().contains(at) && !m_client->childAt(at);
        if (type == QEvent::MouseMove && onSurface) {
            Label8->setText(QString::fromUtf8(kLabel8Caption));
            Label26->setText(QString::fromUtf8(kLabel26Caption));
        }
        // A click of the left button on the surface: pressed and released
        // there.
        if (type == QEvent::MouseButtonPress)
            m_surfacePressed = leftButton && onSurface;
        if (type == QEvent::MouseButtonRelease && leftButton) {
            if (m_surfacePressed && onSurface)
                txtTerm->show();
            m_surfacePressed = false;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
