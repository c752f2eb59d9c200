#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik {

/// Orders two UTF-8 texts exactly as their UTF-16 forms compare code unit by code unit (letter
/// case significant, a prefix first). This differs from plain byte order only where a character
/// of U+E000..U+FFFF meets one above U+FFFF: in UTF-16 the surrogate pair of the latter sorts
/// first. Gives a negative number, zero or a positive number, like std::string::compare.
int CompareUtf16Order(std::string_view a, std::string_view b) noexcept;

/// One translated text: the key under which it is found and the text to show.
class TNoxTranslation {
 public:
  TNoxTranslation(std::string key, std::string text) : FKey(std::move(key)), FText(std::move(text)) {}

  /// The key; fixed once created, because the table keeps its entries sorted by it.
  const std::string& Key() const noexcept { return FKey; }
  /// The text shown for the key (UTF-8).
  const std::string& Text() const noexcept { return FText; }
  /// Replaces the text. Not synchronised: do it before other threads read the entry.
  void SetText(std::string text) { FText = std::move(text); }

 private:
  std::string FKey;
  std::string FText;
};

/// A table of translated texts, sorted by key in UTF-16 code-unit order (see CompareUtf16Order),
/// with no two entries of the same key. It owns its entries and keeps every entry it hands out at
/// the same address until Clear, so callers may hold on to the references they get.
class TNoxTranslationList {
 public:
  TNoxTranslationList() = default;
  TNoxTranslationList(const TNoxTranslationList&) = delete;
  TNoxTranslationList& operator=(const TNoxTranslationList&) = delete;

  /// Number of entries. Takes no lock.
  std::int32_t Count() const noexcept { return static_cast<std::int32_t>(m_items.size()); }

  /// The entry at a position; throws std::out_of_range for a position outside 0..Count()-1.
  /// Takes no lock.
  TNoxTranslation& Items(std::int32_t index) const;

  /// Binary search for a key. True and the entry's position when an entry has exactly that key;
  /// otherwise false and the insertion position (the number of entries whose keys sort before
  /// it). Takes no lock: safe only while no other thread changes the table.
  bool Find(std::string_view key, std::int32_t& index) const;

  /// The entry for a key, added with defaultText when missing. An existing entry is returned
  /// unchanged (a later default never replaces the stored text). Any thread may call it: the
  /// search and the insertion happen under the table's lock as one step.
  TNoxTranslation& Lookup(std::string_view key, std::string_view defaultText);

  /// Removes and frees every entry (under the lock). References handed out before become invalid.
  void Clear();

 private:
  std::vector<std::unique_ptr<TNoxTranslation>> m_items;
  std::mutex m_lock;
};

/// The shared translation table. Created empty on first use (thread-safe), so every lookup
/// returns, and keeps, the caller's default text unless something filled the table before.
TNoxTranslationList& Translations();

/// A Windows code page: its identifier and name.
struct TCPData {
  std::int32_t CPID;
  std::string_view CPName;
};

/// The known code pages, sorted by identifier.
extern const std::array<TCPData, 140> CodePages;

/// Start-up step of the translation unit: creates the shared table (empty) while the program
/// still has one thread.
void NoxTranslationStartup();
/// Shutdown step: frees the entries of the shared table.
void NoxTranslationShutdown();

}  // namespace dravik
