#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dravik {

/// The owner name and type of the note that carries a program's file version.
inline constexpr char kVersionNoteName[] = "Dravik";
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr char kVersionNoteSection[] = ".note.dravik.version";

/// A four-part file version as two halves: MS holds major (high 16 bits) and minor, LS release and build.
struct TFileVersion {
  std::uint32_t MS = 0;
  std::uint32_t LS = 0;
};

/// The version note of an ELF file (32 or 64 bit, either byte order): the description of the first
/// note named "Dravik" of type 1 in a note section. Empty when the file is not a readable regular
/// ELF file or carries no such note. Every offset and size in the file is checked before it is used,
/// so a truncated or hostile file gives an empty result and never a crash.
std::optional<TFileVersion> ReadElfVersionNote(const std::string& path);

}  // namespace dravik
