// Global hotkeys through the desktop portal (xdg-desktop-portal's
// GlobalShortcuts interface, over the session bus), for Wayland sessions,
// where no program may grab keys.
//
// How it maps RegisterHotKey: the hotkeys registered in one turn of the event
// loop become the shortcuts of one portal session, bound all at once
// (CreateSession, its request's Response, BindShortcuts, its Response), with
// the combination as the preferred trigger ("ALT+o"); the desktop may ask
// the user, who may choose other keys. UnregisterHotKey ends the session once
// none is left (a session binds only once, so a changed set gets a new one).
// WM_HOTKEY is the shortcut's Activated signal. The portal reports a press
// and a release (Deactivated), not the keyboard's auto-repeat, so a held
// hotkey repeats here, after the usual delay and at the keyboard's rate,
// until Deactivated; one registered with MOD_NOREPEAT acts once per press.
//
// A portal without the interface prints "Global hotkeys are not available on
// this desktop"; a refusal in the portal's dialog prints one line too. When
// the portal restarts, the session is created and bound again.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "app/hotkeys/hotkey_platform.h"

class QDBusMessage;
class QDBusServiceWatcher;

class PortalHotkeyPlatform final : public QObject, public HotkeyPlatform {
  Q_OBJECT

 public:
  // Asks the portal on `bus` at once whether it has the interface. `purposes`
  // names every hotkey that may register.
  PortalHotkeyPlatform(const QDBusConnection& bus, std::vector<HotkeyPurpose> purposes);
  // Closes the session.
  ~PortalHotkeyPlatform() override;

  // False only when the portal lacks the interface.
  bool Register(int id, uint32_t modifiers, uint32_t virtualKey) override;
  bool Unregister(int id) override;

 private slots:
  void OnResponse(const QDBusMessage& message);
  void OnActivated(const QDBusMessage& message);
  void OnDeactivated(const QDBusMessage& message);
  void OnSessionClosed(const QDBusMessage& message);

 private:
  enum class State { kProbing, kUnavailable, kIdle, kCreating, kBinding, kBound };
  struct Combination {
    uint32_t modifiers;
    uint32_t virtualKey;
    bool operator==(const Combination&) const = default;
  };
  using ResponseHandler = std::function<void(uint32_t response, const QVariantMap& results)>;

  void RegisterApplication();
  void Probe();
  void OnProbed(bool available);
  void ScheduleSync();
  void Sync();
  void CreateSession();
  void BindShortcuts();
  void OnBound(uint32_t response, const QVariantMap& results);
  void CloseSession();
  // Without telling the portal, which closed it or went away.
  void ForgetSession();
  void OnPortalOwnerChanged(const QString& owner);
  // Calls `method` of the GlobalShortcuts interface, whose Response goes to
  // `onResponse`; `options` gets the request's handle token.
  void CallWithRequest(const QString& method, QVariantList arguments, QVariantMap options,
                       ResponseHandler onResponse);
  // The hotkey whose shortcut id is in `message`'s second argument, when it
  // belongs to this session; 0 otherwise.
  int HotkeyOf(const QDBusMessage& message) const;
  const HotkeyPurpose* PurposeOf(int id) const;
  void Repeat();
  void StopRepeat();

  QDBusConnection bus_;
  const std::vector<HotkeyPurpose> purposes_;
  QDBusServiceWatcher* portalWatcher_;
  State state_ = State::kProbing;
  std::map<int, Combination> wanted_;  // registered now
  std::map<int, Combination> asked_;   // what the session was (or is being) bound with
  QString session_;
  std::map<QString, ResponseHandler> requests_;  // by request object path
  unsigned generation_ = 0;  // a new one when the portal restarts: older replies are void
  unsigned tokens_ = 0;
  bool syncQueued_ = false;
  QTimer repeatTimer_;
  int repeating_ = 0;      // the held hotkey that repeats, or 0
  std::set<int> pressed_;  // held hotkeys that do not repeat
};
