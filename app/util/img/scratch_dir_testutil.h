// A GoogleTest fixture with a scratch folder of its own, removed after each test, and Put() to drop
// a file into it. For tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/util/img/testimages.h"

namespace quorv::img::testimages {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(info->test_suite_name()) + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes bytes to a file of that name in the scratch folder and returns its path.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    WriteFile(p, bytes);
    return p;
  }

  std::filesystem::path dir_;
};

}  // namespace quorv::img::testimages
