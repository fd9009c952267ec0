/*
 * Root-only tests of run_with_file_rights on a temporary tree of two root-owned, mode 0750
 * folders, one of them with group kGroup. Work run as kNobody must fail to read the root folder,
 * and may read the group folder only when given kGroup. A thread running alongside and the caller
 * itself must keep root's rights, and the process's group list must stay unchanged. Credentials
 * equal to the process's own run the work on the calling thread.
 */
#include "platform/file_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace pomu::platform {
namespace {

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kGroup = 4242;

bool readable(const std::filesystem::path& file) { return std::ifstream(file).good(); }

std::vector<gid_t> own_groups() {
  // getgroups with size 0 returns the count; the second call fills the vector and returns how many
  // it wrote.
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(
      static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

class FileRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
    char pattern[] = "/tmp/pomu-rights-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Mode 0711 lets the other user pass through the top folder to the subfolders but not list it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    for (const auto& [name, group] : {std::pair{"root", 0u}, std::pair{"group", kGroup}}) {
      const auto folder = dir_ / name;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "file") << "x";
      // Owner root and mode 0750 leave others no access, so only the folder's group decides what
      // the work may read.
      ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    }
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skipped before mkdtemp, so there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// The work sees files as the user does, the user's groups included, while the rest of the
// process, threads running meanwhile included, keeps its own rights.
TEST_F(FileRightsTest, OnlyTheWorkTakesTheUsersRights) {
  const auto root_file = dir_ / "root" / "file";
  const auto group_file = dir_ / "group" / "file";
  struct Case {
    const char* name;
    std::vector<std::uint32_t> groups;
    bool group_readable;
  };
  const Case cases[] = {
      {"without the group", {}, false},
      {"with the group", {kGroup}, true},
  };
  const auto groups_before = own_groups();
  for (const auto& c : cases) {
    // The initial values are the failing outcomes, so work that never ran cannot pass.
    std::atomic<bool> working{false}, checked{false};
    bool root_inside = true, group_inside = !c.group_readable, beside = false;
    // The other thread reads only after the work has begun, and the work waits for that read. The
    // read therefore happens while the work holds the user's rights.
    std::thread other([&] {
      while (!working) std::this_thread::yield();
      beside = readable(root_file);
      checked = true;
    });
    auto ran = run_with_file_rights({.uid = kNobody, .gid = kNobody, .groups = c.groups}, [&] {
      working = true;
      while (!checked) std::this_thread::yield();
      root_inside = readable(root_file);
      group_inside = readable(group_file);
    });
    // Without this, the other thread would spin forever if run_with_file_rights failed before
    // running the work.
    working = true;  // let the other thread go on even when the work never ran
    other.join();
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().chain();
    EXPECT_FALSE(root_inside) << c.name;
    EXPECT_EQ(group_inside, c.group_readable) << c.name;
    EXPECT_TRUE(beside) << c.name << ": a thread running meanwhile keeps root's rights";
    EXPECT_TRUE(readable(root_file)) << c.name << ": the caller keeps root's rights";
    EXPECT_EQ(own_groups(), groups_before) << c.name << ": the process keeps its groups";
  }
}

// Who the process already is runs the work on the calling thread.
TEST_F(FileRightsTest, TheProcessItselfWorksOnTheCallingThread) {
  // These credentials are the process's own effective uid, gid and groups.
  const auto own = own_groups();
  const PeerCredentials self{.uid = ::geteuid(),
                             .gid = ::getegid(),
                             .groups = std::vector<std::uint32_t>(own.begin(), own.end())};
  std::thread::id worker;
  ASSERT_TRUE(run_with_file_rights(self, [&] { worker = std::this_thread::get_id(); }));
  EXPECT_EQ(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace pomu::platform
