/*
 * Turns the command line, the config file, a site's unit files and the environment into checked
 * gateway settings, or into a message ready to print. Each source is wrapped as a lookup by
 * setting name; lookups are chained in order of precedence, and the parsing functions read the
 * chain without knowing which source answered, while the origin travels with the value for the
 * messages. A config with unit sections or a units folder is a site: its shared settings are
 * parsed first, then the units are added one by one, and last the free Modbus ids are given out.
 * Otherwise the same parsing functions fill one unit, which is then wrapped as a site of one.
 * Parsing stops at the first problem, and that problem's text becomes the result.
 */
#include "GatewayConfig.h"

#include "NetworkAddress.h"
#include "SerialControl.h"
#include "SerialDevices.h"
#include "TlsFiles.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#ifndef TUM_VERSION
// Used when the build defines no version; --version then prints the program's name followed by
// "unknown".
#define TUM_VERSION "unknown"
#endif
// Where the documentation is installed (the build sets it from the install
// prefix).
#ifndef TUM_DOC_DIR
#define TUM_DOC_DIR "/usr/share/doc/tavrel-unit-monitor"
#endif

namespace {

// The fixed name, used when the first argument yields no program name and as the start of a single
// unit's default client id. The client id takes it from here rather than from the first argument,
// so renaming or linking the binary does not change how the broker knows the gateway.
constexpr const char* kProgram = "tavrel-unit-gateway";
// Also the bound for a gateway's name, which goes through the same check. It counts UTF-16 units,
// which equal bytes here because isValidUnitName lets ASCII characters through and no others.
constexpr int kMaxUnitName = 64;
// In seconds, as the setting is written; the value is kept in milliseconds, so the longest
// interval becomes 3,600,000.
constexpr int kMaxStatusIntervalS = 3600;
// Bounds the read in readSecretFile, so a path that names a large file without line ends by
// mistake does not pull that whole file into memory.
constexpr qint64 kMaxSecretBytes = 4096;
// One day in seconds. As milliseconds it is 86,400,000, well inside an int; parseIntervalMs
// returns an int, so a bound above about 2,147,483 seconds would overflow it.
constexpr int kMaxHistoryIntervalS = 86400;
// The journal's bound: from 64 KB to 16 GB.
constexpr qint64 kMinJournalBytes = 64LL * 1024;
// The LL on the first factor makes the whole product 64-bit. The result, 17,179,869,184, does not
// fit a 32-bit int, so without the suffix the multiplication would overflow before it is stored.
constexpr qint64 kMaxJournalBytes = 16LL * 1024 * 1024 * 1024;
// A discovery prefix beyond this would make topics no broker takes.
constexpr int kMaxDiscoveryPrefixBytes = 256;
// A value from outside shown in a message: at most this many characters.
constexpr int kMaxShownValue = 80;

// Settings that the config file and the command line share, by name.
const char* const kValueSettings[] = {
    "device",           "serial-settings", "handshaking",     "mqtt",      "unit",
    "username",         "password-file",   "ca-file",         "cert-file", "key-file",
    "client-id",        "keepalive",       "status-interval", "state-dir", "journal-size",
    "history-interval", "metrics",         "modbus",          "http",      "http-token-file",
};
// Only in the config file.
const char* const kFileOnlySettings[] = {"password", "allow-commands", "discovery",
                                         "modbus-unit-id"};
// Only in a site's config file, above its sections.
const char* const kSiteSettings[] = {"name", "units-dir"};
// A unit's own: in its section of a site's config, its file in the units
// folder, or a config of one unit.
const char* const kUnitSettings[] = {
    "device",          "serial-settings",  "handshaking", "allow-commands",
    "status-interval", "history-interval", "discovery",   "modbus-unit-id",
};
// One broker connection, one journal, one metrics endpoint: shared by
// every unit of a site.
const char* const kSharedSettings[] = {
    "mqtt",         "username", "password",  "password-file", "ca-file",
    "cert-file",    "key-file", "client-id", "keepalive",     "state-dir",
    "journal-size", "metrics",  "modbus",    "http",          "http-token-file",
};
// Stands for "the port alone" in `metrics`.
constexpr const char* kMetricsDefaultHost = "127.0.0.1";

// The three texts are filled in by one call of arg, which replaces the markers in a single pass: a
// program name that happens to contain "%2" is shown as it is and not replaced in turn. A percent
// sign followed by a digit in the help text itself would be taken as a marker.
QString helpText(const QString& program)
{
    return QStringLiteral(
               "Usage: %1 --device PATH --mqtt URL --unit NAME [options]\n"
               "       %1 --config FILE [options]\n"
               "\n"
               "Polls one air-conditioner control unit on a serial line, as the panel does,\n"
               "and publishes it to an MQTT broker under tavrel/NAME/.\n"
               "\n"
               "The unit:\n"
               "  --device PATH            The unit's serial device (/dev/ttyUSB0, a\n"
               "                           /dev/serial/by-id/ name, a pseudo-terminal), or\n"
               "                           a serial device server: tcp://HOST:PORT (raw)\n"
               "                           or rfc2217://HOST:PORT.\n"
               "  --serial-settings TEXT   Speed, parity, data bits, stop bits\n"
               "                           (default 9600,n,8,1).\n"
               "  --handshaking N          Flow control: 0 none, 1 XON/XOFF, 2 RTS/CTS,\n"
               "                           3 both (default 0).\n"
               "  --unit NAME              The unit's name in the topics: letters, digits,\n"
               "                           '-' and '_', at most 64.\n"
               "\n"
               "The broker:\n"
               "  --mqtt URL               mqtt://HOST[:PORT] (default port 1883) or\n"
               "                           mqtts://HOST[:PORT] for TLS (default port 8883).\n"
               "  --username NAME          User name at the broker.\n"
               "  --password-file FILE     The password: the first line of FILE, which\n"
               "                           others must not be able to read. Or set it in\n"
               "                           the config file, or in %2.\n"
               "  --ca-file FILE           Certificate authority for TLS (default: the\n"
               "                           system's, /etc/ssl/certs).\n"
               "  --cert-file FILE         Client certificate for TLS, with --key-file.\n"
               "  --key-file FILE          Its private key (without a pass phrase).\n"
               "  --client-id ID           MQTT client id (default tavrel-unit-gateway-NAME).\n"
               "  --keepalive SECONDS      Keepalive interval, 5 to 65535 (default 30).\n"
               "\n"
               "What is published and taken:\n"
               "  --status-interval SECONDS  At most one status per this many seconds\n"
               "                           (default 1; 0: after every status reply).\n"
               "  --allow-commands         Take commands on tavrel/NAME/set/... (off by\n"
               "                           default: they are not even subscribed).\n"
               "  --discovery[=PREFIX]     Publish Home Assistant discovery messages under\n"
               "                           PREFIX (default homeassistant).\n"
               "\n"
               "What is kept until the broker has it:\n"
               "  --state-dir FOLDER       The journal's folder (default: the service's\n"
               "                           StateDirectory, else ~/.local/state/\n"
               "                           tavrel-unit-gateway/NAME).\n"
               "  --journal-size SIZE      The journal's bound, e.g. 64M (the default),\n"
               "                           512K, 1G; past it the oldest entries go.\n"
               "  --history-interval SECONDS  While the broker is away, one status per\n"
               "                           this many seconds is kept for tavrel/NAME/history\n"
               "                           (default 60; 0: none).\n"
               "\n"
               "  --metrics [HOST:]PORT    Serve Prometheus metrics on http://HOST:PORT/metrics\n"
               "                           (off by default; HOST 127.0.0.1 when left out).\n"
               "  --http [HOST:]PORT       Serve the web view of the units on http://HOST:PORT/\n"
               "                           and the metrics on /metrics (off by default;\n"
               "                           HOST 127.0.0.1 when left out).\n"
               "  --http-token-file FILE   The web view's bearer token: the first line of\n"
               "                           FILE, which others must not be able to read.\n"
               "                           Asked of every web request; commands need it.\n"
               "  --modbus [HOST:]PORT     Serve every unit over Modbus TCP on HOST:PORT, one\n"
               "                           Modbus unit id each ('modbus-unit-id = N' in the\n"
               "                           config; off by default, HOST 127.0.0.1 when left\n"
               "                           out). The register map: docs/modbus.md.\n"
               "\n"
               "  --config FILE            Read settings from FILE: lines 'name = value'\n"
               "                           with the option names above (and 'password',\n"
               "                           'allow-commands = true', 'discovery = true' or a\n"
               "                           prefix); options on the command line win.\n"
               "                           A site: '[unit NAME]' sections, each with one\n"
               "                           unit's settings, and/or 'units-dir = FOLDER' (one\n"
               "                           unit per FOLDER/NAME.conf); the settings above the\n"
               "                           sections are shared ('name = GATEWAY' names\n"
               "                           tavrel/gateway/GATEWAY/online). SIGHUP rereads it.\n"
               "  -h, --help               Show this help and exit.\n"
               "  -v, --version            Show the version and exit.\n"
               "\n"
               "Logs go to standard error, one line per change of state. Topics,\n"
               "payloads, commands, the config file and the service:\n"
               "%3/docs/mqtt.md (and man tavrel-unit-gateway).\n")
        .arg(program, QLatin1String(GatewayConfig::kPasswordVariable), QLatin1String(TUM_DOC_DIR));
}

// Control characters from outside (an escape sequence, a NUL that would cut
// the line) shown as \xNN.
QString escaped(const QString& text)
{
    // Covers the control characters below 0x20, DEL and the range 0x80 to 0x9f: an escape
    // character comes out as \x1b and a line feed as \x0a, so a value cannot start a line of its
    // own in the log. The backslash is not escaped, which means that text already escaped passes
    // through a second time unchanged; failure relies on that.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// A value from outside, fit for a message: escaped and cut short.
QString shownValue(const QString& value)
{
    // The limit counts the characters of the original value, not of the escaped text: 80 control
    // characters are still shown in full and take 320 characters on the screen.
    if (value.size() <= kMaxShownValue)
        return escaped(value);
    // The cut is made before escaping, so it cannot split a \xNN in the middle. A value of 100
    // letters is shown as its first 80, followed by "... (100 characters)".
    return escaped(value.left(kMaxShownValue)) +
           QStringLiteral("... (%1 characters)").arg(value.size());
}

// The single way to an Error result. The message is escaped here as a whole, so paths and names
// that callers put in without shownValue are covered too; the line feed is part of the format
// string and therefore survives.
GatewayCommandLine failure(const QString& program, const QString& message, bool pointToHelp)
{
    GatewayCommandLine result;
    result.action = GatewayCommandLine::Action::Error;
    result.text = QStringLiteral("%1: %2\n").arg(escaped(program), escaped(message));
    if (pointToHelp)
        result.text += QStringLiteral("Try '%1 --help' for the options.\n").arg(program);
    return result;
}

// A setting's text after trimming and removal of quotes, with its line counted from 1. The line
// goes into messages and also decides which of several differing shared settings in a unit's file
// is reported first.
struct FileValue {
    QString value;
    int line = 0;
};
using FileValues = QMap<QString, FileValue>;

// One section of a site's config. The line is that of the header, which serves as the unit's
// origin in messages about a name used twice or a missing device.
struct UnitSection {
    QString name;
    int line = 0;
    FileValues values;
};

// One config file as read: the settings outside any section, and each
// [unit NAME] section with its own.
struct ConfigText {
    // Kept as the user gave it, for messages and as the base for relative file names in givenPath.
    // It stays empty when no config file was named, which missingSetting takes as the sign to
    // suggest a command line option.
    QString path;
    // In a unit's own file the settings land here as well, since sections are refused there.
    FileValues top;
    QList<UnitSection> sections;
};

// The array's length is deduced from its type, so the lists need no end marker. The comparison is
// exact, including case: "Device" is not "device".
template <std::size_t N> bool listed(const char* const (&names)[N], const QString& name)
{
    for (const char* n : names) {
        if (name == QLatin1String(n))
            return true;
    }
    return false;
}

// The lists of a unit's own and of the shared settings are not searched, because their names all
// stand in one of these three lists too. A new setting has to be added to one of the three, or
// readConfigFile refuses it as unknown even if it is in the other two.
bool knownSetting(const QString& name)
{
    return listed(kValueSettings, name) || listed(kFileOnlySettings, name) ||
           listed(kSiteSettings, name);
}

// The wording that goes with isValidUnitName, shared by the refusals of unit and gateway names.
// The two must change together, or messages would state a rule that the check does not follow.
QString unitNameRule()
{
    return QStringLiteral("1 to %1 letters (a-z, A-Z), digits, '-' and '_'").arg(kMaxUnitName);
}

// Why `name` cannot name a site's unit; empty when it can.
QString siteUnitNameProblem(const QString& name)
{
    // The form is checked first, so the second message can show the name without escaping: by then
    // it equals the reserved constant. Used for section headers and for the file names in the
    // units folder; a single unit's `unit` setting has the same two checks in parseLine.
    if (!isValidUnitName(name))
        return QStringLiteral("'%1' is not a unit name: %2").arg(shownValue(name), unitNameRule());
    if (name == QLatin1String(SiteConfig::kReservedUnitName))
        return QStringLiteral("'%1' is not a unit name in a site: tavrel/%1/ holds the "
                              "gateways' own topics")
            .arg(name);
    return {};
}

// Used for the sections, for the folder as a whole and in addUnit. Both places of the limit in the
// text are filled by one argument, as arg replaces each occurrence of the same marker.
QString tooManyUnits()
{
    return QStringLiteral("more than %1 units: one gateway serves at most %1 (split the site "
                          "between gateways of different names)")
        .arg(SiteConfig::kMaxUnits);
}

// Whether an unquoted value holds what looks like a comment after it: a
// blank followed by "#" or ";". A mark without a blank before it ("pa#ss",
// "#1") is the value's own.
bool commentAfterValue(const QString& value)
{
    // Starts at the second character, since a mark needs a blank before it and the caller has
    // trimmed the value. "/dev/ttyUSB0 # hall" is reported because a blank stands before the "#",
    // while "#1" and "a;b" are not.
    for (qsizetype i = 1; i < value.size(); ++i) {
        if ((value.at(i) == QLatin1Char('#') || value.at(i) == QLatin1Char(';')) &&
            value.at(i - 1).isSpace())
            return true;
    }
    return false;
}

// "name = value" lines; blank lines and lines starting with "#" or ";" are
// skipped, and a comment stands on a line of its own: an unquoted value
// with a blank followed by "#" or ";" in it is refused rather than cut. A
// value in double quotes keeps its blanks and any "#" or ";". With `sections`, a
// line "[unit NAME]" begins the settings of the unit NAME, which are a
// unit's own settings only. `what` names the file in messages ("config
// file", "unit file").
std::optional<ConfigText> readConfigFile(const QString& path, bool sections, const QString& what,
                                         QString* error)
{
    // Returns the settings with their lines, or nothing with `error` filled. What is checked here
    // is the file's form: known names, allowed places, no duplicates. Whether a value makes sense
    // is left to the parsing functions, which know the source that finally wins.
    QFile file(path);
    const QFileInfo info(path);
    // isFile follows links, so a link to a regular file is read like the file itself. Other kinds
    // are turned away before the open, because opening a named pipe, for instance, could wait for
    // a writer and hang the start.
    if (!info.isFile()) {
        if (info.isSymLink())
            *error = QStringLiteral("%1: no such %2 (a link to %3, which is missing)")
                         .arg(path, what, info.symLinkTarget());
        else if (info.exists())
            *error = QStringLiteral("%1: is no %2 but a folder or a device").arg(path, what);
        else
            *error = QStringLiteral("%1: no such %2").arg(path, what);
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }

    ConfigText text;
    text.path = path;
    // The header line of each section seen so far, so that the refusal of a repeated section can
    // point to the first one.
    QHash<QString, int> sectionLines;
    int number = 0;
    while (!file.atEnd()) {
        // Counted before blank and comment lines are skipped, so that the number in a message is
        // the one an editor shows.
        ++number;
        // Trimming also removes the carriage return of a file written with CRLF line ends.
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1Char(';')))
            continue;
        const QString at = QStringLiteral("%1:%2: ").arg(path).arg(number);
        // Tested before the search for '=', so a bracketed line that contains an equals sign is
        // still judged as a header and not split into a name and a value.
        if (line.startsWith(QLatin1Char('['))) {
            if (!sections) {
                *error = at + QStringLiteral("a unit's file holds the settings of that one unit, "
                                             "without sections");
                return std::nullopt;
            }
            // A header without its closing bracket leaves this empty. It then fails the test below
            // and is reported as an unknown section, with the line as it stands.
            const QString inner = line.endsWith(QLatin1Char(']'))
                                      ? line.mid(1, line.size() - 2).trimmed()
                                      : QString();
            // The character after "unit" must be a blank or a tab, so "[units hall]" is unknown
            // while "[unit hall]" leaves "hall" as the name. A bare "[unit]" passes on purpose of
            // the size test and gets the more exact message below that the section names no unit.
            const bool unitSection = inner.startsWith(QLatin1String("unit")) &&
                                     (inner.size() == 4 || inner.at(4) == QLatin1Char(' ') ||
                                      inner.at(4) == QLatin1Char('\t'));
            if (!unitSection) {
                *error = at + QStringLiteral("unknown section '%1': a unit's section is "
                                             "'[unit NAME]'")
                                  .arg(shownValue(line));
                return std::nullopt;
            }
            const QString name = inner.mid(4).trimmed();
            if (name.isEmpty()) {
                *error = at + QStringLiteral("the section names no unit: '[unit NAME]'");
                return std::nullopt;
            }
            if (const QString problem = siteUnitNameProblem(name); !problem.isEmpty()) {
                *error = at + problem;
                return std::nullopt;
            }
            // A repeated section is refused rather than merged, as two blocks for one unit would
            // otherwise quietly add up to settings that stand nowhere together.
            if (sectionLines.contains(name)) {
                *error = at + QStringLiteral("unit '%1' has a section already (line %2)")
                                  .arg(name)
                                  .arg(sectionLines.value(name));
                return std::nullopt;
            }
            if (text.sections.size() >= SiteConfig::kMaxUnits) {
                *error = at + tooManyUnits();
                return std::nullopt;
            }
            sectionLines.insert(name, number);
            // The section is added as soon as its header is read, even if no setting follows. An
            // empty section is thus still a unit, and addUnit reports its missing device unless
            // the settings above the sections or the unit's defaults supply one. From here on,
            // settings belong to this section; nothing leads back to the top part of the file.
            text.sections.append(UnitSection{name, number, {}});
            continue;
        }
        // The line is split at its first equals sign, so a value may hold more of them: "password
        // = a=b" gives the value "a=b".
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            *error = QStringLiteral("%1:%2: expected 'name = value'").arg(path).arg(number);
            return std::nullopt;
        }
        const QString name = line.left(equals).trimmed();
        QString value = line.mid(equals + 1).trimmed();
        // An unknown name stops the run instead of being skipped; a typing error would otherwise
        // leave a default in force without a word.
        if (!knownSetting(name)) {
            *error = QStringLiteral("%1:%2: unknown setting '%3'")
                         .arg(path)
                         .arg(number)
                         .arg(shownValue(name));
            return std::nullopt;
        }
        // Once the first section has begun, a unit's own settings are the only ones accepted.
        // `unit` has a message of its own because its name makes it look like one of them, while
        // in a site the header gives it.
        if (!text.sections.isEmpty() && !listed(kUnitSettings, name)) {
            *error = at + (name == QLatin1String("unit")
                               ? QStringLiteral("'unit' is not set in a section: the unit's name "
                                                "is in its header, [unit NAME]")
                               : QStringLiteral("'%1' is shared by every unit of the site: set "
                                                "it above the first section")
                                     .arg(name));
            return std::nullopt;
        }
        // Duplicates are looked for in one map at a time. A setting may therefore stand above the
        // sections and again in a section: the first is the default for the units, and the second
        // wins for its own unit.
        FileValues& values = text.sections.isEmpty() ? text.top : text.sections.last().values;
        if (values.contains(name)) {
            *error = QStringLiteral("%1:%2: '%3' is set twice (first on line %4)")
                         .arg(path)
                         .arg(number)
                         .arg(name)
                         .arg(values.value(name).line);
            return std::nullopt;
        }
        // At least two characters are needed, so a value that is one lone quote is not taken for a
        // pair. One pair is removed and nothing inside is unescaped: the quoted text " a # b "
        // keeps its outer blanks and its mark, and two quotes with nothing between them give an
        // empty value.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
            value.endsWith(QLatin1Char('"'))) {
            value = value.mid(1, value.size() - 2);
        } else if (commentAfterValue(value)) {
            // Never cut at the mark: a password or a path may hold one, and
            // a value cut short would be taken without a word. The value
            // itself is not shown, being perhaps a password.
            *error = QStringLiteral("%1:%2 (%3): a comment must stand on its own line (a value "
                                    "that holds a blank followed by '#' or ';' is written in "
                                    "double quotes)")
                         .arg(path)
                         .arg(number)
                         .arg(name);
            return std::nullopt;
        }
        values.insert(name, FileValue{value, number});
    }
    return text;
}

