/*
 * Runs the path checks over tables of accepted and refused input, with POSIX and Windows rules
 * both passed explicitly so that either set is tested on any host. The splitter's output is pinned
 * on its own, since joining, normalizing and the link check are built on it. Refusals are checked
 * by payload as well as kind, because the payload tells which text was at fault and so which check
 * fired first. The link cases build their LinkSet through normalized_components, the form
 * check_symlink_entry looks names up in.
 */
#include "dir/path_safety.h"

#include <gtest/gtest.h>

namespace orv::dir {
namespace {

constexpr auto P = PathSyntax::Posix;
constexpr auto W = PathSyntax::Windows;

// Precomposed e-acute and e followed by a combining acute accent.
const std::string kEAcute = "\xc3\xa9";
const std::string kEAcuteDecomposed = "e\xcc\x81";

// A "." is refused only as the first segment, where the splitter reports it as CurDir; in "a/./b"
// it yields no component and the join goes on. Any ".." is refused, even in "a/../b", which would
// stay below the root. Windows "a\b" splits into two names and is joined as R/a/b, while under
// POSIX rules it is one name.
TEST(SafeJoin, AcceptsOnlyNormalNames) {
  struct Case {
    PathSyntax syntax;
    // A std::string built with an explicit length keeps an embedded NUL; a bare literal would be
    // cut there and the NUL cases would test "f" or "a/".
    std::string rel;
    std::optional<std::string> joined;  // nothing: refused, payload rel
  } cases[] = {
      {P, "a", "R/a"},
      {P, "a/b/", "R/a/b"},
      {P, "a//b", "R/a/b"},
      {P, "a/./b", "R/a/b"},
      {P, "a//b/./c/", "R/a/b/c"},
      {P, "a\\b", "R/a\\b"},  // one name where "\" is no separator
      {P, ".hidden", "R/.hidden"},
      {P, "...", "R/..."},
      {P, "", std::nullopt},
      {P, "./a/b", std::nullopt},
      {P, "./a", std::nullopt},
      {P, ".", std::nullopt},
      {P, "a/..", std::nullopt},
      {P, "../x", std::nullopt},
      {P, "a/../b", std::nullopt},
      {P, "a/../../x", std::nullopt},
      {P, "..", std::nullopt},
      {P, "/x", std::nullopt},
      {P, "/etc/x", std::nullopt},
      {W, "a\\b", "R/a/b"},
      {W, "a/b", "R/a/b"},
      {W, "\\x", std::nullopt},
      {W, "C:x", std::nullopt},
      {W, "C:\\x", std::nullopt},
      {W, "\\\\server\\share\\x", std::nullopt},
      {W, "\\\\?\\C:\\x", std::nullopt},
      {W, "\\\\.\\pipe\\x", std::nullopt},
      {W, "a\\..\\b", std::nullopt},
      // The system's path calls would stop at the NUL: "f" and "f" again.
      {P, std::string("f\0one", 5), std::nullopt},
      {P, std::string("a/\0/b", 5), std::nullopt},
      {P, std::string("\0", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.syntax == W ? "windows " : "posix ") + c.rel);
    auto r = safe_join_manifest_path("R", c.rel, c.syntax);
    if (c.joined) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->generic_string(), *c.joined);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, DirErrorKind::UnsafePath);
      // The payload is the whole path as received, not the component that caused the refusal.
      EXPECT_EQ(r.error().payload, c.rel);
    }
  }
}

