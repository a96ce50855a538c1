/*
 * Reads a text file whole, turns it into characters ready for the line, and feeds them to the
 * serial port piece by piece from a timer. start() checks the port, then the file, and sets the
 * position, clock and dialog before the timer runs. Each tick enters sendNextPiece(), which may
 * skip its turn while the line is busy, and otherwise writes, echoes and counts one piece. A
 * transmission under way stops through end(), whether the text is used up, the operator cancels,
 * the port goes or a write is refused. The timer being active is itself the sign that a file is
 * being sent.
 */
#include "TextFileSender.h"

#include "CodePage.h"
#include "ReceivedTextPipeline.h"
#include "SerialControl.h"
#include "UnitSession.h"
#include "UserPrompts.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace {

constexpr QChar kCarriageReturn = QChar(13);
constexpr QChar kLineFeed = QChar(10);

// Control characters a text file may hold: TAB, LF, FF, CR and ESC.
bool allowedControl(char16_t u)
{
    return u == 0x09 || u == 0x0a || u == 0x0c || u == 0x0d || u == 0x1b;
}

bool isTextCharacter(char16_t u)
{
    if (u < 0x20)
        return allowedControl(u);
    // DEL and the C1 controls, where an undefined byte of the code page lands.
    return u != 0x7f && (u < 0x80 || u > 0x9f);
}

} // namespace

// Returns either the converted text or a refusal, never a part of the text: the first bad
// character leaves `text` empty.
TextFileSender::FileText TextFileSender::readTextFile(const QString& path)
{
    FileText result;
    const QFileInfo info(path);
    if (info.isDir()) {
        result.refusal = FileText::Refusal::Unreadable;
        result.reason = QStringLiteral("Это папка, а не файл");
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.refusal = FileText::Refusal::Unreadable;
        result.reason = file.errorString();
        return result;
    }
    // An oversized file is refused by its size before anything is loaded; one of exactly
    // kMaxFileBytes passes.
    if (file.size() > kMaxFileBytes) {
        result.refusal = FileText::Refusal::TooLarge;
        return result;
    }
    // One byte more than allowed tells a file that grew meanwhile.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    // Must come before the empty check: a failed read also returns no bytes and would be reported
    // as an empty file.
    if (file.error() != QFileDevice::NoError) {
        result.refusal = FileText::Refusal::Unreadable;
        result.reason = file.errorString();
        return result;
    }
    if (bytes.size() > kMaxFileBytes) {
        result.refusal = FileText::Refusal::TooLarge;
        return result;
    }
    if (bytes.isEmpty()) {
        result.refusal = FileText::Refusal::Empty;
        return result;
    }

    // Stateless: a sequence cut short at the end is an error, not a wait
    // for more.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() does its work only when its result is converted to a QString, so hasError() has an
    // answer only after this assignment.
    QString decoded = utf8.decode(bytes);
    if (utf8.hasError())
        decoded = CodePage::toText(bytes);
    else if (decoded.startsWith(QChar(0xfeff)))
        decoded.remove(0, 1);

    // Line ends are unified in one pass: "a", CR, LF, "b", LF, LF, "c" becomes "a", CR, "b", CR,
    // CR, "c". The LF is skipped only directly after a CR, so empty lines survive.
    QString text;
    text.reserve(decoded.size());
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        const QChar c = decoded.at(i);
        if (c == kCarriageReturn) {
            text.append(kCarriageReturn);
            if (i + 1 < decoded.size() && decoded.at(i + 1) == kLineFeed)
                ++i;
        } else if (c == kLineFeed) {
            text.append(kCarriageReturn);
        } else if (c.isHighSurrogate() && i + 1 < decoded.size() &&
                   decoded.at(i + 1).isLowSurrogate()) {
            // Beyond the 16-bit range: one "?", as for a typed key.
            text.append(QLatin1Char('?'));
            // Steps over the second half of the pair, so two 16-bit units give a single "?".
            ++i;
        } else if (!isTextCharacter(c.unicode())) {
            result.refusal = FileText::Refusal::NotText;
            return result;
        } else {
            text.append(c);
        }
    }
    // Reached by a file that holds nothing but a byte order mark: it has bytes but no text.
    if (text.isEmpty()) {
        result.refusal = FileText::Refusal::Empty;
        return result;
    }
    result.text = text;
    return result;
}

