/* The floor of what `dravik-cli check --debug` must do, in plain C: read a classic pcap of Ethernet
 * frames, take every UDP datagram to the sFlow port, walk its flow samples and raw packet header
 * records with the same sequence test, and build both lines for every item with hand-written
 * formatting: the flow line of each TCP/UDP record (the newest 1000 kept and written at the end, as
 * Dravik_Flows.txt is) and the debug CSV line of every item (written as it goes). No findings, no
 * counters beyond the totals, no pcapng, no IPv6: only what the benchmark capture holds.
 *
 *   dravik_floor CAPTURE OUTPUT_DIR [PORT]
 *
 * bench/floor/side-by-side.sh runs it interleaved with dravik-cli and prints the ratios. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A capture is read record by record in main, which strips the link, IP and UDP headers, has
   TimeText refresh g_time and then hands the sFlow payload to Walk. Walk copies g_time into its
   lines, so TimeText must run first. Debug lines collect in g_out through DebugLine, while flow
   lines go into the ring g_flows. What remains in both is written by main once reading ends. All
   this state is static and unlocked, so the code suits one thread and one capture per run. */
enum { kKeptFlowLines = 1000, kLineMax = 160, kOutBuffer = 1 << 20 };

/* Indexed by source ID alone, so all senders share these entries. They start at zero, so a sample
   numbered 0 does not pass the sequence test. */
static uint32_t g_lastseq[65536];
static uint32_t g_lastpool[65536];
static char g_flows[kKeptFlowLines][kLineMax];
static unsigned short g_flowLength[kKeptFlowLines];
/* Counts every flow line built, not just those kept; taken modulo kKeptFlowLines it gives the next
   slot. */
static uint64_t g_flowCount;
static char g_out[kOutBuffer];
static size_t g_outUsed;
static FILE* g_debug;
static char g_time[16];
static size_t g_timeLength;
/* No unsigned 32-bit capture time equals -1, so the first call to TimeText formats. */
static long long g_timeSecond = -1;

