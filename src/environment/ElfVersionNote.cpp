#include "environment/ElfVersionNote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/ByteView.h"

namespace dravik {

namespace {

constexpr std::uint32_t kShtNote = 7;
// Bounds that no real program reaches; they keep a hostile header from making us read gigabytes.
constexpr std::uint64_t kMaxSections = 1 << 16;
constexpr std::uint64_t kMaxNoteSectionSize = 1 << 20;

// Reads of a regular file at checked offsets.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) {
    // O_NONBLOCK: a FIFO given as the file name must not hang the caller.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (m_fd >= 0 && ::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode))
      m_size = static_cast<std::uint64_t>(info.st_size);
  }
  ~ElfFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // The bytes [offset, offset + length), or false when they are not all in the file.
  bool Read(std::uint64_t offset, std::uint64_t length, std::vector<unsigned char>& out) const {
    if (offset > m_size || length > m_size - offset) return false;
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(m_fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int m_fd = -1;
  std::uint64_t m_size = 0;
};

struct SectionHeaderLayout {
  unsigned addressWidth;     // 4 or 8
  std::uint64_t headerSize;  // the ELF header
  std::uint64_t shoffAt, shentsizeAt, shnumAt;
  std::uint64_t minEntrySize;
  std::uint64_t typeAt, offsetAt, sizeAt, alignAt;  // within a section header
};

constexpr SectionHeaderLayout kElf32{4, 52, 0x20, 0x2E, 0x30, 40, 4, 16, 20, 32};
constexpr SectionHeaderLayout kElf64{8, 64, 0x28, 0x3A, 0x3C, 64, 4, 24, 32, 48};

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) {
  return (value + align - 1) / align * align;
}

// Walks the notes of one note section.
std::optional<TFileVersion> FindVersionNote(ByteView notes, ByteOrder order, std::uint64_t align) {
  constexpr std::uint64_t kNameSize = sizeof kVersionNoteName;  // with its null
  for (;;) {
    const auto nameSize = notes.uint(0, 4, order);
    const auto descSize = notes.uint(4, 4, order);
    const auto type = notes.uint(8, 4, order);
    if (!nameSize || !descSize || !type) return std::nullopt;
    const std::uint64_t descAt = AlignUp(12 + *nameSize, align);
    const auto desc = notes.sub(descAt, *descSize);
    if (!desc) return std::nullopt;
    if (*nameSize == kNameSize && *type == kVersionNoteType && *descSize == 8 &&
        notes.text(12, kNameSize) == std::string_view(kVersionNoteName, kNameSize)) {
      return TFileVersion{static_cast<std::uint32_t>(*desc->uint(0, 4, order)),
                          static_cast<std::uint32_t>(*desc->uint(4, 4, order))};
    }
    if (!notes.skip(AlignUp(descAt + *descSize, align))) return std::nullopt;
  }
}

}  // namespace

std::optional<TFileVersion> ReadElfVersionNote(const std::string& path) {
  ElfFile file(path);
  std::vector<unsigned char> bytes;
  if (!file.Read(0, 16, bytes)) return std::nullopt;
  const ByteView ident(bytes.data(), bytes.size());
  if (ident.text(0, 4) !=
      "\x7f"
      "ELF")
    return std::nullopt;
  const SectionHeaderLayout* layout = nullptr;
  if (ident.u8(4) == 1) layout = &kElf32;
  if (ident.u8(4) == 2) layout = &kElf64;
  const auto encoding = ident.u8(5);
  if (layout == nullptr || (encoding != 1 && encoding != 2)) return std::nullopt;
  const ByteOrder order = encoding == 2 ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
  const unsigned w = layout->addressWidth;

  if (!file.Read(0, layout->headerSize, bytes)) return std::nullopt;
  const ByteView elfHeader(bytes.data(), bytes.size());
  const auto shoff = elfHeader.uint(layout->shoffAt, w, order);
  const auto entrySize = elfHeader.uint(layout->shentsizeAt, 2, order);
  auto count = elfHeader.uint(layout->shnumAt, 2, order);
  if (!shoff || !entrySize || !count || *shoff == 0 || *entrySize < layout->minEntrySize) return std::nullopt;

  std::vector<unsigned char> header;
  if (*count == 0) {
    // Extended numbering: more than 0xFF00 sections, the count is in section 0's size field.
    if (!file.Read(*shoff, *entrySize, header)) return std::nullopt;
    count = ByteView(header.data(), header.size()).uint(layout->sizeAt, w, order);
    if (!count) return std::nullopt;
  }
  const std::uint64_t sections = std::min<std::uint64_t>(*count, kMaxSections);

  std::vector<unsigned char> notes;
  for (std::uint64_t i = 0; i < sections; ++i) {
    if (i > (UINT64_MAX - *shoff) / *entrySize) return std::nullopt;
    if (!file.Read(*shoff + i * *entrySize, *entrySize, header)) return std::nullopt;
    const ByteView section(header.data(), header.size());
    if (section.uint(layout->typeAt, 4, order) != kShtNote) continue;
    const auto offset = section.uint(layout->offsetAt, w, order);
    const auto size = section.uint(layout->sizeAt, w, order);
    const auto alignment = section.uint(layout->alignAt, w, order);
    if (!offset || !size || !alignment) return std::nullopt;
    const std::uint64_t align = *alignment == 8 ? 8 : 4;
    if (*size > kMaxNoteSectionSize || !file.Read(*offset, *size, notes)) continue;
    if (auto version = FindVersionNote(ByteView(notes.data(), notes.size()), order, align)) return version;
  }
  return std::nullopt;
}

}  // namespace dravik
