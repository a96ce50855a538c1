#pragma once

#include "HttpServer.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class Gateway;
class UnitSession;

// The site's web view: a page of every unit, a page of one unit, their live
// updates and the commands, served with the metrics on one HttpServer.
//
// It reads the units' state where it is (each unit's Gateway and session,
// asked for on every request) and keeps only what nothing else keeps, each
// bounded: an hour of temperatures a unit (one every kHistorySpacingMs),
// its last kEventsKept events and its last kCommandsKept commands from the
// web with their outcome.
//
// Live updates are stateless: `/events` answers at once, in the format of
// Server-Sent Events, with every unit changed since the change number the
// client names (its Last-Event-ID header, or the query's `since`), the
// gateway's own state and `retry: 1000`, and closes. A client asks again a
// second later with the number it got. A unit changed ten times within
// that second is sent once, as it is now; a unit unchanged is not sent; no
// connection is held, so the server's connection and time bounds apply as
// to any request, and the gateway keeps nothing per client.
//
// Access: the page's own files (the same for every gateway, no data of
// any unit) are open, so that a browser can load them and ask for the
// token. Data and commands need the token when a token is set: the
// Authorization header "Bearer TOKEN", compared in constant time. Without
// a token, data is shown only to peers on the loopback interface, and no
// command is taken from anyone. Answers carry a strict Content-Security-
// Policy and set no cookie.
class WebView : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kHistorySpanMs = 60 * 60 * 1000;
    static constexpr qint64 kHistorySpacingMs = 10 * 1000;
    static constexpr int kHistoryPoints = int(kHistorySpanMs / kHistorySpacingMs);
    static constexpr int kEventsKept = 30;
    static constexpr int kCommandsKept = 16;
    static constexpr int kMaxCommandBody = 4096;
    // A unit whose last reply is this old is behind: its reply's age is
    // sent with every site answer.
    static constexpr qint64 kBehindMs = 1000;
    static constexpr const char* kSecurityPolicy =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
        "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'";

    struct UnitRef {
        Gateway* gateway = nullptr;
        UnitSession* session = nullptr;
    };
    struct GatewayState {
        bool brokerConnected = false;
        bool journalOnDisk = false;
        QString journalError;
        qint64 eventsHeld = 0;
        qint64 eventsDropped = 0;
    };
    using Units = std::function<QList<UnitRef>()>;
    using State = std::function<GatewayState()>;
    using Metrics = std::function<QByteArray()>;

    WebView(QString token, Units units, State state, Metrics metrics, QObject* parent = nullptr);
    ~WebView() override;

    bool listen(const QString& host, int port, QString* error);
    int port() const;

    // Follows a unit from its start: its temperatures, events and the
    // outcome of its commands. A unit's state goes when its Gateway does.
    void follow(Gateway& gateway, UnitSession& session);

    // The answer to a request (the routes' handler; public for the tests).
    HttpServer::Response answer(const HttpServer::Request& request);

    // Whether two secrets are equal, in a time that does not depend on
    // where they differ (both are hashed first, so nor on their lengths).
    static bool sameSecret(const QByteArray& a, const QByteArray& b);

private:
    struct Point {
        qint64 ms; // since the epoch
        qint32 tenths;
    };
    struct CommandEntry {
        int id = 0;
        QString time;
        QString name;
        QString value;
        QString state; // "waiting", "sent", "answered", "refused"
        QString detail;
    };
    struct Track {
        QString name;
        quint64 summaryChanged = 0;
        quint64 detailChanged = 0;
        quint64 historyChanged = 0;
        quint64 eventsChanged = 0;
        QByteArray summarySignature;
        bool online = false;
        QDateTime onlineSince;
        std::deque<Point> history;
        std::deque<QJsonObject> events; // as handed to the journal, with its "kind"
        std::deque<CommandEntry> commands;
        // Status replies handled, and how many there were when a command's
        // request went out (with the turn of the one being handled, so the
        // one after it shows the unit's answer).
        qint64 statuses = 0;
        qint64 sentAt = -1;
    };

    Track& track(const QString& name);
    void changed(Track& track, bool summary);
    void onStatus(Track& track, UnitRef unit);
    QJsonObject summary(const Track* track, UnitRef unit) const;
    QJsonObject detail(const Track* track, UnitRef unit, bool history, bool events) const;
    QJsonObject gatewayJson() const;
    HttpServer::Response events(const HttpServer::Request& request);
    HttpServer::Response command(const HttpServer::Request& request);
    HttpServer::Response file(const QString& resource, const QByteArray& type) const;
    // 0 when the request may read the data; else the status of its refusal.
    int refusal(const HttpServer::Request& request, bool acts) const;
    HttpServer::Response refused(int status) const;
    HttpServer::Response json(int status, const QJsonObject& object) const;

    QByteArray m_token;
    Units m_units;
    State m_state;
    Metrics m_metrics;
    std::unique_ptr<HttpServer> m_server;
    QString m_epoch;
    quint64 m_seq = 0;
    quint64 m_setChanged = 0; // the set of units last changed
    int m_nextCommand = 1;
    QHash<QString, Track> m_tracks;
};
