#include "TerminalView.h"

#include "SerialControl.h"
#include "Twips.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

TerminalView::TerminalView(SerialControl& comm, const bool& LocalEcho, QWidget* parent)
    : QPlainTextEdit(parent), m_comm(comm), m_localEcho(LocalEcho)
{
    setObjectName(QStringLiteral("txtTerm"));
    setGeometry(twips(kLeftTwips), twips(kTopTwips), twips(kWidthTwips), twips(kHeightTwips));

    QFont terminalFont(QStringLiteral("Terminal"), kFontPointSize);
    // Where there is no "Terminal" font, a fixed-pitch one suits best.
    terminalFont.setStyleHint(QFont::TypeWriter);
    setFont(terminalFont);

    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves the focus on, as in the other boxes of the window.
    setTabChangesFocus(true);
    // Every received chunk is an edit; an undo history would keep them all
    // and outgrow the bound the pipeline puts on the text.
    setUndoRedoEnabled(false);

    m_refresh.setSingleShot(true);
    m_refresh.setInterval(kRefreshMs);
    connect(&m_refresh, &QTimer::timeout, this, &TerminalView::showPendingText);
}

bool TerminalView::appendsAtEnd() const
{
    return m_caretAtEnd;
}

void TerminalView::schedulePendingText()
{
    if (!m_refresh.isActive())
        m_refresh.start(isVisible() && !visibleRegion().isEmpty() ? kRefreshMs : kUnseenRefreshMs);
}

void TerminalView::showPendingText()
{
    m_refresh.stop();
    m_caretAtEnd = false;
    m_pendingSelection = 0;
    if (m_pending.isEmpty())
        return;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // A CR LF pair becomes one line break of the document.
    cursor.insertText(m_pending);
    m_pending.clear();
    setTextCursor(cursor);
}

void TerminalView::setTextColour(const QColor& colour)
{
    QPalette p = palette();
    p.setColor(QPalette::Active, QPalette::Text, colour);
    p.setColor(QPalette::Inactive, QPalette::Text, colour);
    setPalette(p);
}

QColor TerminalView::textColour() const
{
    return palette().color(QPalette::Active, QPalette::Text);
}

QString TerminalView::terminalText() const
{
    const_cast<TerminalView*>(this)->showPendingText();
    QString text = document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return text;
}

int TerminalView::textLength() const
{
    const QTextDocument* doc = document();
    // characterCount() holds the final block separator, which is no text;
    // every other separator is a line break worth two characters.
    return doc->characterCount() - 1 + doc->blockCount() - 1 + static_cast<int>(m_pending.size());
}

int TerminalView::documentPosition(int position, bool roundUp) const
{
    const QTextDocument* doc = document();
    position = std::clamp(position, 0, textLength());
    // The last block whose start, counted with CR LF breaks, is at or
    // before the position. A block's start moves by one per break before it.
    int low = 0;
    int high = doc->blockCount() - 1;
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (doc->findBlockByNumber(middle).position() + middle <= position)
            low = middle;
        else
            high = middle - 1;
    }
    const QTextBlock block = doc->findBlockByNumber(low);
    const int offset = position - (block.position() + low);
    const int blockTextLength = block.length() - 1;
    if (offset <= blockTextLength)
        return block.position() + offset;
    // Between the CR and the LF of this block's line break.
    return block.position() + blockTextLength + (roundUp ? 1 : 0);
}

