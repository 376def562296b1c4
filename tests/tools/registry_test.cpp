/*
 * Checks what the registry itself adds to a tool call: the names it holds, the parameters it sets
 * or strips, the way it redacts, stores and shortens output, and which tools its setters reach.
 * Most tests register a scripted tool with a fixed answer, so a difference between that answer and
 * what Execute returns is the registry's doing. Output follows one path: secrets are marked, a
 * large success is stored under .solvaren/tool-results and replaced by a wrapper with a preview,
 * and then output of tools other than Read is cut after 30000 characters. A savings note follows
 * when the cut made the text shorter.
 */
#include "tools/registry.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "tools/deferred.h"
#include "tools/guides.h"
#include "tools/schema.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/secret_text.h"

namespace solvaren::tools {
namespace {

namespace fs = std::filesystem;

// A tool that answers with a fixed outcome and remembers the parameters it was given.
class ScriptedTool : public Tool {
 public:
  // The answer can be an error value or a Result, successful or failed, so one class covers each
  // kind of outcome the registry has to pass on.
  ScriptedTool(std::string name, util::Result<Result> answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "scripted"; }
  util::Result<Result> Execute(const util::Context&, const Params& params) override {
    seen = params;
    return answer_;
  }
  // Holds the latest call's parameters only, as they arrived after the registry mapped them.
  // Comparing the whole object also catches keys that should not have been added.
  Params seen;

 private:
  std::string name_;
  util::Result<Result> answer_;
};

// Gives each test its own randomly named workspace folder, so stored results of one test cannot be
// counted in another. The registry is not part of the fixture, because the tests differ in whether
// it starts empty, full or without a root.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("solvaren-registry-" + util::randomHex(6));
    fs::create_directories(root);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Ownership moves to the registry; the returned pointer is for looking at what the tool saw and
  // is good only while that registry keeps the tool.
  ScriptedTool* install(Registry& r, const std::string& name, util::Result<Result> answer) {
    auto t = std::make_unique<ScriptedTool>(name, std::move(answer));
    auto* raw = t.get();
    r.Register(std::move(t));
    return raw;
  }
  fs::path root;
  util::Context ctx;
};

TEST_F(RegistryTest, NewRegistryHoldsTheFortyOneNamesExactly) {
  const std::vector<std::string> names = {
      "Read",          "Create",     "Write",     "Append",        "Edit",          "MultiEdit",    "Stat",
      "Move",          "Copy",       "Delete",    "Mkdir",         "Tail",          "BatchWrite",   "Execute",
      "BashOutput",    "KillProcess", "LS",       "Grep",          "Glob",          "Find",         "Explore",
      "WebSearch",     "WebFetch",   "NotebookRead", "NotebookWrite", "NotebookEdit", "TodoWrite",  "GenerateImage",
      "ToolSearch",    "Sleep",      "TaskCreate", "TaskUpdate",   "TaskGet",       "TaskList",     "TaskStop",
      "TaskOutput",    "EnterPlanMode", "ExitPlanMode", "EnterWorktree", "ExitWorktree", "SendMessage"};
  auto r = NewRegistry();
  EXPECT_EQ(r->size(), 41u);
  std::vector<std::string> listed;
  for (const auto& info : r->List()) listed.push_back(info.Name);
  // Comparing the lists as a whole fixes the order of List as well as its contents, so a new tool
  // has to be entered here at its place.
  EXPECT_EQ(listed, names);
  for (const auto& n : names) EXPECT_NE(r->Get(n), nullptr) << n;
  // Get wants the exact name, case included. Execute is more lenient and also takes aliases such
  // as read_file.
  EXPECT_EQ(r->Get("read"), nullptr);
  EXPECT_EQ(r->Get("Task"), nullptr);
  EXPECT_EQ(r->Get("AskUser"), nullptr);
  EXPECT_EQ(r->Get("DeliverPlan"), nullptr);
  EXPECT_EQ(r->Get("CoreSkill"), nullptr);
}

TEST_F(RegistryTest, UnknownToolIsAnErrorValueAndRunsNothing) {
  auto r = NewRegistry();
  Params p = Params::object();
  auto res = r->Execute(ctx, "Nope", p);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "tool not found: Nope");
}

