/*
 * Shows the unit's six settings beside boxes for new values and sends changes through
 * SettingsSender. Values from the unit arrive in followUnit(), which refills the boxes of rows not
 * marked in m_edited; m_filling tells the program's own changes from the operator's. apply() turns
 * the boxes into whole numbers in the unit's own scale and hands them to the sender, whose
 * progress returns through showRun() into the answer column. When a run finishes, the rows of
 * accepted pairs lose their mark and follow the unit again. The rows are edited singly but sent in
 * pairs, which pairOf() maps.
 */
#include "UnitSettingsDialog.h"

#include "SettingsSender.h"
#include "StatusDecoding.h"
#include "UnitSession.h"
#include "WindowPlacement.h"

#include <QAction>
#include <QBoxLayout>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <limits>

namespace {

// Caption and tooltip of one row, as UTF-8 literals that build() converts. The table is indexed by
// Row, so its entries must stay in the order of that enumeration.
struct RowText {
    const char* caption;
    const char* tip;
};

// The captions of the panel's rows, with the unit where the panel's own
// caption does not give it.
const std::array<RowText, UnitSettingsDialog::kRowCount> kRowTexts{{
    {"Нижний порог температуры, °C",
     "Значение температуры при котором происходит отключение кондиционера 2"},
    {"Верхний порог температуры, °C",
     "Значение температуры при котором происходит выдача сигнала тревоги и включение резервного "
     "кондиционера"},
    {"Время превышения порога, с",
     "Продолжительность превышения верхнего порога температуры, после которого принимается "
     "решение о тревоге"},
    {"Период ротации", "Период времени между переключением кондиционеров"},
    {"Количество вспышек светодиодов",
     "Количество вспышек, при превышении которого принимается решение о наличии тревоги"},
    {"Длительность паузы между вспышками, с",
     "Длительность паузы между вспышками, при превышении которой сбрасывается счетчик вспышек"},
}};

// 64 bits wide, so that days multiplied by it are worked out in 64 bits as well.
constexpr qint64 kSecondsPerDay = 86400;

const QColor kAcceptedColour(0, 120, 0);
const QColor kTroubleColour(190, 0, 0);

// One of the four boxes of the rotation period. The name is plain Latin text, while the suffix is
// Cyrillic and has to be read as UTF-8.
QSpinBox* periodBox(QWidget* parent, const char* name, int maximum, const char* suffix, int width)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(0, maximum);
    box->setSuffix(QString::fromUtf8(suffix));
    box->setMinimumWidth(width);
    return box;
}

// Changes the text colour alone, on a copy of the label's palette, so the label's other colours
// stay as they were.
void setColour(QLabel* label, const QColor& colour)
{
    QPalette look = label->palette();
    look.setColor(QPalette::WindowText, colour);
    label->setPalette(look);
}

} // namespace

UnitSettingsDialog::UnitSettingsDialog(UnitSession& session, QMenu* menu, QWidget* mainWindow)
    : QDialog(mainWindow), m_session(session)
{
    setObjectName(QStringLiteral("frmUnitSettings"));
    setWindowTitle(QStringLiteral("Уставки блока"));
    // Not modal: the panel stays usable while the unit answers one request after another.
    setModal(false);
    if (mainWindow) {
        setWindowIcon(mainWindow->windowIcon());
        setFont(mainWindow->font());
    }
    m_sender = new SettingsSender(session, this);
    build();

    m_action = new QAction(QString::fromUtf8(kMenuCaption), this);
    m_action->setObjectName(QStringLiteral("mnuUnitSettings"));
    m_action->setToolTip(QStringLiteral("Все уставки ЭЛК: оба порога температуры, время "
                                        "превышения порога, период ротации, вспышки светодиодов"));
    if (menu)
        menu->addAction(m_action);
    connect(m_action, &QAction::triggered, this, &UnitSettingsDialog::showDialog);

    connect(m_sender, &SettingsSender::unitSettingsChanged, this, [this] {
        // While hidden the boxes are filled when the dialog is shown.
        if (isVisible())
            followUnit();
    });
    connect(m_sender, &SettingsSender::runChanged, this, &UnitSettingsDialog::showRun);
    connect(m_sender, &SettingsSender::finished, this, [this] {
        // What the unit took is what it holds: those rows follow it again.
        for (const SettingsSender::PairRun& pair : m_sender->run()) {
            // Pairs that differ, went unanswered or were not sent keep their marks, so the
            // operator's values stay in the boxes and can be applied again.
            if (pair.step != SettingsSender::Step::Accepted)
                continue;
            // A pair covers two rows: accepted thresholds, for example, release both the lower and
            // the upper one.
            for (int row = 0; row < kRowCount; ++row) {
                if (pairOf(Row(row)) == pair.pair)
                    m_edited[row] = false;
            }
        }
        // Must come after the marks are cleared, because it leaves the boxes of marked rows
        // untouched.
        followUnit();
    });
}

