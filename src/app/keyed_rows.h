#pragma once
// The rows of a list shown in a column, kept by the items' ids: a row made for an id stays the
// same widget (its press, hover, focus and accessibility object with it) for as long as the list
// holds that id, and only its update(item) runs when the list changes. Ids new to the list get a
// new row, rows of ids gone from it are deleted, and the column follows the list's order. Under a
// held mouse press in the window the rows stay as they are until the release (held_press.h).
//
// GUI thread only. The rows are children of the column's widget; KeyedRows only arranges them.
// The column outlives its KeyedRows.

#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/held_press.h"

namespace tavrin {

template <typename Row, typename Item>
class KeyedRows {
 public:
  using Key = std::function<std::string(const Item&)>;
  using Make = std::function<Row*(const Item&)>;

  // `column` holds nothing but the rows.
  KeyedRows(QVBoxLayout* column, Key key, Make make)
      : column_(column), key_(std::move(key)), make_(std::move(make)) {}

  // Follows `items`; while a mouse button pressed in the column's window is down, only once it
  // is released (the last list then), so no row moves under the press.
  void update(const std::vector<Item>& items) {
    held_press::runOrDefer(column_->parentWidget(), column_, [this, items] { follow(items); });
  }

  // The row shown for `id`, or none.
  Row* row(const std::string& id) const {
    const auto found = rows_.find(id);
    return found == rows_.end() ? nullptr : found->second;
  }
  bool empty() const { return rows_.empty(); }

 private:
  void follow(const std::vector<Item>& items) {
    std::map<std::string, Row*> kept;
    int position = 0;
    for (const Item& item : items) {
      const std::string id = key_(item);
      if (kept.count(id) != 0) continue;  // an id listed twice shows once
      Row* row = take(id);
      if (row == nullptr) row = make_(item);
      row->update(item);
      place(row, position++);
      kept.emplace(id, row);
    }
    for (auto& [id, row] : rows_) {
      column_->removeWidget(row);
      row->hide();
      row->deleteLater();  // safe even while one of its buttons is still emitting
    }
    rows_ = std::move(kept);
  }
  Row* take(const std::string& id) {
    const auto found = rows_.find(id);
    if (found == rows_.end()) return nullptr;
    Row* row = found->second;
    rows_.erase(found);
    return row;
  }
  void place(Row* row, int position) {
    if (column_->indexOf(row) == position) return;
    column_->removeWidget(row);
    column_->insertWidget(position, row);
    row->show();
  }

  QVBoxLayout* column_;
  Key key_;
  Make make_;
  std::map<std::string, Row*> rows_;
};

}  // namespace tavrin
