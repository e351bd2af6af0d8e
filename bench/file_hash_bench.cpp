// file_hash_bench: how fast the host verifies a received file (SHA-256 read 1 MiB at a time,
// the same function the transfer manager uses), against `openssl dgst -sha256` on the same
// file in the same run. Run by hand:
//
//   build/bench/file_hash_bench [size in MB, default 1000] [folder, default $TMPDIR or /tmp]
//
// It writes a file of that size, reads it once so both measurements start from the page cache,
// then times three runs of each and prints the best, the ratio (the host should reach at least
// 80 % of openssl) and the program's peak resident memory (hashing holds no whole-file buffer).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/file_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMinimumRatio = 0.8;
constexpr int kRuns = 3;

fs::path writeInput(const fs::path& folder, uint64_t bytes) {
  const fs::path file = folder / ("file_hash_bench-" + std::to_string(getpid()) + ".bin");
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
  for (uint64_t left = bytes; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, block.size()));
    block[0] = char(left);  // no two blocks alike
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
  return file;
}

template <typename Work>
double bestSeconds(Work work) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/tmp");
  const uint64_t bytes = megabytes * 1'000'000;
  const fs::path file = writeInput(folder, bytes);
  tavrin::file_store::hashFile(file);  // warm the page cache

  const double host = bestSeconds([&] { return tavrin::file_store::hashFile(file, true).has_value(); });
  const std::string command = "openssl dgst -sha256 '" + file.string() + "' > /dev/null";
  const double openssl = bestSeconds([&] { return std::system(command.c_str()) == 0; });
  fs::remove(file);
  if (host < 0 || openssl < 0) {
    std::fprintf(stderr, "hashing failed (is openssl installed?)\n");
    return 1;
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double hostRate = double(bytes) / host / 1e6;
  const double opensslRate = double(bytes) / openssl / 1e6;
  const double ratio = hostRate / opensslRate;
  std::printf("file of %llu MB, best of %d runs from the page cache\n",
              static_cast<unsigned long long>(megabytes), kRuns);
  std::printf("host verification   %8.1f MB/s (%.2f s)\n", hostRate, host);
  std::printf("openssl dgst sha256 %8.1f MB/s (%.2f s)\n", opensslRate, openssl);
  std::printf("ratio %.2f (at least %.2f wanted): %s\n", ratio, kMinimumRatio,
              ratio >= kMinimumRatio ? "ok" : "TOO SLOW");
  std::printf("peak resident memory %.1f MB\n", double(usage.ru_maxrss) / 1024.0);
  return ratio >= kMinimumRatio ? 0 : 2;
}
