#include "WindowPlacement.h"

#include "SettingsStore.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QStringList>
#include <QWidget>

#include <algorithm>

namespace {

// How long after the operator's last move or resize the place is written:
// a drag moves a window many times a second.
constexpr int kWriteDelayMs = 500;

} // namespace

WindowPlacement::WindowPlacement(QWidget& window, QString key, const QWidget* mainWindow,
                                 bool resizable)
    : m_window(window), m_key(std::move(key)), m_mainWindow(mainWindow), m_resizable(resizable)
{
    m_writeLater.setSingleShot(true);
    m_writeLater.setInterval(kWriteDelayMs);
    connect(&m_writeLater, &QTimer::timeout, this, &WindowPlacement::remember);
    m_window.installEventFilter(this);
}

WindowPlacement::~WindowPlacement()
{
    m_window.removeEventFilter(this);
    remember();
}

QRect WindowPlacement::besideFrame(const QRect& main, const QRect& room, QSize size, QSize smallest)
{
    size = size.boundedTo(room.size());
    smallest = smallest.boundedTo(size);
    const int rightRoom = room.right() - main.right();
    const int leftRoom = main.left() - room.left();
    const int belowRoom = room.bottom() - main.bottom();
    // Level with the main window's top, as far as the room allows.
    const auto level = [&](int height) {
        return std::max(room.top(), std::min(main.top(), room.bottom() + 1 - height));
    };
    if (rightRoom >= smallest.width()) {
        const int width = std::min(size.width(), rightRoom);
        return {main.right() + 1, level(size.height()), width, size.height()};
    }
    if (leftRoom >= smallest.width()) {
        const int width = std::min(size.width(), leftRoom);
        return {main.left() - width, level(size.height()), width, size.height()};
    }
    if (belowRoom >= smallest.height()) {
        const int height = std::min(size.height(), belowRoom);
        const int x = std::max(room.left(), std::min(main.left(), room.right() + 1 - size.width()));
        return {x, main.bottom() + 1, size.width(), height};
    }
    // No side has room: against the edge of the room where it covers the
    // least of the main window (the right edge first, then the left and the
    // bottom; never the top, where the menus and the temperature are), at
    // its size or narrowed (lowered) as far as it may be where that covers
    // less.
    const QSize narrowed(smallest.width(), size.height());
    const QSize lowered(size.width(), smallest.height());
    const auto alongX = [&](int width) {
        return std::max(room.left(), std::min(main.left(), room.right() + 1 - width));
    };
    const QRect candidates[] = {
        {QPoint(room.right() + 1 - size.width(), level(size.height())), size},
        {QPoint(room.left(), level(size.height())), size},
        {QPoint(alongX(size.width()), room.bottom() + 1 - size.height()), size},
        {QPoint(room.right() + 1 - narrowed.width(), level(narrowed.height())), narrowed},
        {QPoint(room.left(), level(narrowed.height())), narrowed},
        {QPoint(alongX(lowered.width()), room.bottom() + 1 - lowered.height()), lowered},
    };
    const auto covered = [&main](const QRect& frame) {
        const QRect common = frame.intersected(main);
        return common.isEmpty() ? qint64(0) : qint64(common.width()) * common.height();
    };
    const QRect* best = &candidates[0];
    for (const QRect& candidate : candidates) {
        if (covered(candidate) < covered(*best))
            best = &candidate;
    }
    return *best;
}

QRect WindowPlacement::keptInside(const QRect& frame, const QRect& room)
{
    const int x = std::max(room.left(), std::min(frame.left(), room.right() + 1 - frame.width()));
    const int y = std::max(room.top(), std::min(frame.top(), room.bottom() + 1 - frame.height()));
    return {x, y, frame.width(), frame.height()};
}

QString WindowPlacement::placeText(const QRect& place)
{
    return QStringLiteral("%1,%2,%3,%4")
        .arg(place.x())
        .arg(place.y())
        .arg(place.width())
        .arg(place.height());
}

