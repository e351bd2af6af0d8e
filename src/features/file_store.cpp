/*
 * Supplies the steps for receiving a file: safeName() reduces the offered name, partName() derives
 * the partial file's name from digest and size, openPartial() resumes or restarts it, writeAll()
 * fills it and moveIntoFolder() gives it its final name. Name limits are applied to user-perceived
 * characters found by ICU, so a cut does not split one. Descriptors are held in UniqueFd, which
 * closes them on early returns, and opens, reads and writes interrupted by a signal are retried.
 */
#include "features/file_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <QMimeDatabase>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/stored_time.h"

namespace fs = std::filesystem;

namespace tavrin::file_store {

namespace {

constexpr size_t kCopyBuffer = 1'048'576;
constexpr int kMaxNameAttempts = 10'000;
// A longer "extension" is treated as part of the name and may be cut with it.
constexpr size_t kMaxExtensionBytes = 32;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// O_CLOEXEC is added to each open, so a program started by this process does not inherit the
// descriptor.
int openNoInterrupt(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool isDroppedScalar(UChar32 c) {
  if (c == '/' || c == ':' || c == '\\') return true;
  const int8_t type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR;
}

// The user-perceived characters of `text`, in order.
std::vector<icu::UnicodeString> characters(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return out;
  it->setText(text);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next())
    out.emplace_back(text, start, end - start);
  return out;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Keeps whole characters of `text` while they fit in `maxBytes` of UTF-8.
std::string firstBytes(const std::string& text, size_t maxBytes) {
  std::string out;
  for (const auto& c : characters(icu::UnicodeString::fromUTF8(text))) {
    const std::string piece = utf8(c);
    // Stops at the first character that does not fit instead of trying later, shorter ones, so the
    // result is a true prefix of `text`.
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
  }
  return out;
}

// "base" and "ext" of "base.ext"; no extension for names without a dot after their first byte.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // The last dot decides: "a.tar.gz" gives "a.tar" and "gz", while ".profile" and "name." have no
  // extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The first `count` characters of `text`.
std::string firstCharacters(const std::string& text, size_t count) {
  std::string out;
  for (const auto& c : characters(icu::UnicodeString::fromUTF8(text))) {
    if (count-- == 0) break;
    out += utf8(c);
  }
  return out;
}

// At most 200 characters, the extension kept.
std::string capCharacters(const std::string& name) {
  if (characters(icu::UnicodeString::fromUTF8(name)).size() <= kMaxNameCharacters) return name;
  auto [base, extension] = splitExtension(name);
  const size_t extensionLength = characters(icu::UnicodeString::fromUTF8(extension)).size();
  // Keeping the extension only up to 32 bytes also keeps the unsigned subtraction below from
  // wrapping. With "jpeg" the base gets 200 - 4 - 1 = 195 characters, and the dot and extension
  // bring it back to 200.
  if (extension.empty() || extension.size() > kMaxExtensionBytes)
    return firstCharacters(name, kMaxNameCharacters);
  return firstCharacters(base, kMaxNameCharacters - extensionLength - 1) + "." + extension;
}

// Still needed after capCharacters(), because 200 characters of three bytes each take 600 bytes.
// With the extension "jpg" the base may use 240 - 3 - 1 = 236 bytes, which holds 78 such
// characters (234 bytes), so the name ends up at 238 bytes.
std::string capBytes(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  auto [base, extension] = splitExtension(name);
  if (extension.empty() || extension.size() > kMaxExtensionBytes)
    return firstBytes(name, kMaxNameBytes);
  return firstBytes(base, kMaxNameBytes - extension.size() - 1) + "." + extension;
}

// Attempt 1 is the plain name; attempt 2 turns "photo.jpg" into "photo 2.jpg". The largest
// attempt, 10,000, adds six bytes, so a name of 240 bytes grows to 246 and stays within the usual
// 255.
std::string candidateName(const std::string& name, int n) {
  if (n == 1) return name;
  auto [base, extension] = splitExtension(name);
  std::string candidate = base + " " + std::to_string(n);
  if (!extension.empty()) candidate += "." + extension;
  return candidate;
}

bool copyInto(int from, int to) {
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The data is flushed to the disk before success is reported, because copyAcross() deletes the
    // source afterwards.
    if (n == 0) return ::fsync(to) == 0;
    if (!writeAll(to, std::string_view(buffer.data(), size_t(n)))) return false;
  }
}

// Copies `part` to a new file `name` in `dir`. 1: done; 0: the name is taken; -1: failure.
int copyAcross(const fs::path& part, int dir, const std::string& name) {
  // O_EXCL makes checking for the name and claiming it one step, so a file that appears in the
  // meantime gives EEXIST and the caller tries the next number.
  UniqueFd to(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!to) return errno == EEXIST ? 0 : -1;
  UniqueFd from(openNoInterrupt(part.c_str(), O_RDONLY | O_NOFOLLOW));
  // From here on the target was created by this call, so removing it after a failed copy cannot
  // delete somebody else's file. The source is left in place.
  if (!from || !copyInto(from.get(), to.get())) {
    ::unlinkat(dir, name.c_str(), 0);
    return -1;
  }
  ::unlink(part.c_str());
  return 1;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, moving an object onto itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// The caller becomes responsible for closing the returned descriptor.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number prevents a second close, which could hit an unrelated file that has been
  // given the same number since.
  fd_ = -1;
}

std::optional<Digest> hashFile(const fs::path& file, bool noFollow,
                               const std::function<bool()>& stop) {
  UniqueFd fd(openNoInterrupt(file.c_str(), O_RDONLY | (noFollow ? O_NOFOLLOW : 0)));
  if (!fd) return std::nullopt;
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  std::vector<unsigned char> buffer(kHashReadSize);
  Digest digest;
  for (;;) {
    // Asked once per block, so stopping waits for at most one read of 1 MiB and its hashing.
    if (stop && stop()) return std::nullopt;
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), size_t(n)) != 1) return std::nullopt;
    // The size counts the bytes actually hashed, so size and digest describe the same data even if
    // the file changes length meanwhile.
    digest.size += uint64_t(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out, &length) != 1) return std::nullopt;
  // Raw bytes, not hex; partName() does the conversion.
  digest.sha256.assign(reinterpret_cast<char*>(out), length);
  return digest;
}