// Whether every user of the computer may read the file.
bool readableByOthers(const QString& path)
{
    // Tests the read permission of other users and nothing else: a file with mode 0640 passes, so
    // a service's group may be given access, while 0644 is refused.
    return QFileInfo(path).permissions().testFlag(QFileDevice::ReadOther);
}

// The first line of a file that holds a secret, without its line end.
std::optional<QString> readSecretFile(const QString& path, QString* error,
                                      const QString& what = QStringLiteral("password file"))
{
    // `what` names the kind of file in the messages, so the same code serves the broker's password
    // and the web view's token. The permissions are examined before the file is opened, and a file
    // that others can read is refused even if its content would be fine.
    const QFileInfo info(path);
    if (!info.isFile()) {
        *error = QStringLiteral("%2 %1: no such file").arg(path, what);
        return std::nullopt;
    }
    if (readableByOthers(path)) {
        *error = QStringLiteral("%2 %1 can be read by every user; make it private "
                                "first (chmod o-r '%1')")
                     .arg(path, what);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%3 %1: %2").arg(path, file.errorString(), what);
        return std::nullopt;
    }
    QByteArray line = file.readLine(kMaxSecretBytes);
    // Line ends are removed and nothing else: blanks at either end belong to the secret. An
    // editor's final line feed, or a CRLF, does no harm. Since the first line alone counts, a file
    // that begins with a blank line is refused as empty although a later line holds text.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        *error = QStringLiteral("%2 %1 is empty").arg(path, what);
        return std::nullopt;
    }
    return QString::fromUtf8(line);
}

