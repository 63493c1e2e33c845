// Resources, prompts and what tool results carry, through the built binary against reference
// servers nobody here wrote: "everything" and "filesystem" over stdio.
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/value_format.h"
#include "harness.h"
#include "support/files.h"
#include "support/programs.h"

namespace nimbrel::e2e {
namespace {

// Runs the CLI against Node.js reference servers that it is told to start over stdio, and checks
// the exit status, the JSON document on standard output and files it saves. The fixture skips a
// test when the SDK is absent, finds node once, and builds the server command that follows
// --stdio. Within a test all runs share one home directory. URIs usually flow from one run into
// the next: a listing or a tool result names a resource, and a second run reads it.
const std::string kNodeModules = NIMBREL_NODE_MODULES;

class MCPReferenceResources : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and keeps the test body from running, so node_ is filled whenever
  // a body uses it.
  void SetUp() override {
    if (std::string missing = support::missingMCPSDK(kNodeModules); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    node_ = support::findOnPath("node");
  }

  RunResult run(std::vector<std::string> args) { return runCLIAt(home_.path(), std::move(args)); }

  std::string everything() const {
    return node_ + " " + kNodeModules +
           "/@modelcontextprotocol/server-everything/dist/index.js stdio";
  }
  // The server gets dir as its one allowed folder; the refusal of a path elsewhere depends on
  // that.
  std::string filesystem(const std::string& dir) const {
    return node_ + " " + kNodeModules + "/@modelcontextprotocol/server-filesystem/dist/index.js " +
           dir;
  }

  TempDir home_;
  std::string node_;
};

TEST_F(MCPReferenceResources, ListReadAndTemplatesOnTheEverythingServer) {
  RunResult list = run({"resource", "list", "--stdio", everything()});
  ASSERT_EQ(list.status, 0) << list.err;
  // The document needs a name of its own because resources is a reference into it.
  auto listed = documentOf(list);
  const auto& resources = listed.find("data")->find("resources")->asArray();
  // This has to stop the test on an empty list, since front() needs at least one element.
  ASSERT_FALSE(resources.empty());
  std::string first = *resources.front().findString("uri");
  EXPECT_EQ(*listed.find("meta")->findString("command"), "resource list");

  RunResult text = run({"resource", "read", first, "--stdio", everything()});
  ASSERT_EQ(text.status, 0) << text.err;
  auto textDoc = documentOf(text);
  const auto& content = textDoc.find("data")->find("contents")->asArray().at(0);
  EXPECT_EQ(*content.findString("uri"), first);
  EXPECT_FALSE(content.findString("text")->empty());

  RunResult templates = run({"resource", "templates", "--stdio", everything()});
  ASSERT_EQ(templates.status, 0) << templates.err;
  // The patterns are joined into one string so that a failed search prints them all.
  std::string patterns;
  auto templatesDoc = documentOf(templates);
  for (const auto& t : templatesDoc.find("data")->find("resourceTemplates")->asArray()) {
    patterns += *t.findString("uriTemplate") + " ";
  }
  EXPECT_NE(patterns.find("demo://resource/dynamic/blob/{resourceId}"), std::string::npos)
      << patterns;

  // A blob from the template, expanded: its size in data, its bytes base64 in raw_result, and
  // --output writes the decoded bytes.
  TempDir out;
  RunResult blob =
      run({"resource", "read", "demo://resource/dynamic/blob/7", "--stdio", everything()});
  ASSERT_EQ(blob.status, 0) << blob.err;
  auto blobDoc = documentOf(blob);
  const auto& described = blobDoc.find("data")->find("contents")->asArray().at(0);
  // A blob is described by its size and has no text member, unlike the text resource read above.
  EXPECT_EQ(described.find("text"), nullptr);
  ASSERT_NE(described.find("size"), nullptr);
  RunResult saved = run({"resource", "read", "demo://resource/dynamic/blob/7", "--output",
                         out.file("blob.bin"), "--stdio", everything()});
  ASSERT_EQ(saved.status, 0) << saved.err;
  std::string bytes = support::readText(out.file("blob.bin"));
  // Base64 has no space in its alphabet, so finding "Resource 7" shows that the file holds decoded
  // bytes, and that the 7 in the URI reached the template.
  EXPECT_NE(bytes.find("Resource 7"), std::string::npos) << bytes;
  auto savedDoc = documentOf(saved);
  // Both sides are compared as text: a saved file of 40 bytes needs a size that prints as "40".
  EXPECT_EQ(base::formatValue(savedDoc.find("data")->find("size")), std::to_string(bytes.size()));
  EXPECT_EQ(savedDoc.find("raw_result"), nullptr);
}

TEST_F(MCPReferenceResources, PromptsWithArguments) {
  RunResult list = run({"prompt", "list", "--stdio", everything()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(R"("name": "args-prompt")"), std::string::npos) << list.out;

  RunResult help = run({"prompt", "args-prompt", "--help", "--stdio", everything()});
  ASSERT_EQ(help.status, 0) << help.err;
  // The two lines must follow each other in this order, and the newline right after "(optional)"
  // shows that state has no description.
  EXPECT_NE(help.out.find("  - city (required) — Name of the city\n  - state (optional)\n"),
            std::string::npos)
      << help.out;

  // Leaving out state must not matter, as the help above lists it as optional.
  RunResult got = run(
      {"prompt", "get", "args-prompt", "--input", R"({"city":"Oslo"})", "--stdio", everything()});
  ASSERT_EQ(got.status, 0) << got.err;
  auto gotDoc = documentOf(got);
  const auto& message = gotDoc.find("data")->find("messages")->asArray().at(0);
  EXPECT_NE(message.find("content")->findString("text")->find("Oslo"), std::string::npos)
      << got.out;

  // The server's refusal names what it lacks.
  RunResult missing = run({"prompt", "get", "args-prompt", "--stdio", everything()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("city"), std::string::npos) << missing.err;
}

TEST_F(MCPReferenceResources, AResourceLinkFromAToolIsReadable) {
  RunResult links =
      run({"tool", "get-resource-links", "--input", R"({"count":2})", "--stdio", everything()});
  ASSERT_EQ(links.status, 0) << links.err;
  std::string uri;
  auto linksDoc = documentOf(links);
  for (const auto& block : linksDoc.find("raw_result")->find("content")->asArray()) {
    // Blocks of other types are passed over and the last link wins, so with a count of 2 one link
    // is followed. An empty uri afterwards means that no link came.
    if (base::stringMember(block, "type") == "resource_link") uri = *block.findString("uri");
  }
  ASSERT_FALSE(uri.empty()) << links.out;
  RunResult read = run({"resource", "read", uri, "--stdio", everything()});
  ASSERT_EQ(read.status, 0) << read.err;
  auto readDoc = documentOf(read);
  EXPECT_EQ(*readDoc.find("data")->find("contents")->asArray().at(0).findString("uri"), uri);
}

TEST_F(MCPReferenceResources, ImagesAreSavedAndFailuresExitTwo) {
  TempDir files;
  // Eight bytes of a PNG signature and a little more: the server reads it as an image.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  support::writeText(files.file("shared/dot.png"), png);
  // Only "shared" is open to the server. The "saved" folder lies outside it, because the CLI and
  // not the server writes there.
  std::string server = filesystem(files.file("shared"));
  RunResult media = run({"tool", "read_media_file", "--input",
                         R"({"path":")" + files.file("shared/dot.png") + R"("})", "--save-content",
                         files.file("saved"), "--stdio", server});
  ASSERT_EQ(media.status, 0) << media.err;
  auto mediaDoc = documentOf(media);
  const auto& saved = mediaDoc.find("meta")->find("saved")->asArray();
  ASSERT_EQ(saved.size(), 1u) << media.out;
  EXPECT_EQ(*saved[0].findString("mime_type"), "image/png");
  // The whole file is compared, so a lost or altered byte anywhere between server and disk fails
  // the test.
  EXPECT_EQ(support::readText(*saved[0].findString("path")), png);

  RunResult image = run({"tool", "get-tiny-image", "--input", "{}", "--save-content",
                         files.file("tiny"), "--stdio", everything()});
  ASSERT_EQ(image.status, 0) << image.err;
  auto imageDoc = documentOf(image);
  std::string path = *imageDoc.find("meta")->find("saved")->asArray().at(0).findString("path");
  // This image is the server's own, so only its first four bytes can be checked.
  EXPECT_TRUE(support::readText(path).starts_with("\x89PNG")) << path;

  // Outside the allowed folder: the tool runs and says it failed.
  RunResult refused =
      run({"tool", "read_text_file", "--input", R"({"path":"/etc/hostname"})", "--stdio", server});
  // Status 2 means that the tool answered with isError. The answer is still a result, so it goes
  // to standard output and standard error stays empty.
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.err, "");
  auto doc = documentOf(refused);
  EXPECT_FALSE(doc.find("success")->asBool());
  EXPECT_TRUE(doc.find("raw_result")->find("isError")->asBool());

  // Here no result exists at all, so the status is 1 with a message on standard error, in contrast
  // to the 2 above.
  RunResult none = run({"resource", "list", "--stdio", server});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(R"(offers no resources)"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace nimbrel::e2e
