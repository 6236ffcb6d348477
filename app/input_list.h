// The list of inputs the user chooses from: the default device first, then
// every endpoint of the cached collection, at most 50 entries.
#pragma once

#include <string>
#include <vector>

inline constexpr int kMaxInputs = 50;

// Names of the list entries into *inputs; makes sure the endpoint collection
// is cached first, so an index means the same endpoint to the list and to the
// capture. False while the collection cannot be had (no sound server answers
// yet): the list is then the default device alone.
bool ReadInputList(std::vector<std::string>* inputs);

// The first entry equal to the saved name (names of one character never
// match), else entry 0, the default device.
int MatchSavedInput(const std::vector<std::string>& inputs, const std::string& saved);

// A list index in decimal or an exact entry name; -1 when neither.
int FindInput(const std::vector<std::string>& inputs, const std::string& choice);
