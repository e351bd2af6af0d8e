#pragma once
// The application's palette and text sizes.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <string>

namespace tavrin::style {

inline QColor navy() { return QColor(9, 27, 50); }
inline QColor blue() { return QColor(76, 125, 255); }
inline QColor mint() { return QColor(122, 244, 231); }
inline QColor green() { return QColor(52, 199, 89); }  // the connected dot

enum class Text { caption2, caption, callout, body, subheadline, title3, title2 };

inline QFont font(Text text, bool bold = false) {
  QFont f;
  switch (text) {
    case Text::caption2: f.setPixelSize(11); break;
    case Text::caption: f.setPixelSize(12); break;
    case Text::callout: f.setPixelSize(14); break;
    case Text::body: f.setPixelSize(14); break;
    case Text::subheadline: f.setPixelSize(13); break;
    case Text::title3: f.setPixelSize(18); break;
    case Text::title2: f.setPixelSize(21); break;
  }
  f.setBold(bold);
  return f;
}

inline const QString kSecondary = QStringLiteral("#6e6e73");
inline const QString kRed = QStringLiteral("#d70015");
inline const QString kOrange = QStringLiteral("#ff9500");

// A label for any text, device-supplied ones included: plain text, never rich text; wraps.
inline QLabel* label(const std::string& text, Text size, bool bold = false,
                     const QString& color = {}) {
  auto* l = new QLabel(QString::fromStdString(text));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setFont(font(size, bold));
  if (!color.isEmpty()) l->setStyleSheet("color: " + color + ";");
  return l;
}

// Sets a widget's style sheet only when it changes: setting one restyles the widget, and the
// panel's sections set theirs on every update.
inline void setSheet(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

}  // namespace tavrin::style
