#pragma once
// DesktopQueries on the X server: the RandR display list, xcb_query_pointer and the XFixes
// cursor image, over one connection of its own guarded by a lock.

#include <memory>
#include <mutex>

#include "platform/desktop_queries.h"
#include "platform/linux/x_connection.h"

namespace tavrin {

class XDesktopQueries final : public DesktopQueries {
 public:
  // nullptr when no X server answers.
  static std::shared_ptr<XDesktopQueries> open(const char* display = nullptr);
  std::vector<DisplayInfo> displays() override;
  std::optional<std::pair<double, double>> pointer() override;
  std::optional<CursorImage> cursor() override;

 private:
  explicit XDesktopQueries(std::shared_ptr<XConnection> conn) : conn_(std::move(conn)) {}
  std::mutex mutex_;
  std::shared_ptr<XConnection> conn_;
  bool xfixesReady_ = false;
};

}  // namespace tavrin
