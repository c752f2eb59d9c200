/*
 * Keeps a list of field descriptions sorted by id and derives from it where each stored value lies
 * in a flow buffer. Fields enter through add, directly or from a comma list that copies them out
 * of the global catalogue; add checks the size, sorts, and has UpdateInfo fill FInfo, a table
 * indexed by id. The read and write methods look up the id there, check the offset against the
 * buffer's length and copy the bytes. A buffer carries no layout of its own, so it has to be used
 * with the layout it was made for.
 */
#include "flowfields/ZetFlow.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/Utf8.h"
#include "environment/NoxTranslation.h"

namespace dravik {

// Null before ZetFlowStartup and after ZetFlowShutdown. SetCommaList copies fields from it, so
// sets do not point into it.
std::unique_ptr<TZetFieldSet> GlobalFieldSet;

namespace {

// Stored values are addressed by a 16-bit offset, so the stored fields of one set may take at most
// this many bytes; a larger layout is refused instead of letting offsets wrap around.
constexpr std::uint32_t kMaxStoredBytes = 0xFFFF;

// Bounded by the size of the width table, so each kind a field can carry has a width. Called from
// the constructors' initializers, it stops a bad field from coming into being.
TZetFieldKind CheckedKind(TZetFieldKind kind) {
  if (static_cast<std::size_t>(kind) >= kZetFieldKindWidth.size()) {
    throw std::invalid_argument("Unknown flow field kind " + std::to_string(static_cast<unsigned>(kind)) +
                                "; kinds run from 0 (zftWord) to 9 (zftIpV4)");
  }
  return kind;
}

// With three fields, allowEnd admits positions 0 to 3, as inserting behind the last needs, and
// otherwise 0 to 2. The sign is tested before the cast, which would turn -1 into a huge number.
void CheckPosition(std::int32_t index, std::size_t count, bool allowEnd) {
  const std::size_t limit = allowEnd ? count + 1 : count;
  if (index < 0 || static_cast<std::size_t>(index) >= limit) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) +
                            "); the flow field set holds " + std::to_string(count) + " fields");
  }
}

// Ids index FInfo, where a negative one would become a huge position.
void CheckNewItem(const TZetField* field) {
  if (field == nullptr) throw std::invalid_argument("A flow field set cannot hold an empty field");
  if (field->Id() < 0) {
    throw std::invalid_argument("Flow field \"" + field->Name() + "\" has the negative id " +
                                std::to_string(field->Id()) + "; field ids must be 0 or greater");
  }
}

}  // namespace

TZetField::TZetField(std::int16_t id, std::string name, std::string alias, TZetFieldKind kind,
                     TZetVisibilitySet visi, std::string dname, std::int32_t pos, bool save)
    : FName(std::move(name)),
      falias(std::move(alias)),
      FKind(CheckedKind(kind)),
      FId(id),
      FDouble(false),
      FDoubleID{-1, -1},
      FSave(save),
      fdisplayname(std::move(dname)),
      FVisibility(visi),
      FPosition(pos) {}

// A field made from two others, named by their ids. The other constructor sets both to -1 for
// none.
TZetField::TZetField(std::int16_t id, std::int16_t double1, std::int16_t double2, std::string name,
                     TZetFieldKind kind, TZetVisibilitySet visi, std::string dname, std::int32_t pos,
                     bool save)
    : FName(std::move(name)),
      FKind(CheckedKind(kind)),
      FId(id),
      FDouble(true),
      FDoubleID{double1, double2},
      FSave(save),
      fdisplayname(std::move(dname)),
      FVisibility(visi),
      FPosition(pos) {}

// The field does not know its set: offsets follow the new kind only once the set runs UpdateInfo
// again.
void TZetField::SetKind(TZetFieldKind kind) { FKind = CheckedKind(kind); }

// Copies the fields themselves, so the two sets share nothing. The layout is rebuilt rather than
// copied, after the same checks as in add.
TZetFieldSet::TZetFieldSet(const TZetFieldSet& source) {
  m_items.reserve(source.m_items.size());
  for (const auto& field : source.m_items) m_items.push_back(std::make_unique<TZetField>(*field));
  CheckLayoutFits(nullptr, false);
  SortById();
  UpdateInfo();
}

