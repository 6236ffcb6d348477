#include "app/version_text.h"

#include <cstdio>

FileVersion ProgramFileVersion() {
  return {ECHOPLUME_VERSION_WORDS};
}

std::string FormatVersionText(const FileVersion& v) {
  char text[64];
  if (v.lowLow != 0) {
    snprintf(text, sizeof text, "%d.%d.%d.%d", v.highHigh, v.highLow, v.lowHigh, v.lowLow);
  } else if (v.lowHigh != 0) {
    snprintf(text, sizeof text, "%d.%d.%d", v.highHigh, v.highLow, v.lowHigh);
  } else {
    snprintf(text, sizeof text, "%d.%d", v.highHigh, v.highLow);
  }
  return text;
}
