#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/DateTime.h"
#include "nettypes/NoxNetworkTypesV6.h"

namespace dravik {

/// The kind of a field's value; it fixes the value's width in a flow buffer.
enum TZetFieldKind : std::uint8_t {
  zftWord,       ///< unsigned 16-bit
  zftCardinal,   ///< unsigned 32-bit
  zftInt64,      ///< signed 64-bit
  zftIp,         ///< a whole TNoxIP (18 bytes)
  zftMac,        ///< a TNoxMac (6 bytes)
  zftProtocol,   ///< unsigned 16-bit
  zftDate,       ///< a TDateTime (8-byte double)
  zftEtherType,  ///< unsigned 16-bit
  zftChannel,    ///< unsigned 32-bit
  zftIpV4,       ///< the four bytes of an IPv4 address only
};

/// Width in bytes of each kind's value, indexed by the kind.
inline constexpr std::array<std::uint8_t, 10> kZetFieldKindWidth = {2, 4, 8, 18, 6, 2, 8, 2, 4, 4};

/// Width in bytes of a kind's value. Every TZetField holds a kind inside the table.
constexpr std::uint32_t ZetFieldKindWidth(TZetFieldKind kind) noexcept { return kZetFieldKindWidth[kind]; }

/// A flow source for which a field is visible.
enum TZetVisibility : std::uint8_t { zvNetflow5, zvNetflow9, zvSFlow, zvSniffer, zvIPFIX };

/// A set of flow sources: bit n stands for the source of ordinal n.
using TZetVisibilitySet = std::uint8_t;

/// The set holding exactly the given sources.
constexpr TZetVisibilitySet MakeVisibilitySet(std::initializer_list<TZetVisibility> sources) {
  TZetVisibilitySet set = 0;
  for (TZetVisibility source : sources) set = static_cast<TZetVisibilitySet>(set | (1u << source));
  return set;
}

/// The ids of the two fields that a two-id field combines.
using TDoubleArray = std::array<std::int32_t, 2>;

/// One flow field definition.
class TZetField {
 public:
  // Both constructors throw std::invalid_argument for a kind outside TZetFieldKind.

  /// An ordinary field: Double false, DoubleID (-1, -1).
  TZetField(std::int16_t id, std::string name, std::string alias, TZetFieldKind kind, TZetVisibilitySet visi,
            std::string dname, std::int32_t pos, bool save);
  /// A two-id field combining the fields double1 and double2: alias empty, Double true.
  TZetField(std::int16_t id, std::int16_t double1, std::int16_t double2, std::string name, TZetFieldKind kind,
            TZetVisibilitySet visi, std::string dname, std::int32_t pos, bool save);
  /// Copies every property of source.
  TZetField(const TZetField& source) = default;
  TZetField& operator=(const TZetField& source) = default;

  const std::string& Name() const noexcept { return FName; }
  void SetName(std::string name) { FName = std::move(name); }
  const std::string& alias() const noexcept { return falias; }
  void SetAlias(std::string alias) { falias = std::move(alias); }
  TZetFieldKind Kind() const noexcept { return FKind; }
  /// Throws std::invalid_argument for a value outside TZetFieldKind.
  void SetKind(TZetFieldKind kind);
  std::int16_t Id() const noexcept { return FId; }
  void SetId(std::int16_t id) noexcept { FId = id; }
  bool Double() const noexcept { return FDouble; }
  void SetDouble(bool isDouble) noexcept { FDouble = isDouble; }
  const TDoubleArray& DoubleID() const noexcept { return FDoubleID; }
  bool Save() const noexcept { return FSave; }
  void SetSave(bool save) noexcept { FSave = save; }
  const std::string& DisplayName() const noexcept { return fdisplayname; }
  void SetDisplayName(std::string name) { fdisplayname = std::move(name); }
  TZetVisibilitySet Visibility() const noexcept { return FVisibility; }
  void SetVisibility(TZetVisibilitySet visibility) noexcept { FVisibility = visibility; }
  std::int32_t Position() const noexcept { return FPosition; }
  void SetPosition(std::int32_t position) noexcept { FPosition = position; }