// Tries out a layout without changing anything: extra is a field about to be added, or null for
// none, and allStored counts each field as if it were saved. For example, 8191 stored fields of
// eight bytes take 65528 bytes and fit, while one more makes 65536 and is refused.
void TZetFieldSet::CheckLayoutFits(const TZetField* extra, bool allStored) const {
  std::uint32_t storedBytes = 0;
  const auto account = [&](const TZetField& field) {
    CheckNewItem(&field);
    if (allStored || field.Save()) storedBytes += ZetFieldKindWidth(field.Kind());
  };
  for (const auto& field : m_items) account(*field);
  if (extra != nullptr) account(*extra);
  if (storedBytes > kMaxStoredBytes) {
    throw std::invalid_argument("The stored fields of the flow field set would take " +
                                std::to_string(storedBytes) + " bytes; a flow buffer holds at most " +
                                std::to_string(kMaxStoredBytes) + " bytes of stored values");
  }
}

void TZetFieldSet::add(std::unique_ptr<TZetField> field) {
  // Null has to be caught here, because CheckLayoutFits takes it to mean no extra field.
  if (field == nullptr) CheckNewItem(nullptr);
  // Checked before the list changes, so a refused field leaves the set as it was. An accepted one
  // with a low id moves the offsets of the stored fields behind it, and buffers made earlier no
  // longer match.
  CheckLayoutFits(field.get(), false);
  m_items.push_back(std::move(field));
  SortById();
  UpdateInfo();
}

// Stable, so fields with equal ids keep their order in the list and find gives the first of them.
void TZetFieldSet::SortById() {
  std::stable_sort(m_items.begin(), m_items.end(),
                   [](const auto& a, const auto& b) { return a->Id() < b->Id(); });
}

// Needs the list sorted and checked first. Stored values are packed in list order without gaps:
// widths 2, 4 and 8 get offsets 0, 2 and 6. The table has an entry for each id up to the highest,
// including ids no field uses, and one entry even for an empty set.
void TZetFieldSet::UpdateInfo() {
  std::int16_t highest = 0;
  for (const auto& field : m_items) highest = std::max(highest, field->Id());
  FInfo.resize(static_cast<std::size_t>(highest) + 1);

  FCombined = false;
  std::uint32_t offset = 0;  // CheckLayoutFits keeps it within 16 bits
  for (const auto& field : m_items) {
    TZetFieldInfo& entry = FInfo[static_cast<std::size_t>(field->Id())];
    entry.Kind = field->Kind();
    entry.Double1 = static_cast<std::int16_t>(field->DoubleID()[0]);
    entry.Double2 = static_cast<std::int16_t>(field->DoubleID()[1]);
    if (field->Double()) FCombined = true;
    if (field->Save()) {
      entry.Offset = static_cast<std::uint16_t>(offset);
      offset += ZetFieldKindWidth(field->Kind());
    }
  }
}

// Relies on the order SortById makes, and leaves index untouched on a miss. Searching 5 in ids 3,
// 5, 5, 9 hits position 1, goes on to position 0, finds 3 there and ends with lo at 1.
bool TZetFieldSet::find(std::int16_t id, std::int32_t& index) const {
  std::int32_t lo = 0;
  std::int32_t hi = Count() - 1;
  bool found = false;
  // After a hit the search goes on in the lower half, so lo ends on the first of several equal ids
  // (stopping at the first hit would give whichever duplicate the halving met first).
  while (lo <= hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    const std::int16_t midId = m_items[static_cast<std::size_t>(mid)]->Id();
    if (midId < id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (midId == id) found = true;
    }
  }
  if (found) index = lo;
  return found;
}

