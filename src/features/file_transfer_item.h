#pragma once
// One row of the file transfer list, as the transfer manager publishes it and the panel shows
// it. Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {

struct FileTransferState {
  enum class Kind { waiting, preparing, sending, verifying, done, failed };
  Kind kind = Kind::preparing;
  std::string message;  // the failure text; empty for every other kind

  static FileTransferState of(Kind kind) { return {kind, {}}; }
  static FileTransferState failed(std::string message) { return {Kind::failed, std::move(message)}; }
  bool finished() const { return kind == Kind::done || kind == Kind::failed; }
  bool operator==(const FileTransferState&) const = default;
};

struct FileTransferItem {
  std::string id;
  std::string name;
  uint64_t size = 0;
  uint64_t done = 0;          // bytes sent, or bytes present in the partial file
  bool outgoing = false;      // true: from this computer to the device
  FileTransferState state;
  std::optional<std::filesystem::path> savedURL;  // where a received file was saved
  bool clipboard = false;     // clipboard images never reach the list
  bool operator==(const FileTransferItem&) const = default;
};

}  // namespace tavrin
