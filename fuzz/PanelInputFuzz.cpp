#include "PanelInputFuzz.h"

#include "AlarmRecords.h"
#include "DeviceState.h"
#include "FrameCodec.h"
#include "PanelFields.h"
#include "PanelReplies.h"
#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "SerialControl.h"
#include "SettingCommands.h"
#include "TerminalView.h"
#include "UserPrompts.h"

#include <QApplication>
#include <QByteArray>
#include <QLocale>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxChunk = 255;
// A cleaned chunk is at most twice its length (a line feed after every CR).
constexpr int kTerminalBound = ReceivedTextPipeline::kTerminalLimit + 2 * kMaxChunk;
// Row 0 plus at most FF records.
constexpr int kGridRowBound = 256;

[[noreturn]] void violation(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "fuzzPanelInput: %s: %s\n", what, qPrintable(detail));
    std::abort();
}

// Port open; what is written is kept; writes can be refused.
class FuzzSerialControl : public SerialControl {
public:
    bool PortOpen() const override { return true; }
    void setPortOpen(bool) override {}
    void Output(const QString& text) override
    {
        if (refuseWrites)
            throw SerialError(QStringLiteral("Write refused"));
        written.append(text);
    }
    int OutBufferCount() const override { return 0; }
    QByteArray Input() override
    {
        QByteArray out = incoming;
        incoming.clear();
        return out;
    }

    QStringList written;
    QByteArray incoming;
    bool refuseWrites = false;
};

class FuzzPrompts : public UserPrompts {
public:
    Answer message(const QString&, Buttons buttons, Icon) override
    {
        return buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
    }
    QString input(const QString&, const QString&, const QString&) override { return {}; }
};

class FuzzFields : public PanelFields {
public:
    void setFieldText(int number, const QString&) override
    {
        if (number < 1 || number > 12)
            violation("panel field out of range", QString::number(number));
    }
};

class FuzzLog : public LogSink {
public:
    bool isLogOpen() const override { return open; }
    void WriteLogChunk(const QString& chunk) override
    {
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            const QChar c = chunk.at(i);
            if (c == QChar(8))
                violation("backspace in a logged chunk", chunk);
            if (c == QChar(13) && (i + 1 >= chunk.size() || chunk.at(i + 1) != QChar(10)))
                violation("CR without LF in a logged chunk", chunk);
            if (c == QChar(10) && (i == 0 || chunk.at(i - 1) != QChar(13)))
                violation("LF without CR in a logged chunk", chunk);
        }
    }
    bool open = false;
};

// The terminal box as a plain string, for the fast mode. Positions are
// clamped to the text as TerminalView clamps them; a selection grows to cover
// a CR LF pair it would split, as the widget's line breaks are one character.
class StringTerminal : public TerminalText {
public:
    int textLength() const override { return static_cast<int>(m_text.size()); }
    void dropLeading(int count) override
    {
        if (count <= 0)
            return;
        m_text.remove(0, position(count, true));
        m_caret = m_anchor = 0;
    }
    void setCaret(int position) override { m_caret = m_anchor = this->position(position, true); }
    void select(int start, int length) override
    {
        m_anchor = position(start, false);
        m_caret = position(start + std::max(length, 0), true);
    }
    void replaceSelection(const QString& text) override
    {
        const int from = std::min(m_anchor, m_caret);
        m_text.replace(from, std::abs(m_caret - m_anchor), text);
        m_caret = m_anchor = from + static_cast<int>(text.size());
    }
    const QString& text() const { return m_text; }
    void clear()
    {
        m_text.clear();
        m_caret = m_anchor = 0;
    }

private:
    // Clamped to the text; inside a CR LF pair, moved past it (roundUp) or
    // before it.
    int position(int at, bool roundUp) const
    {
        at = std::clamp(at, 0, textLength());
        if (at > 0 && at < textLength() && m_text.at(at - 1) == QChar(13) &&
            m_text.at(at) == QChar(10))
            at += roundUp ? 1 : -1;
        return at;
    }

    QString m_text;
    int m_caret = 0;
    int m_anchor = 0;
};

// The widgets and the control they refer to live for the whole process and
// are reset before each input: creating them anew for every input would cost
// more than the run itself.
struct Fixture {
    Fixture() : grid(&window), terminal(comm, LocalEcho) {}
    FuzzSerialControl comm;
    bool LocalEcho = false;
    // The grid sits in a window never shown, as it sits in the main window.
    // A top-level grid would get a window of its own each time a status
    // reply shows it, and with no event loop running between inputs the
    // window system events of every show and hide would pile up: about 1 KB
    // an input, two gigabytes within a few million inputs.
    QWidget window;
    RecordGrid grid;
    TerminalView terminal;
    StringTerminal stringTerminal;

    void reset(FuzzTerminal mode)
    {
        comm.written.clear();
        comm.incoming.clear();
        comm.refuseWrites = false;
        grid.clear();
        grid.setRowCount(0);
        grid.setColumnCount(0);
        grid.resetForStartup();
        if (mode == FuzzTerminal::Widget)
            terminal.clear();
        else
            stringTerminal.clear();
    }
};

Fixture& fixture()
{
    if (!QCoreApplication::instance()) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tum_fuzz_panel";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    static Fixture* instance = new Fixture;
    return *instance;
}

