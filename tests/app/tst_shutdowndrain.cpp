#include "FrameCodec.h"
#include "ProtocolCore.h"
#include "PtyPair.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "frmMain.h"

#include <QAction>
#include <QtTest>

namespace {

// The status reply of the unit's worked example: 23.5 degrees.
const QString kStatusData =
    QStringLiteral("+00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03");

QByteArray statusReply()
{
    return buildFrame(QStringLiteral("c ") + kStatusData).toLatin1() + '\n';
}

// Scripted answers that also note what the panel showed when it was asked.
class NotingPrompts : public ScriptedPrompts {
public:
    Answer message(const QString& text, Buttons buttons, Icon icon) override
    {
        if (window)
            temperatureWhenAsked.append(window->fieldText(1));
        return ScriptedPrompts::message(text, buttons, icon);
    }
    frmMain* window = nullptr;
    QStringList temperatureWhenAsked;
};

// The real window and serial control on a pseudo-terminal whose far end
// stops reading: once more than its buffer has been written, the bytes stay
// queued for sending, as on a line that flow control holds.
struct Fixture {
    PtyPair pty;
    SerialControl comm;
    NotingPrompts prompts;
    frmMain window{comm, prompts};

    Fixture()
    {
        prompts.window = &window;
        window.setPropertiesShower([](bool) {});
    }

    bool startAndFill()
    {
        if (!pty.isValid())
            return false;
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), pty.devicePath());
        SettingsStore::write(QStringLiteral("Properties"), QStringLiteral("Echo"),
                             QStringLiteral("False"));
        if (!window.startUp() || !comm.PortOpen())
            return false;
        // Far more than the pseudo-terminal takes (about 12 KB).
        comm.Output(QString(64 * 1024, QLatin1Char('x')));
        QCoreApplication::processEvents();
        return comm.OutBufferCount() > 0;
    }
};

} // namespace

class ShutdownDrainTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void waitsAndAsks_data();
    void waitsAndAsks();
    void receiveEventsRunDuringTheWait();
    void exitAnsweredWithAbortKeepsRunning();
    void drainedOutputNeedsNoQuestion();

private:
    QTemporaryDir m_config;
};

void ShutdownDrainTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void ShutdownDrainTest::waitsAndAsks_data()
{
    using A = UserPrompts::Answer;
    QTest::addColumn<QList<UserPrompts::Answer>>("answers");
    QTest::addColumn<bool>("ends");
    QTest::newRow("abort keeps the port open") << QList<A>{A::Abort} << false;
    QTest::newRow("retry waits again, then ignore") << QList<A>{A::Retry, A::Ignore} << true;
    QTest::newRow("ignore closes the port") << QList<A>{A::Ignore} << true;
}

void ShutdownDrainTest::waitsAndAsks()
{
    QFETCH(QList<UserPrompts::Answer>, answers);
    QFETCH(bool, ends);
    Fixture f;
    QVERIFY(f.startAndFill());
    f.window.setDrainWaitMs(300);
    f.prompts.answers = answers;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(f.window.shutDown(), ends);
    // Each question comes after a full wait.
    QVERIFY(clock.elapsed() >= 300 * answers.size());
    QCOMPARE(f.prompts.messages.size(), answers.size());
    for (const auto& asked : f.prompts.messages) {
        QCOMPARE(asked.text, QStringLiteral("Data cannot be sent"));
        QCOMPARE(asked.buttons, UserPrompts::Buttons::AbortRetryIgnore);
        QCOMPARE(asked.icon, UserPrompts::Icon::Question);
    }
    QCOMPARE(f.comm.PortOpen(), !ends);
    if (!ends)
        QVERIFY(f.comm.OutBufferCount() > 0);
}

void ShutdownDrainTest::receiveEventsRunDuringTheWait()
{
    Fixture f;
    QVERIFY(f.startAndFill());
    f.window.setDrainWaitMs(500);
    f.prompts.answers = {UserPrompts::Answer::Ignore};
    QTimer::singleShot(100, &f.window, [&] { f.pty.write(statusReply()); });
    QVERIFY(f.window.shutDown());
    // The reply reached the panel while the shutdown waited.
    QCOMPARE(f.prompts.temperatureWhenAsked, QStringList{QLocale().toString(23.5, 'f', 1)});
}

void ShutdownDrainTest::exitAnsweredWithAbortKeepsRunning()
{
    Fixture f;
    QVERIFY(f.startAndFill());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    f.window.setDrainWaitMs(200);
    f.prompts.answers = {UserPrompts::Answer::Abort};
    f.window.mnuFileExit->trigger();
    QCOMPARE(f.prompts.messages.size(), 1);
    QVERIFY(f.window.isVisible());
    QVERIFY(f.comm.PortOpen());
    QVERIFY(f.window.core().scheduler.Timer2.isActive());
    // Still polling: a reply is handled as before.
    f.pty.readAvailable();
    f.pty.write(statusReply());
    QTRY_COMPARE(f.window.fieldText(1), QLocale().toString(23.5, 'f', 1));
}

void ShutdownDrainTest::drainedOutputNeedsNoQuestion()
{
    Fixture f;
    QVERIFY(f.startAndFill());
    f.window.setDrainWaitMs(5000);
    // The far end reads again: the output drains and the port closes.
    QTimer::singleShot(100, &f.window, [&] {
        auto* reader = new QTimer(&f.window);
        QObject::connect(reader, &QTimer::timeout, &f.window, [&] { f.pty.readAvailable(); });
        reader->start(5);
    });
    QVERIFY(f.window.shutDown());
    QVERIFY(f.prompts.messages.isEmpty());
    QVERIFY(!f.comm.PortOpen());
}

QTEST_MAIN(ShutdownDrainTest)
#include "tst_shutdowndrain.moc"
