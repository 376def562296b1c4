/*
 * Runs the image tool against local HTTP servers in its two modes. In cloud mode the request goes
 * to a gateway that plays back queued answers; in direct mode it goes to a loopback site, with the
 * key in the query. The tests check both ends: what the server received, and the output text,
 * error text or file that the tool made of the answer. Answers must be queued, and site paths set,
 * before the call that uses them. The last test takes the route through the registry instead of
 * building the tool itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "fakes/gateway/fake_gateway.h"
#include "tools/file_test_support.h"
#include "tools/image/image_tool.h"
#include "tools/loopback_site.h"
#include "tools/registry.h"
#include "util/crypto.h"

namespace solvaren::tools::image {
namespace {

using testing::EnvVar;
using testing::FileSandbox;
using testing::LoopbackSite;
using util::Json;

// 8 + 1000 + 3 = 1011 bytes. The zero bytes in the middle and the text at the end reveal any step
// that treats the image as a C string, since it would lose the tail.
const std::string kImage = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\0') + "end";

// The inner braces build an array of one object, the shape in which the tool looks for an image.
Json predictions(const std::string& bytes) {
  return {{"predictions", {{{"bytesBase64Encoded", util::base64Encode(bytes)}, {"mimeType", "image/png"}}}}};
}

// The gateway stand-in answers the image path from its script.
class CloudImageTest : public ::testing::Test {
 protected:
  // The gateway has to be running before its address is handed to the tool, as the port is part of
  // baseURL(). Both sides get the same key.
  void SetUp() override {
    fakes::GatewayScript script;
    script.apiKey = "K";
    gateway = std::make_unique<fakes::FakeGateway>(script);
    ASSERT_TRUE(gateway->start());
    tool.SetCloudConfig(gateway->baseURL(), "K");
  }
  // Queued answers are used up in the order they were pushed, one for each request to this path.
  void answer(Json response) {
    response["path"] = "/api/v1/image/generate";
    gateway->push(std::move(response));
  }

  FileSandbox sb;
  // A direct key is present throughout, so these tests also show that the cloud settings win over
  // it.
  EnvVar google{"GOOGLE_API_KEY", "google-key-never-used"};
  std::unique_ptr<fakes::FakeGateway> gateway;
  ImageTool tool;
};

TEST_F(CloudImageTest, SavesTheDecodedImageOrMeasuresIt) {
  answer({{"json", predictions(kImage)}});
  auto saved = testing::runOk(tool, {{"prompt", "a cat & a <dog>"}, {"output", "img/cat.png"}});
  // The path is reported as the caller wrote it, while the size is that of the decoded bytes, not
  // of the longer base64 text.
  EXPECT_EQ(saved.Output, "Image saved to: img/cat.png (" + std::to_string(kImage.size()) + " bytes, 1024x1024)");
  EXPECT_EQ(sb.read("img/cat.png"), kImage);
  EXPECT_EQ(testing::modeOf(sb.path("img/cat.png")), 0644u);
  EXPECT_EQ(testing::modeOf(sb.path("img")), 0755u);
  auto reqs = gateway->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/image/generate");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "K");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Quality and size are sent with their defaults filled in. Style is not part of the request,
  // although the output text names it.
  EXPECT_EQ(reqs[0].json(), Json({{"prompt", "a cat & a <dog>"}, {"quality", "standard"}, {"size", "1024x1024"}}));
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"prompt":)")) << "keys in sorted order";

  answer({{"status", 500}, {"json", predictions("abc")}});  // the body decides, not the status
  EXPECT_EQ(testing::runOk(tool, {{"prompt", "p"}, {"size", "1792x1024"}, {"quality", "hd"}, {"style", "natural"}})
                .Output,
            "Image generated: 3 bytes, 1792x1024, hd quality, natural style");
  answer({{"json", predictions("abc")}});
  EXPECT_EQ(testing::runOk(tool, {{"prompt", "p"}}).Output,
            "Image generated: 3 bytes, 1024x1024, standard quality, vivid style");
}

TEST_F(CloudImageTest, AnswersThatHoldNoImage) {
  // Seven answers for seven turns of the loop below; the position in this queue is the index into
  // errors. The second one holds an error without a message, which still counts as a failure, with
  // an empty error text.
  answer({{"json", {{"error", {{"message", "quota exceeded"}}}}}});
  answer({{"json", {{"error", {{"code", 7}}}}}});
  answer({{"body", "<html>bad gateway</html>"}});
  answer({{"json", {{"predictions", Json::array()}}}});
  answer({{"json", {{"predictions", {{{"bytesBase64Encoded", "***"}}}}}}});
  answer({{"body", std::string(10000, 'n')}});
  answer({{"body", std::string(kImageAnswerBound + 1, ' ')}});
  const std::vector<std::string> errors = {
      "quota exceeded",
      "",
      "",  // checked below
      "No image generated",
      "",  // checked below
      "",  // checked below
      "Failed to read response: http: response body too large",
  };
  for (size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = testing::runOk(tool, {{"prompt", "p"}, {"output", "never.png"}});
    EXPECT_FALSE(r.Success);
    if (i == 2) {
      EXPECT_TRUE(r.Error.starts_with("Failed to parse response: invalid JSON at byte")) << r.Error;
      EXPECT_TRUE(r.Error.ends_with(" - <html>bad gateway</html>")) << r.Error;
    } else if (i == 4) {
      EXPECT_TRUE(r.Error.starts_with("Failed to decode image: ")) << r.Error;
    } else if (i == 5) {
      // Only the first 4096 bytes of an unreadable body are quoted: 10000 - 4096 = 5904 are
      // counted instead.
      EXPECT_TRUE(r.Error.ends_with(" - " + std::string(4096, 'n') + "[... 5904 more bytes]")) << r.Error.size();
    } else {
      EXPECT_EQ(r.Error, errors[i]);
    }
  }
  // Each turn asked for this output file, so its absence shows that a failed answer leaves nothing
  // on disk.
  EXPECT_FALSE(sb.exists("never.png"));
}

TEST_F(CloudImageTest, OutputPathsAndTargetsThatAreNoFile) {
  // "~" names the home folder, with or without a separator after it.
  answer({{"json", predictions("one")}});
  answer({{"json", predictions("two")}});
  EXPECT_EQ(testing::runOk(tool, {{"prompt", "p"}, {"output", "~/img/cat.png"}}).Output,
            "Image saved to: " + sb.home + "/img/cat.png (3 bytes, 1024x1024)");
  EXPECT_EQ(FileSandbox::slurp(sb.home + "/img/cat.png"), "one");
  EXPECT_EQ(testing::runOk(tool, {{"prompt", "p"}, {"output", "~x.png"}}).Output,
            "Image saved to: " + sb.home + "/x.png (3 bytes, 1024x1024)");

  // A FIFO or a folder is never replaced; an old file is replaced whole.
  ASSERT_EQ(mkfifo(sb.path("pipe.png").c_str(), 0644), 0);
  std::filesystem::create_directories(sb.path("dir.png"));
  sb.write("old.png", "old image");
  // One answer for each of the three saves that follow.
  answer({{"json", predictions(kImage)}});
  answer({{"json", predictions(kImage)}});
  answer({{"json", predictions(kImage)}});
  // Opening a FIFO blocks until the other end is opened, so this run goes through the helper that
  // is given its path.
  auto fifo = testing::runUnblocking(tool, {{"prompt", "p"}, {"output", "pipe.png"}}, {sb.path("pipe.png")});
  EXPECT_EQ(fifo.Error, "Failed to save image: Not a regular file: pipe.png");
  EXPECT_EQ(testing::kindOf(sb.path("pipe.png")), 'p');
  auto dir = testing::runOk(tool, {{"prompt", "p"}, {"output", "dir.png"}});
  EXPECT_EQ(dir.Error, "Failed to save image: open dir.png: is a directory");
  EXPECT_TRUE(testing::runOk(tool, {{"prompt", "p"}, {"output", "old.png"}}).Success);
  EXPECT_EQ(sb.read("old.png"), kImage);

  // A wrong type is treated like an absent prompt. These are errors of the call itself, unlike the
  // failed results above, so there is no Result to look at.
  for (const Json& params : {Json(nullptr), Json::object(), Json{{"prompt", ""}}, Json{{"prompt", 3}}}) {
    auto r = testing::run(tool, params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "prompt is required");
  }
}

// The image model's interface stands in as a loopback site; its key travels in the address.
class DirectImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server's threads and reads echoKey on each request, so a test can
    // switch the reply after the site has started.
    api.post("/v1beta/models/imagen-4.0-generate-001:predict", [this](const httplib::Request& req, httplib::Response& res) {
      if (echoKey) {
        res.set_content("unknown key " + req.get_param_value("key"), "text/plain");
        return;
      }
      res.set_content(util::dumpJson(predictions(kImage)), "application/json");
    });
    api.start();
  }

  FileSandbox sb;
  // Both variables are unset so that keys in the developer's environment cannot reach these tests.
  EnvVar google{"GOOGLE_API_KEY", nullptr};
  EnvVar banana{"NANOBANANA_API_KEY", nullptr};
  LoopbackSite api;
  std::atomic<bool> echoKey{false};  // set by the test, read on the site's threads
};

TEST_F(DirectImageTest, SendsTheAspectRatioWithTheKeyInTheAddress) {
  ImageTool tool(api.base());
  tool.SetAPIKey("direct-key-1");
  struct Row {
    const char* size;
    const char* ratio;
  };
  for (const Row& row : std::vector<Row>{{"1920x1080", "16:9"}, {"1024x1024", "1:1"}, {"1536x1024", "3:2"},
                                         {"1024x1536", "2:3"}, {"1792x1024", "16:9"}, {"1024x1792", "9:16"},
                                         {"1080x1920", "9:16"}, {"800x600", "1:1"}}) {
    // 1792x1024 is 1.75 and still maps to 16:9. 800x600 is 4:3, which has no entry of its own, and
    // falls back to 1:1.
    EXPECT_EQ(aspectRatioFor(row.size), row.ratio) << row.size;
  }
  auto r = testing::runOk(tool, {{"prompt", "p"}, {"size", "1920x1080"}});
  EXPECT_EQ(r.Output, "Image generated: " + std::to_string(kImage.size()) + " bytes, 1920x1080, standard quality, vivid style");
  auto hits = api.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].target, "/v1beta/models/imagen-4.0-generate-001:predict?key=direct-key-1");
  EXPECT_EQ(hits[0].body,
            R"({"instances":[{"prompt":"p"}],"parameters":{"aspectRatio":"16:9","personGeneration":"allow_adult","sampleCount":1}})");
  // The header belongs to gateway requests; here the key travels in the query alone.
  EXPECT_EQ(hits[0].headers.count("X-API-Key"), 0u);

  // With only the gateway's address (no key) the tool stays in direct mode.
  tool.SetCloudConfig("http://127.0.0.1:1/api", "");
  EXPECT_TRUE(testing::runOk(tool, {{"prompt", "p"}}).Success);
  EXPECT_EQ(api.hits().size(), 2u);
}

TEST_F(DirectImageTest, KeyChoiceAndItsAbsence) {
  {
    ImageTool tool(api.base());
    EXPECT_EQ(testing::runOk(tool, {{"prompt", "p"}}).Error,
              "API key not configured. Set GOOGLE_API_KEY or NANOBANANA_API_KEY, or use cloud mode");
    // Without a key the tool gives up before it sends anything.
    EXPECT_TRUE(api.hits().empty());
  }
  // Declared outside the blocks so that it stays set to the end of the test; the next steps then
  // show that GOOGLE_API_KEY wins over it and SetAPIKey over both.
  EnvVar banana2("NANOBANANA_API_KEY", "banana-key");
  {
    ImageTool tool(api.base());
    ASSERT_TRUE(testing::runOk(tool, {{"prompt", "p"}}).Success);
    EXPECT_EQ(api.hits().back().query.find("key")->second, "banana-key");
  }
  EnvVar google2("GOOGLE_API_KEY", "google-key");
  {
    ImageTool tool(api.base());
    ASSERT_TRUE(testing::runOk(tool, {{"prompt", "p"}}).Success);
    EXPECT_EQ(api.hits().back().query.find("key")->second, "google-key");
    tool.SetAPIKey("own-key");
    ASSERT_TRUE(testing::runOk(tool, {{"prompt", "p"}}).Success);
    EXPECT_EQ(api.hits().back().query.find("key")->second, "own-key");
  }
}

TEST_F(DirectImageTest, NoTextCarriesTheKey) {
  // The key holds characters that are escaped in a query, so its raw and its escaped spelling
  // differ and both have to be hidden.
  const std::string key = "s3cret+key/with=signs";
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  ImageTool unreachable(closed);
  unreachable.SetAPIKey(key);
  auto r = testing::runOk(unreachable, {{"prompt", "p"}, {"output", "x.png"}});
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("API request failed: Post \"" + closed +
                                  "/v1beta/models/imagen-4.0-generate-001:predict?key=[hidden key]\": connect: "))
      << r.Error;
  // The reply is not JSON, so the tool quotes it in its error, and the server has put the decoded
  // key into it.
  echoKey = true;
  ImageTool echoed(api.base());
  echoed.SetAPIKey(key);
  auto e = testing::runOk(echoed, {{"prompt", "p"}});
  EXPECT_TRUE(e.Error.ends_with(" - unknown key [hidden key]")) << e.Error;
  // The server decodes the query back to the exact key: hiding it in texts does not alter what is
  // sent.
  EXPECT_EQ(api.hits().back().query.find("key")->second, key);
  for (const auto& text : {r.Error, r.Output, e.Error, e.Output}) {
    // This first part of the key needs no escaping, so one search finds either spelling.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_FALSE(sb.exists("x.png"));
}

TEST(ImageRegistry, RegisteredButNeverOfferedAndTheCloudSettingsArrive) {
  auto registry = NewRegistry();
  // The cast gives null if another type is registered under the name, and the check below stops
  // the test before it is used.
  auto* tool = dynamic_cast<ImageTool*>(registry->Get("GenerateImage"));
  ASSERT_NE(tool, nullptr);
  for (const auto& s : registry->Schemas()) EXPECT_NE(s.Name, "GenerateImage");
  EXPECT_FALSE(registry->CollectLongPrompts().contains("GenerateImage"));

  fakes::GatewayScript script;
  script.apiKey = "K";
  script.responses.push_back({{"path", "/api/v1/image/generate"}, {"json", predictions("xyz")}});
  fakes::FakeGateway gateway(script);
  ASSERT_TRUE(gateway.start());
  registry->SetCloudConfig(gateway.baseURL(), "K");
  Params params = {{"prompt", "p"}};
  auto r = registry->Execute(util::Context::background(), "GenerateImage", params);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "Image generated: 3 bytes, 1024x1024, standard quality, vivid style");
  // The request reached this gateway, so the registry passed its address and key on to the tool.
  EXPECT_EQ(gateway.requestCount(), 1u);
}

}  // namespace
}  // namespace solvaren::tools::image
