#pragma once
// A label for text that comes from outside (device names, reasons, log entries, system
// errors): plain text that wraps at word boundaries and, where one word is longer than the
// line, anywhere inside it. Its minimum width is a few characters, so no text, however long and
// unbroken, widens the panel that shows it; text() keeps the whole text (for assistive
// technology and tests). GUI thread only, like every widget.

#include <QLabel>

namespace tavrin {

class WrappingLabel final : public QLabel {
 public:
  explicit WrappingLabel(const QString& text, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Height of the text laid out in lines of `width` pixels.
  int textHeight(int width) const;
};

}  // namespace tavrin
