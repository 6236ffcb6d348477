#include "app/tray_dialog.h"

#include <QEvent>
#include <QTimer>

#include "resources/desktop/art.h"
#include "settings/settings.h"

namespace {
constexpr int kMaxTipCharacters = 127;
}

CTrayDialog::CTrayDialog(QWidget* parent) : QDialog(parent) {
  connect(&trayIcon_, &QSystemTrayIcon::activated, this, &CTrayDialog::OnTrayActivated);
}

bool CTrayDialog::AddTrayIcon() {
  if (trayIconShown_.load() || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
  trayIcon_.show();
  trayIconShown_.store(trayIcon_.isVisible());
  return trayIconShown_.load();
}

bool CTrayDialog::RemoveTrayIcon() {
  if (!trayIconShown_.load()) return false;
  trayIcon_.hide();
  trayIconShown_.store(false);
  return true;
}

void CTrayDialog::SetTrayIcon(int iconId) {
  const QIcon icon = LoadIcon(iconId);
  if (!icon.isNull()) trayIcon_.setIcon(icon);
}

void CTrayDialog::SetTrayTip(const QString& tip) {
  trayIcon_.setToolTip(tip.left(kMaxTipCharacters));
}

void CTrayDialog::ShowAtStart() {
  if (Settings::getMinToTray() == TrayOnStart && AddTrayIcon()) return;
  show();
}

void CTrayDialog::OnTrayLButtonDown() {
  OnTrayLButtonDblClk();
}

void CTrayDialog::OnTrayLButtonDblClk() {
  if (Settings::getMinToTray() == TaskBar || !RemoveTrayIcon()) return;
  ShowInFront();
}

void CTrayDialog::BringToFront() {
  RemoveTrayIcon();
  ShowInFront();
}

void CTrayDialog::ShowInFront() {
  showNormal();
  raise();
  activateWindow();
}

void CTrayDialog::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) {
    OnTrayLButtonDown();
  } else if (reason == QSystemTrayIcon::DoubleClick) {
    OnTrayLButtonDblClk();
  }
}

void CTrayDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  if (Settings::getMinToTray() == TaskBar || !AddTrayIcon()) return;
  // Out of the state change first: the window leaves the minimised state and
  // hides, so that showing it again brings it back as it was. A dialog the
  // program never moved centres itself at every show; this one keeps the
  // place the window manager or the user gave it.
  QTimer::singleShot(0, this, [this] {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    setAttribute(Qt::WA_Moved);
    hide();
  });
}
