#pragma once

#include "frmMain.h"

#include <QLabel>
#include <QLocale>
#include <QStatusBar>
#include <QString>

// What a test reads off the panel's window the way the operator sees it.

// The temperature field's text for `degrees`: one decimal, the locale's
// decimal sign.
inline QString panelTemperature(double degrees)
{
    return QLocale().toString(degrees, 'f', 1);
}

// The status bar says the unit answers.
inline bool online(const frmMain& window)
{
    return window.statusPanelText(QStringLiteral("Status")) == QStringLiteral("Статус: OnLine");
}

// The status panel's tooltip: the reason of a lost line.
inline QString statusTip(frmMain& window)
{
    const auto* panel = window.statusBar()->findChild<QLabel*>(QStringLiteral("Status"));
    return panel ? panel->toolTip() : QString();
}

// The line above the status bar that tells why the line was lost, while it
// is away; empty while it is not shown.
inline QString lineLostText(const frmMain& window)
{
    const auto* line = window.findChild<QLabel*>(QStringLiteral("LineLost"));
    return line && line->isVisible() ? line->text() : QString();
}
