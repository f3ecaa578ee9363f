// The embedded interface page: every file of the page's build is compiled in
// byte for byte, "/" is the page itself, and content types follow the name.
#include "shell/assets/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.hpp"

namespace kalvreth::shell {
namespace {

namespace fs = std::filesystem;

// The page's build output that the library was generated from.
const fs::path kDist = KALVRETH_UI_DIST;

// Checks the embedded page against the build folder it was generated from. This test compares the
// two sets of paths, which catches missing and extra files alike, and then the bytes of each file.
// The other tests fix how request paths map to assets and how names map to content types.
TEST(Assets, EveryBuiltFileIsEmbeddedUnchanged) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    // Keys take the form of request paths with forward slashes on every platform:
    // kDist/assets/index.js becomes "/assets/index.js".
    if (entry.is_regular_file()) on_disk.insert("/" + entry.path().lexically_relative(kDist).generic_string());
  }
  // Guards against an empty build folder, where two empty sets would compare equal and prove
  // nothing.
  ASSERT_TRUE(on_disk.contains("/index.html"));
  ASSERT_TRUE(on_disk.contains("/assets/index.js"));

  std::set<std::string> embedded;
  for (auto path : asset_paths()) embedded.emplace(path);
  EXPECT_EQ(embedded, on_disk);

  for (const auto& path : on_disk) {
    const Asset* asset = find_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    // The leading slash is removed because appending an absolute path with `/` would discard
    // kDist.
    const std::string bytes = testing::read_file(kDist / path.substr(1));
    EXPECT_EQ(asset->bytes.size(), bytes.size()) << path;
    // Uses EXPECT_TRUE so that a mismatch does not print both files in full.
    EXPECT_TRUE(asset->bytes == bytes) << path << " differs from the built file";
  }
}

TEST(Assets, RootQueryAndMissingPaths) {
  const Asset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  // Compares pointers, so these paths must lead to the very same asset and not to an equal copy.
  EXPECT_EQ(find_asset("/"), index);
  EXPECT_EQ(find_asset(""), index);
  EXPECT_EQ(find_asset("/?token=abc"), index);
  EXPECT_EQ(find_asset("/assets/index.js?v=1#top"), find_asset("/assets/index.js"));
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string_view::npos);

  // The icon browsers ask for by themselves is the page's logo.
  const Asset* logo = find_asset("/assets/logo.png");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(find_asset("/favicon.ico"), logo);
  EXPECT_EQ(find_asset("/favicon.ico?v=2"), logo);
  EXPECT_EQ(logo->content_type, "image/png");

  // Apart from the aliases above, lookup is exact: the leading slash and letter case matter,
  // folders are not assets, and ".." is not resolved. The favicon alias holds only at the root.
  for (const char* missing : {"/nothing.js", "index.html", "/assets/", "/assets", "/../index.html", "/INDEX.HTML",
                              "/assets/favicon.ico", "favicon.ico"}) {
    EXPECT_EQ(find_asset(missing), nullptr) << missing;
  }
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    std::string_view type;
  };
  // The type depends on the name alone, so a path here need not be embedded. Unlike lookup, the
  // extension ignores case, and an unknown or absent one falls back to application/octet-stream.
  for (const auto& c : std::vector<Case>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/index.js", "text/javascript; charset=utf-8"},
           {"/assets/style.css", "text/css; charset=utf-8"},
           {"/assets/logo.png", "image/png"},
           {"/a/LOGO.PNG", "image/png"},
           {"/font.woff2", "font/woff2"},
           {"/font.woff", "font/woff"},
           {"/data.bin", "application/octet-stream"},
           {"/noextension", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
  // "/" has no extension, so its type has to come from the asset found and not from the requested
  // path.
  EXPECT_EQ(find_asset("/")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_asset("/assets/logo.png")->content_type, "image/png");
}

}  // namespace
}  // namespace kalvreth::shell
