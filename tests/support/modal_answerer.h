// Answers the modal windows that open on the window's thread, from inside
// their own modal runs: each message box is noted and answered with the next
// of the given buttons (Ok once they are used up); any other dialog is handed
// to `onDialog` once, while it shows.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <utility>
#include <vector>

class ModalAnswerer {
 public:
  struct Box {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };

  explicit ModalAnswerer(
      std::vector<QMessageBox::StandardButton> answers = {},
      std::function<void(QDialog&)> onDialog = [](QDialog&) {})
      : answers_(std::move(answers)), onDialog_(std::move(onDialog)) {
    timer_.callOnTimeout([this] { Look(); });
    timer_.start(10);
  }

  const std::vector<Box>& boxes() const { return boxes_; }
  int dialogs() const { return dialogs_; }

 private:
  void Look() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (!widget->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        Answer(*box);
      } else if (auto* dialog = qobject_cast<QDialog*>(widget);
                 dialog && dialog->isModal() && dialog != handled_) {
        handled_ = dialog;
        ++dialogs_;
        onDialog_(*dialog);
      }
    }
  }

  void Answer(QMessageBox& box) {
    boxes_.push_back({box.windowTitle(), box.text(), box.icon(), box.standardButtons()});
    const QMessageBox::StandardButton answer =
        answers_.empty() ? QMessageBox::Ok : answers_.front();
    if (!answers_.empty()) answers_.erase(answers_.begin());
    if (QAbstractButton* button = box.button(answer)) {
      button->click();
    } else {
      box.reject();
    }
  }

  QTimer timer_;
  std::vector<QMessageBox::StandardButton> answers_;
  std::function<void(QDialog&)> onDialog_;
  std::vector<Box> boxes_;
  QPointer<QDialog> handled_;
  int dialogs_ = 0;
};
