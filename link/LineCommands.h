#pragma once

#include <QString>

class SerialControl;
class UserPrompts;

// The commands of the "&Параметры связи" menu: each reads or changes one line
// parameter of the serial control directly.
class LineCommands {
public:
    // The outcome of reading a numeric answer: the value to write, or an
    // error text for the operator.
    struct NumericAnswer {
        bool ok = false;
        int value = 0;
        QString error;
    };

    static constexpr int kMinValue = -32768;
    static constexpr int kMaxValue = 32767;

    LineCommands(SerialControl& comm, UserPrompts& prompts);

    void InputLen();
    void RThreshold();
    void SThreshold();
    void ParityReplace();
    // Toggles DTR and returns the state read back afterwards, for the check
    // mark (also after a refused toggle).
    bool DTREnable();
    void CDHolding();
    void CTSHolding();
    void DSRHolding();

    // A numeric answer: the number the text begins with (blanks anywhere in
    // it are skipped; sign, digits, a "." fraction and an exponent are read;
    // text that does not begin with a number counts as 0), rounded half to
    // even. A result outside kMinValue..kMaxValue is an error.
    static NumericAnswer parseNumericAnswer(const QString& answer);

    // The default answer of a numeric prompt: the value in decimal digits
    // with a blank in place of a plus sign (" 0", "-5").
    static QString defaultAnswer(int value);

private:
    template <typename Get, typename Set>
    void numericCommand(const QString& title, const QString& prompt, Get get, Set set);
    void showLineState(const QString& name, bool (SerialControl::*read)() const);
    void showError(const QString& description);

    SerialControl& m_comm;
    UserPrompts& m_prompts;
};
