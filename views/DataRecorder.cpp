#include "DataRecorder.h"

#include "Csv.h"
#include "SheetText.h"
#include "UnitSession.h"
#include "UserPrompts.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>

namespace {

// The longest first line read back to compare with the header.
constexpr qint64 kHeaderReadLimit = 4096;

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QByteArray headerBytes()
{
    return DataRecorder::headerRecord().toUtf8();
}

} // namespace

DataRecorder::DataRecorder(UnitSession& session, UserPrompts& prompts, QWidget* dialogParent,
                           QObject* parent)
    : QObject(parent), m_session(session), m_prompts(prompts), m_dialogParent(dialogParent)
{
    m_startAction = new QAction(QString::fromUtf8(kStartCaption), this);
    m_startAction->setObjectName(QStringLiteral("mnuRecordCsv"));
    m_stopAction = new QAction(QString::fromUtf8(kStopCaption), this);
    m_stopAction->setObjectName(QStringLiteral("mnuRecordStop"));
    m_stopAction->setEnabled(false);
    connect(m_startAction, &QAction::triggered, this, &DataRecorder::startRecording);
    connect(m_stopAction, &QAction::triggered, this, &DataRecorder::stopRecording);
    connect(&m_session, &UnitSession::statusReceived, this, &DataRecorder::record);
}

DataRecorder::~DataRecorder() = default;

QStringList DataRecorder::headerFields()
{
    return {
        QStringLiteral("Время по компьютеру"),
        QStringLiteral("Температура (°C)"),
        QStringLiteral("Нижний порог (°C)"),
        QStringLiteral("Верхний порог (°C)"),
        QStringLiteral("Время превышения порога (с)"),
        QStringLiteral("Период ротации (с)"),
        QStringLiteral("Счетчик ротации (с)"),
        QStringLiteral("Количество вспышек"),
        QStringLiteral("Вспышки (счет ЭЛК)"),
        QStringLiteral("Пауза между вспышками (с)"),
        QStringLiteral("Статус 1"),
        QStringLiteral("Статус 2"),
        QStringLiteral("Время по ЭЛК"),
        QStringLiteral("Номер последней записи"),
        QStringLiteral("Количество записей"),
        QStringLiteral("Контрольная сумма"),
    };
}

QString DataRecorder::headerRecord()
{
    return Csv::record(headerFields());
}

QString DataRecorder::statusRecord(const UnitStatus& status)
{
    // The local time without an offset, as the panel's clock shows it; the
    // C locale keeps the digits ASCII whatever the user's locale.
    const QString stamp = status.received.isValid()
                              ? QLocale::c().toString(status.received.toLocalTime(),
                                                      QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
                              : QString();
    return Csv::record({
        stamp,
        Csv::tenths(status.temperature),
        Csv::tenths(status.lowerThreshold),
        Csv::tenths(status.upperThreshold),
        QString::number(status.overheatDelay),
        QString::number(status.rotationPeriod),
        QString::number(status.rotationCounter),
        // As the panel shows it, and as the unit counts (twice as many).
        QString::number(status.flashCount / 2),
        QString::number(status.flashCount),
        Csv::hundredths(status.flashPause),
        status.texts[10],
        status.texts[11],
        SheetText::guarded(status.unitClock),
        QString::number(status.lastRecordIndex),
        QString::number(status.recordCount),
        status.checksumOk ? QStringLiteral("верна") : QStringLiteral("неверна"),
    });
}

DataRecorder::Existing DataRecorder::inspect(const QString& path, QString* reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return Existing::Unreadable;
    }
    QByteArray line = file.readLine(kHeaderReadLimit);
    if (line.isEmpty() && file.atEnd())
        return Existing::Empty;
    if (line.startsWith(SheetText::byteOrderMark()))
        line.remove(0, SheetText::byteOrderMark().size());
    return line == headerBytes() ? Existing::SameHeader : Existing::OtherContent;
}

bool DataRecorder::endsWithLineBreak(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return true;
    char last = 0;
    return !file.seek(file.size() - 1) || !file.getChar(&last) || last == '\n';
}

