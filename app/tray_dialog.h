// A dialog that can live in the notification area instead of the task bar.
//
// Stands for the dialog base class that owns one Shell_NotifyIcon icon: the
// icon is a QSystemTrayIcon (a StatusNotifierItem where the desktop has a
// watcher for one, the X11 tray protocol otherwise); the minimise system
// command is the window's change to the minimised state; the icon's mouse
// messages are its activation signal: a click or a double click restores the
// window, the context click does nothing, and the icon has no menu.
//
// On a desktop without any tray the icon cannot be added: minimising then
// stays an ordinary minimise to the task bar and "Tray on Start" shows the
// window, so the window never ends up hidden with no way back.
#pragma once

#include <QDialog>
#include <QSystemTrayIcon>
#include <atomic>

class CTrayDialog : public QDialog {
 public:
  explicit CTrayDialog(QWidget* parent = nullptr);

  // False when the icon is shown already or the desktop has no tray.
  bool AddTrayIcon();
  // False when the icon is not shown.
  bool RemoveTrayIcon();
  // Loads icon `iconId` for the tray, shown or not; an icon that does not
  // load leaves the previous one.
  void SetTrayIcon(int iconId);
  // At most 127 characters of `tip`.
  void SetTrayTip(const QString& tip);
  QString trayTip() const { return trayIcon_.toolTip(); }
  // Any thread.
  bool trayIconShown() const { return trayIconShown_.load(); }

  // The start of the modal run: shows the window, unless the minimise option
  // is "Tray on Start" and the icon could be added.
  void ShowAtStart();

  // What a click and a double click on the icon do: with a tray option,
  // remove the icon and bring the window back to the front.
  void OnTrayLButtonDown();
  void OnTrayLButtonDblClk();
  // Whatever the minimise option: out of the tray or the task bar, in front.
  void BringToFront();

 protected:
  // Minimised with a tray option: the icon instead of the window.
  void changeEvent(QEvent* event) override;

 private:
  void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
  void ShowInFront();

  QSystemTrayIcon trayIcon_;
  std::atomic<bool> trayIconShown_{false};
};