// Case and outer blanks do not matter: " Yes" is true. No value means neither true nor false,
// which is not always an error: parsePublishing then reads the text of `discovery` as a topic
// prefix.
std::optional<bool> parseTruth(const QString& text)
{
    const QString t = text.trimmed().toLower();
    for (const char* yes : {"true", "yes", "on", "1"}) {
        if (t == QLatin1String(yes))
            return true;
    }
    for (const char* no : {"false", "no", "off", "0"}) {
        if (t == QLatin1String(no))
            return false;
    }
    return std::nullopt;
}

// A decimal number and nothing else (a NUL would end the conversion early).
std::optional<double> parseDecimal(const QString& text)
{
    // The filter lets through digits, signs, the point and the exponent, so words the conversion
    // might know, such as "inf" or "nan", do not reach it. "1.5e3" gives 1500; an empty text
    // passes the filter and fails in the conversion.
    const QString t = text.trimmed();
    for (const QChar c : t) {
        if (!c.isDigit() && !QStringLiteral(".+-eE").contains(c))
            return std::nullopt;
    }
    bool ok = false;
    const double value = t.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Seconds from 0 to `maxSeconds`, fractions allowed, as whole milliseconds.
std::optional<int> parseIntervalMs(const QString& text, int maxSeconds)
{
    // Both ends are included. 0.5 becomes 500, and fractions finer than a millisecond are rounded
    // to the nearest one. `maxSeconds` times 1000 must fit an int, which holds for the two bounds
    // used in this document.
    const auto seconds = parseDecimal(text);
    if (!seconds || *seconds < 0 || *seconds > maxSeconds)
        return std::nullopt;
    return int(std::lround(*seconds * 1000));
}

std::optional<int> parseWhole(const QString& text, int lowest, int highest)
{
    // Digits only: the conversion would stop at a NUL and take what stood
    // before it.
    const QString t = text.trimmed();
    // Signs are let through here in any position; the conversion then settles the form, so "+5"
    // gives 5 and "1-2" is refused. A number too large for an int also makes the conversion fail
    // instead of wrapping round into the range.
    for (const QChar c : t) {
        if (!c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('+'))
            return std::nullopt;
    }
    bool ok = false;
    const int value = t.toInt(&ok);
    if (!ok || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// A slash inside is fine, as in "ha/floor1": what is refused is an empty topic level at either end
// or in the middle. The length is not checked here; parsePublishing measures it in bytes.
bool isValidTopicPrefix(const QString& prefix)
{
    if (prefix.isEmpty() || prefix.startsWith(QLatin1Char('/')) ||
        prefix.endsWith(QLatin1Char('/')) || prefix.contains(QLatin1String("//")))
        return false;
    for (const QChar c : prefix) {
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() < 0x20 || c.isSpace())
            return false;
    }
    return true;
}

// Why a discovery prefix would put Home Assistant's messages among topics
// that are not theirs: the broker's own ($SYS, any "$" topic), the
// gateways' (tavrel and all below it, the units' `set/` commands among
// them); empty when it would not. (Wildcards and blanks are refused as
// any prefix's.)
QString discoveryPrefixClash(const QString& prefix)
{
    if (prefix.startsWith(QLatin1Char('$')))
        return QStringLiteral("topics that begin with '$' are the broker's own ($SYS)");
    const QString own = QLatin1String(GatewayConfig::kTopicPrefix);
    // The own prefix is compared whole or followed by a slash, so that a topic which merely begins
    // with the same letters, such as "tavrelhome", stays allowed while "tavrel/hall" is refused.
    if (prefix == own || prefix.startsWith(own + QLatin1Char('/')))
        return QStringLiteral("%1 and the topics below it are the gateways' own (the units' "
                              "state and commands)")
            .arg(own);
    return {};
}

// "64M", "512K", "1G" or bytes.
std::optional<qint64> parseSize(const QString& text)
{
    // "64M" is read as the number 64 and the factor 1,048,576, giving 67,108,864 bytes. A final B
    // is dropped first, so "64MB" and "64mb" mean the same, and a fraction works: "1.5G" is
    // 1,610,612,736. Whether the size suits the journal is for parseJournal to decide.
    QString t = text.trimmed().toUpper();
    if (t.endsWith(QLatin1Char('B')))
        t.chop(1);
    qint64 unit = 1;
    if (t.endsWith(QLatin1Char('K')))
        unit = 1024;
    else if (t.endsWith(QLatin1Char('M')))
        unit = 1024 * 1024;
    else if (t.endsWith(QLatin1Char('G')))
        unit = 1024LL * 1024 * 1024;
    if (unit > 1)
        t.chop(1);
    const auto number = parseDecimal(t);
    if (!number || *number < 0 || *number > 1e12)
        return std::nullopt;
    const double value = *number;
    return qint64(value * double(unit));
}

// The service's state folder (systemd's StateDirectory=, handed over in
// STATE_DIRECTORY), else the user's: ~/.local/state/tavrel-unit-gateway/UNIT.
QString defaultStateDir(const QProcessEnvironment& environment, const QString& unit)
{
    const QString service = environment.value(QStringLiteral("STATE_DIRECTORY"));
    // systemd separates several state folders by colons; the first is taken. The unit's name is
    // not appended in this case, because the folder already belongs to the service, whereas the
    // user's folder below may hold the state of several gateways.
    if (!service.isEmpty())
        return service.section(QLatin1Char(':'), 0, 0);
    QString base = environment.value(QStringLiteral("XDG_STATE_HOME"));
    // A relative XDG_STATE_HOME is ignored, as the XDG rules ask; it would otherwise depend on the
    // folder the program was started in. Without a home folder as well, the result is empty,
    // meaning that no default can be named.
    if (base.isEmpty() || QFileInfo(base).isRelative()) {
        const QString home = environment.value(QStringLiteral("HOME"));
        if (home.isEmpty())
            return {};
        base = home + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/tavrel-unit-gateway/") + unit;
}

// Empty when the file can be used. It runs before the TLS checks, so that a missing file or a lack
// of rights is told plainly and not as a problem with a certificate. Readable here means readable
// by the user who runs the gateway.
QString checkReadableFile(const QString& what, const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return QStringLiteral("%1 %2: no such file").arg(what, path);
    if (!info.isReadable())
        return QStringLiteral("%1 %2 cannot be read").arg(what, path);
    return {};
}

// A broker URL fit for a message: what stands before the last '@' after
// the scheme (a user name, perhaps with a password) is left out.
QString withoutCredentials(const QString& url)
{
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return url;
    const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
    const qsizetype start = schemeEnd >= 0 && schemeEnd < at ? schemeEnd + 3 : 0;
    return url.left(start) + QStringLiteral("...@") + url.mid(at + 1);
}
} // namespace

QString GatewayConfig::topicRoot() const
{
    return topicRootOf(unit);
}

// Without a slash at the end; callers add the leaf with its own. The argument may be more than a
// plain unit name: for a site it is the value of gatewayJournalUnit, which has a slash inside.
QString GatewayConfig::topicRootOf(const QString& unit)
{
    return QLatin1String(kTopicPrefix) + QLatin1Char('/') + unit;
}

// A broker ends an existing session when another client connects with the same id, so two gateways
// with the same id would keep throwing each other out. The unit's name in the default keeps
// gateways of different units apart; a `client-id` that is set is used exactly as given.
QString GatewayConfig::effectiveClientId() const
{
    return broker.clientId.isEmpty() ? QLatin1String(kProgram) + QLatin1Char('-') + unit
                                     : broker.clientId;
}

// Works on a copy, so the stored settings keep what the user configured, with an empty client id
// still meaning the default. A connection needs the result of this function; the stored struct
// alone lacks the last will.
MqttClient::Settings GatewayConfig::brokerSettings() const
{
    MqttClient::Settings settings = broker;
    settings.clientId = effectiveClientId();
    // The broker publishes this message itself when the connection ends without a goodbye. The
    // topic must stay the one on which the gateway publishes `online`, or a crash would leave the
    // retained value at true.
    settings.willTopic = topicRoot() + QStringLiteral("/online");
    settings.willPayload = QByteArrayLiteral("false");
    // One byte more than a command may have: a payload of exactly the limit is kept whole, and a
    // longer one can still be told from it by its length.
    settings.maxCopiedPayload = kMaxCommandBytes + 1;
    return settings;
}

// Empty for a gateway of one unit, which has no state apart from its unit's. For a site called
// "plant" it is the topic tavrel/gateway/plant/online.
QString SiteConfig::gatewayOnlineTopic() const
{
    if (!isSite())
        return {};
    return GatewayConfig::topicRootOf(gatewayJournalUnit()) + QStringLiteral("/online");
}

// The reserved name, a slash and the gateway's name. As isValidUnitName admits no slash, this can
// never equal the name of a unit.
QString SiteConfig::gatewayJournalUnit() const
{
    return QLatin1String(kReservedUnitName) + QLatin1Char('/') + name;
}

// A gateway of one unit connects under that unit's id. The default of a site starts differently
// from that of a single unit, so a site and a single-unit gateway that share a name and a broker
// do not take each other's session.
QString SiteConfig::effectiveClientId() const
{
    if (!isSite())
        return units.isEmpty() ? broker.clientId : units.first().effectiveClientId();
    return broker.clientId.isEmpty() ? QStringLiteral("tavrel-gateway-") + name : broker.clientId;
}

// An MQTT connection has one last will. With a single unit it can be the unit's own `online`; with
// several units on the connection it has to be the gateway's topic, and a reader of a site's
// topics needs that one to learn that the whole gateway is gone.
MqttClient::Settings SiteConfig::brokerSettings() const
{
    if (!isSite() && !units.isEmpty())
        return units.first().brokerSettings();
    MqttClient::Settings settings = broker;
    settings.clientId = effectiveClientId();
    settings.willTopic = gatewayOnlineTopic();
    settings.willPayload = QByteArrayLiteral("false");
    settings.maxCopiedPayload = GatewayConfig::kMaxCommandBytes + 1;
    return settings;
}

// Compares what a unit has for itself. The settings shared through the site and the Modbus unit id
// are left out, so a true result does not mean that the two structs are equal throughout. The
// prefix counts only while discovery is on; testing one side is enough there, as both sides have
// been found equal by then. A new setting of a unit must be added here to be noticed.
bool sameUnitSettings(const GatewayConfig& a, const GatewayConfig& b)
{
    return a.unit == b.unit && a.device == b.device && a.serialSettings == b.serialSettings &&
           a.handshaking == b.handshaking && a.allowCommands == b.allowCommands &&
           a.statusIntervalMs == b.statusIntervalMs && a.discovery == b.discovery &&
           (!a.discovery || a.discoveryPrefix == b.discoveryPrefix) &&
           a.historyIntervalMs == b.historyIntervalMs;
}

// The ranges are spelled out because the letter test of QChar would also accept letters outside
// ASCII. The name becomes a topic level, a folder name and part of the client id, so it must not
// hold a slash, a wildcard or a dot.
bool isValidUnitName(const QString& name)
{
    if (name.isEmpty() || name.size() > kMaxUnitName)
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool fits = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '_';
        if (!fits)
            return false;
    }
    return true;
}

// The host name up to its first dot: "plant3.local" gives "plant3". A host name that breaks the
// naming rule is replaced by "site". The topics, the default client id and the default state
// folder of a site follow from this name, so machines that would arrive at the same one need a
// `name` in their configs.
QString defaultGatewayName()
{
    const QString host = QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0);
    return isValidUnitName(host) ? host : QStringLiteral("site");
}

