// Fuzz entry: one datagram through the relay's rewriter with every fix on, twice in a row (the
// second time with the agent's sources already remembered). Either the input comes out unchanged or
// a datagram that decodes, is no longer than the input and differs from it only as the fixes say.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "relay/Rewriter.h"
#include "testsupport/RelayTree.h"

namespace {

dravik::relay::FixSet AllFixes() {
  using dravik::relay::Fix;
  dravik::relay::FixSet fixes;
  fixes.mask = static_cast<unsigned>(Fix::DropHarmless) | static_cast<unsigned>(Fix::AgentMap) |
               static_cast<unsigned>(Fix::SourceAsIfIndex) | static_cast<unsigned>(Fix::StripOuterTag);
  // The builder's IPv6 agent (bytes 0 to 15), as in the seeds.
  dravik::relay::AgentMapping m;
  for (std::uint8_t i = 0; i < 16; ++i) m.from[i] = i;
  m.to = {198, 51, 100, 7};
  fixes.agentMap.push_back(m);
  return fixes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return -1;  // never delivered by reception
  dravik::relay::Rewriter rewriter(AllFixes());
  const std::span<const std::uint8_t> in(data, size);
  for (int round = 0; round < 2; ++round) {
    dravik::relay::RewriteResult result;
    const std::span<const std::uint8_t> out = rewriter.Rewrite(in, result);
    const std::string broken = dravik::test::CheckRewrite(in, out, result, rewriter.Fixes());
    if (!broken.empty()) {
      std::fprintf(stderr, "relay rewrite broke its promise: %s\n", broken.c_str());
      std::abort();
    }
  }
  return 0;
}
