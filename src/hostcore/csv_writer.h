#pragma once
// A comma-separated values file with a header row. Fields are joined with "," without any
// quoting; each row reaches the file before write() returns. Thread-safe: rows may come from
// one thread and close() from another. Errors are discarded: a file that cannot be opened
// makes every write a no-op.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {

class CSVWriter {
 public:
  CSVWriter(std::filesystem::path url, const std::vector<std::string>& header);
  ~CSVWriter();
  CSVWriter(const CSVWriter&) = delete;
  CSVWriter& operator=(const CSVWriter&) = delete;

  const std::filesystem::path& url() const { return url_; }
  void write(const std::vector<std::string>& fields);
  void close();

 private:
  std::filesystem::path url_;
  std::mutex lock_;
  int fd_ = -1;  // guarded by lock_
};

}  // namespace tavrin