void DataRecorder::startRecording()
{
    if (m_file)
        return; // one recording at a time; the item is disabled meanwhile

    QString path;
    Existing existing = Existing::Empty;
    for (;;) {
        path = m_chooser ? m_chooser()
                         : Csv::chooseFile(m_dialogParent, QString::fromUtf8(kDialogTitle));
        if (path.isEmpty())
            return; // cancelled in the dialog: nothing changes, nothing said
        path = Csv::withCsvSuffix(path);
        const QFileInfo info(path);
        existing = Existing::Empty;
        if (!info.exists() || info.isDir())
            break; // nothing to replace; a folder fails at the opening below
        // Yes replaces, No appends, Cancel chooses again, as for the log; the
        // text names the button by the caption it shows.
        const UserPrompts::Answer answer =
            m_prompts.message(QStringLiteral("Заменить существующий файл - %1?\n"
                                             "(No - дописать новые строки в его конец)")
                                  .arg(shown(path)),
                              UserPrompts::Buttons::YesNoCancel, UserPrompts::Icon::Question);
        if (answer == UserPrompts::Answer::Yes) {
            QFile old(path);
            if (!old.remove()) {
                m_prompts.message(QStringLiteral("Не удаётся удалить файл %1: %2")
                                      .arg(shown(path), old.errorString()),
                                  UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
                return;
            }
            break;
        }
        if (answer != UserPrompts::Answer::No)
            continue; // Cancel: the dialog again
        QString reason;
        existing = inspect(path, &reason);
        if (existing == Existing::Unreadable) {
            m_prompts.message(
                QStringLiteral("Не удаётся прочитать файл %1: %2").arg(shown(path), reason),
                UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
            return;
        }
        if (existing == Existing::OtherContent) {
            // Rows under another header would be read as the wrong columns.
            m_prompts.message(
                QStringLiteral("Файл %1 не является записью данных панели: его первая строка "
                               "не совпадает с заголовком записи. Дописать в него нельзя; "
                               "выберите другой файл или замените этот.")
                    .arg(shown(path)),
                UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
            continue;
        }
        break;
    }

    // A row cut short by a crash would swallow the next row's start.
    const bool lineBreakFirst = existing == Existing::SameHeader && !endsWithLineBreak(path);

    std::unique_ptr<QFile> file = m_factory ? m_factory(path) : std::make_unique<QFile>(path);
    // Append never truncates; Unbuffered hands every row straight to the system.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        m_prompts.message(QStringLiteral("Не удаётся открыть файл %1 для записи: %2")
                              .arg(shown(path), file->errorString()),
                          UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
        return;
    }
    m_file = std::move(file);
    ++m_generation;
    m_waiting.clear();

    QByteArray opening;
    if (existing == Existing::SameHeader) {
        if (lineBreakFirst)
            opening = QByteArrayLiteral("\r\n");
    } else {
        opening = SheetText::byteOrderMark() + headerBytes();
    }
    if (!opening.isEmpty() && !writeWithRetry(opening))
        return; // cancelled: no recording
    announce();
}

void DataRecorder::stopRecording()
{
    if (!m_file)
        return;
    m_file->close();
    m_file.reset();
    ++m_generation;
    m_waiting.clear();
    announce();
}

void DataRecorder::record(const UnitStatus& status)
{
    if (!m_file)
        return;
    if (m_waiting.size() < kWaitingLimit)
        m_waiting.append(statusRecord(status).toUtf8());
    // Inside a failed write's box: the row follows once that write is done.
    if (m_writing)
        return;
    m_writing = true;
    while (m_file && !m_waiting.isEmpty()) {
        const QByteArray row = m_waiting.takeFirst();
        writeWithRetry(row);
    }
    m_writing = false;
}

bool DataRecorder::writeWithRetry(const QByteArray& bytes)
{
    const quint64 generation = m_generation;
    for (;;) {
        // A device has no length to cut back to.
        const bool cutBack = !m_file->isSequential();
        const qint64 lengthBefore = cutBack ? m_file->size() : 0;
        QString reason;
        if (SheetText::writeAll(*m_file, bytes, &reason))
            return true;
        // Whatever part went in comes off again: the rows before it stay as
        // they were, and a retried row stands in the file once.
        if (cutBack && m_file->size() > lengthBefore)
            m_file->resize(lengthBefore);
        m_file->unsetError();

        const UserPrompts::Answer answer =
            m_prompts.message(QStringLiteral("Не удаётся записать данные в файл %1: %2")
                                  .arg(shown(m_file->fileName()), reason),
                              UserPrompts::Buttons::RetryCancel, UserPrompts::Icon::Critical);
        if (generation != m_generation)
            return false; // stopped while the box was up
        if (answer != UserPrompts::Answer::Retry) {
            stopRecording();
            return false;
        }
    }
}

void DataRecorder::announce()
{
    const bool recording = m_file != nullptr;
    m_startAction->setEnabled(!recording);
    m_stopAction->setEnabled(recording);
    const QString where =
        recording ? QStringLiteral("Запись в файл %1").arg(shown(m_file->fileName())) : QString();
    m_stopAction->setStatusTip(where);
    m_stopAction->setToolTip(recording ? where : QString::fromUtf8(kStopCaption));
    emit recordingChanged(recording);
}
