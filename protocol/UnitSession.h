#pragma once

#include "AlarmRecords.h"
#include "DeviceState.h"
#include "PanelFields.h"
#include "StatusDecoding.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QLocale>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class PanelReplies;
class PortConnection;
class ProtocolCore;
class RequestScheduler;
class SerialControl;

// What one status reply said, decoded: the numbers for machines (the unit's
// own units: tenths of a degree, seconds, hundredths of a second, raw
// counts) beside the texts the panel shows.
struct UnitStatus {
    QDateTime received;      // the computer's local time when it was handled
    bool checksumOk = false; // its checksum digits matched
    qint32 temperature = 0;
    qint32 lowerThreshold = 0;
    qint32 upperThreshold = 0;
    qint32 overheatDelay = 0;
    qint32 rotationPeriod = 0;
    qint32 rotationCounter = 0;
    qint32 flashCount = 0; // the unit's count: twice the flashes shown
    qint32 flashPause = 0;
    qint32 statusBits = 0;
    qint32 lastRecordIndex = 0;
    qint32 recordCount = 0;
    QString unitClock; // the unit's clock text, as it came
    PanelTexts texts;  // Text1 to Text12 as shown

    StatusFlags flags() const { return decodeStatusBits(statusBits); }
};

// One unit's session: the serial control's events, the protocol core with
// its request turn and watchdog, the device state, the status and record
// handlers, the alarm record table and the connect time. It reports what
// happened; the window, the views and the gateway listen. No widgets here:
// the panel's fields and the status bar are reached through sinks.
class UnitSession : public QObject {
    Q_OBJECT
public:
    // Writes a status bar panel ("Settings", "Status", "ConnectTime").
    using StatusBarSink = std::function<void(const QString& key, const QString& text)>;

    explicit UnitSession(SerialControl& comm, QObject* parent = nullptr);
    ~UnitSession() override;

    SerialControl& comm() { return m_comm; }
    DeviceState& state() { return m_state; }
    ProtocolCore& core() { return *m_core; }
    RequestScheduler& scheduler();
    PortConnection& connection() { return *m_connection; }
    AlarmRecords& records() { return m_records; }
    QString& PendingRequest();

    // Where Text1 to Text12 are written; none by default.
    void setPanelFields(PanelFields* fields) { m_fields = fields; }
    void setStatusBar(StatusBarSink sink) { m_statusBar = std::move(sink); }
    void setClock(ClockSource clock);
    void setLocale(const QLocale& locale);

    // The request turn begins: the next status reply reloads the record
    // table, the status poll is next, and the watchdog runs (its first tick,
    // two seconds on, polls).
    void startPolling();

    // A port whose device went away is tried again at each watchdog tick
    // until it opens or this is called (the operator's command decides).
    void forgetLostPort() { m_portLost = false; }
    // A port that could not be opened is tried at each watchdog tick too,
    // as one whose device went away, for a front end with nobody to choose
    // another device (the gateway started before its adapter is plugged in).
    void retryPortAtEachTick() { m_portLost = true; }
    bool portLost() const { return m_portLost; }

    // For a front end that is not bound by the panel's screen order (the
    // gateway): while the record table reloads, a status poll is put
    // between two record reads once `intervalMs` have passed since the last
    // status reply, and the reads go on with the same record after it. 0,
    // the default, keeps the specified cycle: every record, then the status.
    // Both front ends poll the status at least once a second during loads.
    void setStatusPollsDuringRecordLoads(int intervalMs) { m_statusDuringLoadMs = intervalMs; }
    // For a front end whose one thread serves other lines as well (the
    // gateway's units of a site): the line's bytes are taken at most at
    // `bytesPerSecond`, in bursts of at most `burstBytes`; beyond that pace
    // they wait (in the driver, and for a pseudo-terminal or a network line
    // at their sender) and are taken when the pace allows, so that a line
    // that floods cannot take the thread from the others. A unit on a
    // serial line never comes near a bound above its line's speed. 0, the
    // default, takes them as they come.
    void setReceiveLimit(qint64 bytesPerSecond, qint64 burstBytes);
    static constexpr int kStatusPollDuringLoadMs = 1000;
    // Tries of a record the unit leaves unanswered before it is given up.
    static constexpr int kRecordTries = 3;

    // Whether the last word on the link was a reply with a good checksum
    // (true) or the watchdog's silence (false).
    bool isOnline() const { return m_online; }
    // Whether a reload of the record table is under way.
    bool isLoadingRecords() const { return m_loading; }

