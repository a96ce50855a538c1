#pragma once

#include "ReceivedTextPipeline.h"

#include <QColor>
#include <QPlainTextEdit>
#include <QTimer>

class SerialControl;

// The terminal box `txtTerm`: shows everything the unit sends, as the received
// text pipeline cleans and inserts it, and sends the keys typed into it.
//
// Positions and lengths seen through TerminalText count a line break as two
// characters (CR LF), as the pipeline counts the received text, although the
// document keeps each line break as one block separator. The conversion costs
// a few look-ups in the document's block map, never a copy of the text.
class TerminalView : public QPlainTextEdit, public TerminalText {
    Q_OBJECT
public:
    // Place and size in the main window's client area, in twips. The left
    // edge is the client area's right edge: the box is out of view.
    static constexpr int kLeftTwips = 5400;
    static constexpr int kTopTwips = 120;
    static constexpr int kWidthTwips = 6255;
    static constexpr int kHeightTwips = 6555;
    static constexpr int kFontPointSize = 9;

    TerminalView(SerialControl& comm, const bool& LocalEcho, QWidget* parent = nullptr);

    void setTextColour(const QColor& colour);
    QColor textColour() const;

    // The whole text with every line break as CR LF, as TerminalText counts it.
    // Copies the text: for inspection, not for per-chunk work.
    QString terminalText() const;

    // Puts received text still waiting for the next refresh into the box.
    void showPendingText();
    // On screen the text goes in once a display frame (60 per second), so
    // a byte is shown at the latest one frame after it arrived.
    static constexpr int kRefreshMs = 16;
    // While no part of the box is on screen (where the main window places
    // it), nobody watches it: the text goes in less often.
    static constexpr int kUnseenRefreshMs = 500;
    // The interval of the refresh now waiting; 0 when none waits.
    int pendingRefreshMs() const { return m_refresh.isActive() ? m_refresh.interval() : 0; }

    // TerminalText
    int textLength() const override;
    void dropLeading(int count) override;
    void setCaret(int position) override;
    void select(int start, int length) override;
    void replaceSelection(const QString& text) override;

signals:
    // The serial control refused a typed key; `description` says why. The key
    // has then been handled as an ordinary edit, so it stays in the box.
    void outputRefused(const QString& description);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Text committed by an input method or a dead key goes the way of a
    // typed key: sent with the port open, shown according to the echo.
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    // Document position of a position counted with CR LF line breaks. A
    // position between the CR and the LF of a break gives the document
    // position after the break when `roundUp`, before it otherwise.
    int documentPosition(int position, bool roundUp) const;
    // The one character a key press types, as it goes to the line: false for
    // keys that type none (arrows, Home, Delete...), which the box handles on
    // its own whatever the port and the echo.
    static bool typedCharacter(const QKeyEvent* event, QString* character);
    // Sends the typed text, one write per character. Returns the refusal's
    // description when the control refused a write, else the empty text.
    QString sendTyped(const QString& text);

    // Received text appended at the end is kept here and put into the
    // document at most every kRefreshMs, so that a run of small chunks costs
    // one layout instead of one per chunk. Everything that reads or edits
    // the box puts it in first; the trim of the text bound does not need to,
    // it cuts the document's front or the waiting text's.
    bool appendsAtEnd() const;
    void schedulePendingText();

    SerialControl& m_comm;
    const bool& m_localEcho;
    QString m_pending;          // text after the document's end, breaks as CR LF
    bool m_caretAtEnd = false;  // the pipeline's caret stands after m_pending
    int m_pendingSelection = 0; // characters at the end selected for replacing
    QTimer m_refresh;
};
