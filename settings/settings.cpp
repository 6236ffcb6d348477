/*
 * Holds each option in a static member that is backed by a storage key of the same name.
 * loadSettings has to run before the getters can return stored values; until then they give the
 * defaults set below. Getters answer from memory, except getInputSelect with a suffix, which reads
 * storage on each call. Setters change the member first and then store the value, while a suffixed
 * setInputSelect goes to storage alone.
 */
#include "settings/settings.h"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace {

constexpr char kOrganisation[] = "Echoplume";
constexpr char kApplication[] = "Server";

// These texts are the names that existing values are stored under. Changing one makes the load
// miss the old value and keep the default.
constexpr char kWarn48kDone[] = "Warn48kDone";
constexpr char kMinToTray[] = "MinToTray";
constexpr char kInputSelect[] = "InputSelect";
constexpr char kFileDialogEncOptMP3[] = "FileDialogEncOptMP3";
constexpr char kFileDialogTypeMP3[] = "FileDialogTypeMP3";
constexpr char kFileDialogFolder[] = "FileDialogFolder";
constexpr char kEnableHotkeys[] = "EnableHotkeys";
constexpr char kVersionCheckTime[] = "VersionCheckTime";
constexpr char kVersionCheckResponse[] = "VersionCheckResponse";

// Callers may hand in a null pointer; it stands for the empty text.
const char* textOrEmpty(const char* text) {
  return text ? text : "";
}

bool isEmpty(const char* text) {
  return !text || !*text;
}

QString toStored(const std::string& text) {
  return QString::fromUtf8(text);
}

std::string fromStored(const QVariant& value) {
  return value.toString().toUtf8().toStdString();
}

// A null or empty suffix gives the plain key InputSelect, and the suffix "2" gives InputSelect2.
QString inputSelectKey(const char* suffix) {
  return QString::fromLatin1(kInputSelect) + QString::fromUtf8(textOrEmpty(suffix));
}

// Each read keeps the in-memory value when the key is missing.
void load(const QSettings& settings, const char* key, bool& value) {
  value = settings.value(key, value).toBool();
}

// Through the text, so that a stored number outside the int range does not
// convert (0) instead of being silently narrowed, as QVariant::toInt would.
int toInt(const QVariant& value) {
  return value.toString().toInt();
}

// Only a missing key keeps the old value. A stored text that is not a number, such as "abc", gives
// 0.
void load(const QSettings& settings, const char* key, int& value) {
  value = toInt(settings.value(key, value));
}

void load(const QSettings& settings, const char* key, std::string& value) {
  value = fromStored(settings.value(key, toStored(value)));
}

void load(const QSettings& settings, const char* key, MinToTrayOption& value) {
  // An int& cannot bind to the enum, so the value goes through a local. It starts as the current
  // option, which a missing key therefore leaves unchanged.
  int index = value;
  load(settings, key, index);
  // Not validated: an index outside the enumerators is kept as it was stored.
  value = static_cast<MinToTrayOption>(index);
}

// The QSettings object lives for this one write. Other instances in the process with the same
// names see the new value at once, so a suffixed getInputSelect right afterwards finds it.
void store(const QString& key, const QVariant& value) {
  QSettings settings(kOrganisation, kApplication);
  settings.setValue(key, value);
}

}  // namespace

// These initial values double as the defaults, since load passes the member's current value as the
// fallback. When loadSettings runs again, a missing key keeps what is in memory at that time, not
// the value given here.
bool Settings::Warn48kDone = false;
MinToTrayOption Settings::MinToTray = Tray;
std::string Settings::InputSelect;
int Settings::FileDialogEncOptMP3 = 2;
bool Settings::FileDialogTypeMP3 = true;
std::string Settings::FileDialogFolder;
bool Settings::EnableHotkeys = true;
int Settings::VersionCheckTime = 0;
std::string Settings::VersionCheckResponse;
std::string Settings::suffixedInputSelect_;

