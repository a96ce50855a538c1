#include "RequestScheduler.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsSender.h"
#include "SimProcess.h"
#include "SimTrace.h"
#include "StatusDecoding.h"
#include "UnitSession.h"
#include "UnitSettingsDialog.h"
#include "frmMain.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QHash>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/types.h>

// "Уставки блока..." against the unit simulator on a pseudo-terminal at a
// real line's pace (9600 baud, the unit's think time). What the unit took
// and in which order the requests reached it is read from the simulator:
// its stored values (its status), its trace, and its count of requests held
// at once ("inflight").
class UnitSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void menuOpensOneDialogOverTheSamePanel();
    void dialogStaysOnTheScreen();
    void threePairsGoOneAfterTheOther();
    void boxesFollowTheUnitUntilChanged();
    void unitKeepingItsValuesIsShown();
    void refusedValuesSendNothing_data();
    void refusedValuesSendNothing();
    void panelButtonTakesTheTurn();
    void silentLineBeforeTheTurnSendsNothing();
    void unitFallingSilentAfterTheRequestHasNoAnswer();
    void closedPortIsRefused();

private:
    // The unit's stored settings, read from its own status.
    DeviceState unitState();
    // The frames the unit received since the trace was last marked.
    QList<SimTraceFrame> framesSinceMark();
    void markTrace() { m_traceMark = readSimTrace(m_tracePath).size(); }
    void waitOnlineAndIdle();
    UnitSettingsDialog& dialog() { return *m_window->unitSettings(); }
    SettingsSender& sender() { return dialog().sender(); }

    QTemporaryDir m_dir;
    QString m_tracePath;
    qsizetype m_traceMark = 0;
    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<SerialControl> m_comm;
    ScriptedPrompts m_prompts;
    std::unique_ptr<frmMain> m_window;
};

namespace {

SettingValues settingsOf(const DeviceState& state)
{
    SettingValues v;
    v.lowerThreshold = state.LowerThreshold;
    v.upperThreshold = state.UpperThreshold;
    v.overheatDelay = state.OverheatDelay;
    v.rotationPeriod = state.RotationPeriod;
    v.flashCount = state.FlashCount;
    v.flashPause = state.FlashPause;
    return v;
}

QHash<QString, double> report(const QString& answer)
{
    QHash<QString, double> values;
    const QStringList words = answer.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (qsizetype i = 1; i + 1 < words.size(); i += 2)
        values.insert(words.at(i), words.at(i + 1).toDouble());
    return values;
}

// The setting requests among `frames`, letters only ("f", "e", ...).
QString settingLetters(const QList<SimTraceFrame>& frames)
{
    QString letters;
    for (const SimTraceFrame& f : frames) {
        if (f.toUnit && f.frame.size() > 1 && QByteArrayView("efh").contains(f.frame.at(1)))
            letters += QLatin1Char(f.frame.at(1));
    }
    return letters;
}

constexpr int kRunTimeoutMs = 15000;

} // namespace

void UnitSettingsTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
    m_tracePath = m_dir.filePath(QStringLiteral("trace.txt"));
    m_sim = std::make_unique<SimProcess>(QStringLiteral(ELK_SIM_PATH));
    m_sim->setTraceFile(m_tracePath);
    // The unit's own settings at start, each unlike what the tests set.
    const QString device = m_sim->start(
        {QStringLiteral("--lower"), QStringLiteral("20"), QStringLiteral("--upper"),
         QStringLiteral("25"), QStringLiteral("--delay"), QStringLiteral("300"),
         QStringLiteral("--period"), QStringLiteral("3600"), QStringLiteral("--flash-count"),
         QStringLiteral("6"), QStringLiteral("--flash-pause"), QStringLiteral("50")});
    QVERIFY(!device.isEmpty());
    m_comm = std::make_unique<SerialControl>();
    m_comm->setDeviceOverride(13, device);
    m_window = std::make_unique<frmMain>(*m_comm, m_prompts);
    m_window->setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(m_window->startUp());
    m_window->show();
    QVERIFY(m_comm->PortOpen());
}

void UnitSettingsTest::cleanupTestCase()
{
    m_window.reset();
    m_comm.reset();
    m_sim.reset();
}

void UnitSettingsTest::init()
{
    QVERIFY(m_prompts.messages.isEmpty());
    if (!m_comm->PortOpen())
        m_window->mnuOpen->trigger();
    waitOnlineAndIdle();
    dialog().showDialog();
    dialog().revert();
    markTrace();
}