TEST_F(RegistryTest, ToolsOfThisBuildOrStandInsAnswerTheirSpecsTraits) {
  auto r = NewRegistry();
  for (const auto& entry : toolSpecs().entries()) {
    const ToolSpec& spec = entry.spec;
    // Specs the engine handles have no tool in the registry, so Get would return null for them.
    if (spec.engineHandled) continue;
    Tool* t = r->Get(spec.name);
    ASSERT_NE(t, nullptr) << spec.name;
    // Traits hold whether the real tool or its stand-in is registered.
    EXPECT_EQ(t->Description(), spec.description) << spec.name;
    EXPECT_EQ(shouldDefer(*t), spec.traits.deferrable) << spec.name;
    // ByCommand has no single answer to compare with, since it depends on the call's parameters;
    // the Execute checks below cover it.
    if (spec.traits.concurrent != Answer::ByCommand) {
      EXPECT_EQ(isConcurrencySafe(*t, Params::object()), spec.traits.concurrent == Answer::Yes) << spec.name;
    }
  }
  // Execute is parallel exactly for a read-only command.
  EXPECT_TRUE(isConcurrencySafe(*r->Get("Execute"), Params{{"command", "git status"}}));
  EXPECT_FALSE(isConcurrencySafe(*r->Get("Execute"), Params{{"command", "npm install"}}));
  // Without a command there is nothing to judge as read-only, so the call must not run in
  // parallel.
  EXPECT_FALSE(isConcurrencySafe(*r->Get("Execute"), Params::object()));

  // Every listed tool is built now; a stand-in, made for a name whose tool a build lacks,
  // reports itself unavailable instead of succeeding.
  EXPECT_EQ(makeUnavailableTool("NotATool"), nullptr);
  EXPECT_EQ(makeUnavailableTool("AskUser"), nullptr) << "the engine answers AskUser itself";
  for (const char* name : {"WebSearch", "Sleep", "NotebookEdit"}) {
    auto standIn = makeUnavailableTool(name);
    ASSERT_NE(standIn, nullptr) << name;
    EXPECT_EQ(standIn->Name(), name);
    auto res = standIn->Execute(ctx, Params::object());
    // The refusal comes as a failed Result, not as an error value, so a value must be present
    // before Success and Error are read.
    ASSERT_TRUE(res) << name;
    EXPECT_FALSE(res->Success) << name;
    EXPECT_EQ(res->Error, std::string(name) + " is not available in this build");
  }
}

TEST_F(RegistryTest, DeferredIndexHoldsTheTwentySixDeferrableToolsWithSchemas) {
  auto r = NewRegistry();
  auto* search = dynamic_cast<ToolSearchTool*>(r->Get("ToolSearch"));
  ASSERT_NE(search, nullptr);
  auto listed = search->index().ListDeferred();
  ASSERT_EQ(listed.size(), 26u);
  for (const auto& [name, desc] : listed) {
    // Both are registered tools, yet neither may turn up in the deferred index.
    EXPECT_NE(name, "BatchWrite");
    EXPECT_NE(name, "GenerateImage");
    EXPECT_EQ(desc, r->Get(name)->Description()) << "the tool's own description, not the schema's";
  }
}

TEST_F(RegistryTest, WorkspaceRootReachesTheToolAndTheCallersMapStaysAsGiven) {
  Registry r;
  auto* tool = install(r, "Probe", Result::ok("x"));
  // A default-made Params is null, not an empty object; the tool must still receive an object.
  Params none;  // absent as a whole
  ASSERT_TRUE(r.Execute(ctx, "Probe", none));
  EXPECT_EQ(tool->seen, Params::object()) << "no root: nothing is added";

  r.SetWorkspaceRoot(root.string());
  Params absent;
  ASSERT_TRUE(r.Execute(ctx, "Probe", absent));
  EXPECT_EQ(tool->seen, Params({{"_workspace_root", root.string()}}));
  EXPECT_TRUE(absent.is_null()) << "the call is mapped into a map of its own";

  // Where the workspace is, is the registry's word: without a root a forged one never arrives.
  Registry bare;
  auto* other = install(bare, "Probe", Result::ok("x"));
  // Only the reserved key is stripped. The ordinary parameter "a" has to arrive untouched.
  ASSERT_TRUE(bare.Execute(ctx, "Probe", Params{{"_workspace_root", "/"}, {"a", 1}}));
  EXPECT_EQ(other->seen, Params({{"a", 1}}));
}

