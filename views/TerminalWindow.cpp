#include "TerminalWindow.h"

#include "TerminalView.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextDocument>
#include <QtMath>

#include <algorithm>

LineTimes::LineTimes(QTextDocument* document, ClockSource clock, QObject* parent)
    : QObject(parent), m_document(document), m_clock(std::move(clock))
{
    // Lines already there began at a time nobody noted.
    m_starts.fill(0, m_document->blockCount());
    connect(m_document, &QTextDocument::contentsChange, this, &LineTimes::follow);
}

qint64 LineTimes::lineStart(int blockNumber) const
{
    return blockNumber >= 0 && blockNumber < m_starts.size() ? m_starts.at(blockNumber) : 0;
}

void LineTimes::follow(int position, int removed, int added)
{
    Q_UNUSED(removed);
    const int blockCount = m_document->blockCount();
    const QTextBlock first = m_document->findBlock(position);
    const QTextBlock last = m_document->findBlock(position + added);
    if (!first.isValid()) {
        m_starts.resize(blockCount, 0);
        return;
    }
    const int firstNumber = first.blockNumber();
    // Line breaks the change put in and took out: the document's blocks
    // after the change against the entries kept for those before it.
    const int addedBreaks = (last.isValid() ? last.blockNumber() : blockCount - 1) - firstNumber;
    const int removedBreaks = static_cast<int>(m_starts.size()) + addedBreaks - blockCount;
    if (removedBreaks < 0 || firstNumber + removedBreaks >= m_starts.size()) {
        // Out of step (cannot happen with edits reported one by one): keep
        // the count right rather than guess.
        m_starts.resize(blockCount, 0);
        stampNewText(firstNumber, blockCount - 1);
        return;
    }
    if (removedBreaks > 0) {
        // Lines joined. Taken away from the very start of a line with
        // nothing put in, what is left there is the last joined line's
        // rest (the front of the text dropped, say), and its time with it.
        if (position == first.position())
            m_starts[firstNumber] = added > 0 ? 0 : m_starts.at(firstNumber + removedBreaks);
        m_starts.remove(firstNumber + 1, removedBreaks);
    }
    if (addedBreaks > 0)
        m_starts.insert(firstNumber + 1, addedBreaks, 0);
    stampNewText(firstNumber, firstNumber + addedBreaks);
}

void LineTimes::stampNewText(int firstBlock, int lastBlock)
{
    qint64 now = 0;
    QTextBlock block = m_document->findBlockByNumber(firstBlock);
    for (int number = firstBlock; number <= lastBlock && block.isValid();
         ++number, block = block.next()) {
        if (block.length() <= 1) {
            // An empty line begins when its first character comes.
            m_starts[number] = 0;
        } else if (m_starts.at(number) == 0) {
            if (now == 0)
                now = m_clock().toMSecsSinceEpoch();
            m_starts[number] = now;
        }
    }
}

// The times of the lines in view, drawn level with each line's first row.
class TerminalWindow::StampMargin : public QWidget {
public:
    explicit StampMargin(TerminalWindow& window) : QWidget(&window), m_window(window) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::PlaceholderText));
        const int rowHeight = fontMetrics().height();
        for (const Stamp& stamp : m_window.stampsInView()) {
            painter.drawText(QRect(0, stamp.top, width() - kMarginPadding, rowHeight),
                             Qt::AlignRight | Qt::AlignTop, stamp.text);
        }
    }

private:
    TerminalWindow& m_window;
};

