#pragma once
// Writes a JSON value as a pretty-printed file with the members of every object in ascending
// key order, creating the parent folders. Not atomic. Throws std::runtime_error naming the
// failing step.

#include <nlohmann/json.hpp>

#include <string>

namespace tavrin {

void writeJSON(const nlohmann::json& value, const std::string& path);

}  // namespace tavrin
