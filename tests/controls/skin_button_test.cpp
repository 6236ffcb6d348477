/*
 * Checks skinned buttons at three levels: the bitmap files, the region cut from a mask image, and
 * the finished widget's looks, clicks and accessibility. Appearance is tested by loading bitmaps
 * into a button, grabbing it or its parent into an image, and comparing single pixels with the
 * source bitmap or a fixed colour. Behaviour is tested through a fixture that appends the button's
 * check state to a list at each click, so one list shows both how many clicks were reported and
 * whether the toggle came first. Mouse, keyboard and accessibility input are held to the same
 * expected lists.
 */
#include "controls/skin_button.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDeadlineTimer>
#include <QFile>
#include <QTest>
#include <QWidget>
#include <memory>
#include <vector>

#include "resources/resource_paths.h"

namespace {

constexpr QRgb kMagenta = qRgb(255, 0, 255);

// A parent painted in a colour no bitmap has, so pixels outside a button's
// shape show it.
std::unique_ptr<QWidget> MagentaParent() {
  // The caller owns the parent, and the parent owns the buttons created in it, so a raw button
  // pointer is valid only while this object lives.
  auto parent = std::make_unique<QWidget>();
  parent->resize(200, 100);
  QPalette colors = parent->palette();
  colors.setColor(QPalette::Window, kMagenta);
  parent->setPalette(colors);
  // The palette entry alone only names the colour; auto fill makes the widget paint it behind its
  // children, where a grab can pick it up.
  parent->setAutoFillBackground(true);
  return parent;
}

QImage Bitmap(unsigned id) {
  // RGB32 pixels read back with full alpha, so they compare equal to qRgb values and to pixels of
  // a grabbed widget whatever depth the file has.
  return QImage(BitmapResourcePath(id)).convertToFormat(QImage::Format_RGB32);
}

// The main window's record button (check-box kind) at 96 dpi.
CxSkinButton* RecordButton(QWidget* parent) {
  // Ownership goes to the parent through Qt's object tree, so callers must not delete the result
  // while the parent still holds it.
  auto* button = new CxSkinButton(ButtonStyle::kAutoCheckBox | ButtonStyle::kPushLike, parent);
  // The disabled pair repeats the enabled pair, so disabling this button does not change its
  // picture. Draw mode 0 together with the mask makes the button take the bitmap's size.
  button->LoadStateBitmaps(135, 136, 0, 135, 136, CxSkinButton::kMaskFromNormal, 0, 0, 0);
  return button;
}

TEST(RecordBitmaps, HaveTheSizeDepthAndCornerOfTheirSet) {
  struct Case {
    unsigned id;
    int size;
    int bitsPerPixel;
    QRgb corner;
  };
  // The corner colour matters beyond looks: a mask without an explicit transparent colour is keyed
  // on it. The 48 pixel set uses 254 grey and the 74 pixel set pure white.
  const Case cases[] = {{134, 48, 24, qRgb(254, 254, 254)}, {135, 48, 24, qRgb(254, 254, 254)},
                        {136, 48, 24, qRgb(254, 254, 254)}, {137, 48, 24, qRgb(254, 254, 254)},
                        {158, 74, 32, qRgb(255, 255, 255)}, {159, 74, 32, qRgb(255, 255, 255)},
                        {160, 74, 32, qRgb(255, 255, 255)}, {161, 74, 32, qRgb(255, 255, 255)}};
  for (const Case& c : cases) {
    QFile file(BitmapResourcePath(c.id));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.id;
    // The raw bytes are read because a decoded QImage, converted to RGB32, no longer tells the
    // depth stored in the file.
    const QByteArray bytes = file.readAll();
    // A BMP starts with a 14 byte file header and a 40 byte info header, 54 together; more than
    // that means pixel data follows, and makes the reads below stay in range.
    ASSERT_GT(bytes.size(), 54);
    EXPECT_EQ(bytes.left(2), "BM");
    // The bit count is a little-endian 16-bit field 14 bytes into the info header, so at 14 + 14 =
    // 28. Its low byte is enough for 24 and 32.
    EXPECT_EQ(static_cast<uint8_t>(bytes[28]), c.bitsPerPixel) << c.id;
    const QImage image = Bitmap(c.id);
    EXPECT_EQ(image.size(), QSize(c.size, c.size)) << c.id;
    EXPECT_EQ(image.pixel(0, 0), c.corner) << c.id;
    // A red disc (record) or a blue square (stop) in the middle.
    const QRgb middle = image.pixel(c.size / 2, c.size / 2);
    // The ids come in pairs within each set: 135, 136, 158 and 159 are tested for red, the other
    // four for blue.
    const bool record = c.id == 135 || c.id == 136 || c.id == 158 || c.id == 159;
    EXPECT_GT(record ? qRed(middle) : qBlue(middle), 150) << c.id;
  }
}

// Rows of a small mask: '.' the corner colour, 'w' white, 'x' opaque.
QImage MaskImage(const std::vector<const char*>& rows, QRgb corner) {
  // The first row sets the width, so the rows must not be empty and none may be shorter than the
  // first.
  QImage image(static_cast<int>(strlen(rows[0])), static_cast<int>(rows.size()),
               QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const char c = rows[y][x];
      image.setPixel(x, y, c == '.' ? corner : c == 'w' ? qRgb(255, 255, 255) : qRgb(10, 20, 30));
    }
  }
  return image;
}

