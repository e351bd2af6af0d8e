/*
 * Builds a row in memory, then writes it to the descriptor under one lock, so rows from different
 * threads do not mix. A negative fd_ means there is no open file.
 */
#include "hostcore/csv_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

CSVWriter::CSVWriter(std::filesystem::path url, const std::vector<std::string>& header)
    : url_(std::move(url)) {
  // Statistics name peers: private to the user, also when an older file of the name exists.
  fd_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
  if (fd_ >= 0) ::fchmod(fd_, 0600);
  write(header);
}

CSVWriter::~CSVWriter() { close(); }

void CSVWriter::write(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += ',';
    row += fields[i];
  }
  row += '\n';
  std::lock_guard lock(lock_);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < row.size()) {
    // A write may take only part of the row; the loop continues behind the bytes already accepted.
    ssize_t n = ::write(fd_, row.data() + done, row.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void CSVWriter::close() {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, such as the destructor's.
  fd_ = -1;
}

}  // namespace tavrin
