/*
 * Shows a running recording's elapsed time and file name in a label, and the same in a tip line
 * through the callback. Follow starts or stops the one-second timer when the path changes, and
 * Tick redraws both texts.
 */
#include "app/recording_indicator.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>

namespace {
constexpr int kTickMs = 1000;
}

// 75 seconds give "1:15" and 3675 give "1:01:15"; the minutes are padded to two digits only from
// an hour on.
QString ElapsedText(qint64 seconds) {
  const qint64 hours = seconds / 3600;
  const QString minutesAndSeconds =
      QStringLiteral("%1:%2")
          .arg(hours ? (seconds / 60) % 60 : seconds / 60, hours ? 2 : 1, 10, QLatin1Char('0'))
          .arg(seconds % 60, 2, 10, QLatin1Char('0'));
  return hours ? QStringLiteral("%1:%2").arg(hours).arg(minutesAndSeconds) : minutesAndSeconds;
}

RecordingIndicator::RecordingIndicator(QLabel* line,
                                       std::function<void(const QString&)> showTipLine)
    : line_(line), showTipLine_(std::move(showTipLine)) {
  ticks_.setTimerType(Qt::PreciseTimer);
  ticks_.setInterval(kTickMs);
  connect(&ticks_, &QTimer::timeout, this, &RecordingIndicator::Tick);
}

void RecordingIndicator::Follow(const std::string& path) {
  // Repeating the same path must not restart the clock.
  if (path == path_) return;
  path_ = path;
  if (path_.empty()) {
    ticks_.stop();
    line_->hide();
    line_->setToolTip({});
    showTipLine_({});
    return;
  }
  elapsed_.start();
  ticks_.start();
  line_->setToolTip(QFile::decodeName(path_.c_str()));
  line_->show();
  // The first timeout is a second away.
  Tick();
}

void RecordingIndicator::Tick() {
  const QString name = QFileInfo(QFile::decodeName(path_.c_str())).fileName();
  // Taken from the clock, not counted in ticks, so a late tick loses no time.
  const QString time = ElapsedText(elapsed_.elapsed() / 1000);
  const QString lead = time + QStringLiteral("  ");
  const int room = line_->contentsRect().width() - line_->fontMetrics().horizontalAdvance(lead);
  line_->setText(lead + line_->fontMetrics().elidedText(name, Qt::ElideMiddle, room));
  showTipLine_(QStringLiteral("Recording to %1 (%2)").arg(name, time));
}