// Each row yields one span from its first to its last opaque pixel, so holes inside a row stay
// part of the shape. In row 1 the opaque pixels are 1 and 3, giving QRect(1, 1, 3, 1) with pixel 2
// included.
TEST(RegionFromMask, SpansTheOutermostOpaquePixelsOfEachRow) {
  const QRgb grey = qRgb(254, 254, 254);
  struct Case {
    const char* name;
    QRgb corner;
    std::optional<QRgb> transparent;
    int drawMode;
    std::vector<QRect> spans;
    const char* maskRow1;  // the recoloured second row: 'b' black, 'W' white, '-' unchanged
  };
  // Row 0 "..x.x." spans 2 to 4; row 1 ".x.x.." (the corner colour inside);
  // row 2 is all transparent; row 3 "wxxxw." (white counts with 254 only).
  const std::vector<const char*> rows = {"..x.x.", ".x.x..", "......", "wxxxw."};
  // With white as the explicit key the grey corner pixels become opaque, so rows 0 to 2 span all 6
  // pixels. Row 3 "wxxxw." then runs from x 1 to the grey pixel at x 5, a width of 5.
  const std::vector<Case> cases = {
      {"254 key, white transparent",
       grey,
       std::nullopt,
       0,
       {QRect(2, 0, 3, 1), QRect(1, 1, 3, 1), QRect(1, 3, 3, 1)},
       "WbbbWW"},
      {"mode 3 opens the key colour inside",
       grey,
       std::nullopt,
       3,
       {QRect(2, 0, 3, 1), QRect(1, 1, 3, 1), QRect(1, 3, 3, 1)},
       "WbWbWW"},
      {"other key: white is opaque",
       qRgb(0, 0, 200),
       std::nullopt,
       0,
       {QRect(2, 0, 3, 1), QRect(1, 1, 3, 1), QRect(0, 3, 5, 1)},
       "WbbbWW"},
      {"white key",
       grey,
       qRgb(255, 255, 255),
       0,
       {QRect(0, 0, 6, 1), QRect(0, 1, 6, 1), QRect(0, 2, 6, 1), QRect(1, 3, 5, 1)},
       "bbbbbb"},
  };
  for (const Case& c : cases) {
    // A fresh mask is built for each case because RegionFromMask recolours the image it is given.
    QImage mask = MaskImage(rows, c.corner);
    const QRegion region = RegionFromMask(&mask, c.transparent, c.drawMode);
    QRegion expected;
    for (const QRect& span : c.spans) expected += span;
    EXPECT_EQ(region, expected) << c.name;
    for (int x = 0; x < 6; ++x) {
      // Both 'W' and '-' would expect white here. In mode 3 the hole at x 2 turns white while the
      // region still covers it, so the recoloured mask and the region differ on purpose.
      const QRgb want = c.maskRow1[x] == 'b' ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
      EXPECT_EQ(mask.pixel(x, 1), want) << c.name << " x " << x;
    }
    // The white key case is left out because its row 2 is wholly opaque grey, so it has no empty
    // row to keep.
    if (!c.transparent) {
      EXPECT_EQ(mask.pixel(0, 2), c.corner) << c.name << ": empty rows stay";
    }
  }
  // A null mask gives an empty region and is not dereferenced.
  EXPECT_TRUE(RegionFromMask(nullptr, std::nullopt, 0).isEmpty());
}

