/*
 * Draws the temperature history as a chart with thresholds and on/off rows, and lets the user move
 * through time. The chart view holds just the range it was given and turns mouse, wheel and keys
 * into range requests; the window clamps them and decides whether to follow the newest point. A
 * new range ends in refresh(), which settles the visible range, asks the history for a drawing
 * that suits the plot's pixel width, and rebuilds axes, series, scroll bar, buttons and hover
 * text. The value axis must be rebuilt before the series, because it also places the rows the
 * bands are drawn in.
 */
#include "TrendWindow.h"

#include "UserPrompts.h"

#include <QAreaSeries>
#include <QButtonGroup>
#include <QCategoryAxis>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsLineItem>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPushButton>
#include <QRubberBand>
#include <QSaveFile>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// Each wheel notch zooms by this factor; a drag narrower than this many
// pixels is a click.
constexpr double kWheelZoom = 0.8;
constexpr int kMinDragPixels = 5;

// Time ticks land on round local times; the smallest step that leaves this
// many pixels between labels.
constexpr int kTimeLabelPixels = 90;
// Used once the range exceeds 23 hours, when a label may carry the date as well as the time.
constexpr int kDayLabelPixels = 110;
// In seconds and ascending: updateTimeAxis() takes the first step that is wide enough and falls
// back to the last one, a week.
constexpr std::array<qint64, 20> kTimeSteps{1,     2,     5,     10,    15,     30,    60,
                                            120,   300,   600,   900,   1800,   3600,  7200,
                                            10800, 21600, 43200, 86400, 172800, 604800};

// Temperature ticks, tenths of a degree: 1, 2, 5 times a power of ten.
constexpr int kMaxValueTicks = 8;

// The band rows under the temperature, as a share of the temperature span.
constexpr double kBandRowShare = 0.075;

struct LineStyle {
    const char* name;
    QColor colour;
    double width;
    Qt::PenStyle style;
};
const LineStyle kTemperatureStyle{"Температура", QColor(0, 70, 170), 2.0, Qt::SolidLine};
const LineStyle kLowerStyle{"Нижний порог", QColor(0, 150, 200), 1.5, Qt::DashLine};
const LineStyle kUpperStyle{"Верхний порог", QColor(210, 40, 40), 1.5, Qt::DashLine};

// The rows under the temperature, from the top.
constexpr int kRowCount = 3;
const std::array<const char*, kRowCount> kRowNames{"Основной", "Резервный", "Тревога"};

// `row` indexes kRowNames and m_rows. Two bands may share a row, as the two bars of the main unit
// do.
struct BandStyle {
    const char* legend;
    int row;
    QColor colour;
};
// In the order of TrendHistory::kBands.
const std::array<BandStyle, TrendHistory::kBandCount> kBandStyles{{
    {"Основной работает: К1", 0, QColor(70, 175, 60)},
    {"Резервный работает", 1, QColor(240, 150, 20)},
    {"Тревога", 2, QColor(220, 30, 30)},
    {"Основной работает: К2", 0, QColor(140, 80, 185)},
}};
// Made in this order: the legend reads so, and К2 lies over К1 in its row.
constexpr std::array<int, TrendHistory::kBandCount> kBandOrder{0, 3, 1, 2};

// Zero seconds marks the choice without a fixed length; chooseRange() then leaves m_span alone.
struct RangeChoice {
    TrendWindow::Range range;
    const char* caption;
    qint64 seconds;
};
const std::array<RangeChoice, 4> kRanges{{
    {TrendWindow::Range::TenMinutes, "10 минут", 10 * 60},
    {TrendWindow::Range::Hour, "1 час", 60 * 60},
    {TrendWindow::Range::EightHours, "8 часов", 8 * 60 * 60},
    {TrendWindow::Range::All, "Всё", 0},
}};

// Sixteen series stand for one line on the chart, so just one of them may keep its legend entry.
// The markers exist only once the series is in the chart, so hiding them has to come after
// addSeries().
QLineSeries* makeLine(QChart* chart, const LineStyle& style, bool inLegend)
{
    auto* series = new QLineSeries(chart);
    series->setName(QString::fromUtf8(style.name));
    QPen pen(style.colour, style.width, style.style);
    pen.setCapStyle(Qt::FlatCap);
    series->setPen(pen);
    chart->addSeries(series);
    if (!inLegend)
        for (QLegendMarker* marker : chart->legend()->markers(series))
            marker->setVisible(false);
    return series;
}

// Turns tenths of a degree into degrees for plotting: a value of 215 becomes y = 21.5. x stays in
// whole seconds.
QList<QPointF> pointsOf(const QList<TrendHistory::Vertex>& vertices)
{
    QList<QPointF> points;
    points.reserve(vertices.size());
    for (const TrendHistory::Vertex& vertex : vertices)
        points.append(QPointF(static_cast<double>(vertex.second), vertex.value / 10.0));
    return points;
}

