#pragma once

// The system's tables of TCP and UDP sockets with their owners, one table per protocol
// and address family. A row names its owner by an opaque reference that `owner_pid`
// turns into a process id: on Windows the owner-tagged tables carry the process id
// itself; on Linux the row carries the socket's inode and the process is found only
// when someone asks, because mapping every socket of a dump to its process means
// reading every process's descriptor table.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pomu::platform {

enum class OwnerTable : std::uint8_t { kTcp4, kTcp6, kUdp4, kUdp6 };

struct OwnerRow {
  std::uint16_t local_port;   // host order
  std::uint16_t remote_port;  // host order; 0 for UDP and for listening sockets
  std::uint64_t owner;        // opaque; 0 means no process holds the socket
};

// One flow's socket, as its outbound packets name it: the local side is the sender.
// Addresses in network byte order; an IPv4 address fills the first 4 bytes.
struct SocketQuery {
  bool tcp = false;  // else UDP
  bool ipv6 = false;
  std::array<std::uint8_t, 16> local{};
  std::uint16_t local_port = 0;  // host order
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t remote_port = 0;  // host order
};

struct SocketAnswer {
  enum class Kind : std::uint8_t {
    kFound,      // `owner` holds the socket's owner reference (0: no process holds it)
    kNone,       // the system has no socket for the flow
    kCannotAsk,  // this source cannot ask for one socket; read the tables instead
  };
  Kind kind = Kind::kCannotAsk;
  std::uint64_t owner = 0;
};

class OwnerTableSource {
 public:
  virtual ~OwnerTableSource() = default;

  // Asks the system for the one socket that carries a flow: for TCP the connection with
  // these four values, for UDP the socket that would receive the flow's replies. A
  // listening TCP socket is not the connection's socket and is never the answer. Costs
  // one question to the system instead of reading whole tables.
  virtual SocketAnswer find_socket(const SocketQuery& query) {
    (void)query;
    return {};
  }

  // Replaces `rows` with the rows of one table, in the system's order; the vector's
  // capacity is kept so steady use allocates nothing. False when the table cannot be
  // read now (rows then left empty).
  virtual bool read(OwnerTable table, std::vector<OwnerRow>& rows) = 0;

  // The process that holds the socket of a row read before; 0 when none does (any more).
  virtual std::uint32_t owner_pid(std::uint64_t owner) = 0;
};

// The running system's tables.
std::unique_ptr<OwnerTableSource> system_owner_tables();

}  // namespace pomu::platform
