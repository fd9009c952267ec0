#pragma once

// The relay's side for tunnel tests: a UDP socket on loopback and a responder session of
// our WireGuard library, driven by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "engine/config.h"
#include "engine/wg_tunnel.h"
#include "platform/udp_socket.h"
#include "wireguard/keys.h"
#include "wireguard/tunnel.h"

namespace pomu::engine::testing {

// How long a test waits for a datagram it expects: a bound for a busy machine (two cores
// under sanitizers), never the time it should take.
inline constexpr std::chrono::milliseconds kPatience{20'000};

class LoopbackPeer {
 public:
  LoopbackPeer() {
    node_key_ = wg::generate_private_key();
    device_key_ = wg::generate_private_key();
    psk_ = wg::generate_preshared_key();
    EXPECT_TRUE(socket_.bind({{127, 0, 0, 1}, 0}));
    // Room for a whole batch of the device's datagrams while the test reads them one by one.
    (void)socket_.set_receive_buffer(4 << 20);
    EXPECT_TRUE(socket_.set_receive_timeout(kPatience));
    wg::PeerConfig config;
    config.private_key = node_key_;
    config.peer_public = wg::public_key(device_key_);
    config.preshared_key = psk_;
    config.index = 7;
    session_ = std::move(*wg::Tunnel::create(std::move(config)));
  }

  TunnelConfig device_config() const {
    TunnelConfig c;
    c.private_key = device_key_;
    c.server_public_key = wg::public_key(node_key_);
    c.preshared_key = psk_;
    c.address = Ipv4Address{{10, 8, 3, 17}};
    c.mtu = 1420;
    c.endpoint = {Ipv4Address{{127, 0, 0, 1}}, socket_.local_endpoint()->port};
    return c;
  }

  // One datagram from the device, or empty after the time-out.
  std::vector<std::uint8_t> receive_raw(std::chrono::milliseconds timeout) {
    (void)socket_.set_receive_timeout(timeout);
    std::vector<std::uint8_t> buf(65536);
    auto n = socket_.receive_from(buf, device_);
    if (!n) return {};
    buf.resize(*n);
    return buf;
  }

  // Receives one datagram and runs it through the session; answers handshakes itself.
  wg::TunnelResult receive(std::vector<std::uint8_t>& raw,
                           std::chrono::milliseconds timeout = kPatience) {
    raw = receive_raw(timeout);
    if (raw.empty()) return wg::TunnelResult::failure(wg::TunnelError::kInvalidMessage);
    auto r = session_->decapsulate(raw, out_);
    if (r.kind == wg::TunnelResult::Kind::kWriteToNetwork) (void)socket_.send_to(r.bytes, device_);
    return r;
  }

  // The next IPv4 packet out of the tunnel (handshakes and keepalives skipped); empty when
  // none arrives in time.
  std::vector<std::uint8_t> next_packet(std::chrono::milliseconds timeout = kPatience) {
    for (int i = 0; i < 8; ++i) {
      std::vector<std::uint8_t> raw;
      auto r = receive(raw, timeout);
      if (raw.empty()) return {};
      if (r.kind == wg::TunnelResult::Kind::kWriteToTunnelV4) {
        return std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end());
      }
    }
    return {};
  }

  // Everything the device sends until it falls silent for a second (waiting up to
  // kPatience for the first datagram): the IPv4 packets out of the tunnel in order, and the
  // datagrams refused as replays, each of which must be a copy of one received before it.
  struct Drained {
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t replays = 0;
  };
  Drained drain() {
    Drained got;
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (;;) {
      std::vector<std::uint8_t> raw;
      const auto r = receive(raw, datagrams.empty() ? kPatience : std::chrono::milliseconds(1000));
      if (raw.empty()) return got;
      if (r.kind == wg::TunnelResult::Kind::kWriteToTunnelV4) {
        got.packets.emplace_back(r.bytes.begin(), r.bytes.end());
      } else if (r.kind == wg::TunnelResult::Kind::kError &&
                 r.error == wg::TunnelError::kReplayed) {
        ++got.replays;
        EXPECT_NE(std::find(datagrams.begin(), datagrams.end(), raw), datagrams.end())
            << "a replay is a copy of a datagram sent before";
      }
      datagrams.push_back(std::move(raw));
    }
  }

  // Completes the handshake begun by `tunnel` (whose receive thread must run) and lets the
  // node send: a responder may use its keys only after the first data from the initiator.
  void establish(WgTunnel& tunnel) {
    std::vector<std::uint8_t> raw;
    ASSERT_EQ(receive(raw).kind, wg::TunnelResult::Kind::kWriteToNetwork);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!tunnel.stats() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(tunnel.stats()) << "handshake did not complete";
    std::vector<std::uint8_t> hello(28, 0);
    hello[0] = 0x45;
    hello[3] = 28;
    hello[9] = 17;
    tunnel.send(hello);
    ASSERT_EQ(next_packet(), hello);
  }

  // Any datagram, as if the node had sent it.
  void send_raw(std::span<const std::uint8_t> datagram) {
    (void)socket_.send_to(datagram, device_);
  }

  void send_packet(std::span<const std::uint8_t> packet) {
    auto r = session_->encapsulate(packet, out_);
    ASSERT_EQ(r.kind, wg::TunnelResult::Kind::kWriteToNetwork);
    (void)socket_.send_to(r.bytes, device_);
  }

 private:
  wg::SecretKey node_key_, device_key_, psk_;
  platform::UdpSocket socket_ = std::move(*platform::UdpSocket::create_ipv4());
  platform::UdpEndpoint device_;
  std::unique_ptr<wg::Tunnel> session_;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(65536);
};

}  // namespace pomu::engine::testing
