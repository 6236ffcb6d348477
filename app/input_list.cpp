/*
 * Reads the input names from the capture layer and turns a saved name or a typed choice into a
 * list index.
 */
#include "app/input_list.h"

#include <cstdlib>

#include "app/utf8_text.h"
#include "capture/endpoints.h"

namespace {
constexpr size_t kMaxNameBytes = 255;
}  // namespace

bool ReadInputList(std::vector<std::string>* inputs) {
  FindEndpoint(nullptr, 0, nullptr, nullptr);
  inputs->clear();
  for (int i = 0; i < kMaxInputs; ++i) {
    char* name = GetEndpointName(i);
    if (!name) break;
    std::string text(name);
    free(name);
    CutUtf8(text, kMaxNameBytes);
    inputs->push_back(std::move(text));
  }
  return EndpointListCached();
}

int MatchSavedInput(const std::vector<std::string>& inputs, const std::string& saved) {
  if (saved.size() <= 1) return 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == saved) return static_cast<int>(i);
  }
  return 0;
}

// A choice of digits alone is taken as an index, never as a name: with three entries "2" gives 2
// and "3" gives -1. A number too large for strtoul becomes its maximum and gives -1 too.
int FindInput(const std::vector<std::string>& inputs, const std::string& choice) {
  if (!choice.empty() && choice.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long index = strtoul(choice.c_str(), nullptr, 10);
    return index < inputs.size() ? static_cast<int>(index) : -1;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == choice) return static_cast<int>(i);
  }
  return -1;
}
