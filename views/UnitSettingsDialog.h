#pragma once

#include "SettingCommands.h"
#include "WindowPlacement.h"

#include <QDialog>

#include <array>

class QAction;
class QDoubleSpinBox;
class QLabel;
class QMenu;
class QPushButton;
class QSpinBox;
class SettingsSender;
class UnitSession;

// "Уставки блока": every setting the unit's protocol carries, beside what the
// unit holds now, with the unit's answer after they were sent. The panel
// itself shows one threshold; here are both, the overheat delay, the rotation
// period and the LED alarm settings.
//
// Each value box follows the unit (the last status reply with a good
// checksum) until the operator changes it; a value that differs from the
// unit's is drawn bold. "Применить" sends the changed pairs through the
// setting requests of the panel's buttons, one after another (see
// SettingsSender); each row then shows what the unit holds after its
// request. Not modal: the panel, its buttons and the other windows stay in
// use while the requests go out and the unit answers.
class UnitSettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kMenuCaption = "Уставки блока...";

    // The rows, top to bottom.
    enum Row {
        LowerThreshold,
        UpperThreshold,
        OverheatDelay,
        RotationPeriod,
        FlashCount,
        FlashPause,
        kRowCount
    };

    // Puts "Уставки блока..." into `menu`; the dialog stands over
    // `mainWindow`.
    UnitSettingsDialog(UnitSession& session, QMenu* menu, QWidget* mainWindow);
    ~UnitSettingsDialog() override;

    QAction* action() const { return m_action; }
    SettingsSender& sender() { return *m_sender; }

    // Shows the dialog, or brings it to the front.
    void showDialog();

    // The settings the boxes hold, in the unit's units. A flash count left
    // at the unit's (shown as half its count) keeps the unit's own count.
    SettingValues wantedSettings() const;
    // Fills the boxes as if the operator had typed the values.
    void setWantedSettings(const SettingValues& settings);
    // Whether the operator changed row `row` since it last followed the unit.
    bool isEdited(Row row) const { return m_edited[row]; }

    // "Применить": sends what changed. False, with the reason shown, when
    // the run did not start.
    bool apply();
    // The boxes take the unit's values again.
    void revert();

    // Texts of the columns, for tests and the screenshot.
    QString unitText(Row row) const;
    QString answerText(Row row) const;
    QString runText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct PeriodBoxes {
        QSpinBox* days = nullptr;
        QSpinBox* hours = nullptr;
        QSpinBox* minutes = nullptr;
        QSpinBox* seconds = nullptr;
    };

    void build();
    void followUnit();
    void showRun();
    void setBoxValue(Row row, const SettingValues& settings);
    qint64 boxValue(Row row, const SettingValues& unit) const;
    void markChanged();
    void editedBy(Row row);
    static SettingPair pairOf(Row row);
    static qint64 rowValue(Row row, const SettingValues& settings);
    QString valueText(Row row, qint64 value) const;

    UnitSession& m_session;
    SettingsSender* m_sender = nullptr;
    QAction* m_action = nullptr;
    QDoubleSpinBox* m_lower = nullptr;
    QDoubleSpinBox* m_upper = nullptr;
    QSpinBox* m_delay = nullptr;
    PeriodBoxes m_period;
    QSpinBox* m_flashCount = nullptr;
    QDoubleSpinBox* m_flashPause = nullptr;
    std::array<QWidget*, kRowCount> m_boxRows{};
    std::array<QLabel*, kRowCount> m_unitLabels{};
    std::array<QLabel*, kRowCount> m_answerLabels{};
    std::array<bool, kRowCount> m_edited{};
    QLabel* m_runLabel = nullptr;
    QPushButton* m_applyButton = nullptr;
    QPushButton* m_revertButton = nullptr;
    bool m_filling = false; // the boxes are being set by the program
    bool m_placed = false;
    // Where it opens and was left; last, so that it notes the last place
    // before the rest goes.
    WindowPlacement m_placement{*this, QStringLiteral("UnitSettings"), parentWidget(), false};
};
