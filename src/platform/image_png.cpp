/*
 * Turns image bytes into PNG by decoding them to pixels and encoding those afresh, and separately
 * classifies files by name; the two functions share no state.
 */
#include "platform/image_png.h"

#include <QtCore/QBuffer>
#include <QtCore/QMimeDatabase>
#include <QtGui/QImage>

namespace tavrin::image_png {

std::optional<std::string> convert(std::string_view bytes) {
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size())))
    return std::nullopt;
  // A fresh image over the pixels carries none of the source's text fields into the PNG.
  const QImage pixels = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                      : QImage::Format_RGB32);
  // This borrows the memory of `pixels` without copying it, so `pixels` must outlive the save
  // below.
  const QImage bare(pixels.constBits(), pixels.width(), pixels.height(), pixels.bytesPerLine(),
                    pixels.format());
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!bare.save(&buffer, "PNG")) return std::nullopt;
  // The explicit length matters: PNG data contains zero bytes.
  return std::string(png.constData(), size_t(png.size()));
}

FileKind kindOfFile(const std::filesystem::path& path) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(
      QString::fromStdString(path.filename().string()), QMimeDatabase::MatchExtension);
  // PNG goes first because image/png also matches the prefix test below: a.png gives png, a.jpg
  // gives otherImage.
  if (type.inherits(QStringLiteral("image/png"))) return FileKind::png;
  if (type.name().startsWith(QStringLiteral("image/"))) return FileKind::otherImage;
  return FileKind::notImage;
}

}  // namespace tavrin::image_png