// Adds up the bits of one character and divides the speed by them, rounding down. "9600,n,8,1"
// gives 1 + 8 + 0 + 1 = 10 bits and 960 characters; "9600,e,8,1.5" gives 1 + 8 + 1 + 2 = 12 bits
// and 800. The result 0 switches off the pacing in lineHasRoomFor().
qint64 TextFileSender::charactersPerSecond(const QString& settings)
{
    const QStringList parts = settings.split(QLatin1Char(','));
    if (parts.size() != 4)
        return 0;
    bool speedOk = false;
    bool dataOk = false;
    bool stopOk = false;
    const qint64 speed = parts.at(0).trimmed().toLongLong(&speedOk);
    const int dataBits = parts.at(2).trimmed().toInt(&dataOk);
    const double stopBits = parts.at(3).trimmed().toDouble(&stopOk);
    if (!speedOk || !dataOk || !stopOk || speed <= 0 || dataBits <= 0 || stopBits <= 0)
        return 0;
    // compare() returns 0 on a match, so every parity letter other than "n" or "N" counts as one
    // more bit.
    const bool parity = parts.at(1).trimmed().compare(QLatin1String("n"), Qt::CaseInsensitive);
    // 1.5 stop bits count as 2: the slower guess is the safe one.
    const int bits = 1 + dataBits + (parity ? 1 : 0) + static_cast<int>(std::ceil(stopBits));
    return speed / bits;
}

// `localEcho` is kept as a reference: the caller's flag must outlive this object, and a change to
// it takes effect with the next piece.
TextFileSender::TextFileSender(UnitSession& session, TerminalText* terminal, const bool& localEcho,
                               UserPrompts& prompts, QWidget* dialogParent)
    : QObject(dialogParent), m_session(session), m_comm(session.comm()), m_terminal(terminal),
      m_localEcho(localEcho), m_prompts(prompts), m_dialogParent(dialogParent)
{
    setObjectName(QStringLiteral("textFileSender"));
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &TextFileSender::sendNextPiece);
    // The loss may be signalled from inside Output(), so end() can run while sendNextPiece() is
    // still on the stack.
    connect(&m_session, &UnitSession::portLostChanged, this, [this](bool lost) {
        if (lost && isSending())
            end(Outcome::PortLost);
    });
    if (dialogParent)
        dialogParent->installEventFilter(this);
}

// The filter sees the close before the window does, and passes the event on, so the window handles
// its closing as usual.
bool TextFileSender::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_dialogParent && event->type() == QEvent::Close)
        cancel();
    return QObject::eventFilter(watched, event);
}

TextFileSender::~TextFileSender()
{
    m_timer.stop();
    delete m_dialog;
}

QString TextFileSender::chooseWithDialog()
{
    const QString path = QFileDialog::getOpenFileName(
        m_dialogParent, QStringLiteral("Передать текстовый файл"), m_lastFolder,
        QStringLiteral("Текстовые файлы (*.txt);;Все файлы (*)"));
    if (!path.isEmpty())
        m_lastFolder = QFileInfo(path).absolutePath();
    return path;
}

void TextFileSender::transmitTextFile()
{
    // The dialog may still be waiting out kShowProgressAfterMs; asking again shows it at once
    // instead of starting a second file.
    if (isSending()) {
        if (m_dialog) {
            m_dialog->show();
            m_dialog->raise();
            m_dialog->activateWindow();
        }
        return;
    }
    const QString path = m_chooseFile ? m_chooseFile() : chooseWithDialog();
    if (!path.isEmpty())
        start(path);
}

