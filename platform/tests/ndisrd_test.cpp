// The NDISRD device's control requests against their byte layouts, on the simulated driver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "platform/control_device.h"
#include "platform/event.h"
#include "platform/ndisrd/device.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/sim.h"

namespace pomu::platform {
namespace {

using namespace std::chrono_literals;
namespace abi = ndisrd;

// Drives a DeviceHandle opened on the simulated NDISRD driver with raw control requests. Each test
// checks both the bytes returned and the Sim's own view of modes, queues, events, and sent or
// indicated frames. Requests are assembled at fixed byte offsets by the put_ and get_ helpers, not
// through the ABI structs. The fixture installs a Sim with two adapters, then opens one handle.
// Tests push frames into the Sim, move them with read, send and inject requests, and take the
// results back out. kEth and kWifi are the adapter handles the Sim is given and the requests name.
constexpr std::uint64_t kEth = 0x1111;
constexpr std::uint64_t kWifi = 0x2222;

using bytes::bytes_of;
using bytes::writable_bytes_of;

// Fields go through memcpy in host byte order, so they can sit at unaligned offsets in a byte
// vector. The caller must keep at+4 or at+8 inside the buffer.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}
void put_u64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
  std::memcpy(bytes.data() + at, &value, 8);
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

// Every byte equals tag except 12 and 13, the EtherType, which are set to 0x0800 (IPv4). size must
// be at least 14, and frame(3, 14) is a bare header. The same tag and size always give an equal
// vector, so a frame read back can be compared to a freshly built one.
std::vector<std::uint8_t> frame(std::uint8_t tag, std::size_t size = 60) {
  std::vector<std::uint8_t> bytes(size, tag);
  bytes[12] = 0x08;
  bytes[13] = 0x00;
  return bytes;
}

// A multi-packet request built byte by byte from the documented offsets, so a wrong struct
// in the ABI header cannot hide behind itself.
std::vector<std::uint8_t> multi_request(std::uint64_t adapter,
                                        std::span<abi::PacketBuffer> buffers) {
  // 2064 bytes is a 16-byte header plus 256 eight-byte buffer slots (16 + 256*8). The adapter
  // handle sits at 0 and the count at 8, and the device writes the number of frames read at 12. A
  // count of 257 has no slot for its last buffer and is refused.
  std::vector<std::uint8_t> bytes(2064, 0);
  put_u64(bytes, 0, adapter);
  put_u32(bytes, 8, static_cast<std::uint32_t>(buffers.size()));
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // Each slot holds the address of the caller's PacketBuffer. The device reads and writes those
    // buffers directly, so they must outlive the request.
    put_u64(bytes, 16 + 8 * i, reinterpret_cast<std::uintptr_t>(&buffers[i]));
  }
  return bytes;
}

std::vector<std::uint8_t> frame_of(const abi::PacketBuffer& buffer) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&buffer);
  // The frame length is the u32 at offset 20, and the frame bytes begin at offset 52.
  const std::uint32_t length = get_u32(base + 20);
  return {base + 52, base + 52 + length};
}

class NdisrdSim : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string long_name(256, 'n');  // exactly 256 bytes: no room for a NUL
    sim_ = abi::sim::Sim::install({
        {.name = R"(\DEVICE\{6F1A2B3C-0000-4000-8000-00000000E701} (eth0))",
         .handle = kEth,
         .mac = {0x02, 0, 0, 0, 0, 0x01},
         .mtu = 1500},
        {.name = long_name,
         .handle = kWifi,
         .mac = {0x02, 0, 0, 0, 0, 0x02},
         .mtu = 1480,
         .medium = 9},
    });
    // Opened only after install, since with no Sim installed the device path answers ENOENT.
    auto device = DeviceHandle::open(abi::kDevicePath);
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
  }

  Result<std::uint32_t> control(std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out = {}) {
    return device_->control(code, in, out);
  }

  // Uses one buffer as both input and output and expects all 2064 bytes back. It returns the count
  // the device wrote at offset 12; on failure that field still holds the 0 that multi_request put
  // there.
  std::uint32_t read(std::uint64_t adapter, std::span<abi::PacketBuffer> buffers) {
    auto request = multi_request(adapter, buffers);
    auto done = control(abi::kReadPackets, request, request);
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_EQ(done.value_or(0), 2064u);
    return get_u32(request.data() + 12);
  }

  std::shared_ptr<abi::sim::Sim> sim_;
  std::optional<DeviceHandle> device_;
};