void TerminalView::dropLeading(int count)
{
    if (count <= 0)
        return;
    // The text waiting for the refresh stays where it waits: a trim costs no
    // layout of its own, only the removal from the document's front.
    const int pending = static_cast<int>(m_pending.size());
    const int documentLength = textLength() - pending;
    m_pendingSelection = 0;
    QTextCursor cursor(document());
    if (count <= documentLength || pending == 0) {
        cursor.setPosition(documentPosition(count, true), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        return;
    }
    if (documentLength > 0) {
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    int dropped = std::min(count - documentLength, pending);
    // A cut between the CR and the LF of a waiting line break takes the
    // whole break, as it does in the document.
    if (dropped < pending && dropped > 0 && m_pending.at(dropped - 1) == QLatin1Char('\r') &&
        m_pending.at(dropped) == QLatin1Char('\n'))
        ++dropped;
    m_pending.remove(0, dropped);
}

void TerminalView::setCaret(int position)
{
    // The common case, the caret to the end for received text, waits for
    // the refresh like the text itself.
    if (position >= textLength()) {
        m_caretAtEnd = true;
        m_pendingSelection = 0;
        return;
    }
    showPendingText();
    QTextCursor cursor = textCursor();
    cursor.setPosition(documentPosition(position, true));
    setTextCursor(cursor);
}

void TerminalView::select(int start, int length)
{
    // The last characters of text still waiting are selected where they
    // wait; a selection that would split a line break covers the whole break.
    const int pending = static_cast<int>(m_pending.size());
    if (pending > 0 && length > 0 && start + length == textLength() && length <= pending) {
        int selected = length;
        if (selected < pending && m_pending.at(pending - selected) == QLatin1Char('\n'))
            ++selected;
        m_caretAtEnd = true;
        m_pendingSelection = selected;
        return;
    }
    showPendingText();
    // A selection that would split a line break covers the whole break.
    QTextCursor cursor = textCursor();
    cursor.setPosition(documentPosition(start, false));
    cursor.setPosition(documentPosition(start + std::max(length, 0), true),
                       QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

void TerminalView::replaceSelection(const QString& text)
{
    if (appendsAtEnd()) {
        m_pending.chop(m_pendingSelection);
        m_pendingSelection = 0;
        m_pending += text;
        schedulePendingText();
        return;
    }
    QTextCursor cursor = textCursor();
    // A CR LF pair becomes one line break of the document.
    cursor.insertText(text);
    setTextCursor(cursor);
}

bool TerminalView::typedCharacter(const QKeyEvent* event, QString* character)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        *character = QStringLiteral("\r");
        return true;
    case Qt::Key_Backspace:
        *character = QString(QChar(8));
        return true;
    case Qt::Key_Delete:
        return false;
    default:
        break;
    }
    const QList<uint> codes = event->text().toUcs4();
    if (codes.size() != 1 || codes.front() == 0x7f)
        return false;
    // A character beyond the 16-bit range has no single-byte form; one "?"
    // stands for it (the code page gives "?" for the others).
    *character = codes.front() > 0xffff ? QStringLiteral("?") : QString(QChar(codes.front()));
    return true;
}

QString TerminalView::sendTyped(const QString& text)
{
    try {
        for (const QChar c : text)
            m_comm.Output(QString(c));
    } catch (const SerialError& error) {
        return error.description();
    }
    return {};
}

void TerminalView::keyPressEvent(QKeyEvent* event)
{
    showPendingText();
    QString character;
    if (!typedCharacter(event, &character) || !m_comm.PortOpen()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const QString refused = sendTyped(character);
    if (!refused.isEmpty()) {
        // The key did not go out: keep it in the box, as with the port closed.
        QPlainTextEdit::keyPressEvent(event);
        emit outputRefused(refused);
        return;
    }
    if (m_localEcho) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    moveCursor(QTextCursor::End);
    event->accept();
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event)
{
    showPendingText();
    const QString committed = event->commitString();
    if (committed.isEmpty() || !m_comm.PortOpen()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // A character beyond the 16-bit range has no single-byte form: one "?"
    // stands for it, as for a typed key.
    QString typed;
    for (const uint code : committed.toUcs4())
        typed += code > 0xffff ? QStringLiteral("?") : QString(QChar(code));
    const QString refused = sendTyped(typed);
    if (!refused.isEmpty()) {
        QPlainTextEdit::inputMethodEvent(event);
        emit outputRefused(refused);
        return;
    }
    if (m_localEcho) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // Echo off: the text is only sent; what is still being composed is
    // shown as usual.
    QInputMethodEvent uncommitted(event->preeditString(), event->attributes());
    QPlainTextEdit::inputMethodEvent(&uncommitted);
    moveCursor(QTextCursor::End);
    event->accept();
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Hiding keeps the text and the caret; the word under the pointer is not
    // selected first, as the base class would.
    hide();
    event->accept();
}