QString TextFileSender::refusalText(const FileText& file, const QString& path) const
{
    const QString name = QDir::toNativeSeparators(path);
    switch (file.refusal) {
    case FileText::Refusal::Unreadable:
        // Both texts go in with one arg() call, so a "%2" inside the file name is not taken for a
        // placeholder.
        return QStringLiteral("Не удалось прочитать файл %1:\n%2").arg(name, file.reason);
    case FileText::Refusal::TooLarge:
        // The size is written out in the message and has to change together with kMaxFileBytes.
        return QStringLiteral("Файл %1 больше 1 МБ и не будет передан.").arg(name);
    case FileText::Refusal::NotText:
        return QStringLiteral("Файл %1 не текстовый (в нём есть нулевые или управляющие байты) "
                              "и не будет передан.")
            .arg(name);
    case FileText::Refusal::Empty:
        return QStringLiteral("Файл %1 пуст: передавать нечего.").arg(name);
    case FileText::Refusal::None:
        break;
    }
    return {};
}

bool TextFileSender::start(const QString& path)
{
    if (isSending())
        return false;
    if (!m_comm.PortOpen()) {
        m_prompts.message(QStringLiteral("Порт закрыт: файл передать нельзя."),
                          UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
        return false;
    }
    const FileText file = readTextFile(path);
    if (file.refusal != FileText::Refusal::None) {
        m_prompts.message(refusalText(file, path), UserPrompts::Buttons::Ok,
                          UserPrompts::Icon::Exclamation);
        return false;
    }
    // The state is complete before the dialog and the timer exist, as both work from it.
    m_path = path;
    m_text = file.text;
    m_sent = 0;
    m_charactersPerSecond = charactersPerSecond(m_comm.Settings());
    m_started.start();

    m_dialog = new QProgressDialog(m_dialogParent);
    m_dialog->setObjectName(QStringLiteral("dlgTransmitProgress"));
    m_dialog->setWindowTitle(QStringLiteral("Передача файла"));
    if (m_dialogParent)
        m_dialog->setFont(m_dialogParent->font());
    m_dialog->setCancelButtonText(QStringLiteral("Отмена"));
    // A modal QProgressDialog processes events inside setValue(), which would let other slots run
    // in the middle of a piece; non-modal also leaves the main window usable.
    m_dialog->setWindowModality(Qt::NonModal);
    // Otherwise the dialog would reset and hide itself on reaching its maximum; here end() alone
    // takes it down.
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    m_dialog->setRange(0, static_cast<int>(m_text.size()));
    m_dialog->setMinimumDuration(kShowProgressAfterMs);
    connect(m_dialog, &QProgressDialog::canceled, this, &TextFileSender::cancel);
    updateProgress();

    // Nothing is written yet: the first piece goes at the first tick, so the caller gets true
    // before finished() can come.
    m_timer.start();
    return true;
}

void TextFileSender::cancel()
{
    if (isSending())
        end(Outcome::Cancelled);
}

void TextFileSender::sendNextPiece()
{
    // The port can be closed between ticks; the session tells whether the device vanished or
    // somebody closed it.
    if (!m_comm.PortOpen()) {
        end(m_session.portLost() ? Outcome::PortLost : Outcome::PortClosed);
        return;
    }
    // The line has not taken what went before: wait, so that the queue
    // never fills and requests never wait long behind the file.
    if (m_comm.OutBufferCount() > kQueueLimit)
        return;
    // Never empty here: start() refuses an empty text, and the transmission ends as soon as the
    // last character is counted.
    const QStringView rest = QStringView(m_text).mid(m_sent);
    // The CR is looked for only within the piece limit. A line of 600 characters with its CR goes
    // as 256, 256 and 89; one of exactly 256 goes whole, and its CR follows alone.
    const qsizetype lineEnd = rest.left(kPieceLimit).indexOf(kCarriageReturn);
    const qsizetype length =
        lineEnd >= 0 ? lineEnd + 1 : std::min<qsizetype>(rest.size(), kPieceLimit);
    // Nothing has changed yet, so the next tick tries the same piece again.
    if (!lineHasRoomFor(length))
        return;
    const QString piece = rest.left(length).toString();
    try {
        m_comm.Output(piece);
    } catch (const SerialError& error) {
        end(Outcome::WriteRefused, error.description());
        return;
    }
    // A write that finds the device gone closes the port on the way, and
    // the loss has already ended the transmission.
    if (!isSending())
        return;
    // Counted only after the write went through, so the number in an interruption message leaves
    // out a refused piece.
    m_sent += length;
    showEcho(piece);
    updateProgress();
    if (m_sent >= m_text.size())
        end(Outcome::Completed);
}

// Compares what would have been sent with what the line could carry since the start, plus one
// piece of headstart. With an unknown speed only the queue limit holds the file back.
bool TextFileSender::lineHasRoomFor(qsizetype length) const
{
    if (m_charactersPerSecond <= 0)
        return true;
    const qint64 elapsedMs = m_elapsed ? m_elapsed() : m_started.elapsed();
    // The divisor joins 1000 ms in a second and 100 percent. At 960 characters a second and 80
    // percent, 1000 ms give 768, so up to 256 + 768 = 1024 characters may have gone. Dividing last
    // keeps short times from rounding to nothing: 10 ms still give 7.
    const qint64 carried = elapsedMs * m_charactersPerSecond * kLineSharePercent / 100'000;
    return m_sent + length <= kPieceLimit + carried;
}

void TextFileSender::showEcho(const QString& piece)
{
    if (!m_localEcho || !m_terminal)
        return;
    // As the characters went out ("?" for those the code page lacks), each
    // CR shown as a line break, at the end of the text as received text is,
    // and bounded the same way.
    const QString shown =
        ReceivedTextPipeline::cleanChunk(CodePage::toText(CodePage::toBytes(piece)));
    // Trimmed before the piece is added, so the text may stand over the limit until the next echo.
    // The length is read again after the trim because the caret is placed by it.
    int length = m_terminal->textLength();
    if (length > ReceivedTextPipeline::kTerminalLimit) {
        m_terminal->dropLeading(ReceivedTextPipeline::kTerminalTrim);
        length = m_terminal->textLength();
    }
    m_terminal->setCaret(length);
    m_terminal->replaceSelection(shown);
    m_terminal->setCaret(m_terminal->textLength());
}

void TextFileSender::updateProgress()
{
    if (!m_dialog)
        return;
    m_dialog->setLabelText(QStringLiteral("Передача файла %1\nПередано %2 из %3 байт")
                               .arg(QFileInfo(m_path).fileName())
                               .arg(m_sent)
                               .arg(m_text.size()));
    m_dialog->setValue(static_cast<int>(m_sent));
}

// Stopping the timer first makes isSending() false, so a cancel or port loss arriving during the
// steps below does not end the transmission twice.
void TextFileSender::end(Outcome outcome, const QString& refusal)
{
    m_timer.stop();
    if (m_dialog) {
        // Stops the dialog's own timer that would show it later.
        m_dialog->reset();
        m_dialog->hide();
        // Not deleted directly: this may be running inside the dialog's own canceled() signal.
        m_dialog->deleteLater();
        m_dialog = nullptr;
    }
    const QString name = QFileInfo(m_path).fileName();
    // Built before finished() goes out, since a listener could start another file and overwrite
    // the path and the counts.
    const QString cut = QStringLiteral("Передача файла %1 прервана: передано %2 из %3 байт.")
                            .arg(name)
                            .arg(m_sent)
                            .arg(m_text.size());
    emit finished(outcome);
    switch (outcome) {
    case Outcome::Completed:
    case Outcome::Cancelled:
        return;
    case Outcome::PortClosed:
        m_prompts.message(QStringLiteral("Порт закрыт.\n") + cut, UserPrompts::Buttons::Ok,
                          UserPrompts::Icon::Exclamation);
        return;
    case Outcome::PortLost:
        m_prompts.message(QStringLiteral("Устройство порта отключено.\n") + cut,
                          UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
        return;
    case Outcome::WriteRefused:
        m_prompts.message(refusal + QLatin1Char('\n') + cut, UserPrompts::Buttons::Ok,
                          UserPrompts::Icon::Exclamation);
        return;
    }
}
