// The "Listen in a Browser" dialog: each address of the web listener as a
// link, and a QR code of the first, so that a phone's camera opens the page.
#pragma once

#include <QDialog>
#include <QImage>
#include <string>
#include <vector>

#include "app/web_start.h"

// The QR code of `text` (error correction M), black on white with the
// standard quiet zone of four modules, `moduleSize` pixels a module; a
// null image when the text does not fit a code.
QImage QrCodeImage(const std::string& text, int moduleSize);

class BrowserListenDlg final : public QDialog {
 public:
  // addresses: WebAddresses(state.port) while the listener runs.
  BrowserListenDlg(const WebListenerState& state, const std::vector<std::string>& addresses,
                   QWidget* parent = nullptr);

  const QImage& qrCode() const { return qrCode_; }

 private:
  QImage qrCode_;
};
