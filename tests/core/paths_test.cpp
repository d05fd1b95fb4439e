// Where a program finds its gateway client library: the installed layout
// (<libdir>/quorl beside <bindir>) when it is there, else beside the
// program, as in a build folder or a copy kept in one folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/paths.hpp"
#include "quorl/build_config.hpp"
#include "test_support.hpp"

namespace quorl::test {
namespace {

void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(GatewayLibrary, IsFoundInTheInstalledLayoutElseBesideTheProgram) {
  TempDir dir;
  const auto program = dir.path() / "prefix" / "bin" / "quorl";
  const auto installed =
      (program.parent_path() / build::kGatewayLibraryFolder / "quorl-gateway-2.0.0.so")
          .lexically_normal();
  const auto beside = program.parent_path() / "quorl-gateway-2.0.0.so";
  EXPECT_EQ(paths::gateway_library_name("2.0.0"), "quorl-gateway-2.0.0.so");

  // Nothing there yet: beside the program, where a copy in one folder has it.
  touch(program);
  EXPECT_EQ(paths::gateway_library(program, "2.0.0"), beside);
  // The installed layout's folder alone is enough: that is where it belongs
  // (and where an update puts a new version's).
  std::filesystem::create_directories(installed.parent_path());
  EXPECT_EQ(paths::gateway_library(program, "2.0.0"), installed);
  // A library beside the program wins over an empty installed folder...
  touch(beside);
  EXPECT_EQ(paths::gateway_library(program, "2.0.0"), beside);
  // ...and the installed file over one beside the program.
  touch(installed);
  EXPECT_EQ(paths::gateway_library(program, "2.0.0"), installed);
  // Each version has a file of its own.
  EXPECT_EQ(paths::gateway_library(program, "2.1.0").filename(), "quorl-gateway-2.1.0.so");
}

}  // namespace
}  // namespace quorl::test
