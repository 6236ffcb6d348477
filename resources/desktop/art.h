// The program's icons and pictures by resource id, from Qt's resource system
// (rendered from resources/desktop/*.svg at build time).
#pragma once

#include <QIcon>
#include <QPixmap>

// Every size of icon `id`; a null icon when there is no such icon.
QIcon LoadIcon(int id);
// Picture `id` at its own size; a null pixmap when there is no such picture.
QPixmap LoadPicture(int id);
