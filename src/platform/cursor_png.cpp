/*
 * Wraps the cursor's pixels in a Qt image and saves it as PNG into memory.
 */
#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include "platform/desktop_queries.h"

namespace tavrin {

std::string encodeCursorPng(const CursorImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.argb.size() < size_t(image.width) * image.height)
    return {};
  // QImage borrows these pixels without copying, so `image` must stay alive and unchanged until
  // the save is done.
  QImage picture(reinterpret_cast<const uchar*>(image.argb.data()), int(image.width),
                 int(image.height), int(image.width * 4), QImage::Format_ARGB32_Premultiplied);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG")) return {};
  return std::string(bytes.constData(), size_t(bytes.size()));
}

}  // namespace tavrin
