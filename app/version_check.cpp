/*
 * Runs the version check on a detached thread that does the waiting and the fetching, and passes
 * everything that touches the window to the window's thread through WindowThread.
 * StartVersionCheck starts it only with a version text and both addresses. The thread then sleeps,
 * polls until the window is visible, asks WebIf and, if told to, has the offer shown.
 */
#include "app/version_check.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/web_if.h"
#include "app/window_thread.h"

namespace {

// True once the user can see the window; false when the window has closed.
bool WaitUntilShown(const VersionCheckWindow& window, std::chrono::milliseconds poll) {
  for (;;) {
    bool shown = false;
    // Call's result tells whether the window still takes calls, while the lambda's answer comes
    // back through the captured local.
    if (!window.thread.Call([&] { shown = window.shown(); })) return false;
    if (shown) return true;
    std::this_thread::sleep_for(poll);
  }
}

// The window's thread: the two boxes, without owner.
void OfferNewVersion(const QString& webSite) {
  QMessageBox offer(QMessageBox::Information, QStringLiteral("Version Notification"),
                    QStringLiteral("A new version of Echoplume Server is available. Would you "
                                   "like to download it now?"),
                    QMessageBox::Yes | QMessageBox::No);
  const int answer = offer.exec();
  if (answer == QMessageBox::Yes) {
    QDesktopServices::openUrl(QUrl(webSite));
  } else if (answer == QMessageBox::No) {
    QMessageBox later(QMessageBox::NoIcon, QString(),
                      QStringLiteral("Please visit %1 at some future time to get the new version. "
                                     "You will not be notified about this version again.")
                          .arg(webSite),
                      QMessageBox::Ok);
    // Keeps Qt from taking the text, which includes the configured address, for rich text.
    later.setTextFormat(Qt::PlainText);
    later.exec();
  }
}

}  // namespace

VersionCheckOptions BuiltVersionCheckOptions() {
  VersionCheckOptions options;
  options.versionFileUrl = ECHOPLUME_VERSION_FILE_URL;
  options.webSiteUrl = ECHOPLUME_WEB_SITE_URL;
  return options;
}

void StartVersionCheck(VersionCheckWindow window, const std::string& current,
                       const VersionCheckOptions& options) {
  if (current.empty()) return;
  if (options.versionFileUrl.empty() || options.webSiteUrl.empty()) {
    printf("No version check: this build has no version file or web site address\n");
    return;
  }
  try {
    // The closure owns its copies because the thread outlives this call. The WindowThread inside
    // the window struct is a reference, though, so that object must outlive the thread.
    std::thread([window = std::move(window), current, options] {
      VersionCheckThread(window, current, options);
    }).detach();
  } catch (const std::system_error&) {
    printf("Could not create version check thread\n");
  }
}

int VersionCheckThread(const VersionCheckWindow& window, const std::string& current,
                       const VersionCheckOptions& options) {
  std::this_thread::sleep_for(options.startDelay);
  if (WaitUntilShown(window, options.hiddenPoll)) {
    bool tell = false;
    {
      // The inner block destroys the WebIf before the boxes open, as these can stay up for as long
      // as the user likes.
      WebIf webIf(options.versionFileUrl, options.caFile);
      tell = webIf.checkVersion(current.c_str());
    }
    const QString webSite = QString::fromStdString(options.webSiteUrl);
    if (tell) window.thread.Call([&] { OfferNewVersion(webSite); });
  }
  return 0;
}
