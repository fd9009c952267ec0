#include "engine/owners.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomu::engine {
namespace {

using namespace std::chrono_literals;
using platform::OwnerRow;
using platform::OwnerTable;

struct FakeWorld {
  // Indexed by OwnerTable cast to int, as table() does.
  std::array<std::vector<OwnerRow>, 4> tables;
  // A false entry makes read() fail for that table with no rows.
  std::array<bool, 4> readable{true, true, true, true};
  // Counts every read() call, failed ones included, so four per full refresh.
  int reads = 0;
  std::map<std::uint64_t, std::uint32_t> pids;  // owner → pid; missing: owner is the pid
  // Starts an hour in, leaving room for tests to step the clock back.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // A pid missing here, or mapped to nullopt, is a failed image lookup.
  std::map<std::uint32_t, std::optional<std::string>> images;
  int image_queries = 0;
  std::map<std::uint32_t, std::uint64_t> identities;  // pid → its process's identity; missing: 1

  // Answers to questions for one socket; empty: the source cannot ask for one.
  std::optional<std::map<std::uint16_t, std::uint64_t>> sockets;  // local port → owner
  // Every query asked while sockets is set, in order.
  std::vector<platform::SocketQuery> questions;

  std::vector<OwnerRow>& table(OwnerTable t) { return tables[static_cast<int>(t)]; }
};

class FakeTables final : public platform::OwnerTableSource {
 public:
  explicit FakeTables(FakeWorld& world) : world_(world) {}
  // rows is cleared before the readable check, so a failed read leaves none behind.
  bool read(OwnerTable table, std::vector<OwnerRow>& rows) override {
    ++world_.reads;
    rows.clear();
    if (!world_.readable[static_cast<int>(table)]) return false;
    rows = world_.table(table);
    return true;
  }
  // The default answer stands for a source that cannot ask about one socket. Otherwise an unknown
  // local port is kNone and a known one is kFound with its owner. Only the local port is
  // consulted.
  platform::SocketAnswer find_socket(const platform::SocketQuery& query) override {
    if (!world_.sockets) return {};
    world_.questions.push_back(query);
    auto it = world_.sockets->find(query.local_port);
    if (it == world_.sockets->end()) return {platform::SocketAnswer::Kind::kNone, 0};
    return {platform::SocketAnswer::Kind::kFound, it->second};
  }
  std::uint32_t owner_pid(std::uint64_t owner) override {
    auto it = world_.pids.find(owner);
    return it == world_.pids.end() ? static_cast<std::uint32_t>(owner) : it->second;
  }

