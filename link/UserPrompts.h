#pragma once

#include <QString>

class QWidget;

// The program's message boxes and input prompts behind one small interface, so
// that the logic that asks can be driven by tests without a screen.
class UserPrompts {
public:
    enum class Buttons { Ok, YesNoCancel, AbortRetryIgnore, RetryCancel };
    enum class Icon { None, Exclamation, Question, Critical };
    enum class Answer { Ok, Yes, No, Cancel, Abort, Retry, Ignore };

    virtual ~UserPrompts() = default;

    // A modal box; returns the button chosen. Closing the box gives the
    // button that stands for Cancel (Cancel, Abort when there is none, or Ok).
    virtual Answer message(const QString& text, Buttons buttons, Icon icon) = 0;

    // A modal prompt; returns the answer, or the empty text on Cancel.
    virtual QString input(const QString& title, const QString& prompt,
                          const QString& defaultAnswer) = 0;
};

// Message boxes and prompts on screen, captioned with the application title.
class QtUserPrompts : public UserPrompts {
public:
    static constexpr const char* kCaption = "Tavrel_Unit_Monitor";

    explicit QtUserPrompts(QWidget* parent = nullptr) : m_parent(parent) {}

    void setParent(QWidget* parent) { m_parent = parent; }

    Answer message(const QString& text, Buttons buttons, Icon icon) override;
    QString input(const QString& title, const QString& prompt,
                  const QString& defaultAnswer) override;

private:
    QWidget* m_parent = nullptr;
};