TerminalWindow::TerminalWindow(TerminalView& box, QMenu* viewMenu, QWidget* mainWindow)
    : QWidget(mainWindow, Qt::Window), m_box(box), m_mainWindow(mainWindow)
{
    setObjectName(QStringLiteral("frmTerminal"));
    setWindowTitle(QStringLiteral("Терминал"));
    if (m_mainWindow) {
        setWindowIcon(m_mainWindow->windowIcon());
        setFont(m_mainWindow->font());
    }

    m_lineTimes = new LineTimes(m_box.document(), systemClock(), this);

    m_stampsCheck = new QCheckBox(QStringLiteral("Время приёма строк"), this);
    m_stampsCheck->setObjectName(QStringLiteral("chkTimeStamps"));
    m_stampsCheck->setToolTip(
        QStringLiteral("Время прихода каждой строки слева от неё; в текст терминала и в журнал "
                       "оно не попадает"));

    m_margin = new StampMargin(*this);
    m_margin->setObjectName(QStringLiteral("stampMargin"));
    m_margin->setFont(m_box.font());
    m_margin->setFixedWidth(
        QFontMetrics(m_box.font()).horizontalAdvance(QStringLiteral("00:00:00")) +
        2 * kMarginPadding);
    m_margin->hide();

    m_hiddenHint = new QLabel(
        QStringLiteral("Терминал скрыт двойным щелчком.\nЩелчок в окне снова показывает его."),
        this);
    m_hiddenHint->setObjectName(QStringLiteral("hiddenHint"));
    m_hiddenHint->setAlignment(Qt::AlignCenter);
    m_hiddenHint->hide();

    auto* column = new QVBoxLayout(this);
    auto* options = new QHBoxLayout;
    options->addWidget(m_stampsCheck);
    options->addStretch(1);
    column->addLayout(options);
    m_boxRow = new QHBoxLayout;
    m_boxRow->setSpacing(0);
    m_boxRow->addWidget(m_margin);
    m_boxRow->addWidget(m_hiddenHint, 1);
    column->addLayout(m_boxRow, 1);

    connect(m_stampsCheck, &QCheckBox::toggled, this, [this] { followBoxVisibility(); });
    connect(&m_box, &QPlainTextEdit::updateRequest, m_margin, [this] {
        if (m_margin->isVisible())
            m_margin->update();
    });
    m_box.installEventFilter(this);

    m_action = new QAction(QStringLiteral("Терминал"), this);
    m_action->setObjectName(QStringLiteral("mnuTerminal"));
    m_action->setCheckable(true);
    m_action->setToolTip(QStringLiteral("Окно терминала: всё, что приходит от ЭЛК, и ввод с "
                                        "клавиатуры в линию"));
    if (viewMenu)
        viewMenu->addAction(m_action);
    connect(m_action, &QAction::toggled, this, [this](bool on) {
        if (on)
            openTerminal();
        else
            closeTerminal();
    });
}

TerminalWindow::~TerminalWindow()
{
    // The box goes home before this window, its parent meanwhile, is gone.
    closeTerminal();
}

namespace {

// The nearest widget before `widget` in its window's keyboard order that
// takes the focus by Tab; none when it stands alone.
QWidget* previousTabStop(QWidget* widget)
{
    for (QWidget* w = widget->previousInFocusChain(); w && w != widget;
         w = w->previousInFocusChain()) {
        if (widget->isAncestorOf(w) || w->window() != widget->window())
            continue;
        if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy())
            return w;
    }
    return nullptr;
}

} // namespace

void TerminalWindow::openTerminal()
{
    if (m_open) {
        raise();
        activateWindow();
        return;
    }
    m_place.parent = m_box.parentWidget();
    m_place.geometry = m_box.geometry();
    m_place.hidden = m_box.isHidden();
    m_place.hadFocus = m_box.window()->focusWidget() == &m_box;
    m_place.before = previousTabStop(&m_box);
    m_place.verticalScrollBar = m_box.verticalScrollBarPolicy();

    m_open = true;
    // Taking the box into the layout makes this window its parent.
    m_boxRow->insertWidget(1, &m_box, 1);
    if (m_place.parent)
        m_place.focusAfterLeaving = m_place.parent->window()->focusWidget();
    // The whole text is there to be read back here.
    m_box.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_box.show();
    followBoxVisibility();
    if (!m_placed)
        placeBesideMainWindow();
    {
        const QSignalBlocker blocker(m_action);
        m_action->setChecked(true);
    }
    show();
    raise();
    activateWindow();
    m_box.setFocus();
}

