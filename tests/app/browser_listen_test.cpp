// The "Listen in a Browser" dialog, offscreen: its links, and a QR code that
// an independent reader (zbarimg) reads back as the first address.
#include "app/browser_listen_dlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <cstdio>
#include <string>

namespace {

// The search goes through nested widgets too, and the newline after each label keeps the texts of
// two labels from joining into a false match.
std::string AllText(const QDialog& dialog) {
  std::string text;
  for (const QLabel* label : dialog.findChildren<QLabel*>())
    text += label->text().toStdString() + "\n";
  return text;
}

// Gives what zbarimg prints without its trailing newlines. When it finds no code or cannot run,
// the result is empty, so the caller's comparison fails.
std::string ReadQrCode(const QImage& image) {
  // Removed with the picture on return, by which time pclose has waited for the reader to exit.
  QTemporaryDir dir;
  const QString path = dir.filePath("code.png");
  if (!image.save(path)) return "(not saved)";
  const std::string command = "zbarimg --quiet --raw " + path.toStdString() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe)) output += chunk;
  pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST(BrowserListenDialog, LinksEveryAddressAndCodesTheFirst) {
  const std::vector<std::string> addresses{"http://192.168.1.20:59080/", "http://10.0.0.5:59080/"};
  BrowserListenDlg dialog({59080, ""}, addresses);
  const std::string text = AllText(dialog);
  for (const std::string& address : addresses) {
    // Matching from the opening quote to the closing one makes the address the whole link target,
    // not just a part of it.
    EXPECT_NE(text.find("<a href=\"" + address + "\">"), std::string::npos) << text;
  }
  // Stops the test here, as a null image could not be saved for the reader.
  ASSERT_FALSE(dialog.qrCode().isNull());
  EXPECT_EQ(ReadQrCode(dialog.qrCode()), addresses.front());
}

TEST(BrowserListenDialog, SaysWhyBrowsersCannotListen) {
  const struct {
    WebListenerState state;
    const char* says;
  } cases[] = {
      {{0, "port 59080 is busy"}, "not running (port 59080 is busy)"},
      {{59080, ""}, "no network address yet"},
  };
  for (const auto& c : cases) {
    // Neither case has an address to encode: port 0 comes with the reason shown in brackets, while
    // 59080 with no reason leaves only the address missing.
    BrowserListenDlg dialog(c.state, {});
    EXPECT_NE(AllText(dialog).find(c.says), std::string::npos) << AllText(dialog);
    EXPECT_TRUE(dialog.qrCode().isNull());
  }
}

}  // namespace
