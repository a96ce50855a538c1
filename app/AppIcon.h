#pragma once

#include <QIcon>
#include <QImage>

// The program's icon, drawn in code: a blue panel with a thermometer between
// two air-conditioner fans. One image per size the window system may ask for.
QImage appIconImage(int size);
QIcon appIcon();
