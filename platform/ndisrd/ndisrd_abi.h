#pragma once

// The control interface of the packet-filter device NDISRD: request codes and the exact
// buffer layouts the device reads and writes. Buffers are little-endian and packed; the
// structs below mirror them byte for byte (checked by the static_asserts), so a caller may
// memcpy a struct into a request buffer or read one out of a reply.
//
// Packet addresses inside requests (PacketRequest::buffer, MultiPacketRequest::buffers)
// are the addresses of PacketBuffer objects in the caller's own memory, as with the
// Windows driver: the device is in-process on Linux, so it reads and writes them there.
//
// The event handle in an AdapterEvent is a platform::Event's native_handle(): its eventfd's
// number in the upper 32 bits and its epoll set's in the lower. The device keeps its own
// duplicates while the event is bound, so closing the Event early never makes the device
// signal an unrelated descriptor. It signals the event by writing to the eventfd (the
// simulated driver) or by putting its packet queue's descriptor into the epoll set, so the
// event counts as signalled while packets are queued (the nfqueue backend). A handle of 0
// unbinds the adapter's event.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pomu::platform::ndisrd {

static_assert(std::endian::native == std::endian::little,
              "the device's buffers are little-endian and mirrored by plain structs");

// Control codes (buffered method), fixed by the driver, but for DROP_PACKETS (below).
inline constexpr std::uint32_t kGetVersion = 0x830020C0;            // GET_VERSION
inline constexpr std::uint32_t kGetTcpipInterfaces = 0x830020C4;    // GET_TCPIP_INTERFACES
inline constexpr std::uint32_t kSendPacketToMstcp = 0x830020CC;     // SEND_PACKET_TO_MSTCP
inline constexpr std::uint32_t kSetAdapterMode = 0x830020D4;        // SET_ADAPTER_MODE
inline constexpr std::uint32_t kFlushAdapterQueue = 0x830020D8;     // FLUSH_ADAPTER_QUEUE
inline constexpr std::uint32_t kSetEvent = 0x830020DC;              // SET_EVENT
inline constexpr std::uint32_t kSendPacketsToAdapter = 0x83002110;  // SEND_PACKETS_TO_ADAPTER
inline constexpr std::uint32_t kSendPacketsToMstcp = 0x83002114;    // SEND_PACKETS_TO_MSTCP
inline constexpr std::uint32_t kReadPackets = 0x83002118;           // READ_PACKETS
// This stand-in's own (DROP_PACKETS, MultiPacketRequest input): the caller consumed these
// read packets and lets the device know at once, rather than by leaving them out until the
// next read. The stand-in holds a read packet in the kernel until it hears its fate, and a
// consumed packet's verdict is what confirms its connection in connection tracking: a
// caller that sends something in the packet's place (a tunnel datagram whose answer it
// injects) drops it before it injects the answer, so the answer never meets a connection
// still unconfirmed. A driver whose read packets are the caller's from the read on (the
// Windows driver) has nothing to do, and is never sent it: a caller asks only a device
// known to take it (platform::DeviceHandle::takes).
// Codes are CTL_CODE(0x8300, function, METHOD_BUFFERED, FILE_ANY_ACCESS), i.e. 0x83000000 |
// function << 2. The driver numbers its requests upwards from function 0x830 and defines
// the ones after READ_PACKETS (0x847 is SET_ADAPTER_HWFILTER_EVENT) and more with each
// version, so a code next to them could be run as one of the driver's, this buffer read as
// that request's. This one is the device type's last function, 0xFFF, as far from them as
// the type allows.
inline constexpr std::uint32_t kDropPackets = 0x83003FFC;
// The stand-in checks a consumed packet's connection (and confirms it when it is new) with at
// most one packet of a flow this often: a consumed packet of a flow checked less long ago is
// let go at once, its connection confirmed already. Only the answer to a checked packet can
// meet an unconfirmed connection.
inline constexpr auto kConsumedCheckEvery = std::chrono::seconds(1);

// The device path that reaches the device, and its name alone.
inline constexpr const char* kDeviceName = "NDISRD";
inline constexpr const char* kDevicePath = R"(\\.\NDISRD)";

// The version word GET_VERSION answers: (v >> 12) & 0xF, v >> 24, (v >> 16) & 0xFF read as
// "major.minor.build", i.e. "3.6.2" for this stand-in.
inline constexpr std::uint32_t kVersionWord = (6u << 24) | (2u << 16) | (3u << 12);
// GET_VERSION's input is a u32 preset to this value.
inline constexpr std::uint32_t kVersionQuery = 0xFFFFFFFF;

inline constexpr std::size_t kMaxAdapters = 32;
inline constexpr std::size_t kAdapterNameSize = 256;
inline constexpr std::size_t kMacSize = 6;
inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kMaxFrameSize = 1514;
inline constexpr std::size_t kMultiRequestPackets = 256;

