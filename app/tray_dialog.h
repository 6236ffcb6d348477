// A dialog that can live in the notification area instead of the task bar.
//
// Stands for the dialog base class that owns one Shell_NotifyIcon icon. The
// icon is a StatusNotifierItem (app/status_notifier_item) where the session
// bus has a tray watcher, asked each time the icon is added, else Qt's tray
// icon over the X11 tray protocol on X11. The minimise system command is the
// window's change to the minimised state; the icon's mouse messages are its
// activation: a click or a double click restores the window, the context
// click does nothing, and the icon has no menu.
//
// On X11 the icon is shown exactly while the window is hidden, as on
// Windows. A Wayland program is not told when the compositor minimises it,
// so there, with a tray option and a tray, the icon stays while the program
// runs and a click hides the window into it or brings it back; the minimise
// Qt's own window decorations ask for (their button) hides it too,
// and "Tray on Start" starts with only the icon. The compositor's own
// minimise stays an ordinary one.
//
// On a desktop without any tray the icon cannot be added: minimising then
// stays an ordinary minimise to the task bar and "Tray on Start" shows the
// window. A tray that goes away while the window is hidden in it gives the
// window back, so the window never ends up hidden with no way back.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>
#include <atomic>
#include <memory>

class StatusNotifierItem;

class CTrayDialog : public QDialog {
 public:
  explicit CTrayDialog(QWidget* parent = nullptr);
  ~CTrayDialog() override;

  // The window goes into the tray: shows the icon (where it is not shown
  // already). False when the window is in the tray already or the desktop
  // has no tray.
  bool AddTrayIcon();
  // The window comes out of the tray: removes the icon, except where it
  // stays. False when the window is not in the tray.
  bool RemoveTrayIcon();
  // Loads icon `iconId` for the tray, shown or not; an icon that does not
  // load leaves the previous one.
  void SetTrayIcon(int iconId);
  // At most 127 characters of `tip`.
  void SetTrayTip(const QString& tip);
  QString trayTip() const { return tip_; }
  // Any thread: the window is hidden in the tray.
  bool trayIconShown() const { return trayIconShown_.load(); }

  // The start of the modal run: shows the window, unless the minimise option
  // is "Tray on Start" and the icon could be added.
  void ShowAtStart();

  // What a click and a double click on the icon do: with a tray option,
  // bring the window back to the front out of the tray (or, where the icon
  // stays, hide a shown window into it).
  void OnTrayLButtonDown();
  void OnTrayLButtonDblClk();
  // Whatever the minimise option: out of the tray or the task bar, in front.
  void BringToFront();

 protected:
  // Minimised with a tray option: the icon instead of the window.
  void changeEvent(QEvent* event) override;

 private:
  void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
  bool ShowIcon();
  void HideIcon();
  void ShowFromTray();
  void ShowInFront();
  void OnTrayChanged(bool present);
  void FollowDecorationMinimize();
  // Minimised with a tray option: the icon instead of the window.
  void OnMinimized();
  QSystemTrayIcon& X11Icon();

  // Where the icon stays while the program runs (Wayland).
  const bool iconStays_;
  std::unique_ptr<StatusNotifierItem> item_;  // with a session bus
  std::unique_ptr<QSystemTrayIcon> x11Icon_;  // made once the X11 protocol is needed
  QIcon icon_;
  int iconId_ = 0;
  QString tip_;
  bool iconShown_ = false;
  std::atomic<bool> trayIconShown_{false};
};
