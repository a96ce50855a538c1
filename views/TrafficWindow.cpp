/*
 * Shows the serial traffic as text while the window is open. openView() puts a tap on the serial
 * control; each chunk it delivers passes through onTraffic() into the log, and a timer then has
 * draw() move the finished lines from the log to the text widget. closeView() takes the tap away,
 * whether the menu item or the window's close button led to it. Showing, hiding and the menu mark
 * call one another, so m_recording guards the steps that belong to one change of state. Saving
 * writes from the log and not from the widget.
 */
#include "TrafficWindow.h"

#include "FileSaving.h"
#include "LogFile.h"
#include "SerialControl.h"
#include "SheetText.h"
#include "UserPrompts.h"
#include "WindowPlacement.h"

#include <QAction>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>

#include <algorithm>

namespace {

// The times handed to the log come from here, so lines, pauses and closings share one wall clock
// and can be subtracted from one another.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

TrafficWindow::TrafficWindow(SerialControl& comm, UserPrompts& prompts, QMenu* viewMenu,
                             QWidget* mainWindow, int maxLines)
    : QWidget(mainWindow, Qt::Window), m_comm(comm), m_prompts(prompts), m_mainWindow(mainWindow),
      m_log(maxLines)
{
    setObjectName(QStringLiteral("frmTraffic"));
    setWindowTitle(QStringLiteral("Обмен с блоком"));
    if (m_mainWindow) {
        setWindowIcon(m_mainWindow->windowIcon());
        setFont(m_mainWindow->font());
    }

    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("lblCounts"));
    auto* save = new QPushButton(QStringLiteral("Сохранить в файл..."), this);
    save->setObjectName(QStringLiteral("cmdSave"));
    auto* clear = new QPushButton(QStringLiteral("Очистить"), this);
    clear->setObjectName(QStringLiteral("cmdClear"));

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("txtTraffic"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setUndoRedoEnabled(false);
    // The document holds what the log holds: older lines leave both.
    m_text->setMaximumBlockCount(m_log.maxLines());
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_text->setToolTip(QStringLiteral("→ запрос панели, ← ответ блока; время прихода первого "
                                      "байта строки и миллисекунды от начала предыдущей"));

    auto* options = new QHBoxLayout;
    options->addWidget(m_counts, 1);
    options->addWidget(save);
    options->addWidget(clear);
    auto* column = new QVBoxLayout(this);
    column->addLayout(options);
    column->addWidget(m_text, 1);

    // Single shot: an idle line costs no wake-ups, and onTraffic() or draw() starts the timer
    // again when there is something to wait for.
    m_frame.setSingleShot(true);
    connect(&m_frame, &QTimer::timeout, this, &TrafficWindow::draw);
    connect(save, &QPushButton::clicked, this, &TrafficWindow::saveToFile);
    connect(clear, &QPushButton::clicked, this, &TrafficWindow::clearLines);

    m_action = new QAction(QString::fromUtf8(kMenuCaption), this);
    m_action->setObjectName(QStringLiteral("mnuTraffic"));
    m_action->setCheckable(true);
    m_action->setToolTip(QStringLiteral("Запросы панели и ответы блока со временем, в порядке "
                                        "прохождения по линии"));
    if (viewMenu)
        viewMenu->addAction(m_action);
    // Called directly, openView() checks the action, which leads back into openView() once. That
    // inner call finds recording and placement done, and checking a checked action emits nothing,
    // so it ends there.
    connect(m_action, &QAction::toggled, this, [this](bool on) {
        if (on)
            openView();
        else
            closeView();
    });
    showCounts();
}

TrafficWindow::~TrafficWindow()
{
    // The tap's function holds this window's pointer, so it must be gone before the window is,
    // because the serial control is only referenced and not owned.
    m_comm.setTrafficTap({});
}

void TrafficWindow::openView()
{
    if (!m_recording) {
        m_recording = true;
        // A pause is noted only between two recordings with lines still held: m_closedAt is -1
        // before the first closing and after clearing.
        if (m_closedAt >= 0 && !m_log.lines().empty())
            m_log.notePause(m_closedAt, nowMs());
        m_comm.setTrafficTap([this](SerialControl::Traffic direction, const QByteArray& bytes) {
            onTraffic(direction, bytes);
        });
        // Draws what the log already has, such as the pause line, without waiting for the first
        // bytes.
        draw();
    }
    if (!m_placed) {
        m_placed = true;
        m_placement.placeFirst(QSize(initialWidth(), kInitialHeight),
                               QSize(kSmallestWidth, kSmallestHeight));
    }
    m_action->setChecked(true);
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

int TrafficWindow::initialWidth() const
{
    // A status reply's line whole beside its time, where the screen allows.
    const QString widest =
        TrafficLog::lineText({TrafficLog::Kind::Received, 0, 99999,
                              QByteArray("$c +00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C"
                                         "      21/11/10 09:05:038D\r\n"),
                              0});
    const int text = QFontMetrics(m_text->font()).horizontalAdvance(widest);
    // What surrounds the text: the frame and the document margin on both sides, the scroll bar and
    // the layout's margins. Without it the widest line would need scrolling sideways.
    const int chrome = 2 * m_text->frameWidth() + m_text->verticalScrollBar()->sizeHint().width() +
                       layout()->contentsMargins().left() + layout()->contentsMargins().right() +
                       2 * int(m_text->document()->documentMargin()) + 8;
    return std::max(kInitialWidth, text + chrome);
}

void TrafficWindow::closeView()
{
    // Hiding, unchecking and closing can each come here again, so the stop is recorded once.
    // m_recording falls before draw(), which then does not start the timer for a further wait.
    if (m_recording) {
        m_recording = false;
        m_comm.setTrafficTap({});
        m_closedAt = nowMs();
        // With true the open line ends at once: no more bytes will come to finish it.
        m_log.endQuietLines(m_closedAt, true);
        draw();
    }
    m_action->setChecked(false);
    hide();
}

void TrafficWindow::closeEvent(QCloseEvent* event)
{
    // The window's own close button takes the same way as the menu item, so the tap and the check
    // mark go with it.
    closeView();
    event->accept();
}

void TrafficWindow::onTraffic(SerialControl::Traffic direction, const QByteArray& bytes)
{
    m_log.add(direction, bytes, nowMs());
    // A timer due within a frame is left alone, so steady traffic cannot keep putting the drawing
    // off: chunks at 0, 5 and 10 ms are drawn together at about 16 ms. A longer wait set by draw()
    // is cut to one frame.
    if (!m_frame.isActive() || m_frame.remainingTime() > kFrameMs)
        m_frame.start(kFrameMs);
}

void TrafficWindow::draw()
{
    // Comes before takeNew(), so that a line that has just been quiet long enough is part of this
    // drawing.
    m_log.endQuietLines(nowMs());
    const QList<TrafficLog::Line> lines = m_log.takeNew();
    if (!lines.isEmpty()) {
        QString text;
        for (const TrafficLog::Line& line : lines) {
            // The break goes between lines and not after the last, where appendPlainText() would
            // make an empty paragraph of it.
            if (!text.isEmpty())
                text += QLatin1Char('\n');
            text += TrafficLog::lineText(line);
        }
        // One paragraph per line; the view follows the end while it shows
        // the end.
        m_text->appendPlainText(text);
        ++m_draws;
        showCounts();
    }
    // A line still open is drawn once it ends or has been quiet long enough.
    if (m_recording && m_log.hasOpenLine())
        m_frame.start(TrafficLog::kQuietLineMs);
}

void TrafficWindow::showCounts()
{
    m_counts->setText(countsText());
}

QString TrafficWindow::countsText() const
{
    QString text =
        QStringLiteral("Строк: %1 (не более %2)").arg(m_log.lines().size()).arg(m_log.maxLines());
    if (m_log.dropped() > 0)
        text += QStringLiteral(", более ранних отброшено: %1").arg(m_log.dropped());
    return text;
}

void TrafficWindow::clearLines()
{
    m_log.clear();
    m_text->clear();
    // With no stop time left, the next opening notes no pause unless recording has stopped again
    // in between.
    m_closedAt = -1;
    showCounts();
}

QString TrafficWindow::chooseFile()
{
    QFileDialog dialog(this, QStringLiteral("Сохранить обмен с блоком"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The dialog must not ask about replacing: saveToFile() does so itself, once the suffix is
    // added and the final name is known.
    dialog.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(
        {QStringLiteral("Текстовые файлы (*.txt *.TXT)"), QStringLiteral("Все файлы (*)")});
    dialog.selectFile(QString());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

bool TrafficWindow::saveToFile()
{
    // The lines as they stand now: an open line is saved as far as it came.
    m_log.endQuietLines(nowMs(), true);
    // Puts the line just ended into the view too, so that the view and the file agree.
    draw();
    QString path;
    // Any answer but Yes leads back to choosing a file; an empty path is the way out without
    // saving.
    for (;;) {
        path = m_chooser ? m_chooser() : chooseFile();
        if (path.isEmpty())
            return false;
        // Added before the check for an existing file, so that the question names the file that
        // will be written.
        path = LogFile::withDefaultSuffix(path, QStringLiteral("txt"));
        const QFileInfo info(path);
        if (!info.exists() || info.isDir())
            break; // a folder fails at the opening below
        const UserPrompts::Answer answer =
            m_prompts.message(QStringLiteral("Заменить существующий файл - %1?").arg(shown(path)),
                              UserPrompts::Buttons::YesNoCancel, UserPrompts::Icon::Question);
        if (answer == UserPrompts::Answer::Yes)
            break;
    }
    return writeFile(path);
}

bool TrafficWindow::writeFile(const QString& path)
{
    // UTF-8 with a byte order mark and CR LF, as the program's other files:
    // Notepad and the Linux tools both read it.
    QString text = m_log.fileText(nowMs());
    // fileText() has to give bare line feeds: a CR LF already in the text would come out as CR CR
    // LF.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const QByteArray bytes = SheetText::byteOrderMark() + text.toUtf8();
    return saveFileAsking(m_prompts, path, bytes, QStringLiteral("обмен с блоком"));
}