// AdapterMode::flags.
inline constexpr std::uint32_t kModeNone = 0;        // no diversion
inline constexpr std::uint32_t kModeDivertSent = 1;  // divert what the local stack sends

// PacketBuffer::device_flags.
inline constexpr std::uint32_t kPacketFromStack = 1;  // set on packets that READ_PACKETS returns
inline constexpr std::uint32_t kPacketToStack = 2;    // indicate up to the local stack
// This stand-in's own, on a packet SEND_PACKETS_TO_ADAPTER gives back: the caller has settled
// the packet's connection as passed unchanged for as long as it lasts, so its later packets
// may leave without being diverted while this device diverts the adapter. A TCP SYN without
// ACK (a new connection on the same ports) is diverted again; so is every packet of the
// connection once the device is closed and another one diverts. The device may ignore the
// flag (it then diverts the connection's packets as before).
inline constexpr std::uint32_t kPacketMayBypass = 0x100;

#pragma pack(push, 1)

// GET_TCPIP_INTERFACES output (8836 bytes). Entries at and beyond adapter_count (and beyond
// 32, whatever the count says) are meaningless.
struct AdapterList {
  std::uint32_t adapter_count;
  std::uint8_t name[kMaxAdapters][kAdapterNameSize];  // NUL-terminated when shorter
  std::uint64_t handle[kMaxAdapters];
  std::uint32_t medium[kMaxAdapters];
  std::uint8_t mac[kMaxAdapters][kMacSize];
  std::uint16_t mtu[kMaxAdapters];
};

// SET_ADAPTER_MODE input (12 bytes).
struct AdapterMode {
  std::uint64_t adapter_handle;
  std::uint32_t flags;
};

// SET_EVENT input (16 bytes).
struct AdapterEvent {
  std::uint64_t adapter_handle;
  std::uint64_t event_handle;
};

// One packet (1566 bytes): a 52-byte header, then the Ethernet frame.
struct PacketBuffer {
  std::uint8_t list_link[16];  // zero
  std::uint32_t device_flags;
  std::uint32_t length;  // frame length in bytes
  std::uint32_t flags;
  std::uint32_t vlan_8021q;
  std::uint32_t filter_id;
  std::uint32_t reserved[4];  // the device's own: see below
  std::uint8_t frame[kMaxFrameSize];
};

// SEND_PACKET_TO_MSTCP input (16 bytes).
struct PacketRequest {
  std::uint64_t adapter_handle;
  std::uint64_t buffer;  // address of one PacketBuffer
};

// READ_PACKETS input and output, SEND_PACKETS_TO_ADAPTER, SEND_PACKETS_TO_MSTCP and
// DROP_PACKETS input (2064 bytes).
struct MultiPacketRequest {
  std::uint64_t adapter_handle;
  std::uint32_t packet_count;                   // buffers offered (read) or to send (sends)
  std::uint32_t success_count;                  // read: packets delivered into the first buffers
  std::uint64_t buffers[kMultiRequestPackets];  // addresses of PacketBuffers; unused slots 0
};

// FLUSH_ADAPTER_QUEUE input (8 bytes) is the bare adapter handle.
using AdapterHandle = std::uint64_t;

#pragma pack(pop)

// PacketBuffer::reserved is the device's: READ_PACKETS marks each packet it hands out there,
// so that SEND_PACKETS_TO_ADAPTER recognises a packet it read (and gives it back to the
// stack) as opposed to a new frame (which it transmits). Callers leave it as read.

static_assert(sizeof(AdapterList) == 8836);
static_assert(offsetof(AdapterList, name) == 4);
static_assert(offsetof(AdapterList, handle) == 8196);
static_assert(offsetof(AdapterList, medium) == 8452);
static_assert(offsetof(AdapterList, mac) == 8580);
static_assert(offsetof(AdapterList, mtu) == 8772);
static_assert(sizeof(AdapterMode) == 12);
static_assert(sizeof(AdapterEvent) == 16);
static_assert(sizeof(PacketBuffer) == 1566);
static_assert(offsetof(PacketBuffer, device_flags) == 16);
static_assert(offsetof(PacketBuffer, length) == 20);
static_assert(offsetof(PacketBuffer, flags) == 24);
static_assert(offsetof(PacketBuffer, vlan_8021q) == 28);
static_assert(offsetof(PacketBuffer, filter_id) == 32);
static_assert(offsetof(PacketBuffer, reserved) == 36);
static_assert(offsetof(PacketBuffer, frame) == 52);
static_assert(sizeof(PacketRequest) == 16);
static_assert(sizeof(MultiPacketRequest) == 2064);
static_assert(offsetof(MultiPacketRequest, packet_count) == 8);
static_assert(offsetof(MultiPacketRequest, success_count) == 12);
static_assert(offsetof(MultiPacketRequest, buffers) == 16);

}  // namespace pomu::platform::ndisrd