void Settings::loadSettings() {
  const QSettings settings(kOrganisation, kApplication);
  load(settings, kWarn48kDone, Warn48kDone);
  load(settings, kMinToTray, MinToTray);
  load(settings, kInputSelect, InputSelect);
  load(settings, kFileDialogEncOptMP3, FileDialogEncOptMP3);
  load(settings, kFileDialogTypeMP3, FileDialogTypeMP3);
  load(settings, kFileDialogFolder, FileDialogFolder);
  load(settings, kEnableHotkeys, EnableHotkeys);
  load(settings, kVersionCheckTime, VersionCheckTime);
  load(settings, kVersionCheckResponse, VersionCheckResponse);
}

bool Settings::getWarn48kDone() {
  return Warn48kDone;
}

void Settings::setWarn48kDone(bool done) {
  Warn48kDone = done;
  store(kWarn48kDone, done);
}

MinToTrayOption Settings::getMinToTray() {
  return MinToTray;
}

void Settings::setMinToTray(MinToTrayOption option) {
  MinToTray = option;
  // Stored as a plain number, the form that the load for this type reads back.
  store(kMinToTray, static_cast<int>(option));
}

const char* Settings::getInputSelect(const char* suffix) {
  if (isEmpty(suffix)) return InputSelect.c_str();
  const QSettings settings(kOrganisation, kApplication);
  // A suffix with nothing stored falls back to the unsuffixed choice: with InputSelect "Mic" and
  // no InputSelect2, the suffix "2" returns "Mic". The member keeps the text alive after the
  // return, and the next suffixed call overwrites it even for another suffix, so copy the first
  // result before asking for a second.
  suffixedInputSelect_ = fromStored(settings.value(inputSelectKey(suffix), toStored(InputSelect)));
  return suffixedInputSelect_.c_str();
}

void Settings::setInputSelect(const char* value, const char* suffix) {
  // The copy detaches the text from InputSelect, as a caller may pass back the pointer that
  // getInputSelect returned.
  const std::string text = textOrEmpty(value);
  if (isEmpty(suffix)) InputSelect = text;
  // An empty value is stored as empty text and the key is not removed, so a suffixed read then
  // returns "" and not the fallback.
  store(inputSelectKey(suffix), toStored(text));
}

int Settings::getFileDialogEncOptMP3() {
  return FileDialogEncOptMP3;
}

void Settings::setFileDialogEncOptMP3(int index) {
  FileDialogEncOptMP3 = index;
  store(kFileDialogEncOptMP3, index);
}

bool Settings::getFileDialogTypeMP3() {
  return FileDialogTypeMP3;
}

void Settings::setFileDialogTypeMP3(bool mp3) {
  FileDialogTypeMP3 = mp3;
  store(kFileDialogTypeMP3, mp3);
}

const char* Settings::getFileDialogFolder() {
  return FileDialogFolder.c_str();
}

void Settings::setFileDialogFolder(const char* folder) {
  // A null folder clears the option to "".
  FileDialogFolder = textOrEmpty(folder);
  store(kFileDialogFolder, toStored(FileDialogFolder));
}

bool Settings::getEnableHotkeys() {
  return EnableHotkeys;
}

void Settings::setEnableHotkeys(bool enable) {
  EnableHotkeys = enable;
  store(kEnableHotkeys, enable);
}

int Settings::getVersionCheckTime() {
  return VersionCheckTime;
}

void Settings::setVersionCheckTime(int minutes) {
  VersionCheckTime = minutes;
  store(kVersionCheckTime, minutes);
}

const char* Settings::getVersionCheckResponse() {
  return VersionCheckResponse.c_str();
}

void Settings::setVersionCheckResponse(const char* version) {
  VersionCheckResponse = textOrEmpty(version);
  store(kVersionCheckResponse, toStored(VersionCheckResponse));
}
