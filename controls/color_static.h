// A static text whose colour changes at run time: the connection status and
// the sample-rate label of the main window.
//
// Stands for an MFC CStatic coloured through the reflected WM_CTLCOLOR, whose
// text worker threads read and set through window messages. Here it is a
// QLabel showing plain text (never rich text) from its top left, in the
// palette's window-text colour, on a background of the palette's button
// colour. The window seam's
// calls may come from any thread: from another thread they are queued to the
// label's thread and the caller goes on without waiting, so a worker never
// blocks on the window; calls still queued when the label is destroyed are
// dropped with it.
#pragma once

#include <QLabel>

#include "ui/main_window.h"

class CColorStatic : public QLabel, public ColorStatic {
  Q_OBJECT

 public:
  explicit CColorStatic(QWidget* parent = nullptr);
  explicit CColorStatic(const QString& text, QWidget* parent = nullptr);

  // On the label's thread: sets the text only when it differs from the text
  // shown, so a repeated text causes no repaint. True when it was set.
  bool SetTextIfChanged(const QString& text);
  // Any thread; UTF-8 text, invalid bytes replaced.
  void SetTextIfChanged(const char* text) override;
  // Any thread. The text colour; repaints.
  void SetStaticTextColor(TextColor color) override;

 private:
  template <typename F>
  void OnOwnThread(F&& call);
  void ApplyTextColor(const QColor& color);
};
