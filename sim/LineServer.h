#pragma once

#include "FaultTriggers.h"
#include "LinePacer.h"
#include "Rfc2217.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QTimer;
class UnitModel;

// Where the unit listens instead of a pseudo-terminal: "tcp:PORT",
// "rfc2217:PORT", or with a host: "tcp:0.0.0.0:PORT", "rfc2217:[::]:PORT".
// Without a host only this computer's loopback addresses are served. PORT 0
// takes a free port.
struct ListenAddress {
    bool rfc2217 = false;
    QString host; // empty: loopback, IPv4 and IPv6
    quint16 port = 0;

    // Nothing, with `error` set, when `text` is not such an address.
    static std::optional<ListenAddress> parse(const QString& text, QString* error);
};

// Serves a UnitModel on a pseudo-terminal: what the far end writes to the
// device end goes to the model, and the model's writes go back at the pace
// of the line (see LinePacer), piece by piece when a fault trigger asks for
// pauses. A pseudo-terminal has no speed of its own; unpaced, the replies
// go out the moment a request is read. The server keeps its own handle on
// the device end, so the line stays up while no program has it open and a
// panel can open, close and reopen it.
//
// Or it serves the unit on TCP (listen()), one client at a time, as a
// serial device server does: raw bytes, or Telnet with RFC 2217's
// COM-PORT-OPTION, whose line settings then pace the replies (speed and
// character size) and are reported by lineReport(). A second client while
// one is connected is told "Port already in use" and closed.
class LineServer : public QObject {
    Q_OBJECT
public:
    explicit LineServer(UnitModel& model, const LineTiming& timing = {}, QObject* parent = nullptr);
    ~LineServer() override;

    // Makes the pseudo-terminal pair; false with `error` set when it cannot.
    bool open(QString* error);
    QString devicePath() const { return m_devicePath; }

    // Listens on TCP instead; false with `error` set when it cannot.
    bool listen(const ListenAddress& where, QString* error);
    // The address a panel opens: "tcp://127.0.0.1:4001", "rfc2217://[::1]:4002".
    QString address() const;
    // The line's settings as the client set them over RFC 2217: "ok
    // 9600,n,8,1 flow none dtr on clients 1 connected 1" (settings in the
    // serial control's form; clients: connections accepted so far).
    QString lineReport() const;
    // Ends the connected client's connection (the server restarting).
    void dropClient();

    // A symbolic link at `path` to the device end, removed by the destructor.
    // An existing symbolic link there is replaced; any other file is left
    // alone and reported.
    bool makeLink(const QString& path, QString* error);

    // Hands the line's waiting to its owner, which serves many lines from
    // one poll set and one timer (LineHub): the server then watches nothing
    // itself. The owner calls takeReceived() when controllerFd() is readable
    // and sendDue() once the time asked for through `wake` has come; `wake`
    // gets the microseconds from now, or -1 when nothing waits.
    using WakeRequest = std::function<void(qint64 inUs)>;
    void driveFromOutside(WakeRequest wake);
    int controllerFd() const { return m_controller; }
    // Takes what the far end wrote and answers it. False once the line has
    // failed: it is then watched no longer.
    bool takeReceived();
    void sendDue() { pump(); }

    // Queues writes to the line that start as soon as the line is free, each
    // after its own pause.
    void send(const TransmissionPlan& plan);
    bool idle() const { return m_pacer.isEmpty(); }

    // What the unit held, counted where it is true: for each request
    // received, how many of the far end's requests the unit had then (that
    // one included) whose answers were not yet on the line. "ok requests R
    // max M multi K last-multi-ms T held H": R requests so far, M the most
    // in flight at one request since the last report, K requests that came
    // while another was held, T milliseconds since the last of those (-1:
    // none), H held now.
    QString inFlightReport();
    // The quiet line between the end of an answer and the next request, for
    // requests that found the unit holding nothing, since the last report:
    // "ok n N p50 A p90 B p99 C max D" in milliseconds, then how many were
    // at most 10, 50, 100 and 1000 ms and how many longer: "le10 E le50 F
    // le100 G le1000 H more I".
    QString gapReport();

    // How the line hands the unit's bytes over: "ok mode usb pieces P
    // cr-ended C lf-with-frame F largest L": the pieces written so far, of
    // them those that ended with a CR and those that began with an LF and
    // held the start of another frame, and the most bytes of one piece (what
    // the adapter held at its fullest).
    QString handOverReport() const;
    // Hands the bytes over as a USB adapter does (LineTiming::usbHandOver),
    // or in pieces of each write.
    void setUsbHandOver(bool on);
    // The console's "handover [usb|line]": sets the mode when one is named,
    // and answers the report.
    QString handOverCommand(const QString& argument);

signals:
    // "<- " for bytes received, "-> " for bytes written, control characters
    // shown as \r, \n or \xNN.
    void traffic(const QString& direction, const QByteArray& bytes);

private:
    void onReadable();
    // Whether anyone listens to traffic(): with hundreds of lines in one
    // process, the texts made for nobody are a noticeable share of the work.
    bool tracing() const;
    void onBytes(const QByteArray& received);
    void onNewConnection();
    void onClientReadable();
    void onClientGone();
    void handleTelnet(const QList<Telnet::Decoder::Event>& events);
    void handleComPort(const QByteArray& data);
    void sendToClient(const QByteArray& wire);
    void updateTiming();
    // Writes to the line; bytes taken, 0 when it is full, -1 when it failed.
    qint64 writeLine(const QByteArray& bytes);
    // Queues `plan` unless too much already waits for a reader.
    bool admit(const TransmissionPlan& plan);
    void pump();
    // The next call of pump(), `us` from now; -1: none.
    void wakeIn(qint64 us);
    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }

    UnitModel& m_model;
    int m_controller = -1;
    int m_device = -1;
    QString m_devicePath;
    QString m_linkPath;
    QSocketNotifier* m_readNotifier = nullptr;
    QTimer* m_pauseTimer = nullptr;
    WakeRequest m_wake;
    QElapsedTimer m_clock;
    LinePacer m_pacer;
    LineTiming m_timing;

    // TCP.
    QList<QTcpServer*> m_servers;
    QPointer<QTcpSocket> m_client;
    ListenAddress m_listen;
    QHostAddress m_shownHost;
    int m_clients = 0;
    Telnet::Decoder m_telnet;
    Telnet::OptionMemory m_refusedOptions;
    // The line as RFC 2217 set it.
    struct ServedLine {
        quint32 speed = 9600;
        unsigned char dataBits = 8;
        unsigned char parity = Rfc2217::kParityNone;
        unsigned char stop = Rfc2217::kStopOne;
        unsigned char flow = Rfc2217::kFlowNone;
        bool dtr = false;
    };
    ServedLine m_line;

    void countRequests(int requests, int answers);
    void settleAnswers(qint64 now);
    void notePiece(const QByteArray& piece);
    qint64 m_pieces = 0;
    qint64 m_crEndedPieces = 0;
    qint64 m_lineFeedWithFrame = 0;
    qsizetype m_largestPiece = 0;
    int m_held = 0;
    qint64 m_requests = 0;
    int m_maxSinceReport = 0;
    qint64 m_multi = 0;
    qint64 m_lastMultiUs = -1;
    qint64 m_lastAnswerEndUs = -1;
    QList<qint64> m_gapsUs; // since the last report, at most kMaxGaps
};

// Bytes as a readable one-line text for the trace.
QString printableBytes(const QByteArray& bytes);
