#pragma once

#include <QChar>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The terminal box as the pipeline sees it. Positions count characters from 0.
class TerminalText {
public:
    virtual ~TerminalText() = default;
    virtual int textLength() const = 0;
    // Drops the first `count` characters of the text.
    virtual void dropLeading(int count) = 0;
    // Caret at `position`, nothing selected.
    virtual void setCaret(int position) = 0;
    virtual void select(int start, int length) = 0;
    // Replaces the selection (or inserts at the caret) with `text`.
    virtual void replaceSelection(const QString& text) = 0;
};

// The communications log as the pipeline sees it.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool isLogOpen() const = 0;
    // Appends one cleaned chunk; returns when written or given up.
    virtual void WriteLogChunk(const QString& chunk) = 0;
};

// Everything the unit sends passes once through ProcessReceivedText: it is
// cleaned (backspaces applied, every line ending made CR LF), shown in the
// terminal, logged, and appended to ReplyBuffer, from which every complete
// reply is cut, checked and handed to the handler of its letter, in order.
class ReceivedTextPipeline {
public:
    using ReplyHandler = std::function<void(const QString& ReplyData)>;
    using StatusPanel = std::function<void(const QString& text)>;

    static constexpr int kTerminalLimit = 16000;
    static constexpr int kTerminalTrim = 4096;
    static constexpr int kReplyBufferLimit = 4096;
    // Received text queued while a pass waits in a message box: at most this
    // many characters, the newest kept from a "$" on.
    static constexpr int kDeferredLimit = 16384;

    void setTerminal(TerminalText* terminal) { m_terminal = terminal; }
    void setLog(LogSink* log) { m_log = log; }
    void setStatusPanel(StatusPanel panel) { m_statusPanel = std::move(panel); }
    // Told, for each reply cut, whether its checksum digits matched.
    void setChecksumObserver(std::function<void(bool match)> observer)
    {
        m_checksumObserver = std::move(observer);
    }
    void setHandler(QChar letter, ReplyHandler handler);

    // One pass over a received chunk. A chunk that arrives while a pass is
    // still running (a message box inside it runs a nested event loop) is
    // queued; as soon as the running pass ends, each queued chunk goes to the
    // terminal, the log and ReplyBuffer in order. Each pass cuts every
    // complete reply in ReplyBuffer before it ends, so none waits for a
    // later receive event (the scheduler keeps one request in flight when
    // several replies come together).
    void ProcessReceivedText(const QString& chunk);

    // Whether a pass is running now (true inside a handler, and in the event
    // loop of a message box opened by a pass).
    bool passRunning() const { return m_passRunning; }
    // Characters queued behind the running pass.
    qsizetype deferredSize() const { return m_deferredSize; }

    // Chunks received so far, and the number of the chunk whose text the
    // pass under way works on (the one that completed the reply being
    // handled). A reply can only answer a request sent before its chunk
    // arrived.
    quint64 arrivals() const { return m_arrivals; }
    quint64 passArrival() const { return m_passArrival; }
    // The chunk whose text held the "$" of the reply being handled, and when
    // it was received (lineClockNs): a reply can only answer a request
    // written before its "$" came. In a frame spliced from the unfinished
    // start of one reply and a whole other (the first ended by LF alone),
    // the "$" and the letter are the later reply's (its last "$").
    quint64 replyStartArrival() const { return m_replyStartArrival; }
    qint64 replyStartNs() const { return m_replyStartNs; }
    QChar replyStartLetter() const { return m_replyStartLetter; }
    // Whether received text holds the start of a frame not yet ended (a "$"
    // not yet cut, or text queued behind a running pass).
    bool hasUnfinishedFrame() const
    {
        return m_deferredSize > 0 || m_replyBuffer.contains(QLatin1Char('$'));
    }
    // Whether the last chunk ended with a CR whose LF is still on its way:
    // the unit ends its lines with CR LF (seen before), so the reply cut at
    // that CR is not yet off the line.
    bool awaitingLineFeed() const { return m_crEnded && m_sendsCrLf; }

    const QString& ReplyBuffer() const { return m_replyBuffer; }
    // Values of the last reply cut, for inspection.
    const QString& ReplyData() const { return m_replyData; }
    int FrameChecksum() const { return m_frameChecksum; }
    int ReceivedChecksum() const { return m_receivedChecksum; }

    // Backspaces and line endings of a chunk cleaned as the terminal and the
    // log get it. `eraseLast` tells whether a leading backspace asked to
    // erase the terminal's last character.
    static QString cleanChunk(const QString& chunk, bool* eraseLast = nullptr);

private:
    void runPass(const QString& chunk);
    void showInTerminal(const QString& chunk, bool eraseLast);
    // Cuts and handles the first complete reply (or drops a fragment);
    // false when ReplyBuffer holds none.
    bool cutReply();
    void boundReplyBuffer();
    void queueDeferred(const QString& chunk, qint64 atNs);

    TerminalText* m_terminal = nullptr;
    LogSink* m_log = nullptr;
    StatusPanel m_statusPanel;
    std::function<void(bool)> m_checksumObserver;
    QHash<QChar, ReplyHandler> m_handlers;
    QString m_replyBuffer;
    QString m_replyData;
    int m_frameChecksum = 0;
    int m_receivedChecksum = 0;
    bool m_passRunning = false;
    // Queued text was dropped: the buffer's unfinished reply has no tail.
    bool m_droppedBeforeDeferred = false;
    struct DeferredChunk {
        QString text;
        quint64 arrival = 0;
        qint64 atNs = 0;
    };
    // Where each stretch of ReplyBuffer came from: its length, chunk and
    // time, in order (the lengths add up to the buffer's).
    struct Span {
        qsizetype length = 0;
        quint64 arrival = 0;
        qint64 atNs = 0;
    };
    QList<Span> m_spans;
    void dropBufferFront(qsizetype count);
    void truncateBuffer(qsizetype size);
    const Span* spanAt(qsizetype position) const;
    bool m_crEnded = false;   // the last chunk ended with a CR
    bool m_sendsCrLf = false; // the unit was seen to end a line with CR LF
    quint64 m_replyStartArrival = 0;
    QChar m_replyStartLetter;
    qint64 m_replyStartNs = 0;
    qint64 m_passNs = 0;
    QList<DeferredChunk> m_deferred;
    quint64 m_arrivals = 0;
    quint64 m_passArrival = 0;
    qsizetype m_deferredSize = 0;
};