// Ignores case and takes the first field that matches by either text, so an alias early in the
// list wins over the same name further down.
bool TZetFieldSet::FindName(std::string_view name, std::int32_t& index, bool& isalias) const {
  const std::string key = LowerCaseUtf8(name);
  index = -1;
  isalias = false;
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    const TZetField& field = *m_items[i];
    if (LowerCaseUtf8(field.Name()) == key) {
      index = static_cast<std::int32_t>(i);
      return true;
    }
    if (LowerCaseUtf8(field.alias()) == key) {
      index = static_cast<std::int32_t>(i);
      isalias = true;
      return true;
    }
  }
  return false;
}

// No field in a set has a negative id, so -1 can only mean not found.
std::int16_t TZetFieldSet::FieldId(std::string_view name) const {
  std::int32_t index = -1;
  bool isalias = false;
  if (!FindName(name, index, isalias)) return -1;
  return m_items[static_cast<std::size_t>(index)]->Id();
}

TZetField* TZetFieldSet::GetField(std::int16_t id) const {
  std::int32_t index = 0;
  if (!find(id, index)) return nullptr;
  return m_items[static_cast<std::size_t>(index)].get();
}

TZetField& TZetFieldSet::Item(std::int32_t index) const {
  CheckPosition(index, m_items.size(), false);
  return *m_items[static_cast<std::size_t>(index)];
}

// Works on the list alone, as Insert, Delete and Exchange do: none of them sorts or lays out
// again. The replaced field is destroyed, and pointers to it end with it.
void TZetFieldSet::SetItem(std::int32_t index, std::unique_ptr<TZetField> field) {
  CheckPosition(index, m_items.size(), false);
  CheckNewItem(field.get());
  m_items[static_cast<std::size_t>(index)] = std::move(field);
}

void TZetFieldSet::Insert(std::int32_t index, std::unique_ptr<TZetField> field) {
  CheckPosition(index, m_items.size(), true);
  CheckNewItem(field.get());
  m_items.insert(m_items.begin() + index, std::move(field));
}

void TZetFieldSet::Delete(std::int32_t index) {
  CheckPosition(index, m_items.size(), false);
  m_items.erase(m_items.begin() + index);
}

// Both positions are checked before anything moves. Only the owning pointers swap, so a pointer
// from GetField still leads to the same field.
void TZetFieldSet::Exchange(std::int32_t index1, std::int32_t index2) {
  CheckPosition(index1, m_items.size(), false);
  CheckPosition(index2, m_items.size(), false);
  std::swap(m_items[static_cast<std::size_t>(index1)], m_items[static_cast<std::size_t>(index2)]);
}

std::string TZetFieldSet::GetCommaList() const {
  std::string list = "V6";
  for (const auto& field : m_items) {
    list += ',';
    list += field->Name();
  }
  return list;
}

// Adds to the fields already present, and skips names the catalogue does not know. A leading V6,
// as GetCommaList writes it, marks the current form.
void TZetFieldSet::SetCommaList(std::string_view list) {
  if (GlobalFieldSet == nullptr) {
    throw std::logic_error("The flow field catalogue is not started, so no field list can be read");
  }
  const TZetFieldSet& catalogue = *GlobalFieldSet;
  bool firstToken = true;
  bool currentForm = false;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

    if (firstToken) {
      // The first token alone decides. A list starting with SourceIP yields SourceIPV4, whereas
      // V6,SourceIP yields SourceIP itself.
      currentForm = token == "V6";
      firstToken = false;
    }
    if (token == "V6") continue;

    std::int32_t index = -1;
    bool isalias = false;
    if (!catalogue.FindName(token, index, isalias)) continue;
    if (!currentForm) {
      // Lists written before the IPv6 fields existed name the IPv4 address fields by their old names.
      const std::string_view renamed = token == "SourceIP"        ? "SourceIPV4"
                                       : token == "DestinationIP" ? "DestinationIPV4"
                                                                  : std::string_view();
      if (!renamed.empty() && !catalogue.FindName(renamed, index, isalias)) continue;
    }
    // Copied, since the catalogue keeps its own field. Each add sorts, so the list's order is
    // lost, and if one throws, the fields before it stay in.
    add(std::make_unique<TZetField>(catalogue.Item(index)));
  }
}

