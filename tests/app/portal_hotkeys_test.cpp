// The global hotkeys through the desktop portal, in this process: the portal
// back end on a private session bus with a stand-in of the portal
// (portal_standin.py, the GlobalShortcuts interface with its request and
// session objects), registered the way the window registers them, with the
// presses it delivers recorded. The desktop program on a Wayland compositor
// with the same stand-in is in desktop_wayland_test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QTest>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/hotkeys/global_hotkeys.h"
#include "app/hotkeys/hotkey_platform.h"
#include "app/hotkeys/portal_hotkeys.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_session_bus.h"

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kControl[] = "/org/echoplume/test";
constexpr int kWait = 10000;  // ms

class PortalHotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    bus_ = TestSessionBus::Start(&error);
    ASSERT_TRUE(bus_) << error;
    SetHotkeyHandler([this](int id) { delivered_.push_back(id); });
  }

  void TearDown() override {
    SetHotkeyPlatform(nullptr);
    SetHotkeyHandler({});
    hotkeys_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("portal-test"));
    portal_.reset();
    bus_.reset();
  }

  // The stand-in with `arguments`, and the back end on its bus.
  void StartPortal(const std::vector<std::string>& arguments = {}) {
    QGuiApplication::setDesktopFileName(QStringLiteral("EchoplumeServer"));
    StartStandIn(arguments);
    const QDBusConnection connection = QDBusConnection::connectToBus(
        QString::fromStdString(bus_->address()), QStringLiteral("portal-test"));
    ASSERT_TRUE(connection.isConnected());
    hotkeys_ = std::make_unique<PortalHotkeyPlatform>(
        connection, std::vector<HotkeyPurpose>(std::begin(kGlobalHotkeyPurposes),
                                               std::end(kGlobalHotkeyPurposes)));
    SetHotkeyPlatform(hotkeys_.get());
  }

  void StartStandIn(const std::vector<std::string>& arguments = {}) {
    std::string error;
    portal_ = bus_->StartStandIn("portal_standin.py", arguments, &error);
    ASSERT_TRUE(portal_) << error;
  }

  std::string Log() const {
    std::string log;
    bus_->Call(kPortal, kControl, "org.echoplume.test.Portal.Log", {}, &log);
    return log;
  }
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }
  size_t Count(const std::string& entry) const { return Occurrences(Log(), entry); }
  bool Fire(const char* method, const std::string& shortcut) const {
    return bus_->Call(kPortal, kControl, std::string("org.echoplume.test.Portal.") + method,
                      {"string:" + shortcut});
  }
  // The stand-in answers by then, and the back end handles its signals in
  // order, so a press fired after others is delivered after them.
  size_t Delivered(int id) const { return std::count(delivered_.begin(), delivered_.end(), id); }
  bool WaitDelivered(int id, size_t count) {
    return QTest::qWaitFor([&] { return Delivered(id) >= count; }, kWait);
  }
  // A press and release of mute, delivered: everything fired before it has
  // been handled.
  bool Settle() {
    const size_t mutes = Delivered(kHotkeyMute);
    return Fire("Press", "switch-output-mute") && Fire("Release", "switch-output-mute") &&
           WaitDelivered(kHotkeyMute, mutes + 1);
  }
  // Until the back end has heard that `sessions` sessions were bound.
  bool WaitBound(size_t sessions = 1) {
    return QTest::qWaitFor(
        [&] { return Occurrences(output_.Text(), "from the desktop portal") >= sessions; }, kWait);
  }

  StdoutCapture output_;
  std::unique_ptr<TestSessionBus> bus_;
  std::unique_ptr<ServerProcess> portal_;
  std::unique_ptr<PortalHotkeyPlatform> hotkeys_;
  std::vector<int> delivered_;
};

TEST_F(PortalHotkeys, BindsTheThreeShortcutsWithTheirPreferredTriggers) {
  StartPortal();
  RegisterGlobalHotkeys(true);
  ASSERT_TRUE(WaitBound()) << Log() << output_.Text();
  const std::string log = Log();
  // The program names itself before its first portal call, then binds all
  // three in one session.
  EXPECT_LT(log.find("Register EchoplumeServer"), log.find("CreateSession")) << log;
  EXPECT_EQ(Count("CreateSession"), 1u) << log;
  EXPECT_NE(log.find("BindShortcuts raise-output-volume=ALT+o:Raise the output volume "
                     "lower-output-volume=ALT+k:Lower the output volume "
                     "switch-output-mute=ALT+m:Switch output mute"),
            std::string::npos)
      << log;
  EXPECT_NE(output_.Text().find("Global hotkeys from the desktop portal: Raise the output volume "
                                "(ALT+o), Lower the output volume (ALT+k), Switch output mute "
                                "(ALT+m)\n"),
            std::string::npos)
      << output_.Text();
}

