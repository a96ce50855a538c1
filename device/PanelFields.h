#pragma once

#include <QString>

// The panel's twelve value boxes as the reply handlers see them: number 1 to
// 12 is Text1 to Text12. The boxes are only written, never read back.
class PanelFields {
public:
    virtual ~PanelFields() = default;
    virtual void setFieldText(int number, const QString& text) = 0;
};