// Only the registry says whether confinement is strict: what the model sent under that key never
// reaches the tool.
TEST_F(RegistryTest, StrictConfinementIsTheRegistrysWordNotTheCallers) {
  Registry r;
  auto* tool = install(r, "Probe", Result::ok("x"));
  r.SetWorkspaceRoot(root.string());
  // While the registry is not strict, the forged key is dropped altogether rather than passed on
  // as false.
  Params forged{{"_strict_workspace", true}};
  ASSERT_TRUE(r.Execute(ctx, "Probe", forged));
  EXPECT_EQ(tool->seen, Params({{"_workspace_root", root.string()}}));
  r.SetStrictWorkspace(true);
  // Once the registry is strict, its own true replaces the caller's false.
  Params loosened{{"_strict_workspace", false}};
  ASSERT_TRUE(r.Execute(ctx, "Probe", loosened));
  EXPECT_EQ(tool->seen, Params({{"_strict_workspace", true}, {"_workspace_root", root.string()}}));
}

TEST_F(RegistryTest, ErrorValueWinsOverAResultAndFailuresPassUnchanged) {
  Registry r;
  install(r, "Bad", util::fail("path is required"));
  // Well past the 30000 characters at which a successful output is cut, so getting it back whole
  // shows that failures skip that step.
  std::string big(40000, 'x');
  install(r, "Failed", Result::failure("boom", big));
  Params p = Params::object();
  auto bad = r.Execute(ctx, "Bad", p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path is required");
  auto failed = r.Execute(ctx, "Failed", p);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Output, big) << "a failed result is neither stored nor limited";
  EXPECT_EQ(failed->Error, "boom");
}

TEST_F(RegistryTest, LargeOutputIsStoredAndOnlyNonReadToolsAreLimited) {
  Registry r;
  r.SetWorkspaceRoot(root.string());
  std::string big(40000, 'y');  // one line: the preview keeps 30000 characters
  install(r, "Read", Result::ok(big));
  install(r, "Grep", Result::ok(big));
  // The file is named by the first 16 hex digits of the content's SHA-256, so the path can be
  // worked out beforehand, and the equal outputs of Read and Grep lead to the same name.
  std::string file = (root / ".solvaren" / "tool-results" / (util::sha256Hex(big).substr(0, 16) + ".txt")).string();

  Params p1{{"path", "big.txt"}};
  auto read = r.Execute(ctx, "Read", p1);
  ASSERT_TRUE(read && read->Success);
  // The sizes are in units of 1024: 40000 bytes are 39.06, shown as 39.1KB, and the 30000 of the
  // preview are 29.3, shown as 29KB.
  EXPECT_TRUE(read->Output.starts_with("<persisted-output>\n\nOutput too large (39.1KB). Full output saved to: " + file +
                                       "\n\nPreview (first 29KB):\n"));
  EXPECT_TRUE(read->Output.ends_with("\n</persisted-output>"));
  EXPECT_EQ(read->Output.find("[Token savings"), std::string::npos) << "Read is never limited";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), big.size());

  Params p2 = Params::object();
  auto grep = r.Execute(ctx, "Grep", p2);
  ASSERT_TRUE(grep && grep->Success);
  // The wrapper is longer than the limit, so the limiter shortens it and the note follows.
  EXPECT_NE(grep->Output.find("[... OUTPUT TRUNCATED - "), std::string::npos);
  // Read's wrapper is never cut and Grep stored the same text, so its size serves as the size of
  // Grep's output before limiting.
  size_t wrapperBytes = read->Output.size();
  // The note is appended after limiting and does not count as output, so it is taken off first. A
  // token is reckoned as four bytes, rounded down.
  size_t limitedBytes = grep->Output.substr(0, grep->Output.rfind("\n[Token savings:")).size();
  EXPECT_TRUE(grep->Output.ends_with("\n[Token savings: ~" + std::to_string((wrapperBytes - limitedBytes) / 4) +
                                     " tokens]"));
}

