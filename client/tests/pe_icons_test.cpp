/*
 * Tests read_pe_icon and is_pe_file on PE files assembled in memory. build_pe lays out a
 * one-section file with a resource directory tree, group encodes an icon group, and kPng and dib
 * supply image bodies that can be told apart. The tests check which image is chosen and that
 * truncated or patched files are refused without reading outside the buffer. They also check that
 * icon_file wraps one image in an icon file.
 */
#include "client/pe_icons.h"

#include <gtest/gtest.h>

#include <map>

using namespace pomu::client;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes little-endian, as every PE field is; put32 is two put16 calls, low half first.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v), b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v)),
      put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

struct Resource {
  std::uint32_t type;
  std::uint32_t id;
  Bytes data;
};

constexpr std::uint32_t kRva = 0x1000;
constexpr std::uint32_t kRaw = 0x200;

// A minimal PE file with one section holding a resource tree (type, id, one language).
Bytes build_pe(const std::vector<Resource>& resources, bool pe32plus = false) {
  // Groups resources by type in ascending order, so type 3 images come before type 14 groups in
  // the tree; within a type, resources keep their given order.
  std::map<std::uint32_t, std::vector<const Resource*>> types;
  for (const auto& r : resources) types[r.type].push_back(&r);

  // The root directory is a 16-byte header whose count at offset 14 is the number of id entries,
  // followed by one 8-byte entry per type, filled in below.
  Bytes rsrc(16 + 8 * types.size(), 0);
  put16(rsrc, 14, static_cast<std::uint16_t>(types.size()));
  // Appends n zero bytes and returns where they start; offsets stay valid across growth because
  // they are indices, not pointers.
  auto grow = [&](std::size_t n) {
    std::size_t at = rsrc.size();
    rsrc.resize(at + n, 0);
    return at;
  };
  std::size_t type_slot = 16;
  std::vector<std::pair<std::size_t, const Resource*>> data_entries;  // entry offset, resource
  for (const auto& [type, list] : types) {
    std::size_t dir = grow(16 + 8 * list.size());
    put16(rsrc, dir + 14, static_cast<std::uint16_t>(list.size()));
    // A type entry holds the id, then the subdirectory's offset with the high bit set, which marks
    // a directory rather than a data entry.
    put32(rsrc, type_slot, type), put32(rsrc, type_slot + 4, 0x8000'0000u | dir);
    type_slot += 8;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Each id gets a language directory with one entry, language id 1033, pointing at a 16-byte
      // data entry whose high bit is clear.
      std::size_t lang = grow(16 + 8);
      put16(rsrc, lang + 14, 1);
      put32(rsrc, dir + 16 + i * 8, list[i]->id);
      put32(rsrc, dir + 16 + i * 8 + 4, 0x8000'0000u | lang);
      std::size_t entry = grow(16);
      put32(rsrc, lang + 16, 1033), put32(rsrc, lang + 20, static_cast<std::uint32_t>(entry));
      data_entries.emplace_back(entry, list[i]);
    }
  }
  // Image bytes go after every directory. Each data entry gets the bytes' address, which is kRva
  // plus their offset in the section, and their size.
  for (auto [entry, r] : data_entries) {
    std::size_t at = grow(r->data.size());
    std::copy(r->data.begin(), r->data.end(), rsrc.begin() + static_cast<std::ptrdiff_t>(at));
    put32(rsrc, entry, kRva + static_cast<std::uint32_t>(at));
    put32(rsrc, entry + 4, static_cast<std::uint32_t>(r->data.size()));
  }

  // Headers are padded to kRaw bytes, where the section's raw data starts.
  Bytes file(kRaw, 0);
  file[0] = 'M', file[1] = 'Z';
  // e_lfanew at 0x3C puts the PE signature at 0x40; the file header follows it, with the section
  // count at +6 and the optional header size at +20.
  put32(file, 0x3C, 0x40);
  file[0x40] = 'P', file[0x41] = 'E';
  const std::uint16_t optional_size = pe32plus ? 240 : 224;
  put16(file, 0x40 + 6, 1);
  put16(file, 0x40 + 20, optional_size);
  std::size_t opt = 0x40 + 24;
  // The magic is 0x10B for PE32 and 0x20B for PE32+. The data directories sit 96 or 112 bytes into
  // the optional header, and 16 of them are declared.
  put16(file, opt, pe32plus ? 0x20B : 0x10B);
  std::size_t dirs = opt + (pe32plus ? 112 : 96);
  put32(file, opt + (pe32plus ? 108 : 92), 16);
  // Data directory 2 is the resource table, given by its address and size.
  put32(file, dirs + 16, kRva), put32(file, dirs + 20, static_cast<std::uint32_t>(rsrc.size()));
  // The single section header follows the optional header, with virtual size at +8, address at
  // +12, raw size at +16 and raw offset at +20.
  std::size_t section = opt + optional_size;
  std::copy_n(".rsrc", 5, file.begin() + static_cast<std::ptrdiff_t>(section));
  put32(file, section + 8, static_cast<std::uint32_t>(rsrc.size()));
  put32(file, section + 12, kRva);
  put32(file, section + 16, static_cast<std::uint32_t>(rsrc.size()));
  put32(file, section + 20, kRaw);
  file.insert(file.end(), rsrc.begin(), rsrc.end());
  return file;
}

// One entry of an icon group; id names the type 3 resource that holds the image.
struct GroupEntry {
  std::uint8_t size;  // 0 = 256
  std::uint16_t bits;
  std::uint16_t id;
};

// The group header is reserved, type 1, then count. Each 14-byte entry stores size as both width
// and height, planes 1, bit depth, a fixed byte count of 100 and the image id.
Bytes group(const std::vector<GroupEntry>& entries) {
  Bytes g(6 + 14 * entries.size(), 0);
  put16(g, 2, 1), put16(g, 4, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t e = 6 + 14 * i;
    g[e] = g[e + 1] = entries[i].size;
    put16(g, e + 4, 1), put16(g, e + 6, entries[i].bits);
    put32(g, e + 8, 100), put16(g, e + 12, entries[i].id);
  }
  return g;
}

// The PNG signature plus three bytes; data with this start is expected to be reported as png.
const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
// A bitmap header begins with its size 40 as a little-endian u32, and the marker fills the next
// bytes so each image is distinguishable.
Bytes dib(std::uint8_t marker) { return {40, 0, 0, 0, marker, marker, marker, marker}; }

}  // namespace

