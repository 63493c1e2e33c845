/*
 * Checks the file writers against real temporary directories, looking at names, contents and modes
 * after each call. The cases cover name collisions, the effect of force, and MIME types that must
 * not shape a path.
 */
#include "cli/saved_content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

TEST(SavedContent, ToolBlocksGoToNewFilesAndNeverOverAnExistingOne) {
  support::TempDir dir;
  std::string out = dir.file("saved");
  // Takes the first name the image would get; the link below takes the second, so the image must
  // land on -3.
  support::writeText(out + "/content-1.png", "keep me");
  // A link where a name would go must not be followed either.
  ASSERT_EQ(::symlink("/nonexistent-target", (out + "/content-1-2.png").c_str()), 0);
  // The text block is not saved but still counts as index 0, which makes the image 1 and the audio
  // 2.
  auto result = base::parseJSON(
      R"({"content":[{"type":"text","text":"x"},{"type":"image","data":"Zm9v","mimeType":"image/png"},)"
      R"({"type":"audio","data":"YmFy","mimeType":"audio/x-made-up"}]})");
  base::JSONArray saved;
  auto status = saveToolContents(*result, out, saved);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(base::writeCompactJSON(base::JSONValue(saved)),
            R"([{"index":1,"mime_type":"image/png","path":")" + out +
                R"(/content-1-3.png","size":3},{"index":2,"mime_type":"audio/x-made-up","path":")" +
                out + R"(/content-2.bin","size":3}])");
  // The file that was already there keeps its contents.
  EXPECT_EQ(support::readText(out + "/content-1.png"), "keep me");
  EXPECT_EQ(support::readText(out + "/content-1-3.png"), "foo");
  EXPECT_EQ(support::modeOf(out + "/content-2.bin"), 0600);
}

TEST(SavedContent, OutputFileIsNewUnlessForced) {
  support::TempDir dir;
  std::string path = dir.file("logo.png");
  ASSERT_TRUE(writeOutputFile(path, "one", false));
  EXPECT_EQ(support::modeOf(path), 0600);
  // The refused write must also leave the first contents in place, as the read below confirms.
  auto again = writeOutputFile(path, "two", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "--output " + path + " exists; --force replaces it");
  EXPECT_EQ(support::readText(path), "one");
  ASSERT_TRUE(writeOutputFile(path, "two", true));
  EXPECT_EQ(support::readText(path), "two");
}

TEST(SavedContent, ExtensionsComeFromTheTypeAlone) {
  // Upper case and a parameter together still match the table entry.
  EXPECT_EQ(extensionForMIME("IMAGE/PNG; foo=bar"), "png");
  EXPECT_EQ(extensionForMIME("../../etc/passwd"), "bin");  // never a name from the server
  EXPECT_EQ(extensionForMIME(""), "bin");
}

}  // namespace
}  // namespace nimbrel::cli
