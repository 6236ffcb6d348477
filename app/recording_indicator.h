// What the main window shows of a running recording: under the record
// buttons, the time it has run and the file's name, each second; and a line
// of the tray icon's tip.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

class QLabel;

class RecordingIndicator final : public QObject {
 public:
  // line: the label under the buttons. showTipLine: sets the tray tip's
  // recording line ("" for none).
  RecordingIndicator(QLabel* line, std::function<void(const QString&)> showTipLine);

  // The file being recorded, or "" while none is: shows, restarts the time
  // for a new file, or hides.
  void Follow(const std::string& path);

 private:
  void Tick();

  QLabel* line_;
  std::function<void(const QString&)> showTipLine_;
  QTimer ticks_;
  QElapsedTimer elapsed_;
  std::string path_;
};

// "0:42", "59:59", then "1:00:00".
QString ElapsedText(qint64 seconds);