TEST(PeIcon, LargestImageOfTheFirstGroup) {
  struct Case {
    const char* what;
    std::vector<Resource> resources;
    bool pe32plus;
    std::optional<std::uint32_t> width;
    Bytes data;
  };
  // The largest size wins, with 0 meaning 256, and equal sizes go to the deeper bit count. Only
  // the first group (id 1, listed first) is used. A group whose image is absent, or that lists
  // nothing, gives no icon.
  const Case cases[] = {
      {"png 256 beats bitmaps",
       {{14, 1, group({{16, 32, 1}, {0, 32, 2}, {48, 32, 3}})},
        {3, 1, dib(1)},
        {3, 2, kPng},
        {3, 3, dib(3)}},
       false,
       256,
       kPng},
      {"deeper of two equal sizes, 64-bit file",
       {{14, 5, group({{32, 8, 7}, {32, 32, 8}})}, {3, 7, dib(7)}, {3, 8, dib(8)}},
       true,
       32,
       dib(8)},
      {"first group counts",
       {{14, 1, group({{16, 32, 1}})},
        {14, 2, group({{48, 32, 2}})},
        {3, 1, dib(1)},
        {3, 2, dib(2)}},
       false,
       16,
       dib(1)},
      {"image missing", {{14, 1, group({{16, 32, 9}})}, {3, 1, dib(1)}}, false, std::nullopt, {}},
      {"no icons at all", {{16, 1, Bytes(20, 0)}}, false, std::nullopt, {}},
      {"empty group", {{14, 1, group({})}, {3, 1, dib(1)}}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Bytes file = build_pe(c.resources, c.pe32plus);
    EXPECT_TRUE(is_pe_file(file)) << c.what;
    auto icon = read_pe_icon(file);
    ASSERT_EQ(icon.has_value(), c.width.has_value()) << c.what;
    if (!icon) continue;
    EXPECT_EQ(icon->width, *c.width) << c.what;
    EXPECT_EQ(icon->data, c.data) << c.what;
    EXPECT_EQ(icon->png, c.data == kPng) << c.what;
  }
}

TEST(PeIcon, DamagedFilesAreRefusedWithoutReadingOutside) {
  const Bytes good = build_pe({{14, 1, group({{16, 32, 1}})}, {3, 1, dib(1)}});
  ASSERT_TRUE(read_pe_icon(good));
  // Every truncation must come back empty or with bytes from the file, never crash.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto icon = read_pe_icon(std::span(good).first(n));
    if (icon) {
      // A returned image can be no longer than the prefix it came from.
      EXPECT_LE(icon->data.size(), n);
    }
  }
  struct Patch {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  };
  // The section header offset for the 32-bit layout that build_pe produces by default.
  const std::size_t section = 0x40 + 24 + 224;
  const Patch patches[] = {
      {"header offset past the end", 0x3C, 0xFFFF'FFF0u},
      {"huge section count", 0x40 + 6, 0xFFFF},
      {"raw data past the end", section + 20, 0x7FFF'FFFFu},
      {"no raw data", section + 16, 0},
      {"resource table outside every section", 0x40 + 24 + 96 + 16, 0x9000},
      {"root directory claims 65535 entries", kRaw + 14, 0xFFFF},
  };
  for (const auto& p : patches) {
    Bytes bad = good;
    // The section count and the root directory's id-entry count are 16-bit fields; the other
    // patched fields are 32-bit.
    if (p.at == 0x40 + 6 || p.at == kRaw + 14) {
      put16(bad, p.at, static_cast<std::uint16_t>(p.value));
    } else {
      put32(bad, p.at, p.value);
    }
    EXPECT_FALSE(read_pe_icon(bad)) << p.what;
  }
  // Two bytes are too short for a header, and 64 'M' bytes give a header offset of 0x4D4D4D4D, far
  // past the end.
  EXPECT_FALSE(is_pe_file(Bytes{'M', 'Z'}));
  EXPECT_FALSE(is_pe_file(Bytes(64, 'M')));
}

TEST(PeIcon, IconFileWrapsOneImage) {
  PeIcon icon{256, 256, 32, true, kPng};
  Bytes ico = icon_file(icon);
  // A 6-byte header plus one 16-byte directory entry put the image at offset 22, which ico[18]
  // holds as the low byte of the offset field.
  ASSERT_EQ(ico.size(), 22 + kPng.size());
  EXPECT_EQ(Bytes(ico.begin(), ico.begin() + 6), (Bytes{0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(ico[6], 0);  // 256 is written as 0
  EXPECT_EQ(ico[18], 22);
  EXPECT_EQ(Bytes(ico.begin() + 22, ico.end()), kPng);
}
