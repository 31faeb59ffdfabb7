// The zip reader over archives the test writes: entry names as paths, the
// three methods with and without ZIP64, and the checks on sizes and CRC-32.
#include "render/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace mlk {
namespace {

using testing::ZipWriterEntry;

// The temporary stream is closed at the end of its statement, so the bytes are in the file before
// the path is returned and opened. An existing file is truncated, which lets loops reuse one name
// for each case.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ZipEntryPath, NamesThatLeaveTheRootHaveNoPath) {
  struct Case {
    std::string name;
    std::uint16_t flags;
    std::optional<std::string> path;
  };
  // A backslash separates parts just as a slash does, and the depth is followed part by part.
  // `a/b/../../../x` goes 1, 2, 1, 0 and then above the root, so it has no path, while `a/../b`
  // goes 1, 0, 1 and becomes `b`. Names with nothing left, such as `./`, have none either. The
  // name with a NUL gives its length, since the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"../x", 0, std::nullopt},
      {"/abs", 0, std::nullopt},
      {"\\abs", 0, std::nullopt},
      {"C:\\x", 0, std::nullopt},
      {"c:x", 0, std::nullopt},
      {"a\\..\\..\\x", 0, std::nullopt},
      {"a/b/../../../x", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"./", 0, std::nullopt},
      {std::string("a\0b", 3), 0, std::nullopt},
      {"bad\xff", 0x0800, std::nullopt},  // flagged UTF-8 but not UTF-8
      {"a/../b", 0, "b"},
      {"a\\b\\c.txt", 0, "a/b/c.txt"},
      {"./a//b/", 0, "a/b"},
      {"x:y/z", 0, std::nullopt},  // a drive prefix, whatever the letter
      {"caf\xc3\xa9", 0x0800, "caf\xc3\xa9"},
      {"caf\x82", 0, "caf\xc3\xa9"},  // code page 437
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipEntry e;
    e.raw_name = c.name;
    e.flags = c.flags;
    auto got = zip_entry_path(e);
    if (!c.path) {
      EXPECT_FALSE(got) << got->string();
    } else {
      ASSERT_TRUE(got);
      // Compared in generic form, with forward slashes, so the expected texts do not depend on the
      // platform's separator.
      EXPECT_EQ(got->generic_string(), *c.path);
    }
  }
}

TEST(ZipReader, ExtractsEveryMethodWithAndWithoutZip64) {
  testing::TempDir dir("mlk-zip");
  // 512,000 bytes with two different halves. The incompressible part keeps the compressed stream
  // large, so its input has to be read over a long stretch, while the run of `z` turns little
  // input into much output.
  const std::string big = testing::incompressible_bytes(300 * 1024) + std::string(200 * 1024, 'z');
  const std::vector<ZipWriterEntry> entries = {
      {"stored.bin", big, 0},
      {"deflate.bin", big, 8},
      {"zstd.bin", big, 93},
      {"empty.txt", "", 0},
      {"folder/", "", 0},
  };
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "plain");
    // Both passes write the same file name. The reader of the first pass is destroyed at the end
    // of its iteration, before the file is replaced.
    auto zip = ZipReader::open(write_file(dir.file("a.zip"), testing::build_zip(entries, zip64)));
    ASSERT_TRUE(zip) << zip.error().to_string();
    ASSERT_EQ(zip->entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& e = zip->entries()[i];
      EXPECT_EQ(e.raw_name, entries[i].name);
      EXPECT_EQ(e.uncompressed_size, entries[i].data.size());
      std::string got;
      std::size_t pieces = 0;
      Status s = zip->extract(e, [&](std::string_view piece) {
        got += piece;
        ++pieces;
        return ok();
      });
      ASSERT_TRUE(s) << s.error().to_string();
      // Compared inside EXPECT_TRUE so that a mismatch prints the entry's name and not half a
      // megabyte of binary data.
      EXPECT_TRUE(got == entries[i].data) << e.raw_name;
      // Empty entries are left out because extract need not hand over any piece for them.
      if (!got.empty()) {
        EXPECT_GT(pieces, 1u) << "streamed in pieces: " << e.raw_name;
      }
    }
    EXPECT_TRUE(zip->entries()[4].is_folder());
  }
}