// Rounds towards minus infinity, where C++ division truncates towards zero: -7 / 5 gives -1, this
// gives -2. Callers also negate argument and result to round up: -floorDiv(-7, 5) is 2. The
// divisor must not be zero.
qint64 floorDiv(qint64 value, qint64 divisor)
{
    qint64 quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
        --quotient;
    return quotient;
}

} // namespace

// ---------------------------------------------------------------------------

TrendChartView::TrendChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent)
{
    // Without tracking, moves arrive only while a button is held, and hovering would report
    // nothing.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setRenderHint(QPainter::Antialiasing);
    // The built-in rubber band would zoom the chart's axes by itself, behind the window's back.
    // The view draws its own band and merely asks for a range.
    setRubberBand(QChartView::NoRubberBand);
    m_rubberBand = new QRubberBand(QRubberBand::Rectangle, viewport());
}

void TrendChartView::setRange(qint64 from, qint64 to)
{
    m_from = from;
    // Keeps the range at least one second wide, so timeAt() and the zoom have a span to scale.
    m_to = std::max(to, from + 1);
}

// Maps the x position linearly onto the range, also outside the plot. With 1000 to 1600 shown over
// 600 pixels starting at x = 50, x = 350 gives 1300 and x = 20 gives 970. A plot without width
// yields the start of the range instead of dividing by zero.
double TrendChartView::timeAt(const QPoint& position, bool* inPlot) const
{
    const QPointF inChart = chart()->mapFromScene(mapToScene(position));
    const QRectF plot = chart()->plotArea();
    if (inPlot)
        *inPlot = plot.contains(inChart);
    if (plot.width() <= 0)
        return static_cast<double>(m_from);
    const double share = (inChart.x() - plot.left()) / plot.width();
    return static_cast<double>(m_from) + share * static_cast<double>(m_to - m_from);
}

// A drag can begin only inside the plot; a press on the legend or the labels is swallowed.
void TrendChartView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        bool inPlot = false;
        timeAt(event->position().toPoint(), &inPlot);
        if (inPlot) {
            m_dragging = true;
            m_dragStart = event->position().toPoint();
            const QRectF plot = chart()->mapRectToScene(chart()->plotArea());
            // The plot area goes from chart to scene to viewport coordinates, the ones the band is
            // placed in. The band has the plot's full height, since a drag selects time and not
            // values.
            const QRect plotInView = mapFromScene(plot).boundingRect();
            m_rubberBand->setGeometry(
                QRect(m_dragStart.x(), plotInView.top(), 0, plotInView.height()));
            m_rubberBand->show();
        }
    }
    event->accept();
}

void TrendChartView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    if (m_dragging) {
        QRect band = m_rubberBand->geometry();
        // Ordering the two ends lets the drag run to the left of its start as well.
        band.setLeft(std::min(m_dragStart.x(), position.x()));
        band.setRight(std::max(m_dragStart.x(), position.x()));
        m_rubberBand->setGeometry(band);
    }
    bool inPlot = false;
    const double second = timeAt(position, &inPlot);
    // Runs during a drag too, so the time under the pointer stays visible while a stretch is being
    // picked.
    if (inPlot)
        emit hovered(second);
    else
        emit hoverLeft();
    event->accept();
}

void TrendChartView::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    if (event->button() == Qt::LeftButton && m_dragging) {
        m_dragging = false;
        m_rubberBand->hide();
        if (std::abs(position.x() - m_dragStart.x()) >= kMinDragPixels) {
            // Both ends are converted only now, with the range in force at release. Rounding
            // outwards to whole seconds keeps everything under the band: 1000.7 to 1060.2 asks for
            // 1000 to 1061.
            const double a = timeAt(m_dragStart);
            const double b = timeAt(position);
            emit rangeRequested(static_cast<qint64>(std::floor(std::min(a, b))),
                                static_cast<qint64>(std::ceil(std::max(a, b))));
        }
    } else if (event->button() == Qt::RightButton) {
        // Doubles the span around the middle of the view, wherever the click was.
        zoomAround(static_cast<double>(m_from + m_to) / 2, 2.0);
    }
    event->accept();
}

void TrendChartView::wheelEvent(QWheelEvent* event)
{
    const QPoint delta = event->angleDelta();
    const bool horizontal = delta.x() != 0 && delta.y() == 0;
    // Qt reports 120 units for an ordinary wheel notch; finer devices send less, which gives
    // fractions of a notch.
    const double notches = (horizontal ? delta.x() : delta.y()) / 120.0;
    if (notches == 0) {
        event->accept();
        return;
    }
    if (horizontal || event->modifiers() & Qt::ShiftModifier) {
        // A positive notch moves back in time, by a tenth of the span.
        scrollBy(-0.1 * notches);
    } else {
        bool inPlot = false;
        const double at = timeAt(event->position().toPoint(), &inPlot);
        // The power makes several notches in one event equal to the same notches one by one: two
        // give 0.8 * 0.8 = 0.64 of the span, and one notch back gives 1.25. Outside the plot the
        // middle of the view stays in place.
        zoomAround(inPlot ? at : static_cast<double>(m_from + m_to) / 2,
                   std::pow(kWheelZoom, notches));
    }
    event->accept();
}

