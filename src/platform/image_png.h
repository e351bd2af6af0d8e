#pragma once
// Still images as PNG, through Qt's image readers (PNG, JPEG, GIF, BMP, and TIFF, WebP and the
// others the image-format plugins add). No application object is needed; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::image_png {

// Decodes an image in any format a reader knows and encodes it as PNG with no extra text
// chunks; nullopt when the bytes do not decode (or would decode to more pixels than the
// readers' allocation limit allows).
std::optional<std::string> convert(std::string_view bytes);

enum class FileKind { notImage, png, otherImage };
// What a file's name extension says it holds (the extension alone; the file is not opened).
FileKind kindOfFile(const std::filesystem::path& path);

}  // namespace tavrin::image_png
