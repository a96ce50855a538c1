#pragma once

#include <QChar>
#include <QHash>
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
// terminal, logged, and appended to ReplyBuffer, from which at most one
// reply per pass is cut, checked and handed to the handler of its letter.
class ReceivedTextPipeline {
public:
    using ReplyHandler = std::function<void(const QString& ReplyData)>;
    using StatusPanel = std::function<void(const QString& text)>;

    static constexpr int kTerminalLimit = 16000;
    static constexpr int kTerminalTrim = 4096;
    static constexpr int kReplyBufferLimit = 4096;
    // Received text queued while a pass waits in a message box: at most this
    // many characters, the newest kept.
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
    // terminal, the log and ReplyBuffer in order. The running pass and the
    // chunks queued behind it cut at most one reply between them, so one
    // request answered leads to one request sent; a further complete reply
    // waits in ReplyBuffer for the next receive event, as a second reply in
    // one chunk does.
    void ProcessReceivedText(const QString& chunk);

    // Whether a pass is running now (true inside a handler, and in the event
    // loop of a message box opened by a pass).
    bool passRunning() const { return m_passRunning; }
    // Characters queued behind the running pass.
    qsizetype deferredSize() const { return m_deferredSize; }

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
    void cutReply();
    void boundReplyBuffer();
    void queueDeferred(const QString& chunk);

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
    bool m_replyCut = false; // by the running pass or a chunk queued behind it
    QStringList m_deferred;
    qsizetype m_deferredSize = 0;
};
