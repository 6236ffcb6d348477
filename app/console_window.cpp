/*
 * A read-only view in a fixed-width font that follows new output, unless the reader has scrolled
 * up.
 */
#include "app/console_window.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextCursor>

namespace {
constexpr int kMaxLines = 10000;
constexpr int kColumns = 100;
constexpr int kRows = 30;
}  // namespace

ConsoleWindow::ConsoleWindow() {
  setWindowTitle(QStringLiteral("Echoplume Server console"));
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  // Beyond this the oldest lines are dropped, which bounds the memory of a long run.
  setMaximumBlockCount(kMaxLines);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const QFontMetrics metrics(font());
  resize(metrics.horizontalAdvance(QLatin1Char('x')) * kColumns, metrics.lineSpacing() * kRows);
}

void ConsoleWindow::AppendOutput(const QString& text) {
  QScrollBar* bar = verticalScrollBar();
  // Read before the insertion, which can raise the maximum and make the end look like the middle.
  const bool atEnd = bar->value() == bar->maximum();
  // A cursor of its own leaves the reader's selection alone.
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
  if (atEnd) bar->setValue(bar->maximum());
}

void ConsoleWindow::Toggle() {
  setVisible(!isVisible());
}