bool isUpperHex(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// `layout` has 'x' where an upper-case hex digit stands, 'n' for a decimal
// digit, any other character for itself.
bool matchesLayout(const QString& text, const char* layout)
{
    const QString expected = QString::fromLatin1(layout);
    if (text.size() != expected.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar want = expected.at(i);
        const QChar got = text.at(i);
        if (want == QLatin1Char('x')   ? !isUpperHex(got)
            : want == QLatin1Char('n') ? !got.isDigit() || got.unicode() > 127
                                       : got != want)
            return false;
    }
    return true;
}

void checkFrame(const QString& frame)
{
    if (frame.size() < 5 || frame.front() != QLatin1Char('$') || frame.back() != QChar(13))
        violation("frame without $ or CR", frame);
    const QString payload = frame.mid(1, frame.size() - 4);
    const QString digits = frame.mid(frame.size() - 3, 2);
    if (!isUpperHex(digits.at(0)) || !isUpperHex(digits.at(1)))
        violation("checksum not two upper-case hex digits", frame);
    if (digits.toInt(nullptr, 16) != ComputeChecksum(payload))
        violation("checksum does not match the payload", frame);

    static const struct {
        char letter;
        const char* layout;
    } kLayouts[] = {
        {'c', "c "},
        {'g', "g "},
        {'d', "d xx"},
        {'e', "e xxxxxx xxxx"},
        {'f', "f xxxx xxxx"},
        {'h', "h xx xx"},
        {'b', "b nn/nn/nn nn:nn:nn "},
    };
    for (const auto& layout : kLayouts) {
        if (payload.front() == QLatin1Char(layout.letter)) {
            if (!matchesLayout(payload, layout.layout))
                violation("payload not laid out as its letter asks", frame);
            return;
        }
    }
    violation("frame of a letter never requested", frame);
}

void checkPendingRequest(const QString& pending)
{
    static const QStringList kNames = {
        QStringLiteral("None"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
        QStringLiteral("e"),    QStringLiteral("f"), QStringLiteral("g"), QStringLiteral("h")};
    if (!kNames.contains(pending))
        violation("PendingRequest names no request", pending);
}

class Script {
public:
    Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    uint8_t next() { return atEnd() ? 0 : m_data[m_pos++]; }
    QByteArray take(size_t count)
    {
        const size_t n = std::min(count, m_size - m_pos);
        QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), static_cast<qsizetype>(n));
        m_pos += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace

int fuzzPanelInput(const uint8_t* data, size_t size, FuzzTerminal mode)
{
    Fixture& f = fixture();
    f.reset(mode);
    TerminalText& terminal =
        mode == FuzzTerminal::Widget ? static_cast<TerminalText&>(f.terminal) : f.stringTerminal;

    Script script(data, size);
    const uint8_t setup = script.next();

    DeviceState state;
    FuzzPrompts prompts;
    FuzzFields fields;
    FuzzLog log;
    log.open = setup & 1;

    ProtocolCore core(f.comm, state);
    AlarmRecords records;
    f.grid.showRecords(&records);
    PanelReplies replies(state, core.scheduler.PendingRequest, records, fields);
    registerPanelReplyHandlers(core, replies);
    core.setStatusPanel([](const QString&) {});
    core.scheduler.setPrompts(&prompts);
    core.scheduler.setUnitClockField([](const QString& text) {
        if (text.size() > 17)
            violation("unit clock text longer than 17", text);
    });
    core.pipeline.setTerminal(&terminal);
    core.pipeline.setLog(&log);
    const ClockSource clock = [] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)); };
    core.scheduler.setClock(clock);
    replies.setClock(clock);
    replies.setLocale((setup & 2) ? QLocale(QLocale::Russian, QLocale::Russia) : QLocale::c());

    // Start-up: with the port open the status poll goes out at once.
    if (!(setup & 4)) {
        core.scheduler.PendingRequest = QStringLiteral("c");
        core.scheduler.SendPendingRequest();
    }

    qsizetype checked = 0;
    for (; checked < f.comm.written.size(); ++checked)
        checkFrame(f.comm.written.at(checked));
    while (!script.atEnd()) {
        const uint8_t step = script.next() % 16;
        if (step < 10) {
            const QByteArray chunk = script.take(script.next());
            f.comm.incoming = chunk;
            core.receive();
        } else if (step == 10) {
            core.scheduler.watchdogTick();
        } else if (step == 11) {
            pressSettingButton(script.next() % 14, state, core.scheduler.PendingRequest);
        } else if (step == 12) {
            f.comm.refuseWrites = script.next() & 1;
        } else if (step == 13) {
            core.scheduler.PendingRequest = QStringLiteral("b");
        } else if (step == 14) {
            core.scheduler.PendingRequest = QStringLiteral("g");
        } else {
            log.open = script.next() & 1;
        }

        if (core.pipeline.ReplyBuffer().size() > ReceivedTextPipeline::kReplyBufferLimit)
            violation("ReplyBuffer over its limit",
                      QString::number(core.pipeline.ReplyBuffer().size()));
        if (terminal.textLength() > kTerminalBound)
            violation("terminal text over its bound", QString::number(terminal.textLength()));
        if (f.grid.rowCount() > kGridRowBound)
            violation("record grid over 256 rows", QString::number(f.grid.rowCount()));
        // One step hands at most one reply to its handler, which sends at
        // most one request: the strict turn of request and reply.
        if (f.comm.written.size() - checked > 1)
            violation("more than one request in one step", f.comm.written.join(QLatin1Char('|')));
        for (; checked < f.comm.written.size(); ++checked)
            checkFrame(f.comm.written.at(checked));
        checkPendingRequest(core.scheduler.PendingRequest);
    }
    // The program returns to its event loop after every read; here no loop
    // runs, so the events the widgets post to themselves are delivered now.
    // Left queued they would pile up, a few dozen bytes an input.
    QCoreApplication::sendPostedEvents();
    return 0;
}

QString fuzzTerminalText(FuzzTerminal mode)
{
    const Fixture& f = fixture();
    return mode == FuzzTerminal::Widget ? f.terminal.terminalText() : f.stringTerminal.text();
}
