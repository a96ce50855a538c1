#pragma once

#include "PanelFields.h"
#include "SerialControl.h"
#include "UserPrompts.h"

#include <QString>
#include <QStringList>

#include <array>
#include <vector>

// Helpers shared by the benchmarks: the offscreen platform, clocks, memory
// figures, a stand-in serial control and sinks for the panel's outputs.
namespace Bench {

// Sets QT_QPA_PLATFORM=offscreen unless the caller chose a platform. Call
// before the QApplication is made.
void ensureOffscreen();

// One line naming the build: type and sanitizers, so that figures of a
// sanitizer build are never mistaken for release ones.
QString buildDescription();

double wallSeconds();       // monotonic
double processCpuSeconds(); // all threads of the process
double threadCpuSeconds();  // the calling thread

struct Memory {
    long peakKb = 0;     // VmHWM
    long residentKb = 0; // VmRSS
};
Memory readMemory();
QString formatMemory(const Memory& memory);

// The value below which `fraction` (0..1) of the samples lie; 0 when empty.
double percentile(std::vector<double> samples, double fraction);
double median(std::vector<double> samples);

} // namespace Bench

// A serial control that is always "open" and only counts what is written:
// the handlers' requests need no line. Bytes put in `incoming` are what
// Input() hands over.
class BenchSerialControl : public SerialControl {
    Q_OBJECT
public:
    using SerialControl::SerialControl;

    bool PortOpen() const override { return true; }
    void setPortOpen(bool) override {}
    void Output(const QString& text) override
    {
        ++writes;
        lastWritten = text;
    }
    int OutBufferCount() const override { return 0; }
    QByteArray Input() override
    {
        QByteArray out;
        out.swap(incoming);
        return out;
    }

    QByteArray incoming;
    QString lastWritten;
    long writes = 0;
};

// The panel's twelve value boxes, kept as texts.
class BenchPanelFields : public PanelFields {
public:
    void setFieldText(int number, const QString& text) override
    {
        if (number >= 1 && number <= 12)
            texts[static_cast<size_t>(number)] = text;
    }
    std::array<QString, 13> texts;
};

// Prompts that nobody answers on screen: each is kept, and gets Ok when that
// is the only button, Cancel otherwise (a failed log write then closes the
// log instead of retrying for ever).
class BenchPrompts : public UserPrompts {
public:
    Answer message(const QString& text, Buttons buttons, Icon) override
    {
        messages.append(text);
        return buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
    }
    QString input(const QString&, const QString&, const QString&) override { return {}; }
    QStringList messages;
};