void TrendChartView::keyPressEvent(QKeyEvent* event)
{
    const double centre = static_cast<double>(m_from + m_to) / 2;
    switch (event->key()) {
    case Qt::Key_Left:
        scrollBy(-0.1);
        break;
    case Qt::Key_Right:
        scrollBy(0.1);
        break;
    case Qt::Key_Plus:
    // On common layouts the equals sign shares a key with plus, so zooming in works without Shift.
    case Qt::Key_Equal:
        zoomAround(centre, kWheelZoom);
        break;
    case Qt::Key_Minus:
        zoomAround(centre, 1 / kWheelZoom);
        break;
    default:
        // Other keys go to the base class, which also decides whether the event counts as handled;
        // hence the return before accept().
        QChartView::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TrendChartView::leaveEvent(QEvent* event)
{
    emit hoverLeft();
    QChartView::leaveEvent(event);
}

// Scales the distance of both ends from `centre`, so that time keeps its place on screen. For 1000
// to 2000 around 1250 with factor 0.8 the result is 1050 to 1850, and 1250 is still a quarter of
// the way in. m_from and m_to change only when the window answers through setRange().
void TrendChartView::zoomAround(double centre, double factor)
{
    const double from = centre - (centre - static_cast<double>(m_from)) * factor;
    const double to = centre + (static_cast<double>(m_to) - centre) * factor;
    emit rangeRequested(static_cast<qint64>(std::llround(from)),
                        static_cast<qint64>(std::llround(to)));
}

// Rounds the shift once and adds it to both ends, so scrolling can't alter the span. A tenth of
// one hour moves 360 seconds.
void TrendChartView::scrollBy(double fraction)
{
    const auto shift = static_cast<qint64>(std::llround(fraction * double(m_to - m_from)));
    emit rangeRequested(m_from + shift, m_to + shift);
}

// ---------------------------------------------------------------------------

TrendWindow::TrendWindow(TrendHistory& history, UserPrompts& prompts, QWidget* parent)
    : QWidget(parent, Qt::Window), m_history(history), m_prompts(prompts)
{
    setObjectName(QStringLiteral("frmTrend"));
    setWindowTitle(QString::fromUtf8(kCaption));
    resize(960, 560);
    setMinimumSize(520, 340);

    m_chooseFile = [](QWidget* owner) {
        const QString suggested = QDir::home().filePath(
            QStringLiteral("trend-%1.png")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
        return QFileDialog::getSaveFileName(owner, QStringLiteral("Сохранить график как PNG"),
                                            suggested, QStringLiteral("Изображения PNG (*.png)"));
    };

    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("Показать:"), this));
    m_rangeGroup = new QButtonGroup(this);
    for (const RangeChoice& choice : kRanges) {
        auto* button = new QToolButton(this);
        button->setText(QString::fromUtf8(choice.caption));
        button->setCheckable(true);
        button->setAutoRaise(false);
        // The button's id is the Range value, which is how rangeButton() finds it again.
        // Range::Custom has no button.
        m_rangeGroup->addButton(button, static_cast<int>(choice.range));
        bar->addWidget(button);
        const Range range = choice.range;
        // clicked comes from the user and not from setChecked(), so updateButtons() can set the
        // state without starting another range change.
        connect(button, &QToolButton::clicked, this, [this, range] { chooseRange(range); });
    }
    bar->addSpacing(12);
    m_followButton = new QToolButton(this);
    m_followButton->setText(QStringLiteral("Следить за новыми"));
    m_followButton->setToolTip(QStringLiteral("График сдвигается вслед за новыми значениями"));
    m_followButton->setCheckable(true);
    connect(m_followButton, &QToolButton::clicked, this,
            [this](bool checked) { setFollowing(checked); });
    bar->addWidget(m_followButton);
    bar->addStretch(1);
    m_saveButton = new QPushButton(QStringLiteral("Сохранить как PNG..."), this);
    connect(m_saveButton, &QPushButton::clicked, this, [this] { saveImage(); });
    bar->addWidget(m_saveButton);
    layout->addLayout(bar);

    // Has to come before the layout takes m_view, which is created in there.
    buildChart();
    layout->addWidget(m_view, 1);

    m_scrollBar = new QScrollBar(Qt::Horizontal, this);
    m_scrollBar->setToolTip(QStringLiteral("Прокрутка по времени"));
    // The bar's value is the left edge of the view in seconds from m_scrollOrigin; the span is
    // carried over unchanged. updateScrollBar() raises the flag while it moves the bar itself.
    connect(m_scrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        if (m_updatingScrollBar)
            return;
        const qint64 span = m_viewTo - m_viewFrom;
        requestRange(m_scrollOrigin + value, m_scrollOrigin + value + span);
    });
    layout->addWidget(m_scrollBar);

    m_hoverLabel = new QLabel(this);
    m_hoverLabel->setObjectName(QStringLiteral("lblValue"));
    m_hoverLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Reserves a text line while the label is empty, so the chart doesn't change height as the
    // pointer enters and leaves.
    m_hoverLabel->setMinimumHeight(m_hoverLabel->fontMetrics().height() + 4);
    layout->addWidget(m_hoverLabel);

    // Gathers bursts of history changes into one redraw: the first change starts the timer, later
    // ones find it running.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(kRefreshMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &TrendWindow::refresh);
    connect(&m_history, &TrendHistory::changed, this, &TrendWindow::scheduleRefresh);

    updateButtons();
}