TEST_F(NdisrdSim, OpensOnlyTheFilterDevice) {
  struct Case {
    const char* path;
    bool opens;
  };
  const Case cases[] = {
      {R"(\\.\NDISRD)", true},
      {R"(\\.\ndisrd)", true},
      {R"(\\.\NDISRD2)", false},
      {"NDISRD", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto device = DeviceHandle::open(c.path);
    EXPECT_EQ(device.has_value(), c.opens) << c.path;
    if (!device) {
      EXPECT_EQ(device.error().message(), os_error(ENOENT).message()) << c.path;
    }
  }
}

TEST_F(NdisrdSim, VersionWordIsReturnedInPlace) {
  sim_->set_version((6u << 24) | (2u << 16) | (3u << 12));
  // kVersionQuery goes in, and the version comes back in the same four bytes, with 4 reported as
  // returned.
  std::uint32_t word = abi::kVersionQuery;
  auto done = control(abi::kGetVersion, bytes_of(word), writable_bytes_of(word));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, 4u);
  EXPECT_EQ(word, (6u << 24) | (2u << 16) | (3u << 12));
}

TEST_F(NdisrdSim, AdapterListFollowsTheLayout) {
  // 8836 bytes holds 32 entries as parallel arrays. The count is at 0 and the 256-byte names start
  // at 4 (4 + 32*256 = 8196). Then come 8-byte handles from 8196, 4-byte media from 8452, 6-byte
  // MACs from 8580 and 2-byte MTUs from 8772, ending at 8836. The 0xEE fill exposes any byte left
  // unwritten.
  std::vector<std::uint8_t> list(8836, 0xEE);
  auto done = control(abi::kGetTcpipInterfaces, {}, list);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, 8836u);
  EXPECT_EQ(get_u32(list.data()), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list.data() + 4),
               R"(\DEVICE\{6F1A2B3C-0000-4000-8000-00000000E701} (eth0))");
  // The second name fills its 256-byte slot with no terminator, so it is compared as exactly 256
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data() + 4 + 256), 256),
            std::string(256, 'n'));
  EXPECT_EQ(get_u64(list.data() + 8196), kEth);
  EXPECT_EQ(get_u64(list.data() + 8196 + 8), kWifi);
  EXPECT_EQ(get_u32(list.data() + 8452 + 4), 9u);
  EXPECT_EQ(list[8580 + 5], 0x01);
  EXPECT_EQ(list[8580 + 6 + 5], 0x02);
  std::uint16_t mtu;
  std::memcpy(&mtu, list.data() + 8772 + 2, 2);
  EXPECT_EQ(mtu, 1480);
  // Entries past the count are zero, not left over from the caller's buffer.
  EXPECT_EQ(get_u64(list.data() + 8196 + 16), 0u);
}