void UnitSettingsTest::waitOnlineAndIdle()
{
    QTRY_VERIFY_WITH_TIMEOUT(m_window->session().isOnline(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!sender().isRunning(), kRunTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(sender().unitSettings().has_value(), 5000);
}

DeviceState UnitSettingsTest::unitState()
{
    const QString answer = m_sim->command("status");
    DeviceState state;
    if (answer.startsWith(QLatin1String("ok ")))
        decodeStatusReply(answer.mid(3), state);
    return state;
}

QList<SimTraceFrame> UnitSettingsTest::framesSinceMark()
{
    return simTraceFrameOrder(readSimTrace(m_tracePath).mid(m_traceMark));
}

void UnitSettingsTest::menuOpensOneDialogOverTheSamePanel()
{
    QMenu* unitMenu = m_window->findChild<QMenu*>(QStringLiteral("mnuUnit"));
    QVERIFY(unitMenu);
    QCOMPARE(unitMenu->title(), QStringLiteral("&ЭЛК"));
    QAction* item = m_window->findChild<QAction*>(QStringLiteral("mnuUnitSettings"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Уставки блока..."));
    QVERIFY(unitMenu->actions().contains(item));
    dialog().close();
    item->trigger();
    QVERIFY(dialog().isVisible());
    QVERIFY(!dialog().isModal());
    item->trigger();
    QCOMPARE(m_window->findChildren<UnitSettingsDialog*>().size(), 1);
    // The menu bar keeps one row: the panel below it is where it was.
    const QMenuBar* bar = m_window->menuBar();
    for (QAction* menu : bar->actions())
        QCOMPARE(bar->actionGeometry(menu).top(),
                 bar->actionGeometry(bar->actions().first()).top());
    // Both thresholds, with the one the panel keeps out of view.
    QCOMPARE(dialog().unitText(UnitSettingsDialog::LowerThreshold),
             tenthsText(unitState().LowerThreshold, QLocale()));
    QCOMPARE(dialog().unitText(UnitSettingsDialog::UpperThreshold), m_window->fieldText(4));
    QCOMPARE(dialog().unitText(UnitSettingsDialog::RotationPeriod), m_window->fieldText(8));
}

void UnitSettingsTest::dialogStaysOnTheScreen()
{
    // Placed when first shown, before the unit's values and the run's line
    // filled it; the texts widen it afterwards. Wider than the room beside
    // the panel, it must still end at the screen's edge, its buttons in view.
    const QRect room = m_window->screen()->availableGeometry();
    QTRY_VERIFY(!dialog().unitText(UnitSettingsDialog::RotationPeriod).isEmpty());
    QCoreApplication::processEvents();
    QVERIFY2(room.contains(dialog().frameGeometry()),
             qPrintable(QStringLiteral("the screen %1,%2 %3x%4, the dialog %5,%6 %7x%8")
                            .arg(room.x())
                            .arg(room.y())
                            .arg(room.width())
                            .arg(room.height())
                            .arg(dialog().frameGeometry().x())
                            .arg(dialog().frameGeometry().y())
                            .arg(dialog().frameGeometry().width())
                            .arg(dialog().frameGeometry().height())));
}

void UnitSettingsTest::threePairsGoOneAfterTheOther()
{
    SettingValues wanted = *sender().unitSettings();
    wanted.lowerThreshold = 185;
    wanted.upperThreshold = 270;
    wanted.overheatDelay = 420;
    wanted.rotationPeriod = 2 * 3600 + 30 * 60;
    wanted.flashCount = 8;
    wanted.flashPause = 75;
    dialog().setWantedSettings(wanted);
    QCOMPARE(dialog().wantedSettings(), wanted);
    QVERIFY(dialog().isEdited(UnitSettingsDialog::RotationPeriod));

    QPushButton* apply = dialog().findChild<QPushButton*>(QStringLiteral("cmdApply"));
    QVERIFY(apply);
    apply->click();
    QVERIFY(sender().isRunning());
    QVERIFY(!apply->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!sender().isRunning(), kRunTimeoutMs);

    // The unit holds every value, as its own status says.
    QCOMPARE(settingsOf(unitState()), wanted);
    // One request of each pair, in the order of the dialog's rows, each
    // after the unit's acknowledgement of the one before and a status reply
    // after that.
    const QList<SimTraceFrame> frames = framesSinceMark();
    QCOMPARE(settingLetters(frames), QStringLiteral("feh"));
    QStringList requests;
    for (const SimTraceFrame& f : frames) {
        if (f.toUnit && settingLetters({f}).size() == 1)
            requests << QString::fromLatin1(f.frame.left(f.frame.size() - 3));
    }
    QCOMPARE(requests, (QStringList{"$f 00B9 010E", "$e 002328 01A4", "$h 08 4B"}));
    QChar previous; // the setting request before, and what the unit said since
    bool acknowledged = false;
    bool statusSince = false;
    for (const SimTraceFrame& f : frames) {
        const QChar letter = QLatin1Char(f.frame.at(1));
        if (f.toUnit && QStringLiteral("efh").contains(letter)) {
            if (!previous.isNull())
                QVERIFY2(acknowledged && statusSince,
                         qPrintable(QStringLiteral("\"%1\" before the unit answered \"%2\"")
                                        .arg(letter)
                                        .arg(previous)));
            previous = letter;
            acknowledged = statusSince = false;
        } else if (!f.toUnit && !previous.isNull()) {
            acknowledged = acknowledged || letter == previous;
            statusSince = statusSince || (acknowledged && letter == QLatin1Char('c'));
        }
    }
    // The unit never held two requests at once.
    const QHash<QString, double> inFlight = report(m_sim->command("inflight"));
    QCOMPARE(inFlight.value(QStringLiteral("max")), 1.0);
    QCOMPARE(inFlight.value(QStringLiteral("multi")), 0.0);

    for (const SettingsSender::PairRun& pair : sender().run())
        QCOMPARE(int(pair.step), int(SettingsSender::Step::Accepted));
    for (int row = 0; row < UnitSettingsDialog::kRowCount; ++row) {
        QCOMPARE(dialog().answerText(UnitSettingsDialog::Row(row)), QStringLiteral("принято"));
        // Taken: the row follows the unit again.
        QVERIFY(!dialog().isEdited(UnitSettingsDialog::Row(row)));
    }
    QCOMPARE(dialog().runText(), QStringLiteral("Блок принял все изменения (запросов: 3)."));
    QCOMPARE(dialog().unitText(UnitSettingsDialog::LowerThreshold), tenthsText(185, QLocale()));
    QCOMPARE(dialog().unitText(UnitSettingsDialog::RotationPeriod),
             QStringLiteral("0 д 02 ч 30 м 00 с"));
    QCOMPARE(dialog().unitText(UnitSettingsDialog::FlashCount), QStringLiteral("4"));
    // The panel shows the same as the unit.
    QTRY_COMPARE(m_window->fieldText(4), tenthsText(270, QLocale()));
    QTRY_COMPARE(m_window->fieldText(5), QStringLiteral("420"));
    QVERIFY(m_prompts.messages.isEmpty());
}

void UnitSettingsTest::boxesFollowTheUnitUntilChanged()
{
    auto* upper = dialog().findChild<QDoubleSpinBox*>(QStringLiteral("spnUpperThreshold"));
    auto* delay = dialog().findChild<QSpinBox*>(QStringLiteral("spnOverheatDelay"));
    QVERIFY(upper && delay);
    // The operator types a delay; the unit's thresholds change at the unit.
    delay->setValue(delay->value() + 40);
    QVERIFY(dialog().isEdited(UnitSettingsDialog::OverheatDelay));
    QVERIFY(delay->font().bold());
    const int typed = delay->value();
    QCOMPARE(m_sim->command("thresholds 19 26.5"), QStringLiteral("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(upper->value(), 26.5, 5000);
    QCOMPARE(dialog().unitText(UnitSettingsDialog::UpperThreshold), tenthsText(265, QLocale()));
    QVERIFY(!upper->font().bold());
    QCOMPARE(m_sim->command("delay 360"), QStringLiteral("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(dialog().unitText(UnitSettingsDialog::OverheatDelay),
                              QStringLiteral("360"), 5000);
    // What the operator typed stays.
    QCOMPARE(delay->value(), typed);
    QPushButton* revert = dialog().findChild<QPushButton*>(QStringLiteral("cmdRevert"));
    QVERIFY(revert->isEnabled());
    revert->click();
    QCOMPARE(delay->value(), 360);
    QVERIFY(!dialog().isEdited(UnitSettingsDialog::OverheatDelay));
    QVERIFY(!delay->font().bold());
    // Nothing of it reached the unit as a request.
    QCOMPARE(settingLetters(framesSinceMark()), QString());
}

void UnitSettingsTest::unitKeepingItsValuesIsShown()
{
    const DeviceState before = unitState();
    QCOMPARE(m_sim->command("fault keep-settings"), QStringLiteral("ok"));
    SettingValues wanted = *sender().unitSettings();
    wanted.upperThreshold = before.UpperThreshold + 13;
    dialog().setWantedSettings(wanted);
    QVERIFY(dialog().apply());
    QTRY_VERIFY_WITH_TIMEOUT(!sender().isRunning(), kRunTimeoutMs);

    QCOMPARE(sender().run().size(), 1);
    QCOMPARE(int(sender().run().first().step), int(SettingsSender::Step::Differs));
    // Sent once, acknowledged, and not taken: the unit's value is shown.
    QCOMPARE(settingLetters(framesSinceMark()), QStringLiteral("f"));
    QCOMPARE(unitState().UpperThreshold, before.UpperThreshold);
    QCOMPARE(dialog().answerText(UnitSettingsDialog::UpperThreshold),
             QStringLiteral("в блоке ") + tenthsText(before.UpperThreshold, QLocale()));
    // The partner went as the unit had it, and the unit has it.
    QCOMPARE(dialog().answerText(UnitSettingsDialog::LowerThreshold), QStringLiteral("принято"));
    QVERIFY2(dialog().runText().contains(QStringLiteral("блок хранит не то, что отправлено")),
             qPrintable(dialog().runText()));
    // The operator's value stays in its box, to try again.
    QVERIFY(dialog().isEdited(UnitSettingsDialog::UpperThreshold));
    QCOMPARE(dialog().wantedSettings().upperThreshold, wanted.upperThreshold);
}

void UnitSettingsTest::refusedValuesSendNothing_data()
{
    QTest::addColumn<double>("lower");
    QTest::addColumn<double>("upper");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("reason");
    QTest::newRow("lower threshold above the upper")
        << 30.0 << 25.0 << 0 << "должен быть ниже верхнего";
    QTest::newRow("lower threshold equal to the upper")
        << 22.0 << 22.0 << 0 << "должен быть ниже верхнего";
    QTest::newRow("period beyond what its field carries")
        << 20.0 << 25.0 << 194 << "Период ротации должен быть от 0 д 00 ч 00 м 00 с до 194 д";
}

void UnitSettingsTest::refusedValuesSendNothing()
{
    QFETCH(double, lower);
    QFETCH(double, upper);
    QFETCH(int, days);
    QFETCH(QString, reason);
    auto* lowerBox = dialog().findChild<QDoubleSpinBox*>(QStringLiteral("spnLowerThreshold"));
    auto* upperBox = dialog().findChild<QDoubleSpinBox*>(QStringLiteral("spnUpperThreshold"));
    auto* dayBox = dialog().findChild<QSpinBox*>(QStringLiteral("spnPeriodDays"));
    auto* hourBox = dialog().findChild<QSpinBox*>(QStringLiteral("spnPeriodHours"));
    upperBox->setValue(upper);
    lowerBox->setValue(lower);
    if (days > 0) {
        dayBox->setValue(days);
        hourBox->setValue(23);
    }
    QVERIFY(!dialog().apply());
    QVERIFY2(dialog().runText().contains(reason), qPrintable(dialog().runText()));
    QVERIFY(dialog().runText().endsWith(QStringLiteral("Уставки не отправлены.")));
    QVERIFY(!sender().isRunning());
    QVERIFY(!QStringLiteral("efh").contains(m_window->session().PendingRequest()));
    // A second of polls, and none of them a setting request.
    const int polls = int(report(m_sim->command("counters")).value("handled"));
    QTRY_VERIFY_WITH_TIMEOUT(report(m_sim->command("counters")).value("handled") > polls + 5, 5000);
    QCOMPARE(settingLetters(framesSinceMark()), QString());
}

void UnitSettingsTest::panelButtonTakesTheTurn()
{
    const DeviceState before = unitState();
    SettingValues wanted = *sender().unitSettings();
    wanted.lowerThreshold = before.LowerThreshold - 7;
    dialog().setWantedSettings(wanted);
    QVERIFY(dialog().apply());
    // The pair waits for its turn as a press would, and the operator
    // presses "+" beside the threshold before the turn comes: the press is
    // the last command given, and it goes out instead.
    QCOMPARE(int(sender().run().first().step), int(SettingsSender::Step::Queued));
    m_window->Command[7]->click();
    QTRY_VERIFY_WITH_TIMEOUT(!sender().isRunning(), kRunTimeoutMs);
    QCOMPARE(int(sender().run().first().step), int(SettingsSender::Step::NotSent));
    QCOMPARE(dialog().answerText(UnitSettingsDialog::LowerThreshold),
             QStringLiteral("не отправлено"));
    QVERIFY2(dialog().runText().contains(QStringLiteral("поданный с панели")),
             qPrintable(dialog().runText()));
    QCOMPARE(settingLetters(framesSinceMark()), QStringLiteral("f"));
    QTRY_COMPARE_WITH_TIMEOUT(unitState().UpperThreshold, before.UpperThreshold + 1, 5000);
    QCOMPARE(unitState().LowerThreshold, before.LowerThreshold);
}

void UnitSettingsTest::silentLineBeforeTheTurnSendsNothing()
{
    // The unit falls silent while the status poll is at it: the pair waits
    // for a turn that never comes, and the watchdog's tick ends the run.
    const qint64 silentFrom = lineClockNs();
    QVERIFY(m_sim->command("fault silence 3").startsWith(QLatin1String("ok")));
    // An answer on its way goes out; the poll after it meets the silence.
    const RequestScheduler& scheduler = m_window->session().scheduler();
    QTRY_VERIFY_WITH_TIMEOUT(scheduler.inFlight() && scheduler.inFlight()->writtenNs > silentFrom,
                             1500);
    SettingValues wanted = *sender().unitSettings();
    wanted.flashPause += 10;
    wanted.lowerThreshold -= 5;
    dialog().setWantedSettings(wanted);
    QVERIFY(dialog().apply());
    QTRY_VERIFY_WITH_TIMEOUT(!sender().isRunning(), kRunTimeoutMs);
    QCOMPARE(sender().run().size(), 2);
    for (const SettingsSender::PairRun& pair : sender().run())
        QCOMPARE(int(pair.step), int(SettingsSender::Step::NotSent));
    QVERIFY2(dialog().runText().contains(QStringLiteral("связь с блоком потеряна")),
             qPrintable(dialog().runText()));
    QCOMPARE(dialog().answerText(UnitSettingsDialog::FlashPause), QStringLiteral("не отправлено"));
    // Nothing is left waiting to go out once the unit answers again.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->session().isOnline(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->session().PendingRequest() == QLatin1String("c"), 5000);
    QCOMPARE(settingLetters(framesSinceMark()), QString());
}

void UnitSettingsTest::unitFallingSilentAfterTheRequestHasNoAnswer()
{
    // The unit stops (SIGSTOP) the moment the thresholds' request has been
    // written: no acknowledgement or status comes before the watchdog.
    const qint64 pid = m_sim->process().processId();
    bool stopped = false;
    const QMetaObject::Connection watch =
        connect(&sender(), &SettingsSender::runChanged, this, [&] {
            if (!stopped && !sender().run().isEmpty() &&
                sender().run().first().step == SettingsSender::Step::Sent) {
                stopped = true;
                ::kill(pid_t(pid), SIGSTOP);
            }
        });
    SettingValues wanted = *sender().unitSettings();
    wanted.upperThreshold += 4;
    wanted.overheatDelay += 30;
    dialog().setWantedSettings(wanted);
    QVERIFY(dialog().apply());
    QTRY_VERIFY_WITH_TIMEOUT(!sender().isRunning(), kRunTimeoutMs);
    disconnect(watch);
    ::kill(pid_t(pid), SIGCONT);
    QVERIFY(stopped);
    QCOMPARE(sender().run().size(), 2);
    QCOMPARE(int(sender().run().at(0).step), int(SettingsSender::Step::NoAnswer));
    QCOMPARE(int(sender().run().at(1).step), int(SettingsSender::Step::NotSent));
    QCOMPARE(dialog().answerText(UnitSettingsDialog::UpperThreshold), QStringLiteral("нет ответа"));
    QCOMPARE(dialog().answerText(UnitSettingsDialog::OverheatDelay),
             QStringLiteral("не отправлено"));
    // Back in step once the unit runs again; the delay never went out.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->session().isOnline(), 10000);
    QCOMPARE(settingLetters(framesSinceMark()), QStringLiteral("f"));
}

void UnitSettingsTest::closedPortIsRefused()
{
    m_window->mnuOpen->trigger();
    QVERIFY(!m_comm->PortOpen());
    SettingValues wanted = *sender().unitSettings();
    wanted.flashCount += 2;
    dialog().setWantedSettings(wanted);
    QVERIFY(!dialog().apply());
    QCOMPARE(dialog().runText(), QStringLiteral("Порт закрыт: уставки не отправлены."));
    QCOMPARE(m_window->session().PendingRequest(), QStringLiteral("c"));
    m_window->mnuOpen->trigger();
    QVERIFY(m_comm->PortOpen());
}

QTEST_MAIN(UnitSettingsTest)
#include "tst_unitsettings.moc"