TrendWindow::~TrendWindow() = default;

// Creates a fixed pool of series that showDrawing() refills, so a redraw neither adds nor removes
// series. A line series joins its neighbouring points, so each stretch between gaps needs a series
// of its own.
void TrendWindow::buildChart()
{
    m_chart = new QChart;
    m_chart->setMargins(QMargins(4, 4, 8, 4));
    m_chart->legend()->setAlignment(Qt::AlignTop);
    m_chart->setAnimationOptions(QChart::NoAnimation);

    // Category axes take free text at chosen values, which allows round local times here and row
    // names beside temperatures on the other axis.
    m_timeAxis = new QCategoryAxis(m_chart);
    m_timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_valueAxis = new QCategoryAxis(m_chart);
    m_valueAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_valueAxis->setTitleText(QStringLiteral("°C"));
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_valueAxis, Qt::AlignLeft);

    for (int trace = 0; trace < kMaxTraces; ++trace)
        m_temperature[static_cast<size_t>(trace)] =
            makeLine(m_chart, kTemperatureStyle, trace == 0);
    for (int trace = 0; trace < kMaxTraces; ++trace) {
        m_lower[static_cast<size_t>(trace)] = makeLine(m_chart, kLowerStyle, trace == 0);
        m_upper[static_cast<size_t>(trace)] = makeLine(m_chart, kUpperStyle, trace == 0);
    }
    for (const int band : kBandOrder) {
        const BandStyle& style = kBandStyles[static_cast<size_t>(band)];
        // A band is the area between a stepped upper outline and a flat lower one; where the two
        // coincide nothing is filled.
        auto* upper = new QLineSeries(m_chart);
        auto* lower = new QLineSeries(m_chart);
        auto* area = new QAreaSeries(upper, lower);
        area->setName(QString::fromUtf8(style.legend));
        area->setPen(Qt::NoPen);
        area->setBrush(style.colour);
        m_chart->addSeries(area);
        m_bands[static_cast<size_t>(band)] = area;
    }
    // A series can be attached to an axis only after it was added to the chart, so this loop runs
    // last.
    for (QAbstractSeries* series : m_chart->series()) {
        series->attachAxis(m_timeAxis);
        series->attachAxis(m_valueAxis);
    }

    m_view = new TrendChartView(m_chart, this);
    m_view->setObjectName(QStringLiteral("chartTrend"));
    m_view->setMinimumHeight(220);
    connect(m_view, &TrendChartView::rangeRequested, this, &TrendWindow::requestRange);
    // A thin line across the plot marks the time under the pointer.
    m_hoverLine = new QGraphicsLineItem(m_chart);
    m_hoverLine->setPen(QPen(QColor(90, 90, 90), 1, Qt::DotLine));
    // High enough to lie over the series.
    m_hoverLine->setZValue(1000);
    m_hoverLine->hide();
    connect(m_view, &TrendChartView::hovered, this, [this](double second) {
        // The time is remembered, not the pixel, so refresh() can describe and place it anew when
        // the range moves under a resting pointer.
        m_hovering = true;
        m_hoverSecond = second;
        showHover();
    });
    connect(m_view, &TrendChartView::hoverLeft, this, [this] {
        m_hovering = false;
        showHover();
    });
    connect(m_chart, &QChart::plotAreaChanged, this, [this](const QRectF& plot) {
        // A new width calls for a drawing at another resolution. New axis labels can also shift
        // the plot area during refresh(); comparing whole pixel widths keeps an unchanged width
        // from scheduling another redraw.
        if (static_cast<int>(plot.width()) != m_columns)
            scheduleRefresh();
    });
}

// The locale shapes the numbers on the axis and in the hover text, so both are rebuilt at once.
void TrendWindow::setLocale(const QLocale& locale)
{
    m_locale = locale;
    refresh();
}

