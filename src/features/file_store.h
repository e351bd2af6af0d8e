#pragma once
// The file system side of file transfers: digests, safe names for files a device sends, the
// partial files that let a broken reception resume, the move into Downloads that never
// replaces anything, and the small queries (free space, MIME type) an offer needs.
//
// Stateless functions; any thread. Nothing here trusts a name that came from a device: it is
// reduced by safeName() and only ever used as one component inside a folder the host chose.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::file_store {

inline constexpr size_t kHashReadSize = 1'048'576;
inline constexpr size_t kMaxNameCharacters = 200;
inline constexpr size_t kMaxNameBytes = 240;  // leaves room for " 12" within NAME_MAX
inline constexpr auto kPartLifetime = std::chrono::seconds(604'800);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

struct Digest {
  uint64_t size = 0;
  std::string sha256;  // 32 bytes
};

// SHA-256 of the whole file, read 1 MiB at a time; none when it cannot be opened or read, or
// when `stop` (asked before each read) answers true. `noFollow` refuses a symbolic link at the
// path (used for the host's own partial files).
std::optional<Digest> hashFile(const std::filesystem::path& file, bool noFollow = false,
                               const std::function<bool()>& stop = {});

// The name a file offered by a device is saved under: its last path component without
// control and format characters, "/", ":" or backslashes, trimmed, without leading dots, at
// most 200 characters and 240 UTF-8 bytes (cut on a character boundary, the extension kept);
// "file" when nothing is left.
std::string safeName(std::string_view offered);

// The number of user-perceived characters of `text`.
size_t characterCount(std::string_view text);

// "<sha256 as 64 lower-case hex digits>-<size>.part"
std::string partName(const std::string& sha256, uint64_t size);

// Opens (creating it 0600, never through a link) the partial file for appending, keeping
// the bytes already there when they do not exceed `size` and starting over otherwise.
struct Partial {
  UniqueFd fd;
  uint64_t offset = 0;
};
std::optional<Partial> openPartial(const std::filesystem::path& file, uint64_t size);

// Writes all of `data` at the descriptor's position.
bool writeAll(int fd, std::string_view data);
// Reads up to `count` bytes at the descriptor's position; none on a read error.
std::optional<std::string> readSome(int fd, size_t count);

// Moves `part` into `folder` as `name`, or "base 2.ext", "base 3.ext", ... when the name is
// taken; never replaces anything (a file or a link created meanwhile included) and copies
// across file systems. Returns the final path, none on failure (the partial file then stays).
std::optional<std::filesystem::path> moveIntoFolder(const std::filesystem::path& part,
                                                    const std::string& name,
                                                    const std::filesystem::path& folder);

// Removes the "*.part" files of `folder` not modified for 7 days before `now`.
void cleanOldParts(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Bytes available to the user on the file system of `folder`; none when it cannot be asked.
std::optional<uint64_t> freeSpace(const std::filesystem::path& folder);

// The preferred MIME type of the file's extension; empty when there is none.
std::string mimeType(const std::filesystem::path& file);

// Reads a whole file of at most `maxBytes` (no link followed); none on failure.
std::optional<std::string> readWhole(const std::filesystem::path& file, uint64_t maxBytes);

// Creates `file` (0600, never through a link, never replacing) holding `bytes`.
bool writeNewPrivateFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace tavrin::file_store
