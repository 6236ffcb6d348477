#include "app/hotkeys/portal_hotkeys.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QStyleHints>
#include <algorithm>
#include <cstdio>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString kRegistryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Response codes of a portal request.
constexpr uint32_t kResponseSuccess = 0;
constexpr uint32_t kResponseCancelled = 1;

// A held key repeats after this long, as desktops set it by default.
constexpr int kRepeatDelayMs = 500;

// One element of a(sa{sv}): a shortcut id and its properties.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};

}  // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

// The combination as desktop portals write shortcut triggers: "ALT+o".
QString Trigger(uint32_t modifiers, uint32_t virtualKey) {
  QString trigger;
  if (modifiers & MOD_CONTROL) trigger += QStringLiteral("CTRL+");
  if (modifiers & MOD_ALT) trigger += QStringLiteral("ALT+");
  if (modifiers & MOD_SHIFT) trigger += QStringLiteral("SHIFT+");
  return trigger + QChar(static_cast<char16_t>(virtualKey)).toLower();
}

// The caller's part of a request's object path: its unique name without the
// ':' and with '_' for each '.'.
QString SenderPathElement(const QDBusConnection& bus) {
  return bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
}

QString PathText(const QVariant& value) {
  return value.canConvert<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path()
                                             : value.toString();
}

}  // namespace

PortalHotkeyPlatform::PortalHotkeyPlatform(const QDBusConnection& bus,
                                           std::vector<HotkeyPurpose> purposes)
    : bus_(bus),
      purposes_(std::move(purposes)),
      portalWatcher_(new QDBusServiceWatcher(kPortalService, bus_,
                                             QDBusServiceWatcher::WatchForOwnerChange, this)) {
  qDBusRegisterMetaType<PortalShortcut>();
  qDBusRegisterMetaType<QList<PortalShortcut>>();
  repeatTimer_.setSingleShot(true);
  connect(&repeatTimer_, &QTimer::timeout, this, &PortalHotkeyPlatform::Repeat);
  connect(portalWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            OnPortalOwnerChanged(owner);
          });
  // Every request's Response, whatever its path; OnResponse picks ours.
  bus_.connect(kPortalService, QString(), kRequestInterface, QStringLiteral("Response"), this,
               SLOT(OnResponse(QDBusMessage)));
  bus_.connect(kPortalService, kPortalPath, kShortcutsInterface, QStringLiteral("Activated"), this,
               SLOT(OnActivated(QDBusMessage)));
  bus_.connect(kPortalService, kPortalPath, kShortcutsInterface, QStringLiteral("Deactivated"),
               this, SLOT(OnDeactivated(QDBusMessage)));
  Probe();
}

PortalHotkeyPlatform::~PortalHotkeyPlatform() {
  CloseSession();
}

// A program outside a sandbox tells the portal its application id (the name
// of its desktop entry) before any other call; a portal without that
// registry answers with an error, which changes nothing.
void PortalHotkeyPlatform::RegisterApplication() {
  const QString appId = QGuiApplication::desktopFileName();
  if (appId.isEmpty()) return;
  QDBusMessage registration = QDBusMessage::createMethodCall(
      kPortalService, kPortalPath, kRegistryInterface, QStringLiteral("Register"));
  registration << appId << QVariantMap();
  bus_.asyncCall(registration);
}

// The interface's version, which a portal without the interface has not.
void PortalHotkeyPlatform::Probe() {
  RegisterApplication();
  QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                    kPropertiesInterface, QStringLiteral("Get"));
  get << kShortcutsInterface << QStringLiteral("version");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    OnProbed(!call->isError());
  });
}

void PortalHotkeyPlatform::OnProbed(bool available) {
  if (!available) {
    state_ = State::kUnavailable;
    wanted_.clear();
    printf("%s", kHotkeysNotAvailable);
    return;
  }
  state_ = State::kIdle;
  Sync();
}

bool PortalHotkeyPlatform::Register(int id, uint32_t modifiers, uint32_t virtualKey) {
  if (state_ == State::kUnavailable || !PurposeOf(id) || wanted_.count(id)) return false;
  wanted_[id] = {modifiers, virtualKey};
  ScheduleSync();
  return true;
}

bool PortalHotkeyPlatform::Unregister(int id) {
  if (wanted_.erase(id) == 0) return false;
  ScheduleSync();
  return true;
}

