// A helper of the window tests on a real X display, run as a child process
// on the test's display:
//   x_probe tray                      exit 0 when a tray host is there
//   x_probe grab WINDOW FILE.png      a screenshot of window WINDOW (decimal id)
//   x_probe status TEXT R G B FILE.png
//                                     the status line (control 1003) of the
//                                     main window's layout showing TEXT in
//                                     that colour, as the window draws it;
//                                     prints its rectangle in the window
//   x_probe holdkey LETTER            grabs Alt+LETTER as another program
//                                     would, prints "held" or "refused",
//                                     and keeps it until it is ended
#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/dialog_builder.h"
#include "app/hotkeys/xcb_hotkeys.h"
#include "controls/color_static.h"

namespace {

int Grab(const char* window, const char* file) {
  const WId id = static_cast<WId>(strtoull(window, nullptr, 10));
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(id);
  return !shot.isNull() && shot.save(QString::fromLocal8Bit(file), "PNG") ? 0 : 1;
}

int RenderStatus(const char* text, TextColor color, const char* file) {
  QWidget dialog;
  BuildDialog(&dialog, kMainDialogTemplate);
  auto* status = ControlById<CColorStatic>(&dialog, kStatus);
  status->SetTextIfChanged(text);
  status->SetStaticTextColor(color);
  const QRect rect = status->geometry();
  printf("%d %d %d %d\n", rect.x(), rect.y(), rect.width(), rect.height());
  return status->grab().save(QString::fromLocal8Bit(file), "PNG") ? 0 : 1;
}

int HoldKey(QApplication& app, char letter) {
  auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return 2;
  XcbHotkeyPlatform hotkeys(x11->connection());
  const bool held = hotkeys.Register(1, MOD_ALT, static_cast<uint32_t>(toupper(letter)));
  printf("%s\n", held ? "held" : "refused");
  fflush(stdout);
  return held ? QApplication::exec() : 1;
}

uint8_t Byte(const char* text) {
  return static_cast<uint8_t>(atoi(text));
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQtEnvironment();
  QApplication app(argc, argv);
  if (argc == 2 && strcmp(argv[1], "tray") == 0) {
    return QSystemTrayIcon::isSystemTrayAvailable() ? 0 : 1;
  }
  if (argc == 4 && strcmp(argv[1], "grab") == 0) return Grab(argv[2], argv[3]);
  if (argc == 7 && strcmp(argv[1], "status") == 0) {
    return RenderStatus(argv[2], {Byte(argv[3]), Byte(argv[4]), Byte(argv[5])}, argv[6]);
  }
  if (argc == 3 && strcmp(argv[1], "holdkey") == 0) return HoldKey(app, argv[2][0]);
  fprintf(stderr,
          "usage: x_probe tray | grab WINDOW FILE | status TEXT R G B FILE | holdkey LETTER\n");
  return 2;
}