QAbstractButton* TrendWindow::rangeButton(Range range) const
{
    return m_rangeGroup->button(static_cast<int>(range));
}

TrendWindow::Range TrendWindow::openingRange(qint64 seconds)
{
    return seconds <= kWholeHistoryUpToSeconds ? Range::All : Range::Hour;
}

// Settling the range here also keeps a choice made before the first showing from being replaced in
// showEvent().
void TrendWindow::chooseRange(Range range)
{
    m_rangeSettled = true;
    m_range = range;
    for (const RangeChoice& choice : kRanges)
        if (choice.range == range && choice.seconds > 0)
            m_span = choice.seconds;
    m_following = true;
    refresh();
}

// Corrects a span outside the limits around the middle of the request: 1000 to 1020 is too short
// for the 60 second minimum and becomes 980 to 1040. The zoom, the drag, the keys and the scroll
// bar all come through here.
void TrendWindow::requestRange(qint64 from, qint64 to)
{
    qint64 span = std::clamp(to - from, kMinSpanSeconds, kMaxSpanSeconds);
    const qint64 centre = from + (to - from) / 2;
    if (span != to - from) {
        from = centre - span / 2;
        to = from + span;
    }
    m_rangeSettled = true;
    m_range = Range::Custom;
    m_span = span;
    // Reaching the newest point takes up following again.
    const qint64 newestEnd = m_history.isEmpty() ? to : m_history.lastSecond() + 1;
    // When following, the requested ends are dropped and only the span survives, since
    // updateViewRange() anchors it to the newest point. With the last second at 5000, a request
    // for 4500 to 5100 shows 4401 to 5001. An empty history counts as reached.
    m_following = to >= newestEnd;
    if (!m_following) {
        m_viewFrom = from;
        m_viewTo = to;
    }
    refresh();
}

void TrendWindow::setFollowing(bool following)
{
    if (following == m_following) {
        // A click has already flipped the checkable button; this brings it back in line with the
        // state.
        updateButtons();
        return;
    }
    m_following = following;
    if (following) {
        // Following takes up the span on screen, so the view jumps to the newest point at the same
        // zoom. Switching it off leaves m_viewFrom and m_viewTo where they are, which freezes the
        // view.
        m_span = m_viewTo - m_viewFrom;
    }
    refresh();
}

// A running timer is left alone: restarting it on each change would put the redraw off for as long
// as changes keep coming. A hidden window skips the work and catches up in showEvent().
void TrendWindow::scheduleRefresh()
{
    if (isVisible() && !m_refreshTimer->isActive())
        m_refreshTimer->start();
}

void TrendWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_rangeSettled) {
        // Opened a few minutes after the start, a fixed hour would squeeze
        // the data into a sliver at the right edge: the range the data
        // fills instead. Later showings keep what the window had.
        m_rangeSettled = true;
        // Both end seconds count, so a history of a single point spans 1 second and an empty one
        // 0.
        const qint64 spanned =
            m_history.isEmpty() ? 0 : m_history.lastSecond() + 1 - m_history.firstSecond();
        // chooseRange() already redraws, hence the return.
        chooseRange(openingRange(spanned));
        return;
    }
    refresh();
}

// Moves the view only while following; otherwise the stored range stands.
void TrendWindow::updateViewRange()
{
    if (!m_following)
        return;
    // The end is exclusive, one past the newest second. Without data the current time stands in,
    // so the axis still shows a sensible stretch.
    const qint64 end =
        m_history.isEmpty() ? QDateTime::currentSecsSinceEpoch() + 1 : m_history.lastSecond() + 1;
    qint64 from = end - m_span;
    // The whole history starts at its first point but never covers less than a minute: ten seconds
    // of data still give a 60 second view, with the data at its right edge.
    if (m_range == Range::All && !m_history.isEmpty())
        from = std::min(m_history.firstSecond(), end - kMinSpanSeconds);
    m_viewFrom = from;
    m_viewTo = end;
}

void TrendWindow::refresh()
{
    // This redraw covers whatever the pending one was for.
    m_refreshTimer->stop();
    updateViewRange();
    m_columns = std::max(1, static_cast<int>(m_chart->plotArea().width()));
    // Before the first layout the plot area is empty; a guess until then.
    const int columns = m_columns > 1 ? m_columns : std::max(100, width() - 80);
    const TrendHistory::Drawing drawing =
        m_history.drawing(m_viewFrom, m_viewTo, columns, kMaxTraces);
    // The view needs the same range as the axes, or the pointer would report times that don't
    // match the picture.
    m_view->setRange(m_viewFrom, m_viewTo);
    // Sets m_rows, which showDrawing() reads through bandRow(); swapped, the bands would be drawn
    // at the previous scale's heights.
    updateValueAxis(drawing);
    updateTimeAxis();
    showDrawing(drawing);
    updateScrollBar();
    updateButtons();
    showHover();
}

