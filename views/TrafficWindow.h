#pragma once

#include "TrafficLog.h"
#include "WindowPlacement.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class SerialControl;
class UserPrompts;

// "Обмен с блоком": the line's traffic in both directions, each request the
// panel wrote (→) and each reply it read (←) on a line of its own with the
// time its first byte passed and the milliseconds since the line before.
// The communications log keeps only what the unit sends; this is the
// engineer's view of a session on the line.
//
// It records only while it is open: opening it puts a tap on the serial
// control (its writes and reads), closing it takes the tap away, so that a
// closed view costs nothing; the lines it holds stay, and a line marks the
// time nothing was recorded. It holds the last `maxLines` lines; older ones
// are dropped and counted. New lines are drawn at most once a display frame,
// however many chunks came, and can be saved to a text file.
class TrafficWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kMenuCaption = "Обмен с блоком";
    static constexpr int kFrameMs = 16;
    // The narrowest first width; wider where the font needs it.
    static constexpr int kInitialWidth = 720;
    static constexpr int kInitialHeight = 420;
    // The least room beside the panel it is put in rather than over it.
    static constexpr int kSmallestWidth = 360;
    static constexpr int kSmallestHeight = 200;

    // Returns the chosen full path, or the empty text when the operator
    // cancelled.
    using FileChooser = std::function<QString()>;

    TrafficWindow(SerialControl& comm, UserPrompts& prompts, QMenu* viewMenu, QWidget* mainWindow,
                  int maxLines = TrafficLog::kDefaultMaxLines);
    ~TrafficWindow() override;

    QAction* action() const { return m_action; }
    bool isRecording() const { return m_recording; }
    void openView();
    void closeView();

    TrafficLog& log() { return m_log; }
    QPlainTextEdit* textView() const { return m_text; }
    // The counts line above the text.
    QString countsText() const;
    // How many times lines were drawn (one append each).
    int drawCount() const { return m_draws; }

    // "Сохранить в файл...": chooses a file, asks before replacing one, and
    // writes every line held (the old file stays until the new one is
    // complete). True when saved.
    bool saveToFile();
    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void onTraffic(SerialControl::Traffic direction, const QByteArray& bytes);
    // Draws the lines ended since the last frame.
    void draw();
    void showCounts();
    void clearLines();
    // Wide enough for a status reply's line where the screen allows it.
    int initialWidth() const;
    QString chooseFile();
    bool writeFile(const QString& path);

    SerialControl& m_comm;
    UserPrompts& m_prompts;
    QWidget* m_mainWindow;
    TrafficLog m_log;
    QAction* m_action = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QLabel* m_counts = nullptr;
    QTimer m_frame;
    FileChooser m_chooser;
    bool m_recording = false;
    bool m_placed = false;
    qint64 m_closedAt = -1; // when recording last stopped
    int m_draws = 0;
    WindowPlacement m_placement{*this, QStringLiteral("TrafficView"), m_mainWindow, true};
};
