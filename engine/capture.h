#pragma once

// The engine's data path. The capture thread reads what the local stack sends on the chosen
// adapter, decides each new flow (game or not), passes other traffic on unchanged, and
// rewrites the game's packets to the tunnel address and sends them through the tunnel.
// `handle_inbound` is the way back: replies out of the tunnel are translated and injected
// into the local stack.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "engine/codec.h"
#include "engine/flows.h"
#include "engine/owners.h"

namespace pomu::engine {

struct EngineShared;
class SendBatch;
class InjectBatch;

inline constexpr std::size_t kCaptureBatch = 256;
// How long the capture thread waits for packets before it looks at the running flag. A stop
// sets its event (stop_run): the bound only matters for a flag cleared without it, and a
// short one would wake an idle session's capture thread for nothing.
inline constexpr auto kCaptureWait = std::chrono::milliseconds(2000);
// A failed read is tried again after this pause: a failure that passes delays the game's
// packets by about that much, and one that lasts costs a few tries a second, never a busy
// loop (the packet event stays signalled while packets wait).
inline constexpr auto kReadRetryPause = std::chrono::milliseconds(20);
// Once every read has failed for this long, the capture ends with the driver's error: a
// driver that lost its state (the Linux stand-in, once it can no longer divert the game's
// traffic) fails every read, and the session must end rather than look connected while the
// game's traffic leaves outside the tunnel.
inline constexpr auto kReadFailureLimit = std::chrono::seconds(1);
// How long Engine::start waits for the capture thread to begin diverting.
inline constexpr auto kCaptureStartWait = std::chrono::milliseconds(10'000);
// Link assist duplicates only small packets: the game's input and state updates, not bulk.
inline constexpr std::uint64_t kAssistMaxBytes = 1232;

// The time one batch may spend asking the system who owns new flows before its other
// packets go. Each question is short, but a flood of new flows (a port scan's resets, a
// program opening connections by the thousand) asks one per packet; past the budget, the
// batch's remaining new flows are held (Verdict::kHeld) and decided once the batch's other
// packets, the game's among them, are on their way.
inline constexpr auto kNewFlowBudget = std::chrono::milliseconds(2);

// What becomes of one captured packet: passed on unchanged; passed on, its flow settled as
// direct for the connection's life (FlowEntry::settled), so the device may let the
// connection's later packets leave without the capture thread; consumed (dropped, or sent
// into the tunnel); or held: not decided yet, because its owner would have to be looked up
// after the batch's budget ran out (nothing recorded; the caller decides it again, without
// a budget, once the rest of the batch has gone).
enum class Verdict : std::uint8_t { kPass, kPassBypass, kConsumed, kHeld };

// Until when the current batch may look owners up; absent: no limit.
struct NewFlowBudget {
  Instant until;
};

// Body of the capture thread: runs until the running flag is clear, then restores the
// adapter. Fails when the capture cannot begin, or (after restoring the adapter) with the
// driver's error once its reads have failed for kReadFailureLimit.
Result<void> capture_loop(EngineShared& shared);

// One captured Ethernet frame (rewritten in place when tunnelled). A new flow whose
// owner would have to be looked up after the budget ran out is not decided now (kHeld):
// nothing is recorded, and the caller asks again without a budget once the rest of the
// batch has gone. The flow's later packets in the same batch are held too, so its packets
// keep their order; passing one undecided instead could send a game's first packet outside
// the tunnel. The answer to a peer's SYN needs no owner (it goes direct whoever owns it)
// and is never held.
// With `sends`, the packet's datagrams join the read batch's and leave when the caller
// flushes them; without, they leave at once.
Verdict handle_outbound(EngineShared& shared, ProcessOwners& owners, std::span<std::uint8_t> frame,
                        const std::optional<NewFlowBudget>& budget = std::nullopt,
                        SendBatch* sends = nullptr);

// Records a tunnelled flow; Blocked (nothing recorded) for IPv6.
FlowState route_to_tunnel(EngineShared& shared, const ParsedPacket& packet, const FlowKey& key,
                          std::span<const std::uint8_t> ethernet_header,
                          std::shared_ptr<const std::string> process, Instant now);

// One decrypted IPv4 packet from the tunnel (rewritten in place). What it injects goes
// into `batch` when given (the caller flushes it), else into the stack at once.
void handle_inbound(EngineShared& shared, std::span<std::uint8_t> packet,
                    InjectBatch* batch = nullptr);

// The program's file name from its image path: the text after the last separator.
std::string process_name_of(std::string_view image_path);

}  // namespace pomu::engine
