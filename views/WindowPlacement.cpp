/*
 * Fits windows into the part of a screen left free by taskbars: placeBeside chooses size and
 * position next to a main window, and keepOnScreen pulls a visible window back by its frame.
 */
#include "WindowPlacement.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>

void placeBeside(QWidget& window, const QWidget* mainWindow, QSize size, int narrowest)
{
    window.resize(size);
    if (!mainWindow)
        return;
    const QRect main = mainWindow->frameGeometry();
    const QScreen* screen = mainWindow->screen();
    if (!screen) {
        window.move(main.right() + 1, main.top());
        return;
    }
    const QRect room = screen->availableGeometry();
    narrowest = std::min(narrowest, size.width());
    // QRect::right() is the last column inside, so this is the count of free columns: 1919 - 1499
    // leaves 420.
    const int rightRoom = room.right() - main.right();
    const int leftRoom = main.left() - room.left();
    int width = std::min(size.width(), room.width());
    // Used when neither side is wide enough: the window sits at the right edge, over the main one.
    int x = room.right() + 1 - width;
    if (rightRoom >= narrowest) {
        width = std::min(width, rightRoom);
        x = main.right() + 1;
    } else if (leftRoom >= narrowest) {
        width = std::min(width, leftRoom);
        x = main.left() - width;
    }
    const int height = std::min(size.height(), room.height());
    const int y = std::max(room.top(), std::min(main.top(), room.bottom() + 1 - height));
    window.resize(width, height);
    window.move(std::max(room.left(), x), y);
}

void keepOnScreen(QWidget& window)
{
    const QScreen* screen = window.screen();
    if (!screen || !window.isVisible())
        return;
    const QRect room = screen->availableGeometry();
    const QRect frame = window.frameGeometry();
    // The left edge wins over the right, so a frame wider than the screen keeps its start in view.
    const int x = std::max(room.left(), std::min(frame.left(), room.right() + 1 - frame.width()));
    const int y = std::max(room.top(), std::min(frame.top(), room.bottom() + 1 - frame.height()));
    if (x != frame.left() || y != frame.top())
        window.move(window.pos() + QPoint(x - frame.left(), y - frame.top()));
}
