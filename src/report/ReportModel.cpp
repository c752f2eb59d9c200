/*
 * Turns the raw figures of a check into what a report says: described findings, health lines and a
 * verdict. TReportModel::SetResults copies the collectors' figures and passes each entry through
 * DescribeFinding, which classifies it with RuleOf, UnitOf and KindOf and words it;
 * DeriveFromFigures then estimates losses, sorts the findings, and calls HealthLines and
 * JudgeVerdict. A merge of reports calls DeriveFromFigures directly on its sums, so everything
 * judged must follow from figures kept in the model. The remaining functions give the fixed names,
 * exit codes and port texts that go with these results.
 */
#include "report/ReportModel.h"

#include <algorithm>
#include <cstdio>

#include "nettypes/FieldResolver.h"

namespace dravik {

namespace {

/// The relay's repair, for exporters whose setting cannot be changed.
std::string RelayRemedy(const std::string& options, const char* what) {
  // The text opens with "; " because callers append it to an advice sentence that has no full
  // stop.
  return "; where nothing can be changed on the exporter, dravik-cli relay " + options + " " + what;
}

// digits is a minimum width, filled with zeros: Hex(0x800, 4) gives "0x0800". The buffer holds
// "0x", up to 13 digits and the terminating null; the callers ask for 4 or 8.
std::string Hex(std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

/// " (name)" from a resolver, or empty when the resolver is missing or knows no name.
std::string ResolvedName(const std::unique_ptr<TFieldResolver>& resolver, std::uint32_t number) {
  // Numbers above 0xFFFF are not looked up at all. The result starts with a space so that it can
  // be appended directly to a number, and nothing is appended when no name is known.
  if (!resolver || number > 0xFFFF) return {};
  const std::string name = resolver->GetItem(static_cast<std::int32_t>(number));
  return name.empty() ? std::string() : " (" + EscapeNetworkText(name, 100) + ")";
}

// One row of the tables below, which Lookup scans from the front, so their rows need no particular
// order.
struct FormatName {
  std::uint32_t format;
  const char* name;
};

// Sample formats and flow record formats of enterprise 0, as the sFlow version 5 standard and its
// published extensions number them.
constexpr FormatName kSampleFormats[] = {
    {1, "flow sample"},          {2, "counter sample"},
    {3, "expanded flow sample"}, {4, "expanded counter sample"},
    {5, "discarded packet"},
};
// Sample and record formats are numbered separately: format 1 is a flow sample in the table above
// but a raw packet header here, so a caller must pass the table that belongs to its word.
constexpr FormatName kFlowRecordFormats[] = {
    {1, "raw packet header"},
    {2, "Ethernet frame data"},
    {3, "IPv4 data"},
    {4, "IPv6 data"},
    {1001, "extended switch"},
    {1002, "extended router"},
    {1003, "extended gateway"},
    {1004, "extended user"},
    {1005, "extended URL"},
    {1006, "extended MPLS"},
    {1007, "extended NAT"},
    {1008, "extended MPLS tunnel"},
    {1009, "extended MPLS VC"},
    {1010, "extended MPLS FEC"},
    {1011, "extended MPLS LVP FEC"},
    {1012, "extended VLAN tunnel"},
    {1013, "extended 802.11 payload"},
    {1014, "extended 802.11 rx"},
    {1015, "extended 802.11 tx"},
    {1016, "extended 802.11 aggregation"},
    {1017, "extended OpenFlow v1"},
    {1018, "extended Fibre Channel"},
    {1019, "extended queue length"},
    {1020, "extended NAT port"},
    {1021, "extended L2 tunnel egress"},
    {1022, "extended L2 tunnel ingress"},
    {1023, "extended IPv4 tunnel egress"},
    {1024, "extended IPv4 tunnel ingress"},
    {1025, "extended IPv6 tunnel egress"},
    {1026, "extended IPv6 tunnel ingress"},
    {1027, "extended decapsulate egress"},
    {1028, "extended decapsulate ingress"},
    {1029, "extended VNI egress"},
    {1030, "extended VNI ingress"},
    {1031, "InfiniBand LRH"},
    {1032, "InfiniBand GRH"},
    {1033, "InfiniBand BTH"},
    {1034, "extended VLAN in"},
    {1035, "extended VLAN out"},
    {1036, "extended egress queue"},
    {1037, "extended ACL"},
    {1038, "extended function"},
    {1039, "extended transit delay"},
    {1040, "extended queue depth"},
    {2000, "transaction"},
    {2001, "extended NFS storage transaction"},
    {2002, "extended SCSI storage transaction"},
    {2003, "extended HTTP transaction"},
    {2100, "extended socket IPv4"},
    {2101, "extended socket IPv6"},
    {2102, "extended proxy socket IPv4"},
    {2103, "extended proxy socket IPv6"},
    {2206, "HTTP request"},
    {2207, "extended proxy request"},
};
// Header protocols of the raw packet header record.
constexpr FormatName kHeaderProtocols[] = {
    {1, "Ethernet"}, {2, "token bus"}, {3, "token ring"}, {4, "FDDI"}, {5, "frame relay"},
    {6, "X.25"},     {7, "PPP"},       {8, "SMDS"},       {9, "AAL5"}, {10, "AAL5 IP"},
    {11, "IPv4"},    {12, "IPv6"},     {13, "MPLS"},      {14, "POS"}, {15, "802.11 MAC"},
};

// Returns nullptr for a number the table lacks; callers must test for it before building a string.
template <std::size_t N>
const char* Lookup(const FormatName (&table)[N], std::uint32_t format) {
  for (const FormatName& f : table)
    if (f.format == format) return f.name;
  return nullptr;
}

/// "extended switch (enterprise 0, format 1001)" or "enterprise 4413 format 5".
template <std::size_t N>
std::string FormatWordName(const FormatName (&table)[N], std::uint32_t word) {
  // The upper 20 bits of a format word are the enterprise and the lower 12 the format. The word
  // 1001 is enterprise 0, format 1001, while 18075653 is 4413 * 4096 + 5 and so enterprise 4413,
  // format 5.
  const std::uint32_t enterprise = word >> 12, format = word & 0xFFF;
  const std::string numbers =
      "enterprise " + std::to_string(enterprise) + ", format " + std::to_string(format);
  // Other enterprises number their formats themselves, so the table applies to enterprise 0 alone;
  // elsewhere just the numbers are given.
  const char* name = enterprise == 0 ? Lookup(table, format) : nullptr;
  return name ? std::string(name) + " (" + numbers + ")" : numbers;
}

std::string SourceIdTypeName(std::uint64_t type) {
  switch (type) {
    case 0:
      return "ifIndex";
    case 1:
      return "VLAN data source";
    case 2:
      return "physical entity";
    default:
      return "unknown type";
  }
}

// Names a datagram by its first 32-bit word. sFlow stores its version in the whole word, NetFlow
// and IPFIX in the upper 16 bits: 0x00090014 has 9 in the upper half and becomes "NetFlow v9",
// whereas a plain 4 has 0 there and becomes "sFlow version 4".
std::string VersionName(std::uint64_t key) {
  const auto high = static_cast<std::uint32_t>(key >> 16);
  switch (high) {
    case 0:
      if (key == 2 || key == 4) return "sFlow version " + std::to_string(key);
      return "version " + std::to_string(key);
    case 1:
    case 5:
    case 7:
    case 8:
    case 9:
      return "NetFlow v" + std::to_string(high);
    case 10:
      return "IPFIX";
    default:
      return "version word " + Hex(static_cast<std::uint32_t>(key), 8);
  }
}

// The step arrives as the number stored in a finding's key. A number that matches no enumerator
// falls out of the switch and is called "a field".
std::string StepName(std::uint64_t step) {
  switch (static_cast<TDecodeStep>(step)) {
    case TDecodeStep::Version:
      return "the datagram version";
    case TDecodeStep::AgentAddressType:
      return "the agent address type";
    case TDecodeStep::SampleCount:
      return "the sample count";
    case TDecodeStep::SampleFormat:
      return "a sample format";
    case TDecodeStep::SourceId:
      return "a source id";
    case TDecodeStep::SourceIdIndex:
      return "a source id index";
    case TDecodeStep::SequenceNumber:
      return "a sample sequence number";
    case TDecodeStep::SamplePool:
      return "a sample pool";
    case TDecodeStep::SampleLength:
      return "a sample length";
    case TDecodeStep::RecordCount:
      return "a flow record count";
    case TDecodeStep::RecordFormat:
      return "a flow record format";
    case TDecodeStep::RecordLength:
      return "a flow record length";
    case TDecodeStep::EthernetType:
      return "the Ethernet type of a sampled header";
    case TDecodeStep::IpProtocol:
      return "the IP protocol of a sampled header";
    case TDecodeStep::FlowFields:
      return "the addresses, ports or length of a sampled header";
  }
  return "a field";
}

void DescribeVersion(TFinding& f, std::uint64_t key) {
  const std::string name = VersionName(key);
  f.Value = name;
  // The branches go by the wording of VersionName, so changing a name there can change which
  // meaning and advice a datagram gets. rfind with position 0 tests for a prefix.
  if (name.rfind("NetFlow", 0) == 0 || name == "IPFIX") {
    f.Value += " header";
    f.Meaning = "this is " + name + ", not sFlow: the exporter is configured for " +
                (name == "IPFIX" ? std::string("IPFIX") : std::string("NetFlow")) +
                "; Veltrix's sFlow support reads none of these datagrams";
    f.Advice = "configure the exporter to send sFlow version 5 to this port, or send its " + name +
               " export to a NetFlow/IPFIX collector instead";
  } else if (name.rfind("sFlow", 0) == 0) {
    f.Meaning = "an older sFlow version; Veltrix reads only sFlow version 5 datagrams";
    f.Advice = "set the sFlow agent to send version 5 datagrams";
  } else {
    f.Meaning = "not an sFlow version 5 datagram; Veltrix drops it";
    f.Advice = "make sure only the sFlow agent sends to this port, and that it sends sFlow version 5";
  }
}

void DescribeEtherType(TFinding& f, std::uint64_t key) {
  // The low 16 bits hold the Ethernet type. kTagAroundNotShown may be added on top to mark a
  // second tag whose inner traffic is not IPv4 TCP or UDP.
  const std::uint64_t type = key & 0xFFFF;
  f.Value = "Ethernet type " + Hex(static_cast<std::uint32_t>(type), 4) +
            ResolvedName(EtherTypeResolver, static_cast<std::uint32_t>(type));
  // This case has to return before the switch, which would see the same tag type and advise
  // removing the outer tag, although no flow would come of it. KindOf compares the whole key, so a
  // marked one counts as traffic not shown, not as a loss.
  if (key == type + kTagAroundNotShown) {
    f.Value += ", a second VLAN tag (QinQ) around traffic Veltrix does not show";
    f.Meaning =
        "the sampled frames carry two VLAN tags (QinQ); Veltrix skips only one tag, but behind the tags "
        "is no IPv4 TCP or UDP packet (IPv6, ARP, ICMP, ...), which Veltrix would not show anyway";
    f.Advice = "nothing to change on the exporter for these frames: this traffic is not IPv4 TCP or UDP";
    return;
  }
  f.Meaning =
      "Veltrix reads only IPv4 packets (Ethernet type 0x0800, behind at most one VLAN tag); "
      "these sampled packets give no flow";
  switch (type) {
    // Veltrix has already skipped one tag when it reads this type, so a tag type found here is the
    // second one.
    case 0x8100:
    case 0x88A8:
    case 0x9100:
      f.Value += ", a second VLAN tag (QinQ)";
      f.Meaning =
          "the sampled frames carry two VLAN tags (QinQ); Veltrix skips only one tag, so it does "
          "not find the IPv4 header";
      f.Advice =
          "sample where frames carry at most one VLAN tag (e.g. on the customer-facing ports), or "
          "have the agent report the inner frame" +
          RelayRemedy("--fix strip-outer-tag", "removes the outer tag from the sampled frames");
      break;
    case 0x86DD:
      f.Advice = "nothing to change on the exporter: Veltrix does not show IPv6 traffic";
      break;
    case 0x8847:
    case 0x8848:
      f.Advice =
          "sample on ports where the traffic is not MPLS-labelled, so the IPv4 header follows the "
          "Ethernet header";
      break;
    default:
      f.Advice = "nothing to change on the exporter: this traffic is not IPv4";
      break;
  }
}

void DescribeProtocol(TFinding& f, std::uint64_t protocol) {
  f.Value = "IP protocol " + std::to_string(protocol) +
            ResolvedName(ProtocolResolver, static_cast<std::uint32_t>(protocol));
  f.Meaning = "Veltrix shows only TCP and UDP packets; these IPv4 packets give no flow";
  // These protocols carry other packets inside, tunnelled or in IPsec, so TCP or UDP flows may
  // exist further in; for the rest no change of the sampling point would help.
  if (protocol == 4 || protocol == 41 || protocol == 47 || protocol == 50 || protocol == 51)
    f.Advice =
        "tunnelled or encrypted traffic: sampling where it is not encapsulated would let Veltrix see "
        "the TCP and UDP flows inside";
  else
    f.Advice = "nothing to change on the exporter: this traffic is not TCP or UDP";
}

}  // namespace

// Gives the rule, 1 to 8, that a cause belongs to. Undecodable datagrams fail before any rule
// applies and get 0, which RuleName words as "not decodable" and JudgeVerdict leaves out when it
// names a rule.
int RuleOf(TFindingCause cause) {
  switch (cause) {
    case TFindingCause::NotSFlowVersion5:
      return 1;
    case TFindingCause::OtherSender:
      return 2;
    case TFindingCause::AgentIPv6:
    case TFindingCause::AgentUnknownType:
      return 3;
    case TFindingCause::CounterSample:
    case TFindingCause::OtherSampleFormat:
      return 4;
    case TFindingCause::SourceIdType:
    case TFindingCause::SourceIdAboveSlots:
    case TFindingCause::ExpandedIndexBeyondSlots:
    case TFindingCause::SequenceZero:
    case TFindingCause::SequenceRepeated:
    case TFindingCause::SequenceWentBack:
      return 5;
    case TFindingCause::RecordBesideRawHeader:
    case TFindingCause::RecordWithoutRawHeader:
      return 6;
    case TFindingCause::EtherType:
    case TFindingCause::HeaderProtocol:
      return 7;
    case TFindingCause::IpProtocol:
      return 8;
    case TFindingCause::Undecodable:
      return 0;
  }
  return 0;
}

// The unit follows from the rule: 4 and 5 count samples, 6 to 8 flow records. Rules 1 to 3 and the
// rule 0 of undecodable datagrams count whole datagrams.
TItemUnit UnitOf(TFindingCause cause) {
  const int rule = RuleOf(cause);
  if (rule == 4 || rule == 5) return TItemUnit::Samples;
  if (rule >= 6) return TItemUnit::FlowRecords;
  return TItemUnit::Datagrams;
}

// Goes by the cause alone and therefore answers true for Ethernet types and IP protocols that
// Veltrix would not show anyway. The CostsFlows field of a finding is narrower: DescribeFinding
// sets it from KindOf, which also looks at the key.
bool CostsFlows(TFindingCause cause) {
  return cause != TFindingCause::CounterSample && cause != TFindingCause::RecordBesideRawHeader;
}

// The key matters for Ethernet types and header protocols only. Causes not named here fall to
// Loss, so a new cause counts against the exporter until it gets a case of its own.
TFindingKind KindOf(TFindingCause cause, std::uint64_t key) {
  switch (cause) {
    case TFindingCause::CounterSample:
    case TFindingCause::RecordBesideRawHeader:
      return TFindingKind::Harmless;
    case TFindingCause::EtherType:
      // A second VLAN tag hides IPv4 traffic Veltrix would show (unless what it hides is other
      // traffic); any other type is not IPv4.
      return key == 0x8100 || key == 0x88A8 || key == 0x9100 ? TFindingKind::Loss : TFindingKind::NotShown;
    case TFindingCause::IpProtocol:
      return TFindingKind::NotShown;
    case TFindingCause::HeaderProtocol:
      // Any other header protocol is a loss, even 11 (IPv4): the packet might have been shown had
      // it been sampled as an Ethernet frame.
      return key == 12 || key == 13 ? TFindingKind::NotShown : TFindingKind::Loss;  // IPv6, MPLS
    default:
      return TFindingKind::Loss;
  }
}

namespace {

/// What each kind of finding is called: in the report's sentences, as a short name, and as an id.
struct TFindingKindWords {
  const char* text;
  const char* name;
  const char* id;
};

// The word sets are static, so the reference and the strings in it stay valid after the call.
// Harmless leaves the switch for the last return, which also serves a value outside the
// enumeration.
const TFindingKindWords& WordsOf(TFindingKind kind) {
  static constexpr TFindingKindWords kLoss{"costs flows", "loss", "loss"};
  static constexpr TFindingKindWords kNotShown{
      "traffic Veltrix does not show (not counted against the exporter)", "not shown", "not_shown"};
  static constexpr TFindingKindWords kHarmless{"harmless (costs no flows)", "harmless", "harmless"};
  switch (kind) {
    case TFindingKind::Loss:
      return kLoss;
    case TFindingKind::NotShown:
      return kNotShown;
    case TFindingKind::Harmless:
      break;
  }
  return kHarmless;
}

}  // namespace

const char* FindingKindText(TFindingKind kind) { return WordsOf(kind).text; }
const char* FindingKindName(TFindingKind kind) { return WordsOf(kind).name; }
const char* FindingKindId(TFindingKind kind) { return WordsOf(kind).id; }

// Gives 0 for a good result, 1 for losses and 2 when the input allows no full judgement. strict
// affects one level only: compatible for flows then gives 1 instead of 0.
int ExitStatusOf(TVerdictLevel level, bool strict) {
  switch (level) {
    case TVerdictLevel::Compatible:
      return 0;
    case TVerdictLevel::CompatibleForFlows:
      return strict ? 1 : 0;
    case TVerdictLevel::UsableWithLosses:
    case TVerdictLevel::NotUsable:
      return 1;
    case TVerdictLevel::NoData:
    case TVerdictLevel::Incomplete:
      return 2;
  }
  return 2;
}

const char* VerdictLevelId(TVerdictLevel level) {
  switch (level) {
    case TVerdictLevel::Compatible:
      return "compatible";
    case TVerdictLevel::CompatibleForFlows:
      return "compatible_for_flows";
    case TVerdictLevel::UsableWithLosses:
      return "usable_with_losses";
    case TVerdictLevel::NotUsable:
      return "not_usable";
    case TVerdictLevel::NoData:
      return "no_data";
    case TVerdictLevel::Incomplete:
      return "incomplete";
  }
  return "no_data";
}

// Derives the readable name from the id, so "usable_with_losses" reads "usable with losses" and a
// changed id changes the displayed text as well.
std::string VerdictLevelName(TVerdictLevel level) {
  std::string name = VerdictLevelId(level);
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

// These are the two levels for which ExitStatusOf gives 0 when strict is off.
bool IsGoodLevel(TVerdictLevel level) {
  return level == TVerdictLevel::Compatible || level == TVerdictLevel::CompatibleForFlows;
}

// Only a count of 1 takes the singular; 0 gives "datagrams".
std::string UnitName(TItemUnit unit, std::uint64_t count) {
  const bool one = count == 1;
  switch (unit) {
    case TItemUnit::Datagrams:
      return one ? "datagram" : "datagrams";
    case TItemUnit::Samples:
      return one ? "sample" : "samples";
    case TItemUnit::FlowRecords:
      return one ? "flow record" : "flow records";
  }
  return {};
}

std::string RuleName(int rule) {
  if (rule < 1 || rule > 8) return "not decodable";
  std::string caption = kRuleCaptions[rule - 1];
  // Drops everything up to and including the first space, that is the leading number. Without a
  // space, find returns npos, npos + 1 wraps to 0 and nothing is erased.
  caption.erase(0, caption.find(' ') + 1);
  if (!caption.empty() && caption.back() == ':') caption.pop_back();
  return caption;
}

// Classifies an entry first and then words it by cause. Entry and EstimatedFlowRecordsLost are not
// set here: the number comes from SetResults or a merge, the estimate from DeriveFromFigures,
// because both depend on more than one finding.
TFinding DescribeFinding(const TFindingEntry& e) {
  TFinding f;
  f.Cause = e.Cause;
  f.Key = e.Key;
  f.Text = e.Text;
  f.Rule = RuleOf(e.Cause);
  f.Unit = UnitOf(e.Cause);
  f.Kind = KindOf(e.Cause, e.Key);
  f.CostsFlows = f.Kind == TFindingKind::Loss;  // IPv6 traffic costs no flows
  f.Count = e.Count;
  f.OtherValues = e.OtherValues;
  f.FirstSeen = e.FirstSeen;
  f.FirstSender = e.FirstSender;
  f.FirstPacket = e.FirstPacket;
  const std::uint64_t k = e.Key;
  // Despite its name this is the key in decimal, which is an ifIndex for some causes and a type or
  // protocol number for others.
  const std::string index = std::to_string(k);
  switch (e.Cause) {
    case TFindingCause::NotSFlowVersion5:
      DescribeVersion(f, k);
      break;
    case TFindingCause::OtherSender:
      f.Value = "sender " + e.Text;
      f.Meaning =
          "datagrams from a further source address: Veltrix 8 drops them; Veltrix 9 accepts several "
          "source addresses, but a check is only meaningful for one exporter at a time";
      f.Advice =
          "let one exporter (one source address) send to this collector while checking, or check "
          "each exporter on its own";
      break;
    case TFindingCause::AgentIPv6:
      f.Value = "IPv6 agent address " + e.Text;
      f.Meaning =
          "Veltrix supports only sFlow datagrams with an IPv4 agent address; every datagram of this "
          "agent is dropped";
      f.Advice =
          "configure the agent address of the sFlow agent as an IPv4 address" +
          RelayRemedy("--agent-map " + e.Text + "=IPV4", "sends the agent as an IPv4 address you choose");
      break;
    case TFindingCause::AgentUnknownType:
      f.Value = "agent address type " + index + " (neither IPv4 nor IPv6)";
      f.Meaning = "the datagram header is malformed or not sFlow; Veltrix drops the datagram";
      f.Advice = "configure the agent address of the sFlow agent as an IPv4 address";
      break;
    case TFindingCause::CounterSample:
      // The key of the format causes is the whole format word, enterprise included, which
      // FormatWordName takes apart.
      f.Value = FormatWordName(kSampleFormats, static_cast<std::uint32_t>(k));
      f.Meaning =
          "interface counters, which most agents send beside their flow samples; Veltrix does not "
          "read them, and they cost no flows";
      f.Advice = "nothing needs to change; rule 4 passes only without counter export";
      break;
    case TFindingCause::OtherSampleFormat:
      f.Value = FormatWordName(kSampleFormats, static_cast<std::uint32_t>(k));
      f.Meaning = "a sample format Veltrix does not read; whatever it carries gives no flow";
      f.Advice = "export packet samples as flow samples (format 1) or expanded flow samples (format 3)";
      break;
    case TFindingCause::SourceIdType:
      f.Value = "source id type " + index + " (" + SourceIdTypeName(k) + ")";
      f.Meaning =
          "Veltrix computes only samples whose source id is an ifIndex (type 0); these samples and "
          "their flows are dropped";
      f.Advice =
          "configure packet sampling on interfaces (ifIndex data sources) instead of on VLANs or "
          "physical entities";
      // The relay remedy is offered for the two known types that are not ifIndex; an unknown type
      // gets the general advice alone.
      if (k == 1 || k == 2)
        f.Advice += RelayRemedy("--fix source-as-ifindex", "sends these sources as ifIndex sources");
      break;
    case TFindingCause::SourceIdAboveSlots:
      f.Value = "ifIndex " + index + ", above 65535";
      f.Meaning = "in flow samples Veltrix accepts source ids up to 0xFFFF only; these samples are dropped";
      f.Advice =
          "sample on interfaces with an ifIndex below 65536, or let the agent send expanded flow "
          "samples (format 3), which carry the whole index";
      break;
    case TFindingCause::ExpandedIndexBeyondSlots:
      f.Value = "ifIndex " + index + ", beyond the 65536 sources tracked";
      f.Meaning = "Veltrix keeps sequence state for 65536 sources; samples of further sources are dropped";
      f.Advice = "sample on fewer interfaces per agent";
      break;
    case TFindingCause::SequenceZero:
      f.Value = "ifIndex " + index + ": first sample numbered 0";
      f.Meaning =
          "a sample counts only when its sequence number is above the last one, which starts at 0, so "
          "a first sample numbered 0 is dropped (that one only)";
      f.Advice =
          "nothing needs to change when it happens once per source; agents that number samples from 1 "
          "avoid it";
      break;
    case TFindingCause::SequenceRepeated:
      f.Value = "ifIndex " + index + ": sequence number repeated";
      f.Meaning =
          "a sample with the same sequence number as the last one is dropped: the datagram was "
          "duplicated on the way or sent twice";
      f.Advice =
          "make sure the agent sends each datagram to this collector once (no second collector entry "
          "with the same address, no mirroring or relay that doubles datagrams)";
      break;
    case TFindingCause::SequenceWentBack:
      f.Value = "ifIndex " + index + ": sequence number went back";
      f.Meaning =
          "samples are dropped until the sequence number rises above the last one seen: the agent "
          "restarted or reset its counters, datagrams arrived out of order, or two agents use the "
          "same source";
      f.Advice =
          "avoid restarting the sFlow agent or resetting its sampling while Veltrix collects, and make "
          "sure each source id belongs to one agent";
      break;
    // The same record format can appear under this cause and the next. What differs is whether its
    // sample also holds a raw packet header, and this decides between harmless and loss.
    case TFindingCause::RecordBesideRawHeader:
      f.Value =
          FormatWordName(kFlowRecordFormats, static_cast<std::uint32_t>(k)) + ", beside a raw packet header";
      f.Meaning =
          "Veltrix reads only the raw packet header record; this record sits beside one in the same "
          "sample, so it costs no flows";
      f.Advice = "nothing needs to change";
      break;
    case TFindingCause::RecordWithoutRawHeader:
      f.Value = FormatWordName(kFlowRecordFormats, static_cast<std::uint32_t>(k)) +
                ", in samples without a raw packet header";
      f.Meaning =
          "Veltrix builds flows only from raw packet header records; samples that carry only such "
          "records give no flow";
      f.Advice =
          "configure the agent to export the sampled packet header (the raw packet header record, "
          "format 1) with every flow sample";
      break;
    case TFindingCause::EtherType:
      DescribeEtherType(f, k);
      break;
    // The braces give name its own scope; without them the case labels below would jump past its
    // initialization, which C++ does not allow.
    case TFindingCause::HeaderProtocol: {
      const char* name = Lookup(kHeaderProtocols, static_cast<std::uint32_t>(k));
      f.Value = "header protocol " + index + " (" + (name ? name : "unknown") + "), not Ethernet";
      f.Meaning =
          "the sampled header is not an Ethernet frame, but Veltrix reads it as one anyway, so it "
          "finds no Ethernet type IP in it";
      f.Advice = "configure the agent to export the sampled header as an Ethernet frame (header protocol 1)";
      break;
    }
    case TFindingCause::IpProtocol:
      DescribeProtocol(f, k);
      break;
    case TFindingCause::Undecodable:
      // For this cause the key is the decode step at which reading stopped.
      f.Value = "broke off in " + StepName(k);
      f.Meaning =
          "the datagram ends before a field that must be read (or a length points beyond its end); "
          "the whole datagram is discarded";
      f.Advice =
          "check the lengths the agent writes into samples and records, and that datagrams are not cut "
          "(IP fragments are not reassembled; a capture's snapshot length can cut them too)";
      break;
  }
  // Runs after the switch so that it replaces the text for one value: this entry gathers many, and
  // its key describes none of them. Meaning and advice keep the wording of the cause.
  if (e.OtherValues)
    f.Value =
        "other values (beyond the first " + std::to_string(TFindingsCollector::kMaxValuesPerCause) + ")";
  return f;
}

namespace {

std::string Packets(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " sampled packet" : " sampled packets");
}

/// The headline figure in sampled packets, e.g. "181 of 189 sampled packets Veltrix shows become
/// flows (95%); 8 lost through the exporter; 59 are traffic Veltrix does not show".
std::string PacketFigure(const TSampledPackets& p) {
  const std::uint64_t showable = p.Showable();
  std::string text;
  if (p.Sampled == 0) {
    text = "no sampled packet could be read";
  } else if (showable == 0) {
    text = "none of the " + Packets(p.Sampled) + " is traffic Veltrix shows (IPv4 TCP or UDP)";
  } else {
    // The cap keeps the first number from exceeding the second if more packets became flows than
    // are counted as showable.
    text = std::to_string(std::min(p.ToFlows, showable)) + " of " + std::to_string(showable) +
           " sampled packets Veltrix shows become flows (" + ShownPacketsPercent(p) + ")";
  }
  if (p.Lost()) text += "; " + std::to_string(p.Lost()) + " lost through the exporter";
  // Left out when nothing is showable, because the sentence above then already says that none of
  // the packets is traffic Veltrix shows.
  if (p.NotShown && showable)
    text += "; " + std::to_string(p.NotShown) + (p.NotShown == 1 ? " is" : " are") +
            " traffic Veltrix does not show";
  return text;
}

}  // namespace

std::string ShownPacketsPercent(const TSampledPackets& p) {
  // A percentage of 0 beside flows that did get through would read as a total loss: if 1 of 500
  // packets becomes a flow and the percentage comes out as 0, the text is "less than 1%".
  const std::uint64_t percent = p.ToFlowsPercent();
  return (percent == 0 && p.ShownToFlows() > 0 ? std::string("less than 1") : std::to_string(percent)) + "%";
}

// Tries the levels in a fixed order: no data, incomplete, compatible, compatible for flows, and
// last the two levels with losses. Each test relies on the earlier ones having failed. The
// findings must already be sorted by DeriveFromFigures, since the first costly one is named in the
// text.
TVerdict JudgeVerdict(const TReportModel& m) {
  const TRuleCounters& c = m.Counters;
  const TSampledPackets& p = m.Packets;
  TVerdict v;
  // The counters are signed but wrap modulo 2^32, so the cast restores values from 2^31 up to 2^32
  // - 1.
  v.FlowRecords = static_cast<std::uint32_t>(c.allflows);
  v.FlowsUsed = static_cast<std::uint32_t>(c.ok8);
  // failed means that something did not pass, harmless or not, while lost below means that flows
  // were lost. The difference between the two separates "compatible" from "compatible for flows".
  bool failed = m.Undecodable > 0;
  for (int rule = 1; rule <= 8; ++rule) failed = failed || c.Failed(rule) != 0;
  // What of the input was not checked: the rest of a damaged capture, datagrams its snapshot length
  // cut, datagrams a live run lost in a full buffer before checking them.
  const std::uint64_t lostBefore = m.Source.LostBeforeChecking;
  const bool unread = m.Source.UnreadFrom != 0 || m.Source.CutShort != 0 || lostBefore != 0;
  std::string unreadText;
  if (m.Source.UnreadFrom != 0)
    unreadText = "the capture could not be read from packet " + std::to_string(m.Source.UnreadFrom) + " on";
  if (m.Source.CutShort != 0)
    unreadText += (unreadText.empty() ? "" : "; ") + std::to_string(m.Source.CutShort) +
                  (m.Source.CutShort == 1 ? " packet was" : " packets were") +
                  " cut short by the capture's snapshot length and not checked (capture with tcpdump -s 0)";
  if (lostBefore != 0)
    unreadText += (unreadText.empty() ? "" : "; ") + std::to_string(lostBefore) +
                  (lostBefore == 1 ? " datagram" : " datagrams") +
                  " arrived but were lost in a full buffer before checking";
  const bool costly =
      std::any_of(m.Findings.begin(), m.Findings.end(), [](const TFinding& f) { return f.CostsFlows; });
  // A loss is a packet Veltrix would show that did not become a flow, or a finding that costs flows
  // before its packets were counted (a datagram from an extra sender is dropped whole).
  const bool lost = p.Lost() != 0 || costly || m.Undecodable > 0;
  // Datagrams without a flow sample (none at all, or counter samples only) give nothing to judge.
  if (m.Source.Datagrams == 0 || (p.Sampled == 0 && !costly)) {
    // Costly findings keep an input out of this branch: an exporter that sends only NetFlow has no
    // sampled packets either, but its datagrams failed rule 1, so it is judged not usable instead
    // of no data.
    v.Level = TVerdictLevel::NoData;
    v.Text = m.Source.Datagrams == 0 ? std::string("no data: no sFlow datagram was checked")
                                     : "no data: none of the " + std::to_string(m.Source.Datagrams) +
                                           (m.Source.Datagrams == 1 ? " datagram" : " datagrams") +
                                           " carried a flow sample, so no sampled packet could be judged";
  } else if (!lost && unread) {
    // Reached only without losses: unread input could still hold some, so no clean result is
    // given. Losses already found stand whatever the rest contains, and then the gap is merely
    // added to the text at the end.
    v.Level = TVerdictLevel::Incomplete;
    v.Text = "incomplete: " + unreadText + "; in the " + std::to_string(m.Source.Datagrams) +
             (m.Source.Datagrams == 1 ? " datagram" : " datagrams") +
             (m.Source.UnreadFrom != 0 ? " before it, " : " checked, ") + PacketFigure(p);
  } else if (!failed && !lost) {
    v.Level = TVerdictLevel::Compatible;
    v.Text = "compatible: every datagram, sample and flow record passed all eight rules; " + PacketFigure(p);
  } else if (!lost) {
    // Some rule failed but no flow was lost, as with counter samples, which fail rule 4 yet cost
    // nothing.
    v.Level = TVerdictLevel::CompatibleForFlows;
    v.Text = "compatible for flows: " + PacketFigure(p) +
             "; what failed is harmless or traffic Veltrix does not show, nothing to change on the exporter";
  } else {
    // Packets in a datagram that broke off are not counted: the figure says how many datagrams.
    const std::string undecodable =
        m.Undecodable == 0 ? std::string()
                           : "; " + std::to_string(m.Undecodable) +
                                 (m.Undecodable == 1 ? " datagram" : " datagrams") + " could not be decoded";
    // Losses of datagrams or samples whose packets are not among those counted lost (NetFlow, a
    // further sender, a sample format Veltrix does not read, a source that sends only traffic Veltrix
    // does not show): without them named, the figure would show no loss beside a verdict of one.
    std::string uncounted;
    // lost is true in this branch, so with no costly finding and no undecodable datagram it can
    // only come from p.Lost().
    if (!costly && m.Undecodable == 0) {
      // Lost packets no rule counts: a flow sample without any flow record passes every rule, yet
      // gives Veltrix nothing to build a flow from.
      uncounted =
          "; no rule counts them: they came in flow samples without a readable raw packet header record";
    } else if (p.Lost() == 0) {
      // Rule 0 is excluded because undecodable datagrams are reported by their own phrase, which
      // would otherwise name them twice.
      const auto ruleLoss = [](const TFinding& f) { return f.CostsFlows && f.Rule != 0; };
      const auto first = std::find_if(m.Findings.begin(), m.Findings.end(), ruleLoss);
      if (first != m.Findings.end()) {
        // The count starts at first and includes it: with three causes the text names the first
        // and adds "and 2 other causes".
        const auto causes = std::count_if(first, m.Findings.end(), ruleLoss);
        uncounted = "; lost through the exporter: " + std::to_string(first->Count) + " " +
                    UnitName(first->Unit, first->Count) + " (rule " + std::to_string(first->Rule) + ": " +
                    first->Value + ")";
        if (causes > 1)
          uncounted +=
              " and " + std::to_string(causes - 1) + (causes == 2 ? " other cause" : " other causes");
      }
    }
    // One packet that became a flow is enough for "usable"; how large the loss is shows in the
    // figure, not in the level.
    if (p.ToFlows > 0) {
      v.Level = TVerdictLevel::UsableWithLosses;
      v.Text = "usable, with losses: " + PacketFigure(p) + uncounted + undecodable;
    } else {
      v.Level = TVerdictLevel::NotUsable;
      v.Text = "not usable: " + PacketFigure(p) + uncounted + undecodable +
               "; Veltrix would show no traffic from this exporter";
    }
  }
  // The incomplete text already contains unreadText. The Incomplete flag is set for any level with
  // unread input, so it can be true beside a level such as "not usable".
  if (unread && v.Level != TVerdictLevel::Incomplete) v.Text += " (" + unreadText + ")";
  v.Incomplete = unread;
  v.LevelName = VerdictLevelName(v.Level);
  return v;
}

namespace {

std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Writes one line per agent, then the sampling rates, then the samples that agents report as
// dropped. The lines are built from the health figures alone, so they can be rebuilt after a
// merge.
std::vector<std::string> HealthLines(const TExporterHealthReport& h) {
  std::vector<std::string> lines;
  for (const TAgentHealth& a : h.Agents) {
    std::string line = "agent " + a.Agent + " sub-agent " + std::to_string(a.SubAgent) + ": " +
                       Count(a.Datagrams, "datagram", "datagrams");
    std::vector<std::string> parts;
    if (a.Lost)
      parts.push_back(Count(a.Lost, "datagram", "datagrams") + " lost (" + Count(a.Gaps, "gap", "gaps") +
                      " in the datagram sequence numbers)");
    if (a.Repeated) parts.push_back(Count(a.Repeated, "datagram", "datagrams") + " repeated");
    if (a.Late) parts.push_back(Count(a.Late, "datagram", "datagrams") + " out of order");
    if (a.Restarts)
      parts.push_back(Count(a.Restarts, "agent restart", "agent restarts") +
                      " (the datagram sequence numbers started again)");
    if (parts.empty()) parts.push_back("none lost");
    // "; " sets the first remark off from the datagram count and ", " joins the rest: "500
    // datagrams; 3 datagrams lost (1 gap in the datagram sequence numbers), 2 datagrams out of
    // order".
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "; ") + parts[i];
    lines.push_back(line);
  }
  if (h.OtherAgentDatagrams)
    lines.push_back(Count(h.OtherAgentDatagrams, "datagram", "datagrams") +
                    " of further agents (only the first " + std::to_string(TExporterHealth::kMaxAgents) +
                    " agents are followed)");