// In "//a//" the first slash is the root and the other empty segments vanish. "C:x" has a prefix
// but no root, which is why drive-relative paths are not absolute. In the server case the prefix
// runs through the share name, and the next backslash is the root.
TEST(PathComponents, FollowTheSplitRules) {
  using K = ComponentKind;
  struct Case {
    PathSyntax syntax;
    std::string path;
    // The components hold string_views: the expected ones point into literals, the returned ones
    // into c.path, which outlives the comparison.
    std::vector<PathComponent> want;
  } cases[] = {
      {P, "./a/./b/..", {{K::CurDir, "."}, {K::Normal, "a"}, {K::Normal, "b"}, {K::ParentDir, ".."}}},
      {P, "/./a", {{K::Root, "/"}, {K::Normal, "a"}}},
      {P, "//a//", {{K::Root, "/"}, {K::Normal, "a"}}},
      {P, "", {}},
      {W, "C:x", {{K::Prefix, "C:"}, {K::Normal, "x"}}},
      {W, "C:\\x", {{K::Prefix, "C:"}, {K::Root, "\\"}, {K::Normal, "x"}}},
      {W, "\\\\srv\\share\\x", {{K::Prefix, "\\\\srv\\share"}, {K::Root, "\\"}, {K::Normal, "x"}}},
      {W, "\\x", {{K::Root, "\\"}, {K::Normal, "x"}}},
      {P, "C:x", {{K::Normal, "C:x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_components(c.path, c.syntax), c.want);
  }
}

TEST(NormalizedComponents, DecomposesAndRefusesEscapes) {
  // Unlike safe_join_manifest_path, this drops a leading "./", so "./d/l" and "d/l" give the same
  // LinkSet key.
  EXPECT_EQ(normalized_components("./a/" + kEAcute), (std::vector<std::string>{"a", kEAcuteDecomposed}));
  EXPECT_EQ(normalized_components("a//b/"), (std::vector<std::string>{"a", "b"}));
  // An empty list is a valid result, distinct from nothing, which means refused.
  EXPECT_EQ(normalized_components(""), std::vector<std::string>{});
  EXPECT_EQ(normalized_components("."), std::vector<std::string>{});
  EXPECT_FALSE(normalized_components("a/../b"));
  EXPECT_FALSE(normalized_components("/a"));
  EXPECT_FALSE(normalized_components(std::string("a\0b", 3)));
  // The same text is a drive prefix and a name under Windows rules, but one ordinary name under
  // POSIX rules.
  EXPECT_FALSE(normalized_components("C:a", W));
  EXPECT_TRUE(normalized_components("C:a", P));
  // Compatibility forms stay: the ligature "fi" is not split.
  EXPECT_EQ(normalize_component("\xef\xac\x81"), "\xef\xac\x81");
  // Ill-formed UTF-8 compares as U+FFFD.
  EXPECT_EQ(normalize_component("a\xff"), "a\xef\xbf\xbd");
}

// A target is walked from the link's own directory. For a/l the walk starts at [a]: "../x" pops to
// the root and is accepted, while "../../x" pops once more from an empty list and is refused. With
// a/d a link, "../a/d/x" reaches [a, d] with x still to come and is refused; had it ended at d, it
// would pass.
TEST(CheckSymlinkEntry, RefusesEscapesAndLinksThroughLinks) {
  struct Case {
    const char* name;
    PathSyntax syntax;
    std::vector<std::string> links;  // every Symlink path of the manifest
    std::string link;
    std::string target;
    // Shows the order of the checks: for link "d/l" with target "/x" the target is reported, since
    // an absolute target is refused before the link's parents are looked at. Windows "C:x" and
    // "\x" are not absolute, so they are refused later, in the walk over the target's components.
    std::optional<std::string> refused;  // the payload when refused
  } cases[] = {
      {"top-level link climbing out", P, {"l"}, "l", "../x", "../x"},
      {"nested link to the root", P, {"a/l"}, "a/l", "../x", std::nullopt},
      {"nested link climbing out", P, {"a/l"}, "a/l", "../../x", "../../x"},
      {"absolute target", P, {"l"}, "l", "/etc", "/etc"},
      {"link below a link", P, {"d", "d/l"}, "d/l", "x", "d/l"},
      {"link below a link, via ./", P, {"d", "./d/l"}, "./d/l", "x", "./d/l"},
      {"absolute target reported first", P, {"d", "d/l"}, "d/l", "/x", "/x"},
      {"target through a link", P, {"d", "l"}, "l", "d/x", "d/x"},
      {"target naming a link", P, {"d", "l"}, "l", "d", std::nullopt},
      {"target naming a link via ./", P, {"d", "l"}, "l", "./d", std::nullopt},
      {"target through a link after ..", P, {"a/d", "a/l"}, "a/l", "../a/d/x", "../a/d/x"},
      {"dot target", P, {"l"}, "l", ".", std::nullopt},
      {"empty target", P, {"l"}, "l", "", std::nullopt},
      {"down and up again", P, {"l"}, "l", "x/../y", std::nullopt},
      {"down and above", P, {"l"}, "l", "x/../../y", "x/../../y"},
      {"link path climbing", P, {}, "../l", "x", "../l"},
      {"link path absolute", P, {}, "/l", "x", "/l"},
      {"through a link, precomposed vs decomposed", P, {kEAcute, "l"}, "l", kEAcuteDecomposed + "/x",
       kEAcuteDecomposed + "/x"},
      {"below a link, decomposed vs precomposed", P, {kEAcuteDecomposed, kEAcute + "/l"}, kEAcute + "/l", "x",
       kEAcute + "/l"},
      {"case differs: another name", P, {"D", "l"}, "l", "d/x", std::nullopt},
      {"windows: backslash climbing", W, {"l"}, "l", "..\\x", "..\\x"},
      {"windows: drive-absolute", W, {"l"}, "l", "C:\\x", "C:\\x"},
      {"windows: drive-relative", W, {"l"}, "l", "C:x", "C:x"},
      {"windows: rooted without drive", W, {"l"}, "l", "\\x", "\\x"},
      {"windows: server share", W, {"l"}, "l", "\\\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"windows: through a link by backslash", W, {"d", "l"}, "l", "d\\x", "d\\x"},
      {"posix: backslash is part of a name", P, {"d", "l"}, "l", "d\\x", std::nullopt},
      {"posix: drive-like name", P, {"l"}, "l", "C:x", std::nullopt},
      // Checked as "..", "a", "b" but written as a link to "..".
      {"NUL in the target", P, {"l"}, "l", std::string("..\0/a/b", 7), std::string("..\0/a/b", 7)},
      {"NUL in the link path", P, {}, std::string("d\0/l", 4), "x", std::string("d\0/l", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSet links;
    // The link under test is usually in the set too; it does not block itself, because only its
    // parent directories are looked up as links. Paths that do not normalize are left out.
    // Normalized keys let a precomposed name match its decomposed spelling, while "D" and "d" stay
    // different.
    for (const auto& p : c.links)
      if (auto n = normalized_components(p, c.syntax)) links.insert(*n);
    auto r = check_symlink_entry(c.link, c.target, links, c.syntax);
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, DirErrorKind::UnsafePath);
      EXPECT_EQ(r.error().payload, *c.refused);
      // The expected text comes from quote_path_text, so this checks the prefix and which path is
      // named; the escapes themselves are pinned by literals in the DirTransferError test.
      EXPECT_EQ(r.error().message, "dir transfer: unsafe manifest path " + quote_path_text(*c.refused));
    }
  }
}

// A Windows path with only a root or only a drive still depends on the current drive or directory,
// so neither counts as absolute. False here does not mean relative to the tree: callers must still
// refuse Prefix and Root components, as check_symlink_entry does.
TEST(IsAbsolutePath, NeedsPrefixAndRootOnWindows) {
  EXPECT_TRUE(is_absolute_path("/x", P));
  EXPECT_FALSE(is_absolute_path("x", P));
  EXPECT_TRUE(is_absolute_path("C:\\x", W));
  EXPECT_TRUE(is_absolute_path("\\\\srv\\share\\x", W));
  EXPECT_FALSE(is_absolute_path("\\x", W));
  EXPECT_FALSE(is_absolute_path("C:x", W));
}

}  // namespace
}  // namespace orv::dir