// Works in a fixed order: last path component, unwanted characters, surrounding white space,
// leading dots, then the length limits. Dots are stripped after control characters, so one hidden
// behind such a character is caught too: "../x/.ba\nshrc" becomes ".ba\nshrc", then ".bashrc",
// then "bashrc".
std::string safeName(std::string_view offered) {
  std::string_view last = offered;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  const auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(last.data(), static_cast<int32_t>(last.size())));
  icu::UnicodeString kept;
  // Steps by whole code points, so a surrogate pair is judged and kept as one character.
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (!isDroppedScalar(c)) kept.append(c);
  }
  int32_t begin = 0, end = kept.length();
  while (begin < end && u_isUWhiteSpace(kept.char32At(begin))) begin = kept.moveIndex32(begin, 1);
  while (end > begin && u_isUWhiteSpace(kept.char32At(kept.moveIndex32(end, -1))))
    end = kept.moveIndex32(end, -1);
  while (begin < end && kept.charAt(begin) == u'.') ++begin;
  // Reached by names such as "..", "dir/" or a run of spaces.
  if (begin == end) return "file";
  return capBytes(capCharacters(utf8(icu::UnicodeString(kept, begin, end - begin))));
}

size_t characterCount(std::string_view text) {
  return characters(icu::UnicodeString::fromUTF8(
                        icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))))
      .size();
}

std::string partName(const std::string& sha256, uint64_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // The bytes are read as unsigned, since a negative value would index outside kHex. Byte 0x0A
  // gives "0a", keeping two digits per byte.
  for (unsigned char byte : sha256) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  return name + "-" + std::to_string(size) + ".part";
}

