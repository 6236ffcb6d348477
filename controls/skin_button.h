// A button that shows one bitmap per state and takes the shape of its bitmap:
// the record and stop buttons of the main window. It keeps push, check-box and
// radio behaviour itself, with its own check state.
//
// Stands for an owner-drawn MFC CButton (DrawItem, BM_GETCHECK/BM_SETCHECK,
// SetWindowRgn, TrackMouseEvent). Here it is a QAbstractButton painted with
// QPainter: GetCheck and SetCheck are the two check messages, the clicked()
// signal is the BN_CLICKED command, QWidget::setMask is the window region, the
// button's down state (isDown) is the system's pushed state, and bitmaps are
// loaded by resource id from Qt's resource system (resources/). The radio
// group is the other skin buttons of the same parent. A check-box or radio
// kind is also checkable for Qt, mirroring the check state, so assistive
// technology (AT-SPI) reads it with the accessible name.
#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QRegion>
#include <cstdint>
#include <optional>

struct CRect;

// The dialog-template button styles the control reads: the kind from the low
// byte, the flat border and the caption placement.
namespace ButtonStyle {
inline constexpr uint32_t kPushButton = 0x0;
inline constexpr uint32_t kAutoCheckBox = 0x3;
inline constexpr uint32_t kAutoRadioButton = 0x9;
inline constexpr uint32_t kLeft = 0x100;
inline constexpr uint32_t kRight = 0x200;
inline constexpr uint32_t kCenter = 0x300;
inline constexpr uint32_t kTop = 0x400;
inline constexpr uint32_t kBottom = 0x800;
inline constexpr uint32_t kVCenter = 0xC00;
inline constexpr uint32_t kPushLike = 0x1000;
inline constexpr uint32_t kMultiLine = 0x2000;
inline constexpr uint32_t kFlat = 0x8000;
}  // namespace ButtonStyle

// The window shape of a mask bitmap: row by row, the span between the
// outermost pixels that are not of the transparent colour (nullopt: the
// colour of pixel (0, 0)); with RGB(254, 254, 254), pure white counts as
// transparent too. Turns the mask into black (opaque) and white in place; in
// draw mode 3 the transparent colour inside a span turns white as well.
QRegion RegionFromMask(QImage* mask, std::optional<QRgb> transparent, int drawMode);

class CxSkinButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum SkinKind { SkinKindPush = 0, SkinKindCheck = 2, SkinKindRadio = 4 };
  // The mask argument of LoadStateBitmaps that takes the normal bitmap, its
  // top-left pixel's colour transparent.
  static constexpr unsigned kMaskFromNormal = ~0u;

  // style: the button's dialog-template style (ButtonStyle), which decides
  // the kind: an automatic check box, an automatic radio button, else push.
  explicit CxSkinButton(uint32_t style, QWidget* parent = nullptr);

  // Bitmap resource ids (0 = none): normal, down, over, disabled (0: the
  // normal one) and disabled-down; mask: kMaskFromNormal, 0 (none) or a mask
  // bitmap whose white is transparent. drawMode (clamped to 0..4): 0 scales to
  // the button, 1 copies at natural size, 2 tiles, 3 is 0 with the transparent
  // colour transparent inside the shape too, 4 is 0 with the normal bitmap in
  // every state and nothing else. With a mask the button takes its shape, and
  // in modes 0, 3 and 4 exactly its size. border: non-zero draws an edge;
  // focusMargin: inset of the focus rectangle, 0 for none.
  void LoadStateBitmaps(unsigned normal, unsigned down, unsigned over, unsigned disabled,
                        unsigned disabledDown, unsigned mask, int16_t drawMode, int16_t border,
                        int16_t focusMargin);

  int GetCheck() const { return checked_ ? 1 : 0; }
  // Any kind may be checked; checking a radio kind unchecks the other radio
  // skin buttons of its parent.
  void SetCheck(int check);
  SkinKind Kind() const { return kind_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // The check state changes only through SetCheck.
  void nextCheckState() override {}

 private:
  void ToggleFromUser();
  void FollowOutsideToggle(bool checked);
  void UncheckRadio();
  void ShowBitmap(QPainter& painter, const QImage& bitmap, const CRect& item) const;
  void BlitStateBitmap(QPainter& painter, const QImage& bitmap, const CRect& item) const;
  void DrawButtonBorder(QPainter& painter, const CRect& item, bool sunken) const;
  void DrawCaption(QPainter& painter, const QString& text, CRect rect, const QColor& color) const;

  bool checked_ = false;
  SkinKind kind_ = SkinKindPush;
  uint32_t style_ = 0;
  bool hover_ = false;
  bool pressed_ = false;
  QImage normal_;
  QImage down_;
  QImage disabled_;
  QImage mask_;
  QImage over_;
  QImage disabledDown_;
  int16_t focusMargin_ = 0;
  QColor textColor_;
  int border_ = 1;
  int16_t drawMode_ = 1;
};
