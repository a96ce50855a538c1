#pragma once

#include "PanelFields.h"

#include <QMap>

// Panel value boxes that remember what was written to them.
class RecordingPanelFields : public PanelFields {
public:
    void setFieldText(int number, const QString& text) override
    {
        texts[number] = text;
        ++writes;
    }

    QMap<int, QString> texts;
    int writes = 0;
};
