// The version check against a local HTTPS server (tests/app/version_server.py)
// whose certificate the test makes with openssl and hands to the check as its
// trusted certificates: what is published, how often it is asked (counted on
// the server), redirects, frame pages, the body's cap, an untrusted server;
// and the check's thread on the main window (offscreen) with its boxes.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/echoplume_server_dlg.h"
#include "app/version_check.h"
#include "app/web_if.h"
#include "settings/settings.h"
#include "tests/app/sim_window.h"
#include "tests/support/modal_answerer.h"
#include "tests/support/on_worker.h"
#include "tests/support/server_process.h"
#include "tests/support/stdout_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kVersionPath[] = "/EchoplumeData/cur_version_win7.txt";
constexpr char kWebSite[] = "https://echoplume.invalid/";

int NowMinute() {
  return static_cast<int>(time(nullptr) / 60);
}

// A self-signed certificate for localhost: `name`.pem and `name`.key in `folder`.
bool MakeCertificate(const fs::path& folder, const std::string& name) {
  ServerProcess openssl(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", (folder / (name + ".key")).string(),
       "-out", (folder / (name + ".pem")).string()});
  return openssl.Wait() == 0;
}

// The local HTTPS server with the certificate `name`, serving the files of
// its folder.
class VersionServer {
 public:
  VersionServer(const fs::path& folder, const std::string& name)
      : root_(folder / ("root-" + name)),
        process_("/usr/bin/python3", {VERSION_SERVER_SCRIPT, (folder / (name + ".pem")).string(),
                                      (folder / (name + ".key")).string(), Created(root_)}) {
    std::smatch port;
    if (process_.WaitForOutput("\n")) {
      const std::string output = process_.Output();
      if (std::regex_search(output, port, std::regex("port (\\d+)\n"))) base_ += port[1].str();
    }
  }

  bool listening() const { return base_.size() > kBase.size(); }
  // "https://localhost:PORT" followed by `path`.
  std::string Url(const std::string& path) const { return base_ + path; }
  void Publish(const std::string& path, const std::string& body) const {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::ofstream(root_ / path.substr(1), std::ios::binary) << body;
  }
  int Requests() const {
    const std::string output = process_.Output();
    int count = 0;
    for (size_t at = output.find("request /"); at != std::string::npos;
         at = output.find("request /", at + 1)) {
      ++count;
    }
    return count;
  }
  std::string Output() const { return process_.Output(); }
  bool WaitForOutput(const std::string& text) { return process_.WaitForOutput(text); }

 private:
  static std::string Created(const fs::path& folder) {
    fs::create_directories(folder);
    return folder.string();
  }

  static inline const std::string kBase = "https://localhost:";
  fs::path root_;
  ServerProcess process_;
  std::string base_ = kBase;
};

class VersionCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("echoplume-version-" + std::to_string(getpid()));
    fs::create_directories(folder_ / "config");
    setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ASSERT_TRUE(MakeCertificate(folder_, "trusted"));
    ASSERT_TRUE(MakeCertificate(folder_, "untrusted"));
    curl_global_init(CURL_GLOBAL_ALL);
  }
  static void TearDownTestSuite() {
    curl_global_cleanup();
    fs::remove_all(folder_);
  }

  void SetUp() override {
    server_ = std::make_unique<VersionServer>(folder_, "trusted");
    ASSERT_TRUE(server_->listening()) << server_->Output();
    Settings::setVersionCheckResponse("");
    Settings::setVersionCheckTime(0);
  }

  static std::string TrustedCertificates() { return (folder_ / "trusted.pem").string(); }

  bool Check(const std::string& url, const char* current) const {
    WebIf webIf(url, TrustedCertificates());
    return webIf.checkVersion(current);
  }

  static inline fs::path folder_;
  std::unique_ptr<VersionServer> server_;
};

struct PublishedCase {
  const char* name;
  std::string body;  // published at kVersionPath; "@" stands for the server's address
  const char* path;  // what the check asks for
  const char* told;  // VersionCheckResponse before
  bool tell;         // checkVersion's result, which stores the published version
  int requests;
  std::string line;  // a line of the output
};