std::optional<QRect> WindowPlacement::parsePlace(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    // A size no window has is not a place.
    if (numbers[2] <= 0 || numbers[3] <= 0 || numbers[2] > 100000 || numbers[3] > 100000)
        return std::nullopt;
    return QRect(numbers[0], numbers[1], numbers[2], numbers[3]);
}

QRect WindowPlacement::currentPlace() const
{
    return {m_window.pos(), m_window.size()};
}

QRect WindowPlacement::roomFor(const QRect& frame) const
{
    const QScreen* best = nullptr;
    qint64 bestArea = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(frame);
        const qint64 area = qint64(common.width()) * common.height();
        if (!common.isEmpty() && area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    if (!best && m_mainWindow)
        best = m_mainWindow->screen();
    if (!best)
        best = QGuiApplication::primaryScreen();
    return best ? best->availableGeometry() : frame;
}

QMargins WindowPlacement::frameMargins() const
{
    if (!m_mainWindow || !m_mainWindow->isVisible())
        return {};
    const QRect frame = m_mainWindow->frameGeometry();
    const QRect inner = m_mainWindow->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

void WindowPlacement::setPlace(const QRect& place)
{
    m_window.resize(place.size());
    m_window.move(place.topLeft());
    m_noted = currentPlace();
    m_moved = false;
}

void WindowPlacement::placeFirst(QSize size, QSize smallest)
{
    m_placed = true;
    const QMargins margins = frameMargins();
    if (const std::optional<QRect> stored =
            parsePlace(SettingsStore::read(QString::fromLatin1(kSection), m_key))) {
        // Where the operator left it, inside the screen it is mostly on
        // now (or the panel's, when that screen has gone).
        QSize inner =
            m_resizable ? stored->size().expandedTo(m_window.minimumSize()) : m_window.size();
        QRect frame(stored->topLeft(), inner.grownBy(margins));
        const QRect room = roomFor(frame);
        if (m_resizable) {
            inner =
                inner.boundedTo(room.size().shrunkBy(margins)).expandedTo(m_window.minimumSize());
            frame.setSize(inner.grownBy(margins));
        }
        frame = keptInside(frame, room);
        setPlace({frame.topLeft(), inner});
        return;
    }
    if (!m_mainWindow) {
        m_window.resize(size);
        m_noted = currentPlace();
        return;
    }
    // Not smaller than its layout lets it be.
    m_window.ensurePolished();
    if (m_window.layout())
        m_window.layout()->activate();
    smallest = smallest.expandedTo(m_window.minimumSizeHint()).expandedTo(m_window.minimumSize());
    if (!m_resizable)
        smallest = m_window.size();
    const QRect main = m_mainWindow->frameGeometry();
    const QRect frame =
        besideFrame(main, roomFor(main), size.grownBy(margins), smallest.grownBy(margins));
    setPlace({frame.topLeft(), frame.size().shrunkBy(margins)});
}

void WindowPlacement::keepOnScreen()
{
    if (!m_window.isVisible())
        return;
    const QRect frame = m_window.frameGeometry();
    const QRect kept = keptInside(frame, roomFor(frame));
    if (kept.topLeft() != frame.topLeft())
        m_window.move(m_window.pos() + (kept.topLeft() - frame.topLeft()));
}

void WindowPlacement::remember()
{
    m_writeLater.stop();
    if (!m_placed || !m_moved)
        return;
    m_moved = false;
    const QRect place = currentPlace();
    if (place == m_noted)
        return;
    m_noted = place;
    // A store that cannot be written loses only where the window opens
    // next time.
    SettingsStore::write(QString::fromLatin1(kSection), m_key, placeText(place));
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_window && m_placed) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            // The program's own changes arrive as sent events; the
            // operator's (a drag, the window system) as spontaneous ones.
            if (!event->spontaneous()) {
                if (!m_moved)
                    m_noted = currentPlace();
            } else if (currentPlace() != m_noted) {
                m_moved = true;
                m_writeLater.start();
            }
            break;
        case QEvent::Hide:
            remember();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
