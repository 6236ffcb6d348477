// The window seam under ThreadSanitizer (this test is built with
// -fsanitize=thread, with the window, the controls, the streaming server and
// the recorder compiled in): the real window on the offscreen platform, the
// real server network thread, a capture thread feeding it buffers, real ENet
// clients connecting, describing themselves and leaving, a worker showing
// boxes, and the window closing while they all still run. Any report ends
// the run (halt_on_error) and fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "capture/audio_input.h"
#include "capture/audio_platform.h"
#include "capture/sim/sim_platform.h"
#include "controls/color_static.h"
#include "pulse/sim/sim_device_volumes.h"
#include "record/record_thread.h"
#include "stream/protocol.h"
#include "stream/server_thread.h"
#include "stream/stream_server.h"
#include "tests/support/enet_test_client.h"

namespace {

using namespace std::chrono_literals;

// A capture thread of our own: buffers of both paths every 5 ms, as the
// capture engine's thread hands them to the streaming server.
class FakeCapture {
 public:
  static int Open(int, bool* is48kHz) {
    Stop();
    *is48kHz = true;
    running_ = true;
    thread_ = std::thread([] {
      std::vector<uint8_t> uncompressed(kUncompressedBufferBytes, 0);
      std::vector<uint8_t> compressed(kCompressedBufferBytes, 0);
      int16_t sample = 0;
      while (running_) {
        for (size_t i = kHeaderBytes; i + 1 < uncompressed.size(); i += 2) {
          sample = static_cast<int16_t>(sample + 997);
          uncompressed[i] = static_cast<uint8_t>(sample);
          uncompressed[i + 1] = static_cast<uint8_t>(sample >> 8);
        }
        ProcessAudioBuffer(uncompressed.data(), kUncompressedBufferBytes, 0);
        ProcessAudioBuffer(compressed.data(), kCompressedBufferBytes, 0);
        std::this_thread::sleep_for(5ms);
      }
    });
    return 0;
  }
  static int Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  static bool Ended() { return false; }

 private:
  static inline std::atomic<bool> running_{false};
  static inline std::thread thread_;
};

const AudioInputOps kFakeInput{FakeCapture::Open, FakeCapture::Stop, FakeCapture::Ended};

TEST(WindowSeamUnderThreadSanitizer, WorkersCallTheWindowWhileClientsComeAndGo) {
  static SimPlatform platform;
  SetAudioPlatform(&platform);
  static SimDeviceVolumes volumes;
  SetDeviceVolumes(&volumes);
  const uint16_t port = PortForThisTest(50000, 1000);
  WorkerThreads threads{
      [](MainWindow* window, uint16_t streamPort) {
        std::thread([window, streamPort] {
          ServerThread(window, streamPort, kFakeInput);
        }).detach();
        return true;
      },
      [] { return true; },
      [] {
        std::thread(FileRecordThread).detach();
        return true;
      },
  };
  auto* window = new CEchoplumeServerDlg(port, threads);  // outlives the workers, as in the program
  window->OnInitDialog();
  window->show();
  SetMessageBoxWindow(window);

  int boxesClosed = 0;
  QTimer closer;
  closer.callOnTimeout([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
        box->done(QMessageBox::Ok);
        ++boxesClosed;
      }
    }
  });
  closer.start(5);
  std::atomic<bool> boxesRunning{true};
  std::thread boxes([&] {
    for (int i = 0; boxesRunning; ++i) {
      ShowMessageBox("Box %d from a worker", i);
      std::this_thread::sleep_for(20ms);
    }
  });

  auto* label = ControlById<CColorStatic>(window, kSampleRate);
  ASSERT_TRUE(QTest::qWaitFor([&] { return label->text() == " 48.0 kHz"; }, 10000));

  // Clients connect, describe themselves and leave, a few at a time.
  const auto serviceUntil = [](std::vector<std::unique_ptr<TestClient>>& clients, auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      for (auto& client : clients) client->Service(1);
      QCoreApplication::processEvents();
    }
    return done();
  };
  const auto all = [](std::vector<std::unique_ptr<TestClient>>& clients,
                      bool (TestClient::*state)() const) {
    return [&clients, state] {
      for (auto& client : clients) {
        if (!((*client).*state)()) return false;
      }
      return true;
    };
  };
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<TestClient>(port, 1 | kConnectMultiClient));
    }
    ASSERT_TRUE(serviceUntil(clients, all(clients, &TestClient::connected)));
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i]->SendRequest(DataRequest, 2u << kRateCodeShift,
                              "phone-" + std::to_string(round) + std::to_string(i));
    }
    const auto start = std::chrono::steady_clock::now();
    serviceUntil(clients, [&] { return std::chrono::steady_clock::now() - start > 200ms; });
    for (auto& client : clients) enet_peer_disconnect(client->peer(), 0);
    ASSERT_TRUE(serviceUntil(clients, all(clients, &TestClient::disconnected)));
  }
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return ControlById<CColorStatic>(window, kStatus)->text() == " Disconnected"; }, 5000));
  EXPECT_GT(boxesClosed, 5);

  // The window closes while the workers still call it; late calls do nothing.
  std::vector<std::unique_ptr<TestClient>> late;
  late.push_back(std::make_unique<TestClient>(port, 1 | kConnectMultiClient));
  window->OnCancel();
  const auto end = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < end) late[0]->Service(5);
  boxesRunning = false;
  boxes.join();
  EXPECT_EQ(ControlById<CColorStatic>(window, kStatus)->text(), " Disconnected");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  PrepareQtEnvironment();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  fflush(stdout);
  // The worker threads never end, as in the program: no static clean-up under them.
  _exit(result);
}
