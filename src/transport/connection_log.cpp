/*
 * Turns session entries into JSON lines and back. Appending puts one encoded line at the end of
 * the file and then reads the whole file again to see whether it has to be cut; reading the
 * history decodes lines from the end backwards. The object keeps nothing but the path, so the file
 * is the only state carried from one call to the next.
 */
#include "transport/connection_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/folders.h"
#include "platform/stored_time.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

constexpr const char* kFileName = "connections.jsonl";
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

std::string isoTime(std::chrono::system_clock::time_point time) {
  // Floors before the conversion, because to_time_t itself may round or truncate: 12:00:00.900
  // gives 12:00:00Z.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Internet date-time without fractional seconds: "Z" or a "+hh:mm"/"-hh:mm" offset.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string& text) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  // The match must cover the whole text and leaves only digits in the numeric groups, so the stoi
  // calls below cannot throw.
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{std::stoi(m[1])}, month{unsigned(std::stoi(m[2]))},
                            day{unsigned(std::stoi(m[3]))}};
  const int h = std::stoi(m[4]), mi = std::stoi(m[5]), s = std::stoi(m[6]);
  // ok() rejects days the calendar lacks, such as 30 February; a leap second written as 60 is
  // rejected as well.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  auto time = sys_days(date) + hours(h) + minutes(mi) + seconds(s);
  if (m[7] != "Z") {
    const int oh = std::stoi(m[9]), om = std::stoi(m[10]);
    if (oh > 23 || om > 59) return std::nullopt;
    const auto offset = hours(oh) + minutes(om);
    // An offset tells how far the written time is ahead of UTC, so a plus is subtracted:
    // 14:00:00+02:00 becomes 12:00:00Z.
    time = m[8] == "+" ? time - offset : time + offset;
  }
  // Years up to 9999 fit the clock's count of seconds, not always its count of nanoseconds.
  return stored_time::fromUnixSeconds(double(time.time_since_epoch().count()));
}

// Empty lines are dropped, and a last line without a line feed still counts: "a\n\nb" gives "a"
// and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

ConnectionLog::ConnectionLog(fs::path file) : file_(file.empty() ? url() : std::move(file)) {}

fs::path ConnectionLog::url() { return folders::applicationSupport() / kFileName; }

std::string ConnectionLog::encodeLine(const Entry& entry) {
  // The replace handler below puts a substitute for invalid UTF-8 where dump would otherwise
  // throw. Line feeds inside a text come out escaped, so an entry takes exactly one line.
  nlohmann::json doc = {{"time", isoTime(entry.time)},
                        {"event", entry.event},
                        {"device", entry.device},
                        {"via", entry.via},
                        {"peer", entry.peer}};
  if (entry.durationSec) doc["durationSec"] = *entry.durationSec;
  if (entry.reason) doc["reason"] = *entry.reason;
  // nlohmann::json keeps object members sorted by key and leaves "/" unescaped.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ConnectionLog::Entry> ConnectionLog::decodeLine(const std::string& line) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // Gives a pointer into doc, or null when the member is absent or not a string; the pointers are
  // valid only while doc lives.
  auto text = [&](const char* key) -> const nlohmann::json* {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? &*it : nullptr;
  };
  const auto *time = text("time"), *event = text("event"), *device = text("device"),
             *via = text("via"), *peer = text("peer");
  if (!time || !event || !device || !via || !peer) return std::nullopt;
  auto when = parseIsoTime(time->get<std::string>());
  if (!when) return std::nullopt;
  Entry entry{*when, event->get<std::string>(), device->get<std::string>(),
              via->get<std::string>(), peer->get<std::string>(), std::nullopt, std::nullopt};
  // An absent or null optional member means no value, but one of the wrong type rejects the whole
  // line: a durationSec of 12.0 is not an integer.
  if (auto it = doc.find("durationSec"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    entry.durationSec = it->get<int64_t>();
  }
  if (auto it = doc.find("reason"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    entry.reason = it->get<std::string>();
  }
  return entry;
}

void ConnectionLog::append(const Entry& entry) {
  const std::string line = encodeLine(entry) + "\n";
  // Without O_CREAT a missing file makes open fail, and the line then becomes a new file with
  // owner-only permissions through the atomic write.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    folders::writeFileAtomically(file_, line, kPrivateFile);
  } else {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      // An interrupted write is tried again and a short one continues after the bytes already
      // written; other errors end the loop silently.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  trimIfNeeded();
}

void ConnectionLog::trimIfNeeded() {
  auto text = folders::readFile(file_);
  if (!text) return;
  auto all = lines(*text);
  if (all.size() <= kTrimAbove) return;
  std::string kept;
  // With 1,201 lines the copy starts at index 201 and keeps 1,000. The gap between the two limits
  // means the next rewrite comes only after 201 more appends.
  for (size_t i = all.size() - kKeepLines; i < all.size(); ++i) kept += all[i] + "\n";
  folders::writeFileAtomically(file_, kept, kPrivateFile);
}

std::vector<ConnectionLog::Entry> ConnectionLog::recent(size_t count) const {
  std::vector<Entry> out;
  auto text = folders::readFile(file_);
  if (!text || count == 0) return out;
  auto all = lines(*text);
  const size_t take = std::min(count, all.size());
  for (size_t i = 0; i < take; ++i)
    if (auto entry = decodeLine(all[all.size() - 1 - i])) out.push_back(std::move(*entry));
  return out;
}

}  // namespace tavrin
