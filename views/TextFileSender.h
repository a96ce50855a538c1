#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QTimer>

#include <functional>

class QWidget;
class SerialControl;
class TerminalText;
class UnitSession;
class UserPrompts;

// "&Transmit Text File...": sends a text file to the unit the way keys typed
// in the terminal go, while the request cycle goes on.
//
// The file is read whole (at most kMaxFileBytes) as UTF-8 when it is valid
// UTF-8 (a leading byte order mark dropped), else in the line's code page.
// It is text when it holds no control character other than TAB, LF, FF, CR
// and ESC (so no NUL byte), no DEL and, read in the code page, no byte the
// code page leaves undefined. Each line end (CR LF, LF or CR) goes out as
// one CR; a character beyond the 16-bit range as one "?", and one the code
// page lacks as "?" too, as for a typed key.
//
// Sending runs from a timer: at each tick, while the port takes more (at
// most kQueueLimit bytes still waiting to go out, Qt's buffer and the
// driver's queue together), the next line with its CR goes in one write, a
// line longer than kPieceLimit in pieces of that size. The file also never
// gets ahead of kLineSharePercent of what the line can carry at the port's
// speed since the start (plus one piece): a driver may not count the bytes
// in a USB adapter's own buffer, and a pseudo-terminal has no speed at all,
// while the line must keep room for the requests. The status polls and
// other requests go out between those writes, each frame whole. With local
// echo on, what was sent is also shown at the end of the terminal's text,
// as received text is; it never goes into the log.
class TextFileSender : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxFileBytes = 1024 * 1024;
    static constexpr int kTickMs = 10;
    static constexpr int kPieceLimit = 256;
    static constexpr int kQueueLimit = 64;
    // A transmission over sooner than this shows no progress dialog.
    static constexpr int kShowProgressAfterMs = 400;
    static constexpr int kLineSharePercent = 80;

    // Characters a second the line carries with the given settings text
    // ("9600,n,8,1": start bit, data bits, parity bit, stop bits); 0 when
    // the text says no speed.
    static qint64 charactersPerSecond(const QString& settings);

    enum class Outcome { Completed, Cancelled, PortClosed, PortLost, WriteRefused };
    Q_ENUM(Outcome)

    // A file read for sending: its characters as they go to the line (one
    // byte each, line ends as CR), or why it is refused.
    struct FileText {
        enum class Refusal { None, Unreadable, TooLarge, NotText, Empty };
        Refusal refusal = Refusal::None;
        QString text;
        QString reason; // the system's words, for an unreadable file
    };
    static FileText readTextFile(const QString& path);

    // `terminal` gets the echo; `dialogParent` is the main window, whose
    // font the progress dialog takes.
    TextFileSender(UnitSession& session, TerminalText* terminal, const bool& localEcho,
                   UserPrompts& prompts, QWidget* dialogParent);
    ~TextFileSender() override;

    // Asks for the file to send; tests put their own answer here.
    using FileChooser = std::function<QString()>;
    void setFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
    // Milliseconds since a transmission began; tests step it.
    using ElapsedClock = std::function<qint64()>;
    void setElapsedClock(ElapsedClock clock) { m_elapsed = std::move(clock); }

    // The menu command: while a file is being sent its dialog comes to the
    // front; otherwise a file is chosen and sent.
    void transmitTextFile();
    // Reads and checks the file and starts sending it; false, with the
    // operator told why, when it is refused.
    bool start(const QString& path);
    // Stops sending; what was handed to the port still goes out.
    void cancel();

    bool isSending() const { return m_timer.isActive(); }
    qsizetype sentCount() const { return m_sent; }
    qsizetype totalCount() const { return m_text.size(); }
    QProgressDialog* progressDialog() const { return m_dialog; }

signals:
    void finished(TextFileSender::Outcome outcome);

protected:
    // Closing the main window stops a transmission first, so that the
    // shutdown's wait for the output to drain is not fed more of the file.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sendNextPiece();
    bool lineHasRoomFor(qsizetype length) const;
    void showEcho(const QString& piece);
    void updateProgress();
    void end(Outcome outcome, const QString& refusal = QString());
    QString chooseWithDialog();
    QString refusalText(const FileText& file, const QString& path) const;

    UnitSession& m_session;
    SerialControl& m_comm;
    TerminalText* m_terminal;
    const bool& m_localEcho;
    UserPrompts& m_prompts;
    QPointer<QWidget> m_dialogParent;
    FileChooser m_chooseFile;
    QString m_lastFolder;

    ElapsedClock m_elapsed;
    QElapsedTimer m_started;
    qint64 m_charactersPerSecond = 0;
    QTimer m_timer;
    QString m_path;
    QString m_text;
    qsizetype m_sent = 0;
    QPointer<QProgressDialog> m_dialog;
};