TEST(SkinButton, TakesTheShapeAndSizeOfItsBitmap) {
  auto parent = MagentaParent();
  CxSkinButton* button = RecordButton(parent.get());
  button->move(10, 10);
  EXPECT_EQ(button->size(), QSize(48, 48));
  const QImage normal = Bitmap(135);
  // (1, 1) is included to show that the cut corner is more than one pixel deep.
  for (QPoint corner : {QPoint(0, 0), QPoint(47, 0), QPoint(0, 47), QPoint(47, 47), QPoint(1, 1)}) {
    EXPECT_FALSE(button->mask().contains(corner)) << corner.x() << "," << corner.y();
  }
  // Grabbing the parent rather than the button shows what lies behind the clipped corners. Magenta
  // there proves the mask removed them; the bitmap's own near-white corner would show otherwise.
  const QImage shown = parent->grab().toImage();
  for (QPoint corner : {QPoint(0, 0), QPoint(47, 0), QPoint(0, 47), QPoint(47, 47)}) {
    EXPECT_EQ(shown.pixel(corner + QPoint(10, 10)), kMagenta);
  }
  // Inside the rounded square the bitmap shows, edge to edge.
  for (QPoint inside :
       {QPoint(24, 24), QPoint(2, 24), QPoint(45, 24), QPoint(24, 2), QPoint(8, 8)}) {
    EXPECT_TRUE(button->mask().contains(inside)) << inside.x() << "," << inside.y();
    // The grab is in parent coordinates, so each button point is shifted by the (10, 10) the
    // button was moved to.
    EXPECT_EQ(shown.pixel(inside + QPoint(10, 10)), normal.pixel(inside))
        << inside.x() << "," << inside.y();
  }
}

TEST(SkinButton, DrawModesDecideTheSize) {
  struct Case {
    int16_t mode;
    QSize size;
  };
  // Modes 1 and 2 keep the 60 x 50 the button was given; the others listed, including the
  // out-of-range -3 and 9, shrink it to the 48 x 48 bitmap.
  const Case cases[] = {{0, {48, 48}}, {1, {60, 50}},  {2, {60, 50}}, {3, {48, 48}},
                        {4, {48, 48}}, {-3, {48, 48}}, {9, {48, 48}}};
  for (const Case& c : cases) {
    CxSkinButton button(ButtonStyle::kPushButton);
    button.resize(60, 50);
    button.LoadStateBitmaps(134, 137, 0, 134, 137, CxSkinButton::kMaskFromNormal, c.mode, 0, 0);
    EXPECT_EQ(button.size(), c.size) << "mode " << c.mode;
  }
  CxSkinButton unmasked(ButtonStyle::kPushButton);
  unmasked.resize(60, 50);
  // Without a mask colour even mode 0 keeps the widget's size and sets no mask, so the shrinking
  // depends on the mask as well as on the mode.
  unmasked.LoadStateBitmaps(134, 137, 0, 134, 137, 0, 0, 0, 0);
  EXPECT_EQ(unmasked.size(), QSize(60, 50));
  EXPECT_TRUE(unmasked.mask().isEmpty());
}

// Which bitmap a button shows, told by a pixel of the face and one of the symbol.
unsigned ShownBitmap(CxSkinButton& button, std::initializer_list<unsigned> ids) {
  // The sampled points are bitmap coordinates, so this works only for a button that has taken the
  // bitmap's 48 x 48 size unscaled.
  const QImage shown = button.grab().toImage();
  for (unsigned id : ids) {
    const QImage bitmap = Bitmap(id);
    bool same = true;
    for (QPoint p : {QPoint(6, 24), QPoint(24, 24)})
      same = same && bitmap.pixel(p) == shown.pixel(p);
    // The first match in the order of the ids wins, and 0 means that none of them matched.
    if (same) return id;
  }
  return 0;
}

TEST(SkinButton, ShowsTheBitmapOfItsState) {
  struct Case {
    const char* name;
    unsigned disabled, disabledDown;
    int16_t mode;
    bool enabled, checked;
    unsigned shown;
  };
  // The disabled cases use the stop bitmaps 137 and 134, which differ from the enabled 135 and
  // 136, so a wrong choice cannot pass by looking alike. An id of 0 tests the fallback.
  const Case cases[] = {
      {"normal", 135, 136, 0, true, false, 135},
      {"checked", 135, 136, 0, true, true, 136},
      {"disabled", 137, 134, 0, false, false, 137},
      {"disabled checked", 137, 134, 0, false, true, 134},
      {"disabled 0 shows normal", 0, 136, 0, false, false, 135},
      {"no disabled-down shows down", 135, 0, 0, false, true, 136},
      {"mode 9 is mode 4: normal whatever the state", 135, 136, 9, true, true, 135},
  };
  for (const Case& c : cases) {
    CxSkinButton button(ButtonStyle::kAutoCheckBox);
    button.LoadStateBitmaps(135, 136, 0, c.disabled, c.disabledDown, CxSkinButton::kMaskFromNormal,
                            c.mode, 0, 0);
    button.SetCheck(c.checked);
    button.setEnabled(c.enabled);
    EXPECT_EQ(ShownBitmap(button, {134, 135, 136, 137}), c.shown) << c.name;
  }
}

