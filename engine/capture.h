#pragma once

// The engine's data path. The capture thread reads what the local stack sends on the chosen
// adapter, decides each new flow (game or not), passes other traffic on unchanged, and
// rewrites the game's packets to the tunnel address and sends them through the tunnel.
// `handle_inbound` is the way back: replies out of the tunnel are translated and injected
// into the local stack.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "engine/codec.h"
#include "engine/flows.h"
#include "engine/owners.h"

namespace pomu::engine {

struct EngineShared;

inline constexpr std::size_t kCaptureBatch = 256;
inline constexpr auto kCaptureWait = std::chrono::milliseconds(200);
// Link assist duplicates only small packets: the game's input and state updates, not bulk.
inline constexpr std::uint64_t kAssistMaxBytes = 1232;

enum class Verdict : std::uint8_t { kPass, kConsumed };

// Body of the capture thread: runs until the running flag is clear, then restores the
// adapter. Fails only when the capture cannot begin.
Result<void> capture_loop(EngineShared& shared);

// One captured Ethernet frame (rewritten in place when tunnelled).
Verdict handle_outbound(EngineShared& shared, ProcessOwners& owners, std::span<std::uint8_t> frame);

// Records a tunnelled flow; Blocked (nothing recorded) for IPv6.
FlowState route_to_tunnel(EngineShared& shared, const ParsedPacket& packet, const FlowKey& key,
                          std::span<const std::uint8_t> ethernet_header,
                          std::shared_ptr<const std::string> process, Instant now);

// One decrypted IPv4 packet from the tunnel (rewritten in place).
void handle_inbound(EngineShared& shared, std::span<std::uint8_t> packet);

// The program's file name from its image path: the text after the last separator.
std::string process_name_of(std::string_view image_path);

}  // namespace pomu::engine
