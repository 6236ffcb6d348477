// Diagnostic lines: printf-style, on standard output. A thread may hold its
// lines and message boxes back for a while (HeldDiagnostics), so that an
// automatic retry which fails as the attempt before it did says nothing again.
// Code that the server network thread runs while opening an input prints
// through Print; code on other threads may use printf.
#pragma once

#include <string>
#include <vector>

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one lives, Print lines and message boxes of the thread that made it
// are kept here instead of shown; one that ends without Release drops them.
// Holds nest: the innermost keeps what comes, and its Release hands it to the
// hold around it.
class HeldDiagnostics {
 public:
  HeldDiagnostics();
  ~HeldDiagnostics();
  HeldDiagnostics(const HeldDiagnostics&) = delete;
  HeldDiagnostics& operator=(const HeldDiagnostics&) = delete;

  // What was held: the lines as printed, then each box as "Message box: <text>".
  std::string Text() const;
  // Ends the hold: prints the lines held, then shows the boxes (into the
  // hold around this one, if any).
  void Release();

  // For ShowMessageBox: true when the calling thread holds boxes; keeps `text`.
  static bool HoldBox(const char* text);

 private:
  friend void Print(const char* format, ...);

  HeldDiagnostics* const outer_;
  std::string lines_;
  std::vector<std::string> boxes_;
};
