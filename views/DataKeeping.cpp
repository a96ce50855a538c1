/*
 * Builds the recorder and the exporter on the same session and prompts, then hooks their actions
 * into the view menu and the exporter's context menu onto the grid. Either widget may be null; the
 * actions still exist and stay reachable through the accessors.
 */
#include "DataKeeping.h"

#include "DataRecorder.h"
#include "RecordExport.h"

#include <QAbstractItemView>
#include <QMenu>

DataKeeping::DataKeeping(UnitSession& session, UserPrompts& prompts, QMenu* viewMenu,
                         QAbstractItemView* recordGrid, QWidget* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("dataKeeping"));
    m_recorder = new DataRecorder(session, prompts, parent, this);
    m_export = new RecordExport(session, prompts, parent, this);
    if (viewMenu) {
        // A leading separator of a menu holding nothing else is not shown.
        viewMenu->addSeparator();
        viewMenu->addAction(m_recorder->startAction());
        viewMenu->addAction(m_recorder->stopAction());
        viewMenu->addAction(m_export->saveAction());
    }
    if (recordGrid)
        m_export->installContextMenu(recordGrid);
}