    // Replies cut from the line since the session was made, and of them
    // those whose checksum did not match.
    qint64 repliesReceived() const { return m_repliesReceived; }
    qint64 repliesWithBadChecksum() const { return m_badChecksums; }
    // Milliseconds since the last reply was cut from the line; -1 before
    // the first.
    qint64 msSinceLastReply() const { return m_sinceReply.isValid() ? m_sinceReply.elapsed() : -1; }

signals:
    // After each status reply has been handled and the next request sent.
    void statusReceived(const UnitStatus& status);
    // The record table was set up afresh for `recordCount` records.
    void recordsSetUp(int recordCount);
    // Record row `row` was written.
    void recordRead(int row);
    // The record table holds what the unit holds: every record of a load
    // has been read, or a set-up found no records.
    void recordsReloaded();
    // A load the watchdog cut short goes on at record `fromRow` (the
    // unit's records did not change meanwhile); no new set-up.
    void recordLoadResumed(int fromRow);
    // A reload under way: `read` of `total` records are in.
    void recordLoadProgress(int read, int total);
    // The reload ended: completed (every row arrived), or cut short (a
    // command took the turn, the watchdog found the line silent, a reply
    // never came); a load cut short is read again from the next status reply.
    void recordLoadEnded(bool completed);
    // A good reply (online) or the watchdog's silence (offline).
    void onlineChanged(bool online);
    // The device went away under the open port, or came back.
    void portLostChanged(bool lost);

private:
    void wire();
    void handleStatusReply();
    void setOnline(bool online);
    void followRecordLoad();
    void pollStatusBetweenRecords();
    void resumeRecordLoad();
    // Rows 1..total written since the table was last set up.
    int recordsInLoad(int total) const;
    // The first row of 1..total neither read nor given up; 0 when none.
    int firstRowToRead(int total) const;
    void noteCutLoad();
    void resumeCutLoad();
    void onComm();
    void takeReceived();
    void onPortLost();
    void reopenLostPort();
    void onPortBack();
    void writeStatusBar(const QString& key, const QString& text);

    // Forwards the handlers' panel writes to the window, when there is one.
    class FieldForwarder : public PanelFields {
    public:
        explicit FieldForwarder(UnitSession& session) : m_session(session) {}
        void setFieldText(int number, const QString& text) override;

    private:
        UnitSession& m_session;
    };

    SerialControl& m_comm;
    DeviceState m_state;
    AlarmRecords m_records;
    FieldForwarder m_forwarder{*this};
    std::unique_ptr<ProtocolCore> m_core;
    std::unique_ptr<PanelReplies> m_replies;
    std::unique_ptr<PortConnection> m_connection;
    PanelFields* m_fields = nullptr;
    StatusBarSink m_statusBar;
    ClockSource m_clock = systemClock();
    bool m_portLost = false;
    bool m_online = false;
    bool m_loading = false;
    bool m_lastChecksumOk = false;
    // The receive limit: bytes a second, the burst, what may be taken now
    // (negative: owed), since when, and the receive put off until then.
    qint64 m_receiveLimit = 0;
    qint64 m_receiveBurst = 0;
    qint64 m_receiveAllowance = 0;
    QElapsedTimer m_sinceAllowance;
    QTimer m_receiveLater;
    qint64 m_repliesReceived = 0;
    qint64 m_badChecksums = 0;
    QElapsedTimer m_sinceReply;
    int m_loadTotal = 0;
    int m_progressShown = -1; // the rows read last reported
    // Status polls between record reads (off: 0), and whether the reads go
    // on after the status reply that is due.
    int m_statusDuringLoadMs = 0;
    QElapsedTimer m_sinceStatusReply;
    // The time of one record (from one record reply to the next) and of a
    // status poll between two (from the record reply it follows to its own
    // reply), last measured, in ms.
    QElapsedTimer m_sinceRecordReply;
    bool m_recordFollowsRecord = false;
    qint64 m_recordCycleMs = 0;
    qint64 m_statusTurnMs = 0;
    bool m_recordsResume = false;
    QSet<int> m_loadRows; // rows written since the last set-up
    // A load the watchdog cut short: the records it was reading, the tries
    // of each row the unit left unanswered, and the rows given up.
    struct CutLoad {
        int newest = 0;
        int count = 0;
        QHash<int, int> tries;
        QSet<int> givenUp;
    };
    std::optional<CutLoad> m_cutLoad;
    // A record row read and not yet confirmed by the quiet line after it.
    struct HeldRow {
        int row = 0;
        DecodedRecord record;
        bool newest = false;
    };
    std::optional<HeldRow> m_heldRow;
    void settleHeldRow(bool clean);
    // The record reply just handled failed its checksum: its record is
    // asked for again (a few times, then given up).
    void rereadGarbledRow();
    int m_garbledRow = 0;
    QHash<int, int> m_garbledTries; // bad replies of each row since the last set-up
    bool m_resumeCutLoad = false;
};