std::optional<Partial> openPartial(const fs::path& file, uint64_t size) {
  Partial partial;
  struct stat st {};
  // lstat() sees a link itself, not its target, so a link at this path is removed and replaced by
  // a fresh file. For a `size` of 1000, a file of 400 bytes resumes at 400, one of exactly 1000
  // resumes at 1000, and one of 1200 is deleted and starts at 0.
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) <= size)
      partial.offset = uint64_t(st.st_size);
    else
      ::unlink(file.c_str());
  }
  partial.fd = UniqueFd(openNoInterrupt(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600));
  if (!partial.fd) return std::nullopt;
  // Cuts off anything beyond the offset and moves there explicitly, because the file is not opened
  // in append mode and would otherwise be overwritten from its start.
  if (::ftruncate(partial.fd.get(), off_t(partial.offset)) != 0 ||
      ::lseek(partial.fd.get(), off_t(partial.offset), SEEK_SET) < 0)
    return std::nullopt;
  return partial;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as a failure; retrying it could loop forever. Partial
    // writes continue with the remaining bytes.
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Does one successful read, so the result may be shorter than `count` before the end of the file.
// For a nonzero `count`, an empty string means the end, which readWhole() relies on.
std::optional<std::string> readSome(int fd, size_t count) {
  std::string out(count, '\0');
  for (;;) {
    ssize_t n = ::read(fd, out.data(), count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    out.resize(size_t(n));
    return out;
  }
}

std::optional<fs::path> moveIntoFolder(const fs::path& part, const std::string& name,
                                       const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The folder stays open during all attempts, so renames and copies go to the same directory. A
  // failure to create it shows up here.
  UniqueFd dir(openNoInterrupt(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir) return std::nullopt;
  bool copying = false;
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string candidate = candidateName(name, n);
    if (!copying) {
      // RENAME_NOREPLACE lets the kernel check and rename in one step; a separate existence check
      // would leave a gap in which another file could be replaced.
      if (::renameat2(AT_FDCWD, part.c_str(), dir.get(), candidate.c_str(), RENAME_NOREPLACE) == 0)
        return folder / candidate;
      if (errno == EEXIST) continue;
      if (errno != EXDEV && errno != EINVAL) return std::nullopt;
      copying = true;  // another file system, or one without no-replace renames
    }
    // The first copy uses the same number whose rename was refused. A result of 0 means the name
    // is taken, so the loop goes on, still copying.
    const int copied = copyAcross(part, dir.get(), candidate);
    if (copied == 1) return folder / candidate;
    if (copied < 0) return std::nullopt;
  }
  return std::nullopt;
}

void cleanOldParts(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto cutoff = now - kPartLifetime;
  for (const auto& entry : it) {
    if (entry.path().extension() != ".part") continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // A time the clock cannot hold is far in the past or far in the future.
    const auto modified = stored_time::fromUnixSeconds(double(st.st_mtim.tv_sec));
    // A time that cannot be represented is judged by its sign: negative seconds count as old and
    // are removed, positive ones are kept.
    if (modified ? *modified < cutoff : st.st_mtim.tv_sec < 0) ::unlink(entry.path().c_str());
  }
}

std::optional<uint64_t> freeSpace(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users, and it is counted in units of
  // f_frsize.
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

std::string mimeType(const fs::path& file) {
  // Built once on first use and shared by later calls. Only the name is matched, so the file need
  // not exist.
  static const QMimeDatabase database;
  const QMimeType type = database.mimeTypeForFile(QString::fromStdString(file.filename().string()),
                                                  QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return {};
  return type.name().toStdString();
}

std::optional<std::string> readWhole(const fs::path& file, uint64_t maxBytes) {
  UniqueFd fd(openNoInterrupt(file.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string out;
  for (;;) {
    auto piece = readSome(fd.get(), kCopyBuffer);
    if (!piece) return std::nullopt;
    if (piece->empty()) return out;
    // Checked against the bytes read rather than a size asked beforehand, so a file that grows
    // while being read is still held to the limit. Exactly `maxBytes` is accepted.
    if (out.size() + piece->size() > maxBytes) return std::nullopt;
    out += *piece;
  }
}

bool writeNewPrivateFile(const fs::path& file, std::string_view bytes) {
  UniqueFd fd(openNoInterrupt(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd) return false;
  // O_EXCL guarantees that this call created the file, so an incomplete one can be deleted without
  // touching an earlier file.
  if (writeAll(fd.get(), bytes)) return true;
  ::unlink(file.c_str());
  return false;
}

}  // namespace tavrin::file_store