UnitSettingsDialog::~UnitSettingsDialog() = default;

void UnitSettingsDialog::build()
{
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    // Headings take grid row 0, which is why the settings below are placed at row + 1.
    const auto header = [this, grid](int column, const char* text) {
        auto* label = new QLabel(QString::fromUtf8(text), this);
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        grid->addWidget(label, 0, column);
    };
    header(1, "В блоке");
    header(2, "Новое значение");
    header(3, "Ответ блока");

    m_lower = new QDoubleSpinBox(this);
    m_lower->setObjectName(QStringLiteral("spnLowerThreshold"));
    m_upper = new QDoubleSpinBox(this);
    m_upper->setObjectName(QStringLiteral("spnUpperThreshold"));
    for (QDoubleSpinBox* box : {m_lower, m_upper}) {
        box->setDecimals(1);
        // The limit counts tenths of a degree and the box whole degrees: a limit of 850 would let
        // the box go up to 85.0.
        box->setRange(0.0, double(kMaxThreshold) / 10.0);
        box->setSingleStep(0.1);
    }
    m_delay = new QSpinBox(this);
    m_delay->setObjectName(QStringLiteral("spnOverheatDelay"));
    m_delay->setRange(0, int(kMaxOverheatDelay));
    m_delay->setSingleStep(10);

    // The period as the panel shows it: days, hours, minutes, seconds.
    auto* periodRow = new QWidget(this);
    auto* periodLayout = new QHBoxLayout(periodRow);
    periodLayout->setContentsMargins(0, 0, 0, 0);
    periodLayout->setSpacing(4);
    const int narrow = fontMetrics().horizontalAdvance(QStringLiteral("000 д")) + 28;
    // Whole days in the longest period; a limit of 200000 s would give 2. The smaller boxes stop
    // at 23, 59 and 59, so each period has one way of being written.
    m_period.days = periodBox(periodRow, "spnPeriodDays", int(kMaxRotationPeriod / kSecondsPerDay),
                              " д", narrow);
    m_period.hours = periodBox(periodRow, "spnPeriodHours", 23, " ч", narrow);
    m_period.minutes = periodBox(periodRow, "spnPeriodMinutes", 59, " м", narrow);
    m_period.seconds = periodBox(periodRow, "spnPeriodSeconds", 59, " с", narrow);
    m_period.minutes->setSingleStep(10);
    for (QSpinBox* box : {m_period.days, m_period.hours, m_period.minutes, m_period.seconds})
        periodLayout->addWidget(box);
    periodLayout->addStretch(1);

    m_flashCount = new QSpinBox(this);
    m_flashCount->setObjectName(QStringLiteral("spnFlashCount"));
    // The box holds half of the unit's count, so its limit is halved too; boxValue() doubles the
    // number again.
    m_flashCount->setRange(0, int(kMaxFlashCount / 2));
    m_flashCount->setToolTip(QStringLiteral("Вспышки, как их показывает панель; блок считает их "
                                            "вдвое больше"));
    m_flashPause = new QDoubleSpinBox(this);
    m_flashPause->setObjectName(QStringLiteral("spnFlashPause"));
    m_flashPause->setDecimals(2);
    // The unit counts this pause in hundredths of a second, hence two decimals and the division by
    // 100.
    m_flashPause->setRange(0.0, double(kMaxFlashPause) / 100.0);
    m_flashPause->setSingleStep(0.01);

    // Indexed by Row, so the order matters. The period is entered as the container of its four
    // boxes, and code that needs the boxes themselves treats that row apart.
    m_boxRows = {m_lower, m_upper, m_delay, periodRow, m_flashCount, m_flashPause};
    static const char* const kNames[kRowCount] = {"LowerThreshold", "UpperThreshold",
                                                  "OverheatDelay",  "RotationPeriod",
                                                  "FlashCount",     "FlashPause"};
    // Room for a whole period answer, reserved from the start: the dialog's size follows its
    // contents, and a column growing with each answer would make it jump.
    const int answerWidth = fontMetrics().horizontalAdvance(QStringLiteral("в блоке 0 д 00 ч 00 м "
                                                                           "00 с"));
    for (int row = 0; row < kRowCount; ++row) {
        auto* caption = new QLabel(QString::fromUtf8(kRowTexts[row].caption), this);
        caption->setToolTip(QString::fromUtf8(kRowTexts[row].tip));
        // The period's container takes no focus, so its first box stands for the row.
        caption->setBuddy(row == RotationPeriod ? static_cast<QWidget*>(m_period.days)
                                                : m_boxRows[row]);
        grid->addWidget(caption, row + 1, 0);
        m_unitLabels[row] = new QLabel(QStringLiteral("—"), this);
        m_unitLabels[row]->setObjectName(QStringLiteral("lblUnit") + QLatin1String(kNames[row]));
        grid->addWidget(m_unitLabels[row], row + 1, 1);
        // Each box as wide as its values need, the period's four in a row.
        grid->addWidget(m_boxRows[row], row + 1, 2, Qt::AlignLeft);
        m_answerLabels[row] = new QLabel(this);
        m_answerLabels[row]->setObjectName(QStringLiteral("lblAnswer") +
                                           QLatin1String(kNames[row]));
        m_answerLabels[row]->setMinimumWidth(answerWidth);
        grid->addWidget(m_answerLabels[row], row + 1, 3);
    }
    grid->setColumnStretch(3, 1);

    // Makes the handler for one row. Changes made while followUnit() fills the boxes are ignored;
    // without that, a value from the unit would count as an edit and the row would stop following
    // the unit.
    const auto follow = [this](Row row) {
        return [this, row] {
            if (!m_filling)
                editedBy(row);
        };
    };
    // Connected after the ranges are set, so that setting up the boxes cannot mark a row as
    // edited.
    for (QDoubleSpinBox* box : {m_lower, m_upper, m_flashPause}) {
        const Row row = box == m_lower   ? LowerThreshold
                        : box == m_upper ? UpperThreshold
                                         : FlashPause;
        connect(box, &QDoubleSpinBox::valueChanged, this, follow(row));
    }
    connect(m_delay, &QSpinBox::valueChanged, this, follow(OverheatDelay));
    connect(m_flashCount, &QSpinBox::valueChanged, this, follow(FlashCount));
    // A change in any one of the four marks the whole period as edited.
    for (QSpinBox* box : {m_period.days, m_period.hours, m_period.minutes, m_period.seconds})
        connect(box, &QSpinBox::valueChanged, this, follow(RotationPeriod));

    auto* hint = new QLabel(
        QStringLiteral("Значения, отличные от уставок блока, выделены. «Применить» отправляет "
                       "только изменённые пары уставок, по одному запросу: следующий после "
                       "ответа блока на предыдущий."),
        this);
    hint->setWordWrap(true);

    m_runLabel = new QLabel(this);
    m_runLabel->setObjectName(QStringLiteral("lblRun"));
    m_runLabel->setWordWrap(true);
    // Two lines are kept free even without a message, so that the buttons do not move when a short
    // one appears.
    m_runLabel->setMinimumHeight(2 * fontMetrics().height());
    m_runLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_applyButton = new QPushButton(QStringLiteral("Применить"), this);
    m_applyButton->setObjectName(QStringLiteral("cmdApply"));
    m_applyButton->setDefault(true);
    m_revertButton = new QPushButton(QStringLiteral("Значения блока"), this);
    m_revertButton->setObjectName(QStringLiteral("cmdRevert"));
    m_revertButton->setToolTip(QStringLiteral("Вернуть в поля то, что хранит блок"));
    auto* closeButton = new QPushButton(QStringLiteral("Закрыть"), this);
    closeButton->setObjectName(QStringLiteral("cmdClose"));
    connect(m_applyButton, &QPushButton::clicked, this, &UnitSettingsDialog::apply);
    connect(m_revertButton, &QPushButton::clicked, this, &UnitSettingsDialog::revert);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_applyButton);
    buttons->addWidget(m_revertButton);
    buttons->addWidget(closeButton);

    auto* column = new QVBoxLayout(this);
    column->addLayout(grid);
    // The texts below wrap at the width of the rows above them.
    const int rowsWidth = grid->sizeHint().width();
    hint->setMaximumWidth(rowsWidth);
    m_runLabel->setMaximumWidth(rowsWidth);
    column->addWidget(hint);
    column->addWidget(m_runLabel);
    column->addLayout(buttons);
    // The layout sets the dialog's size from its contents and the operator cannot change it;
    // resizeEvent() handles the growth that longer texts bring.
    column->setSizeConstraint(QLayout::SetFixedSize);
}