TEST(SkinButton, FlatBorderFramesInBlackAndWhite) {
  for (bool checked : {false, true}) {
    CxSkinButton button(ButtonStyle::kAutoCheckBox | ButtonStyle::kFlat);
    button.resize(30, 20);
    // No mask and mode 1 keep the button at 30 x 20, which puts its last pixel at (29, 19). The 1
    // after the mode is passed only in this test.
    button.LoadStateBitmaps(135, 136, 0, 0, 0, 0, 1, 1, 0);
    button.SetCheck(checked);
    const QImage image = button.grab().toImage();
    EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(29, 19), qRgb(0, 0, 0));
    // The outer ring is black in both states; the ring one pixel further in changes from white to
    // black when checked.
    EXPECT_EQ(image.pixel(1, 1), checked ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(28, 10), checked ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  }
}

// A row of buttons in one parent, with every click counted and the check
// state each click handler saw.
class ClickTest : public testing::Test {
 protected:
  CxSkinButton* Add(uint32_t style) {
    auto* button = new CxSkinButton(style, &parent);
    button->LoadStateBitmaps(135, 136, 0, 135, 136, CxSkinButton::kMaskFromNormal, 0, 0, 0);
    // The list size before the new entry is the button's index. At 60 pixels apart, 48 pixel
    // buttons do not overlap.
    button->move(60 * static_cast<int>(seen.size()), 0);
    const size_t index = seen.size();
    seen.emplace_back();
    // The handler captures the index, not a reference to the entry, because a later Add can
    // reallocate the outer vector.
    QObject::connect(button, &QAbstractButton::clicked,
                     [this, button, index] { seen[index].push_back(button->GetCheck()); });
    return button;
  }
  // (24, 24) is the centre of the 48 pixel bitmap, well inside the masked shape.
  void Click(CxSkinButton* button) { QTest::mouseClick(button, Qt::LeftButton, {}, {24, 24}); }

  QWidget parent;
  std::vector<std::vector<int>> seen;  // per button: GetCheck() at each click
};

TEST_F(ClickTest, ACheckBoxTogglesBeforeTheClickIsReported) {
  CxSkinButton* record = Add(ButtonStyle::kAutoCheckBox | ButtonStyle::kPushLike);
  ASSERT_EQ(record->Kind(), CxSkinButton::SkinKindCheck);
  Click(record);
  Click(record);
  Click(record);
  // Starting unchecked, a toggle made after the signal would have recorded 0, 1, 0 instead.
  EXPECT_EQ(seen[0], (std::vector<int>{1, 0, 1}));
  // Released outside: no toggle and no click.
  QTest::mousePress(record, Qt::LeftButton, {}, {24, 24});
  // x 100 lies beyond the 48 pixel width, so the release cancels the press.
  QTest::mouseRelease(record, Qt::LeftButton, {}, {100, 24});
  EXPECT_EQ(record->GetCheck(), 1);
  EXPECT_EQ(seen[0].size(), 3u);
  // The window's own check state setting, as after a click on a checked button.
  record->SetCheck(0);
  EXPECT_EQ(record->GetCheck(), 0);
}

TEST_F(ClickTest, ADoubleClickActsAsTwoClicks) {
  CxSkinButton* record = Add(ButtonStyle::kAutoCheckBox);
  // What a double click delivers: press, release, double click, release.
  Click(record);
  QTest::mouseDClick(record, Qt::LeftButton, {}, {24, 24});
  QTest::mouseRelease(record, Qt::LeftButton, {}, {24, 24});
  // The first click checks the box and the double click event with its release unchecks it. A
  // button that ignored the double click would leave a single entry.
  EXPECT_EQ(seen[0], (std::vector<int>{1, 0}));
}

TEST_F(ClickTest, APushButtonKeepsItsCheckState) {
  CxSkinButton* stop = Add(ButtonStyle::kPushButton);
  ASSERT_EQ(stop->Kind(), CxSkinButton::SkinKindPush);
  Click(stop);
  EXPECT_EQ(seen[0], (std::vector<int>{0}));
  // A push button still stores a check state set from code; clicking reports it but does not
  // change it.
  stop->SetCheck(1);
  Click(stop);
  EXPECT_EQ(seen[0], (std::vector<int>{0, 1}));
}

