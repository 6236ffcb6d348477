// The program's pictures in Qt's resource system, by the resource ids the
// window uses (the record button bitmaps 134 to 137 and 158 to 161).
#pragma once

#include <QString>

// ":/bitmaps/<id>.bmp"
QString BitmapResourcePath(unsigned id);
