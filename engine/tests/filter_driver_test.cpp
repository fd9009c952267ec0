// The engine's driver requests against the simulated NDISRD driver, and the decoding of the
// adapter list against a reply written byte by byte from the documented offsets.

#include "engine/filter_driver.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/ndisrd/sim.h"

namespace pomu::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace sim = platform::ndisrd::sim;

// These are the handles the simulated adapters are installed under. Requests name an adapter by
// this value.
constexpr std::uint64_t kEthernet = 0x1111;
constexpr std::uint64_t kWifi = 0x2222;
constexpr std::string_view kEthernetName = R"(\DEVICE\{5F2E8D3A-1B4C-4E6F-9A0B-C1D2E3F40516})";

// ---- The adapter list, written from its offsets ----------------------------------------

class AdapterListReply {
 public:
  // The size follows from 32 slots per field. Counting 4 bytes for the count, plus 32 × 256 bytes
  // of names, ends at 8196. Then 32 × 8 bytes of handles end at 8452, 32 × 4 bytes of media at
  // 8580, 32 × 6 bytes of MACs at 8772, and 32 × 2 bytes of MTUs at 8836. Unwritten bytes stay
  // zero.
  AdapterListReply() : bytes_(8836, 0) {}

  void count(std::uint32_t n) { put(0, n, 4); }
  void adapter(std::size_t i, std::string_view name, std::uint64_t handle, std::uint32_t medium,
               std::array<std::uint8_t, 6> mac, std::uint16_t mtu) {
    // No terminator is written. The zero fill ends a shorter name, and a name of exactly 256 bytes
    // has no NUL. The caller must keep the name within 256 bytes.
    std::memcpy(bytes_.data() + 4 + 256 * i, name.data(), name.size());
    put(8196 + 8 * i, handle, 8);
    put(8452 + 4 * i, medium, 4);
    std::memcpy(bytes_.data() + 8580 + 6 * i, mac.data(), 6);
    put(8772 + 2 * i, mtu, 2);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  // Little-endian, one byte at a time.
  void put(std::size_t at, std::uint64_t value, int width) {
    // For example, put(0, 0x01020304, 4) writes 04 03 02 01.
    for (int k = 0; k < width; ++k) bytes_[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  Bytes bytes_;
};

// The message of a failed result, or a marker that it succeeded.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("<succeeded>") : result.error().message();
}

// Driver failures are compared with this text, which shows they pass the OS error on unchanged.
std::string os_text(int code) { return os_error(code).message(); }

// The fifth byte varies with the index, so every slot has a distinct MAC.
std::array<std::uint8_t, 6> mac_of(std::size_t i) {
  return {0x02, 0x00, 0x5E, 0x10, static_cast<std::uint8_t>(i), 0xA0};
}

// All 32 slots are always filled, and the decoder takes the smaller of the count and 32, so 40 and
// 0xFFFFFFFF both give 32. Each taken adapter must match its slot in every field. The distinct
// bytes of the handle check the 8-byte little-endian read.
TEST(DecodeAdapterList, TakesCountAdaptersUpToThirtyTwo) {
  struct Case {
    std::uint32_t count;
    std::size_t expected;
  };
  for (const Case c :
       {Case{0, 0}, Case{1, 1}, Case{31, 31}, Case{32, 32}, Case{40, 32}, Case{0xFFFFFFFF, 32}}) {
    AdapterListReply reply;
    reply.count(c.count);
    for (std::size_t i = 0; i < 32; ++i) {
      reply.adapter(i, fmt::format("adapter {}", i), 0x0102030405060708 + i,
                    static_cast<std::uint32_t>(i * 3), mac_of(i),
                    static_cast<std::uint16_t>(1400 + i));
    }
    const auto adapters = decode_adapter_list(reply.bytes());
    ASSERT_EQ(adapters.size(), c.expected) << "count " << c.count;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const AdapterInfo expected{.name = fmt::format("adapter {}", i),
                                 .handle = 0x0102030405060708 + i,
                                 .medium = static_cast<std::uint32_t>(i * 3),
                                 .mac = mac_of(i),
                                 .mtu = static_cast<std::uint16_t>(1400 + i)};
      EXPECT_EQ(adapters[i], expected) << "count " << c.count << ", adapter " << i;
    }
  }
}

// The name ends at the first NUL within its 256-byte slot, and invalid UTF-8 is replaced. As the
// expected values show, a truncated sequence becomes a single replacement, while the overlong,
// surrogate and above-range forms become one replacement per input byte.
TEST(DecodeAdapterList, NamesStopAtNulAndReplaceInvalidUtf8) {
  struct Case {
    const char* what;
    std::string raw;  // at most 256 bytes, written into name slot 0
    std::string expected;
  };
  const std::string full(256, 'n');
  const Case cases[] = {
      {"256 bytes without a NUL are taken whole", full, full},
      {"bytes after the first NUL are ignored", std::string("eth0\0junk", 9), "eth0"},
      {"empty name", "", ""},
      {"valid multi-byte text", "\xEC\x9D\xB4\xEB\x8D\x94\xEB\x84\xB7 \xF0\x9F\x98\x80",
       "\xEC\x9D\xB4\xEB\x8D\x94\xEB\x84\xB7 \xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"byte never valid", "\xFF", "\xEF\xBF\xBD"},
      {"truncated sequence is one replacement", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"truncated at the end of 256 bytes", std::string(254, 'x') + "\xE2\x82",
       std::string(254, 'x') + "\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    AdapterListReply reply;
    reply.count(1);
    // Only the name matters here. The handle, medium, MAC and MTU are fillers.
    reply.adapter(0, c.raw, 1, 0, {}, 1500);
    const auto adapters = decode_adapter_list(reply.bytes());
    ASSERT_EQ(adapters.size(), 1u) << c.what;
    EXPECT_EQ(adapters[0].name, c.expected) << c.what;
  }
}

// A reply one byte short of 8836 decodes to no adapters, even though it claims one.
TEST(DecodeAdapterList, ShortReplyYieldsNothing) {
  AdapterListReply reply;
  reply.count(1);
  const Bytes& bytes = reply.bytes();
  EXPECT_TRUE(decode_adapter_list(std::span(bytes).first(8835)).empty());
}

TEST(VersionText, ReadsTheVersionWord) {
  struct Case {
    std::uint32_t word;
    const char* text;
  };
  const Case cases[] = {
      {0x06023000, "3.6.2"},  // high byte 6, next byte 2, bits 12-15 = 3
      {0x00000000, "0.0.0"},
      {0xFFFFFFFF, "15.255.255"},
      {0x0C1F4FFF, "4.12.31"},  // bits 0-11 and other nibbles ignored
  };
  for (const auto& c : cases) EXPECT_EQ(version_text(c.word), c.text) << std::hex << c.word;
}

// ---- Against the simulated driver ------------------------------------------------------

class FilterDriverSim : public ::testing::Test {
 protected:
  // Two adapters are installed. Wi-Fi is given no MAC, so its MAC decodes as zeros. The driver is
  // kept in an optional only after a successful open, so tests use it directly.
  void SetUp() override {
    sim_ = sim::Sim::install({{.name = std::string(kEthernetName),
                               .handle = kEthernet,
                               .mac = {0x02, 0, 0, 0, 0, 1},
                               .mtu = 1500,
                               .medium = 0},
                              {.name = "Wi-Fi", .handle = kWifi, .mtu = 1480, .medium = 9}});
    auto driver = FilterDriver::open("NDISRD");
    ASSERT_TRUE(driver) << driver.error().message();
    driver_.emplace(std::move(*driver));
  }

  // Every byte is the tag except bytes 12 and 13, which are set to 0x08 0x00, the Ethernet type
  // field for IPv4. The default size is 60 bytes.
  static Bytes frame(std::uint8_t tag, std::size_t size = 60) {
    Bytes bytes(size, tag);
    bytes[12] = 0x08;
    bytes[13] = 0x00;
    return bytes;
  }

  std::shared_ptr<sim::Sim> sim_;
  std::optional<FilterDriver> driver_;
};

// Adapters come back in the order they were installed, with every field. The registry path is
// built from the device name NDISRD.
TEST_F(FilterDriverSim, BoundAdaptersInDriverOrder) {
  const auto adapters = driver_->bound_adapters();
  ASSERT_TRUE(adapters);
  const std::vector<AdapterInfo> expected = {
      {.name = std::string(kEthernetName),
       .handle = kEthernet,
       .medium = 0,
       .mac = {0x02, 0, 0, 0, 0, 1},
       .mtu = 1500},
      {.name = "Wi-Fi", .handle = kWifi, .medium = 9, .mac = {}, .mtu = 1480}};
  EXPECT_EQ(*adapters, expected);
  EXPECT_EQ(driver_->registry_path(), R"(SYSTEM\CurrentControlSet\Services\NDISRD\Parameters)");
}

// Each armed failure applies to one request code. A handle the simulation does not know gives
// ENODEV without any armed failure.
TEST_F(FilterDriverSim, RequestFailuresAreTheSystemErrorAsIs) {
  sim_->fail_next(platform::ndisrd::kGetTcpipInterfaces, EACCES);
  sim_->fail_next(platform::ndisrd::kSetAdapterMode, EPERM);
  sim_->fail_next(platform::ndisrd::kFlushAdapterQueue, EIO);
  EXPECT_EQ(error_text(driver_->bound_adapters()), os_text(EACCES));
  EXPECT_EQ(error_text(driver_->set_adapter_mode(kEthernet, 1)), os_text(EPERM));
  EXPECT_EQ(error_text(driver_->flush_adapter_queue(kEthernet)), os_text(EIO));
  EXPECT_EQ(error_text(driver_->set_adapter_mode(0xDEAD, 1)), os_text(ENODEV));
}

// An empty read returns 0, and sending the empty batch makes 0 sends. Pushing frames signals the
// bound event. A read returns the frames in push order, at their own sizes, and each is marked to
// pass.
TEST_F(FilterDriverSim, CaptureRoundTrip) {
  auto event = platform::Event::create();
  ASSERT_TRUE(event);
  ASSERT_TRUE(driver_->set_event(kEthernet, *event));
  ASSERT_TRUE(driver_->set_adapter_mode(kEthernet, platform::ndisrd::kModeDivertSent));
  EXPECT_TRUE(sim_->event_bound(kEthernet));
  EXPECT_EQ(sim_->mode(kEthernet), platform::ndisrd::kModeDivertSent);

  PacketBatch batch;
  ASSERT_EQ(driver_->read_packets(kEthernet, batch), 0u);  // nothing queued yet
  EXPECT_EQ(driver_->send_packets_to_adapter(kEthernet, batch), 0u);

  sim_->push(kEthernet, frame(0xA1, 60));
  sim_->push(kEthernet, frame(0xB2, 1514));
  sim_->push(kEthernet, frame(0xC3, 14));
  EXPECT_EQ(event->wait(0ms), true);

  ASSERT_EQ(driver_->read_packets(kEthernet, batch), 3u);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(Bytes(batch.frame(0).begin(), batch.frame(0).end()), frame(0xA1, 60));
  EXPECT_EQ(Bytes(batch.frame(1).begin(), batch.frame(1).end()), frame(0xB2, 1514));
  EXPECT_EQ(Bytes(batch.frame(2).begin(), batch.frame(2).end()), frame(0xC3, 14));
  EXPECT_TRUE(batch.passes(0) && batch.passes(1) && batch.passes(2));

  // The engine rewrites one packet in place and consumes another.
  batch.frame(0)[20] = 0x5A;
  // Marking packet 1 as consumed makes the send skip it, so 2 go out with the in-place edit kept.
  // drop_consumed then hands only the consumed packet to the driver. Repeating either call sends
  // nothing more.
  batch.consume(1);
  ASSERT_EQ(driver_->send_packets_to_adapter(kEthernet, batch), 2u);
  const auto sent = sim_->take_sent(kEthernet);
  ASSERT_EQ(sent.size(), 2u);
  Bytes rewritten = frame(0xA1, 60);
  rewritten[20] = 0x5A;
  EXPECT_EQ(sent[0].bytes, rewritten);
  EXPECT_EQ(sent[1].bytes, frame(0xC3, 14));
  // The consumed one is dropped, each packet's fate goes to the driver once.
  ASSERT_EQ(driver_->drop_consumed(kEthernet, batch), 1u);
  const auto dropped = sim_->take_dropped(kEthernet);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].bytes, frame(0xB2, 1514));
  EXPECT_EQ(driver_->drop_consumed(kEthernet, batch), 0u);
  EXPECT_EQ(driver_->send_packets_to_adapter(kEthernet, batch), 0u);

  // A later read passes its packets again, whatever the previous batch decided.
  sim_->push(kEthernet, frame(0xD4));
  // The new read resets the pass marks, so its single packet passes.
  ASSERT_EQ(driver_->read_packets(kEthernet, batch), 1u);
  EXPECT_TRUE(batch.passes(0));
  ASSERT_EQ(driver_->send_packets_to_adapter(kEthernet, batch), 1u);
  EXPECT_EQ(sim_->take_sent(kEthernet).at(0).bytes, frame(0xD4));

  sim_->push(kEthernet, frame(0xE5));
  // The flush empties what the driver still holds for the adapter.
  ASSERT_TRUE(driver_->flush_adapter_queue(kEthernet));
  EXPECT_EQ(sim_->queued(kEthernet), 0u);
  ASSERT_TRUE(driver_->set_adapter_mode(kEthernet, platform::ndisrd::kModeNone));
  EXPECT_EQ(sim_->mode(kEthernet), platform::ndisrd::kModeNone);
}

// A read takes at most 256 packets. The remaining 44 come on the next read. The tag 299 is
// narrowed to 43 (299 − 256). The send covers only the latest read's 44 packets.
TEST_F(FilterDriverSim, ReadsAtMost256PerRequest) {
  for (int i = 0; i < 300; ++i) sim_->push(kWifi, frame(static_cast<std::uint8_t>(i)));
  PacketBatch batch;
  EXPECT_EQ(driver_->read_packets(kWifi, batch), 256u);
  EXPECT_EQ(batch.frame(255)[0], 255);
  EXPECT_EQ(driver_->read_packets(kWifi, batch), 44u);
  EXPECT_EQ(batch.frame(43)[0], static_cast<std::uint8_t>(299));
  ASSERT_EQ(driver_->send_packets_to_adapter(kWifi, batch), 44u);
  EXPECT_EQ(sim_->take_sent(kWifi).size(), 44u);
}

// A failed read empties the batch, so packets from the earlier read cannot be sent again.
TEST_F(FilterDriverSim, FailedReadLeavesAnEmptyBatch) {
  sim_->push(kEthernet, frame(1));
  PacketBatch batch;
  ASSERT_EQ(driver_->read_packets(kEthernet, batch), 1u);
  sim_->fail_next(platform::ndisrd::kReadPackets, EIO);
  EXPECT_EQ(error_text(driver_->read_packets(kEthernet, batch)), os_text(EIO));
  EXPECT_EQ(batch.size(), 0u);
}

// Nothing is sent when every packet is consumed.
TEST_F(FilterDriverSim, SendingAFullyConsumedBatchIssuesNoRequest) {
  sim_->push(kEthernet, frame(1));
  PacketBatch batch;
  ASSERT_EQ(driver_->read_packets(kEthernet, batch), 1u);
  batch.consume(0);
  // A request would take this failure; none is made, so it stays armed for the next one.
  sim_->fail_next(platform::ndisrd::kSendPacketsToAdapter, EIO);
  EXPECT_EQ(driver_->send_packets_to_adapter(kEthernet, batch), 0u);
  sim_->push(kEthernet, frame(2));
  ASSERT_EQ(driver_->read_packets(kEthernet, batch), 1u);
  EXPECT_EQ(error_text(driver_->send_packets_to_adapter(kEthernet, batch)), os_text(EIO));
}

// ---- Injection ---------------------------------------------------------------------------

class InjectToStack : public FilterDriverSim {
 protected:
  // The engine logger's output is captured for the checks, and the sink is detached in TearDown.
  void SetUp() override {
    FilterDriverSim::SetUp();
    logger_ = log::get("pomu_engine::engine");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  void TearDown() override { std::erase(logger_->sinks(), sink_); }

  // The header is 14 bytes ending in the IPv4 type 0x08 0x00.
  static constexpr std::array<std::uint8_t, 14> kHeader = {1, 2, 3,  4,  5,  6,    7,
                                                           8, 9, 10, 11, 12, 0x08, 0x00};
  // Byte i is i × 7 + 0x45 modulo 256, so the bytes start 0x45, 0x4C, 0x53. Packets of different
  // sizes start alike but are told apart by length.
  static Bytes ip(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 0x45);
    return bytes;
  }

  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Sizes up to 1500 bytes each go up once, marked for the stack, as the header followed by the
// packet. Nothing is logged.
TEST_F(InjectToStack, IndicatesHeaderAndPacketUpToTheStack) {
  for (std::size_t size : {20u, 1499u, 1500u}) {
    inject_to_stack(*driver_, kEthernet, kHeader, ip(size));
    const auto indicated = sim_->take_indicated(kEthernet);
    ASSERT_EQ(indicated.size(), 1u) << size;
    EXPECT_EQ(indicated[0].device_flags, platform::ndisrd::kPacketToStack);
    Bytes expected(kHeader.begin(), kHeader.end());
    const Bytes packet = ip(size);
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(indicated[0].bytes, expected) << size;
  }
  EXPECT_EQ(log_.str(), "");
}

// Oversized packets are dropped before any request is made, so the armed failure never fires and
// nothing is logged.
TEST_F(InjectToStack, DropsPacketsAbove1500BytesSilently) {
  // Armed failure: a request for the oversized packet would log it.
  sim_->fail_next(platform::ndisrd::kSendPacketToMstcp, EIO);
  inject_to_stack(*driver_, kEthernet, kHeader, ip(1501));
  inject_to_stack(*driver_, kEthernet, kHeader, ip(65535));
  EXPECT_TRUE(sim_->take_indicated(kEthernet).empty());
  EXPECT_EQ(log_.str(), "");
}

// A failed request logs one warning with the OS error, and its packet is lost. The failure fires
// once, so the next inject goes through.
TEST_F(InjectToStack, LogsAFailureAndGoesOn) {
  sim_->fail_next(platform::ndisrd::kSendPacketToMstcp, EIO);
  inject_to_stack(*driver_, kEthernet, kHeader, ip(40));
  EXPECT_EQ(log_.str(), "warning inject failed: Input/output error (os error 5)\n");
  EXPECT_TRUE(sim_->take_indicated(kEthernet).empty());
  inject_to_stack(*driver_, kEthernet, kHeader, ip(40));
  EXPECT_EQ(sim_->take_indicated(kEthernet).size(), 1u);
}

// Adding only queues packets, and flush sends them up in one request. A packet over 1500 bytes is
// dropped at add, as with a single inject.
TEST_F(InjectToStack, ABatchGoesUpInOneRequestPerFullBatch) {
  InjectBatch batch(*driver_, kEthernet);
  batch.add(kHeader, ip(40));
  batch.add(kHeader, ip(1501));  // dropped silently, as alone
  batch.add(kHeader, ip(1500));
  EXPECT_TRUE(sim_->take_indicated(kEthernet).empty()) << "nothing before the flush";
  batch.flush();
  auto indicated = sim_->take_indicated(kEthernet);
  ASSERT_EQ(indicated.size(), 2u);
  EXPECT_EQ(indicated[0].bytes.size(), 14u + 40);
  EXPECT_EQ(indicated[1].bytes.size(), 14u + 1500);
  EXPECT_EQ(indicated[1].device_flags, platform::ndisrd::kPacketToStack);
  batch.flush();  // empty: no request (an armed failure stays armed)
  EXPECT_EQ(log_.str(), "");

  // 300 packets: a full batch of 256 leaves by itself with the 257th, the rest at the flush.
  // The first request fails: its packets are lost, logged once, and the next goes on.
  sim_->fail_next(platform::ndisrd::kSendPacketsToMstcp, EIO);
  // Packet sizes run from 20 to 319. Adding the 257th sends the first 256 (sizes 20 to 275) in a
  // request that fails, so they are lost. The 44 that remain have sizes 276 to 319, so the first
  // one indicated is 14 + 20 + 256 bytes.
  for (std::size_t i = 0; i < 300; ++i) batch.add(kHeader, ip(20 + i));
  EXPECT_EQ(batch.size(), 300u - 256u);
  batch.flush();
  EXPECT_EQ(log_.str(), "warning inject failed: Input/output error (os error 5)\n");
  indicated = sim_->take_indicated(kEthernet);
  ASSERT_EQ(indicated.size(), 44u);
  EXPECT_EQ(indicated.front().bytes.size(), 14u + 20 + 256);
  EXPECT_EQ(indicated.back().bytes.size(), 14u + 20 + 299);
}

// ---- Opening and the version probe -------------------------------------------------------

TEST(DriverVersion, ReportsTheInstalledDriverAndClosesItsHandle) {
  // The probe opens the driver, reads the version word and closes the handle again, whether the
  // read succeeds or fails. On failure there is no version.
  auto installed = sim::Sim::install({{.name = "eth0", .handle = 1}});
  installed->set_version(0x06023000);
  EXPECT_EQ(driver_version(), "3.6.2");
  EXPECT_EQ(installed->open_handles(), 0u);

  installed->fail_next(platform::ndisrd::kGetVersion, EIO);
  EXPECT_EQ(driver_version(), std::nullopt);
  EXPECT_EQ(installed->open_handles(), 0u);
}

TEST(DriverVersion, AbsentWithoutADriver) {
  // The simulated backend without an installed Sim is a machine without the driver.
  ::setenv("POMU_FILTER_BACKEND", "sim", 1);
  EXPECT_EQ(driver_version(), std::nullopt);
  const auto opened = FilterDriver::open("NDISRD");
  ASSERT_FALSE(opened);
  EXPECT_EQ(fmt::format("{}", driver_open_error(opened.error())),
            "cannot open the WinpkFilter driver (is it installed, and are we elevated?): "
            "No such file or directory (os error 2)");
  ::unsetenv("POMU_FILTER_BACKEND");
}

// The simulation knows only the NDISRD device name. Any other name fails as a missing file.
TEST(FilterDriverOpen, OtherDeviceNamesDoNotExist) {
  auto installed = sim::Sim::install({{.name = "eth0", .handle = 1}});
  EXPECT_TRUE(FilterDriver::open("NDISRD"));
  EXPECT_EQ(error_text(FilterDriver::open("NDISRD2")), os_text(ENOENT));
}

}  // namespace
}  // namespace pomu::engine
