#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <optional>

class QWidget;

// Where the panel's own windows open (the unit's settings, the traffic
// view, the terminal, the trend): where the operator left each of them the
// last time, kept inside a screen, else beside the main window so that it
// covers none of the panel's fields. The place is remembered per window in
// the settings store, section "Windows", under the window's key, as
// "x,y,width,height" (the frame's top left corner and the window's size);
// a value that does not read as four numbers is ignored.
//
// Owned by the window it places, as a member, so that it goes before the
// window does and can note the window's last place.
class WindowPlacement : public QObject {
public:
    static constexpr const char* kSection = "Windows";

    // `resizable`: whether a remembered size is given back too (a window
    // whose layout fixes its size keeps that). `mainWindow` may be null.
    WindowPlacement(QWidget& window, QString key, const QWidget* mainWindow, bool resizable);
    ~WindowPlacement() override;

    // Before the window is first shown: the remembered place if there is
    // one, else beside the main window with `size` where the room allows,
    // narrowed to the room but not below `smallest`.
    void placeFirst(QSize size, QSize smallest);
    // A shown window is moved back inside its screen where it reaches past
    // an edge (its texts widened it, or the frame came out larger than
    // guessed). Not taken as the operator's move.
    void keepOnScreen();
    // Writes the window's place to the store now if the window system (the
    // operator) moved or resized it since it was placed or last written.
    void remember();

    // The frame's place for a new window of frame size `size` beside the
    // main window's frame `main` inside `room` (a screen's available area):
    // to its right where there are at least `smallest` pixels of width,
    // else to its left, else below it where there are `smallest` pixels of
    // height; narrowed (or lowered) to that room. Where none has room, the
    // window stands against the right, left or bottom edge of the room,
    // narrowed or lowered towards `smallest`, where it covers the least of
    // the main window. Always inside `room` as far as the size allows.
    static QRect besideFrame(const QRect& main, const QRect& room, QSize size, QSize smallest);
    // `frame` moved to lie inside `room`; one larger than the room keeps
    // its top left corner in it.
    static QRect keptInside(const QRect& frame, const QRect& room);
    // The stored text of a place and back; nullopt for any other text.
    static QString placeText(const QRect& place);
    static std::optional<QRect> parsePlace(const QString& text);

    QString key() const { return m_key; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Where the window is now: its frame's top left corner and its size.
    QRect currentPlace() const;
    // The available area of the screen that `frame` is mostly on, else the
    // main window's, else the first screen's.
    QRect roomFor(const QRect& frame) const;
    // The main window's frame beyond its client area, the best guess for a
    // window not yet framed.
    QMargins frameMargins() const;
    void setPlace(const QRect& place);

    QWidget& m_window;
    QString m_key;
    const QWidget* m_mainWindow;
    bool m_resizable;
    bool m_placed = false;
    // The place the program gave the window or last wrote to the store,
    // and whether the window system has moved or resized it since (the
    // operator's drag): only that is remembered.
    QRect m_noted;
    bool m_moved = false;
    QTimer m_writeLater;
};