// Counts unsaved fields as well, so a new buffer can be longer than its stored values need.
std::uint32_t TZetFieldSet::Size() const noexcept {
  std::uint32_t size = 0;
  for (const auto& field : m_items) size += ZetFieldKindWidth(field->Kind());
  return size;
}

TZetFlowBuffer TZetFieldSet::NewFlow() const { return TZetFlowBuffer(Size()); }

// The first eight bytes are not looked at. A shorter buffer gives false, and one of exactly eight
// bytes gives true because nothing is left to test.
bool TZetFieldSet::IsZero(const TZetFlowBuffer& flow) noexcept {
  if (flow.size() < 8) return false;
  return std::all_of(flow.data() + 8, flow.data() + flow.size(),
                     [](std::byte b) { return b == std::byte{0}; });
}

void TZetFieldSet::SaveAll() {
  // Tested as if all were saved before any flag is set, so a refusal changes nothing.
  CheckLayoutFits(nullptr, true);
  for (auto& field : m_items) field->SetSave(true);
  SortById();
  UpdateInfo();
}

// Tests the range of the table, not whether a field has the id: an unused id below the highest
// passes.
void TZetFieldSet::CheckId(std::int16_t id, const TZetFlowBuffer& /*flow*/) const {
  if (id < 0 || static_cast<std::size_t>(id) >= FInfo.size()) {
    throw std::runtime_error(
        Translations().Lookup("ktx.flow.checkid", "Field ID does not exist in set.").Text());
  }
}

const TZetFieldInfo& TZetFieldSet::Entry(std::int16_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= FInfo.size()) [[unlikely]] {
    throw std::out_of_range("Flow field id " + std::to_string(id) +
                            " is outside the set's layout, which holds " + std::to_string(FInfo.size()) +
                            " ids");
  }
  return FInfo[static_cast<std::size_t>(id)];
}

std::size_t TZetFieldSet::SlotOffset(const TZetFlowBuffer& flow, std::int16_t id, std::size_t width) const {
  return SlotOffset(flow, id, Entry(id), width);
}

// The width comes from the calling method, not from the field's kind, so callers must pick the
// method that suits the field. An eight-byte value at offset 6 needs a buffer of at least 14
// bytes.
std::size_t TZetFieldSet::SlotOffset(const TZetFlowBuffer& flow, std::int16_t id, const TZetFieldInfo& entry,
                                     std::size_t width) {
  const std::size_t offset = entry.Offset;
  if (offset + width > flow.size()) [[unlikely]] {
    throw std::out_of_range("Flow field id " + std::to_string(id) + " has no " + std::to_string(width) +
                            "-byte value at offset " + std::to_string(offset) + " inside the " +
                            std::to_string(flow.size()) +
                            "-byte flow buffer; the buffer was not made for this set's layout");
  }
  return offset;
}

namespace {

// Packed offsets may be unaligned for T, so the bytes are copied instead of read through a cast
// pointer.
template <typename T>
T Load(const TZetFlowBuffer& flow, std::size_t offset) {
  T value;
  std::memcpy(&value, flow.data() + offset, sizeof value);
  return value;
}

template <typename T>
void Store(TZetFlowBuffer& flow, std::size_t offset, const T& value) {
  std::memcpy(flow.data() + offset, &value, sizeof value);
}

}  // namespace

std::uint16_t TZetFieldSet::ReadWord(const TZetFlowBuffer& flow, std::int16_t id) const {
  return Load<std::uint16_t>(flow, SlotOffset(flow, id, 2));
}

void TZetFieldSet::WriteWord(TZetFlowBuffer& flow, std::int16_t id, std::uint16_t value) const {
  Store(flow, SlotOffset(flow, id, 2), value);
}

std::uint32_t TZetFieldSet::ReadCardinal(const TZetFlowBuffer& flow, std::int16_t id) const {
  return Load<std::uint32_t>(flow, SlotOffset(flow, id, 4));
}

void TZetFieldSet::WriteCardinal(TZetFlowBuffer& flow, std::int16_t id, std::uint32_t value) const {
  Store(flow, SlotOffset(flow, id, 4), value);
}

