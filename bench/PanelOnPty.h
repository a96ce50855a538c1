#pragma once

#include "BenchSupport.h"
#include "PtyUnit.h"
#include "SerialControl.h"
#include "frmMain.h"

#include <QTemporaryDir>

#include <memory>

// The real serial control, counting the bytes the panel takes in.
class CountingSerialControl : public SerialControl {
    Q_OBJECT
public:
    using SerialControl::SerialControl;
    QByteArray Input() override
    {
        QByteArray bytes = SerialControl::Input();
        bytesIn += bytes.size();
        return bytes;
    }
    qint64 bytesIn = 0;
};

// The real main window, shown on the offscreen platform, started up against
// a PtyUnit through a settings store of its own (a temporary
// XDG_CONFIG_HOME whose "Ports" section points port 13 at the pseudo-terminal).
class PanelOnPty {
public:
    PanelOnPty(const UnitSettings& settings, size_t latencySlots);
    // False, with the reason printed, when the panel could not start.
    bool startUp();
    void shutDown();

    PtyUnit unit;
    CountingSerialControl comm;
    BenchPrompts prompts;
    std::unique_ptr<frmMain> window;

private:
    QTemporaryDir m_config;
};
