#pragma once

#include <QSize>

class QWidget;

// Moves `window` beside `mainWindow` so that both stay in view: to its right
// where the screen has room for at least `narrowest` pixels of width, else
// to its left, else against the screen's right edge; level with its top.
// The window gets `size`, narrowed to the room beside (not below
// `narrowest`) and to the screen. Only the size without a main window.
void placeBeside(QWidget& window, const QWidget* mainWindow, QSize size, int narrowest);

// Moves a shown `window` back into its screen's available area where it
// reaches past an edge (a window of fixed size that its texts widened after
// it was placed); one larger than the screen keeps its top left corner in
// view.
void keepOnScreen(QWidget& window);