// Registrations come one by one; the session takes them all at once, in
// the next turn of the event loop.
void PortalHotkeyPlatform::ScheduleSync() {
  if (syncQueued_) return;
  syncQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    syncQueued_ = false;
    Sync();
  });
}

// Brings the session in line with the registrations, unless a request is
// under way (its answer syncs again). A refused set is not asked again until
// the registrations change.
void PortalHotkeyPlatform::Sync() {
  if (state_ != State::kIdle && state_ != State::kBound) return;
  if (wanted_ == asked_) return;
  CloseSession();
  asked_ = wanted_;
  if (!asked_.empty()) CreateSession();
}

void PortalHotkeyPlatform::CreateSession() {
  state_ = State::kCreating;
  const QString sessionToken = QStringLiteral("echoplume_session%1").arg(++tokens_);
  CallWithRequest(
      QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), sessionToken}},
      [this](uint32_t response, const QVariantMap& results) {
        session_ = PathText(results.value(QStringLiteral("session_handle")));
        if (response != kResponseSuccess || session_.isEmpty()) {
          session_.clear();
          state_ = State::kIdle;
          printf("%s", kHotkeysNotAvailable);
          ScheduleSync();  // registrations changed meanwhile
          return;
        }
        bus_.connect(kPortalService, session_, kSessionInterface, QStringLiteral("Closed"), this,
                     SLOT(OnSessionClosed(QDBusMessage)));
        BindShortcuts();
      });
}

void PortalHotkeyPlatform::BindShortcuts() {
  state_ = State::kBinding;
  QList<PortalShortcut> shortcuts;
  for (const HotkeyPurpose& purpose : purposes_) {
    const auto found = asked_.find(purpose.id);
    if (found == asked_.end()) continue;
    shortcuts.append({QString::fromUtf8(purpose.name),
                      {{QStringLiteral("description"), QString::fromUtf8(purpose.description)},
                       {QStringLiteral("preferred_trigger"),
                        Trigger(found->second.modifiers, found->second.virtualKey)}}});
  }
  // No parent window: the portal's dialog opens on its own.
  CallWithRequest(
      QStringLiteral("BindShortcuts"),
      {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString()},
      {}, [this](uint32_t response, const QVariantMap& results) { OnBound(response, results); });
}

// One line: what the desktop bound, or that it refused.
void PortalHotkeyPlatform::OnBound(uint32_t response, const QVariantMap& results) {
  if (response != kResponseSuccess) {
    CloseSession();
    printf("%s", response == kResponseCancelled
                     ? "Global hotkeys were refused in the desktop's shortcut dialog\n"
                     : kHotkeysNotAvailable);
    ScheduleSync();  // registrations changed meanwhile
    return;
  }
  state_ = State::kBound;
  QStringList bound;
  const auto shortcuts =
      qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
  for (const PortalShortcut& shortcut : shortcuts) {
    const QString trigger =
        shortcut.properties.value(QStringLiteral("trigger_description")).toString();
    bound << shortcut.properties.value(QStringLiteral("description")).toString() +
                 QStringLiteral(" (") + (trigger.isEmpty() ? QStringLiteral("no keys") : trigger) +
                 QLatin1Char(')');
  }
  printf("Global hotkeys from the desktop portal: %s\n",
         bound.isEmpty() ? "none bound" : bound.join(QStringLiteral(", ")).toUtf8().constData());
  ScheduleSync();  // registrations changed while binding
}

void PortalHotkeyPlatform::CloseSession() {
  if (!session_.isEmpty()) {
    bus_.asyncCall(QDBusMessage::createMethodCall(kPortalService, session_, kSessionInterface,
                                                  QStringLiteral("Close")));
  }
  ForgetSession();
}

void PortalHotkeyPlatform::ForgetSession() {
  StopRepeat();
  pressed_.clear();
  if (state_ == State::kBound || state_ == State::kBinding) state_ = State::kIdle;
  if (session_.isEmpty()) return;
  bus_.disconnect(kPortalService, session_, kSessionInterface, QStringLiteral("Closed"), this,
                  SLOT(OnSessionClosed(QDBusMessage)));
  session_.clear();
}