std::int64_t TZetFieldSet::ReadInt64(const TZetFlowBuffer& flow, std::int16_t id) const {
  return Load<std::int64_t>(flow, SlotOffset(flow, id, 8));
}

void TZetFieldSet::WriteInt64(TZetFlowBuffer& flow, std::int16_t id, std::int64_t value) const {
  Store(flow, SlotOffset(flow, id, 8), value);
}

// One offset serves both the read and the write. A negative value subtracts: adding -3 to 10 wraps
// around to 7.
void TZetFieldSet::AddInt64(TZetFlowBuffer& flow, std::int16_t id, std::int64_t value) const {
  const std::size_t offset = SlotOffset(flow, id, 8);
  // Unsigned arithmetic wraps modulo 2^64 where signed overflow would be undefined.
  const auto sum = Load<std::uint64_t>(flow, offset) + static_cast<std::uint64_t>(value);
  Store(flow, offset, sum);
}

// The bounds check covers eight bytes while Load copies sizeof(TDateTime), so that type must not
// be larger.
TDateTime TZetFieldSet::ReadDate(const TZetFlowBuffer& flow, std::int16_t id) const {
  return Load<TDateTime>(flow, SlotOffset(flow, id, 8));
}

void TZetFieldSet::WriteDate(TZetFlowBuffer& flow, std::int16_t id, TDateTime value) const {
  Store(flow, SlotOffset(flow, id, 8), value);
}

TNoxIP TZetFieldSet::ReadIp(const TZetFlowBuffer& flow, std::int16_t id) const {
  // Looked up once, for the kind and for the offset. A four-byte IPv4 value is widened, so callers
  // get a TNoxIP from both kinds of field.
  const TZetFieldInfo& entry = Entry(id);
  if (entry.Kind == zftIpV4)
    return MakeNoxIPv4(Load<TIPv4>(flow, SlotOffset(flow, id, entry, sizeof(TIPv4))));
  return Load<TNoxIP>(flow, SlotOffset(flow, id, entry, sizeof(TNoxIP)));
}

void TZetFieldSet::WriteIp(TZetFlowBuffer& flow, std::int16_t id, const TNoxIP& value) const {
  const TZetFieldInfo& entry = Entry(id);
  if (entry.Kind == zftIpV4) {
    // Refused before the buffer is touched, as four bytes cannot hold the address.
    if (value.isv6 != 0) {
      throw std::invalid_argument("Flow field id " + std::to_string(id) +
                                  " holds IPv4 addresses only; the IPv6 address " + IPToStr(value) +
                                  " cannot be stored in it");
    }
    Store(flow, SlotOffset(flow, id, entry, sizeof(TIPv4)), value.v4);
    return;
  }
  // An IPv4 value is stored with the bytes behind v4 zero, whatever the caller left there.
  Store(flow, SlotOffset(flow, id, entry, sizeof(TNoxIP)), value.isv6 == 0 ? MakeNoxIPv4(value.v4) : value);
}

TNoxMac TZetFieldSet::ReadMac(const TZetFlowBuffer& flow, std::int16_t id) const {
  return Load<TNoxMac>(flow, SlotOffset(flow, id, sizeof(TNoxMac)));
}

void TZetFieldSet::WriteMac(TZetFlowBuffer& flow, std::int16_t id, const TNoxMac& value) const {
  Store(flow, SlotOffset(flow, id, sizeof(TNoxMac)), value);
}

// The catalogue is assigned only after makeCatalogue returns, so a failure leaves the previous one
// in place and is thrown on with a prefix.
void detail::ZetFlowStartupWith(std::unique_ptr<TZetFieldSet> (*makeCatalogue)()) {
  try {
    GlobalFieldSet = makeCatalogue();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Init ZetFLow: ") + e.what());
  }
}

void ZetFlowStartup() {
  detail::ZetFlowStartupWith([] { return std::make_unique<TZetFieldSet>(); });
}

// Sets filled earlier hold their own copies and stay usable, but SetCommaList throws until the
// next startup.
void ZetFlowShutdown() { GlobalFieldSet.reset(); }

}  // namespace dravik