TEST_F(NdisrdSim, MalformedRequestsFailWithTheSystemError) {
  // Each buffer is wrong for one request. 11 bytes is one under the 12-byte mode request, and 7 is
  // one under a flush's 8-byte handle. A count of 257 is one over the 256 slots. A count of 1 over
  // a zeroed slot points at no buffer, and a zero buffer field in a 16-byte inject is a null
  // pointer.
  std::vector<std::uint8_t> small(11, 0);
  std::vector<std::uint8_t> big(4096, 0);
  std::vector<std::uint8_t> unknown_adapter(12, 0);
  put_u64(unknown_adapter, 0, 0x9999);
  std::vector<std::uint8_t> too_many = multi_request(kEth, {});
  put_u32(too_many, 8, 257);
  std::vector<std::uint8_t> null_slot = multi_request(kEth, {});
  put_u32(null_slot, 8, 1);
  std::vector<std::uint8_t> not_an_event(16, 0);
  put_u64(not_an_event, 0, kEth);
  put_u64(not_an_event, 8, 1);  // standard output, not an eventfd
  std::vector<std::uint8_t> null_packet(16, 0);
  put_u64(null_packet, 0, kEth);

  struct Case {
    const char* what;
    std::uint32_t code;
    std::span<const std::uint8_t> in;
    std::span<std::uint8_t> out;
    int error;
  };
  const Case cases[] = {
      {"unknown code", 0x83002000, big, big, ENOTTY},
      {"version into 3 bytes", abi::kGetVersion, big, std::span(big).first(3), EINVAL},
      {"adapter list too short", abi::kGetTcpipInterfaces, {}, std::span(big).first(4096), EINVAL},
      {"mode too short", abi::kSetAdapterMode, small, {}, EINVAL},
      {"mode for unknown adapter", abi::kSetAdapterMode, unknown_adapter, {}, ENODEV},
      {"flush too short", abi::kFlushAdapterQueue, std::span(small).first(7), {}, EINVAL},
      {"event on a non-eventfd", abi::kSetEvent, not_an_event, {}, EBADF},
      {"read without output", abi::kReadPackets, too_many, {}, EINVAL},
      {"read of 257", abi::kReadPackets, too_many, too_many, EINVAL},
      {"read into a null buffer", abi::kReadPackets, null_slot, null_slot, EINVAL},
      {"send of 257", abi::kSendPacketsToAdapter, too_many, {}, EINVAL},
      {"inject a null buffer", abi::kSendPacketToMstcp, null_packet, {}, EINVAL},
      {"inject 257", abi::kSendPacketsToMstcp, too_many, {}, EINVAL},
      {"inject from a null slot", abi::kSendPacketsToMstcp, null_slot, {}, EINVAL},
  };
  for (const auto& c : cases) {
    auto done = control(c.code, c.in, c.out);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message(), os_error(c.error).message()) << c.what;
  }
}

// The device says it takes exactly the requests it answers (an empty buffer is too short for
// each of them), and answers the rest as unknown. Codes the driver defines beyond ours are
// not ours: the function after READ_PACKETS is the driver's SET_ADAPTER_HWFILTER_EVENT.
TEST_F(NdisrdSim, TakesExactlyTheRequestsItAnswers) {
  struct Case {
    const char* what;
    std::uint32_t code;
    bool taken;
  };
  const Case cases[] = {
      {"GET_VERSION", abi::kGetVersion, true},
      {"GET_TCPIP_INTERFACES", abi::kGetTcpipInterfaces, true},
      {"SEND_PACKET_TO_MSTCP", abi::kSendPacketToMstcp, true},
      {"SET_ADAPTER_MODE", abi::kSetAdapterMode, true},
      {"FLUSH_ADAPTER_QUEUE", abi::kFlushAdapterQueue, true},
      {"SET_EVENT", abi::kSetEvent, true},
      {"SEND_PACKETS_TO_ADAPTER", abi::kSendPacketsToAdapter, true},
      {"SEND_PACKETS_TO_MSTCP", abi::kSendPacketsToMstcp, true},
      {"READ_PACKETS", abi::kReadPackets, true},
      {"DROP_PACKETS", abi::kDropPackets, true},
      {"below the driver's first function", 0x83002000, false},
      {"the function after READ_PACKETS", 0x8300211C, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_->takes(c.code), c.taken) << c.what;
    // An empty request is too short for every code the device takes, so every call fails.
    // is_unknown_request separates a taken code's size error from the unknown-request answer given
    // to the rest.
    auto done = control(c.code, {}, {});
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(is_unknown_request(done.error()), !c.taken)
        << c.what << ": " << done.error().message();
  }
}

// A device that does not define DROP_PACKETS, as the Windows driver does not, says so
// before it is sent one, and answers one as unknown; it takes its other requests still.
TEST_F(NdisrdSim, ADeviceWithoutTheDropSaysSo) {
  // Once undefined, takes reports the code absent before anything is sent. Sending it still gets
  // the unknown-request error and drops nothing.
  sim_->undefine(abi::kDropPackets);
  EXPECT_FALSE(device_->takes(abi::kDropPackets));
  EXPECT_TRUE(device_->takes(abi::kReadPackets));
  std::vector<abi::PacketBuffer> buffers(1);
  auto done = control(abi::kDropPackets, multi_request(kEth, buffers));
  ASSERT_FALSE(done);
  EXPECT_TRUE(is_unknown_request(done.error())) << done.error().message();
  EXPECT_TRUE(sim_->take_dropped(kEth).empty());
}