 private:
  std::string FName;
  std::string falias;
  TZetFieldKind FKind;
  std::int16_t FId;
  bool FDouble;
  TDoubleArray FDoubleID;
  bool FSave;
  std::string fdisplayname;
  TZetVisibilitySet FVisibility;
  std::int32_t FPosition;
};

/// One entry of a set's layout table, indexed by field id.
struct TZetFieldInfo {
  std::uint16_t Offset = 0;  ///< byte offset of the value in a flow buffer (stored fields only)
  TZetFieldKind Kind = zftWord;
  std::int16_t Double1 = 0;  ///< low 16 bits of DoubleID[0]
  std::int16_t Double2 = 0;  ///< low 16 bits of DoubleID[1]
};

using TZetFieldInfoArray = std::vector<TZetFieldInfo>;

/// One flow's values: a flat block of bytes, all zero when made, that knows its own length so that
/// no accessor can reach past it. Values lie unaligned in native byte order.
class TZetFlowBuffer {
 public:
  TZetFlowBuffer() = default;
  explicit TZetFlowBuffer(std::uint32_t size) : m_bytes(std::make_unique<std::byte[]>(size)), m_size(size) {}
  TZetFlowBuffer(TZetFlowBuffer&& other) noexcept
      : m_bytes(std::move(other.m_bytes)), m_size(std::exchange(other.m_size, 0)) {}
  TZetFlowBuffer& operator=(TZetFlowBuffer&& other) noexcept {
    m_bytes = std::move(other.m_bytes);
    m_size = std::exchange(other.m_size, 0);
    return *this;
  }

  std::byte* data() noexcept { return m_bytes.get(); }
  const std::byte* data() const noexcept { return m_bytes.get(); }
  std::uint32_t size() const noexcept { return m_size; }
  /// Frees the bytes; the buffer is empty afterwards.
  void reset() noexcept {
    m_bytes.reset();
    m_size = 0;
  }

 private:
  std::unique_ptr<std::byte[]> m_bytes;
  std::uint32_t m_size = 0;
};

/// An ordered set of flow fields that owns its fields and lays out the values of one flow in a
/// flat buffer: stored fields one after another in ascending id order, without padding. Only
/// add, the copy constructor and SaveAll sort and lay the set out; the plain list operations
/// (Insert, Delete, Exchange, Clear, SetItem) leave order, Info and Combined as they were.
/// Used by one thread at a time.
class TZetFieldSet {
 public:
  /// An empty set with no layout yet (Info empty).
  TZetFieldSet() = default;
  /// Copies every field of source in source's order, then sorts and lays the copy out.
  /// Throws like add when the fields cannot be laid out.
  TZetFieldSet(const TZetFieldSet& source);
  TZetFieldSet& operator=(const TZetFieldSet&) = delete;
  TZetFieldSet(TZetFieldSet&&) noexcept = default;
  TZetFieldSet& operator=(TZetFieldSet&&) noexcept = default;

  /// Layout table: one entry per id from 0 to the highest field id.
  const TZetFieldInfoArray& Info() const noexcept { return FInfo; }
  /// True when the last layout saw at least one two-id field.
  bool Combined() const noexcept { return FCombined; }

  /// Takes ownership of field, appends it, then sorts and lays the set out. Throws
  /// std::invalid_argument (the set unchanged, the field freed) for a null field, a negative id,
  /// or when the stored fields would need more than 65535 bytes.
  void add(std::unique_ptr<TZetField> field);

  /// Binary search by id (the set must be sorted). True and the position of the first field with
  /// that id; false and index left unchanged when no field has it.
  bool find(std::int16_t id, std::int32_t& index) const;
  /// First field, in list order, whose name or (failing that) alias equals name, ignoring letter
  /// case as LowerCaseUtf8 folds it (the user's locale). False, -1 and false when none matches.
  bool FindName(std::string_view name, std::int32_t& index, bool& isalias) const;
  /// Id of the field that FindName finds, or -1.
  std::int16_t FieldId(std::string_view name) const;
  /// The first field with that id, or nullptr.
  TZetField* GetField(std::int16_t id) const;

  /// Number of fields.
  std::int32_t Count() const noexcept { return static_cast<std::int32_t>(m_items.size()); }
  /// The field at a list position; throws std::out_of_range outside 0..Count()-1.
  TZetField& Item(std::int32_t index) const;
  /// Puts field at a list position and frees the one that was there; no sorting, no layout.
  /// Throws std::out_of_range for a bad position and std::invalid_argument for a null field or
  /// a negative id (nothing changes, the field is freed).
  void SetItem(std::int32_t index, std::unique_ptr<TZetField> field);
  /// Inserts field before a position (Count() appends); no sorting, no layout. Same errors as SetItem.
  void Insert(std::int32_t index, std::unique_ptr<TZetField> field);
  /// Frees the field at a position; no layout. Throws std::out_of_range for a bad position.
  void Delete(std::int32_t index);
  /// Swaps two list positions; no layout. Throws std::out_of_range for a bad position.
  void Exchange(std::int32_t index1, std::int32_t index2);
  /// Frees every field; Info and Combined stay as the last layout left them.
  void Clear() noexcept { m_items.clear(); }

  /// "V6" followed by "," and the name of every field in list order.
  std::string GetCommaList() const;
  /// Adds a copy of every catalogue field (GlobalFieldSet) named in a comma-separated list, found
  /// as FindName finds it, to the fields the set already has. Tokens are not trimmed; "V6" tokens
  /// and names the catalogue lacks are skipped. A list whose first token is not exactly "V6" is in
  /// the old form, where "SourceIP" and "DestinationIP" (exact case) stand for "SourceIPV4" and
  /// "DestinationIPV4"; when the catalogue lacks the new name the token is skipped.
  /// Throws std::logic_error when the catalogue has not been started.
  void SetCommaList(std::string_view list);

