#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The names and fixed texts of the two output files, in one place for every front end.
namespace dravik {

/// The flow lines, written by Save Flows and by every check of a capture.
inline constexpr const char* kFlowsFileName = "Dravik_Flows.txt";
/// The debug lines, written at Stop with Debug Log set and by a check of a capture with --debug.
inline constexpr const char* kDebugFileName = "Dravik_Debug.txt";
/// The HTML report the window's Save Report writes.
inline constexpr const char* kReportFileName = "Dravik_Report.html";
/// The header line of the debug CSV, added by the front end at every start of reception.
inline constexpr std::string_view kDebugHeaderLine =
    "TSTAMP,IP,IPVS,SAMPLE,STYPE,SID,SEQ,POOL,FLOW,ETH,PROT,IF,OF,LENGTH";
/// Starts the debug line of a datagram that broke off, and the notice of dropped debug lines.
inline constexpr std::string_view kExceptionPrefix = "Exception: ";

/// The sFlow UDP port when none is given.
inline constexpr std::uint16_t kDefaultSFlowPort = 6343;

/// Flow lines kept: the newest 1000.
inline constexpr std::size_t kMaxFlowLines = 1000;
/// Debug lines kept: the newest 2^20 (about a million, some 100 MB); older ones are dropped and counted.
inline constexpr std::size_t kMaxDebugLines = 1u << 20;

}  // namespace dravik
