// The About box: the program's icon, name, version and platform.
#pragma once

#include <QDialog>
#include <QString>

class CAboutDlg final : public QDialog {
 public:
  // versionText: as the main window shows it ("2.5").
  CAboutDlg(const QString& versionText, QWidget* parent);
};