TEST_F(ClickTest, CheckingARadioUnchecksTheOtherRadiosOfItsParent) {
  CxSkinButton* a = Add(ButtonStyle::kAutoRadioButton);
  CxSkinButton* b = Add(ButtonStyle::kAutoRadioButton);
  CxSkinButton* check = Add(ButtonStyle::kAutoCheckBox);
  ASSERT_EQ(a->Kind(), CxSkinButton::SkinKindRadio);
  check->SetCheck(1);
  Click(a);
  Click(a);
  EXPECT_EQ(seen[0], (std::vector<int>{1, 1})) << "a radio stays checked when clicked again";
  Click(b);
  EXPECT_EQ(a->GetCheck(), 0);
  EXPECT_EQ(b->GetCheck(), 1);
  EXPECT_EQ(check->GetCheck(), 1) << "other kinds ignore the radio group";
  // Two checks in a row leave the second one checked.
  a->SetCheck(1);
  b->SetCheck(1);
  // Pending events run before the check, so work queued by either SetCheck cannot overturn the
  // result unnoticed.
  QCoreApplication::processEvents();
  EXPECT_EQ(a->GetCheck(), 0);
  EXPECT_EQ(b->GetCheck(), 1);
}

TEST_F(ClickTest, TheSpaceKeyActsByKind) {
  CxSkinButton* push = Add(ButtonStyle::kPushButton);
  CxSkinButton* check = Add(ButtonStyle::kAutoCheckBox);
  CxSkinButton* radio = Add(ButtonStyle::kAutoRadioButton);
  // Two rounds tell the kinds apart: after one press a check box and a radio would both read 1.
  for (int round = 0; round < 2; ++round) {
    for (CxSkinButton* button : {push, check, radio}) QTest::keyClick(button, Qt::Key_Space);
  }
  EXPECT_EQ(seen[0], (std::vector<int>{0, 0}));
  EXPECT_EQ(seen[1], (std::vector<int>{1, 0}));
  EXPECT_EQ(seen[2], (std::vector<int>{1, 1}));
}

// A screen reader acts through the button's accessible actions, which toggle
// a checkable button without a mouse or key event: it has to be the same
// click as the user's own.
TEST_F(ClickTest, AssistiveTechnologyActionsAreClicks) {
  const std::vector<CxSkinButton*> buttons = {
      Add(ButtonStyle::kPushButton), Add(ButtonStyle::kAutoCheckBox | ButtonStyle::kPushLike),
      Add(ButtonStyle::kAutoRadioButton)};
  for (int round = 1; round <= 2; ++round) {
    for (size_t i = 0; i < buttons.size(); ++i) {
      QAccessibleActionInterface* actions =
          QAccessible::queryAccessibleInterface(buttons[i])->actionInterface();
      ASSERT_TRUE(actions && !actions->actionNames().isEmpty());
      actions->doAction(actions->actionNames().first());
      // A press action clicks after a short animation.
      QDeadlineTimer deadline(10000);
      // The wait ends once this round's click has arrived. If it never does, the 10 second
      // deadline ends the loop and the list comparisons below fail instead of the test hanging.
      while (seen[i].size() < static_cast<size_t>(round) && !deadline.hasExpired()) {
        QTest::qWait(10);
      }
    }
  }
  EXPECT_EQ(seen[0], (std::vector<int>{0, 0}));
  EXPECT_EQ(seen[1], (std::vector<int>{1, 0}));
  EXPECT_EQ(seen[2], (std::vector<int>{1, 1}));
  // Qt's own checked flag and the button's check state must agree, since the accessible action
  // changes the former directly.
  EXPECT_EQ(buttons[1]->isChecked(), buttons[1]->GetCheck() != 0);
}

TEST(SkinButton, AssistiveTechnologyReadsTheNameAndCheckState) {
  QWidget parent;
  CxSkinButton* record = RecordButton(&parent);
  record->setAccessibleName("Start recording");
  auto* stop = new CxSkinButton(ButtonStyle::kPushButton, &parent);
  stop->setAccessibleName("Stop recording");

  QAccessibleInterface* recordAccess = QAccessible::queryAccessibleInterface(record);
  QAccessibleInterface* stopAccess = QAccessible::queryAccessibleInterface(stop);
  ASSERT_TRUE(recordAccess && stopAccess);
  EXPECT_EQ(recordAccess->text(QAccessible::Name), "Start recording");
  EXPECT_EQ(stopAccess->text(QAccessible::Name), "Stop recording");
  EXPECT_TRUE(recordAccess->state().checkable);
  EXPECT_FALSE(stopAccess->state().checkable);
  EXPECT_FALSE(recordAccess->state().checked);
  // The interface fetched before the change must report the new state, so a change made from code
  // reaches assistive technology too.
  record->SetCheck(1);
  EXPECT_TRUE(recordAccess->state().checked);
}

}  // namespace
