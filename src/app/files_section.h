#pragma once
// The file transfers block of the tray panel: a header with "一覧を消す" and the send button,
// the dashed drop zone while a device is connected, and one row per transfer with its action
// (cancel, show in the file manager) and its status line. It holds no transfer logic: rows are
// the items the transfer manager publishes, buttons forward to the callbacks given. A drop on
// the zone is always taken as a copy, whatever the source proposes: the files stay where they are.
//
// GUI thread only. File names from the device are shown as plain text.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_features.h"
#include "features/file_transfer_item.h"

class QPushButton;

namespace tavrin {

class HostModel;

struct FilesSectionView {
  std::vector<FileTransferItem> transfers;
  bool connected = false;
  std::string peerName;
};

struct FilesSectionActions {
  std::function<void()> chooseFiles;                         // "%@ に送る…"
  std::function<void(const AppFeatures::Files&)> sendFiles;  // one call per dropped file
  std::function<void()> clearFinished;                       // "一覧を消す"
  std::function<void(const std::string& id)> cancel;         // "取り消し"
  std::function<void(const std::filesystem::path&)> reveal;  // "Finder で表示"
};

class DropZone;
class TransferRow;
template <typename Row, typename Item>
class KeyedRows;

// The section's widgets are made once; update() sets their texts, values and visibility. A row
// stays the same widget for as long as the list holds its transfer's id, so a press on its
// "取り消し" survives any number of progress updates.
class FilesSection final : public QWidget {
 public:
  explicit FilesSection(FilesSectionActions actions, QWidget* parent = nullptr);
  ~FilesSection() override;

  using QWidget::update;
  void update(const FilesSectionView& view);

 private:
  FilesSectionActions actions_;
  QPushButton* clear_ = nullptr;
  QPushButton* send_ = nullptr;
  DropZone* zone_ = nullptr;
  std::unique_ptr<KeyedRows<TransferRow, FileTransferItem>> rows_;
};

FilesSection* makeFilesSection(const FilesSectionView& view, FilesSectionActions actions,
                               QWidget* parent = nullptr);
// The section over the application model and its session manager; it follows every change of
// the model (one update per turn of the event loop).
FilesSection* makeFilesSection(HostModel& model, QWidget* parent = nullptr);

// Shows `file` selected in the desktop's file manager (org.freedesktop.FileManager1), or opens
// its folder with the desktop's opener when no file manager answers within 3 s. GUI thread;
// returns at once (the answer comes through the event loop).
void revealInFileManager(const std::filesystem::path& file);

}  // namespace tavrin