TEST_F(NdisrdSim, OversizedFrameIsRefusedBeforeAnythingIsSent) {
  std::vector<abi::PacketBuffer> buffers(2);
  std::memset(buffers.data(), 0, sizeof(abi::PacketBuffer) * 2);
  buffers[0].length = 60;
  // 1515 is one byte over the 1514-byte frame carried later. The valid 60-byte first buffer is not
  // sent either, so the batch is checked whole before any frame leaves.
  buffers[1].length = 1515;
  auto request = multi_request(kEth, buffers);
  auto done = control(abi::kSendPacketsToAdapter, request);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), os_error(EINVAL).message());
  EXPECT_TRUE(sim_->take_sent(kEth).empty());
}

TEST_F(NdisrdSim, ReadSendAndInjectCarryFramesUnchanged) {
  auto event = Event::create();
  ASSERT_TRUE(event);
  abi::AdapterEvent bind{.adapter_handle = kEth, .event_handle = event->native_handle()};
  ASSERT_TRUE(control(abi::kSetEvent, bytes_of(bind)));
  abi::AdapterMode mode{.adapter_handle = kEth, .flags = abi::kModeDivertSent};
  ASSERT_TRUE(control(abi::kSetAdapterMode, bytes_of(mode)));
  EXPECT_EQ(sim_->mode(kEth), abi::kModeDivertSent);
  // Event bound and mode set with nothing queued, so the event stays unsignalled until the first
  // push.
  EXPECT_EQ(event->wait(0ms), false);

  sim_->push(kEth, frame(1));
  sim_->push(kEth, frame(2, 1514));
  sim_->push(kEth, frame(3, 14));
  EXPECT_EQ(event->wait(0ms), true);

  std::vector<abi::PacketBuffer> buffers(2);
  // Two buffers take only the first two of three queued frames, in arrival order, and frame 3
  // stays queued. Frames read here carry kPacketFromStack.
  ASSERT_EQ(read(kEth, buffers), 2u);
  EXPECT_EQ(frame_of(buffers[0]), frame(1));
  EXPECT_EQ(frame_of(buffers[1]), frame(2, 1514));
  EXPECT_EQ(buffers[0].device_flags, abi::kPacketFromStack);
  EXPECT_EQ(read(kWifi, buffers), 0u) << "queues are per adapter";

  // Send both back in reverse order: the device keeps the order it is given.
  std::swap(buffers[0], buffers[1]);
  auto send = multi_request(kEth, buffers);
  auto sent_bytes = control(abi::kSendPacketsToAdapter, send);
  ASSERT_TRUE(sent_bytes) << sent_bytes.error().message();
  // A successful send reports 0 bytes returned. take_sent lists frames in slot order, not in the
  // order they were read.
  EXPECT_EQ(*sent_bytes, 0u);
  auto sent = sim_->take_sent(kEth);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, frame(2, 1514));
  EXPECT_EQ(sent[1].bytes, frame(1));

  // std::span(buffers).first(2) is all of buffers. Only frame 3 remains, so one frame comes back
  // and the next read finds none.
  ASSERT_EQ(read(kEth, std::span(buffers).first(2)), 1u);
  EXPECT_EQ(frame_of(buffers[0]), frame(3, 14));
  EXPECT_EQ(read(kEth, buffers), 0u);

  // buffers[0] now holds frame 3. A single PacketRequest carrying its address indicates it to the
  // stack unchanged, flags included.
  buffers[0].device_flags = abi::kPacketToStack;
  abi::PacketRequest inject{.adapter_handle = kEth,
                            .buffer = reinterpret_cast<std::uintptr_t>(&buffers[0])};
  ASSERT_TRUE(control(abi::kSendPacketToMstcp, bytes_of(inject)));
  auto indicated = sim_->take_indicated(kEth);
  ASSERT_EQ(indicated.size(), 1u);
  EXPECT_EQ(indicated[0].device_flags, abi::kPacketToStack);
  EXPECT_EQ(indicated[0].bytes, frame(3, 14));

  // Several at once, in the order given.
  std::vector<abi::PacketBuffer> replies(3);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Tags 10, 11 and 12 with sizes 60, 61 and 62, each length set to match its copied bytes.
    const auto bytes = frame(static_cast<std::uint8_t>(10 + i), 60 + i);
    replies[i].device_flags = abi::kPacketToStack;
    replies[i].length = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(replies[i].frame, bytes.data(), bytes.size());
  }
  auto injected = control(abi::kSendPacketsToMstcp, multi_request(kEth, replies));
  ASSERT_TRUE(injected) << injected.error().message();
  indicated = sim_->take_indicated(kEth);
  ASSERT_EQ(indicated.size(), 3u);
  for (std::size_t i = 0; i < indicated.size(); ++i) {
    EXPECT_EQ(indicated[i].bytes, frame(static_cast<std::uint8_t>(10 + i), 60 + i));
    EXPECT_EQ(indicated[i].device_flags, abi::kPacketToStack);
  }
  EXPECT_TRUE(sim_->take_sent(kEth).empty()) << "nothing went to the adapter";
}

