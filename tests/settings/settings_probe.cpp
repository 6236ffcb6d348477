// A separate process on the settings store, linked against libPrefstash.so.
// Loads the settings, then takes each argument in turn: NAME=VALUE calls the
// setter, NAME prints "NAME=value" from the getter (names as in option_text.h).
// Exits with 2 on an argument it cannot apply.
#include <cstdio>
#include <string>

#include "settings/settings.h"
#include "tests/settings/option_text.h"

namespace {

constexpr int kBadArgument = 2;

bool apply(const std::string& argument) {
  const auto equals = argument.find('=');
  if (equals != std::string::npos)
    return setOption(argument.substr(0, equals), argument.substr(equals + 1));
  const auto value = getOption(argument);
  if (value) std::printf("%s=%s\n", argument.c_str(), value->c_str());
  return value.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  Settings::loadSettings();
  for (int i = 1; i < argc; ++i) {
    if (!apply(argv[i])) {
      std::printf("Cannot apply %s\n", argv[i]);
      return kBadArgument;
    }
  }
  return 0;
}
