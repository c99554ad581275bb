/*
 * Compares both folders with the calling user's account entry, which it reads directly through
 * getpwuid.
 */
#include "common/user_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace orv {
namespace {

TEST(UserDirs, ComeFromTheAccountNotTheEnvironment) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  auto home = user_home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, std::filesystem::path(pw->pw_dir));
  EXPECT_EQ(user_local_data_dir(), *home / ".local" / "share");
}

}  // namespace
}  // namespace orv