  /// Byte length of a flow buffer: the widths of all fields, stored or not.
  std::uint32_t Size() const noexcept;
  /// A new flow buffer of Size() bytes, all zero.
  TZetFlowBuffer NewFlow() const;
  /// Frees a flow buffer's bytes.
  static void DisposeFlow(TZetFlowBuffer& flow) noexcept { flow.reset(); }
  /// True when every byte from byte 8 to the end of the buffer is zero; false for a buffer shorter
  /// than 8 bytes.
  static bool IsZero(const TZetFlowBuffer& flow) noexcept;

  /// Sets Save on every field, then lays the set out. Throws std::invalid_argument (nothing
  /// changed) when the stored fields would need more than 65535 bytes.
  void SaveAll();

  /// Throws std::runtime_error with the translated "Field ID does not exist in set." when id lies
  /// outside the layout table. The flow is neither read nor changed.
  void CheckId(std::int16_t id, const TZetFlowBuffer& flow) const;

  // Typed accessors: the value at the Offset that Info gives for id, in native byte order. They
  // check neither the id's field nor its kind (CheckId is the caller's check), but they never touch
  // memory outside the buffer: an id outside Info, or a slot that would not fit inside the buffer,
  // throws std::out_of_range.
  std::uint16_t ReadWord(const TZetFlowBuffer& flow, std::int16_t id) const;
  void WriteWord(TZetFlowBuffer& flow, std::int16_t id, std::uint16_t value) const;
  std::uint32_t ReadCardinal(const TZetFlowBuffer& flow, std::int16_t id) const;
  void WriteCardinal(TZetFlowBuffer& flow, std::int16_t id, std::uint32_t value) const;
  std::int64_t ReadInt64(const TZetFlowBuffer& flow, std::int16_t id) const;
  void WriteInt64(TZetFlowBuffer& flow, std::int16_t id, std::int64_t value) const;
  /// Adds value to the stored 64-bit integer, wrapping modulo 2^64.
  void AddInt64(TZetFlowBuffer& flow, std::int16_t id, std::int64_t value) const;
  TDateTime ReadDate(const TZetFlowBuffer& flow, std::int16_t id) const;
  void WriteDate(TZetFlowBuffer& flow, std::int16_t id, TDateTime value) const;
  /// A zftIpV4 slot gives an IPv4 address (bytes behind v4 zero); any other kind the stored 18 bytes.
  TNoxIP ReadIp(const TZetFlowBuffer& flow, std::int16_t id) const;
  /// A zftIpV4 slot stores the 4 bytes of v4 and refuses an IPv6 value (std::invalid_argument,
  /// slot unchanged); any other kind stores 18 bytes, with the 12 bytes behind v4 zero for IPv4.
  void WriteIp(TZetFlowBuffer& flow, std::int16_t id, const TNoxIP& value) const;
  TNoxMac ReadMac(const TZetFlowBuffer& flow, std::int16_t id) const;
  void WriteMac(TZetFlowBuffer& flow, std::int16_t id, const TNoxMac& value) const;

 private:
  /// Throws std::invalid_argument when the fields plus extra (may be null) cannot be laid out.
  void CheckLayoutFits(const TZetField* extra, bool allStored) const;
  void SortById();
  void UpdateInfo();
  /// The Info entry of id; throws std::out_of_range for an id outside Info.
  const TZetFieldInfo& Entry(std::int16_t id) const;
  /// Offset of id's slot of width bytes; throws std::out_of_range when it does not fit the buffer.
  std::size_t SlotOffset(const TZetFlowBuffer& flow, std::int16_t id, std::size_t width) const;
  static std::size_t SlotOffset(const TZetFlowBuffer& flow, std::int16_t id, const TZetFieldInfo& entry,
                                std::size_t width);

  std::vector<std::unique_ptr<TZetField>> m_items;
  TZetFieldInfoArray FInfo;
  bool FCombined = false;
};

/// The program-wide field catalogue: empty, created by ZetFlowStartup, freed by ZetFlowShutdown.
extern std::unique_ptr<TZetFieldSet> GlobalFieldSet;

/// Start-up step: creates the empty catalogue. A std::exception on the way becomes
/// std::runtime_error("Init ZetFLow: " + its message); other exceptions pass unchanged.
void ZetFlowStartup();
/// Shutdown step: frees the catalogue and its fields.
void ZetFlowShutdown();

namespace detail {
/// ZetFlowStartup with the catalogue made by makeCatalogue (to test the failure path).
void ZetFlowStartupWith(std::unique_ptr<TZetFieldSet> (*makeCatalogue)());
}  // namespace detail

}  // namespace dravik