void UnitSettingsDialog::showDialog()
{
    if (!m_placed) {
        // Beside the panel, which stays in view while the unit answers.
        m_placed = true;
        // The layout fixes the size: known once it has been laid out with
        // the texts it is shown with.
        followUnit();
        showRun();
        // The style and the font must be in force before the texts are measured, and activating
        // the layout works the size out now instead of at a later event. Otherwise size() below
        // could still be a provisional one.
        ensurePolished();
        layout()->activate();
        // The same size is given twice because the dialog cannot be made smaller than its
        // contents.
        m_placement.placeFirst(size(), size());
    }
    if (isMinimized())
        showNormal();
    else
        show();
    // Its frame is known once shown: against the screen's edge, the frame
    // too stays in view.
    m_placement.keepOnScreen();
    raise();
    activateWindow();
}

void UnitSettingsDialog::showEvent(QShowEvent* event)
{
    // Changes of the unit's settings are passed over while the dialog is hidden, so the rows are
    // brought up to date before it appears.
    followUnit();
    showRun();
    QDialog::showEvent(event);
}

void UnitSettingsDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // Its size follows its texts: a longer answer must not push its
    // buttons off the screen.
    m_placement.keepOnScreen();
}

// The settings travel in twos, and both rows of a pair share one request and one answer. The
// default branch stands for the two flash rows.
SettingPair UnitSettingsDialog::pairOf(Row row)
{
    switch (row) {
    case LowerThreshold:
    case UpperThreshold:
        return SettingPair::Thresholds;
    case OverheatDelay:
    case RotationPeriod:
        return SettingPair::Rotation;
    default:
        return SettingPair::Flash;
    }
}