 private:
  FakeWorld& world_;
};

// The callbacks capture world by reference, so world must outlive the returned ProcessOwners, as
// it does in every test here. An unknown pid reports identity 1.
ProcessOwners make_owners(FakeWorld& world) {
  return ProcessOwners(
      std::make_unique<FakeTables>(world),
      [&world](std::uint32_t pid) {
        ++world.image_queries;
        auto it = world.images.find(pid);
        return it == world.images.end() ? std::nullopt : it->second;
      },
      [&world] { return world.now; },
      [&world](std::uint32_t pid) -> std::optional<std::uint64_t> {
        auto it = world.identities.find(pid);
        return it == world.identities.end() ? 1 : it->second;
      });
}

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

// With per-socket answers, each call asks exactly one question and no table is read, even when the
// answer is kNone (7000 gives nullopt). Port 6000's owner 0 has no pid entry, so it maps to pid 0.
TEST(OwnerOfFlow, AsksForTheOneSocketAndReadsNoTable) {
  FakeWorld world;
  world.sockets.emplace(std::map<std::uint16_t, std::uint64_t>{{5000, 77}, {6000, 0}});
  world.pids[77] = 4321;
  auto owners = make_owners(world);
  const IpAddress local = Ipv4Address{{192, 168, 1, 10}};
  const IpAddress remote = Ipv4Address{{198, 51, 100, 10}};
  EXPECT_EQ(owners.owner_of_flow(kTcp, local, 5000, remote, 443), 4321u);
  EXPECT_EQ(owners.owner_of_flow(kUdp, local, 6000, remote, 53), 0u);  // nobody holds it
  EXPECT_EQ(owners.owner_of_flow(kTcp, local, 7000, remote, 443), std::nullopt);
  EXPECT_EQ(world.reads, 0);
  ASSERT_EQ(world.questions.size(), 3u);
  const auto& q = world.questions[0];
  EXPECT_TRUE(q.tcp);
  EXPECT_FALSE(q.ipv6);
  // An IPv4 address fills the first four of the 16 bytes and the rest stay zero.
  EXPECT_EQ(q.local, (std::array<std::uint8_t, 16>{192, 168, 1, 10}));
  EXPECT_EQ(q.remote, (std::array<std::uint8_t, 16>{198, 51, 100, 10}));
  EXPECT_EQ(q.local_port, 5000);
  EXPECT_EQ(q.remote_port, 443);
  EXPECT_FALSE(world.questions[1].tcp);

  const IpAddress local6 =
      Ipv6Address{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  // An IPv6 flow sets the ipv6 flag and copies its bytes from the start.
  owners.owner_of_flow(kUdp, local6, 5000, local6, 53);
  EXPECT_TRUE(world.questions.back().ipv6);
  EXPECT_EQ(world.questions.back().local[0], 0x20);
}

TEST(OwnerOfFlow, WithoutSingleSocketQuestionsFollowsTheTableRules) {
  // A source that cannot ask for one socket: the tables, with IPv4 rows winning and the
  // 2 ms reuse, as owner_lookup does.
  FakeWorld world;
  world.table(OwnerTable::kUdp4) = {{1000, 0, 10}};
  world.table(OwnerTable::kUdp6) = {{1000, 0, 60}, {2000, 0, 20}};
  auto owners = make_owners(world);
  const IpAddress a = Ipv4Address{{192, 168, 1, 10}};
  // The first call reads all four tables, and the IPv4 row (10) wins over the IPv6 row (60) on
  // port 1000.
  EXPECT_EQ(owners.owner_of_flow(kUdp, a, 1000, a, 53), 10u);
  EXPECT_EQ(world.reads, 4);
  world.now += 1ms;
  // 1 ms later, port 2000 exists only in the IPv6 table but is served from the tables already
  // read.
  EXPECT_EQ(owners.owner_of_flow(kUdp, a, 2000, a, 53), 20u);
  EXPECT_EQ(world.reads, 4);
  // Protocols without sockets of their own never ask for one.
  world.sockets.emplace();
  // Protocol 1 goes straight to the tables even though sockets is now set.
  EXPECT_EQ(owners.owner_of_flow(1, a, 1000, a, 0), 10u);
  EXPECT_TRUE(world.questions.empty());
}

TEST(OwnerLookup, ReusesTablesUnderTwoMillisecondsOnlyWhenTheyHoldTheKey) {
  FakeWorld world;
  world.table(OwnerTable::kUdp4) = {{1000, 0, 10}, {2000, 0, 20}};
  auto owners = make_owners(world);

  // The trace below keeps 2 ms measured from the latest refresh.
  EXPECT_EQ(owners.owner_lookup(kUdp, 1000, 53), 10u);
  EXPECT_EQ(world.reads, 4);  // the first lookup always reads all four tables

  world.now += 1'999'999ns;
  EXPECT_EQ(owners.owner_lookup(kUdp, 2000, 53), 20u);
  EXPECT_EQ(world.reads, 4);  // found in tables read 1.999999 ms ago

  world.table(OwnerTable::kUdp4).push_back({3000, 0, 30});
  // A key missing from tables read 1.999999 ms ago forces a refresh, which also restarts the 2 ms
  // window.
  EXPECT_EQ(owners.owner_lookup(kUdp, 3000, 53), 30u);
  EXPECT_EQ(world.reads, 8);  // a missing port is looked up in fresh tables

  world.now += 2ms;
  EXPECT_EQ(owners.owner_lookup(kUdp, 1000, 53), 10u);
  EXPECT_EQ(world.reads, 12);  // 2 ms old: read again even though the key is there

  world.now -= 1s;  // a clock reading before the refresh counts as no time passed
  EXPECT_EQ(owners.owner_lookup(kUdp, 2000, 53), 20u);
  EXPECT_EQ(world.reads, 12);

  // A key that is absent even in fresh tables still costs a refresh, and then yields nullopt.
  EXPECT_EQ(owners.owner_lookup(kUdp, 4000, 53), std::nullopt);
  EXPECT_EQ(world.reads, 16);
}

// Rows are {local port, remote port, owner}. TCP keys on both ports, UDP and any other protocol on
// the local port in the UDP tables. An IPv4 row beats an IPv6 row, a later IPv4 duplicate replaces
// an earlier one, while the first IPv6 duplicate is kept. An unreadable table is skipped, and
// owner 0 still counts.
TEST(OwnerLookup, KeysAndPrecedence) {
  struct Case {
    const char* what;
    std::vector<OwnerRow> tcp4, tcp6, udp4, udp6;
    std::array<bool, 4> readable;
    std::uint8_t protocol;
    std::uint16_t local, remote;
    std::optional<std::uint32_t> expected;
  };
  // Only a readable name for true in the flag arrays.
  const bool all = true;
  const Case cases[] = {
      {"tcp matches local and remote port",
       {{5000, 80, 11}, {5000, 443, 12}},
       {},
       {},
       {},
       {all, all, all, all},
       kTcp,
       5000,
       443,
       12u},
      {"tcp with another remote port has no owner",
       {{5000, 80, 11}},
       {},
       {},
       {},
       {all, all, all, all},
       kTcp,
       5000,
       22,
       std::nullopt},
      {"udp ignores the remote port",
       {},
       {},
       {{5000, 0, 21}},
       {},
       {all, all, all, all},
       kUdp,
       5000,
       9999,
       21u},
      {"other protocols use the udp table",
       {},
       {},
       {{5000, 0, 21}},
       {},
       {all, all, all, all},
       1,
       5000,
       0,
       21u},
      {"tcp does not look in the udp table",
       {},
       {},
       {{5000, 0, 21}},
       {},
       {all, all, all, all},
       kTcp,
       5000,
       0,
       std::nullopt},
      {"ipv4 row wins over ipv6 row",
       {{5000, 80, 1}},
       {{5000, 80, 2}},
       {},
       {},
       {all, all, all, all},
       kTcp,
       5000,
       80,
       1u},
      {"ipv4 udp wins over ipv6 udp",
       {},
       {},
       {{53, 0, 1}},
       {{53, 0, 2}},
       {all, all, all, all},
       kUdp,
       53,
       0,
       1u},
      {"ipv6 row alone counts",
       {},
       {{5000, 80, 2}},
       {},
       {},
       {all, all, all, all},
       kTcp,
       5000,
       80,
       2u},
      {"later ipv4 row replaces earlier",
       {{5000, 80, 1}, {5000, 80, 3}},
       {},
       {},
       {},
       {all, all, all, all},
       kTcp,
       5000,
       80,
       3u},
      {"earlier ipv6 row stays",
       {},
       {},
       {},
       {{53, 0, 4}, {53, 0, 5}},
       {all, all, all, all},
       kUdp,
       53,
       0,
       4u},
      {"unreadable ipv4 table is left out",
       {{5000, 80, 1}},
       {{5000, 80, 2}},
       {},
       {},
       {false, all, all, all},
       kTcp,
       5000,
       80,
       2u},
      {"process id 0 is an owner",
       {{5000, 80, 0}},
       {},
       {},
       {},
       {all, all, all, all},
       kTcp,
       5000,
       80,
       0u},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.table(OwnerTable::kTcp4) = c.tcp4;
    world.table(OwnerTable::kTcp6) = c.tcp6;
    world.table(OwnerTable::kUdp4) = c.udp4;
    world.table(OwnerTable::kUdp6) = c.udp6;
    world.readable = c.readable;
    auto owners = make_owners(world);
    EXPECT_EQ(owners.owner_lookup(c.protocol, c.local, c.remote), c.expected) << c.what;
  }
}

TEST(OwnerLookup, RefreshForgetsClosedSocketsAndResolvesOwnersWhenAsked) {
  FakeWorld world;
  world.table(OwnerTable::kTcp4) = {{5000, 80, 777}};
  world.pids[777] = 42;
  auto owners = make_owners(world);
  // The owner 777 found in the table is mapped through pids to 42.
  EXPECT_EQ(owners.owner_lookup(kTcp, 5000, 80), 42u);

  world.table(OwnerTable::kTcp4).clear();
  world.now += 5ms;
  // 5 ms is past the 2 ms reuse, so the emptied table is read and the closed socket is gone.
  EXPECT_EQ(owners.owner_lookup(kTcp, 5000, 80), std::nullopt);

  // Many sockets: the maps grow past their first size and stay exact.
  world.pids.clear();
  for (std::uint16_t port = 1; port <= 5000; ++port) {
    world.table(OwnerTable::kTcp4).push_back({port, static_cast<std::uint16_t>(port + 1), port});
  }
  // An explicit refresh loads the 5000 rows. The clock stays still afterwards, so every lookup
  // below uses those tables.
  owners.refresh_owner_tables();
  for (std::uint16_t port = 1; port <= 5000; ++port) {
    ASSERT_EQ(owners.owner_lookup(kTcp, port, static_cast<std::uint16_t>(port + 1)), port);
  }
  // Remote port 1 never pairs with local port 1, since each row's remote is its local plus one.
  EXPECT_EQ(owners.owner_lookup(kTcp, 1, 1), std::nullopt);
}

TEST(CachedImagePath, KeepsAnswersTenSecondsFailuresIncluded) {
  FakeWorld world;
  auto owners = make_owners(world);

  // The first query fails, and that failure is kept.
  EXPECT_EQ(owners.cached_image_path(7), std::nullopt);
  world.images[7] = "C:\\Games\\game.exe";
  world.now += 9999ms;
  // At 9.999 s the kept failure is served even though a path now exists.
  EXPECT_EQ(owners.cached_image_path(7), std::nullopt);  // the failure is still cached
  EXPECT_EQ(world.image_queries, 1);

  world.now += 1ms;  // 10 s old
  // At exactly 10 s the entry is stale and the path is read again.
  EXPECT_EQ(owners.cached_image_path(7), "C:\\Games\\game.exe");
  EXPECT_EQ(world.image_queries, 2);

  world.images[7] = "C:\\other.exe";
  world.now -= 1h;  // a clock reading before the query: still fresh
  // A clock reading before the query counts as no time passed.
  EXPECT_EQ(owners.cached_image_path(7), "C:\\Games\\game.exe");
  EXPECT_EQ(world.image_queries, 2);
}

TEST(CachedImagePath, ReadsAfreshOnceTheIdNamesAnotherProcess) {
  // A process id freed by one program and taken by another within the cache's 10 s: the game
  // must not inherit a program's answer (its packets would leave in the clear), nor another
  // program the game's (its packets would be tunnelled).
  struct Case {
    const char* what;
    std::optional<std::string> before, after;
  };
  const Case cases[] = {
      {"the game's id taken by another program", "C:\\Games\\game.exe", "C:\\other.exe"},
      {"another program's id taken by the game", "C:\\other.exe", "C:\\Games\\game.exe"},
      {"an unreadable process's id taken by the game", std::nullopt, "C:\\Games\\game.exe"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    auto owners = make_owners(world);
    world.images[7] = c.before;
    world.identities[7] = 100;
    // Identity 100 is recorded alongside the answer.
    EXPECT_EQ(owners.cached_image_path(7), c.before) << c.what;

    world.images[7] = c.after;  // the same process: the answer kept is served
    world.now += 1s;
    EXPECT_EQ(owners.cached_image_path(7), c.before) << c.what;
    EXPECT_EQ(world.image_queries, 1) << c.what;

    world.identities[7] = 250;  // a new process under the same id
    // A changed identity under the same pid forces a fresh read within the 10 s. The call after it
    // is served from the cache again, so only two queries are made in all.
    EXPECT_EQ(owners.cached_image_path(7), c.after) << c.what;
    EXPECT_EQ(owners.cached_image_path(7), c.after) << c.what;
    EXPECT_EQ(world.image_queries, 2) << c.what;
  }
}

TEST(CachedImagePath, EmptiedWholeOncePastLimit) {
  FakeWorld world;
  auto owners = make_owners(world);
  for (std::uint32_t pid = 1; pid <= 4096; ++pid) owners.cached_image_path(pid);
  EXPECT_EQ(owners.cached_image_count(), 4096u);

  // The cache empties only when a query needs a fresh read while more than 4096 entries are held.
  owners.cached_image_path(4097);  // 4096 held: not yet more than the limit
  EXPECT_EQ(owners.cached_image_count(), 4097u);
  owners.cached_image_path(1);  // a fresh entry is served without touching the cache
  EXPECT_EQ(owners.cached_image_count(), 4097u);

  owners.cached_image_path(5000);  // a query with more than 4096 held empties it first
  // 4097 held, so the cache is emptied and then holds only pid 5000's answer.
  EXPECT_EQ(owners.cached_image_count(), 1u);

  const int queries = world.image_queries;
  owners.cached_image_path(1);
  EXPECT_EQ(world.image_queries, queries + 1);  // forgotten with the rest
}

TEST(CachedImagePath, StaleQueryPastLimitAlsoEmpties) {
  FakeWorld world;
  auto owners = make_owners(world);
  for (std::uint32_t pid = 1; pid <= 4097; ++pid) owners.cached_image_path(pid);
  // Every entry is now 10 s old, so querying pid 3 is a fresh read with 4097 held, and it empties
  // the cache as a miss would.
  world.now += 10s;
  owners.cached_image_path(3);
  EXPECT_EQ(owners.cached_image_count(), 1u);
}

// Pid 0 has no image path, checked against the real function rather than the fake.
TEST(ProcessImagePath, ProcessIdZeroHasNone) { EXPECT_EQ(process_image_path(0), std::nullopt); }

}  // namespace
}  // namespace pomu::engine
