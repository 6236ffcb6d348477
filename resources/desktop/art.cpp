/*
 * Builds resource paths from an id and loads what is there; icon sizes without a file are skipped,
 * so an icon may hold fewer sizes than the table lists.
 */
#include "resources/desktop/art.h"

#include <QFile>
#include <QString>

namespace {
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
}

QIcon LoadIcon(int id) {
  QIcon icon;
  for (int size : kIconSizes) {
    const QString path = QStringLiteral(":/art/%1-%2.png").arg(id).arg(size);
    if (QFile::exists(path)) icon.addFile(path, QSize(size, size));
  }
  return icon;
}

QPixmap LoadPicture(int id) {
  return QPixmap(QStringLiteral(":/art/%1.png").arg(id));
}
