/*
 * Keeps the caret and selection as plain numbers beside the string, so edits can be checked
 * without a widget.
 */
#pragma once

#include "ReceivedTextPipeline.h"

// A terminal box made of a plain string, caret and selection.
class TerminalBuffer : public TerminalText {
public:
    int textLength() const override { return static_cast<int>(text.size()); }
    void dropLeading(int count) override { text.remove(0, count); }
    void setCaret(int position) override
    {
        caret = position;
        selectionLength = 0;
    }
    void select(int start, int length) override
    {
        caret = start;
        selectionLength = length;
    }
    void replaceSelection(const QString& insert) override
    {
        // With nothing selected this inserts: "xy" with the caret at 2 and "a" gives "xya" and
        // caret 3.
        text.replace(caret, selectionLength, insert);
        caret += static_cast<int>(insert.size());
        selectionLength = 0;
    }

    QString text;
    int caret = 0;
    int selectionLength = 0;
};
