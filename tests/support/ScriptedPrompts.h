/*
 * Takes each answer from the front of a list the test fills beforehand, and records the question
 * first, so wording and order can be checked.
 */
#pragma once

#include "UserPrompts.h"

#include <QList>
#include <QString>
#include <QStringList>

// Message boxes and prompts answered from a script; records what was asked.
class ScriptedPrompts : public UserPrompts {
public:
    struct Asked {
        QString text;
        Buttons buttons;
        Icon icon;
    };

    Answer message(const QString& text, Buttons buttons, Icon icon) override
    {
        messages.append({text, buttons, icon});
        if (!answers.isEmpty())
            return answers.takeFirst();
        // With the script used up, an Ok box gets Ok and other boxes get Cancel, which ends a
        // retry loop.
        return buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
    }

    QString input(const QString& title, const QString& prompt,
                  const QString& defaultAnswer) override
    {
        inputs.append(title + QLatin1Char('|') + prompt + QLatin1Char('|') + defaultAnswer);
        return inputAnswers.isEmpty() ? QString() : inputAnswers.takeFirst();
    }

    QList<Asked> messages;
    QList<Answer> answers;
    QStringList inputs;
    QStringList inputAnswers;
};
