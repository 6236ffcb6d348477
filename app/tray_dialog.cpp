#include "app/tray_dialog.h"

#include <QDBusConnection>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include "app/status_notifier_item.h"
#include "resources/desktop/art.h"
#include "settings/settings.h"

namespace {

constexpr int kMaxTipCharacters = 127;

bool OnWayland() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool OnX11() {
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

bool TrayOptionChosen() {
  return Settings::getMinToTray() != TaskBar;
}

}  // namespace

CTrayDialog::CTrayDialog(QWidget* parent) : QDialog(parent), iconStays_(OnWayland()) {
  if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected()) {
    item_ = std::make_unique<StatusNotifierItem>(bus, QGuiApplication::desktopFileName(),
                                                 QGuiApplication::applicationDisplayName());
    item_->onActivate = [this] { OnTrayLButtonDown(); };
    item_->onTrayChanged = [this](bool present) { OnTrayChanged(present); };
  }
}

CTrayDialog::~CTrayDialog() = default;

// The D-Bus tray where there is one, else the X11 protocol. Qt's icon is made
// only then, as Qt settles the protocol of its icons at their first use.
bool CTrayDialog::ShowIcon() {
  if (iconShown_) return true;
  if (item_ && item_->Show()) {
    iconShown_ = true;
  } else if (OnX11() && QSystemTrayIcon::isSystemTrayAvailable()) {
    X11Icon().show();
    iconShown_ = X11Icon().isVisible();
  }
  return iconShown_;
}

void CTrayDialog::HideIcon() {
  if (item_) item_->Hide();
  if (x11Icon_) x11Icon_->hide();
  iconShown_ = false;
}

QSystemTrayIcon& CTrayDialog::X11Icon() {
  if (!x11Icon_) {
    x11Icon_ = std::make_unique<QSystemTrayIcon>(icon_);
    x11Icon_->setToolTip(tip_);
    connect(x11Icon_.get(), &QSystemTrayIcon::activated, this, &CTrayDialog::OnTrayActivated);
  }
  return *x11Icon_;
}

bool CTrayDialog::AddTrayIcon() {
  if (trayIconShown_.load() || !ShowIcon()) return false;
  trayIconShown_.store(true);
  return true;
}

bool CTrayDialog::RemoveTrayIcon() {
  if (!trayIconShown_.load()) return false;
  if (!iconStays_) HideIcon();
  trayIconShown_.store(false);
  return true;
}

void CTrayDialog::SetTrayIcon(int iconId) {
  if (iconId == iconId_) return;  // a status change that keeps the picture
  const QIcon icon = LoadIcon(iconId);
  if (icon.isNull()) return;
  icon_ = icon;
  iconId_ = iconId;
  if (item_) item_->SetIcon(icon_);
  if (x11Icon_) x11Icon_->setIcon(icon_);
}

void CTrayDialog::SetTrayTip(const QString& tip) {
  tip_ = tip.left(kMaxTipCharacters);
  if (item_) item_->SetToolTip(tip_);
  if (x11Icon_) x11Icon_->setToolTip(tip_);
}

void CTrayDialog::ShowAtStart() {
  if (iconStays_) FollowDecorationMinimize();
  if (iconStays_ && TrayOptionChosen()) ShowIcon();
  if (Settings::getMinToTray() == TrayOnStart && AddTrayIcon()) return;
  show();
}

void CTrayDialog::OnTrayLButtonDown() {
  OnTrayLButtonDblClk();
}

void CTrayDialog::OnTrayLButtonDblClk() {
  if (!TrayOptionChosen()) return;
  if (iconStays_ && !trayIconShown_.load()) {
    if (AddTrayIcon()) hide();
    return;
  }
  ShowFromTray();
}

void CTrayDialog::BringToFront() {
  RemoveTrayIcon();
  ShowInFront();
}

void CTrayDialog::ShowFromTray() {
  if (!RemoveTrayIcon()) return;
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

// A tray that comes after the program gets the icon where it stays; one that
// goes gives the window back.
void CTrayDialog::OnTrayChanged(bool present) {
  if (present) {
    if (iconStays_ && TrayOptionChosen()) ShowIcon();
  } else if (trayIconShown_.load()) {
    ShowFromTray();
  }
}

void CTrayDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized()) OnMinimized();
}

// Qt's Wayland decorations minimise the window's QWindow and ask the
// compositor to minimise it, without telling the widget: their button is
// seen here.
void CTrayDialog::FollowDecorationMinimize() {
  create();
  connect(windowHandle(), &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    if (state == Qt::WindowMinimized) OnMinimized();
  });
}

void CTrayDialog::OnMinimized() {
  if (!TrayOptionChosen() || !AddTrayIcon()) return;
  // Out of the state change first: the window leaves the minimised state and
  // hides, so that showing it again brings it back as it was. A dialog the
  // program never moved centres itself at every show; this one keeps the
  // place the window manager or the user gave it.
  QTimer::singleShot(0, this, [this] {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    windowHandle()->setWindowStates(windowHandle()->windowStates() & ~Qt::WindowMinimized);
    setAttribute(Qt::WA_Moved);
    hide();
  });
}
