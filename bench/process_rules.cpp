// The device's switch as it was made before (bench/switch_bench.cpp measures it beside
// today's): iptables and ip run as a process of their own for every rule. Kept here for the
// comparison only; the device itself sets its rules over netlink.

#include "bench/process_rules.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "platform/child_process.h"
#include "platform/ndisrd/nfqueue_queue_linux.h"
#include "platform/ndisrd/nfqueue_tun_linux.h"
#include "platform/udp_socket.h"

namespace process_rules {
using namespace pomu;
using namespace pomu::platform;
using namespace pomu::platform::ndisrd::nfq;
namespace {

constexpr const char* kChainPrefix = "pomu-q";
// The chain a packet given back for bypass goes to: "pomu-q<queue>-pass".
constexpr const char* kPassSuffix = "-pass";
// The chain a packet given back to go on goes to: "pomu-q<queue>-seen".
constexpr const char* kSeenSuffix = "-seen";
constexpr const char* kSinkRulePriority = "4000";

Result<std::string> run_tool(std::vector<std::string> argv) {
  const auto path = find_tool(argv[0]);
  if (!path) return fail(os_error(ENOENT).context(fmt::format("{} is not installed", argv[0])));
  auto run = argv;
  run[0] = *path;
  auto done = run_program(run);
  if (!done) return fail(done.error().context(fmt::format("cannot run {}", argv[0])));
  if (done->code != 0) {
    std::string reason = done->err.empty() ? done->out : done->err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    std::string command;
    for (const auto& part : argv) command += (command.empty() ? "" : " ") + part;
    return fail(fmt::format("{} failed: {}", command, reason));
  }
  return std::move(done->out);
}

// Removes our chains whose queue nobody has bound any more (their process is gone).
void remove_stale_chains(const char* tool, std::uint16_t keep) {
  auto listing = run_tool({tool, "-w", "-S"});
  if (!listing) return;
  const auto bound = bound_queues();
  std::istringstream lines(*listing);
  std::string line;
  const std::string declared = std::string("-N ") + kChainPrefix;
  while (std::getline(lines, line)) {
    if (!line.starts_with(declared)) continue;
    const std::string chain = line.substr(3);
    char* end = nullptr;
    const auto number = std::strtoul(chain.c_str() + std::strlen(kChainPrefix), &end, 10);
    if (*end != '\0') continue;  // a chain of one of ours ("-pass"): goes with it
    if (number == keep || bound.contains(static_cast<std::uint16_t>(number))) continue;
    remove_chain(tool, chain);
  }
}

// The route that takes consumed packets (kConsumedMark) into the TUN, in a routing table of
// the device's own, and the guard that drops them anywhere but into one of our TUNs (the
// same rule for every device, so one left behind by a killed process stays right).
// `family` is "-4" or "-6".
std::vector<std::vector<std::string>> sink_commands(const std::string& family, const char* verb,
                                                    std::uint16_t table) {
  const std::string mark = fmt::format("{:#x}", kConsumedMark);
  const std::string table_id = std::to_string(table);
  return {{"ip", family, "rule", verb, "priority", kSinkRulePriority, "fwmark", mark, "lookup",
           table_id},
          {family == "-4" ? "iptables" : "ip6tables", "-w", "-t", "mangle",
           std::string(verb == std::string("add") ? "-I" : "-D"), "POSTROUTING", "-m", "mark",
           "--mark", mark, "!", "-o", std::string(kTunPrefix) + "+", "-j", "DROP"}};
}

// Removes the routing rules of devices whose queue nobody has bound any more.
void remove_stale_sinks(const std::string& family, std::uint16_t keep) {
  auto listing = run_tool({"ip", family, "rule", "show", "priority", kSinkRulePriority});
  if (!listing) return;
  const auto bound = bound_queues();
  std::istringstream lines(*listing);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(" lookup ");
    if (at == std::string::npos) continue;
    const auto table = std::strtoul(line.c_str() + at + 8, nullptr, 10);
    if (table == keep || table > 0xFFFF || bound.contains(static_cast<std::uint16_t>(table))) {
      continue;
    }
    (void)run_tool(sink_commands(family, "del", static_cast<std::uint16_t>(table))[0]);
  }
}

// The rules that let the connections carrying `token` bypass the queue of `chain`, in the
// order they go before its NFQUEUE rule, after the "-pass" chain they lead to.
std::vector<std::vector<std::string>> bypass_commands(const char* tool, const std::string& chain,
                                                      const std::string& ifname,
                                                      std::uint32_t token) {
  const std::string pass = chain + kPassSuffix;
  const std::string mask = fmt::format("{:#x}", kBypassMask);
  const std::string ours = fmt::format("{:#x}/{}", token, mask);
  const std::string none = "0x0/" + mask;
  const std::vector<std::string> out{tool, "-w", "-A", chain, "-o", ifname};
  auto rule = [&](std::vector<std::string> tail) {
    auto argv = out;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  return {
      {tool, "-w", "-N", pass},
      // A packet given back with the token: the connection takes the token, the packet's
      // mark is as it was, and it goes on to the rest of OUTPUT.
      {tool, "-w", "-A", pass, "-j", "CONNMARK", "--save-mark", "--nfmask", mask, "--ctmask", mask},
      {tool, "-w", "-A", pass, "-j", "MARK", "--set-xmark", none},
      rule({"-m", "mark", "--mark", ours, "-g", pass}),
      // The settled connection's later packets, but a TCP SYN without ACK: a new
      // connection on the same ports, which the engine decides afresh.
      rule({"-p", "tcp", "!", "--tcp-flags", "SYN,ACK", "SYN", "-m", "connmark", "--mark", ours,
            "-j", "RETURN"}),
      rule({"!", "-p", "tcp", "-m", "connmark", "--mark", ours, "-j", "RETURN"}),
      // Such a SYN goes to the queue with the token taken off its connection: whatever the
      // engine now decides holds for the new connection's packets.
      rule({"-m", "connmark", "--mark", ours, "-j", "CONNMARK", "--set-xmark", none}),
  };
}

// The rules that take a consumed packet given back with NF_REPEAT, first in `chain`: into the
// sink only while its connection is unconfirmed. Connection tracking has seen the packet
// already (it runs before the filter table), so dropping it leaves a confirmed connection
// as the sink would; an unconfirmed one is only put into the table by the packet that
// leaves the stack. The same rules serve every device's consumed packets.
std::vector<std::vector<std::string>> consumed_commands(const char* tool, const std::string& chain,
                                                        const char* verb) {
  const std::string mark = fmt::format("{:#x}", kConsumedMark);
  const bool insert = verb == std::string("-I");
  auto rule = [&](const char* position, std::vector<std::string> tail) {
    std::vector<std::string> argv{tool, "-w", verb, chain};
    if (insert) argv.emplace_back(position);
    argv.insert(argv.end(), {"-m", "mark", "--mark", mark});
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  return {rule("1", {"-m", "conntrack", "--ctstatus", "CONFIRMED", "-j", "DROP"}),
          rule("2", {"-j", "ACCEPT"})};
}

}  // namespace

std::string chain_name(std::uint16_t queue) { return kChainPrefix + std::to_string(queue); }

std::optional<std::string> find_tool(std::string_view name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

void remove_chain(const char* tool, const std::string& chain) {
  // A jump may be there more than once if an earlier run was cut short; the count is bounded.
  for (int i = 0; i < 8; ++i) {
    if (!run_tool({tool, "-w", "-D", "OUTPUT", "-j", chain})) break;
  }
  (void)run_tool({tool, "-w", "-F", chain});
  (void)run_tool({tool, "-w", "-X", chain});
  for (const char* suffix : {kPassSuffix, kSeenSuffix}) {
    const std::string own = chain + suffix;
    (void)run_tool({tool, "-w", "-F", own});
    (void)run_tool({tool, "-w", "-X", own});
  }
}

Result<ChainRules> install_rules(const char* tool, std::uint16_t queue, const std::string& ifname,
                                 std::uint32_t bypass_token, std::uint32_t seen_token) {
  const std::string chain = chain_name(queue);
  remove_stale_chains(tool, queue);
  remove_chain(tool, chain);
  const std::string number = std::to_string(queue);
  const std::string own_mark = fmt::format("{:#x}", kOwnTrafficMark);
  const std::string mask = fmt::format("{:#x}", kBypassMask);
  const std::string seen = chain + kSeenSuffix;
  // The base: a packet given back to go on (the token `seen_token` in its mark) has its
  // mark put back as it was and returns to OUTPUT, whose later rules (the host's firewall)
  // then judge it as if it had never been queued; our own sockets' packets return at once.
  const std::vector<std::vector<std::string>> base{
      {tool, "-w", "-N", seen},
      {tool, "-w", "-A", seen, "-j", "MARK", "--set-xmark", "0x0/" + mask},
      {tool, "-w", "-N", chain},
      // Only for its own interface: another adapter's chain earlier in OUTPUT must not put
      // the mark back before this chain has seen it, or the packet would be queued again.
      {tool, "-w", "-A", chain, "-o", ifname, "-m", "mark", "--mark",
       fmt::format("{:#x}/{}", seen_token, mask), "-g", seen},
      {tool, "-w", "-A", chain, "-m", "mark", "--mark", own_mark, "-j", "RETURN"}};
  const auto install_base = [&]() -> Result<void> {
    for (const auto& argv : base) {
      if (auto done = run_tool(argv); !done) {
        remove_chain(tool, chain);
        return std::unexpected(std::move(done.error()));
      }
    }
    return {};
  };
  if (auto done = install_base(); !done) return std::unexpected(std::move(done.error()));
  bool bypassing = bypass_token != 0 && (bypass_token & ~kBypassMask) == 0;
  if (bypassing) {
    for (const auto& argv : bypass_commands(tool, chain, ifname, bypass_token)) {
      if (run_tool(argv)) continue;
      // Without them the chain queues every packet, as it always may.
      remove_chain(tool, chain);
      if (auto done = install_base(); !done) return std::unexpected(std::move(done.error()));
      bypassing = false;
      break;
    }
  }
  // Nothing enters the chain before the jump from OUTPUT is in place (the last step).
  bool consumed = true;
  for (const auto& argv : consumed_commands(tool, chain, "-I")) {
    if (run_tool(argv)) continue;
    // Without them every consumed packet goes into the sink.
    for (const auto& undo : consumed_commands(tool, chain, "-D")) (void)run_tool(undo);
    consumed = false;
    break;
  }
  for (auto argv : {std::vector<std::string>{tool, "-w", "-A", chain, "-o", ifname, "-j", "NFQUEUE",
                                             "--queue-num", number, "--queue-bypass"},
                    std::vector<std::string>{tool, "-w", "-I", "OUTPUT", "1", "-j", chain}}) {
    if (auto done = run_tool(argv); !done) {
      remove_chain(tool, chain);
      return std::unexpected(std::move(done.error()));
    }
  }
  return ChainRules{.bypass = bypassing, .consumed = consumed};
}

void remove_sink(const std::string& family, std::uint16_t table) {
  for (auto& argv : sink_commands(family, "del", table)) {
    for (int i = 0; i < 8 && run_tool(argv); ++i) {
    }
  }
}

Result<void> install_sink(const std::string& family, const std::string& tun, std::uint16_t table) {
  remove_stale_sinks(family, table);
  remove_sink(family, table);
  if (auto done = run_tool({"ip", family, "route", "replace", "default", "dev", tun, "table",
                            std::to_string(table)});
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  for (auto& argv : sink_commands(family, "add", table)) {
    if (auto done = run_tool(argv); !done) {
      remove_sink(family, table);
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

}  // namespace process_rules