namespace {

// One setting's value and where it came from.
struct Given {
    // As the source gave it: from the command line it is untouched, from a file it has been
    // trimmed but may have kept blanks inside quotes. Each parsing function therefore decides for
    // itself whether to trim.
    QString value;
    QString origin; // "--name", or "FILE:LINE (name)"
    QString file;   // the file it stands in; empty: the command line
    // --discovery=PREFIX: the value is a prefix, never a truth.
    bool prefixOnly = false;
};
using Lookup = std::function<std::optional<Given>(const QString& name)>;

// A refusal: the message, and whether to point to --help.
struct Problem {
    QString message;
    bool pointToHelp = false;
};
using Outcome = std::optional<Problem>;

// Puts the origin in front, as in "gw.conf:12 (keepalive): takes 5 to 65535 seconds". Note the
// direction of an Outcome: no value means success, the reverse of the parsing helpers above, where
// no value means failure.
Problem bad(const Given& given, const QString& message)
{
    return Problem{given.origin + QStringLiteral(": ") + message};
}

// The settings `names` of one file (all when `names` is empty).
Lookup fileLookup(const QString& path, const FileValues& values,
                  const QStringList& names = QStringList())
{
    // Path, values and names are captured as copies, so the lookup may outlive the maps it was
    // made from; some are built on the spot and used once. A setting that is not in `names` is
    // answered as if it were absent, which is how a unit's reading is kept from seeing shared
    // settings.
    return [path, values, names](const QString& name) -> std::optional<Given> {
        if (!values.contains(name) || (!names.isEmpty() && !names.contains(name)))
            return std::nullopt;
        const FileValue v = values.value(name);
        return Given{v.value, QStringLiteral("%1:%2 (%3)").arg(path).arg(v.line).arg(name), path};
    };
}

// The first of `lookups` that has the setting.
Lookup chain(QList<Lookup> lookups)
{
    // Order is precedence. A setting that is present with an empty value counts as given and ends
    // the search, so "client-id =" is refused by its parser and does not fall through to a later
    // source.
    return [lookups = std::move(lookups)](const QString& name) -> std::optional<Given> {
        for (const Lookup& lookup : lookups) {
            if (auto given = lookup(name))
                return given;
        }
        return std::nullopt;
    };
}

// Turns one of the fixed lists into the filter of fileLookup. The lists are not empty, which
// matters because an empty filter there means no restriction.
template <std::size_t N> QStringList names(const char* const (&list)[N])
{
    QStringList result;
    for (const char* n : list)
        result << QLatin1String(n);
    return result;
}

// A file named in a config file may be given relative to its folder:
// under systemd the config and the files it names are handed over
// together as credentials, in one folder.
std::optional<Given> givenPath(const Lookup& given, const QString& name)
{
    auto path = given(name);
    // A value from the command line has no file and stays relative to the working folder. An empty
    // value is passed on as it is; joined to the folder it would turn into the folder's own path,
    // and the caller could no longer refuse it as empty.
    if (!path || path->file.isEmpty() || QFileInfo(path->value).isAbsolute() ||
        path->value.isEmpty())
        return path;
    path->value = QFileInfo(path->file).absoluteDir().filePath(path->value);
    return path;
}

// The unit's line, and its name when `unit` is empty.
Outcome parseLine(const Lookup& given, GatewayConfig& c, const Problem& noDevice,
                  const Problem& noUnit)
{
    // Called in two ways. For a single unit the name is still empty and is read at the end; for a
    // unit of a site the caller has set it from the section header or the file name, and `noUnit`
    // is then never returned. On success the device is always set, and addUnit relies on that.
    if (const auto device = given(QStringLiteral("device"))) {
        // The normalised form is what is stored, and it is also the key by which addUnit finds two
        // units on the same device.
        c.device = SerialDevices::normalisePath(device->value);
        if (c.device.isEmpty())
            return bad(*device, QStringLiteral("needs the path of a device"));
        // A device server's address is checked here, so that a typing error
        // stops the run before anything starts.
        QString error;
        if (NetworkAddresses::looksLikeAddress(c.device) &&
            !NetworkAddresses::parse(c.device, &error))
            return bad(*device, error);
    } else {
        return noDevice;
    }
    if (const auto settings = given(QStringLiteral("serial-settings"))) {
        // Tried on an object of its own that is thrown away: setSettings throws when it cannot
        // take the text, and the message of that exception becomes the refusal. What is stored is
        // the text, to be applied again when the line is opened.
        SerialControl probe;
        try {
            probe.setSettings(settings->value.trimmed());
        } catch (const SerialError& error) {
            return bad(*settings, error.description());
        }
        c.serialSettings = settings->value.trimmed();
    }
    if (const auto handshaking = given(QStringLiteral("handshaking"))) {
        const auto value = parseWhole(handshaking->value, 0, 3);
        if (!value)
            return bad(
                *handshaking,
                QStringLiteral("takes 0, 1, 2 or 3, not '%1'").arg(shownValue(handshaking->value)));
        c.handshaking = *value;
    }
    // The name was given by the caller and has been checked there, so a `unit` setting is not
    // looked at here. In a unit's file it is compared with the file's name before addUnit is
    // called.
    if (!c.unit.isEmpty())
        return std::nullopt;
    if (const auto unit = given(QStringLiteral("unit"))) {
        c.unit = unit->value.trimmed();
        if (!isValidUnitName(c.unit))
            return bad(*unit, QStringLiteral("'%1' is not a unit name: %2")
                                  .arg(shownValue(c.unit), unitNameRule()));
        // Refused for a single unit too: sites on the same broker publish their gateways' state
        // below this name, and the topics would mix.
        if (c.unit == QLatin1String(SiteConfig::kReservedUnitName))
            return bad(*unit, QStringLiteral("'%1' is not a unit name: tavrel/%1/ holds the "
                                             "gateways' own topics")
                                  .arg(c.unit));
    } else {
        return noUnit;
    }
    return std::nullopt;
}

// A setting that a run needs and nobody gave: with a config file, the
// file and the line it would take; else the option.
Problem missingSetting(const QString& configPath, const QString& what, const QString& name,
                       const QString& placeholder, const QString& note = QString())
{
    const QString tail = note.isEmpty() ? QStringLiteral(".") : QStringLiteral(" (%1).").arg(note);
    if (configPath.isEmpty())
        return Problem{QStringLiteral("no %1: give --%2 %3").arg(what, name, placeholder) + tail,
                       true};
    return Problem{QStringLiteral("%1: no %2: set '%3 = %4' in it, or give --%3 %4")
                       .arg(configPath, what, name, placeholder) +
                   tail};
}

Problem noBroker(const QString& configPath)
{
    return missingSetting(configPath, QStringLiteral("broker"), QStringLiteral("mqtt"),
                          QStringLiteral("URL"), QStringLiteral("mqtt://HOST[:PORT]"));
}

// The broker: its URL, the user and password, TLS, client id, keepalive.
// `configPath` is the config file's, for the message when none is given.
Outcome parseBroker(const Lookup& given, const QProcessEnvironment& environment,
                    MqttClient::Settings& broker, const QString& configPath)
{
    // The URL comes first because the rest depends on it: whether TLS files are allowed, and
    // whether a user is named already. `broker` is filled along the way, so after a returned
    // problem it may be half set and must not be used.
    QString urlUser;
    if (const auto mqtt = given(QStringLiteral("mqtt"))) {
        // A user name and password may stand before the '@': whatever is
        // wrong with the URL, no message repeats that part.
        const QString text = mqtt->value.trimmed();
        const QString shown = shownValue(withoutCredentials(text));
        // Strict mode refuses a malformed URL; the tolerant mode would repair some typing errors
        // and carry on with a guess.
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // Asked before the scheme is judged, so a URL with a password gets this advice even if its
        // scheme is wrong too. It also keeps the password to the three sources that are weighed
        // against each other below.
        if (!url.password().isEmpty())
            return bad(*mqtt,
                       QStringLiteral("the URL holds a password; give it in the config file, a "
                                      "password file or %1 instead")
                           .arg(QLatin1String(GatewayConfig::kPasswordVariable)));
        if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")))
            return bad(*mqtt, QStringLiteral("'%1' is not a broker URL: mqtt://HOST[:PORT] or "
                                             "mqtts://HOST[:PORT]")
                                  .arg(shown));
        if (url.host().isEmpty())
            return bad(*mqtt, QStringLiteral("the URL names no host"));
        // A lone slash after the host is accepted. Anything more, such as a topic appended to the
        // URL, is refused, because it would have no effect and the user would not learn why.
        if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
            url.hasFragment())
            return bad(*mqtt,
                       QStringLiteral("the URL takes a host and a port only, not '%1'").arg(shown));
        broker.tls = scheme == QLatin1String("mqtts");
        broker.host = url.host();
        broker.port = url.port(broker.tls ? 8883 : 1883);
        if (broker.port < 1)
            return bad(*mqtt, QStringLiteral("port 0 is not a broker's port"));
        urlUser = url.userName();
    } else {
        return noBroker(configPath);
    }
    if (const auto username = given(QStringLiteral("username"))) {
        // Refused even if both names are the same, and also when one comes from the command line
        // and the other from the file: the two settings are different ones, so precedence between
        // sources does not settle it.
        if (!urlUser.isEmpty())
            return bad(*username, QStringLiteral("the broker URL names a user already"));
        broker.username = username->value;
        if (broker.username.isEmpty())
            return bad(*username, QStringLiteral("is empty"));
    } else {
        broker.username = urlUser;
    }

