// The options of Settings by name and as text, shared by the tests and the
// probe program so that both sides speak the same form: bools as "true" or
// "false", integers (MinToTray too) in decimal, texts as they are. The name
// "InputSelect" followed by a suffix stands for getInputSelect/setInputSelect
// with that suffix.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The eight options, in the order loadSettings reads them.
extern const std::vector<std::string> kOptionNames;

// The getter's value, or nothing for an unknown name.
std::optional<std::string> getOption(const std::string& name);

// Calls the setter; false for an unknown name or a value that does not parse.
bool setOption(const std::string& name, const std::string& value);
