// The IPv6 block as an nftables table of our own, "inet pellux", changed
// only through libnftables and only as a whole: one atomic batch adds it,
// one removes it. Other tables of the ruleset are never read or touched.
#include <fmt/format.h>
#include <nftables/libnftables.h>

#include <string>

#include "platform/firewall.h"

namespace pellux::platform {
namespace {

// Adding the table before deleting it makes the delete succeed whether or
// not the table existed; both run in one transaction.
constexpr const char* kRemove =
    "add table inet pellux\n"
    "delete table inet pellux\n";

// The rule's comment is its name; it contains no quote.
std::string addCommands() {
  return fmt::format(
      "add table inet pellux\n"
      "add chain inet pellux output {{ type filter hook output priority filter; policy accept; }}\n"
      "add rule inet pellux output ip6 daddr 2000::/3 counter drop comment \"{}\"\n",
      kIPv6RuleName);
}

// Runs one batch of commands; errors carry libnftables' own message.
Result<void> runBatch(const std::string& commands) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Error("nftables: cannot create a context");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  int rc = nft_run_cmd_from_buffer(ctx, commands.c_str());
  std::string message;
  if (rc != 0) {
    const char* err = nft_ctx_get_error_buffer(ctx);
    message = err != nullptr ? err : "";
    // The first line names the failure; the rest echoes the command.
    message = message.substr(0, message.find('\n'));
    if (message.empty()) message = "command failed";
  }
  nft_ctx_free(ctx);
  if (rc != 0) return Error("nftables: " + message);
  return {};
}

class NftFirewall final : public Firewall {
 public:
  Result<void> blockIPv6() override { return runBatch(kRemove + addCommands()); }
  Result<void> unblockIPv6() override { return runBatch(kRemove); }
};

}  // namespace

std::unique_ptr<Firewall> makeFirewall() {
  return std::make_unique<NftFirewall>();
}

}  // namespace pellux::platform
