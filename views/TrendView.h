#pragma once

#include "TrendHistory.h"

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QWidget;
class TrendWindow;
class UnitSession;
class UserPrompts;
class WindowPlacement;

// The temperature trend of the panel: its history, collected from the
// session's first status reply whether or not anyone looks, and the menu
// item "График температуры" that opens its window (or brings it to the
// front). The window is made when it is first opened and kept, with its
// range, until the panel ends.
class TrendView : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kMenuCaption = "График температуры";
    // The least room beside the panel the window is put in rather than
    // over it.
    static constexpr int kSmallestWidth = 420;
    static constexpr int kSmallestHeight = 300;

    // The item goes first in `menu`. The window opens beside `mainWindow`
    // (when given) the first time, and where it was left afterwards.
    TrendView(UnitSession& session, QMenu& menu, UserPrompts& prompts, QObject* parent = nullptr,
              const QWidget* mainWindow = nullptr);
    ~TrendView() override;

    TrendHistory& history() { return m_history; }
    QAction* action() const { return m_action; }
    // Nullptr until the window was first opened.
    TrendWindow* window() const { return m_window.get(); }

    void showWindow();

private:
    TrendHistory m_history;
    UserPrompts& m_prompts;
    QAction* m_action = nullptr;
    const QWidget* m_mainWindow;
    std::unique_ptr<TrendWindow> m_window;
    // After the window: it goes first and notes where the window was left.
    std::unique_ptr<WindowPlacement> m_placement;
};