// What is published, followed where it leads, decides. The running version is 2.5.
TEST_F(VersionCheck, ThePublishedFirstLineDecides) {
  const std::string sixtyFourKiB = "2.6\n" + std::string(64 * 1024 - 4, 'x');
  const std::string failed = "WebIf::checkVersion: curl_easy_perform() failed: ";
  const std::vector<PublishedCase> cases = {
      {"newer", "2.6\r\n", kVersionPath, "", true, 1,
       "WebIf::checkVersion: 5 bytes retrieved (3): 2.6 (2.5)\n"
       "WebIf::checkVersion: A new version of Echoplume Server is available\n"},
      {"told already", "2.6\r\n", kVersionPath, "2.6", false, 1,
       "A new version of Echoplume Server is available\n"},
      {"the same", "2.5\n", kVersionPath, "", false, 1, "4 bytes retrieved (3): 2.5 (2.5)\n"},
      {"older", "\n\r2.4", kVersionPath, "", true, 1, "5 bytes retrieved (3): 2.4 (2.5)\n"},
      {"12 characters", "2.6.1.2.3.45\n", kVersionPath, "", false, 1,
       "WebIf::checkVersion: 13 bytes retrieved (12)\n"},
      {"a letter first", "v2.6\n", kVersionPath, "", false, 1, "5 bytes retrieved (4)\n"},
      {"empty", "", kVersionPath, "", false, 1, "0 bytes retrieved (0)\n"},
      {"a frame page", "<html><frameset><frame src=\"@/real/version.txt\"></frameset></html>\n",
       kVersionPath, "", true, 2, "4 bytes retrieved (3): 2.6 (2.5)\n"},
      {"a frame of plain HTTP", "<frame src=\"http://localhost/real/version.txt\">", kVersionPath,
       "", false, 1,
       std::string("Second curl_easy_perform() failed: ") +
           curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
      {"a redirect within HTTPS", "", "/redirect?to=/real/version.txt", "", true, 2,
       "4 bytes retrieved (3): 2.6 (2.5)\n"},
      {"a redirect to plain HTTP", "", "/redirect?to=http://localhost/real/version.txt", "", false,
       1, failed + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
      {"nothing published", "", "/missing.txt", "", false, 1,
       failed + curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)},
      {"64 KiB", sixtyFourKiB, kVersionPath, "", true, 1, "65536 bytes retrieved (3): 2.6 (2.5)\n"},
      {"an endless body", "", "/endless", "", false, 1,
       "WebIf::OnVersionData: body over 65536 bytes, transfer aborted\n" + failed +
           curl_easy_strerror(CURLE_WRITE_ERROR)},
  };
  server_->Publish("/real/version.txt", "2.6\n");
  for (const PublishedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    if (const size_t at = body.find('@'); at != std::string::npos)
      body.replace(at, 1, server_->Url(""));
    server_->Publish(kVersionPath, body);
    Settings::setVersionCheckResponse(c.told);
    Settings::setVersionCheckTime(NowMinute() - WebIf::kCheckSpacingMinutes);
    const int before = server_->Requests();
    StdoutCapture output;
    const int start = NowMinute();
    EXPECT_EQ(Check(server_->Url(c.path), "2.5"), c.tell);
    EXPECT_NE(output.Text().find(c.line), std::string::npos) << output.Text();
    EXPECT_EQ(server_->Requests() - before, c.requests);
    EXPECT_GE(Settings::getVersionCheckTime(), start);
    EXPECT_LE(Settings::getVersionCheckTime(), NowMinute());
    // What the user is told of is kept: the version the line shows.
    const std::string stored = Settings::getVersionCheckResponse();
    if (c.tell) {
      EXPECT_NE(c.line.find(": " + stored + " (2.5)"), std::string::npos) << stored;
    } else {
      EXPECT_EQ(stored, c.told);
    }
  }
  // The server notices the client has gone a little after the client gave up.
  EXPECT_TRUE(server_->WaitForOutput("endless body ended")) << server_->Output();
}

// Eight hours by the clock between checks; the time is kept even when the fetch fails.
TEST_F(VersionCheck, AtMostOneRequestInEightHours) {
  server_->Publish(kVersionPath, "2.6\n");
  struct Spacing {
    int minutesSinceLast;
    int requests;
  };
  for (const Spacing s : {Spacing{0, 0}, {479, 0}, {480, 1}, {-1, 1}}) {
    SCOPED_TRACE(s.minutesSinceLast);
    const int last = NowMinute() - s.minutesSinceLast;
    Settings::setVersionCheckTime(last);
    const int before = server_->Requests();
    Check(server_->Url(kVersionPath), "2.5");
    EXPECT_EQ(server_->Requests() - before, s.requests);
    if (s.requests == 0) {
      EXPECT_EQ(Settings::getVersionCheckTime(), last);
    }
  }
  // A failed fetch counts as a check.
  Settings::setVersionCheckTime(0);
  EXPECT_FALSE(Check(server_->Url("/missing.txt"), "2.5"));
  const int before = server_->Requests();
  EXPECT_FALSE(Check(server_->Url(kVersionPath), "2.5"));
  EXPECT_EQ(server_->Requests(), before);
}

// Records the addresses the desktop is asked to open.
class Browser : public QObject {
  Q_OBJECT
 public:
  std::vector<QString> opened;
 public slots:
  void open(const QUrl& url) { opened.push_back(url.toString()); }
};

class VersionCheckThreadTest : public VersionCheck {
 protected:
  void SetUp() override {
    VersionCheck::SetUp();
    window_ = OpenSimWindow();
    QDesktopServices::setUrlHandler("https", &browser_, "open");
  }
  void TearDown() override { QDesktopServices::unsetUrlHandler("https"); }

  VersionCheckOptions Options(const std::string& url, std::string caFile = {}) const {
    VersionCheckOptions options;
    options.versionFileUrl = url;
    options.webSiteUrl = kWebSite;
    options.caFile = caFile.empty() ? TrustedCertificates() : caFile;
    options.startDelay = 0ms;
    options.hiddenPoll = 20ms;
    return options;
  }

  // Runs the check's thread, the window's thread handling events meanwhile;
  // false when it did not end in time.
  bool RunCheck(const VersionCheckOptions& options) {
    curl_global_init(CURL_GLOBAL_ALL);  // the thread cleans up
    const VersionCheckWindow window{window_->windowThread(),
                                    [this] { return window_->IsShownToUser(); }};
    return OnWorker([&] { VersionCheckThread(window, "2.5", options); }, 20s);
  }

  Browser browser_;
  std::unique_ptr<CEchoplumeServerDlg> window_;
};

TEST_F(VersionCheckThreadTest, NoShowsTheWebAddressAndALaterStartShowsNothing) {
  server_->Publish(kVersionPath, "2.6\n");
  ModalAnswerer answers({QMessageBox::No, QMessageBox::Ok});
  ASSERT_TRUE(RunCheck(Options(server_->Url(kVersionPath))));
  ASSERT_EQ(answers.boxes().size(), 2u);
  const ModalAnswerer::Box& offer = answers.boxes()[0];
  EXPECT_EQ(offer.caption, "Version Notification");
  EXPECT_EQ(offer.text,
            "A new version of Echoplume Server is available. Would you like to download it now?");
  EXPECT_EQ(offer.icon, QMessageBox::Information);
  EXPECT_EQ(offer.buttons, QMessageBox::Yes | QMessageBox::No);
  const ModalAnswerer::Box& later = answers.boxes()[1];
  EXPECT_EQ(later.caption, "");
  EXPECT_EQ(later.text, QString("Please visit ") + kWebSite +
                            " at some future time to get the new version. You will not be "
                            "notified about this version again.");
  EXPECT_EQ(later.buttons, QMessageBox::Ok);
  EXPECT_TRUE(browser_.opened.empty());

  // Eight hours later the same version is published: asked again, nothing shown.
  Settings::setVersionCheckTime(NowMinute() - WebIf::kCheckSpacingMinutes);
  ASSERT_TRUE(RunCheck(Options(server_->Url(kVersionPath))));
  EXPECT_EQ(server_->Requests(), 2);
  EXPECT_EQ(answers.boxes().size(), 2u);
}

TEST_F(VersionCheckThreadTest, YesOpensTheWebSite) {
  server_->Publish(kVersionPath, "2.6\n");
  ModalAnswerer answers({QMessageBox::Yes});
  ASSERT_TRUE(RunCheck(Options(server_->Url(kVersionPath))));
  EXPECT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(browser_.opened, std::vector<QString>{kWebSite});
}

// A server whose certificate the check does not trust: one line, no box.
TEST_F(VersionCheckThreadTest, AnUntrustedServerFailsWithoutABox) {
  VersionServer untrusted(folder_, "untrusted");
  ASSERT_TRUE(untrusted.listening()) << untrusted.Output();
  untrusted.Publish(kVersionPath, "2.6\n");
  ModalAnswerer answers;
  StdoutCapture output;
  ASSERT_TRUE(RunCheck(Options(untrusted.Url(kVersionPath))));
  EXPECT_NE(output.Text().find(std::string("WebIf::checkVersion: curl_easy_perform() failed: ") +
                               curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION) + "\n"),
            std::string::npos)
      << output.Text();
  EXPECT_TRUE(answers.boxes().empty());
  EXPECT_EQ(untrusted.Requests(), 0);
}

// While the window is minimised the check waits; shown again, it asks.
TEST_F(VersionCheckThreadTest, WaitsWhileTheWindowIsMinimised) {
  server_->Publish(kVersionPath, "2.5\n");
  window_->showMinimized();
  // Several looks at the window go by without a request.
  QTimer::singleShot(200, [&] {
    EXPECT_EQ(server_->Requests(), 0);
    window_->showNormal();
  });
  ASSERT_TRUE(RunCheck(Options(server_->Url(kVersionPath))));
  EXPECT_EQ(server_->Requests(), 1);
}

}  // namespace

#include "version_check_test.moc"
