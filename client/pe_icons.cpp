/*
 * Finds a program file's icon by walking its PE headers and resource tree. open_image reads the
 * section table and the resource table's address, directory reads one tree level, type_entries
 * picks a type, and first_data follows an entry's first language to its bytes. read_pe_icon chains
 * them: the first icon group, its largest image, then the icon resource with that image's id. All
 * reads go through Bytes and Image::offset, so an inconsistent file yields none; icon_file wraps
 * the result as a one-image .ico.
 */
#include "client/pe_icons.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pomu::client {

namespace {

constexpr std::uint32_t kIconType = 3;        // one image
constexpr std::uint32_t kIconGroupType = 14;  // a group naming its images
// In a target, the remaining bits are the subdirectory's offset in the resource table; in a name,
// the bit marks a named entry rather than a numbered one.
constexpr std::uint32_t kSubdirectory = 0x8000'0000;
constexpr std::uint32_t kResourceTable = 2;  // index among the data directories

// Little-endian reads that fail instead of reading past the end.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    if (!fits(at, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8);
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (!fits(at, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(data_[at]) | static_cast<std::uint32_t>(data_[at + 1]) << 8 |
           static_cast<std::uint32_t>(data_[at + 2]) << 16 |
           static_cast<std::uint32_t>(data_[at + 3]) << 24;
  }
  // Compares without adding, so a huge `at` cannot wrap: with 10 bytes, at 8 and size 4 gives 4 <=
  // 2, false.
  bool fits(std::uint64_t at, std::uint64_t size) const {
    return at <= data_.size() && size <= data_.size() - at;
  }
  std::span<const std::uint8_t> slice(std::uint64_t at, std::uint64_t size) const {
    return data_.subspan(at, size);
  }

 private:
  std::span<const std::uint8_t> data_;
};

struct Section {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;  // of the raw data in the file
  std::uint32_t raw_offset = 0;
};

struct Image {
  Bytes bytes;
  std::vector<Section> sections;
  std::uint32_t resource_rva = 0;

  // File offset of `size` bytes at `rva`, all inside one section's raw data.
  std::optional<std::uint64_t> offset(std::uint64_t rva, std::uint64_t size) const {
    for (const auto& s : sections) {
      // Uses the raw size, so bytes that exist only in memory are not found. A section at RVA
      // 0x1000 with raw data at 0x400 maps RVA 0x1010 to offset 0x410; if the file is too short
      // there, the next section is tried.
      if (rva >= s.rva && rva - s.rva <= s.size && size <= s.size - (rva - s.rva)) {
        std::uint64_t at = std::uint64_t{s.raw_offset} + (rva - s.rva);
        if (bytes.fits(at, size)) return at;
      }
    }
    return std::nullopt;
  }
};

struct DirEntry {
  std::uint32_t name = 0;    // id, or a name's offset with the high bit set
  std::uint32_t target = 0;  // subdirectory (high bit) or data entry offset
};

// The entries of the resource directory at `dir` (an offset into the resource table).
std::optional<std::vector<DirEntry>> directory(const Image& image, std::uint32_t dir) {
  // A header is 16 bytes with the named and numbered entry counts at 12 and 14; the 8-byte entries
  // follow it.
  auto header = image.offset(std::uint64_t{image.resource_rva} + dir, 16);
  if (!header) return std::nullopt;
  auto named = image.bytes.u16(*header + 12);
  auto ids = image.bytes.u16(*header + 14);
  if (!named || !ids) return std::nullopt;
  std::uint32_t count = std::uint32_t{*named} + *ids;
  auto table = image.offset(std::uint64_t{image.resource_rva} + dir + 16, std::uint64_t{count} * 8);
  if (!table) return std::nullopt;
  std::vector<DirEntry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Both reads cannot fail: the whole table was checked to fit.
    entries.push_back({*image.bytes.u32(*table + i * 8), *image.bytes.u32(*table + i * 8 + 4)});
  }
  return entries;
}

// The data of the first language of resource `entry` (a level-2 entry of a type).
std::optional<std::span<const std::uint8_t>> first_data(const Image& image, const DirEntry& entry) {
  std::uint32_t target = entry.target;
  // A level-2 entry leads either to a language directory, whose first entry is taken, or straight
  // to a 16-byte data entry.
  if (target & kSubdirectory) {
    auto languages = directory(image, target & ~kSubdirectory);
    if (!languages || languages->empty()) return std::nullopt;
    target = languages->front().target;
    if (target & kSubdirectory) return std::nullopt;  // a fourth level does not exist
  }
  auto data_entry = image.offset(std::uint64_t{image.resource_rva} + target, 16);
  if (!data_entry) return std::nullopt;
  // This RVA counts from the image base, not from the resource table, so it is mapped without
  // resource_rva.
  auto rva = image.bytes.u32(*data_entry);
  auto size = image.bytes.u32(*data_entry + 4);
  auto at = image.offset(*rva, *size);
  if (!at) return std::nullopt;
  return image.bytes.slice(*at, *size);
}

std::optional<std::vector<DirEntry>> type_entries(const Image& image,
                                                  const std::vector<DirEntry>& types,
                                                  std::uint32_t type) {
  for (const auto& entry : types) {
    // Named entries carry the high bit in `name`, so only numbered types match; a leaf with the
    // type's id is passed over.
    if (entry.name == type && (entry.target & kSubdirectory)) {
      return directory(image, entry.target & ~kSubdirectory);
    }
  }
  return std::nullopt;
}