    // The password, from exactly one place.
    const auto inFile = given(QStringLiteral("password"));
    const auto passwordFile = givenPath(given, QStringLiteral("password-file"));
    const QString fromEnvironment =
        environment.value(QLatin1String(GatewayConfig::kPasswordVariable));
    // Here the command line does not simply win: --password-file together with `password` in the
    // config is refused, and the message lists both origins. The same setting in two sources
    // counts once, since the lookup returns the winner alone. An environment variable that is set
    // but empty counts as not given.
    QStringList sources;
    if (inFile)
        sources << inFile->origin;
    if (passwordFile)
        sources << passwordFile->origin;
    if (!fromEnvironment.isEmpty())
        sources << QLatin1String(GatewayConfig::kPasswordVariable);
    if (sources.size() > 1)
        return Problem{QStringLiteral("the password is given in more than one place (%1); give "
                                      "it in one")
                           .arg(sources.join(QStringLiteral(", ")))};
    if (inFile) {
        // The file that actually holds the line is tested, which may be a unit's file and not the
        // main config. Its path is never empty here, because the command line does not hand over a
        // `password`.
        if (readableByOthers(inFile->file))
            return Problem{QStringLiteral("%1 holds a password and can be read by every user; "
                                          "make it private first (chmod o-r '%1')")
                               .arg(inFile->file)};
        broker.password = inFile->value;
    } else if (passwordFile) {
        QString error;
        const auto secret = readSecretFile(passwordFile->value, &error);
        if (!secret)
            return bad(*passwordFile, error);
        broker.password = *secret;
    } else {
        broker.password = fromEnvironment;
    }
    // MQTT 3.1.1 does not allow a password without a user name, so this is stopped here and not
    // left for the broker to reject.
    if (!broker.password.isEmpty() && broker.username.isEmpty())
        return Problem{QStringLiteral("a password needs a user name: give --username NAME.")};

    for (const auto& [name, target] : {std::pair{QStringLiteral("ca-file"), &broker.caFile},
                                       std::pair{QStringLiteral("cert-file"), &broker.certFile},
                                       std::pair{QStringLiteral("key-file"), &broker.keyFile}}) {
        const auto path = givenPath(given, name);
        if (!path)
            continue;
        if (!broker.tls)
            return bad(*path, QStringLiteral("TLS files need an mqtts:// broker URL"));
        const QString problem = checkReadableFile(name, path->value);
        if (!problem.isEmpty())
            return bad(*path, problem);
        *target = path->value;
    }
    // True when exactly one of the two is given. From here on a certificate implies a key, so the
    // block below can look at both.
    if (broker.certFile.isEmpty() != broker.keyFile.isEmpty())
        return Problem{QStringLiteral("a client certificate needs both --cert-file and "
                                      "--key-file.")};
    // Read now, so that a file that cannot serve stops the program here.
    if (!broker.caFile.isEmpty()) {
        if (const QString problem = TlsFiles::checkCertificates(broker.caFile); !problem.isEmpty())
            return bad(*givenPath(given, QStringLiteral("ca-file")), problem);
    }
    if (!broker.certFile.isEmpty()) {
        // Both lookups have a value: the fields were filled from these very settings in the loop
        // above, and the pair check has made sure that neither is alone. They are looked up again
        // for their origins, so that each refusal names the setting whose file is at fault.
        const Given certFile = *givenPath(given, QStringLiteral("cert-file"));
        const Given keyFile = *givenPath(given, QStringLiteral("key-file"));
        if (const QString problem = TlsFiles::checkCertificates(broker.certFile);
            !problem.isEmpty())
            return bad(certFile, problem);
        if (const QString problem = TlsFiles::checkPrivateKey(broker.keyFile); !problem.isEmpty())
            return bad(keyFile, problem);
        if (readableByOthers(broker.keyFile))
            return bad(keyFile, QStringLiteral("the private key %1 can be read by every user; "
                                               "make it private first (chmod o-r '%1')")
                                    .arg(broker.keyFile));
        // Comes last because it needs two files that have each passed on their own; a broken key
        // is then reported as broken and not as belonging to another certificate.
        if (const QString problem = TlsFiles::checkKeyMatches(broker.certFile, broker.keyFile);
            !problem.isEmpty())
            return bad(keyFile, problem);
    }
    if (const auto clientId = given(QStringLiteral("client-id"))) {
        broker.clientId = clientId->value.trimmed();
        // An empty id is how effectiveClientId recognises that the default is wanted, so it cannot
        // also be a value that someone sets.
        if (broker.clientId.isEmpty())
            return bad(*clientId, QStringLiteral("is empty"));
    }
    if (const auto keepAlive = given(QStringLiteral("keepalive"))) {
        // The upper end is that of the protocol, where the keepalive is a 16-bit number of
        // seconds.
        const auto value = parseWhole(keepAlive->value, 5, 65535);
        if (!value)
            return bad(*keepAlive, QStringLiteral("takes 5 to 65535 seconds, not '%1'")
                                       .arg(shownValue(keepAlive->value)));
        broker.keepAliveSeconds = *value;
    }
    return std::nullopt;
}

// What a unit publishes and takes.
Outcome parsePublishing(const Lookup& given, GatewayConfig& c)
{
    // A setting that no source gives leaves the field as the caller passed it in, so the defaults
    // of GatewayConfig stay in one place. This holds for the intervals, the commands and the
    // discovery alike.
    if (const auto interval = given(QStringLiteral("status-interval"))) {
        const auto ms = parseIntervalMs(interval->value, kMaxStatusIntervalS);
        if (!ms)
            return bad(*interval, QStringLiteral("takes 0 to %1 seconds, not '%2'")
                                      .arg(kMaxStatusIntervalS)
                                      .arg(shownValue(interval->value)));
        c.statusIntervalMs = *ms;
    }
    if (const auto allow = given(QStringLiteral("allow-commands"))) {
        const auto value = parseTruth(allow->value);
        if (!value)
            return bad(*allow, QStringLiteral("takes true or false"));
        c.allowCommands = *value;
    }
    if (const auto discovery = given(QStringLiteral("discovery"))) {
        // In a config file "discovery = on" switches it on with the default prefix, while
        // --discovery=on on the command line asks for the prefix "on". The flag set by the command
        // line's lookup makes that difference; the value alone could not.
        const auto truth = discovery->prefixOnly ? std::nullopt : parseTruth(discovery->value);
        if (truth) {
            c.discovery = *truth;
        } else {
            c.discovery = true;
            c.discoveryPrefix = discovery->value;
        }
    }
    if (c.discovery) {
        if (const QString clash = discoveryPrefixClash(c.discoveryPrefix); !clash.isEmpty())
            return Problem{QStringLiteral("'%1' is not a discovery prefix: %2")
                               .arg(shownValue(c.discoveryPrefix), clash)};
    }
    // Checked whenever discovery is on, wherever the prefix came from. The length is taken in
    // UTF-8 bytes, as topics are sent, so a letter with an accent counts as two. An empty
    // "discovery =" is no truth value, becomes an empty prefix and is refused here.
    if (c.discovery && (!isValidTopicPrefix(c.discoveryPrefix) ||
                        c.discoveryPrefix.toUtf8().size() > kMaxDiscoveryPrefixBytes))
        return Problem{QStringLiteral("'%1' is not a discovery prefix: a topic of at most %2 "
                                      "bytes without '+', '#', blanks or a '/' at either end")
                           .arg(shownValue(c.discoveryPrefix))
                           .arg(kMaxDiscoveryPrefixBytes)};
    if (const auto interval = given(QStringLiteral("history-interval"))) {
        const auto ms = parseIntervalMs(interval->value, kMaxHistoryIntervalS);
        if (!ms)
            return bad(*interval, QStringLiteral("takes 0 to %1 seconds, not '%2'")
                                      .arg(kMaxHistoryIntervalS)
                                      .arg(shownValue(interval->value)));
        c.historyIntervalMs = *ms;
    }
    return std::nullopt;
}

// The journal's folder and bound; `defaultName` names the folder when none
// is given, and `origin` then says whose it is.
Outcome parseJournal(const Lookup& given, const QProcessEnvironment& environment,
                     const QString& defaultName, QString& stateDir, QString& origin,
                     qint64& maxBytes)
{
    // A folder that is given clears the origin, so a non-empty origin marks a folder that was
    // chosen by default. A relative folder is kept as it is: unlike the password and TLS files it
    // does not go through givenPath, so it is not tied to the config file's folder.
    if (const auto folder = given(QStringLiteral("state-dir"))) {
        stateDir = folder->value;
        origin.clear();
        if (stateDir.trimmed().isEmpty())
            return bad(*folder, QStringLiteral("is empty"));
    } else {
        stateDir = defaultStateDir(environment, defaultName);
        origin = environment.contains(QStringLiteral("STATE_DIRECTORY"))
                     ? QStringLiteral("the service's StateDirectory")
                     : QStringLiteral("the default folder; --state-dir FOLDER names another");
    }
    if (const auto size = given(QStringLiteral("journal-size"))) {
        // Both bounds are included. Without the setting `maxBytes` keeps the caller's default, so
        // the caller must pass an initialised value.
        const auto bytes = parseSize(size->value);
        if (!bytes || *bytes < kMinJournalBytes || *bytes > kMaxJournalBytes)
            return bad(*size, QStringLiteral("takes a size from 64K to 16G (e.g. 64M), not '%1'")
                                  .arg(shownValue(size->value)));
        maxBytes = *bytes;
    }
    return std::nullopt;
}

// A listening address: "PORT" (on 127.0.0.1) or "HOST:PORT", HOST an
// address ("[::1]" for IPv6) or "localhost". `hint` ends the refusal's
// list of examples (a port people expect, say).
Outcome parseListenAddress(const Given& entry, const QString& hint, QString& host, int& port)
{
    const QString text = entry.value.trimmed();
    // Built before it is needed, because the forms that do not fit are noticed in two places and
    // should read the same.
    const Problem refused =
        bad(entry, QStringLiteral("takes PORT or HOST:PORT (HOST an address such as 127.0.0.1, "
                                  "[::1] or 0.0.0.0 for every interface%1), not '%2'")
                       .arg(hint, shownValue(text)));
    // The last colon separates the port: "[::1]:9100" gives the address "[::1]", stripped to
    // "::1", and the port 9100. Without a colon the search yields -1, so the whole text is the
    // port and the address is the default. A bare "::1:9100" leaves colons in the address without
    // brackets and is refused, as one cannot tell where the port begins.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    QString address = colon < 0 ? QString::fromLatin1(kMetricsDefaultHost) : text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    else if (address.contains(QLatin1Char(':')))
        return refused;
    if (address == QLatin1String("localhost"))
        address = QString::fromLatin1(kMetricsDefaultHost);
    // Port 0 is refused here because a port of 0 in the settings means that the listener is off.
    const auto number = parseWhole(text.mid(colon + 1), 1, 65535);
    if (!number || QHostAddress(address).isNull())
        return refused;
    host = QHostAddress(address).toString();
    port = *number;
    return std::nullopt;
}