// Binding to an adapter with a frame already queued signals at once, so a waiter does not depend
// on a later packet.
TEST_F(NdisrdSim, BindingAnEventSignalsPacketsAlreadyQueued) {
  sim_->push(kEth, frame(1));
  auto event = Event::create();
  ASSERT_TRUE(event);
  abi::AdapterEvent bind{.adapter_handle = kEth, .event_handle = event->native_handle()};
  ASSERT_TRUE(control(abi::kSetEvent, bytes_of(bind)));
  EXPECT_EQ(event->wait(0ms), true);
}

TEST_F(NdisrdSim, FlushDropsWhatIsQueued) {
  sim_->push(kEth, frame(1));
  sim_->push(kEth, frame(2));
  const abi::AdapterHandle handle = kEth;
  // A flush request is only the 8-byte adapter handle.
  ASSERT_TRUE(control(abi::kFlushAdapterQueue, bytes_of(handle)));
  EXPECT_EQ(sim_->queued(kEth), 0u);
  std::vector<abi::PacketBuffer> buffers(4);
  EXPECT_EQ(read(kEth, buffers), 0u);
}

TEST_F(NdisrdSim, ClosingTheHandleRestoresWhatItSet) {
  auto event = Event::create();
  ASSERT_TRUE(event);
  auto opened = DeviceHandle::open(abi::kDevicePath);
  ASSERT_TRUE(opened);
  // A second handle, so open_handles is 2. The fixture's handle sets kWifi's mode, which must
  // survive this handle closing.
  std::optional<DeviceHandle> other(std::move(*opened));
  EXPECT_EQ(sim_->open_handles(), 2u);

  abi::AdapterMode mode{.adapter_handle = kEth, .flags = abi::kModeDivertSent};
  ASSERT_TRUE(other->control(abi::kSetAdapterMode, bytes_of(mode), {}));
  abi::AdapterEvent bind{.adapter_handle = kEth, .event_handle = event->native_handle()};
  ASSERT_TRUE(other->control(abi::kSetEvent, bytes_of(bind), {}));
  abi::AdapterMode wifi{.adapter_handle = kWifi, .flags = abi::kModeDivertSent};
  ASSERT_TRUE(control(abi::kSetAdapterMode, bytes_of(wifi)));
  sim_->push(kEth, frame(1));

  // Closing it resets kEth's mode to kModeNone, unbinds its event and drops the frame pushed
  // there.
  other.reset();
  EXPECT_EQ(sim_->open_handles(), 1u);
  EXPECT_EQ(sim_->mode(kEth), abi::kModeNone);
  EXPECT_FALSE(sim_->event_bound(kEth));
  EXPECT_EQ(sim_->queued(kEth), 0u);
  EXPECT_EQ(sim_->mode(kWifi), abi::kModeDivertSent) << "another handle's mode stays";
}

TEST_F(NdisrdSim, EventBoundByTheDeviceOutlivesTheCallersEvent) {
  auto created = Event::create();
  ASSERT_TRUE(created);
  std::optional<Event> event(std::move(*created));
  abi::AdapterEvent bind{.adapter_handle = kEth, .event_handle = event->native_handle()};
  ASSERT_TRUE(control(abi::kSetEvent, bytes_of(bind)));
  event.reset();
  // The device signals its own copy; nothing else gets written to.
  sim_->push(kEth, frame(1));
  // Binding handle 0 unbinds the adapter's event.
  bind.event_handle = 0;
  ASSERT_TRUE(control(abi::kSetEvent, bytes_of(bind)));
  EXPECT_FALSE(sim_->event_bound(kEth));
}