std::optional<Image> open_image(std::span<const std::uint8_t> file) {
  Image image{Bytes(file), {}, 0};
  const Bytes& b = image.bytes;
  // The DOS header's word at 0x3C gives the signature's offset; the next 24 bytes hold the
  // signature and the COFF header, with the section count at +6 and the optional header's size at
  // +20.
  if (!b.fits(0, 64) || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  std::uint64_t pe = *b.u32(0x3C);
  if (!b.fits(pe, 24) || std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
  std::uint16_t section_count = *b.u16(pe + 6);
  std::uint16_t optional_size = *b.u16(pe + 20);
  std::uint64_t opt = pe + 24;
  auto magic = b.u16(opt);
  if (!magic) return std::nullopt;
  std::uint64_t count_at = 0;
  std::uint64_t dirs_at = 0;
  // 0x10B marks PE32 and 0x20B PE32+, whose directory counts and directories sit at different
  // offsets.
  if (*magic == 0x10B) {
    count_at = opt + 92, dirs_at = opt + 96;
  } else if (*magic == 0x20B) {
    count_at = opt + 108, dirs_at = opt + 112;
  } else {
    return std::nullopt;
  }
  auto dir_count = b.u32(count_at);
  // Three directories at least are needed for the resource entry, which must also lie inside the
  // stated optional header; an RVA of 0 means no resources.
  if (!dir_count || *dir_count <= kResourceTable) return std::nullopt;
  std::uint64_t resource_dir = dirs_at + kResourceTable * 8;
  if (resource_dir + 8 > opt + optional_size) return std::nullopt;
  auto rva = b.u32(resource_dir);
  if (!rva || *rva == 0) return std::nullopt;
  image.resource_rva = *rva;

  std::uint64_t table = opt + optional_size;
  if (!b.fits(table, std::uint64_t{section_count} * 40)) return std::nullopt;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    std::uint64_t s = table + std::uint64_t{i} * 40;
    // Each 40-byte header gives virtual address, raw size and raw offset at 12, 16 and 20.
    image.sections.push_back({*b.u32(s + 12), *b.u32(s + 16), *b.u32(s + 20)});
  }
  return image;
}

}  // namespace

bool is_pe_file(std::span<const std::uint8_t> file) {
  Bytes b(file);
  if (!b.fits(0, 64) || file[0] != 'M' || file[1] != 'Z') return false;
  std::uint64_t pe = *b.u32(0x3C);
  // Only the signature is checked, so an accepted file may still give no icon.
  return b.fits(pe, 4) && std::memcmp(file.data() + pe, "PE\0\0", 4) == 0;
}

std::optional<PeIcon> read_pe_icon(std::span<const std::uint8_t> file) {
  auto image = open_image(file);
  if (!image) return std::nullopt;
  auto types = directory(*image, 0);
  if (!types) return std::nullopt;
  auto groups = type_entries(*image, *types, kIconGroupType);
  auto icons = type_entries(*image, *types, kIconType);
  if (!groups || groups->empty() || !icons) return std::nullopt;

  auto group = first_data(*image, groups->front());
  if (!group) return std::nullopt;
  Bytes g(*group);
  auto reserved = g.u16(0);
  auto kind = g.u16(2);
  auto count = g.u16(4);
  // Type 1 marks an icon group; its 14-byte entries follow the 6-byte header.
  if (!reserved || *reserved != 0 || !kind || *kind != 1 || !count) return std::nullopt;

  // The largest image by area, then by colour depth; the first of equals.
  struct Choice {
    std::uint32_t width, height;
    std::uint16_t bit_count;
    std::uint16_t id;
  };
  std::optional<Choice> best;
  for (std::uint16_t i = 0; i < *count; ++i) {
    std::uint64_t e = 6 + std::uint64_t{i} * 14;
    if (!g.fits(e, 14)) break;
    // A byte of 0 means 256, so a 256x256 entry (area 65536) beats a 32x32 one (1024).
    Choice c{(*group)[e] ? (*group)[e] : 256u, (*group)[e + 1] ? (*group)[e + 1] : 256u,
             *g.u16(e + 6), *g.u16(e + 12)};
    auto area = [](const Choice& x) { return std::uint64_t{x.width} * x.height; };
    if (!best || area(c) > area(*best) ||
        (area(c) == area(*best) && c.bit_count > best->bit_count)) {
      best = c;
    }
  }
  if (!best) return std::nullopt;

  for (const auto& entry : *icons) {
    // Only the first icon with the chosen id is tried; data missing or shorter than a PNG
    // signature gives none.
    if (entry.name != best->id) continue;
    auto data = first_data(*image, entry);
    if (!data || data->size() < 8) return std::nullopt;
    static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P',  'N',  'G',
                                                         '\r', '\n', 0x1A, '\n'};
    PeIcon icon;
    icon.width = best->width;
    icon.height = best->height;
    icon.bit_count = best->bit_count;
    icon.png = std::equal(kPng.begin(), kPng.end(), data->begin());
    icon.data.assign(data->begin(), data->end());
    return icon;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> icon_file(const PeIcon& icon) {
  std::vector<std::uint8_t> out;
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  // A 6-byte header and one 16-byte entry put the image at offset 22.
  put16(0), put16(1), put16(1);
  // One byte cannot hold 256, so 256 or more is written as 0, as groups store it.
  out.push_back(static_cast<std::uint8_t>(icon.width >= 256 ? 0 : icon.width));
  out.push_back(static_cast<std::uint8_t>(icon.height >= 256 ? 0 : icon.height));
  out.push_back(0), out.push_back(0);
  put16(1), put16(icon.bit_count);
  put32(static_cast<std::uint32_t>(icon.data.size()));
  put32(22);
  out.insert(out.end(), icon.data.begin(), icon.data.end());
  return out;
}

}  // namespace pomu::client
