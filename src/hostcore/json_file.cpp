#include "hostcore/json_file.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tavrin {

void writeJSON(const nlohmann::json& value, const std::string& path) {
  // nlohmann keeps object members in a std::map, so they are already in key order. Invalid
  // UTF-8 in a text is an error rather than a silently altered file.
  const std::string text = value.dump(2);
  const std::filesystem::path file(path);
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("writeJSON: cannot create folder: " + ec.message());
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("writeJSON: cannot open " + path);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("writeJSON: cannot write " + path);
}

}  // namespace tavrin
