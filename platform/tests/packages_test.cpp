// What dpkg's database says of a package, read from a scratch database, and dpkg's answer
// while another program holds its lock.

#include "platform/packages.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace pomu::platform {
namespace {

// The database's entry for the package "pomu-test" with the given status.
std::string stanza(std::string_view status) {
  return fmt::format(
      "Package: pomu-test\nStatus: {}\nVersion: 3.6.2\nArchitecture: all\n"
      "Maintainer: m <m@m>\nDescription: d\n\n",
      status);
}

// Dates the file (or directory) back to `when`, out of the seconds in which an answer read
// from it is not kept.
void date_back(const std::filesystem::path& path, std::time_t when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ScratchDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    admin_ = root_ / "var/lib/dpkg";
    std::filesystem::create_directories(admin_ / "info");
    std::filesystem::create_directories(admin_ / "updates");
    std::ofstream(admin_ / "available").flush();
    write_status("");
    ::setenv(kDpkgRootVariable, root_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kDpkgRootVariable); }
  void write_status(std::string_view text) { std::ofstream(admin_ / "status") << text; }

  pomu::testing::TempDir temp_{"pomu-dpkg-root"};
  std::filesystem::path root_, admin_;
};

TEST_F(ScratchDatabase, OnlyAConfiguredPackageCountsAsInstalled) {
  struct Case {
    const char* status;  // nullptr: the package is not in the database
    PackageState expected;
  };
  const Case cases[] = {
      {"install ok installed", PackageState::installed},
      {"hold ok installed", PackageState::installed},
      {"install ok unpacked", PackageState::incomplete},
      {"install ok half-configured", PackageState::incomplete},
      {"install reinstreq half-installed", PackageState::incomplete},
      {"deinstall ok config-files", PackageState::incomplete},
      {"deinstall ok not-installed", PackageState::absent},
      {nullptr, PackageState::absent},
  };
  for (const auto& c : cases) {
    std::string entry =
        "Package: other\nStatus: install ok installed\nVersion: 1\nArchitecture: all\n"
        "Maintainer: m <m@m>\nDescription: d\n\n";
    if (c.status) entry += stanza(c.status);
    write_status(entry);
    EXPECT_EQ(package_state("pomu-test"), c.expected) << (c.status ? c.status : "no entry");
  }
  ::setenv(kDpkgRootVariable, (root_ / "missing").c_str(), 1);
  EXPECT_EQ(package_state("pomu-test"), PackageState::absent) << "no database there";
}

// A dpkg killed halfway leaves the status file as it was and its journal in updates/ (the
// changes not yet folded in, in the status file's format), which dpkg reads over the status
// file. The answer kept from before the journal appeared is then no longer the database's.
TEST_F(ScratchDatabase, JournalOfAnInterruptedRunCounts) {
  const std::time_t long_ago = ::time(nullptr) - 60;
  write_status(stanza("install ok installed"));
  date_back(admin_ / "status", long_ago);
  date_back(admin_ / "updates", long_ago);
  ASSERT_EQ(package_state("pomu-test"), PackageState::installed);  // and now kept

  // As dpkg leaves it when killed while unpacking a new version over the installed one.
  const auto journal = admin_ / "updates/0000";
  std::ofstream(journal) << stanza("install reinstreq half-installed");
  EXPECT_EQ(package_state("pomu-test"), PackageState::incomplete) << "a journal just written";
  date_back(journal, long_ago);
  date_back(admin_ / "updates", long_ago);
  EXPECT_EQ(package_state("pomu-test"), PackageState::incomplete) << "a journal left long ago";

  // The next dpkg run folds the journal in; here it only goes, the status file unchanged.
  std::filesystem::remove(journal);
  date_back(admin_ / "updates", long_ago);
  EXPECT_EQ(package_state("pomu-test"), PackageState::installed) << "the journal gone";
}

TEST_F(ScratchDatabase, LockHeldByAnotherProgramIsToldApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg changes a database only as root";
  const std::vector<std::string> remove = {"dpkg", "--root=" + root_.string(), "-r", "pomu-test"};
  const int lock = ::open((admin_ / "lock-frontend").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(lock, 0);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock, F_SETLK, &whole), 0);
  auto held = run_program(remove);
  ::close(lock);  // lets go of the lock
  ASSERT_TRUE(held);
  EXPECT_TRUE(package_lock_held(*held)) << held->code << " " << held->err;

  auto free = run_program(remove);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->code, 0) << free->err;
  EXPECT_FALSE(package_lock_held(*free));
  // Another failure of dpkg is no lock.
  auto bad = run_program({"dpkg", "--root=" + root_.string(), "-i", (root_ / "none.deb").string()});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->code, 0);
  EXPECT_FALSE(package_lock_held(*bad)) << bad->err;
}

}  // namespace
}  // namespace pomu::platform
