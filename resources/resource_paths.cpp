/*
 * Puts the id into the path, without checking that the picture exists.
 */
#include "resources/resource_paths.h"

QString BitmapResourcePath(unsigned id) {
  return QStringLiteral(":/bitmaps/%1.bmp").arg(id);
}
