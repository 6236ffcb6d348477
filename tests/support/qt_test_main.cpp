// main() of the GoogleTest programs that test widgets: a QApplication around
// the tests (the platform comes from QT_QPA_PLATFORM, offscreen under ctest).
// Listing the tests, as test discovery does at build time, needs no display
// and starts no application.
#include <gtest/gtest.h>

#include <QApplication>
#include <optional>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::optional<QApplication> app;
  if (!testing::GTEST_FLAG(list_tests)) app.emplace(argc, argv);
  return RUN_ALL_TESTS();
}