TEST_F(NdisrdSim, InjectedFailuresAnswerTheNextRequests) {
  // The next 2 READ_PACKETS requests fail with EIO. The third is answered normally and finds the
  // queue empty.
  sim_->fail_next(abi::kReadPackets, EIO, 2);
  std::vector<abi::PacketBuffer> buffers(1);
  for (int i = 0; i < 2; ++i) {
    auto request = multi_request(kEth, buffers);
    auto done = control(abi::kReadPackets, request, request);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), os_error(EIO).message());
  }
  EXPECT_EQ(read(kEth, buffers), 0u);
}

// An attached descriptor keeps the event signalled while it is readable. A reset does not clear it
// while the pipe holds a byte, but draining does. signal() sets the event by itself, and after
// detach a new byte no longer signals.
TEST(NdisrdEventSignal, AttachedDescriptorSignalsWhileReadable) {
  auto event = Event::create();
  ASSERT_TRUE(event);
  auto signal = abi::EventSignal::from_handle(event->native_handle());
  ASSERT_TRUE(signal) << signal.error().message();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(signal->attach(pipe_ends[0]), 0);

  EXPECT_EQ(event->wait(0ms), false);
  ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
  EXPECT_EQ(event->wait(0ms), true);
  ASSERT_TRUE(event->reset());
  EXPECT_EQ(event->wait(0ms), true) << "still readable: still signalled after a reset";
  char byte;
  ASSERT_EQ(::read(pipe_ends[0], &byte, 1), 1);
  EXPECT_EQ(event->wait(0ms), false);

  signal->signal();
  EXPECT_EQ(event->wait(0ms), true);
  ASSERT_TRUE(event->reset());
  signal->detach(pipe_ends[0]);
  ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
  EXPECT_EQ(event->wait(0ms), false) << "detached";
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(NdisrdEventSignal, OnlyAnEventHandleIsAccepted) {
  auto event = Event::create();
  ASSERT_TRUE(event);
  const std::uint64_t handle = event->native_handle();
  // Rejected: handle 1, the handle with its 32-bit halves swapped, with its low 16 bits all set,
  // and with bit 62 added; each gives EBADF.
  const std::uint64_t swapped = (handle << 32) | (handle >> 32);
  for (std::uint64_t bad :
       {std::uint64_t{1}, swapped, handle | 0xFFFF, handle + (std::uint64_t{1} << 62)}) {
    auto signal = abi::EventSignal::from_handle(bad);
    ASSERT_FALSE(signal) << std::hex << bad;
    EXPECT_EQ(signal.error().message(), os_error(EBADF).message());
  }
}

// POMU_FILTER_BACKEND picks the driver. "sim" with no Sim installed gives ENOENT and no driver,
// and an unknown name gives a message naming both choices. With the variable unset, an installed
// Sim makes the driver available until the Sim is destroyed. The variable is cleared at the end so
// later tests see the default.
TEST(NdisrdBackend, NoDriverWithoutAnInstalledSim) {
  ::setenv("POMU_FILTER_BACKEND", "sim", 1);
  auto device = DeviceHandle::open(abi::kDevicePath);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), os_error(ENOENT).message());
  EXPECT_FALSE(abi::available());

  ::setenv("POMU_FILTER_BACKEND", "carrier-pigeon", 1);
  device = DeviceHandle::open(abi::kDevicePath);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(),
            "unknown POMU_FILTER_BACKEND \"carrier-pigeon\" (nfqueue or sim)");
  ::unsetenv("POMU_FILTER_BACKEND");

  auto sim = abi::sim::Sim::install({});
  EXPECT_TRUE(abi::available());
  sim.reset();
  ::setenv("POMU_FILTER_BACKEND", "sim", 1);
  EXPECT_FALSE(abi::available()) << "uninstalled with the Sim";
  ::unsetenv("POMU_FILTER_BACKEND");
}

}  // namespace
}  // namespace pomu::platform