static uint32_t U32(const uint8_t* p) {
  /* The casts come before the shifts because a promoted int could overflow at << 24. */
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint16_t U16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

static char* Dec(char* at, uint64_t v) {
  char tmp[24];
  int n = 0;
  /* Digits come out lowest first and are copied back reversed. The body runs once even for 0,
     which gives "0". */
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *at++ = tmp[--n];
  return at;
}
static char* Hex(char* at, uint32_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = kDigits[v & 0xF];
    v >>= 4;
  }
  return at + digits;
}
static char* Ip(char* at, const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    if (i) *at++ = '.';
    at = Dec(at, p[i]);
  }
  return at;
}
static void DebugLine(const char* line, size_t n) {
  /* The 2 reserves room for the line ending. */
  if (g_outUsed + n + 2 > kOutBuffer) {
    fwrite(g_out, 1, g_outUsed, g_debug);
    g_outUsed = 0;
  }
  memcpy(g_out + g_outUsed, line, n);
  g_outUsed += n;
  g_out[g_outUsed++] = '\r';
  g_out[g_outUsed++] = '\n';
}
static void TimeText(long long seconds) {
  if (seconds == g_timeSecond) return;
  g_timeSecond = seconds;
  time_t t = (time_t)seconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  g_timeLength = (size_t)snprintf(g_time, sizeof g_time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/* One sFlow datagram; returns 0 when it is cut short (the rest is not walked). */
static int Walk(const uint8_t* d, size_t size, const char* sender, size_t senderLength) {
  char line[kLineMax * 2];
  char* at = line;
  memcpy(at, g_time, g_timeLength);
  at += g_timeLength;
  /* The size test comes first, so the reads after it stay inside the datagram. A rejected datagram
     still gets a debug line, holding just the time. */
  if (size < 28 || U32(d) != 5 || U32(d + 4) != 1) {
    DebugLine(line, (size_t)(at - line));
    return 0;
  }
  *at++ = ',';
  memcpy(at, sender, senderLength);
  at += senderLength;
  *at++ = ',';
  at = Dec(at, 1);
  /* Each sample rewinds to this point, so the shared prefix is formatted once per datagram;
     sampleEnd does the same for records. */
  char* const datagramEnd = at;
  uint32_t samples = U32(d + 24);
  size_t off = 28;
  for (uint32_t s = 0; s < samples; ++s) {
    if (off + 8 > size) return 0;
    at = datagramEnd;
    uint32_t format = U32(d + off);
    uint32_t length = U32(d + off + 4);
    *at++ = ',';
    at = Dec(at, format);
    if (format != 1 || off + 40 > size) {
      DebugLine(line, (size_t)(at - line));
      off += 8 + (size_t)length;
      continue;
    }
    /* The two commas below leave the STYPE column empty, as the format was written under SAMPLE. */
    uint32_t sourceId = U32(d + off + 12);
    *at++ = ',';
    *at++ = ',';
    at = Hex(at, sourceId, 8);
    uint32_t seq = U32(d + off + 8);
    *at++ = ',';
    at = Dec(at, seq);
    uint32_t pool = U32(d + off + 20);
    /* The range test must come first, since sourceId indexes the arrays. A repeated or older
       sample ends its line after SEQ and its records are not walked. */
    if (sourceId > 0xFFFF || seq <= g_lastseq[sourceId]) {
      DebugLine(line, (size_t)(at - line));
    } else {
      *at++ = ',';
      at = Dec(at, pool);
      char* const sampleEnd = at;
      uint32_t last = g_lastpool[sourceId];
      /* Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 gives 32. With no
         earlier pool the difference is 0, and so is the flow line's last figure. */
      uint32_t poolDifference = last ? pool - last : 0;
      uint32_t input = U32(d + off + 28), output = U32(d + off + 32);
      uint32_t records = U32(d + off + 36);
      size_t r = off + 40;
      for (uint32_t n = 0; n < records; ++n) {
        /* Returning here also skips the update of g_lastseq and g_lastpool below. */
        if (r + 8 > size) return 0;
        at = sampleEnd;
        uint32_t rformat = U32(d + r);
        *at++ = ',';
        at = Dec(at, rformat);
        const uint8_t* frame = d + r + 24;
        /* Room is required for 14 bytes of Ethernet, a 4-byte tag whether present or not, and 24
           bytes from ip, whose last byte read is ip[23]. */
        if (rformat == 1 && r + 24 + 14 + 4 + 24 <= size) {
          uint16_t type = U16(frame + 12);
          if (type == 0x8100) {
            frame += 4;
            type = U16(frame + 12);
          }
          *at++ = ',';
          at = Hex(at, type, 4);
          const uint8_t* ip = frame + 14;
          if (type == 0x0800 && (ip[9] == 6 || ip[9] == 17)) {
            *at++ = ',';
            at = Dec(at, ip[9]);
            *at++ = ',';
            at = Dec(at, input);
            *at++ = ',';
            at = Dec(at, output);
            *at++ = ',';
            at = Dec(at, U16(ip + 2));
            uint64_t slot = g_flowCount++ % kKeptFlowLines;
            char* f = g_flows[slot];
            f = Ip(f, ip + 12);
            *f++ = ':';
            f = Dec(f, U16(ip + 20));
            *f++ = '-';
            *f++ = '>';
            f = Ip(f, ip + 16);
            *f++ = ':';
            f = Dec(f, U16(ip + 22));
            /* These copies leave out the terminating zero; g_flowLength marks where the line ends. */
            memcpy(f, " P:", 3);
            f = Dec(f + 3, ip[9]);
            memcpy(f, " IF/OF:", 7);
            f = Dec(f + 7, input);
            *f++ = '/';
            /* An output with the top bit set is shown as 0 here, while the debug line keeps the
               raw value. */
            f = Dec(f, (output & 0x80000000u) ? 0 : output);
            *f++ = ' ';
            memcpy(f, g_time, g_timeLength);
            f += g_timeLength;
            *f++ = ' ';
            /* Widened before multiplying: 1500 bytes times 4,000,000 is 6,000,000,000, too large
               for 32 bits. */
            f = Dec(f, (uint64_t)U16(ip + 2) * poolDifference);
            g_flowLength[slot] = (unsigned short)(f - g_flows[slot]);
          }
        }
        DebugLine(line, (size_t)(at - line));
        r += 8 + (size_t)U32(d + r + 4);
      }
    }
    /* This runs for refused samples too, so a source that restarts recovers: after 900, sample 1
       is refused but stored, and 2 passes. */
    if (sourceId <= 0xFFFF) {
      g_lastseq[sourceId] = seq;
      g_lastpool[sourceId] = pool;
    }
    off += 8 + (size_t)length;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: dravik_floor CAPTURE OUTPUT_DIR [PORT]\n");
    return 2;
  }
  unsigned port = argc > 3 ? (unsigned)atoi(argv[3]) : 6343;
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/Dravik_Debug.txt", argv[2]);
  g_debug = fopen(path, "wb");
  if (!g_debug) {
    perror(path);
    return 2;
  }
  static const char kHeader[] = "TSTAMP,IP,IPVS,SAMPLE,STYPE,SID,SEQ,POOL,FLOW,ETH,PROT,IF,OF,LENGTH";
  DebugLine(kHeader, sizeof kHeader - 1);
  static uint8_t packet[65536 + 16];
  uint8_t header[24];
  if (fread(header, 1, 24, in) != 24) return 2;
  const int swapped = header[0] == 0xd4; /* little-endian file: the usual case */
  uint64_t datagrams = 0;
  char sender[16];
  uint32_t lastSender = 0;
  size_t senderLength = 0;
  for (;;) {
    uint8_t rec[16];
    if (fread(rec, 1, 16, in) != 16) break;
    uint32_t sec, caplen;
    if (swapped) {
      sec = (uint32_t)rec[0] | (uint32_t)rec[1] << 8 | (uint32_t)rec[2] << 16 | (uint32_t)rec[3] << 24;
      caplen = (uint32_t)rec[8] | (uint32_t)rec[9] << 8 | (uint32_t)rec[10] << 16 | (uint32_t)rec[11] << 24;
    } else {
      sec = U32(rec);
      caplen = U32(rec + 8);
    }
    /* After an oversized or incomplete record the position of the next one is unknown, so reading
       stops, but the lines gathered so far are still written. */
    if (caplen > 65536 || fread(packet, 1, caplen, in) != caplen) break;
    const uint8_t* p = packet;
    size_t n = caplen;
    if (n < 14) continue;
    uint16_t type = U16(p + 12);
    p += 14;
    n -= 14;
    /* Tags are removed one at a time, so stacked ones are handled too. */
    while (type == 0x8100 && n >= 4) {
      type = U16(p + 2);
      p += 4;
      n -= 4;
    }
    if (type != 0x0800 || n < 28 || p[9] != 17) continue;
    size_t ihl = (size_t)(p[0] & 0xF) * 4;
    if (n < ihl + 8 || U16(p + ihl + 2) != port) continue;
    uint32_t from = U32(p + 12);
    if (senderLength == 0 || from != lastSender) {
      lastSender = from;
      senderLength = (size_t)(Ip(sender, p + 12) - sender);
    }
    size_t udpLength = U16(p + ihl + 4);
    /* The lower bound keeps udpLength - 8 from wrapping; using this length rather than n leaves
       out Ethernet padding. */
    if (udpLength < 8 || udpLength > n - ihl) continue;
    TimeText(sec);
    ++datagrams;
    Walk(p + ihl + 8, udpLength - 8, sender, senderLength);
  }
  fwrite(g_out, 1, g_outUsed, g_debug);
  fclose(g_debug);
  snprintf(path, sizeof path, "%s/Dravik_Flows.txt", argv[2]);
  FILE* flows = fopen(path, "wb");
  if (!flows) {
    perror(path);
    return 2;
  }
  uint64_t kept = g_flowCount < kKeptFlowLines ? g_flowCount : kKeptFlowLines;
  /* Runs from oldest to newest: with 2500 lines built, i goes from 1500 to 2499, reading slots 500
     to 999 and then 0 to 499. */
  for (uint64_t i = g_flowCount - kept; i < g_flowCount; ++i) {
    uint64_t slot = i % kKeptFlowLines;
    fwrite(g_flows[slot], 1, g_flowLength[slot], flows);
    fputs("\r\n", flows);
  }
  fclose(flows);
  fclose(in);
  printf("%llu datagrams, %llu flow lines\n", (unsigned long long)datagrams, (unsigned long long)g_flowCount);
  return 0;
}
