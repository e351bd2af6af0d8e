#pragma once
// The file transfers block of the tray panel: a header with "一覧を消す" and the send button,
// the dashed drop zone while a device is connected, and one row per transfer with its action
// (cancel, show in the file manager) and its status line. It holds no transfer logic: rows are
// the items the transfer manager publishes, buttons forward to the callbacks given.
//
// GUI thread only. File names from the device are shown as plain text.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app_features.h"
#include "features/file_transfer_item.h"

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

QWidget* makeFilesSection(const FilesSectionView& view, FilesSectionActions actions,
                          QWidget* parent = nullptr);
// The section over the application model and its session manager.
QWidget* makeFilesSection(HostModel& model, QWidget* parent = nullptr);

// Shows `file` selected in the desktop's file manager (org.freedesktop.FileManager1), or opens
// its folder with the desktop's opener when no file manager answers.
void revealInFileManager(const std::filesystem::path& file);

}  // namespace tavrin
