/*
 * Shows a label whose text and colour other threads may set: the public setters pack their values
 * into a lambda, and OnOwnThread runs it at once on the label's thread or queues it there.
 */
#include "controls/color_static.h"

#include <QThread>

CColorStatic::CColorStatic(QWidget* parent) : CColorStatic(QString(), parent) {}

CColorStatic::CColorStatic(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  // A static text starts at the top of its rectangle, as its label beside it does.
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, colors.color(QPalette::Button));
  setPalette(colors);
  setAutoFillBackground(true);
}

template <typename F>
void CColorStatic::OnOwnThread(F&& call) {
  if (QThread::currentThread() == thread()) {
    call();
  } else {
    QMetaObject::invokeMethod(this, std::forward<F>(call), Qt::QueuedConnection);
  }
}

bool CColorStatic::SetTextIfChanged(const QString& text) {
  if (this->text() == text) return false;
  setText(text);
  return true;
}

void CColorStatic::SetTextIfChanged(const char* text) {
  // Converted before queuing, because the caller's buffer may be gone when the lambda runs. The
  // QString argument selects the other overload, so this does not call itself.
  OnOwnThread([this, utf16 = QString::fromUtf8(text)] { SetTextIfChanged(utf16); });
}

void CColorStatic::SetStaticTextColor(TextColor color) {
  OnOwnThread([this, rgb = QColor(color.red, color.green, color.blue)] { ApplyTextColor(rgb); });
}

void CColorStatic::ApplyTextColor(const QColor& color) {
  QPalette colors = palette();
  colors.setColor(QPalette::WindowText, color);
  setPalette(colors);
  update();
}
