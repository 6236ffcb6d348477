// The device volumes on PulseAudio, against a private daemon: levels and mute
// reach the server and come back, everyone's changes reach the listeners,
// ids keep naming their devices when a device or the whole sound server goes
// and comes back, and a sound server that starts late or restarts is told of
// without anyone asking.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pulse/pulse_device_volumes.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr char kDevices[] = R"(
load-module module-null-sink sink_name=out channels=2 sink_properties=device.description=Speakers
load-module module-null-source source_name=mic channels=2 description=Mic
load-module module-null-source source_name=line channels=1 description=Line
set-default-sink out
)";

// What the listeners heard, from whichever thread told them.
class News final : public DeviceVolumes::Listener {
 public:
  void DeviceChanged(const DeviceVolume& device) override {
    std::lock_guard lock(mutex_);
    changed_.push_back(device);
  }
  void DevicesChanged() override {
    std::lock_guard lock(mutex_);
    ++devicesChanged_;
  }
  int devicesChanged() {
    std::lock_guard lock(mutex_);
    return devicesChanged_;
  }
  // The last state told of device `id`, once one came.
  bool Changed(const std::string& id, DeviceVolume* device) {
    std::lock_guard lock(mutex_);
    for (auto told = changed_.rbegin(); told != changed_.rend(); ++told) {
      if (told->id != id) continue;
      *device = *told;
      return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<DeviceVolume> changed_;
  int devicesChanged_ = 0;
};

template <class Condition>
bool Within(std::chrono::milliseconds timeout, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DeviceVolumesPulseTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    daemon_ = PulseDaemon::Start(kDevices, &error);
    ASSERT_TRUE(daemon_) << error;
  }
  void TearDown() override {
    if (volumes_) volumes_->Unlisten(&news_);
  }
  void Listen() {
    volumes_ = std::make_unique<PulseDeviceVolumes>();
    volumes_->Listen(&news_);
  }

  std::string Pactl(const std::vector<std::string>& arguments) {
    std::string output;
    EXPECT_EQ(daemon_->Pactl(arguments, &output), 0) << arguments.front();
    return output;
  }
  // DevicesChanged told once more than `before`, in time.
  bool DevicesChangedAfter(int before) {
    return Within(5s, [&] { return news_.devicesChanged() > before; });
  }

  std::unique_ptr<PulseDaemon> daemon_;
  News news_;
  std::unique_ptr<PulseDeviceVolumes> volumes_;
};

TEST_F(DeviceVolumesPulseTest, LevelsAndMuteRoundTripThroughTheServer) {
  Listen();
  EXPECT_EQ(volumes_->DefaultSink(), "sink:out");
  DeviceVolume sink;
  ASSERT_TRUE(volumes_->Read("sink:out", &sink));
  EXPECT_EQ(sink.kind, DeviceKind::kSink);
  EXPECT_EQ(sink.description, "Speakers");
  EXPECT_EQ(sink.levels, (std::vector<uint32_t>{65535, 65535}));

  ASSERT_TRUE(volumes_->SetLevels("sink:out", {32768, 16384}));
  const std::string reported = Pactl({"get-sink-volume", "out"});
  EXPECT_NE(reported.find("/  50% /"), std::string::npos) << reported;
  EXPECT_NE(reported.find("/  25% /"), std::string::npos) << reported;
  ASSERT_TRUE(volumes_->Read("sink:out", &sink));
  EXPECT_NEAR(sink.levels[0], 32768, 1);
  EXPECT_NEAR(sink.levels[1], 16384, 1);

  ASSERT_TRUE(volumes_->SetMute("source:mic", true));
  EXPECT_EQ(Pactl({"get-source-mute", "mic"}), "Mute: yes\n");
  DeviceVolume line;
  ASSERT_TRUE(volumes_->Read("source:line", &line));
  EXPECT_EQ(line.levels.size(), 1u);
  EXPECT_FALSE(volumes_->SetLevels("source:line", {1000, 1000})) << "the line has one channel";
}

TEST_F(DeviceVolumesPulseTest, EveryonesChangesReachTheListeners) {
  Listen();
  DeviceVolume sink;
  ASSERT_TRUE(volumes_->Read("sink:out", &sink));  // connects

  Pactl({"set-sink-volume", "out", "30%"});
  ASSERT_TRUE(Within(5s, [&] { return news_.Changed("sink:out", &sink); }));
  EXPECT_NEAR(sink.levels[0], 65535 * 3 / 10, 40);
  Pactl({"set-source-mute", "mic", "1"});
  DeviceVolume mic;
  ASSERT_TRUE(Within(5s, [&] { return news_.Changed("source:mic", &mic) && mic.mute; }));

  const int before = news_.devicesChanged();
  const int module = daemon_->LoadModule("module-null-sink", "sink_name=hp");
  ASSERT_GE(module, 0);
  EXPECT_TRUE(DevicesChangedAfter(before));
  const int added = news_.devicesChanged();
  ASSERT_TRUE(daemon_->SetDefaultSink("hp"));
  EXPECT_TRUE(DevicesChangedAfter(added));
  EXPECT_EQ(volumes_->DefaultSink(), "sink:hp");
  const int moved = news_.devicesChanged();
  ASSERT_TRUE(daemon_->UnloadModule(module));
  EXPECT_TRUE(DevicesChangedAfter(moved));
}

// An id names a device by its name: gone, it fails; back under the same
// name (a new index), it is the same device again.
TEST_F(DeviceVolumesPulseTest, AnIdFailsWhileItsDeviceIsGoneAndFindsItAgain) {
  Listen();
  int module = daemon_->LoadModule("module-null-sink", "sink_name=usb");
  ASSERT_GE(module, 0);
  DeviceVolume device;
  ASSERT_TRUE(volumes_->Read("sink:usb", &device));
  ASSERT_TRUE(daemon_->UnloadModule(module));
  EXPECT_FALSE(volumes_->Read("sink:usb", &device));
  EXPECT_FALSE(volumes_->SetLevels("sink:usb", {1000, 1000}));
  EXPECT_FALSE(volumes_->SetMute("sink:usb", true));
  EXPECT_EQ(Pactl({"get-sink-volume", "out"}).find("1000"), std::string::npos);

  module = daemon_->LoadModule("module-null-sink", "sink_name=usb");
  ASSERT_GE(module, 0);
  ASSERT_TRUE(volumes_->SetLevels("sink:usb", {1000, 1000}));
  EXPECT_NE(Pactl({"get-sink-volume", "usb"}).find("1000"), std::string::npos);
}

// The sound server starts after the device volumes, then restarts: each time
// it answers the listeners hear of it without anyone asking, and the ids
// name the new server's devices. Nothing is printed about the missing server.
TEST_F(DeviceVolumesPulseTest, ASoundServerThatComesLateOrRestartsIsToldOf) {
  daemon_->Kill();
  StdoutCapture output;
  Listen();
  DeviceVolume sink;
  EXPECT_FALSE(volumes_->Read("sink:out", &sink));
  EXPECT_EQ(volumes_->DefaultSink(), "");

  int before = news_.devicesChanged();
  std::string error;
  ASSERT_TRUE(daemon_->Restart(&error)) << error;
  ASSERT_TRUE(DevicesChangedAfter(before));
  EXPECT_TRUE(Within(5s, [&] { return volumes_->Read("sink:out", &sink); }));

  before = news_.devicesChanged();
  daemon_->Kill();
  ASSERT_TRUE(DevicesChangedAfter(before)) << "the connection's loss";
  before = news_.devicesChanged();
  ASSERT_TRUE(daemon_->Restart(&error)) << error;
  ASSERT_TRUE(DevicesChangedAfter(before)) << "the new server";
  ASSERT_TRUE(Within(5s, [&] { return volumes_->SetLevels("sink:out", {20000, 20000}); }));
  EXPECT_NE(Pactl({"get-sink-volume", "out"}).find("20000"), std::string::npos);
  EXPECT_EQ(output.Text(), "");
}

}  // namespace
