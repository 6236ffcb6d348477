/*
 * Tells the user how to reach the server's web page, in one of three forms. A stopped listener
 * gives the reason, a computer without a network address gives the port alone, and otherwise the
 * addresses appear as links with a QR code of the first. QrCodeImage draws that code pixel by
 * pixel, and the dialog keeps the image in qrCode_ besides showing it.
 */
#include "app/browser_listen_dlg.h"

#include <qrencode.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace {
constexpr int kQuietZoneModules = 4;
constexpr int kModulePixels = 6;
constexpr QRgb kDark = 0xFF000000;
constexpr QRgb kLight = 0xFFFFFFFF;

QLabel* Paragraph(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// The text is escaped before it goes into the markup, so a character such as & in an address
// cannot break the link. One address per line.
QString Links(const std::vector<std::string>& addresses) {
  QStringList links;
  for (const std::string& address : addresses) {
    const QString text = QString::fromStdString(address).toHtmlEscaped();
    links << QStringLiteral("<a href=\"%1\">%1</a>").arg(text);
  }
  return links.join(QStringLiteral("<br>"));
}
}  // namespace

// The side is the code's width plus a quiet zone at both edges, times moduleSize: 21 modules at 6
// pixels give (21 + 8) * 6 = 174 pixels.
QImage QrCodeImage(const std::string& text, int moduleSize) {
  // Version 0 lets the library choose the smallest code that fits, and the final 1 keeps upper and
  // lower case apart.
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return {};
  const int modules = code->width + 2 * kQuietZoneModules;
  QImage image(modules * moduleSize, modules * moduleSize, QImage::Format_RGB32);
  image.fill(kLight);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit says dark or light; the library keeps other information in the rest of
      // the byte.
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < moduleSize; ++dy) {
        for (int dx = 0; dx < moduleSize; ++dx) {
          image.setPixel((x + kQuietZoneModules) * moduleSize + dx,
                         (y + kQuietZoneModules) * moduleSize + dy, kDark);
        }
      }
    }
  }
  // The library allocated the code, and the image holds its own pixels by now.
  QRcode_free(code);
  return image;
}

BrowserListenDlg::BrowserListenDlg(const WebListenerState& state,
                                   const std::vector<std::string>& addresses, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Listen in a Browser"));
  auto* layout = new QVBoxLayout(this);
  // Tested before the addresses, because the caller passes an empty list for a stopped listener
  // too, and the reason would be lost.
  if (state.port == 0) {
    layout->addWidget(
        Paragraph(QStringLiteral("Browsers cannot listen: the web listener is not running (%1).")
                      .arg(QString::fromStdString(state.whyNot)),
                  this));
  } else if (addresses.empty()) {
    layout->addWidget(Paragraph(
        QStringLiteral("This computer has no network address yet. Once it is on a network, "
                       "browsers find the page at port %1 of its address.")
            .arg(state.port),
        this));
  } else {
    layout->addWidget(Paragraph(
        QStringLiteral("Open this address in the web browser of a phone, tablet or computer on "
                       "the same network, or point a phone's camera at the code:"),
        this));
    auto* links = Paragraph(Links(addresses), this);
    links->setTextFormat(Qt::RichText);
    links->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Qt opens a clicked link in the desktop's browser itself, so no signal needs handling.
    links->setOpenExternalLinks(true);
    layout->addWidget(links);
    qrCode_ = QrCodeImage(addresses.front(), kModulePixels);
    auto* code = new QLabel(this);
    code->setPixmap(QPixmap::fromImage(qrCode_));
    code->setAlignment(Qt::AlignCenter);
    code->setAccessibleName(
        QStringLiteral("QR code of %1").arg(QString::fromStdString(addresses.front())));
    layout->addWidget(code);
    layout->addWidget(Paragraph(
        QStringLiteral("Then press Listen on the page. Up to 10 browsers can listen at once."),
        this));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // The Close button has the reject role, so its click arrives as rejected and not as accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}