// Called for pointer moves and again at the end of refresh(), because the remembered time may then
// lie at another x and have other data near it.
void TrendWindow::showHover()
{
    if (!m_hovering) {
        m_hoverLabel->clear();
        m_hoverLine->hide();
        return;
    }
    m_hoverLabel->setText(describeAt(m_hoverSecond));
    const QRectF plot = m_chart->plotArea();
    // The reverse of timeAt(): from a time to its x in the plot.
    const double share = (m_hoverSecond - static_cast<double>(m_viewFrom)) /
                         static_cast<double>(m_viewTo - m_viewFrom);
    const double x = plot.left() + share * plot.width();
    m_hoverLine->setLine(x, plot.top(), x, plot.bottom());
    // While the view follows new data, the marked time can slide out at the left; the line is then
    // hidden, but its text stays.
    m_hoverLine->setVisible(x >= plot.left() && x <= plot.right());
}

void TrendWindow::showDrawing(const TrendHistory::Drawing& drawing)
{
    for (int trace = 0; trace < kMaxTraces; ++trace) {
        const auto index = static_cast<size_t>(trace);
        if (trace < drawing.traces.size()) {
            const TrendHistory::Trace& piece = drawing.traces[trace];
            // A stretch of one point has no line: it shows as a dot.
            const bool alone = piece.to - piece.from <= 1;
            m_temperature[index]->replace(pointsOf(piece.temperature));
            m_lower[index]->replace(pointsOf(piece.lower));
            m_upper[index]->replace(pointsOf(piece.upper));
            for (QLineSeries* line : {m_temperature[index], m_lower[index], m_upper[index]})
                line->setPointsVisible(alone);
        } else {
            // Series left over from a drawing with more stretches must be emptied, or their old
            // lines would remain.
            for (QLineSeries* line : {m_temperature[index], m_lower[index], m_upper[index]})
                if (line->count() > 0)
                    line->clear();
        }
    }

    const auto from = static_cast<double>(m_viewFrom);
    const auto to = static_cast<double>(m_viewTo);
    for (int band = 0; band < TrendHistory::kBandCount; ++band) {
        const auto index = static_cast<size_t>(band);
        const auto [bottom, top] = bandRow(band);
        // The outline runs along the bottom of the row and steps up for each span. With a view of
        // 0 to 100, a row from 18 to 19 and a span of 20 to 50, it goes (0,18), (20,18), (20,19),
        // (50,19), (50,18), (100,18).
        QList<QPointF> upper{{from, bottom}};
        for (const TrendHistory::Span& span : drawing.bands[index]) {
            const double start = std::max(from, static_cast<double>(span.from));
            const double stop = std::min(to, static_cast<double>(span.to));
            // Clipping to the view turns a span outside it into an empty or reversed one, which is
            // skipped.
            if (stop <= start)
                continue;
            upper << QPointF(start, bottom) << QPointF(start, top) << QPointF(stop, top)
                  << QPointF(stop, bottom);
        }
        upper << QPointF(to, bottom);
        m_bands[index]->upperSeries()->replace(upper);
        m_bands[index]->lowerSeries()->replace({{from, bottom}, {to, bottom}});
    }
}

// Fits the scale to the data, then adds the rows for the bands below it. Lows of 20.0 and highs of
// 25.0 are padded to 19.8 and 25.2, get a step of 1.0 and are rounded outwards to 19.0 and 26.0.
// Each row is then 7 * 0.075 = 0.525 high, so the axis starts at 17.425.
void TrendWindow::updateValueAxis(const TrendHistory::Drawing& drawing)
{
    // Tenths of a degree throughout, so the labels are exact.
    qint64 low = drawing.empty ? 200 : drawing.lowest;
    qint64 high = drawing.empty ? 250 : drawing.highest;
    // A nearly level line gets a scale of at least one degree, so tiny changes aren't blown up:
    // 21.3 to 21.5 becomes 20.9 to 21.9 before padding.
    if (high - low < 10) {
        const qint64 middle = (low + high) / 2;
        low = middle - 5;
        high = middle + 5;
    }
    const qint64 pad = std::max<qint64>(1, (high - low) / 20);
    low -= pad;
    high += pad;
    qint64 step = 1;
    // Tries 1, 2, 5, 10, 20, 50 and so on and stops at the first step that divides the span into
    // few enough parts. Steps keep growing, so the loop ends.
    for (qint64 power = 1;; power *= 10) {
        const qint64 candidates[] = {power, 2 * power, 5 * power};
        bool found = false;
        for (const qint64 candidate : candidates) {
            if ((high - low) / candidate <= kMaxValueTicks) {
                step = candidate;
                found = true;
                break;
            }
        }
        if (found)
            break;
    }
    const qint64 first = floorDiv(low, step) * step;
    const qint64 last = -floorDiv(-high, step) * step;
    const double dataLow = first / 10.0;
    const double dataHigh = last / 10.0;
    const double row = (dataHigh - dataLow) * kBandRowShare;

    const QStringList old = m_valueAxis->categoriesLabels();
    // The old labels go first: the axis wants unique labels with rising values, so new ones can't
    // be appended over them. For the same reason the rows are appended from the bottom and the
    // temperatures after them.
    for (const QString& label : old)
        m_valueAxis->remove(label);
    const double base = dataLow - kRowCount * row;
    m_valueAxis->setStartValue(base);
    // Labelled at their middles, from the bottom row up.
    for (int index = kRowCount - 1; index >= 0; --index) {
        const double rowBottom = base + (kRowCount - 1 - index) * row;
        // The bar takes the middle 64 percent of its row, which leaves a gap between neighbouring
        // rows.
        m_rows[static_cast<size_t>(index)] = {rowBottom + 0.18 * row, rowBottom + 0.82 * row};
        m_valueAxis->append(QString::fromUtf8(kRowNames[static_cast<size_t>(index)]),
                            rowBottom + 0.5 * row);
    }
    for (qint64 tick = first; tick <= last; tick += step)
        m_valueAxis->append(degrees(static_cast<qint32>(tick)), tick / 10.0);
    m_valueAxis->setRange(base, dataHigh);
}

