#pragma once

#include "TrendHistory.h"

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class TrendWindow;
class UnitSession;
class UserPrompts;

// The temperature trend of the panel: its history, collected from the
// session's first status reply whether or not anyone looks, and the menu
// item "График температуры" that opens its window (or brings it to the
// front). The window is made when it is first opened and kept, with its
// range, until the panel ends.
class TrendView : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kMenuCaption = "График температуры";

    // The item goes first in `menu`.
    TrendView(UnitSession& session, QMenu& menu, UserPrompts& prompts, QObject* parent = nullptr);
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
    std::unique_ptr<TrendWindow> m_window;
};
