#pragma once

#include "DeviceState.h"
#include "WindowPlacement.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QAction;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QTextBlock;
class QTextDocument;
class TerminalView;

// When each line of a document began: the clock's time when the line's first
// character went in. Kept beside the document, one entry a block, so the
// text itself never changes; blocks dropped from the front take their times
// with them.
class LineTimes : public QObject {
    Q_OBJECT
public:
    LineTimes(QTextDocument* document, ClockSource clock, QObject* parent = nullptr);

    void setClock(ClockSource clock) { m_clock = std::move(clock); }
    // Milliseconds since the epoch; 0 for an empty line or one that began
    // before the times were kept.
    qint64 lineStart(int blockNumber) const;

private:
    void follow(int position, int removed, int added);
    void stampNewText(int firstBlock, int lastBlock);

    QTextDocument* m_document;
    ClockSource m_clock;
    QList<qint64> m_starts; // one a block of the document
};

// "Терминал": the terminal box `txtTerm`, moved out of its place beyond the
// edge of the main window into a resizable window of its own where it can
// be seen and used. The box is the same widget, so its text, caret,
// selection, keys, echo and double-click stay as they are; closing the
// window puts it back where it was, with its parent, place, visibility,
// keyboard order and focus. Lines may show the time they began in a margin
// beside the box; the box's text (and so the log and the received text
// pipeline) never holds the times.
class TerminalWindow : public QWidget {
    Q_OBJECT
public:
    // The narrowest first width; wider where the unit's widest line needs
    // it (initialWidth()).
    static constexpr int kInitialWidth = 640;
    static constexpr int kInitialHeight = 480;
    // The least height below the main window it is put in rather than
    // over the panel.
    static constexpr int kSmallestHeight = 200;
    static constexpr int kMarginPadding = 4;

    TerminalWindow(TerminalView& box, QMenu* viewMenu, QWidget* mainWindow);
    ~TerminalWindow() override;

    QAction* action() const { return m_action; }
    // Whether the box is in this window now.
    bool isOpen() const { return m_open; }
    void openTerminal();
    void closeTerminal();

    void setTimeStampsShown(bool shown);
    bool timeStampsShown() const;
    LineTimes& lineTimes() { return *m_lineTimes; }

    // The margin's texts for the lines in view, top to bottom ("" where a
    // line has no time).
    QStringList visibleStamps() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class StampMargin;
    struct Stamp {
        int top; // in the margin's coordinates
        QString text;
    };
    QList<Stamp> stampsInView() const;
    void followBoxVisibility();
    void placeBesideMainWindow();
    // Wide enough for a status reply beside the line times: no line the unit
    // sends wraps at the first width.
    int initialWidth() const;

    // Where the box stood before it came here.
    struct Place {
        QPointer<QWidget> parent;
        QRect geometry;
        bool hidden = false;
        bool hadFocus = false;
        // Where its window put the focus when the box left.
        QPointer<QWidget> focusAfterLeaving;
        QPointer<QWidget> before; // the widget before it in the keyboard order
        Qt::ScrollBarPolicy verticalScrollBar = Qt::ScrollBarAlwaysOff;
    };

    TerminalView& m_box;
    QWidget* m_mainWindow;
    QAction* m_action = nullptr;
    QCheckBox* m_stampsCheck = nullptr;
    StampMargin* m_margin = nullptr;
    QHBoxLayout* m_boxRow = nullptr;
    QLabel* m_hiddenHint = nullptr;
    LineTimes* m_lineTimes = nullptr;
    Place m_place;
    bool m_open = false;
    bool m_placed = false;
    WindowPlacement m_placement{*this, QStringLiteral("Terminal"), m_mainWindow, true};
};
