/*
 * Measures and paints text with one shared wrap option, so the height reported to a layout matches
 * the lines that are drawn. The size methods add the contents margins to a text measurement, and
 * sizeHint() passes its own width through heightForWidth(), which relies on textHeight() for the
 * line breaking.
 */
#include "app/wrapping_label.h"

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

// The width a label asks for at most, and at least: a few characters.
constexpr int kPreferredWidth = 240;
constexpr int kMinimumCharacters = 4;

QTextOption wrapOption() {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  return option;
}

}  // namespace

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappingLabel::textHeight(int width) const {
  QTextLayout layout(text(), font());
  layout.setTextOption(wrapOption());
  layout.beginLayout();
  qreal height = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Margins wider than the label make `width` zero or negative, so each line gets at least one
    // pixel.
    line.setLineWidth(std::max(1, width));
    height += line.height();
  }
  layout.endLayout();
  return std::max(fontMetrics().height(), int(std::ceil(height)));
}

int WrappingLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  return textHeight(width - m.left() - m.right()) + m.top() + m.bottom();
}

QSize WrappingLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  const int full = fontMetrics().horizontalAdvance(text()) + 1;
  // Short text asks for its own width; a 500-pixel text asks for 240 plus margins and gets the
  // height of its wrapped lines.
  const int width = std::min(full, kPreferredWidth) + m.left() + m.right();
  return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  const int width = fontMetrics().averageCharWidth() * kMinimumCharacters + m.left() + m.right();
  // One line high only; heightForWidth() tells the layout what the wrapped text needs.
  return {width, fontMetrics().height() + m.top() + m.bottom()};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  painter.drawText(QRectF(contentsRect()), text(), wrapOption());
}

}  // namespace tavrin
