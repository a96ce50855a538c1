#pragma once

#include "NetworkAddress.h"
#include "NetworkFailure.h"
#include "Rfc2217.h"
#include "UnitLine.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

class QEventLoop;
class QTcpSocket;

// A line to a serial device server over TCP: raw bytes (tcp://), or Telnet
// with RFC 2217's COM-PORT-OPTION (rfc2217://), which carries the line
// settings, flow control and DTR to the server and checks its answers.
//
// Opening connects, then (RFC 2217) agrees the option and waits for the
// server's answer to each setting, or (raw) waits a moment in case the
// server closes at once, as a server does when another client holds the
// port. Every step is bounded in time. A server that closes at once is
// tried a few more times within a second before the opening fails: a
// device server releases its port a moment after the last client left.
//
// An open connection counts as lost when the server closes or resets it,
// when the system gives it up (keepalive), or when nothing has come from
// the server for a while after something was sent: over RFC 2217 the
// server is asked for the line speed after two seconds of silence, so a
// silent unit behind a live server is told apart; over raw TCP it is not,
// so each such loss with nothing received doubles the silence allowed the
// next time (up to kMaxSilenceLimitMs).
class TcpLine : public UnitLine {
    Q_OBJECT
public:
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 3000;
    static constexpr int kSettleMs = 150;
    // A server that closes at once while the line opens may still be
    // releasing the port from the connection before (ser2net takes a
    // fraction of a second): tried this many more times, this far apart.
    static constexpr int kBusyRetries = 4;
    static constexpr int kBusyRetryMs = 250;
    static constexpr int kProbeAfterMs = 2000;
    static constexpr int kSilenceLimitMs = 5000;
    static constexpr int kMaxSilenceLimitMs = 320000;
    static constexpr int kLivenessTickMs = 250;
    // Bytes held for a server that takes nothing more, at most.
    static constexpr qint64 kMaxQueuedBytes = 1 << 20;

    TcpLine(const NetworkAddress& address, qint64 readBufferSize, QObject* parent = nullptr);
    ~TcpLine() override;

    QString name() const override { return m_address.text(); }
    const NetworkAddress& address() const { return m_address; }

    void open(const LineSettings& settings, int handshaking, bool dtr) override;
    void beginOpen(const LineSettings& settings, int handshaking, bool dtr) override;
    void close() override;
    bool isOpen() const override { return m_state == State::Open; }
    bool isOpening() const override { return m_state != State::Open && m_state != State::Closed; }

    void write(const QByteArray& bytes) override;
    qint64 bytesToWrite() const override;
    qint64 bytesAvailable() const override { return m_data.size(); }
    QByteArray read(qint64 maxSize) override;

    void applySettings(const LineSettings& settings) override;
    void applyHandshaking(int handshaking) override;
    void setDtr(bool on) override;
    ModemLines modemLines() const override;

    // Opening only checks that the server is there (and agrees RFC 2217);
    // no settings are sent.
    void setCheckOnly(bool checkOnly) { m_checkOnly = checkOnly; }
    // Shorter bounds for tests; 0 keeps a bound as it is.
    void setTimeouts(int connectMs, int answerMs, int silenceMs);

    // Why the last opening failed, or why the line was lost.
    NetworkFailure::Finding lastFailure() const { return m_failure; }
    // The silence allowed before the connection counts as lost, now.
    int silenceLimitMs() const { return m_silenceLimitMs; }
    // Telnet bytes dropped as garbage (sub-negotiations past their bound).
    qint64 telnetDiscarded() const { return m_decoder.discarded(); }

private:
    enum class State { Closed, Pausing, Connecting, Negotiating, Settling, Open };
    struct Expected {
        unsigned char command = 0;
        QByteArray value;
        QString what;  // "speed", "parity", ...
        QString asked; // the value asked, as the operator writes it
    };

    void startConnect();
    void resetConnection();
    void onConnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onReadable();
    void pump();
    void signalReadyRead();
    void schedulePump();
    void handleEvents(const QList<Telnet::Decoder::Event>& events);
    void handleOption(unsigned char verb, unsigned char option);
    void handleComPort(const QByteArray& data);
    void sendOption(unsigned char verb, unsigned char option);
    void sendSettings(const LineSettings& settings, bool withFlow, int handshaking);
    void sendDtr(bool on);
    void sendRaw(const QByteArray& bytes);
    void checkProgress();
    void phaseTimeout();
    void reachOpen();
    void fail(NetworkFailure::Reason reason, const QString& detail = {}, int seconds = 0);
    void checkLiveness();
    void dropSocket();
    void waitUntilSettled();
    void wake();
    QString answerText(const Expected& expected, const QByteArray& value) const;
    bool isRfc2217() const { return m_address.isRfc2217(); }

    NetworkAddress m_address;
    qint64 m_readBufferSize = 0;
    QPointer<QTcpSocket> m_socket;
    State m_state = State::Closed;
    QTimer m_phaseTimer;
    QTimer m_liveness;
    QEventLoop* m_waitLoop = nullptr;
    bool m_signalling = false;    // readyRead is being handled
    bool m_pumpScheduled = false; // a pump() waits in the event queue
    bool m_wokenByLine = false;

    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_answerTimeoutMs = kAnswerTimeoutMs;
    int m_baseSilenceMs = kSilenceLimitMs;
    int m_silenceLimitMs = kSilenceLimitMs;
    bool m_checkOnly = false;

    int m_busyRetriesLeft = 0;

    LineSettings m_settings;
    int m_handshaking = 0;
    bool m_dtr = false;

    // Telnet.
    Telnet::Decoder m_decoder;
    Telnet::OptionMemory m_refused;
    QByteArray m_undecoded; // taken from the socket, not yet decoded (data full)
    bool m_telnetSeen = false;
    bool m_comPortAgreed = false;
    bool m_serverBinary = false; // the server sends binary: no CR NUL
    bool m_clientBinary = false; // the server takes binary: no CR NUL from us
    QList<Expected> m_expected;
    QString m_settingProblem;
    bool m_settingsSent = false;   // opening: the settings went out
    bool m_answersOverdue = false; // open: the settings' answers are late
    bool m_settingsWait = false;   // open: a change of settings waits for answers
    int m_probesOutstanding = 0;
    unsigned char m_modemState = 0;

    QByteArray m_data;        // received bytes for the reader
    QByteArray m_serverWords; // data received while opening, for the failure's words
    NetworkFailure::Finding m_failure;
    QElapsedTimer m_sinceReceive;    // anything from the server
    QElapsedTimer m_unansweredSince; // the first write after the last receipt
    bool m_receivedOnConnection = false;
};
