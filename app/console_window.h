// The console of ECHOPLUME_SERVER_CONSOLE: every line the program writes to
// standard output and standard error, in a window of its own that stays
// hidden until Ctrl+D in the main window shows it (and Ctrl+D hides it).
//
// Stands for the console that AllocConsole gives a GUI program, hidden at
// once: here a read-only plain-text view. The lines also stay on the
// program's standard output and error (process_output.h).
#pragma once

#include <QPlainTextEdit>

class ConsoleWindow final : public QPlainTextEdit {
 public:
  ConsoleWindow();

  // The window's thread.
  void AppendOutput(const QString& text);
  // Hides the window when it is visible, else shows it.
  void Toggle();
};