void TerminalWindow::closeTerminal()
{
    if (!m_open)
        return;
    m_open = false;
    {
        const QSignalBlocker blocker(m_action);
        m_action->setChecked(false);
    }
    m_box.setVerticalScrollBarPolicy(m_place.verticalScrollBar);
    if (m_place.parent) {
        m_box.setParent(m_place.parent);
        m_box.setGeometry(m_place.geometry);
        if (m_place.before)
            QWidget::setTabOrder(m_place.before, &m_box);
        m_box.setVisible(!m_place.hidden);
        // The focus comes back to the box if it had it, unless the operator
        // has put it elsewhere in that window meanwhile.
        const QWidget* focus = m_box.window()->focusWidget();
        if (m_place.hadFocus && (!focus || focus == m_place.focusAfterLeaving))
            m_box.setFocus();
    }
    followBoxVisibility();
    hide();
}

void TerminalWindow::setTimeStampsShown(bool shown)
{
    m_stampsCheck->setChecked(shown);
}

bool TerminalWindow::timeStampsShown() const
{
    return m_stampsCheck->isChecked();
}

void TerminalWindow::followBoxVisibility()
{
    const bool boxHere = m_open && !m_box.isHidden();
    m_margin->setVisible(boxHere && m_stampsCheck->isChecked());
    m_hiddenHint->setVisible(m_open && m_box.isHidden());
    m_margin->update();
}

int TerminalWindow::initialWidth() const
{
    // The widest line the unit sends, a status reply as the box shows it.
    static const QString widestLine = QStringLiteral(
        "$c +00EB 06 32 15 15 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03 7F");
    const QFontMetrics metrics(m_box.font());
    const QMargins outer = layout()->contentsMargins();
    const int box = metrics.horizontalAdvance(widestLine) +
                    2 * qCeil(m_box.document()->documentMargin()) + 2 * m_box.frameWidth() +
                    m_box.verticalScrollBar()->sizeHint().width() +
                    2 * metrics.averageCharWidth(); // the caret, and some room
    return std::max(kInitialWidth, outer.left() + outer.right() + m_margin->width() + box);
}

void TerminalWindow::placeBesideMainWindow()
{
    m_placed = true;
    // Beside the main window, narrower where the screen has less room
    // there, but not narrower than the box's own place.
    const int firstWidth = initialWidth();
    m_placement.placeFirst(QSize(firstWidth, kInitialHeight),
                           QSize(std::min(firstWidth, m_place.geometry.width()), kSmallestHeight));
}

QList<TerminalWindow::Stamp> TerminalWindow::stampsInView() const
{
    QList<Stamp> stamps;
    if (!m_open || m_box.isHidden())
        return stamps;
    const QWidget* viewport = m_box.viewport();
    const int height = viewport->height();
    for (QTextBlock block = m_box.cursorForPosition(QPoint(0, 0)).block(); block.isValid();
         block = block.next()) {
        const QRect row = m_box.cursorRect(QTextCursor(block));
        if (row.top() >= height)
            break;
        if (row.bottom() < 0)
            continue;
        const int top = m_margin->mapFrom(this, viewport->mapTo(this, QPoint(0, row.top()))).y();
        const qint64 start = m_lineTimes->lineStart(block.blockNumber());
        stamps.append({top, start == 0 ? QString()
                                       : QDateTime::fromMSecsSinceEpoch(start).toString(
                                             QStringLiteral("HH:mm:ss"))});
    }
    return stamps;
}

QStringList TerminalWindow::visibleStamps() const
{
    QStringList texts;
    if (!m_margin->isVisible())
        return texts;
    for (const Stamp& stamp : stampsInView())
        texts.append(stamp.text);
    return texts;
}

void TerminalWindow::closeEvent(QCloseEvent* event)
{
    closeTerminal();
    event->accept();
}

void TerminalWindow::mouseReleaseEvent(QMouseEvent* event)
{
    // As a click on the main window's background does: the box hidden by a
    // double-click comes back.
    if (event->button() == Qt::LeftButton && m_open && m_box.isHidden() &&
        rect().contains(event->position().toPoint()))
        m_box.show();
    QWidget::mouseReleaseEvent(event);
}

bool TerminalWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_box &&
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        followBoxVisibility();
    return QWidget::eventFilter(watched, event);
}