// The HTTP endpoint's address (the metrics, the web view).
Outcome parseListen(const Lookup& given, const QString& key, [[maybe_unused]] QString& host,
                    [[maybe_unused]] int& port)
{
    // Without the setting, host and port stay untouched and the listener stays off. A build
    // without the HTTP library refuses the setting instead of ignoring it, so nobody waits for an
    // endpoint that will not appear; host and port are unused in that build.
    const auto metrics = given(key);
    if (!metrics)
        return std::nullopt;
#ifndef TUM_GATEWAY_METRICS
    return bad(*metrics, QStringLiteral("this build of the gateway has no HTTP endpoint (it "
                                        "was built without GNU libmicrohttpd)"));
#else
    return parseListenAddress(*metrics, QString(), host, port);
#endif
}

Outcome parseMetrics(const Lookup& given, QString& host, int& port)
{
    return parseListen(given, QStringLiteral("metrics"), host, port);
}

// The web view's listener and its token; one port for the web view and
// the metrics when both are asked for there.
Outcome parseHttp(const Lookup& given, const QString& metricsHost, int metricsPort, QString& host,
                  int& port, QString& token)
{
    // Needs the metrics address already parsed, hence its place after parseMetrics in both
    // callers.
    if (auto problem = parseListen(given, QStringLiteral("http"), host, port))
        return problem;
    // Two listeners cannot share an address and port, and the second would fail only when the
    // gateway starts. The test for a port above 0 keeps two listeners that are both off, and so
    // both at 0, from counting as a clash.
    if (port > 0 && port == metricsPort && host == metricsHost)
        return bad(*given(QStringLiteral("http")),
                   QStringLiteral("is the metrics address too: leave 'metrics' out, the web "
                                  "view serves /metrics as well"));
    // Read whether or not the web view is switched on, so a token file that cannot serve is
    // reported in either case.
    if (const auto file = givenPath(given, QStringLiteral("http-token-file"))) {
        QString error;
        const auto secret = readSecretFile(file->value, &error, QStringLiteral("token file"));
        if (!secret)
            return bad(*file, error);
        token = *secret;
    }
    return std::nullopt;
}

// The Modbus TCP server's address.
Outcome parseModbus(const Lookup& given, QString& host, int& port)
{
    const auto modbus = given(QStringLiteral("modbus"));
    if (!modbus)
        return std::nullopt;
    return parseListenAddress(*modbus, QStringLiteral("; the Modbus port is 502"), host, port);
}

// A unit's Modbus unit id, when its settings give one: 1 to 247 (0 is
// the broadcast address, 248 to 255 are reserved), or "none" to keep the
// unit off the server (-1 until the ids are given out).
Outcome parseModbusUnitId(const Lookup& given, GatewayConfig& c, QString* origin)
{
    // Three outcomes share one field until the ids are given out: 0 when nothing is set, -1 for
    // "none", otherwise the id itself. "none" cannot be stored as 0 straight away, since the unit
    // would then be taken for one that still waits for a free id. `origin` may be null, and it is
    // filled for a real id alone.
    const auto id = given(QStringLiteral("modbus-unit-id"));
    if (!id)
        return std::nullopt;
    if (id->value.trimmed() == QLatin1String("none")) {
        c.modbusUnitId = -1;
        return std::nullopt;
    }
    const auto value =
        parseWhole(id->value, GatewayConfig::kMinModbusUnitId, GatewayConfig::kMaxModbusUnitId);
    if (!value)
        return bad(*id, QStringLiteral("takes a Modbus unit id from %1 to %2 or 'none', not '%3'")
                            .arg(GatewayConfig::kMinModbusUnitId)
                            .arg(GatewayConfig::kMaxModbusUnitId)
                            .arg(shownValue(id->value)));
    c.modbusUnitId = *value;
    if (origin)
        *origin = id->origin;
    return std::nullopt;
}

// Every unit's settings but its line and publishing: the site's.
void takeShared(GatewayConfig& unit, const SiteConfig& site)
{
    // Copied into each unit, so that a unit's configuration is complete by itself. The site's
    // fields must be final before this runs; a later change to them would not reach units already
    // added.
    unit.broker = site.broker;
    unit.stateDir = site.stateDir;
    unit.stateDirOrigin = site.stateDirOrigin;
    unit.journalMaxBytes = site.journalMaxBytes;
}

// The shared settings a unit's file sets must be the site's: which of
// them differs (in the order of the file), with a message; none when all
// agree.
struct SharedSettings {
    MqttClient::Settings broker;
    QString stateDir;
    QString stateDirOrigin;
    // Taken from a default GatewayConfig, so that the default is written down once and a site
    // without `journal-size` has the same bound as a single unit.
    qint64 journalMaxBytes = GatewayConfig().journalMaxBytes;
    QString metricsHost;
    int metricsPort = 0;
    QString httpHost;
    int httpPort = 0;
    QString httpToken;
    QString modbusHost;
    int modbusPort = 0;
};

// The canonical path resolves links and relative parts, so two spellings of one file compare as
// equal. It is empty for something that does not exist yet, as a state folder may not on the first
// start; then the path is merely tidied as text.
QString canonicalOrAsGiven(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// Compares what the settings come to, not how they are written: a `password` in one file and a
// `password-file` with the same content in the other agree. `mqtt` includes the user name because
// the URL may carry it. A name without a branch counts as the same, so a new shared setting needs
// one here, or a difference would pass unnoticed.
bool sameShared(const QString& name, const SharedSettings& a, const SharedSettings& b)
{
    const MqttClient::Settings& x = a.broker;
    const MqttClient::Settings& y = b.broker;
    if (name == QLatin1String("mqtt"))
        return x.host == y.host && x.port == y.port && x.tls == y.tls && x.username == y.username;
    if (name == QLatin1String("username"))
        return x.username == y.username;
    if (name == QLatin1String("password") || name == QLatin1String("password-file"))
        return x.password == y.password;
    if (name == QLatin1String("ca-file"))
        return canonicalOrAsGiven(x.caFile) == canonicalOrAsGiven(y.caFile);
    if (name == QLatin1String("cert-file"))
        return canonicalOrAsGiven(x.certFile) == canonicalOrAsGiven(y.certFile);
    if (name == QLatin1String("key-file"))
        return canonicalOrAsGiven(x.keyFile) == canonicalOrAsGiven(y.keyFile);
    if (name == QLatin1String("client-id"))
        return x.clientId == y.clientId;
    if (name == QLatin1String("keepalive"))
        return x.keepAliveSeconds == y.keepAliveSeconds;
    if (name == QLatin1String("state-dir"))
        return canonicalOrAsGiven(a.stateDir) == canonicalOrAsGiven(b.stateDir);
    if (name == QLatin1String("journal-size"))
        return a.journalMaxBytes == b.journalMaxBytes;
    if (name == QLatin1String("metrics"))
        return a.metricsHost == b.metricsHost && a.metricsPort == b.metricsPort;
    if (name == QLatin1String("http"))
        return a.httpHost == b.httpHost && a.httpPort == b.httpPort;
    if (name == QLatin1String("http-token-file"))
        return a.httpToken == b.httpToken;
    if (name == QLatin1String("modbus"))
        return a.modbusHost == b.modbusHost && a.modbusPort == b.modbusPort;
    return true;
}

// Run once for the site and once more for each unit file that repeats shared settings. Using the
// same steps and the same default folder name both times is what makes the two results comparable
// field by field.
Outcome parseShared(const Lookup& given, const QProcessEnvironment& environment,
                    const QString& defaultStateName, SharedSettings& shared,
                    const QString& configPath)
{
    if (auto problem = parseBroker(given, environment, shared.broker, configPath))
        return problem;
    if (auto problem = parseJournal(given, environment, defaultStateName, shared.stateDir,
                                    shared.stateDirOrigin, shared.journalMaxBytes))
        return problem;
    if (auto problem = parseMetrics(given, shared.metricsHost, shared.metricsPort))
        return problem;
    if (auto problem = parseHttp(given, shared.metricsHost, shared.metricsPort, shared.httpHost,
                                 shared.httpPort, shared.httpToken))
        return problem;
    return parseModbus(given, shared.modbusHost, shared.modbusPort);
}

} // namespace

