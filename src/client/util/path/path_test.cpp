#include "client/util/path/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace client::util::path {
namespace {

namespace fs = std::filesystem;

TEST(CountedPath, PicksTheFirstFreeName) {
  fs::path dir = fs::temp_directory_path() / ("path_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();

  EXPECT_EQ(GetDirCountedPath(d + "/shots"), d + "/shots");
  fs::create_directory(dir / "shots");
  fs::create_directory(dir / "shots(1)");
  EXPECT_EQ(GetDirCountedPath(d + "/shots"), d + "/shots(2)");

  EXPECT_EQ(GetFileCountedPath(d, "movie", ".cmp4"), d + "/movie.cmp4");
  std::ofstream(dir / "movie.cmp4") << "x";
  EXPECT_EQ(GetFileCountedPath(d, "movie", ".cmp4"), d + "/movie(1).cmp4");
  std::ofstream(dir / "movie(1).cmp4") << "x";
  EXPECT_EQ(GetFileCountedPath(d, "movie", ".cmp4"), d + "/movie(2).cmp4");
  // Only the last element of the title counts.
  EXPECT_EQ(GetFileCountedPath(d, "../../etc/movie", ".cmp4"), d + "/movie(2).cmp4");
  EXPECT_EQ(GetFileCountedPath(d + "/", "new", ".cmp4"), d + "/new.cmp4");
  fs::remove_all(dir);
}

TEST(CountedPath, Base) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"a/b/", "b"}, {"a", "a"}, {"/x/y.mp4", "y.mp4"}, {"//", "/"}};
  for (const auto& c : cases) EXPECT_EQ(Base(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace client::util::path
