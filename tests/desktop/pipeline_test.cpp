// The presentation pipeline against the loopback gateway: the content skill's request, the
// template download and its cache, the filled deck in the project folder, the content file that
// never outlives a run, and each failure's one text.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat_fixture.h"
#include "config/version.h"
#include "fakes/gateway/fake_gateway.h"
#include "files/zip.h"
#include "platform/window/call_pool.h"
#include "util/files.h"
#include "util/crypto.h"

namespace solvaren::desktop {
namespace {

using testing::ChatRig;
using util::Json;

// Gives each text its own shape, paragraph and run, so a filled slide can be compared as a whole
// string with `slideXml` of the expected texts. Texts go in unescaped and must not contain XML
// markup characters.
std::string slideXml(const std::vector<std::string>& texts) {
  std::string shapes;
  for (const auto& t : texts) shapes += "<p:sp><p:txBody><a:p><a:r><a:t>" + t + "</a:t></a:r></a:p></p:txBody></p:sp>";
  return "<?xml version=\"1.0\"?><p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree>" + shapes +
         "</p:spTree></p:cSld></p:sld>";
}

// A two-slide deck: enough for the fill to find its parts.
std::string templateDeck() {
  // The parts refer to each other and must stay in step: `sldId` 256 names rId2, the relationships
  // map rId2 to slides/slide1.xml, and the content types list that part. The same chain leads from
  // 257 through rId3 to slide2.xml.
  auto zip = files::buildZip({
      {"[Content_Types].xml",
       "<Types><Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"s\"/>"
       "<Override PartName=\"/ppt/slides/slide2.xml\" ContentType=\"s\"/></Types>"},
      {"ppt/presentation.xml",
       "<p:presentation><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/><p:sldId id=\"257\" r:id=\"rId3\"/>"
       "</p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels",
       "<Relationships><Relationship Id=\"rId2\" Type=\"t\" Target=\"slides/slide1.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"t\" Target=\"slides/slide2.xml\"/></Relationships>"},
      {"ppt/slides/slide1.xml", slideXml({"Title here", "Old footer text", "tiny"})},
      {"ppt/slides/slide2.xml", slideXml({"Second"})},
  });
  return zip.value();
}

// One output slide, made from slide 1 of the template, with one text to replace.
const Json kContent = {
    {"slides", {{{"sourceSlide", 1}, {"replacements", {{{"targetText", "Title here"}, {"newText", "New title"}}}}}}}};

// Builds the gateway's reply to the content request. Its file name differs from the one the
// download serves, and it carries the version that the download omits, so the cache index shows
// which reply supplied each value. The two dictionary texts, 15 and 4 bytes long, fall on either
// side of the length limit for clean-up.
Json contentAnswer(const std::string& key, Json content = kContent) {
  return {{"path", "/api/v1/chat"},
          {"json",
           {{"template_chosen", key},
            {"template_file", "answer.pptx"},
            {"template_version", "3"},
            {"content_json", std::move(content)},
            {"text_dict", {{"a", "Old footer text"}, {"b", "tiny"}}}}}};
}

// Joins a chat application, a temporary project and a fake gateway. After construction the project
// is active and the cloud settings point at the running gateway with the key K, so a test just
// queues answers and starts the pipeline.
struct PipelineRig {
  ChatRig chat;
  testing::TempDir project;
  fakes::FakeGateway gw;
  std::string deck = templateDeck();