void TrendWindow::updateTimeAxis()
{
    const qint64 from = m_viewFrom;
    const qint64 to = m_viewTo;
    const double pixels = std::max(1.0, m_chart->plotArea().width());
    const double perSecond = pixels / static_cast<double>(to - from);
    // Near a full day the same clock time comes round twice. The axis takes a label only once, so
    // the date is added.
    const bool severalDays = to - from > 23 * 60 * 60;
    const int spacing = severalDays ? kDayLabelPixels : kTimeLabelPixels;
    qint64 step = kTimeSteps.back();
    // An hour over 900 pixels is 0.25 pixels per second: 300 seconds would leave 75 pixels, too
    // few for 90, so the labels stand 600 seconds apart.
    for (const qint64 candidate : kTimeSteps) {
        if (static_cast<double>(candidate) * perSecond >= spacing) {
            step = candidate;
            break;
        }
    }
    QString format = QStringLiteral("HH:mm");
    if (step < 60)
        format = QStringLiteral("HH:mm:ss");
    else if (step >= 24 * 60 * 60)
        format = QStringLiteral("dd.MM");
    else if (severalDays)
        format = QStringLiteral("dd.MM HH:mm");

    const QStringList old = m_timeAxis->categoriesLabels();
    for (const QString& label : old)
        m_timeAxis->remove(label);
    m_timeAxis->setStartValue(static_cast<double>(from));
    // Round in local time: the offset from UTC at the range's start.
    const qint64 offset = QDateTime::fromSecsSinceEpoch(from).offsetFromUtc();
    // Rounds the start up to a multiple of the step in local time, then goes back to UTC. With an
    // offset of 10800, a step of 21600 and a start at 5000, the local 15800 rounds up to 21600 and
    // the first tick is 10800, which reads 06:00.
    for (qint64 tick = -floorDiv(-(from + offset), step) * step - offset; tick <= to;
         tick += step) {
        const QString label = QDateTime::fromSecsSinceEpoch(tick).toString(format);
        m_timeAxis->append(label, static_cast<double>(tick));
    }
    m_timeAxis->setRange(static_cast<double>(from), static_cast<double>(to));
}

void TrendWindow::updateScrollBar()
{
    // setRange() and setValue() emit valueChanged; without the flag a mere redraw would come back
    // as a request, turn the range into Custom and call refresh() again.
    m_updatingScrollBar = true;
    const qint64 span = m_viewTo - m_viewFrom;
    if (m_history.isEmpty()) {
        m_scrollBar->setRange(0, 0);
        m_scrollBar->setEnabled(false);
    } else {
        // The bar covers the view as well as the data, because the view may reach beyond the data
        // on either side.
        const qint64 start = std::min(m_history.firstSecond(), m_viewFrom);
        const qint64 end = std::max(m_history.lastSecond() + 1, m_viewTo);
        m_scrollOrigin = start;
        m_scrollBar->setEnabled(end - start > span);
        // The value is the left edge, so its maximum is the total less the span. With data from 0
        // to 10000 and a view of 4000 to 7600, the maximum is 6400 and the value 4000. The page
        // step equals the span, which sizes the handle to the visible share.
        m_scrollBar->setRange(0, static_cast<int>(end - start - span));
        m_scrollBar->setPageStep(static_cast<int>(span));
        m_scrollBar->setSingleStep(static_cast<int>(std::max<qint64>(1, span / 10)));
        m_scrollBar->setValue(static_cast<int>(m_viewFrom - start));
    }
    m_updatingScrollBar = false;
}

