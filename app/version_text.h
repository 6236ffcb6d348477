// The program's version as the window shows it.
//
// Stands for the file version of the program's version resource: here the
// four words come from the build (the CMake project version, its missing
// parts 0).
#pragma once

#include <string>

struct FileVersion {
  int highHigh = 0;
  int highLow = 0;
  int lowHigh = 0;
  int lowLow = 0;
};

FileVersion ProgramFileVersion();

// "a.b.c.d" when the last word is not 0, else "a.b.c" when the third is not
// 0, else "a.b".
std::string FormatVersionText(const FileVersion& version);