// The program's secrets never leave the registry's door in any outcome a tool gives: each form
// of the key (as it is, in hexadecimal, in Base64) is replaced by the mark in the output, in a
// failure's error and output, in an error value, and in what the large-result store writes to
// .solvaren/tool-results. The registry's own entry point and the mapped one alike.
TEST_F(RegistryTest, TheProgramsSecretsAreMarkedInEveryResult) {
  const std::string key = "sk-registry-secret-0123456789";
  // No registry below is handed the key; each must know it through this registration alone.
  util::registerSecretText(key);
  const std::string mark = "[redacted: Solvaren key]";
  std::string upperHex = util::hexEncode(key);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The key written twice in a row checks that adjacent matches each get a mark of their own.
  const std::string withUpper = "raw " + key + " hex " + util::hexEncode(key) + " HEX " + upperHex + " b64 " +
                                util::base64Encode(key) + " twice " + key + key + ".";
  const std::string marked = "raw " + mark + " hex " + mark + " HEX " + mark + " b64 " + mark + " twice " + mark +
                             mark + ".";
  // The secrets stand in front of the padding, so they fall into both the preview and the stored
  // file.
  const std::string big = withUpper + std::string(40000, 'z');
  struct Case {
    std::string name;
    util::Result<Result> answer;
    std::function<void(const util::Result<Result>&)> check;
  };
  const std::vector<Case> cases{
      {"success", Result::ok(withUpper), [&](const auto& r) { EXPECT_EQ(r->Output, marked); }},
      {"failure", Result::failure("failed: " + withUpper, withUpper),
       [&](const auto& r) {
         EXPECT_EQ(r->Error, "failed: " + marked);
         EXPECT_EQ(r->Output, marked);
       }},
      {"error value", util::fail("bad call: " + withUpper),
       [&](const auto& r) { EXPECT_EQ(r.error().message, "bad call: " + marked); }},
      {"stored", Result::ok(big),
       [&](const auto& r) {
         EXPECT_NE(r->Output.find("<persisted-output>"), std::string::npos);
         EXPECT_NE(r->Output.find(mark), std::string::npos);
         // Listing the folder instead of opening one expected name means that a second file, such
         // as an unmarked copy, would fail the count.
         size_t files = 0;
         for (const auto& e : fs::directory_iterator(root / ".solvaren" / "tool-results")) {
           ++files;
           std::ifstream in(e.path(), std::ios::binary);
           const std::string stored(std::istreambuf_iterator<char>(in), {});
           EXPECT_EQ(stored, marked + std::string(40000, 'z'));
         }
         EXPECT_EQ(files, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points run against the same expectations, so neither can skip the redaction.
    for (bool mapped : {false, true}) {
      std::error_code ec;
      // Files left by the previous round would break the count of exactly one stored file.
      fs::remove_all(root / ".solvaren", ec);
      Registry r;
      r.SetWorkspaceRoot(root.string());
      install(r, "Probe", c.answer);
      auto got = mapped ? r.ExecuteMapped(ctx, "Probe", Params::object(), "") : r.Execute(ctx, "Probe", Params::object());
      // Redaction must not turn an error value into a result or the reverse. This has to stop the
      // test, since the checks read the side they expect.
      ASSERT_EQ(got.has_value(), c.answer.has_value());
      c.check(got);
      const std::string all = got ? got->Output + got->Error : got.error().message;
      EXPECT_EQ(all.find(key), std::string::npos);
    }
  }
}

// A stored-result wrapper just over the limit: the limiter's notice makes its text longer than
// the wrapper, and that text is still what goes out.
TEST_F(RegistryTest, TheOutputIsTheLimitersTextEvenWhenItIsNotShorter) {
  Registry r;
  r.SetWorkspaceRoot(root.string());
  // The wrapper around a preview of P bytes is P plus a fixed frame (the stored file's name has
  // a fixed length); P is chosen so that the wrapper holds 30,030 characters.
  std::string someFile = (root / ".solvaren" / "tool-results" / (std::string(16, '0') + ".txt")).string();
  // Sixteen zeros stand for the hash, as only the length counts. The sizes named in the text must
  // match what the real wrapper prints, or the frame comes out wrong.
  size_t frame = ("<persisted-output>\n\nOutput too large (39.1KB). Full output saved to: " + someFile +
                  "\n\nPreview (first 29KB):\n" + "\n</persisted-output>")
                     .size();
  size_t preview = 30030 - frame;
  // The preview ends at the line break, because the second line would carry it past 30000
  // characters. The total stays 40000 whatever the preview's length, which keeps the 39.1KB in the
  // frame right.
  std::string out = std::string(preview, 'y') + "\n" + std::string(40000 - preview - 1, 'y');
  install(r, "Read", Result::ok(out));
  install(r, "Grep", Result::ok(out));
  Params p1{{"path", "big.txt"}};
  auto wrapper = r.Execute(ctx, "Read", p1);
  ASSERT_TRUE(wrapper && wrapper->Success);
  ASSERT_EQ(wrapper->Output.size(), 30030u);
  Params p2 = Params::object();
  auto grep = r.Execute(ctx, "Grep", p2);
  ASSERT_TRUE(grep && grep->Success);
  // Cutting 30 characters adds a notice of 63, so the text grows from 30030 to 30063. Nothing was
  // saved, and the exact comparison shows that no savings note follows.
  EXPECT_EQ(grep->Output,
            wrapper->Output.substr(0, 30000) + "\n\n[... OUTPUT TRUNCATED - 30 chars removed to save tokens ...]\n");
}

TEST_F(RegistryTest, NoSavingsNoteWhenTheLimiterLeavesTheOutput) {
  Registry r;
  // Exactly 30000 characters are still within the limit, so neither notice nor note appears.
  install(r, "Grep", Result::ok(std::string(30000, 'z')));
  Params p = Params::object();
  auto res = r.Execute(ctx, "Grep", p);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Output, std::string(30000, 'z'));
}

TEST_F(RegistryTest, FailingStoreStillLimitsWithTheNote) {
  Registry r;
  // A file where the project folder should be: the store cannot create its folder.
  fs::path blocker = root / "not-a-folder";
  ASSERT_TRUE(util::atomicWrite(blocker.string(), "x"));
  r.SetWorkspaceRoot(blocker.string());
  std::string out(31000, 'q');
  install(r, "Grep", Result::ok(out));
  Params p = Params::object();
  // The failed store must not fail the call: the limiter then works on the tool's own text instead
  // of a wrapper.
  auto res = r.Execute(ctx, "Grep", p);
  ASSERT_TRUE(res);
  std::string expectedHead = out.substr(0, 30000) + "\n\n[... OUTPUT TRUNCATED - 1000 chars removed to save tokens ...]\n";
  // The notice counts against the saving: 1000 characters go, 65 are added, so 935 are saved and
  // the note says 233 tokens.
  size_t removed = out.size() - expectedHead.size();
  EXPECT_EQ(res->Output, expectedHead + "\n[Token savings: ~" + std::to_string(removed / 4) + " tokens]");
}

TEST_F(RegistryTest, DisabledLimiterLeavesOutputWhole) {
  Registry r;
  // This switches off the cut only. Storing goes on, so 30500 characters still come back as a
  // wrapper, without a note.
  r.SetOutputLimiterEnabled(false);
  std::string out(30500, 'a');
  r.SetWorkspaceRoot(root.string());
  install(r, "Grep", Result::ok(out));
  Params p = Params::object();
  auto res = r.Execute(ctx, "Grep", p);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Output.starts_with("<persisted-output>"));
  EXPECT_EQ(res->Output.find("[Token savings"), std::string::npos);
}

// A tool that takes both settings and records what reaches it.
class ReceivingTool : public ScriptedTool, public SearchServiceReceiver, public CloudConfigReceiver {
 public:
  explicit ReceivingTool(std::string name) : ScriptedTool(std::move(name), Result::ok("ran")) {}
  void SetSearchService(const std::string& endpoint, const std::string& apiKey) override {
    search.push_back(endpoint + "|" + apiKey);
  }
  void SetCloudConfig(const std::string& endpoint, const std::string& apiKey) override {
    cloud.push_back(endpoint + "|" + apiKey);
  }
  // One entry per setter call, endpoint and key joined by a bar, so a repeated call shows up as
  // well as a wrong value.
  std::vector<std::string> search;
  std::vector<std::string> cloud;
};

TEST_F(RegistryTest, SettersIgnoreToolsOfAnotherType) {
  Registry r;
  // These tools bear the right names but lack the receiver interfaces, so a setter that went by
  // name alone would treat them as a type they are not.
  install(r, "WebSearch", Result::ok("web"));
  install(r, "GenerateImage", Result::ok("image"));
  r.SetSearchService("https://gw", "k");
  r.SetCloudConfig("https://gw", "k");
  // The tools that cannot take the settings are left as they were and still answer.
  for (const auto& [name, answer] : {std::pair{"WebSearch", "web"}, std::pair{"GenerateImage", "image"}}) {
    Params p = Params::object();
    auto res = r.Execute(ctx, name, p);
    ASSERT_TRUE(res && res->Success) << name;
    EXPECT_EQ(res->Output, answer);
  }
}

TEST_F(RegistryTest, EachSetterReachesOnlyItsOwnTool) {
  Registry r;
  auto web = std::make_unique<ReceivingTool>("WebSearch");
  auto image = std::make_unique<ReceivingTool>("GenerateImage");
  // Grep implements both interfaces and must still receive nothing: the setters choose by name as
  // well as by type.
  auto other = std::make_unique<ReceivingTool>("Grep");
  // The raw pointers are taken before the moves below, which leave the unique_ptrs empty.
  ReceivingTool *w = web.get(), *i = image.get(), *o = other.get();
  r.Register(std::move(web));
  r.Register(std::move(image));
  r.Register(std::move(other));
  r.SetSearchService("https://gw", "k1");
  r.SetCloudConfig("https://img", "k2");
  EXPECT_EQ(w->search, std::vector<std::string>{"https://gw|k1"});
  EXPECT_TRUE(w->cloud.empty());
  EXPECT_EQ(i->cloud, std::vector<std::string>{"https://img|k2"});
  EXPECT_TRUE(i->search.empty());
  EXPECT_TRUE(o->search.empty() && o->cloud.empty());
}

class GuidedTool : public ScriptedTool, public PromptProvider {
 public:
  GuidedTool(std::string name, std::string guide) : ScriptedTool(std::move(name), Result::ok("")), guide_(std::move(guide)) {}
  std::string LongPrompt() const override { return guide_; }

 private:
  std::string guide_;
};

TEST_F(RegistryTest, CollectLongPromptsSkipsEmptyGuides) {
  Registry r;
  r.Register(std::make_unique<GuidedTool>("Read", toolGuide("Read")));
  // Two ways to have no guide: Quiet offers an empty one, and Plain does not implement
  // PromptProvider at all. Neither may get an entry.
  r.Register(std::make_unique<GuidedTool>("Quiet", ""));
  install(r, "Plain", Result::ok(""));
  auto prompts = r.CollectLongPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts["Read"], toolGuide("Read"));
}

TEST_F(RegistryTest, RegisterReplacesByNameAndSchemasIgnoreTheTable) {
  Registry r;
  install(r, "Read", Result::ok("one"));
  install(r, "Read", Result::ok("two"));
  // The second registration takes the place of the first instead of adding an entry, and the call
  // below reaches the newer tool.
  EXPECT_EQ(r.size(), 1u);
  Params p{{"path", "a.txt"}};
  EXPECT_EQ(r.Execute(ctx, "Read", p)->Output, "two");
  // The schema list has its fixed full length although this registry holds a single tool.
  EXPECT_EQ(r.Schemas().size(), kSchemaCount);
}

}  // namespace
}  // namespace solvaren::tools
