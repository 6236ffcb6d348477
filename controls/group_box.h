// A group box drawn as a rounded frame, with the caption (if any) in a rounded
// box of its own on the frame line. Facing edges of two group boxes of one
// parent that lie within 2 pixels of each other are drawn 1 pixel apart.
//
// Stands for an owner-painted MFC CButton of the group-box style, drawn with
// GDI (RoundRect, DrawText). Here it is a QGroupBox whose paintEvent draws
// with QPainter; its title is the window text and its alignment() the
// caption alignment. Like a Windows group box it lets mouse clicks through to
// what lies under it; the window creates it before the controls it frames (or
// lowers it), so they stay on top.
#pragma once

#include <QColor>
#include <QFont>
#include <QGroupBox>

class CxGroupBox : public QGroupBox {
  Q_OBJECT

 public:
  explicit CxGroupBox(QWidget* parent = nullptr);
  explicit CxGroupBox(const QString& caption, QWidget* parent = nullptr);

  // Each setter repaints at once (when shown); the colour, width and radius
  // setters only when the value changes.
  virtual void SetBorderColor(const QColor& color);
  virtual void SetCaptionColor(const QColor& color);
  // The interior colour; seen only when the interior is not transparent.
  virtual void SetFillColor(const QColor& color);
  virtual void SetCaptionFace(const QString& face);
  virtual void SetCaptionPointSize(int points);
  virtual void SetCaptionFont(const QFont& font);
  virtual void SetBorderWidth(int width);
  virtual void SetCornerRadius(int radius);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RedrawNow();

  QColor borderColor_;
  QColor captionColor_;
  QColor fillColor_;
  QFont captionFont_;
  QColor captionBoxColor_;
  int borderWidth_ = 1;
  int cornerRadius_ = 20;
  // Fixed: no setter changes them.
  static constexpr bool kCaptionRoundnessSet = false;
  static constexpr int kCaptionRoundness = -1;  // corner ellipse of the caption box when set
  static constexpr bool kTransparentInterior = true;
};
