/*
 * Collects the temperature trend from construction on and opens its window from a menu item. The
 * history is attached to the session before any window exists, so the first opening already has
 * the earlier points. showWindow() makes the window and its placement once and later shows the
 * same pair again.
 */
#include "TrendView.h"

#include "TrendWindow.h"
#include "WindowPlacement.h"

#include <QAction>
#include <QMenu>

TrendView::TrendView(UnitSession& session, QMenu& menu, UserPrompts& prompts, QObject* parent,
                     const QWidget* mainWindow)
    : QObject(parent), m_prompts(prompts), m_mainWindow(mainWindow)
{
    m_history.attach(session);
    m_action = new QAction(QString::fromUtf8(kMenuCaption), &menu);
    m_action->setObjectName(QStringLiteral("mnuTrend"));
    const QList<QAction*> existing = menu.actions();
    // Inserting before a null action appends, which covers an empty menu.
    menu.insertAction(existing.isEmpty() ? nullptr : existing.first(), m_action);
    connect(m_action, &QAction::triggered, this, &TrendView::showWindow);
}

TrendView::~TrendView() = default;

void TrendView::showWindow()
{
    if (!m_window) {
        m_window = std::make_unique<TrendWindow>(m_history, m_prompts);
        m_placement = std::make_unique<WindowPlacement>(*m_window, QStringLiteral("Trend"),
                                                        m_mainWindow, true);
        m_placement->placeFirst(m_window->size(), QSize(kSmallestWidth, kSmallestHeight));
    }
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