TEST(ZipReader, DataThatDisagreesWithTheDirectoryFails) {
  testing::TempDir dir("mlk-zip");
  const std::string data(5000, 'q');
  struct Case {
    ZipWriterEntry entry;
    std::string error;
  };
  // The declared sizes 4999 and 5001 miss the real 5000 by one byte each way, so the size check
  // must be exact. The same faults are tried on stored and on compressed data, because a stored
  // entry reaches the checks without a decompressor.
  const std::vector<Case> cases = {
      {ZipWriterEntry("crc.bin", data, 8).with_bad_crc(), "zip entry `crc.bin`: CRC-32 mismatch"},
      {ZipWriterEntry("crc0.bin", data, 0).with_bad_crc(), "zip entry `crc0.bin`: CRC-32 mismatch"},
      {ZipWriterEntry("long.bin", data, 8).with_declared_size(4999), "zip entry `long.bin`: data is longer than its declared size"},
      {ZipWriterEntry("long0.bin", data, 0).with_declared_size(10), "zip entry `long0.bin`: data is longer than its declared size"},
      {ZipWriterEntry("short.bin", data, 93).with_declared_size(5001),
       "zip entry `short.bin`: data is shorter than its declared size"},
      {ZipWriterEntry("lzma.bin", data, 14), "zip entry `lzma.bin`: unsupported compression method 14"},
      {ZipWriterEntry("secret.bin", data, 0).with_flags(0x0001),
       "zip entry `secret.bin`: encrypted entries are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    auto zip = ZipReader::open(write_file(dir.file("bad.zip"), testing::build_zip({c.entry})));
    // These archives must open: the directory is well formed, and the disagreement is reported
    // when the entry is extracted. The sink below accepts every piece, so the error can come from
    // extract alone.
    ASSERT_TRUE(zip) << zip.error().to_string();
    Status s = zip->extract(zip->entries()[0], [](std::string_view) { return ok(); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.error);
  }
}

TEST(ZipReader, BrokenArchivesFailToOpen) {
  testing::TempDir dir("mlk-zip");
  const std::string good = testing::build_zip({{"a.txt", "hello", 8}});
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  std::string past_end = good;
  // Without an archive comment the end record is the last 22 bytes, and its directory offset is a
  // little-endian field ending two bytes before the end. This byte is the highest of the four, so
  // the offset becomes at least 0x7F000000, about two billion.
  past_end[good.size() - 3] = '\x7f';  // central directory offset far past the end
  // The cut at 40 bytes falls just past the local header, whose 30 fixed bytes and 5-byte name end
  // at 35, so the end record is gone.
  const std::vector<Case> cases = {
      {"not a zip", "this is not an archive at all", "invalid zip archive: no end of central directory record"},
      {"empty file", "", "invalid zip archive: no end of central directory record"},
      {"cut after the data", good.substr(0, 40), "invalid zip archive: no end of central directory record"},
      {"bad directory offset", past_end, "invalid zip archive: the central directory lies outside the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto zip = ZipReader::open(write_file(dir.file("broken.zip"), c.bytes));
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().to_string(), c.error);
  }
  auto missing = ZipReader::open(dir.file("missing.zip"));
  ASSERT_FALSE(missing);
  // The system's own message, without the zip prefix, tells a file that could not be opened from
  // one that is damaged.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

TEST(ZipReader, TruncatedCompressedDataFails) {
  testing::TempDir dir("mlk-zip");
  // The directory claims fewer compressed bytes than the stream needs.
  std::string bytes = testing::build_zip({{"cut.bin", testing::incompressible_bytes(20000), 8}});
  // The compressed size sits at offset 18 of the local header and 20 of the
  // central header; halve both.
  const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
  // Both headers get the same change so that they still agree with each other, and the short
  // stream is the one thing wrong.
  for (std::size_t at : {std::size_t{18}, central + 20}) {
    // The field is little-endian and four bytes long, but about 20,000 fits in the low three, so
    // the top byte stays zero. A size of 20005 (0x4E25) becomes 10002 (0x2712), stored as 12 27
    // 00. The casts to unsigned char keep bytes of 0x80 and above from being sign-extended.
    std::uint32_t v = static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                      (static_cast<unsigned char>(bytes[at + 2]) << 16);
    v /= 2;
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    bytes[at + 2] = static_cast<char>((v >> 16) & 0xFF);
  }
  auto zip = ZipReader::open(write_file(dir.file("cut.zip"), bytes));
  ASSERT_TRUE(zip) << zip.error().to_string();
  Status s = zip->extract(zip->entries()[0], [](std::string_view) { return ok(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "zip entry `cut.bin`: the compressed data ends early");
}

}  // namespace
}  // namespace mlk
