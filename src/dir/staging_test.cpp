/*
 * Runs the staging steps against real directories: a destination path is split into parent and
 * name, a dot-named sibling directory is created and filled, and a swap puts it in the
 * destination's place. The filesystem tests each work in their own TempDir and follow that order,
 * since the swap needs both the parts and a filled staging directory. Afterwards they check what
 * the destination holds and whether any helper directory was left behind.
 */
#include "dir/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"

namespace orv::dir {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to compare equal to a literal
// list. Dot-names are listed too, which is how a leftover .site.fetch_ directory would show up.
std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next step reads or moves it.
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Staging, SuffixesAreSixteenHexDigitsAndDiffer) {
  EXPECT_EQ(suffix_hex(0xa1), "00000000000000a1");
  EXPECT_EQ(suffix_hex(~0ull), "ffffffffffffffff");
  EXPECT_NE(unique_name_suffix(), unique_name_suffix());
}

TEST(Staging, DestinationPartsNeedANormalLastName) {
  struct Case {
    std::string dest;
    // nullopt marks a refused path. Trailing slashes and "." components are dropped before the
    // last name is taken, but ".." is not resolved, so "out/.." is refused rather than read as
    // ".".
    std::optional<std::pair<std::string, std::string>> parts;  // parent, name
  } cases[] = {
      {"out/site", std::pair{"out", "site"}},
      {"site", std::pair{".", "site"}},
      {"/abs/site/", std::pair{"/abs", "site"}},
      {"/site", std::pair{"/", "site"}},
      {"out/site/.", std::pair{"out", "site"}},
      {"out/site/././/", std::pair{"out", "site"}},
      {"./site", std::pair{".", "site"}},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"out/..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto p = destination_parts(c.dest);
    // Must be an ASSERT: the branch below dereferences c.parts whenever p is set.
    ASSERT_EQ(p.has_value(), c.parts.has_value());
    if (p) {
      EXPECT_EQ(p->parent.string(), c.parts->first);
      EXPECT_EQ(p->name, c.parts->second);
    }
  }
}

TEST(Staging, BuildsIntoAnAbsentDestinationWithItsParents) {
  orv::testing::TempDir dir;
  fs::path dest = dir.path() / "a/b/site";
  auto parts = *destination_parts(dest);
  // Nothing has made a/b yet, so this call has to create the missing parents itself.
  auto staging = create_staging_dir(parts.parent, parts.name);
  ASSERT_TRUE(staging) << staging.error().message;
  EXPECT_TRUE(std::regex_match(staging->filename().string(), std::regex(R"(\.site\.fetch_[0-9a-f]{16})")));
  put(*staging / "f", "new");
  ASSERT_TRUE(swap_into_place(dest, *staging, parts));
  EXPECT_EQ(read(dest / "f"), "new");
  EXPECT_EQ(names_in(dir.path() / "a/b"), std::vector<std::string>{"site"});
}

TEST(Staging, ReplacesAnExistingTreeLeavingNoSibling) {
  orv::testing::TempDir dir;
  fs::path dest = dir.path() / "site";
  put(dest / "old", "old");
  put(dest / "sub/keep", "old");
  auto parts = *destination_parts(dest);
  auto staging = *create_staging_dir(parts.parent, parts.name);
  put(staging / "sub/new", "new");
  // The relative target is resolved from the link's own directory, so the link still works once
  // staging has become dest.
  fs::create_symlink("sub/new", staging / "link");
  ASSERT_TRUE(swap_into_place(dest, staging, parts));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"site"});
  // "old" is gone from the list: the tree is replaced, not merged.
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"link", "sub"}));
  EXPECT_EQ(read(dest / "link"), "new");
}

TEST(Staging, GivesUpAfterEightTakenNames) {
  orv::testing::TempDir dir;
  // Yields the same suffix on each attempt, so a single existing directory is enough to use up all
  // the tries.
  auto fixed = [] { return uint64_t{0x42}; };
  fs::create_directories(dir.path() / ".site.fetch_0000000000000042");
  auto staging = create_staging_dir(dir.path(), "site", fixed);
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error().message, "dir transfer io: fetch_dir: could not allocate a unique temp directory");

  fs::path dest = dir.path() / "site";
  put(dest / "old", "old");
  fs::create_directories(dir.path() / ".site.replaced_0000000000000042");
  // Uses the default generator so that staging succeeds and only the backup name in the swap below
  // collides.
  auto other = *create_staging_dir(dir.path(), "site");
  put(other / "new", "new");
  auto swapped = swap_into_place(dest, other, *destination_parts(dest), fixed);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "dir transfer io: fetch_dir: could not allocate a backup path");
  EXPECT_EQ(read(dest / "old"), "old");
  // A failed swap removes the staging directory itself, so the caller has nothing to clean up.
  EXPECT_FALSE(fs::exists(other));
}

TEST(Staging, AFailedMoveAsideLeavesTheDestinationAndRemovesStaging) {
  orv::testing::TempDir dir;
  // The backup would go into a directory that does not exist, so the
  // destination cannot be moved aside.
  fs::path dest = dir.path() / "site";
  put(dest / "old", "old");
  auto staging = *create_staging_dir(dir.path(), "site");
  put(staging / "new", "new");
  DestinationParts wrong{dir.path() / "missing-parent", "site"};
  auto swapped = swap_into_place(dest, staging, wrong);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, DirErrorKind::Io);
  EXPECT_EQ(read(dest / "old"), "old");
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace orv::dir
