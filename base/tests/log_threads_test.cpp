#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace pomu::log {
namespace {

// Every thread of the service logs through the same sinks while the output may be switched
// (the service switches once at start); no line may be lost or torn.
TEST(LogThreads, LinesStayWholeWhileManyThreadsLogAndTheOutputSwitches) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("pomu-log-threads-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "service.log";
  ::setenv("POMU_LOG", "debug", 1);
  ASSERT_TRUE(to_file(path));

  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string target = "pomu_engine::t" + std::to_string(t % 3);
      for (int i = 0; i < kLines; ++i) get(target)->info("line {} of {}", i, t);
    });
  }
  std::thread switcher([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(to_file(path));
  });
  for (auto& w : writers) w.join();
  switcher.join();
  to_stderr();
  ::unsetenv("POMU_LOG");

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(line.starts_with("[") && line.find(" INFO  pomu_engine::t") != std::string::npos)
        << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pomu::log
