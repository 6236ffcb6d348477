/*
 * Builds the About box from its dialog template, then puts in what is known only at run time: the
 * version text and the icon at the style's message box size.
 */
#include "app/about_dlg.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "app/dialog_builder.h"
#include "resources/desktop/art.h"

CAboutDlg::CAboutDlg(const QString& versionText, QWidget* parent) : QDialog(parent) {
  // Must come first: the lookups below find the controls it creates, and their results are used
  // unchecked.
  BuildDialog(this, kAboutDialogTemplate);
  ControlById<QLabel>(this, kAboutVersion)
      ->setText(QStringLiteral("Echoplume Server Version %1 (Linux)").arg(versionText));
  auto* icon = ControlById<QLabel>(this, kAboutIcon);
  const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
  icon->setPixmap(LoadIcon(resource::kIconConnected).pixmap(size, size));
  icon->resize(size, size);
  connect(ControlById<QPushButton>(this, kOkButton), &QPushButton::clicked, this, &QDialog::accept);
}