  explicit PipelineRig(Json engineScript = Json::object(), bool withEngine = false)
      : chat(std::move(engineScript), withEngine) {
    // The gateway is started before its base URL is read for the settings below.
    EXPECT_TRUE(gw.start());
    EXPECT_TRUE(chat.pm->SetActive(chat.pm->AddExisting("deck", project.path()).value().ID));
    chat.start();
    settings().SetCloudConfig(gw.baseURL(), "K");
  }
  SettingsService& settings() { return chat.app->service<SettingsService>(); }
  PipelineService& pipeline() { return chat.app->service<PipelineService>(); }
  // The template as the gateway serves it: its hash and file name, no version.
  Json templateAnswer() {
    // The hash is computed from the very bytes served as the body, so the two agree.
    return {{"path", "/api/v1/ppt/template"},
            {"body", deck},
            {"content_type", "application/octet-stream"},
            {"headers", {{"X-Template-Hash", util::sha256Hex(deck)}, {"X-Template-File", "served.pptx"}}}};
  }
  // Calls a page method as the page does.
  util::Result<Json> call(const std::string& method, Json args) {
    platform::CallTable table({chat.app->Binding()});
    auto r = table.call(method, args);
    if (!r) return util::fail(r.error());
    return util::parseJson(*r);
  }
  // The content file is an intermediate of a run, and the tests expect it gone after success and
  // failure alike.
  bool contentFileExists() { return std::filesystem::exists(project / ".solvaren/cache/ppt_content.json"); }
};

void expectGatewayHeaders(const fakes::RecordedRequest& r) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-API-Key"), "K");
  EXPECT_EQ(r.header("X-Client-Version"), config::ClientVersion());
}

TEST(Pipeline, FillsTheChosenTemplateIntoTheProjectAndCachesIt) {
  PipelineRig rig;
  // The answers are queued in the order the pipeline asks: first the content, then the template.
  rig.gw.push(contentAnswer("a/b c"));
  rig.gw.push(rig.templateAnswer());

  auto r = rig.call("RunPptPipelineWithTemplate", Json::array({"make a deck", "a/b c"}));
  ASSERT_TRUE(r) << r.error().message;
  // The file name comes from the template key: the slash and the space of "a/b c" each become an
  // underscore, then "_output.pptx" is added.
  const std::string out = rig.project / "a_b_c_output.pptx";
  ASSERT_TRUE(std::filesystem::exists(out));
  // `slides` counts the slides of the filled deck; the template has two, but the content uses one.
  EXPECT_EQ(*r, (Json{{"output_file", "a_b_c_output.pptx"},
                      {"slides", 1},
                      {"size", static_cast<int64_t>(std::filesystem::file_size(out))}}));
  EXPECT_FALSE(rig.contentFileExists());

  // The title replaced; the dictionary's text of more than 5 bytes blanked, "tiny" kept.
  auto slide = files::ZipReader::open(out).value().readFirst("ppt/slides/slide1.xml").value();
  // Blanking leaves a single space in the run, so the shape and its text element stay in place.
  EXPECT_EQ(slide, slideXml({"New title", " ", "tiny"}));

  auto reqs = rig.gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/chat");
  expectGatewayHeaders(reqs[0]);
  // The prompt travels in the `skill` object, while the user message is just the fixed word
  // "skill". The model is empty in this rig, which was built without an engine.
  EXPECT_EQ(reqs[0].json(), (Json{{"model", ""},
                                  {"messages", {{{"role", "user"}, {"content", "skill"}}}},
                                  {"skill", {{"name", "ppt/content"}, {"prompt", "make a deck"}, {"template", "a/b c"}}}}));
  EXPECT_EQ(reqs[1].path, "/api/v1/ppt/template");
  expectGatewayHeaders(reqs[1]);
  EXPECT_EQ(reqs[1].json(), (Json{{"template_key", "a/b c"}}));

  // Cached under the answer's version (the download named none) and the served file name.
  auto index = util::parseJson(util::readFile(rig.project / ".solvaren/cache/templates/index.json").value()).value();
  EXPECT_EQ(index["a/b c"],
            (Json{{"version", "3"}, {"content_hash", util::sha256Hex(rig.deck)}, {"template_file", "served.pptx"}}));

  // A second run at the cached version fetches nothing and replaces the deck.
  rig.gw.clearRequests();
  // The first deck is removed so that its presence after the second run proves it was written
  // again.
  std::filesystem::remove(out);
  // Just the content answer is queued this time; a template download would show up as a second
  // request.
  rig.gw.push(contentAnswer("a/b c"));
  r = rig.call("RunPptPipeline", Json::array({"again"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["output_file"], "a_b_c_output.pptx");
  EXPECT_TRUE(std::filesystem::exists(out));
  reqs = rig.gw.requests();
  ASSERT_EQ(reqs.size(), 1u) << "the template at the answer's version came from the cache";
  // Without a template argument the `skill` object has no `template` key at all, rather than an
  // empty one.
  EXPECT_EQ(reqs[0].json()["skill"], (Json{{"name", "ppt/content"}, {"prompt", "again"}}));
  EXPECT_FALSE(rig.contentFileExists());
}

TEST(Pipeline, FromStrategyTakesTheLastLongAnswerInFillMode) {
  // A run of 150 characters is long enough to be taken as strategy output.
  const std::string answer(150, 's');
  PipelineRig rig(Json{{"default", {{"steps", Json::array({{{"token", answer}}})}}}}, /*withEngine=*/true);

  // No chat answer exists yet, so the call must fail before it contacts the gateway.
  auto r = rig.pipeline().RunPptPipelineFromStrategy("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no strategy output available — run /strategy first");
  EXPECT_EQ(rig.gw.requestCount(), 0u);

  ASSERT_TRUE(rig.chat.chat().SendMessage("plan it"));
  // The answer has to be complete and the chat idle before the pipeline looks for it, otherwise
  // the next call could still find nothing.
  ASSERT_TRUE(rig.chat.log->waitFor("stream_end"));
  ASSERT_TRUE(rig.chat.waitIdle());
  rig.gw.push(contentAnswer("strategy deck"));
  rig.gw.push(rig.templateAnswer());
  r = rig.pipeline().RunPptPipelineFromStrategy("");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->OutputFile, "strategy_deck_output.pptx");
  auto reqs = rig.gw.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].json()["model"], "kordexis");
  // The complete answer becomes the prompt, and the empty argument of the call adds no `template`
  // key.
  EXPECT_EQ(reqs[0].json()["skill"], (Json{{"name", "ppt/content"}, {"prompt", answer}, {"content_mode", "fill"}}));
}