// Needs no state of its own and ends no process: the caller prints the text and acts on the
// result. Help and version are answered before the config file is opened, so they work even when
// that file is missing or broken. The settings are valid only if no error was returned.
GatewayCommandLine parseGatewayCommandLine(const QStringList& arguments,
                                           const QProcessEnvironment& environment)
{
    // The file name of the first argument, so messages name the program as it was called. A first
    // argument that is empty or ends in a slash leaves no file name, and the fixed name is used.
    const QString program = arguments.isEmpty() || QFileInfo(arguments.first()).fileName().isEmpty()
                                ? QString::fromLatin1(kProgram)
                                : QFileInfo(arguments.first()).fileName();

    // "--discovery=PREFIX": a value the parser cannot take on an option that
    // may also stand alone.
    QStringList line = arguments.isEmpty() ? QStringList{program} : arguments;
    // "--discovery=ha" becomes two arguments, "--discovery-prefix" and "ha". The extra step past
    // the inserted value keeps it from being examined as an option itself. The loop stops at "--",
    // after which nothing is an option any more.
    for (qsizetype i = 1; i < line.size(); ++i) {
        if (line[i] == QLatin1String("--"))
            break;
        if (line[i].startsWith(QLatin1String("--discovery="))) {
            const QString prefix = line[i].mid(int(qstrlen("--discovery=")));
            line[i] = QStringLiteral("--discovery-prefix");
            line.insert(i + 1, prefix);
            ++i;
        }
    }

    QCommandLineParser parser;
    QMap<QString, QCommandLineOption> valueOptions;
    // One list drives both the options and the names known in a config file, so a setting added
    // there is accepted in both places. The options are kept by name for the duplicate check and
    // for the lookup further down.
    for (const char* name : kValueSettings) {
        const QString n = QLatin1String(name);
        QCommandLineOption option(n, QString(), QStringLiteral("value"));
        parser.addOption(option);
        valueOptions.insert(n, option);
    }
    const QCommandLineOption config(QStringLiteral("config"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption allowCommands(QStringLiteral("allow-commands"));
    const QCommandLineOption discovery(QStringLiteral("discovery"));
    const QCommandLineOption discoveryPrefix(QStringLiteral("discovery-prefix"), QString(),
                                             QStringLiteral("PREFIX"));
    // Refused with a reason rather than as unknown.
    const QCommandLineOption password(QStringLiteral("password"), QString(),
                                      QStringLiteral("value"));
    for (const QCommandLineOption& option :
         {config, allowCommands, discovery, discoveryPrefix, password})
        parser.addOption(option);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    // parse is used and not process, which would print errors and leave the program by itself;
    // here each outcome has to come back as a result.
    if (!parser.parse(line))
        return failure(program, parser.errorText(), true);
    if (!parser.positionalArguments().isEmpty())
        return failure(program,
                       QStringLiteral("unexpected argument '%1'.")
                           .arg(shownValue(parser.positionalArguments().first())),
                       true);
    if (parser.isSet(help)) {
        GatewayCommandLine result;
        result.action = GatewayCommandLine::Action::Help;
        result.text = helpText(program);
        return result;
    }
    if (parser.isSet(version)) {
        GatewayCommandLine result;
        result.action = GatewayCommandLine::Action::Version;
        result.text = QStringLiteral("%1 %2\n").arg(program, QStringLiteral(TUM_VERSION));
        return result;
    }
    if (parser.isSet(password))
        return failure(program,
                       QStringLiteral("the password is never taken from the command line, where "
                                      "every user can see it: use --password-file FILE, "
                                      "'password = ...' in the config file, or %1.")
                           .arg(QLatin1String(GatewayConfig::kPasswordVariable)),
                       false);
    // The parser accepts a repeated option and its value function returns the last one. Refusing
    // the repetition keeps a forgotten earlier value in a long service command from being
    // overruled in silence.
    for (const QCommandLineOption& option : valueOptions) {
        if (parser.values(option).size() > 1)
            return failure(program,
                           QStringLiteral("--%1 is given more than once.").arg(option.names()[0]),
                           true);
    }
    if (parser.values(config).size() > 1 || parser.values(discoveryPrefix).size() > 1)
        return failure(program, QStringLiteral("--config or --discovery given more than once."),
                       true);

    // Presents the command line in the same form as a file. It refers to the parser and the
    // options of this function, so neither it nor a chain built from it may be kept after the
    // return. The name is looked up among the registered options first because the parser can be
    // asked only about options it knows.
    const Lookup commandLine = [&](const QString& name) -> std::optional<Given> {
        if (valueOptions.contains(name) && parser.isSet(name))
            return Given{parser.value(name), QStringLiteral("--") + name, QString()};
        if (name == QLatin1String("allow-commands") && parser.isSet(allowCommands))
            return Given{QStringLiteral("true"), QStringLiteral("--allow-commands"), QString()};
        // The prefix is asked for before the bare option, so it wins when both forms are given.
        // The final true marks the value as a prefix, which keeps a prefix such as "on" from being
        // read as a truth value.
        if (name == QLatin1String("discovery") && parser.isSet(discoveryPrefix))
            return Given{parser.value(discoveryPrefix), QStringLiteral("--discovery"), QString(),
                         true};
        if (name == QLatin1String("discovery") && parser.isSet(discovery))
            return Given{QStringLiteral("true"), QStringLiteral("--discovery"), QString()};
        return std::nullopt;
    };
    const auto fail = [&](const Problem& problem) {
        return failure(program, problem.message, problem.pointToHelp);
    };

    ConfigText file;
    if (parser.isSet(config)) {
        QString error;
        const auto read =
            readConfigFile(parser.value(config), true, QStringLiteral("config file"), &error);
        if (!read)
            return failure(program, error, false);
        file = *read;
    }
    // A single section or the mere presence of `units-dir` makes the config a site's, even if that
    // folder turns out to hold one unit or none. Which branch is taken decides which settings are
    // allowed at the top of the file.
    const bool site = !file.sections.isEmpty() || file.top.contains(QStringLiteral("units-dir"));
    const Lookup top = fileLookup(file.path, file.top);

    GatewayCommandLine result;
    if (!site) {
        // One unit: the command line and a config file without sections.
        for (const char* name : kSiteSettings) {
            if (const auto given = top(QLatin1String(name)))
                return fail(bad(*given, QStringLiteral("is a site's setting: a config without "
                                                       "[unit NAME] sections or units-dir is "
                                                       "one unit's")));
        }
        // The command line stands first and therefore wins over the file, setting by setting.
        const Lookup given = chain({commandLine, top});
        GatewayConfig& c = result.config;
        // Goes first because it fills in the unit's name, and parseJournal below uses that name
        // for the default state folder.
        if (auto problem =
                parseLine(given, c,
                          missingSetting(file.path, QStringLiteral("serial device"),
                                         QStringLiteral("device"), QStringLiteral("PATH")),
                          missingSetting(file.path, QStringLiteral("unit name"),
                                         QStringLiteral("unit"), QStringLiteral("NAME"))))
            return fail(*problem);
        if (auto problem = parseBroker(given, environment, c.broker, file.path))
            return fail(*problem);
        if (auto problem = parsePublishing(given, c))
            return fail(*problem);
        if (auto problem = parseJournal(given, environment, c.unit, c.stateDir, c.stateDirOrigin,
                                        c.journalMaxBytes))
            return fail(*problem);
        SiteConfig& s = result.site;
        if (auto problem = parseMetrics(given, s.metricsHost, s.metricsPort))
            return fail(*problem);
        if (auto problem =
                parseHttp(given, s.metricsHost, s.metricsPort, s.httpHost, s.httpPort, s.httpToken))
            return fail(*problem);
        if (auto problem = parseModbus(given, s.modbusHost, s.modbusPort))
            return fail(*problem);
        if (auto problem = parseModbusUnitId(given, c, nullptr))
            return fail(*problem);
        // A single unit needs no search for a free id: 0, nothing set, becomes the lowest id; -1,
        // "none", becomes 0, which keeps the unit off the server; an id such as 17 stays.
        c.modbusUnitId = c.modbusUnitId < 0    ? 0 // 'none'
                         : c.modbusUnitId == 0 ? GatewayConfig::kMinModbusUnitId
                                               : c.modbusUnitId;
        // The single unit is also described as a site of one, so code that works on a site's
        // settings can treat both alike. The unit is copied into the list at the end, once its
        // fields are final; changes to it after that would not appear there.
        s.broker = c.broker;
        s.stateDir = c.stateDir;
        s.stateDirOrigin = c.stateDirOrigin;
        s.journalMaxBytes = c.journalMaxBytes;
        s.units = {c};
        return result;
    }

    // A site.
    for (const char* name : {"device", "unit"}) {
        // A device or a name on the command line would go to every unit at once. The other
        // settings of a unit make sense for several units, and an option for one of them overrides
        // it in each unit.
        if (parser.isSet(QLatin1String(name)))
            return failure(program,
                           QStringLiteral("--%1 names one unit's setting, and %2 is a site's "
                                          "config: set it in the unit's section or file")
                               .arg(QLatin1String(name), file.path),
                           false);
        if (const auto given = top(QLatin1String(name)))
            return fail(bad(*given, QStringLiteral("is one unit's setting: set it in the unit's "
                                                   "section ([unit NAME]) or its file in "
                                                   "units-dir")));
    }
    SiteConfig& s = result.site;
    // The source of the shared settings. It can also answer for a unit's own settings, but the
    // units are read through the narrower lookups below.
    const Lookup siteGiven = chain({commandLine, top});
    if (const auto name = top(QStringLiteral("name"))) {
        s.name = name->value.trimmed();
        if (!isValidUnitName(s.name))
            return fail(bad(*name, QStringLiteral("'%1' is not a gateway name: %2")
                                       .arg(shownValue(s.name), unitNameRule())));
    } else {
        s.name = defaultGatewayName();
    }
    SharedSettings shared;
    // A unit's name cannot hold a dot, so with this ending the default folder of a site never
    // coincides with that of a single unit's gateway, even if both have the same name.
    const QString stateName = s.name + QStringLiteral(".site");
    if (auto problem = parseShared(siteGiven, environment, stateName, shared, file.path))
        return fail(*problem);
    s.broker = shared.broker;
    s.stateDir = shared.stateDir;
    s.stateDirOrigin = shared.stateDirOrigin;
    s.journalMaxBytes = shared.journalMaxBytes;
    s.metricsHost = shared.metricsHost;
    s.metricsPort = shared.metricsPort;
    s.httpHost = shared.httpHost;
    s.httpPort = shared.httpPort;
    s.httpToken = shared.httpToken;
    s.modbusHost = shared.modbusHost;
    s.modbusPort = shared.modbusPort;
    // The name is one of a unit's settings and would otherwise be accepted above the sections as a
    // default. A default for several units would be the same id for each, so it is refused here,
    // and addUnit reads the id from the unit's own settings alone.
    if (const auto id = top(QStringLiteral("modbus-unit-id")))
        return fail(bad(*id, QStringLiteral("is one unit's setting: two units never share a "
                                            "Modbus unit id; set it in the unit's section ([unit "
                                            "NAME]) or its file in units-dir")));

    // A unit's settings: the command line, its own, the site's defaults.
    const Lookup commandLineForUnits = [&](const QString& name) -> std::optional<Given> {
        // Lets a unit's own settings through and hides the shared ones, which have been read from
        // the command line for the site as a whole.
        return listed(kUnitSettings, name) ? commandLine(name) : std::nullopt;
    };
    // A unit's settings that stand above the sections act as defaults for the units, whether these
    // come from sections or from files.
    const Lookup defaults = fileLookup(file.path, file.top, names(kUnitSettings));
    // Where each unit and each device was named, for the refusal of a second.
    QHash<QString, QString> unitOrigins;
    // Keyed by the normalised device, so different spellings that normalise to the same path count
    // as one.
    QHash<QString, std::pair<QString, QString>> deviceOrigins; // device: unit, origin
    QHash<int, std::pair<QString, QString>> modbusIdOrigins;   // id: unit, origin
    // The one way into the list of units, for sections and files alike. The caller sets the unit's
    // name beforehand and passes the unit's own settings. The origins are recorded after the last
    // check, and a problem ends the whole parse, so the list never holds a unit that was refused.
    const auto addUnit = [&](GatewayConfig c, const Lookup& own, const QString& origin,
                             const Problem& noDevice) -> Outcome {
        // Two sections of the same name are refused while the file is read, so what is found here
        // is a file in the units folder that repeats the name of a section.
        if (unitOrigins.contains(c.unit))
            return Problem{QStringLiteral("%1: unit '%2' is named in %3 already")
                               .arg(origin, c.unit, unitOrigins.value(c.unit))};
        const Lookup given = chain({commandLineForUnits, own, defaults});
        // The empty problem stands for a missing name and cannot be returned, because the name is
        // set.
        if (auto problem = parseLine(given, c, noDevice, Problem{}))
            return problem;
        if (auto problem = parsePublishing(given, c))
            return problem;
        // Has a value, since parseLine has just returned without a problem and it does not do so
        // when the device is missing. It is looked up again for its origin.
        const Given device = *given(QStringLiteral("device"));
        if (deviceOrigins.contains(c.device)) {
            const auto& [other, otherOrigin] = deviceOrigins.value(c.device);
            return bad(device,
                       QStringLiteral("'%1' is the device of unit '%2' as well (%3): a line "
                                      "serves one unit, and one gateway polls it")
                           .arg(shownValue(c.device), other, otherOrigin));
        }
        if (s.units.size() >= SiteConfig::kMaxUnits)
            return Problem{origin + QStringLiteral(": ") + tooManyUnits()};
        QString idOrigin;
        // Reads from the unit's own settings and not from the chain, so neither the command line
        // nor the defaults can hand one id to several units.
        if (auto problem = parseModbusUnitId(own, c, &idOrigin))
            return problem;
        // Positive ids alone are compared: many units may have no id yet (0) or be kept off the
        // server (-1).
        if (c.modbusUnitId > 0 && modbusIdOrigins.contains(c.modbusUnitId)) {
            const auto& [other, otherOrigin] = modbusIdOrigins.value(c.modbusUnitId);
            return Problem{QStringLiteral("%1: Modbus unit id %2 is unit '%3''s already (%4): "
                                          "each unit needs one of its own")
                               .arg(idOrigin)
                               .arg(c.modbusUnitId)
                               .arg(other, otherOrigin)};
        }
        if (c.modbusUnitId > 0)
            modbusIdOrigins.insert(c.modbusUnitId, {c.unit, idOrigin});
        unitOrigins.insert(c.unit, origin);
        deviceOrigins.insert(c.device, {c.unit, device.origin});
        takeShared(c, s);
        s.units.append(c);
        return std::nullopt;
    };

    // Sections come before the files of the folder. The order in which units are added is the
    // order in which free Modbus ids are handed out later, so changing it would move units to
    // other ids.
    for (const UnitSection& section : std::as_const(file.sections)) {
        GatewayConfig c;
        c.unit = section.name;
        const QString origin = QStringLiteral("%1:%2").arg(file.path).arg(section.line);
        if (auto problem = addUnit(
                c, fileLookup(file.path, section.values), origin,
                Problem{QStringLiteral("%1: unit '%2' names no device: add 'device = ...' to "
                                       "its section")
                            .arg(origin, section.name)}))
            return fail(*problem);
    }

    // Read from the config file alone, as it is no command line option; a relative folder is taken
    // from where the config file stands.
    if (const auto unitsDir = givenPath(top, QStringLiteral("units-dir"))) {
        const QDir folder(unitsDir->value);
        const QFileInfo info(unitsDir->value);
        if (unitsDir->value.trimmed().isEmpty())
            return fail(bad(*unitsDir, QStringLiteral("is empty")));
        if (!info.isDir())
            return fail(bad(*unitsDir, QStringLiteral("%1: no such folder").arg(info.filePath())));
        // For a folder, the execute permission is the right to reach what is inside. With the read
        // permission alone the names could be listed, but each file would then fail to open.
        if (!info.isReadable() || !info.isExecutable())
            return fail(bad(*unitsDir,
                            QStringLiteral("%1: the folder cannot be read").arg(info.filePath())));
        // Every NAME.conf: links to nothing and folders too, so that they
        // are refused rather than passed over.
        const QFileInfoList entries = folder.entryInfoList(
            {QStringLiteral("*.conf")},
            QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        // Counted before a single file is read, so a folder that is far too full is refused at
        // once and with the totals. Folders and broken links that end in .conf count as well,
        // since they are in the list.
        if (s.units.size() + entries.size() > SiteConfig::kMaxUnits)
            return fail(bad(*unitsDir, QStringLiteral("%1 holds %2 unit files, %3 units with "
                                                      "the sections: %4")
                                           .arg(info.filePath())
                                           .arg(entries.size())
                                           .arg(s.units.size() + entries.size())
                                           .arg(tooManyUnits())));
        const QString named = QStringLiteral(" (units-dir, %1)").arg(unitsDir->origin);
        for (const QFileInfo& entry : entries) {
            const QString path = entry.filePath();
            // "hall.conf" gives the unit "hall". The name comes from the file and is checked like
            // a section's, so a file called "hall 2.conf" stops the start with its path in the
            // message.
            const QString name = entry.fileName().chopped(int(qstrlen(".conf")));
            if (const QString problem = siteUnitNameProblem(name); !problem.isEmpty())
                return failure(program,
                               QStringLiteral("%1: %2 (a unit's file is named NAME.conf)%3")
                                   .arg(path, problem, named),
                               false);
            QString error;
            const auto unitFile = readConfigFile(path, false, QStringLiteral("unit file"), &error);
            if (!unitFile)
                return failure(program, error + named, false);
            // Restricted to a unit's own settings. The rest of what the file may hold (`unit`, the
            // site's settings and the shared ones) is examined separately below and does not reach
            // addUnit.
            const Lookup own = fileLookup(path, unitFile->top, names(kUnitSettings));
            // A file that served a gateway of its own may keep its `unit` line as long as it
            // agrees with the file name. It is looked up without the filter, since the filtered
            // lookup hides the setting.
            if (const auto given = fileLookup(path, unitFile->top)(QStringLiteral("unit"));
                given && given->value.trimmed() != name)
                return fail(bad(*given, QStringLiteral("names the unit '%1', but the file's name "
                                                       "makes it '%2': in units-dir a unit is "
                                                       "named by its file")
                                            .arg(shownValue(given->value.trimmed()), name)));
            for (const char* siteOnly : kSiteSettings) {
                if (const auto given = fileLookup(path, unitFile->top)(QLatin1String(siteOnly)))
                    return fail(bad(*given, QStringLiteral("is the site's setting: set it in "
                                                           "%1")
                                                .arg(file.path)));
            }
            // Shared settings a unit's file (from the time it was a
            // gateway of its own) may repeat, not change: they are read as
            // the site's would be, and must come out the same.
            QList<std::pair<int, QString>> sharedInFile;
            for (const char* n : kSharedSettings) {
                const QString key = QLatin1String(n);
                if (unitFile->top.contains(key))
                    sharedInFile.append({unitFile->top.value(key).line, key});
            }
            if (!sharedInFile.isEmpty()) {
                // Sorted by line, since the loop above collected them in the order of the fixed
                // list. The first difference reported is then the first one met when reading the
                // file from the top.
                std::sort(sharedInFile.begin(), sharedInFile.end());
                const bool ownPassword = unitFile->top.contains(QStringLiteral("password")) ||
                                         unitFile->top.contains(QStringLiteral("password-file"));
                // A group of settings the unit's file sets is all its own:
                // the broker's URL with its user, the password.
                QStringList siteShared = names(kSharedSettings);
                // If the site has `password` and the unit's file has `password-file`, reading both
                // together would look like a password given in two places and be refused, although
                // the two may agree. Leaving the site's out lets the unit's stand alone, to be
                // compared by its content.
                if (ownPassword) {
                    siteShared.removeAll(QStringLiteral("password"));
                    siteShared.removeAll(QStringLiteral("password-file"));
                }
                if (unitFile->top.contains(QStringLiteral("mqtt")))
                    siteShared.removeAll(QStringLiteral("mqtt"));
                // The same holds for the user: a unit's URL that names one would collide with the
                // site's `username` setting in parseBroker. With the site's left out, a user
                // missing from the unit's own group shows as a difference instead.
                if (unitFile->top.contains(QStringLiteral("mqtt")) ||
                    unitFile->top.contains(QStringLiteral("username")))
                    siteShared.removeAll(QStringLiteral("username"));
                const Lookup commandLineShared = [&](const QString& n) -> std::optional<Given> {
                    return listed(kSharedSettings, n) ? commandLine(n) : std::nullopt;
                };
                // The command line stands first here as it does for the site. An option such as
                // --keepalive therefore overrides the unit's line and the site's alike, both come
                // out the same, and the line in the unit's file does not count as a difference.
                // What the file leaves out is filled from the site.
                const Lookup combined = chain({commandLineShared, fileLookup(path, unitFile->top),
                                               fileLookup(file.path, file.top, siteShared)});
                // Used for the comparison and then dropped; the unit receives the site's values
                // through takeShared.
                SharedSettings fromUnit;
                if (auto problem =
                        parseShared(combined, environment, stateName, fromUnit, file.path))
                    return fail(*problem);
                // The lines that stand in the file are compared and no others, so the message can
                // always name a line to remove.
                for (const auto& [lineNumber, key] : sharedInFile) {
                    if (sameShared(key, fromUnit, shared))
                        continue;
                    const auto siteOrigin = siteGiven(key);
                    return failure(
                        program,
                        QStringLiteral("%1:%2 (%3): differs from the site's %4: one broker "
                                       "connection, one journal and one metrics endpoint serve "
                                       "every unit of a site; remove the line or give it the "
                                       "site's value")
                            .arg(path)
                            .arg(lineNumber)
                            .arg(key, siteOrigin ? QStringLiteral("(%1)").arg(siteOrigin->origin)
                                                 : QStringLiteral("(its default)")),
                        false);
                }
            }
            GatewayConfig c;
            c.unit = name;
            // The origin is the path without a line, since the whole file describes the unit.
            if (auto problem = addUnit(
                    c, own, path,
                    Problem{QStringLiteral("%1: unit '%2' names no device: add 'device = ...'")
                                .arg(path, name)}))
                return fail(*problem);
        }
    }
    // The units without a Modbus unit id of their own get the lowest free
    // ones, in the order of the sections and then the files.
    int next = GatewayConfig::kMinModbusUnitId;
    // Runs after the last unit was added, because an id set explicitly in a later unit must be
    // known before a free one is handed to an earlier unit. If ids 1 and 3 are set and three units
    // have none, these get 2, 4 and 5.
    for (GatewayConfig& c : s.units) {
        if (c.modbusUnitId < 0) {
            c.modbusUnitId = 0; // 'none'
            continue;
        }
        if (c.modbusUnitId != 0)
            continue;
        // The search never goes back: ids below `next` are taken, either set by a unit or given
        // out in this loop. Each id given out is recorded, which is what moves the search on for
        // the next unit.
        while (modbusIdOrigins.contains(next))
            ++next;
        // Running out matters when the Modbus server is on. With the server off, the remaining
        // units keep 0 and the start goes on, so a large site is not refused over ids that nobody
        // asks for.
        if (next > GatewayConfig::kMaxModbusUnitId) {
            if (s.modbusPort > 0)
                return failure(program,
                               QStringLiteral("%1: unit '%2' is left without a Modbus unit id: "
                                              "ids %3 to %4 are all taken, and Modbus has no "
                                              "more; serve the other units from a second "
                                              "gateway, or turn 'modbus' off")
                                   .arg(file.path, c.unit)
                                   .arg(GatewayConfig::kMinModbusUnitId)
                                   .arg(GatewayConfig::kMaxModbusUnitId),
                               false);
            continue;
        }
        c.modbusUnitId = next;
        modbusIdOrigins.insert(next, {c.unit, QStringLiteral("given in order")});
    }
    // For a site the units are in the list of `site`; the single-unit `config` field has not been
    // filled on this path.
    return result;
}
