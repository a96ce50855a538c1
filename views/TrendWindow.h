#pragma once

#include "TrendHistory.h"

#include <QChartView>
#include <QLocale>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

class QAbstractButton;
class QAreaSeries;
class QButtonGroup;
class QCategoryAxis;
class QGraphicsLineItem;
class QLabel;
class QLineSeries;
class QPushButton;
class QRubberBand;
class QScrollBar;
class QTimer;
class QToolButton;
class UserPrompts;

// The chart's view: turns the mouse and the keys into requests for another
// time range (drag to zoom into a stretch, the wheel zooms around the
// pointer, Shift+wheel and the arrow keys scroll, a right click zooms out)
// and reports the time under the pointer.
class TrendChartView : public QChartView {
    Q_OBJECT
public:
    explicit TrendChartView(QChart* chart, QWidget* parent = nullptr);

    // The time range shown, seconds since 1970 UTC.
    void setRange(qint64 from, qint64 to);
    // The time (seconds since 1970 UTC) at a point of the view, and whether
    // that point lies in the plot area.
    double timeAt(const QPoint& position, bool* inPlot = nullptr) const;

signals:
    void rangeRequested(qint64 from, qint64 to);
    void hovered(double second);
    void hoverLeft();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void zoomAround(double centre, double factor);
    void scrollBy(double fraction);

    qint64 m_from = 0;
    qint64 m_to = 1;
    QRubberBand* m_rubberBand = nullptr;
    QPoint m_dragStart;
    bool m_dragging = false;
};

// "График температуры": the temperature, the lower and upper thresholds and,
// under them, the bands for the main and the backup air conditioner running
// and for an alarm, over the local time. It follows the newest point until
// the operator scrolls or zooms back; a range button or "Следить за новыми"
// brings it back. The value under the pointer is shown below the chart, and
// the view can be saved as a PNG image.
class TrendWindow : public QWidget {
    Q_OBJECT
public:
    enum class Range { TenMinutes, Hour, EightHours, All, Custom };
    // Asks for the file to save into; empty when the operator cancelled.
    using FileChooser = std::function<QString(QWidget* parent)>;

    static constexpr const char* kCaption = "График температуры";
    static constexpr qint64 kMinSpanSeconds = 60;
    static constexpr qint64 kMaxSpanSeconds = TrendHistory::kKeepSeconds + 24 * 60 * 60;
    // Line pieces kept for each line; more gaps than this in view are bridged.
    static constexpr int kMaxTraces = 16;
    static constexpr int kRefreshMs = 1000;

    TrendWindow(TrendHistory& history, UserPrompts& prompts, QWidget* parent = nullptr);
    ~TrendWindow() override;

    void setLocale(const QLocale& locale);
    void setFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

    // One of the range buttons, as the operator clicks it: that range,
    // following the newest point.
    void chooseRange(Range range);
    // The range the window opens on, for a history spanning `seconds`:
    // "Всё" while the data spans at most an hour (it then fills the plot),
    // "1 час" once there is more.
    static Range openingRange(qint64 seconds);
    static constexpr qint64 kWholeHistoryUpToSeconds = 60 * 60;
    // The operator's own range: following when it reaches the newest point.
    void requestRange(qint64 from, qint64 to);
    void setFollowing(bool following);

    Range range() const { return m_range; }
    bool isFollowing() const { return m_following; }
    qint64 viewFrom() const { return m_viewFrom; }
    qint64 viewTo() const { return m_viewTo; }

    // Draws the history's points in the current range now (otherwise at most
    // every kRefreshMs while the window is shown).
    void refresh();
    // Saves the chart as the operator sees it; false when it could not be
    // written (the operator has been told) or was cancelled.
    bool saveImage();
    bool saveImage(const QString& path);

    // What is shown for the time under the pointer.
    QString describeAt(double second) const;
    QString hoverText() const;
    // The line marking the time under the pointer.
    QGraphicsLineItem* hoverLine() const { return m_hoverLine; }

    TrendChartView* chartView() const { return m_view; }
    QChart* chart() const { return m_chart; }
    QLineSeries* temperatureSeries(int trace) const { return m_temperature[trace]; }
    QLineSeries* lowerSeries(int trace) const { return m_lower[trace]; }
    QLineSeries* upperSeries(int trace) const { return m_upper[trace]; }
    QAreaSeries* bandSeries(int band) const { return m_bands[band]; }
    QCategoryAxis* timeAxis() const { return m_timeAxis; }
    QCategoryAxis* valueAxis() const { return m_valueAxis; }
    QScrollBar* scrollBar() const { return m_scrollBar; }
    QAbstractButton* rangeButton(Range range) const;
    QToolButton* followButton() const { return m_followButton; }
    QPushButton* saveButton() const { return m_saveButton; }
    // The y values of a band's bar: from bottom to top in its row.
    QPair<double, double> bandRow(int band) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildChart();
    void scheduleRefresh();
    void updateViewRange();
    void showDrawing(const TrendHistory::Drawing& drawing);
    void updateValueAxis(const TrendHistory::Drawing& drawing);
    void updateTimeAxis();
    void updateScrollBar();
    void updateButtons();
    void showHover();
    QString degrees(qint32 tenths) const;

    TrendHistory& m_history;
    UserPrompts& m_prompts;
    FileChooser m_chooseFile;
    QLocale m_locale;

    QChart* m_chart = nullptr;
    TrendChartView* m_view = nullptr;
    QCategoryAxis* m_timeAxis = nullptr;
    QCategoryAxis* m_valueAxis = nullptr;
    std::array<QLineSeries*, kMaxTraces> m_temperature{};
    std::array<QLineSeries*, kMaxTraces> m_lower{};
    std::array<QLineSeries*, kMaxTraces> m_upper{};
    std::array<QAreaSeries*, TrendHistory::kBandCount> m_bands{};
    std::array<QPair<double, double>, 3> m_rows{}; // main, backup, alarm: bottom and top
    QButtonGroup* m_rangeGroup = nullptr;
    QToolButton* m_followButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QScrollBar* m_scrollBar = nullptr;
    QLabel* m_hoverLabel = nullptr;
    QGraphicsLineItem* m_hoverLine = nullptr;
    QTimer* m_refreshTimer = nullptr;

    Range m_range = Range::Hour;
    qint64 m_span = 60 * 60;
    bool m_following = true;
    qint64 m_viewFrom = 0;
    qint64 m_viewTo = 1;
    qint64 m_scrollOrigin = 0;
    bool m_updatingScrollBar = false;
    int m_columns = 0;
    double m_hoverSecond = -1;
    bool m_hovering = false;
    // Until the first showing or the operator's first choice, the range is
    // taken from the data at the first showing.
    bool m_rangeSettled = false;
};
