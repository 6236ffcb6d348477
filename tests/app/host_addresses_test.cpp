// Where clients reach the server: the host name's address and the interface
// list, in a network, host name and hosts file of the test's own (the test
// process moves into new network, UTS and mount namespaces; scripts/test.sh
// runs it where that is allowed), and the window's address line, tool tip
// and hint built from them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "app/host_addresses.h"
#include "capture/audio_platform.h"
#include "capture/sim/sim_platform.h"
#include "pulse/sim/sim_device_volumes.h"

namespace {

std::string namespaceError;  // why the test's own namespaces could not be had
const std::string kHosts = "/tmp/echoplume-hosts-" + std::to_string(getpid());
const std::string kResolver = "/tmp/echoplume-resolv-" + std::to_string(getpid());
constexpr char kHostName[] = "echotest";

bool Ip(const std::string& arguments) {
  return system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Until the system lists `count` adapters: a link that was just set up
// reports its carrier a moment later.
bool WaitForAdapters(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::string list = ListAdapterAddresses();
    const size_t lines = list.empty() ? 0 : std::count(list.begin(), list.end(), '\n') + 1;
    if (lines == count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The kind of link the kernel lets the test create: a dummy interface, or
// else one end of a veth pair whose other end is up without an address.
std::string adapterKind;

std::string PeerOf(const std::string& name) {
  return name + "p";
}

bool CreateLink(const std::string& kind, const std::string& name) {
  if (kind == "dummy") return Ip("link add " + name + " type dummy");
  return Ip("link add " + name + " type veth peer name " + PeerOf(name)) &&
         Ip("link set " + PeerOf(name) + " up");
}

std::string AdapterKind() {
  for (const char* kind : {"dummy", "veth"}) {
    if (CreateLink(kind, "probe0")) {
      Ip("link del probe0");
      return kind;
    }
  }
  return "";
}

// An adapter with one address; returns once the system lists `expected`
// adapters in all.
bool AddAdapter(const std::string& name, const std::string& address, size_t expected = 1) {
  return CreateLink(adapterKind, name) && Ip("addr add " + address + " dev " + name) &&
         Ip("link set " + name + " up") && WaitForAdapters(expected);
}

// The list's lines in order: the system reports the interfaces in an order of its own.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += (sorted.empty() ? "" : "\n") + line;
  return sorted;
}

bool OwnNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS) != 0) {
    namespaceError = "unshare: " + std::string(strerror(errno));
    return false;
  }
  std::ofstream(kHosts) << "";
  std::ofstream(kResolver) << "";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(kHosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      mount(kResolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    namespaceError = "mount: " + std::string(strerror(errno));
    return false;
  }
  if (sethostname(kHostName, sizeof kHostName - 1) != 0 || !Ip("link set lo up")) {
    namespaceError = "host name or loopback";
    return false;
  }
  adapterKind = AdapterKind();
  if (adapterKind.empty()) namespaceError = "the kernel makes neither dummy nor veth links";
  return true;
}

class HostAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaceError.empty()) GTEST_SKIP() << "no namespaces of our own: " << namespaceError;
    SetHosts("");
  }
  void TearDown() override {
    for (const char* name : {"ep0", "ep1", "ep2"}) Ip(std::string("link del ") + name);
  }

  static void SetHosts(const std::string& line) {
    std::ofstream(kHosts, std::ios::trunc) << "127.0.0.1 localhost\n" << line << "\n";
  }

  static std::unique_ptr<CEchoplumeServerDlg> OpenWindow() {
    static SimPlatform platform;
    SetAudioPlatform(&platform);
    static SimDeviceVolumes volumes;
    SetDeviceVolumes(&volumes);
    const auto started = [](auto...) { return true; };
    auto window =
        std::make_unique<CEchoplumeServerDlg>(0, WorkerThreads{started, started, started});
    window->OnInitDialog();
    return window;
  }
  static QLabel* Address(const CEchoplumeServerDlg& window) {
    return ControlById<QLabel>(&window, kServerAddress);
  }
  static bool HintShown(const CEchoplumeServerDlg& window) {
    return !ControlById(&window, kAddressHint)->isHidden();
  }
};

TEST_F(HostAddresses, ListHoldsTheAdaptersThatAreUpWithoutLoopback) {
  EXPECT_EQ(ListAdapterAddresses(), "");
  ASSERT_TRUE(AddAdapter("ep0", "10.9.0.1/24"));
  EXPECT_EQ(ListAdapterAddresses(), "10.9.0.1");
  ASSERT_TRUE(AddAdapter("ep1", "10.9.1.1/24", 2));
  ASSERT_TRUE(AddAdapter("ep2", "10.9.2.1/24", 3));
  EXPECT_EQ(SortedLines(ListAdapterAddresses()), "10.9.0.1\n10.9.1.1\n10.9.2.1");
  ASSERT_TRUE(Ip("link set ep2 down") && WaitForAdapters(2));
  EXPECT_EQ(SortedLines(ListAdapterAddresses()), "10.9.0.1\n10.9.1.1");
}

TEST_F(HostAddresses, HostNameGivesTheAddressShown) {
  struct Case {
    const char* hosts;
    bool adapter;  // 10.9.0.1 up
    const char* shown;
  };
  const Case cases[] = {
      {"10.20.30.40 echotest", false, " 10.20.30.40"},
      {"127.0.0.1 echotest", false, " (Unknown)"},
      // Debian's loopback alias for the host name: the adapter's address stands in.
      {"127.0.1.1 echotest", true, " 10.9.0.1"},
      {"127.0.0.1 echotest", true, " 10.9.0.1"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    SetHosts(c.hosts);
    if (c.adapter) {
      ASSERT_TRUE(AddAdapter("ep0", "10.9.0.1/24"));
    }
    EXPECT_EQ(GetHostAddressText(), c.shown);
    ASSERT_TRUE(!c.adapter || (Ip("link del ep0") && WaitForAdapters(0)));
  }
}

TEST_F(HostAddresses, OneAdapterHidesTheHint) {
  SetHosts("10.9.0.1 echotest");
  ASSERT_TRUE(AddAdapter("ep0", "10.9.0.1/24"));
  auto window = OpenWindow();
  EXPECT_EQ(Address(*window)->text().toStdString(), " 10.9.0.1");
  EXPECT_EQ(Address(*window)->toolTip().toStdString(), "10.9.0.1");
  EXPECT_FALSE(HintShown(*window));
}

TEST_F(HostAddresses, TwoAdaptersShowTheHintAndTheTipListsBoth) {
  SetHosts("10.9.0.1 echotest");
  ASSERT_TRUE(AddAdapter("ep0", "10.9.0.1/24"));
  ASSERT_TRUE(AddAdapter("ep1", "10.9.1.1/24", 2));
  auto window = OpenWindow();
  EXPECT_EQ(SortedLines(Address(*window)->toolTip().toStdString()), "10.9.0.1\n10.9.1.1");
  EXPECT_TRUE(HintShown(*window));

  // Every third refresh (nine seconds) looks again.
  ASSERT_TRUE(Ip("link del ep0") && WaitForAdapters(1));
  window->PeriodicRefresh();
  window->PeriodicRefresh();
  EXPECT_TRUE(HintShown(*window));
  window->PeriodicRefresh();
  EXPECT_FALSE(HintShown(*window));
  EXPECT_EQ(Address(*window)->toolTip().toStdString(), "10.9.1.1");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Before any thread exists: a process with threads cannot change its mounts.
  OwnNamespaces();
  PrepareQtEnvironment();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