// Volume up and down repeat while held, until Deactivated; mute acts once
// per press, also when the portal sends Activated again while it is held.
TEST_F(PortalHotkeys, HeldVolumeKeysRepeatAndMuteActsOncePerPress) {
  StartPortal();
  RegisterGlobalHotkeys(true);
  ASSERT_TRUE(WaitBound()) << Log();

  ASSERT_TRUE(Fire("Press", "lower-output-volume"));
  EXPECT_TRUE(WaitDelivered(kHotkeyVolumeDown, 4)) << Delivered(kHotkeyVolumeDown);
  ASSERT_TRUE(Fire("Release", "lower-output-volume"));
  ASSERT_TRUE(Settle());
  const size_t held = Delivered(kHotkeyVolumeDown);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Delivered(kHotkeyVolumeDown), held);

  delivered_.clear();
  ASSERT_TRUE(Fire("Press", "switch-output-mute"));
  ASSERT_TRUE(Fire("Press", "switch-output-mute"));
  ASSERT_TRUE(Fire("Press", "raise-output-volume"));
  ASSERT_TRUE(Fire("Release", "raise-output-volume"));
  ASSERT_TRUE(WaitDelivered(kHotkeyVolumeUp, 1));
  ASSERT_TRUE(Fire("Release", "switch-output-mute"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(delivered_, (std::vector<int>{kHotkeyMute, kHotkeyVolumeUp, kHotkeyMute}));
}

// What the context menu's "Enable Global Hotkeys" does: off closes the
// session, on binds a new one.
TEST_F(PortalHotkeys, SwitchingOffClosesTheSessionAndOnBindsAgain) {
  StartPortal();
  RegisterGlobalHotkeys(true);
  ASSERT_TRUE(WaitBound()) << Log();
  RegisterGlobalHotkeys(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Count("Close echoplume_session") == 1; }, kWait))
      << Log();
  EXPECT_FALSE(Fire("Press", "lower-output-volume"));  // no session holds it

  RegisterGlobalHotkeys(true);
  ASSERT_TRUE(WaitBound(2)) << Log();
  EXPECT_EQ(Count("CreateSession"), 2u);
  ASSERT_TRUE(Fire("Press", "lower-output-volume"));
  ASSERT_TRUE(Fire("Release", "lower-output-volume"));
  EXPECT_TRUE(WaitDelivered(kHotkeyVolumeDown, 1));
}

// A portal without the interface (GNOME before 48) and a refusal in the
// portal's dialog: one line each, nothing delivered, no second attempt.
TEST_F(PortalHotkeys, NoInterfaceOrARefusalSaysSoInOneLine) {
  struct Case {
    const char* argument;
    const char* line;
  };
  const Case cases[] = {
      {"--without-shortcuts", "Global hotkeys are not available on this desktop\n"},
      {"--refuse", "Global hotkeys were refused in the desktop's shortcut dialog\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    output_.Clear();
    StartPortal({c.argument});
    RegisterGlobalHotkeys(true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return output_.Text().find(c.line) != std::string::npos; }, kWait))
        << output_.Text() << Log();
    EXPECT_EQ(output_.Text(), c.line);
    EXPECT_LE(Count("BindShortcuts"), 1u);
    EXPECT_FALSE(Fire("Press", "lower-output-volume"));
    SetHotkeyPlatform(nullptr);
    hotkeys_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("portal-test"));
    portal_.reset();
  }
}

// The portal restarts (an update, a crash): the session is bound again.
TEST_F(PortalHotkeys, ARestartedPortalGetsTheShortcutsAgain) {
  StartPortal();
  RegisterGlobalHotkeys(true);
  ASSERT_TRUE(WaitBound()) << Log();
  ASSERT_TRUE(Fire("Press", "lower-output-volume"));
  ASSERT_TRUE(WaitDelivered(kHotkeyVolumeDown, 1));
  portal_.reset();  // held down as it went
  StartStandIn();
  ASSERT_TRUE(WaitBound(2)) << Log();
  EXPECT_LT(Log().find("Register EchoplumeServer"), Log().find("CreateSession"));
  ASSERT_TRUE(Settle());
  const size_t down = Delivered(kHotkeyVolumeDown);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Delivered(kHotkeyVolumeDown), down);  // the lost release stopped the repeat
  ASSERT_TRUE(Fire("Press", "lower-output-volume"));
  ASSERT_TRUE(Fire("Release", "lower-output-volume"));
  EXPECT_TRUE(WaitDelivered(kHotkeyVolumeDown, down + 1));
}

}  // namespace
