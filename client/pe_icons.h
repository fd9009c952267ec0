#pragma once

// Reads a Windows program file's own icon: the first icon group of its resources and, of that
// group, the largest image. Program files come from anywhere on the disk, so every offset,
// count and size is checked against the bytes actually present.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pomu::client {

struct PeIcon {
  std::uint32_t width = 0;  // as the group states it (0 there means 256)
  std::uint32_t height = 0;
  std::uint16_t bit_count = 0;
  bool png = false;                // a PNG file; otherwise a device-independent bitmap
  std::vector<std::uint8_t> data;  // the image resource as stored
};

// True when the bytes start like a PE program file ("MZ" and a "PE\0\0" header).
bool is_pe_file(std::span<const std::uint8_t> file);

// The largest image of the first icon group, or none when the file has no usable icon.
std::optional<PeIcon> read_pe_icon(std::span<const std::uint8_t> file);

// A one-image .ico file around `icon`, for image readers that take icon files.
std::vector<std::uint8_t> icon_file(const PeIcon& icon);

}  // namespace pomu::client