// The desktop ended the session (the user took the shortcuts away): they stay
// off until the registrations change.
void PortalHotkeyPlatform::OnSessionClosed(const QDBusMessage& message) {
  if (message.path() == session_) ForgetSession();
}

// A portal that went away took the session and its requests along; the one
// that comes back gets the registrations again.
void PortalHotkeyPlatform::OnPortalOwnerChanged(const QString& owner) {
  if (state_ == State::kProbing || state_ == State::kUnavailable) return;
  ++generation_;
  requests_.clear();
  ForgetSession();
  state_ = State::kIdle;
  asked_.clear();
  if (owner.isEmpty()) return;
  RegisterApplication();
  ScheduleSync();
}

void PortalHotkeyPlatform::CallWithRequest(const QString& method, QVariantList arguments,
                                           QVariantMap options, ResponseHandler onResponse) {
  const QString token = QStringLiteral("echoplume%1").arg(++tokens_);
  options.insert(QStringLiteral("handle_token"), token);
  // The path the portal will give the request, known before the call so
  // that no Response is missed.
  const QString expected =
      QStringLiteral("%1/request/%2/%3").arg(kPortalPath, SenderPathElement(bus_), token);
  requests_[expected] = std::move(onResponse);
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kShortcutsInterface, method);
  arguments.append(options);
  call.setArguments(arguments);
  const unsigned generation = generation_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, expected, generation](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            if (generation != generation_) return;
            const QDBusPendingReply<QDBusObjectPath> reply = *call;
            const auto pending = requests_.find(expected);
            if (pending == requests_.end()) return;  // answered already
            if (reply.isError()) {
              ResponseHandler handler = std::move(pending->second);
              requests_.erase(pending);
              handler(~0u, {});
              return;
            }
            // An older portal names its requests otherwise.
            const QString actual = reply.value().path();
            if (actual != expected) {
              requests_[actual] = std::move(pending->second);
              requests_.erase(expected);
            }
          });
}

void PortalHotkeyPlatform::OnResponse(const QDBusMessage& message) {
  const auto pending = requests_.find(message.path());
  if (pending == requests_.end() || message.arguments().size() < 2) return;
  ResponseHandler handler = std::move(pending->second);
  requests_.erase(pending);
  const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
  handler(message.arguments().at(0).toUInt(), results);
}

const HotkeyPurpose* PortalHotkeyPlatform::PurposeOf(int id) const {
  const auto found = std::find_if(purposes_.begin(), purposes_.end(),
                                  [id](const HotkeyPurpose& purpose) { return purpose.id == id; });
  return found == purposes_.end() ? nullptr : &*found;
}

int PortalHotkeyPlatform::HotkeyOf(const QDBusMessage& message) const {
  const QList<QVariant> arguments = message.arguments();
  if (state_ != State::kBound || arguments.size() < 2 || PathText(arguments.at(0)) != session_) {
    return 0;
  }
  const QString name = arguments.at(1).toString();
  for (const HotkeyPurpose& purpose : purposes_) {
    if (name == QString::fromUtf8(purpose.name) && asked_.count(purpose.id)) return purpose.id;
  }
  return 0;
}

// A press. A portal that repeats Activated while the key is held changes
// nothing: the repeat is ours.
void PortalHotkeyPlatform::OnActivated(const QDBusMessage& message) {
  const int id = HotkeyOf(message);
  if (id == 0) return;
  if (asked_.at(id).modifiers & MOD_NOREPEAT) {
    if (pressed_.insert(id).second) DeliverHotkey(id);
    return;
  }
  if (repeating_ == id) return;
  repeating_ = id;  // as a keyboard does, only the last key pressed repeats
  repeatTimer_.start(kRepeatDelayMs);
  DeliverHotkey(id);
}

void PortalHotkeyPlatform::OnDeactivated(const QDBusMessage& message) {
  const int id = HotkeyOf(message);
  pressed_.erase(id);
  if (id != 0 && id == repeating_) StopRepeat();
}

void PortalHotkeyPlatform::Repeat() {
  if (repeating_ == 0) return;
  const int perSecond = std::max(1, QGuiApplication::styleHints()->keyboardAutoRepeatRate());
  repeatTimer_.start(1000 / perSecond);
  DeliverHotkey(repeating_);
}

void PortalHotkeyPlatform::StopRepeat() {
  repeating_ = 0;
  repeatTimer_.stop();
}