// Walks through the stages of a run in turn: the content request, the checks on its answer, the
// template download and the fill. The prefix of the message names the stage that failed.
TEST(Pipeline, EachFailureHasItsTextAndLeavesNoContentFile) {
  // The key with the control character is built with an explicit length of 3, because a plain
  // literal would end at its NUL byte. The message shows that byte escaped as \x00.
  struct Case {
    const char* name;
    std::vector<Json> answers;
    // A flag instead of a queued answer, because the template reply is built by a rig and none
    // exists yet when this table is filled.
    bool servesTemplate;  // the download answers with the template
    // A text ending in "..." is compared as a prefix, for the case where the JSON parser's own
    // wording follows; the others must match exactly.
    std::string want;
  } cases[] = {
      {"unauthorised", {{{"path", "/api/v1/chat"}, {"status", 401}, {"body", "nope"}}},
       false,
       "ppt/content failed: skill ppt/content (401): nope"},
      {"no template chosen", {{{"path", "/api/v1/chat"}, {"json", {{"content_json", kContent}}}}},
       false,
       "ppt/content failed: no template selected"},
      {"no content", {{{"path", "/api/v1/chat"}, {"json", {{"template_chosen", "k"}}}}},
       false,
       "ppt/content failed: empty content_json"},
      {"not JSON", {{{"path", "/api/v1/chat"}, {"body", "<html>"}}}, false, "ppt/content failed: parse response: ..."},
      {"control character in the chosen key", {contentAnswer(std::string("x\0y", 3))},
       false,
       "ppt/content failed: invalid template key \"x\\x00y\""},
      {"download refused",
       {contentAnswer("k"), {{"path", "/api/v1/ppt/template"}, {"status", 404}, {"body", "gone"}}},
       false,
       "template download failed: download failed (404): gone"},
      {"nothing to fill", {contentAnswer("k", {{"slides", Json::array()}})},
       true,
       "fill failed: no slides in content.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case gives it an empty project and an empty answer queue, so nothing
    // carries over from the case before.
    PipelineRig rig;
    for (const auto& a : c.answers) rig.gw.push(a);
    if (c.servesTemplate) rig.gw.push(rig.templateAnswer());
    auto r = rig.pipeline().RunPptPipeline("p");
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (want.ends_with("...")) {
      EXPECT_TRUE(r.error().message.starts_with(want.substr(0, want.size() - 3))) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want);
    }
    EXPECT_FALSE(rig.contentFileExists());
    // Looks at the top level of the project, where finished decks go. It does not descend into
    // .solvaren, so a template cached there would not count as a leftover deck.
    for (const auto& e : std::filesystem::directory_iterator(rig.project.path())) {
      EXPECT_FALSE(e.path().string().ends_with(".pptx")) << e.path();
    }
  }
}