  // Sampling rates: one line when every source uses the same single rate.
  bool oneRate = !h.Sources.empty() && h.Sources.size() == h.SourceCount;
  // The single line also requires that every source is listed, as an unlisted one might use
  // another rate. Reading Sources[0].SamplingRates[0] is valid because oneRate is still true only
  // after the first source was found to have exactly one rate.
  for (const TSourceHealth& s : h.Sources)
    oneRate = oneRate && s.SamplingRates.size() == 1 && !s.MoreSamplingRates &&
              s.SamplingRates[0] == h.Sources[0].SamplingRates[0];
  if (oneRate) {
    lines.push_back("sampling rate 1 in " + std::to_string(h.Sources[0].SamplingRates[0]) + " on " +
                    (h.SourceCount == 1 ? std::string("the one source")
                                        : "all " + std::to_string(h.SourceCount) + " sources"));
  } else {
    for (const TSourceHealth& s : h.Sources) {
      std::string line = "ifIndex " + std::to_string(s.Index) + ": sampling rate";
      // A source with several rates reads "sampling rates 1 in 512, 1 in 1024", followed by "and
      // more" when further ones were not kept.
      line += s.SamplingRates.size() > 1 ? "s " : " ";
      for (std::size_t i = 0; i < s.SamplingRates.size(); ++i)
        line += (i ? ", 1 in " : "1 in ") + std::to_string(s.SamplingRates[i]);
      if (s.MoreSamplingRates) line += " and more";
      lines.push_back(line);
    }
    if (h.SourceCount > h.Sources.size())
      lines.push_back(Count(h.SourceCount - h.Sources.size(), "further source", "further sources") +
                      " not listed");
  }
  for (const TSourceHealth& s : h.Sources) {
    // Silent only when both drop counters are 0; drops from before the check are still reported,
    // with the share that fell into the check in brackets.
    if (s.LastDrops == 0 && s.FirstDrops == 0) continue;
    lines.push_back("ifIndex " + std::to_string(s.Index) + ": the agent reports " +
                    Count(s.LastDrops, "sample", "samples") + " dropped for lack of resources (" +
                    std::to_string(s.DropsDuring) + " during this check)");
  }
  return lines;
}

}  // namespace

// Replaces the figures of an earlier call and judges them at once. Source and Packets are not set
// here although the verdict reads them, so they have to be filled in before this call.
void TReportModel::SetResults(const TRuleCounters& counters, const TSenderList& senders,
                              std::string_view rememberedSource, const TFindingsCollector& findings,
                              const TExporterHealth& health) {
  Counters = counters;
  Undecodable = findings.UndecodableDatagrams();
  Senders.assign(senders.begin(), senders.end());
  OtherSenders = senders.OtherSenders();
  RememberedSource = std::string(rememberedSource);

  Findings.clear();
  for (std::size_t i = 0; i < findings.Entries().size(); ++i) {
    TFinding f = DescribeFinding(findings.Entries()[i]);
    // Records the place in the collector's list before DeriveFromFigures sorts the findings, which
    // would otherwise lose it.
    f.Entry = i;
    Findings.push_back(std::move(f));
  }

  Health = {};
  Health.Agents = health.Agents();
  Health.OtherAgentDatagrams = health.OtherAgentDatagrams();
  // The list is cut at kMaxReportedSources but SourceCount is the full number, so the health lines
  // can say how many sources are not listed.
  Health.Sources = health.Sources(kMaxReportedSources);
  Health.SourceCount = health.SourceCount();
  DeriveFromFigures();
}

// Recomputes whatever is judged from figures and replaces the former results, so it can run again
// after each change. The steps build on each other: estimates decide the order of the findings,
// and the verdict names the first costly one.
void TReportModel::DeriveFromFigures() {
  // Flow records an item of each unit stood for in this check, to weigh losses of different units.
  auto ratio = [](std::int32_t a, std::int32_t b) {
    // A zero or negative counter gives no usable ratio, so one item then stands for one, which
    // keeps the division defined and the weights above zero.
    return b > 0 && a > 0 ? static_cast<double>(static_cast<std::uint32_t>(a)) / static_cast<std::uint32_t>(b)
                          : 1.0;
  };
  // With allflows 600 and ok5 300 a sample stands for 2 flow records; with allsamples 500 and ok3
  // 100 a datagram stands for 5 samples. Four lost samples then weigh 4 * 2 = 8 records and four
  // lost datagrams 4 * 5 * 2 = 40.
  const double recordsPerSample = ratio(Counters.allflows, Counters.ok5);
  const double samplesPerDatagram = ratio(Counters.allsamples, Counters.ok3);
  for (TFinding& f : Findings) {
    // Findings that cost no flows stay at 0, so within their kind they are sorted by count, then
    // by rule.
    f.EstimatedFlowRecordsLost = 0;
    if (f.CostsFlows) {
      const double per = f.Unit == TItemUnit::FlowRecords ? 1.0
                         : f.Unit == TItemUnit::Samples   ? recordsPerSample
                                                          : samplesPerDatagram * recordsPerSample;
      f.EstimatedFlowRecordsLost = static_cast<double>(f.Count) * per;
    }
  }
  // Ties keep the order of first appearance (Entry), whatever order the findings came in.
  std::stable_sort(Findings.begin(), Findings.end(), [](const TFinding& a, const TFinding& b) {
    if (a.Kind != b.Kind)
      return a.Kind < b.Kind;  // losses, then traffic Veltrix does not show, then harmless
    if (a.EstimatedFlowRecordsLost != b.EstimatedFlowRecordsLost)
      return a.EstimatedFlowRecordsLost > b.EstimatedFlowRecordsLost;
    if (a.Count != b.Count) return a.Count > b.Count;
    if (a.Rule != b.Rule) return a.Rule < b.Rule;
    return a.Entry < b.Entry;
  });
  // Both use the finished state: HealthLines reads the health figures, and JudgeVerdict needs the
  // findings in their final order.
  Health.Lines = HealthLines(Health);
  Verdict = JudgeVerdict(*this);
}

std::string CaptureRead(const TCheckSource& source) {
  return source.CaptureFile + (source.LinkName.empty() ? "" : " (" + source.LinkName + ")");
}

// A port other than 0 is the whole answer. A port of 0 means either a merge of several ports,
// whose list is read back from the note that MergeCheckSource writes, or no known port, which
// gives an empty list.
std::vector<std::uint16_t> PortsOf(const TCheckSource& source) {
  if (source.Port != 0) return {source.Port};
  std::vector<std::uint16_t> ports;
  for (const std::string& note : source.Notes) {
    if (!note.starts_with(kMergedPortsNote)) continue;
    std::uint32_t port = 0;
    bool digits = false;
    // The added comma ends the last number just as the others are ended: "6343, 6344," yields 6343
    // at the first comma, nothing at the space because no digit has been read since, and 6344 at
    // the final comma.
    for (const char c : note.substr(kMergedPortsNote.size()) + ",") {
      // Stopping at 0xFFFF keeps the next step at no more than 655359, so an overlong run of
      // digits cannot overflow the 32-bit value.
      if (c >= '0' && c <= '9' && port <= 0xFFFF) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        digits = true;
        continue;
      }
      // A number is kept if it fits a port and is not in the list yet, so the narrowing cast below
      // loses nothing.
      if (digits && port > 0 && port <= 0xFFFF && std::find(ports.begin(), ports.end(), port) == ports.end())
        ports.push_back(static_cast<std::uint16_t>(port));
      port = 0;
      digits = false;
    }
  }
  return ports;
}

// The plural form appears only when two or more ports were read back from a merge note; otherwise
// the Port field itself is printed.
std::string PortText(const TCheckSource& source) {
  const std::vector<std::uint16_t> ports = PortsOf(source);
  if (ports.size() < 2) return "port " + std::to_string(source.Port);
  std::string text = "ports ";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
  return text;
}

// Without an interface the source is a listening socket, given as address and port. With one, the
// address is optional: "interface eth0, UDP to port 6343" when it is empty.
std::string ListenedOn(const TCheckSource& source) {
  const std::string port = PortText(source);
  if (source.Interface.empty()) return source.Address + " " + port;
  return "interface " + source.Interface + ", UDP to " +
         (source.Address.empty() ? "" : source.Address + " ") + port;
}

}  // namespace dravik
