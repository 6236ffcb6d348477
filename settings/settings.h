// The persisted options of the server: an in-memory copy of every option,
// filled by loadSettings and written through to storage by every setter.
// Storage is QSettings for organisation "Echoplume", application "Server".
// The same class is built into the server and into libPrefstash.so.
#pragma once

#include <string>

#define ECHOPLUME_SETTINGS_EXPORT __attribute__((visibility("default")))

// Item indices of the window's "Minimize to" choice.
enum MinToTrayOption : int { Tray = 0, TrayOnStart = 1, TaskBar = 2 };

class ECHOPLUME_SETTINGS_EXPORT Settings {
 public:
  Settings& operator=(const Settings&) { return *this; }

  static void loadSettings();

  static bool getWarn48kDone();
  static void setWarn48kDone(bool done);
  static MinToTrayOption getMinToTray();
  static void setMinToTray(MinToTrayOption option);
  // Text options are UTF-8. The returned text stays valid until the next call
  // of the same getter (or, for getInputSelect, of its setter).
  static const char* getInputSelect(const char* suffix);
  static void setInputSelect(const char* value, const char* suffix);
  static int getFileDialogEncOptMP3();
  static void setFileDialogEncOptMP3(int index);
  static bool getFileDialogTypeMP3();
  static void setFileDialogTypeMP3(bool mp3);
  // The folder of the file last chosen in the save dialog, or "".
  static const char* getFileDialogFolder();
  static void setFileDialogFolder(const char* folder);
  static bool getEnableHotkeys();
  static void setEnableHotkeys(bool enable);
  static int getVersionCheckTime();
  static void setVersionCheckTime(int minutes);
  static const char* getVersionCheckResponse();
  static void setVersionCheckResponse(const char* version);

 private:
  Settings() {}

  // The in-memory options, each named as its storage key.
  static bool Warn48kDone;
  static MinToTrayOption MinToTray;
  static std::string InputSelect;
  static int FileDialogEncOptMP3;
  static bool FileDialogTypeMP3;
  static std::string FileDialogFolder;
  static bool EnableHotkeys;
  static int VersionCheckTime;  // minutes since 1970-01-01 00:00 UTC
  static std::string VersionCheckResponse;

  // Holds the text getInputSelect returned for a non-empty suffix.
  static std::string suffixedInputSelect_;
};