TEST(Pipeline, RefusedBeforeAnyRequest) {
  {
    PipelineRig rig;
    // Each step repairs the previous fault before adding the next, so the message can come from
    // just one check: missing settings, then a bad key, then no active project.
    rig.settings().SetCloudConfig("", "");
    EXPECT_EQ(rig.pipeline().RunPptPipeline("p").error().message, "cloud config not set");
    rig.settings().SetCloudConfig(rig.gw.baseURL(), "K");
    EXPECT_EQ(rig.pipeline().RunPptPipelineWithTemplate("p", std::string("a\nb")).error().message,
              "invalid template key \"a\\nb\"");
    ASSERT_TRUE(rig.chat.pm->SetActive(""));
    EXPECT_EQ(rig.pipeline().RunPptPipeline("p").error().message, "no active project");
    EXPECT_EQ(rig.gw.requestCount(), 0u);
  }
  // Bad arguments from the page never reach the pipeline.
  PipelineRig rig;
  // The method takes a prompt and a template key; with one argument the call table refuses the
  // call.
  auto r = rig.call("RunPptPipelineWithTemplate", Json::array({"p"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(rig.gw.requestCount(), 0u);
}

TEST(Pipeline, APlainEndpointOfAnotherHostIsUsedOverHttps) {
  // 0.0.0.0 is no loopback name, yet a connection to it reaches this machine: sent as given, the
  // request (and the key) would arrive at the plain loopback server in clear.
  PipelineRig rig;
  // Queued so that a request sent in plain HTTP would be answered and counted, and not merely fail
  // for want of a reply.
  rig.gw.push(contentAnswer("k"));
  rig.settings().SetCloudConfig("http://0.0.0.0:" + std::to_string(rig.gw.port()) + "/api", "K");
  auto r = rig.pipeline().RunPptPipeline("p");
  ASSERT_FALSE(r);
  // Just the prefix is compared, since the connection error that follows it depends on the system
  // and the TLS library.
  EXPECT_TRUE(r.error().message.starts_with("ppt/content failed: skill request ppt/content: ")) << r.error().message;
  EXPECT_EQ(rig.gw.requestCount(), 0u) << "the key went out in clear";
}

// The clean-up list is rebuilt from the dictionary and not merged with the one in the content:
// "old" is gone in both cases. Values of up to 5 bytes are dropped and repeats are listed once, so
// "12345" is left out, "123456" stays, and "Footer text" appears one time.
TEST(Pipeline, CleanupTextsFromTheTextDictionary) {
  const std::string content = R"({"slides":[{"sourceSlide":1}],"cleanup_texts":["old"]})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> dict;
    Json want;  // cleanup_texts afterwards
  } cases[] = {
      {"long values once each", {{"a", "Footer text"}, {"b", "12345"}, {"c", "Footer text"}, {"d", "123456"}},
       Json::array({"123456", "Footer text"})},
      {"all short", {{"a", "12345"}, {"b", ""}}, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = util::parseJson(injectCleanupTexts(content, c.dict)).value();
    // Looking up a missing key on a mutable JSON object yields null, so an absent list and a null
    // one compare alike here.
    Json got = out["cleanup_texts"];
    // Sorted because the order of the clean-up texts is not part of what is checked; a null result
    // is left as it is.
    if (got.is_array()) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out["slides"], util::parseJson(content).value()["slides"]);
  }
  // An empty dictionary returns the content unchanged, "old" included, unlike a dictionary whose
  // values are all too short.
  EXPECT_EQ(injectCleanupTexts(content, {}), content);
  // Content that is not a JSON object has no place for the list and comes back as it was, even
  // though the dictionary holds a long value.
  EXPECT_EQ(injectCleanupTexts("[1]", {{"a", "long enough"}}), "[1]");
  // The nine characters that Windows forbids in file names and the space each become one
  // underscore, while the dot is kept.
  EXPECT_EQ(sanitizeForFilename("a/b\\c:d*e?f\"g<h>i|j k.l"), "a_b_c_d_e_f_g_h_i_j_k.l");
}

}  // namespace
}  // namespace solvaren::desktop