// The value as the unit counts it: tenths of a degree, seconds, flashes in the unit's own count,
// hundredths of a second. Comparisons use these whole numbers, so rounding in the boxes cannot
// make equal settings look different.
qint64 UnitSettingsDialog::rowValue(Row row, const SettingValues& settings)
{
    switch (row) {
    case LowerThreshold:
        return settings.lowerThreshold;
    case UpperThreshold:
        return settings.upperThreshold;
    case OverheatDelay:
        return settings.overheatDelay;
    case RotationPeriod:
        return settings.rotationPeriod;
    case FlashCount:
        return settings.flashCount;
    default:
        return settings.flashPause;
    }
}

QString UnitSettingsDialog::valueText(Row row, qint64 value) const
{
    const QLocale locale;
    // Limited before it is narrowed: 3000000000 becomes 2147483647 here, where a plain conversion
    // would turn it negative.
    const auto narrowed = static_cast<qint32>(std::clamp<qint64>(
        value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
    switch (row) {
    case LowerThreshold:
    case UpperThreshold:
        return tenthsText(narrowed, locale);
    case RotationPeriod:
        return durationText(narrowed);
    // A count of 10 reads 5. An odd 11 also halves to 5, so the unit's own 11 is added; otherwise
    // the two would look alike.
    case FlashCount:
        // As the panel shows it; an odd count of the unit's is said.
        return value % 2 == 0 ? QString::number(value / 2)
                              : QStringLiteral("%1 (в счёте блока %2)").arg(value / 2).arg(value);
    case FlashPause:
        return plainQuotientText(narrowed, 100, locale);
    default:
        return QString::number(value);
    }
}

// The reverse of boxValue(): the two must use the same scale for each row, or an untouched row
// would show as changed.
void UnitSettingsDialog::setBoxValue(Row row, const SettingValues& settings)
{
    const qint64 value = rowValue(row, settings);
    switch (row) {
    case LowerThreshold:
        m_lower->setValue(double(value) / 10.0);
        break;
    case UpperThreshold:
        m_upper->setValue(double(value) / 10.0);
        break;
    case OverheatDelay:
        m_delay->setValue(int(value));
        break;
    case RotationPeriod:
        // For 93784 s: 1 day leaves 7384 s, which is 2 hours; the 184 s beyond whole hours give 3
        // minutes, and the rest is 4 seconds. Each call signals a change of its own, so the boxes
        // hold a mixed period in between.
        m_period.days->setValue(int(value / kSecondsPerDay));
        m_period.hours->setValue(int(value % kSecondsPerDay / 3600));
        m_period.minutes->setValue(int(value % 3600 / 60));
        m_period.seconds->setValue(int(value % 60));
        break;
    case FlashCount:
        m_flashCount->setValue(int(value / 2));
        break;
    default:
        m_flashPause->setValue(double(value) / 100.0);
        break;
    }
}

qint64 UnitSettingsDialog::boxValue(Row row, const SettingValues& unit) const
{
    switch (row) {
    case LowerThreshold:
        // Rounded and not cut off: a product that lands just below 253 would otherwise lose a
        // tenth of a degree.
        return qRound64(m_lower->value() * 10.0);
    case UpperThreshold:
        return qRound64(m_upper->value() * 10.0);
    case OverheatDelay:
        return m_delay->value();
    case RotationPeriod:
        // 1 day, 2 hours, 3 minutes and 4 seconds add up to 86400 + 7200 + 180 + 4 = 93784 s.
        return m_period.days->value() * kSecondsPerDay + m_period.hours->value() * 3600 +
               m_period.minutes->value() * 60 + m_period.seconds->value();
    // With 11 in the unit the box shows 5. Left at 5 it gives 11 again, so an untouched row is no
    // change; set to 6 it gives 12.
    case FlashCount:
        // The panel shows half the unit's count: a box left at that keeps
        // the unit's own count, odd or even.
        return m_flashCount->value() == unit.flashCount / 2 ? unit.flashCount
                                                            : 2 * qint64(m_flashCount->value());
    default:
        return qRound64(m_flashPause->value() * 100.0);
    }
}

SettingValues UnitSettingsDialog::wantedSettings() const
{
    // Before the unit's first answer a default set is used; only the flash count looks at it.
    const SettingValues unit = m_sender->unitSettings().value_or(SettingValues{});
    SettingValues wanted;
    wanted.lowerThreshold = boxValue(LowerThreshold, unit);
    wanted.upperThreshold = boxValue(UpperThreshold, unit);
    wanted.overheatDelay = boxValue(OverheatDelay, unit);
    wanted.rotationPeriod = boxValue(RotationPeriod, unit);
    wanted.flashCount = boxValue(FlashCount, unit);
    wanted.flashPause = boxValue(FlashPause, unit);
    return wanted;
}

// m_filling is not raised here, so each box whose value changes marks its row as edited, as if the
// operator had typed it. A box already at the value signals nothing and keeps its state.
void UnitSettingsDialog::setWantedSettings(const SettingValues& settings)
{
    for (int row = 0; row < kRowCount; ++row)
        setBoxValue(Row(row), settings);
}

// The mark says that the row was touched, not that it differs: typing the unit's value back leaves
// it set until revert() or an accepted run clears it.
void UnitSettingsDialog::editedBy(Row row)
{
    m_edited[row] = true;
    markChanged();
}

void UnitSettingsDialog::followUnit()
{
    const std::optional<SettingValues>& unit = m_sender->unitSettings();
    // Nothing can be entered until the unit's settings are known, since there would be nothing to
    // compare the new values with.
    for (QWidget* row : m_boxRows)
        row->setEnabled(unit.has_value());
    if (!unit) {
        m_applyButton->setEnabled(false);
        // The waiting message must not replace the result of a run, so it is shown only when there
        // is none.
        if (!m_sender->isRunning() && m_sender->run().isEmpty())
            m_runLabel->setText(QStringLiteral("Ждём ответа блока на опрос: его уставки ещё "
                                               "неизвестны."));
        return;
    }
    // setValue() signals within the call, so the flag is needed just for this loop.
    m_filling = true;
    for (int row = 0; row < kRowCount; ++row) {
        m_unitLabels[row]->setText(valueText(Row(row), rowValue(Row(row), *unit)));
        // The unit's column is renewed for every row, but a box with the operator's value in it is
        // kept even when the unit reports something new.
        if (!m_edited[row])
            setBoxValue(Row(row), *unit);
    }
    m_filling = false;
    // The waiting message is recognised by its first word, so a change to its wording above has to
    // be made here too. Other texts, such as a refusal from apply(), stay.
    if (!m_sender->isRunning() && m_sender->run().isEmpty() &&
        m_runLabel->text().startsWith(QLatin1String("Ждём")))
        m_runLabel->clear();
    // No second run can be started while one is under way.
    m_applyButton->setEnabled(!m_sender->isRunning());
    // Needed here because changes made while filling do not reach editedBy(), yet the unit's new
    // values may have altered which rows differ.
    markChanged();
}

// Shows two separate things: bold type where a box differs from the unit, and the revert button
// where a row was touched. With 250 in the unit, a box at 25.5 gives 255 and turns bold; set back
// to 25.0 it turns plain, but the button stays enabled.
void UnitSettingsDialog::markChanged()
{
    const std::optional<SettingValues>& unit = m_sender->unitSettings();
    bool anyEdited = false;
    for (int row = 0; row < kRowCount; ++row) {
        const bool changed = unit && boxValue(Row(row), *unit) != rowValue(Row(row), *unit);
        anyEdited = anyEdited || m_edited[row];
        // The period's entry in m_boxRows is only the container, so its four boxes are listed to
        // get the font themselves.
        const QList<QWidget*> boxes =
            row == RotationPeriod
                ? QList<QWidget*>{m_period.days, m_period.hours, m_period.minutes, m_period.seconds}
                : QList<QWidget*>{m_boxRows[row]};
        for (QWidget* box : boxes) {
            QFont font = box->font();
            // A new font makes the layout measure again, so it is set only where the weight really
            // changes.
            if (font.bold() != changed) {
                font.setBold(changed);
                box->setFont(font);
            }
        }
    }
    m_revertButton->setEnabled(anyEdited && unit.has_value());
}

// True means that the run was started, not that the unit accepted anything: the answers come later
// through showRun(). An empty text from start() is success; any other text is the reason for
// refusing and is shown as it is.
bool UnitSettingsDialog::apply()
{
    const QString why = m_sender->start(wantedSettings());
    if (why.isEmpty())
        return true;
    setColour(m_runLabel, kTroubleColour);
    m_runLabel->setText(why);
    return false;
}

void UnitSettingsDialog::revert()
{
    // Cleared first, because followUnit() refills only rows without a mark.
    m_edited.fill(false);
    followUnit();
}

// Rebuilds the whole answer column from the sender's run each time, so it can be called at any
// moment and keeps no state of its own.
void UnitSettingsDialog::showRun()
{
    using Step = SettingsSender::Step;
    const QList<SettingsSender::PairRun>& run = m_sender->run();
    for (int row = 0; row < kRowCount; ++row) {
        QLabel* label = m_answerLabels[row];
        // Both rows of a pair find the same entry. A pair that is not part of the run has none,
        // and its answer is left blank.
        const auto pair = std::find_if(run.cbegin(), run.cend(),
                                       [row](const auto& p) { return p.pair == pairOf(Row(row)); });
        if (pair == run.cend()) {
            label->clear();
            label->setToolTip({});
            continue;
        }
        QString text;
        QColor colour = palette().color(QPalette::WindowText);
        switch (pair->step) {
        case Step::Waiting:
        case Step::Queued:
            text = QStringLiteral("ждёт очереди");
            break;
        case Step::Sent:
            text = QStringLiteral("отправлено...");
            break;
        case Step::Accepted:
        // Judged per row, since one answer carries both values of the pair: with 250 and 300
        // wanted and 250 and 290 held, the lower threshold reads as accepted and the upper one
        // shows what the unit holds. Both steps require the answer to be present, as it is read
        // without a check.
        case Step::Differs: {
            const qint64 held = rowValue(Row(row), *pair->answer);
            // Compared with what the run set out to send and not with the boxes, which the
            // operator may have changed since.
            if (held == rowValue(Row(row), m_sender->wanted())) {
                text = QStringLiteral("принято");
                colour = kAcceptedColour;
            } else {
                text = QStringLiteral("в блоке ") + valueText(Row(row), held);
                colour = kTroubleColour;
            }
            break;
        }
        case Step::NoAnswer:
            text = QStringLiteral("нет ответа");
            colour = kTroubleColour;
            break;
        case Step::NotSent:
            text = QStringLiteral("не отправлено");
            colour = kTroubleColour;
            break;
        }
        label->setText(text);
        label->setToolTip(pair->note);
        setColour(label, colour);
    }
    // Without a run the label is left alone, since it may hold the waiting message or a refusal.
    if (!run.isEmpty()) {
        // One pair in trouble is enough to colour the summary of the whole run.
        const bool trouble = std::any_of(run.cbegin(), run.cend(), [](const auto& p) {
            return p.step == Step::Differs || p.step == Step::NoAnswer || p.step == Step::NotSent;
        });
        setColour(m_runLabel, trouble ? kTroubleColour : palette().color(QPalette::WindowText));
        m_runLabel->setText(m_sender->summary());
    }
    // The same condition as in followUnit(), repeated because a run can start or end without the
    // unit's settings changing.
    m_applyButton->setEnabled(!m_sender->isRunning() && m_sender->unitSettings().has_value());
}

// This and the two methods below read the labels back, so they return what the operator sees and
// not a value worked out anew.
QString UnitSettingsDialog::unitText(Row row) const
{
    return m_unitLabels[row]->text();
}

QString UnitSettingsDialog::answerText(Row row) const
{
    return m_answerLabels[row]->text();
}

QString UnitSettingsDialog::runText() const
{
    return m_runLabel->text();
}
