/*
 * Maps option names to pairs of closures that read and write the settings as text. getOption and
 * setOption both look the name up through accessor, which takes most names from a fixed table and
 * builds the pair for the input choice from the name's suffix. Text that does not parse is turned
 * down before the setter is called, so a failed setOption changes nothing.
 */
#include "tests/settings/option_text.h"

#include <charconv>
#include <functional>
#include <map>

#include "settings/settings.h"

namespace {

constexpr char kInputSelect[] = "InputSelect";

struct Accessor {
  std::function<std::string()> get;
  std::function<bool(const std::string&)> set;
};

std::string boolText(bool value) {
  return value ? "true" : "false";
}

std::optional<bool> parseBool(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// The whole text must be one decimal int. Empty text, a leading space or plus sign, an overflow
// and trailing characters all give nothing; "12abc" parses as 12 but stops before the end.
std::optional<int> parseInt(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || last != end) return std::nullopt;
  return value;
}

Accessor boolOption(bool (*get)(), void (*set)(bool)) {
  return {[get] { return boolText(get()); },
          [set](const std::string& text) {
            auto value = parseBool(text);
            if (value) set(*value);
            return value.has_value();
          }};
}

Accessor intOption(int (*get)(), void (*set)(int)) {
  return {[get] { return std::to_string(get()); },
          [set](const std::string& text) {
            auto value = parseInt(text);
            if (value) set(*value);
            return value.has_value();
          }};
}

// Any text is accepted, so setting cannot fail here. The getter's characters are copied into a
// string of the caller's own.
Accessor textOption(const char* (*get)(), void (*set)(const char*)) {
  return {[get] { return std::string(get()); },
          [set](const std::string& text) {
            set(text.c_str());
            return true;
          }};
}

// The closures hold their own copy of the suffix, since they outlive the argument.
Accessor inputSelectOption(const std::string& suffix) {
  return {[suffix] { return std::string(Settings::getInputSelect(suffix.c_str())); },
          [suffix](const std::string& text) {
            Settings::setInputSelect(text.c_str(), suffix.c_str());
            return true;
          }};
}

// The cast has no range check, so numbers such as 7 or -1 reach the setter as they are.
void setMinToTrayIndex(int index) {
  Settings::setMinToTray(static_cast<MinToTrayOption>(index));
}

// Gives the getter the plain int signature that intOption's function pointer needs.
int getMinToTrayIndex() {
  return Settings::getMinToTray();
}

std::optional<Accessor> accessor(const std::string& name) {
  static const std::map<std::string, Accessor> kAccessors = {
      {"Warn48kDone", boolOption(Settings::getWarn48kDone, Settings::setWarn48kDone)},
      {"MinToTray", intOption(getMinToTrayIndex, setMinToTrayIndex)},
      {"FileDialogEncOptMP3",
       intOption(Settings::getFileDialogEncOptMP3, Settings::setFileDialogEncOptMP3)},
      {"FileDialogTypeMP3",
       boolOption(Settings::getFileDialogTypeMP3, Settings::setFileDialogTypeMP3)},
      {"EnableHotkeys", boolOption(Settings::getEnableHotkeys, Settings::setEnableHotkeys)},
      {"VersionCheckTime", intOption(Settings::getVersionCheckTime, Settings::setVersionCheckTime)},
      {"VersionCheckResponse",
       textOption(Settings::getVersionCheckResponse, Settings::setVersionCheckResponse)},
  };
  // The prefix is tested before the table, which has no input choice entry. sizeof counts the
  // terminating null, hence the minus one: "InputSelect59020" leaves "59020", and the bare name
  // leaves an empty suffix.
  if (name.starts_with(kInputSelect))
    return inputSelectOption(name.substr(sizeof kInputSelect - 1));
  auto found = kAccessors.find(name);
  if (found == kAccessors.end()) return std::nullopt;
  return found->second;
}

}  // namespace

const std::vector<std::string> kOptionNames = {
    "Warn48kDone",       "MinToTray",     "InputSelect",      "FileDialogEncOptMP3",
    "FileDialogTypeMP3", "EnableHotkeys", "VersionCheckTime", "VersionCheckResponse"};

std::optional<std::string> getOption(const std::string& name) {
  auto option = accessor(name);
  if (!option) return std::nullopt;
  return option->get();
}

bool setOption(const std::string& name, const std::string& value) {
  auto option = accessor(name);
  // An unknown name ends the expression before the setter is reached.
  return option && option->set(value);
}
