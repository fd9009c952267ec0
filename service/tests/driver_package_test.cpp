// The driver package the build produces is the one the service pins, and registers the device
// only once it is configured.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "platform/ndisrd/registration.h"
#include "service/settings.h"

namespace pomu::service {
namespace {

// Reads the whole file as bytes. A missing file gives an empty string, which is why the digest
// test asserts the text is non-empty.
std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Hashes the built package with libsodium's SHA-256, writes it as lowercase hex (two digits per
// byte), and requires it to equal the digest pinned in the default settings.
TEST(DriverPackage, BuiltPackageHasThePinnedDigest) {
  const std::string bytes = file_text(POMU_DRIVER_PACKAGE);
  ASSERT_FALSE(bytes.empty()) << POMU_DRIVER_PACKAGE;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, default_settings().driver_sha256)
      << "the package changed: pin its new digest in service/settings.cpp";
}

// The package must ship nothing under ./etc/, must ship a modules-load.d file, must carry these
// exact control fields, and its module file, with comment lines dropped, must list the three queue
// modules in this order.
TEST(DriverPackage, LoadsTheQueueModulesAndShipsNoRegistration) {
  auto listing = platform::run_program({"dpkg-deb", "--contents", POMU_DRIVER_PACKAGE});
  ASSERT_TRUE(listing);
  // Unpacking alone must make no device: the registration is no file of the package.
  EXPECT_EQ(listing->out.find("./etc/"), std::string::npos) << listing->out;
  EXPECT_NE(listing->out.find("./usr/lib/modules-load.d/pomu-filter-driver.conf"),
            std::string::npos);
  auto depends = platform::run_program(
      {"dpkg-deb", "--field", POMU_DRIVER_PACKAGE, "Package", "Version", "Depends"});
  ASSERT_TRUE(depends);
  EXPECT_EQ(depends->out, "Package: pomu-filter-driver\nVersion: 3.6.2\nDepends: kmod\n");
  // The module file is pulled straight out of the data tarball and comments are filtered out, so
  // no unpacking to disk is needed.
  auto modules = platform::run_program(
      {"sh", "-c",
       fmt::format("dpkg-deb --fsys-tarfile '{}' | tar -xOf - "
                   "./usr/lib/modules-load.d/pomu-filter-driver.conf | grep -v '^#'",
                   POMU_DRIVER_PACKAGE)});
  ASSERT_TRUE(modules);
  EXPECT_EQ(modules->out, "nfnetlink_queue\nnft_compat\nxt_NFQUEUE\n");
}

// The maintainer scripts, run as dpkg runs them into another root (DPKG_ROOT): configuring
// writes the registration the device reads, removing the package deletes it.
TEST(DriverPackage, ConfigurationRegistersTheDeviceAndRemovalUnregistersIt) {
  char pattern[] = "/tmp/pomu-driver-scripts.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const auto scripts = dir / "DEBIAN";
  const auto root = dir / "root";
  std::filesystem::create_directories(root);
  // Only the control part is extracted; it holds the maintainer scripts that run below.
  auto extracted =
      platform::run_program({"dpkg-deb", "--control", POMU_DRIVER_PACKAGE, scripts.string()});
  ASSERT_TRUE(extracted && extracted->code == 0);
  const auto registration = root / "etc/pomu/filter-driver.conf";
  struct Case {
    std::vector<std::string> steps;  // "script argument", in turn
    bool registered;
  };
  // Registering follows the scripts: configure registers; prerm remove or postrm remove
  // unregisters; an upgrade followed by configure stays registered; abort-install alone registers
  // nothing; abort-remove after prerm remove registers again.
  const Case cases[] = {
      {{"postinst configure"}, true},
      {{"postinst configure", "prerm remove"}, false},
      {{"postinst configure", "postrm remove"}, false},
      {{"postinst configure", "prerm upgrade", "postinst configure"}, true},
      {{"postrm abort-install"}, false},
      {{"postinst configure", "prerm remove", "postinst abort-remove"}, true},
  };
  for (const auto& c : cases) {
    std::string steps;
    for (const auto& step : c.steps) {
      steps += step + "; ";
      const auto space = step.find(' ');
      // Each step runs its script through sh, with the text after the space as its one argument
      // and DPKG_ROOT pointing at the scratch root.
      auto ran = platform::run_program(
          {"sh", (scripts / step.substr(0, space)).string(), step.substr(space + 1)},
          {{"DPKG_ROOT", root.string()}});
      ASSERT_TRUE(ran && ran->code == 0) << steps << (ran ? ran->err : ran.error().chain());
    }
    EXPECT_EQ(std::filesystem::exists(registration), c.registered) << steps;
    if (c.registered) {
      EXPECT_EQ(file_text(registration.string()),
                platform::ndisrd::registration_text(platform::ndisrd::kDriverVersion))
          << steps;
      EXPECT_EQ(std::filesystem::status(registration).permissions(), std::filesystem::perms(0644));
    }
    (void)platform::run_program({"sh", (scripts / "postrm").string(), "purge"},
                                {{"DPKG_ROOT", root.string()}});
    EXPECT_FALSE(std::filesystem::exists(root / "etc/pomu")) << steps << ": purge leaves /etc/pomu";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pomu::service
