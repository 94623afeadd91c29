// A fixture for tests that run Python: a temporary directory and the lake's settings held in a map
// the test changes (never the process environment), with Debian's python3 as the interpreter and a
// secret-looking setting that no cell may see.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/envfake_test.h"

namespace vexil::pyhost {

class PythonEnvTest : public ::testing::Test {
 protected:
  explicit PythonEnvTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = *base::MakeTempDir(prefix_);
    vars_ = {{"VEXIL_PYTHON", "/usr/bin/python3"},
             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
             {"HOME", dir_},
             {"TMPDIR", dir_},
             {"VEXIL_PYTHON_DIR", dir_ + "/py"},
             {"QF_SECRET_TOKEN", "hunter2"}};
    lake::SetEnvLookup(lake::testing::EnvFrom(vars_, &mu_));
  }
  void TearDown() override {
    lake::SetEnvLookup(nullptr);
    (void)base::RemoveAll(dir_);
  }
  void Set(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> lk(mu_);
    vars_[k] = v;
  }
  void Unset(const std::string& k) {
    std::lock_guard<std::mutex> lk(mu_);
    vars_.erase(k);
  }

  std::string prefix_;
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::string> vars_;
};

}  // namespace vexil::pyhost