void TrendWindow::updateButtons()
{
    if (m_range == Range::Custom) {
        if (QAbstractButton* checked = m_rangeGroup->checkedButton()) {
            // An exclusive group doesn't let its checked button be unchecked, so exclusivity is
            // lifted for the moment. A custom range then shows no button pressed.
            m_rangeGroup->setExclusive(false);
            checked->setChecked(false);
            m_rangeGroup->setExclusive(true);
        }
    } else {
        rangeButton(m_range)->setChecked(true);
    }
    m_followButton->setChecked(m_following);
}

// One decimal in the chosen locale: 215 reads 21.5 or 21,5.
QString TrendWindow::degrees(qint32 tenths) const
{
    return m_locale.toString(tenths / 10.0, 'f', 1);
}

// Describes the recorded point nearest to the time and prints that point's own second, which may
// differ a little from the pointer's.
QString TrendWindow::describeAt(double second) const
{
    const auto at = static_cast<qint64>(std::llround(second));
    const int index = m_history.nearest(at);
    const double columnSeconds =
        static_cast<double>(m_viewTo - m_viewFrom) / std::max(1, m_columns);
    // One pixel may stand for many seconds: a day over 900 columns is 96 seconds each. A point
    // within one column therefore counts as under the pointer, even when that is more than the gap
    // limit.
    const double reach = std::max<double>(TrendHistory::kGapSeconds, columnSeconds);
    const QString timeFormat = QStringLiteral("dd.MM.yyyy HH:mm:ss");
    if (index < 0 || std::abs(static_cast<double>(m_history.point(index).second - at)) > reach)
        return QDateTime::fromSecsSinceEpoch(at).toString(timeFormat) +
               QStringLiteral("   нет данных");
    const TrendPoint point = m_history.point(index);
    QString temperature = degrees(point.temperature) + QStringLiteral(" °C");
    // The extremes are added only when the value moved within that second.
    if (point.minimum != point.maximum)
        temperature += QStringLiteral(" (за секунду %1…%2)")
                           .arg(degrees(point.minimum), degrees(point.maximum));
    const auto running = [&](TrendHistory::State state) {
        return QString::fromUtf8((point.bands & state) ? "работает" : "стоит");
    };
    // This flag swaps the names К1 and К2 between the main and the backup unit in the text below.
    const bool secondIsMain = point.bands & TrendHistory::SecondIsMain;
    // One arg() call fills the nine places together, so inserted text isn't searched for further
    // place markers.
    return QStringLiteral("%1   Температура: %2   Нижний порог: %3 °C   Верхний порог: %4 °C"
                          "   Основной: %5, %6   Резервный: %7, %8   Тревога: %9")
        .arg(QDateTime::fromSecsSinceEpoch(point.second).toString(timeFormat), temperature,
             degrees(point.lowerThreshold), degrees(point.upperThreshold),
             secondIsMain ? QStringLiteral("К2") : QStringLiteral("К1"),
             running(TrendHistory::MainRunning),
             secondIsMain ? QStringLiteral("К1") : QStringLiteral("К2"),
             running(TrendHistory::BackupRunning),
             QString::fromUtf8((point.bands & TrendHistory::Alarm) ? "есть" : "нет"));
}

QString TrendWindow::hoverText() const
{
    return m_hoverLabel->text();
}

// The rows come from the last updateValueAxis(); before the first refresh() they are zero. Bands
// that share a row return the same pair.
QPair<double, double> TrendWindow::bandRow(int band) const
{
    return m_rows[static_cast<size_t>(kBandStyles[static_cast<size_t>(band)].row)];
}

bool TrendWindow::saveImage()
{
    QString path = m_chooseFile(this);
    if (path.isEmpty())
        return false;
    // The suffix is added only when the name has none; the content is PNG whatever suffix was
    // typed.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".png");
    return saveImage(path);
}

bool TrendWindow::saveImage(const QString& path)
{
    // Points that came since the last drawing are in the image.
    if (m_refreshTimer->isActive())
        refresh();
    // Grabs the widget as drawn, so a visible hover line is in the picture too.
    const QImage image = m_view->grab().toImage();
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed save
    // leaves an existing image as it was.
    QSaveFile file(path);
    QString failure;
    if (!file.open(QIODevice::WriteOnly)) {
        failure = file.errorString();
    } else {
        QImageWriter writer(&file, "png");
        if (!writer.write(image)) {
            failure = writer.errorString();
            // Drops the partial file, so it can't take the place of the target.
            file.cancelWriting();
        } else if (!file.commit()) {
            failure = file.errorString();
        }
    }
    if (failure.isEmpty())
        return true;
    m_prompts.message(QStringLiteral("Не удалось сохранить график в файл %1:\n%2")
                          .arg(QDir::toNativeSeparators(path), failure),
                      UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
    return false;
}
