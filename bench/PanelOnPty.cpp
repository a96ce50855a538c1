/*
 * Starts the real window against the simulated unit: the settings store is pointed at the
 * pseudo-terminal first, then the window is made and has to open that port unaided.
 */
#include "PanelOnPty.h"

#include "SettingsStore.h"

#include <cstdio>

PanelOnPty::PanelOnPty(const UnitSettings& settings, size_t latencySlots)
    : unit(settings, latencySlots)
{
}

bool PanelOnPty::startUp()
{
    if (!unit.isValid() || !m_config.isValid()) {
        std::fprintf(stderr, "no pseudo-terminal or no temporary folder\n");
        return false;
    }
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    if (!SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"),
                              unit.devicePath())) {
        std::fprintf(stderr, "could not write the settings store\n");
        return false;
    }
    window = std::make_unique<frmMain>(comm, prompts);
    // The real dialog would wait for an operator; here it only sets the flag, and that counts as a
    // failed start.
    bool dialogShown = false;
    window->setPropertiesShower([&dialogShown](bool) { dialogShown = true; });
    if (!window->startUp() || dialogShown || !comm.PortOpen()) {
        std::fprintf(stderr, "the panel did not open %s: %s\n", qPrintable(unit.devicePath()),
                     qPrintable(prompts.messages.join(QStringLiteral("; "))));
        return false;
    }
    window->show();
    return true;
}

void PanelOnPty::shutDown()
{
    // The window is missing when startUp() failed before making it.
    unit.stop();
    if (window) {
        window->setDrainWaitMs(0);
        window->shutDown();
    }
}
