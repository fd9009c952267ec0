// The capture thread's whole question against the running system: a Windows game run by
// Wine holds a UDP port; its owner is found, its program file is the game's .exe inside
// the Wine prefix, and the game matcher takes it by name and by the player's folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "engine/game_matcher.h"
#include "engine/owners.h"
#include "platform/child_process.h"
#include "platform/udp_socket.h"

namespace pomu::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kUdp = 17;
// How long the test waits for the child's port to show: a bound for a busy machine.
constexpr auto kPatience = std::chrono::seconds(30);

std::uint16_t free_udp_port() {
  auto socket = platform::UdpSocket::create_ipv4();
  EXPECT_TRUE(socket.has_value());
  EXPECT_TRUE(socket->bind(platform::UdpEndpoint{{127, 0, 0, 1}, 0}).has_value());
  return socket->local_endpoint()->port;
}

TEST(ProcessOwnersOnThisSystem, FindsAWineGameByItsPortAndMatchesIt) {
  if (!fs::exists("/usr/bin/socat")) GTEST_SKIP() << "socat is not installed";
  pomu::testing::TempDir dir{"pomu-owners"};
  const fs::path prefix = dir.path() / "prefix";
  const fs::path game_folder = prefix / "drive_c" / "Games" / "MapleStory";
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(game_folder);
  fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  // Any small program serves as the Wine loader; this one holds a UDP port open.
  const fs::path loader = dir.path() / "wine" / "wine64-preloader";
  fs::create_directories(loader.parent_path());
  fs::copy_file("/usr/bin/socat", loader);

  const std::uint16_t port = free_udp_port();
  auto game = platform::ChildProcess::spawn(
      {"/bin/bash", "-c",
       "exec -a 'C:\\Games\\MapleStory\\MapleStory.exe' \"$0\" -u UDP4-RECV:" +
           std::to_string(port) + ",bind=127.0.0.1 STDOUT",
       loader.string()},
      {{"WINEPREFIX", prefix.string()}});
  ASSERT_TRUE(game.has_value()) << fmt::format("{:#}", game.error());

  ProcessOwners owners;
  std::optional<std::uint32_t> owner;
  // The child needs a moment to bind; a busy machine may take seconds.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!owner && std::chrono::steady_clock::now() < until) {
    owner = owners.owner_lookup(kUdp, port, 4242);
    if (!owner) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(owner, static_cast<std::uint32_t>(game->pid()));

  const auto path = owners.cached_image_path(*owner);
  ASSERT_EQ(path, (game_folder / "MapleStory.exe").string());
  EXPECT_TRUE(GameMatcher({}, {"MapleStory.exe"}).matches(*path));
  EXPECT_TRUE(GameMatcher({game_folder.string()}, {}).matches(*path));
  EXPECT_FALSE(
      GameMatcher({(game_folder.parent_path() / "Maple").string()}, {"Maple"}).matches(*path));
}

}  // namespace
}  // namespace pomu::engine
