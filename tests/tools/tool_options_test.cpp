// A tool's own options reach it on the road every call takes (Registry::Execute, which maps the
// call as the engine and the probe do): what the schemas and guides offer the model does what they
// say, and a key that names a place never comes along beside the mapped one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "tools/file_test_support.h"
#include "tools/loopback_site.h"
#include "tools/registry.h"
#include "tools/resolve_call.h"
#include "tools/schema.h"
#include "tools/tool_spec.h"
#include "tools/web/search_tool.h"
#include "support/scratch.h"
#include "util/crypto.h"

namespace solvaren::tools {
namespace {

namespace fs = std::filesystem;
using testing::FileSandbox;
using testing::LoopbackSite;
using util::Json;

// A small project: 250 headers, a few sources with a needle in them, a hidden file, and a folder
// beside it whose text must never turn up in a search of the project's sources.
class ToolOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 250; ++i) sb.write(fmt("hdr/h%03d.h", i), "");
    sb.write("src/a.c", "alpha\nNEEDLE one\nbeta\nneedle two\ngamma\n");
    sb.write("src/b.py", "needle py\n");
    sb.write("src/c.go", "call(one)\n");
    sb.write("src/.hidden", "");
    sb.write("other/decoy.c", "needle decoy\n");
    sb.write("other/decoy.py", "needle decoy\n");
    src = fs::canonical(sb.path("src")).string();
    reg->SetWorkspaceRoot(sb.dir);
  }

  static std::string fmt(const char* pattern, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, i);
    return buf;
  }

  Result call(const std::string& name, const Json& params) {
    auto r = reg->Execute(util::Context::background(), name, params);
    EXPECT_TRUE(r.has_value()) << name << " " << params.dump() << ": " << (r ? "" : r.error().message);
    return r ? *r : Result{};
  }

  static size_t lines(const std::string& text) {
    if (text.empty()) return 0;
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
  }

  FileSandbox sb;
  std::unique_ptr<Registry> reg = NewRegistry();
  std::string src;
};

struct Case {
  std::string name;
  Json params;
  std::string want;  // the whole output
};

TEST_F(ToolOptions, GrepOptionsChangeTheSearchAsTheGuideSays) {
  const std::string a = src + "/a.c", b = src + "/b.py", c = src + "/c.go";
  const std::string noMatch = "No matches found. Try: case_insensitive=true, or check your pattern syntax.";
  const Case cases[] = {
      {"Grep", {{"pattern", "needle"}, {"path", "src"}}, a + ":4:needle two\n" + b + ":1:needle py\n"},
      {"Grep", {{"pattern", "needle"}, {"path", "src"}, {"output_mode", "count"}}, a + ":1\n" + b + ":1\n"},
      {"search_files", {{"query", "needle"}, {"path", "src"}, {"output_mode", "files"}}, a + "\n" + b + "\n"},
      {"grep", {{"pattern", "needle"}, {"path", "src"}, {"case_insensitive", true}},
       a + ":2:NEEDLE one\n" + a + ":4:needle two\n" + b + ":1:needle py\n"},
      {"Grep", {{"pattern", "needle"}, {"path", "src"}, {"case_insensitive", true}, {"max_results", 1}},
       a + ":2:NEEDLE one\n\n[Output truncated: showing 1 matches. Use glob, type, or path to narrow search.]"},
      {"Grep", {{"pattern", "beta"}, {"path", "src"}, {"context", 1}},
       a + "-2-NEEDLE one\n" + a + ":3:beta\n" + a + "-4-needle two\n"},
      {"Grep", {{"pattern", "beta"}, {"path", "src"}, {"context_before", 1}}, a + "-2-NEEDLE one\n" + a + ":3:beta\n"},
      {"Grep", {{"pattern", "beta"}, {"path", "src"}, {"context_after", 1}}, a + ":3:beta\n" + a + "-4-needle two\n"},
      {"Grep", {{"pattern", "needle"}, {"path", "src"}, {"glob", "*.py"}}, b + ":1:needle py\n"},
      {"Grep", {{"pattern", "needle"}, {"path", "src"}, {"type", "c"}}, a + ":4:needle two\n"},
      {"Grep", {{"pattern", "(one"}, {"path", "src"}}, noMatch},
      {"Grep", {{"pattern", "(one"}, {"path", "src"}, {"fixed_string", true}}, c + ":1:call(one)\n"},
      {"Grep", {{"pattern", "alpha\\nNEEDLE"}, {"path", "src"}}, noMatch},
      {"Grep", {{"pattern", "alpha\\nNEEDLE"}, {"path", "src"}, {"multiline", true}},
       a + ":1:alpha\n" + a + ":2:NEEDLE one\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.params).Output, c.want) << c.name << " " << c.params.dump();
}

TEST_F(ToolOptions, GlobAndLSTakeTheirCountsAndListsFromTheCall) {
  // Beyond 200 paths only when asked.
  for (const char* name : {"Glob", "glob", "find_files"}) {
    Result all = call(name, {{"pattern", "**/*.h"}, {"path", "hdr"}, {"max_results", 1000}});
    EXPECT_EQ(lines(all.Output), 250u) << name;
    EXPECT_EQ(all.Output.find("showing first"), std::string::npos) << name;
  }
  Result fallback = call("Glob", {{"pattern", "**/*.h"}, {"path", "hdr"}});
  EXPECT_EQ(lines(fallback.Output), 201u);
  EXPECT_TRUE(fallback.Output.ends_with("\n... (showing first 200 files)")) << fallback.Output;
  for (const char* name : {"Glob", "Find", "find"}) {
    EXPECT_EQ(call(name, {{"pattern", "h00*.h"}, {"path", "hdr"}, {"max_results", 2}}).Output,
              "h000.h\nh001.h\n... (showing first 2 files)")
        << name;
  }
  // Alternatives as a list of patterns.
  EXPECT_EQ(call("Glob", {{"patterns", {"**/*.py", "**/*.go"}}, {"path", "src"}}).Output, "b.py\nc.go");

  const Case ls[] = {
      {"LS", {{"path", "src"}, {"max", 1}}, "\n... (showing first 1 entries)"},
      {"ls", {{"path", "src"}, {"hidden", true}}, " .hidden\n"},
  };
  for (const auto& c : ls) {
    std::string out = call(c.name, c.params).Output;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << " " << c.params.dump() << ":\n" << out;
  }
  EXPECT_EQ(lines(call("LS", {{"path", "src"}, {"max", 1}}).Output), 2u);
  EXPECT_EQ(call("LS", {{"path", "src"}}).Output.find(".hidden"), std::string::npos);
}

// A count of none or fewer is no limit anyone could mean: the tool's own default applies, and the
// note never names a count of zero or below. Grep's matches are not hidden behind "No matches found".
TEST_F(ToolOptions, ACountOfNoneOrFewerTakesTheDefault) {
  std::string hits;
  for (int i = 0; i < 150; ++i) hits += "hit\n";
  sb.write("many/hits.txt", hits);
  const std::string file = fs::canonical(sb.path("many/hits.txt")).string();
  // As ripgrep counts, a file gives at most the limit's lines: the first 100.
  std::string first100;
  for (int i = 1; i <= 100; ++i) first100 += file + ":" + std::to_string(i) + ":hit\n";
  for (const Json& n : {Json(0), Json(-1), Json(-5000000000LL)}) {
    Result grep = call("Grep", {{"pattern", "hit"}, {"path", "many"}, {"max_results", n}});
    EXPECT_TRUE(grep.Success) << n.dump() << ": " << grep.Error;
    EXPECT_EQ(grep.Output, first100) << n.dump();
    Result g = call("Glob", {{"pattern", "**/*.h"}, {"path", "hdr"}, {"max_results", n}});
    EXPECT_EQ(lines(g.Output), 201u) << n.dump();
    EXPECT_TRUE(g.Output.ends_with("\n... (showing first 200 files)")) << n.dump() << ": " << g.Output.substr(0, 80);
    Result l = call("LS", {{"path", "hdr"}, {"max", n}});
    EXPECT_EQ(lines(l.Output), 101u) << n.dump();
    EXPECT_TRUE(l.Output.ends_with("\n... (showing first 100 entries)")) << n.dump() << ": " << l.Output.substr(0, 80);
  }
}

TEST_F(ToolOptions, FileToolsHonourTheirGuards) {
  // A folder goes only with confirm, as the refusal tells the model to ask.
  sb.write("old/one.txt", "1");
  Result refused = call("Delete", {{"path", sb.path("old")}});
  EXPECT_EQ(refused.Error, "Directory has 1 items. Set confirm=true to delete: " + sb.path("old"));
  EXPECT_TRUE(sb.exists("old/one.txt"));
  Result removed = call("rm", {{"path", sb.path("old")}, {"confirm", true}});
  EXPECT_TRUE(removed.Success) << removed.Error;
  EXPECT_FALSE(sb.exists("old"));

  // A write that expects another version of the file changes nothing.
  sb.write("note.txt", "first");
  const std::string current = util::sha256Hex("first");
  for (const char* name : {"Write", "write_file", "Create"}) {
    Result stale = call(name, {{"path", sb.path("note.txt")}, {"content", "second"}, {"expected_hash", "0123"}});
    EXPECT_EQ(stale.Error, "File changed since read. Expected hash 0123... but got " + current.substr(0, 16) +
                               ".... Re-read the file and try again.")
        << name;
    EXPECT_EQ(sb.read("note.txt"), "first") << name;
  }
  EXPECT_TRUE(call("Write", {{"path", sb.path("note.txt")}, {"content", "second"}, {"expected_hash", current}}).Success);
  EXPECT_EQ(sb.read("note.txt"), "second");
}

TEST_F(ToolOptions, WebToolsTakeTheirLimitsAndPrompt) {
  LoopbackSite site;
  site.get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain words for the fetch", "text/plain");
  });
  site.get("/html/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<html><body>
<div class="result"><h2><a class="result__a" href="https://one.example/">First</a></h2>
<a class="result__snippet" href="https://one.example/">one</a></div>
<div class="result"><h2><a class="result__a" href="https://two.example/">Second</a></h2>
<a class="result__snippet" href="https://two.example/">two</a></div>
</body></html>)",
                    "text/html");
  });
  site.start();
  reg->Register(std::make_unique<web::WebSearchTool>(site.base()));

  EXPECT_EQ(call("WebFetch", {{"url", site.url("/page")}, {"max_length", 5}}).Output,
            "plain\n\n[Output truncated at 5 chars. Use 'selector' to extract specific sections, or 'max_length' to "
            "increase limit.]");
  EXPECT_EQ(call("fetch_url", {{"link", site.url("/page")}, {"prompt", "list the words"}}).Output,
            "[Extraction instruction: list the words]\n\n---\n\nplain words for the fetch");
  std::string one = call("web_search", {{"q", "words"}, {"max_results", 1}}).Output;
  EXPECT_NE(one.find("https://one.example/"), std::string::npos) << one;
  EXPECT_EQ(one.find("https://two.example/"), std::string::npos) << one;
}

// Only the mapped place is searched: a second path under another of the names a model may use for
// it never reaches the tool, whichever form the call takes.
TEST_F(ToolOptions, AKeyNamingAnotherPlaceNeverComesAlongBesideTheMappedOne) {
  const struct {
    std::string name;
    Json params;
  } calls[] = {
      {"Glob", {{"pattern", "*.c"}, {"path", "src"}, {"folder", "other"}, {"max_results", 50}}},
      {"find_files", {{"pattern", "*.c"}, {"folder", "src"}, {"dir", "other"}}},
      {"Find", {{"name", "*.c"}, {"path", "src"}, {"dir", "other"}}},
      {"Grep", {{"pattern", "needle"}, {"path", "src"}, {"dir", "other"}, {"output_mode", "files"}}},
      {"search", {{"pattern", "needle"}, {"dir", "src"}, {"folder", "other"}, {"glob", "*.c"}}},
      {"LS", {{"path", "src"}, {"dir", "other"}, {"folder", "other"}, {"hidden", true}}},
      {"Explore", {{"path", "src"}, {"dir", "other"}, {"directory", "other"}}},
  };
  for (const auto& c : calls) {
    auto resolved = ResolveCall(c.name, c.params, sb.dir);
    ASSERT_TRUE(resolved.has_value()) << c.name;
    ASSERT_EQ(resolved->places.size(), 1u) << c.name;
    EXPECT_EQ(resolved->places[0].place, src) << c.name;
    for (const char* key : {"folder", "dir", "directory"})
      EXPECT_FALSE(resolved->args.contains(key)) << c.name << " carries " << key;
    std::string out = call(c.name, c.params).Output;
    EXPECT_EQ(out.find("decoy"), std::string::npos) << c.name << ":\n" << out;
  }
}

// An option changes how a tool works, never what the firewall and the approval judge: every call
// of every name form is classified and touches the same places with its options as without them,
// whatever the options hold.
TEST(ToolOptionsJudged, OptionsLeaveTheClassificationAndThePlacesAsTheyWere) {
  solvaren::testing::ScratchDir base;
  for (const auto& entry : toolSpecs().entries()) {
    const ToolSpec& spec = entry.spec;
    if (spec.call.options.empty()) continue;
    for (const auto& form : spec.forms) {
      if ((form.uses & use::kCall) == 0) continue;
      Json plain = Json::object();
      for (const auto& p : spec.call.params) plain[std::string(p.keys.front())] = "sub/x";
      Json loaded = plain;
      for (auto k : spec.call.options) loaded[std::string(k)] = "/etc/passwd";
      auto a = ResolveCall(form.name, plain, base.path);
      auto b = ResolveCall(form.name, loaded, base.path);
      ASSERT_TRUE(a && b) << form.name;
      EXPECT_EQ(a->tool, b->tool) << form.name;
      EXPECT_EQ(a->classification.action, b->classification.action) << form.name;
      EXPECT_EQ(a->classification.target, b->classification.target) << form.name;
      EXPECT_EQ(a->classification.targetKey, b->classification.targetKey) << form.name;
      ASSERT_EQ(a->places.size(), b->places.size()) << form.name;
      for (size_t i = 0; i < a->places.size(); ++i) EXPECT_EQ(a->places[i].place, b->places[i].place) << form.name;
    }
  }
}

// What a model is told it may send reaches the tool: every key of a tool's schema, and the keys
// the tools read beyond it.
TEST(ToolOptionsOffered, EveryKeyOfferedToTheModelReachesTheTool) {
  solvaren::testing::ScratchDir base;
  std::map<std::string, std::set<std::string>> offered = {
      {"Write", {"expected_hash"}},
      {"Create", {"expected_hash"}},
      {"Stat", {"hash"}},
      {"Execute", {"workdir", "env"}},
      {"Glob", {"patterns", "folder", "max_results"}},
      {"Find", {"name", "dir", "max_results", "patterns"}},
      {"Grep", {"max_results", "case_insensitive", "output_mode", "context_before", "context_after", "context", "type",
                "glob", "multiline", "fixed_string"}},
      {"LS", {"hidden", "max"}},
      {"Explore", {"dir", "directory"}},
      {"WebSearch", {"max_results"}},
      {"WebFetch", {"max_length", "prompt"}},
  };
  for (const auto& s : toolSchemas()) {
    const Json props = s.Parameters.value("properties", Json::object());
    for (auto p = props.begin(); p != props.end(); ++p) offered[s.Name].insert(p.key());
  }
  for (const auto& [name, keys] : offered) {
    const CallRow* row = toolSpecs().callRow(name);
    // Engine-answered names and names without a row take the call as it is.
    if (row == nullptr || (row->step != CallStep::Registry && row->step != CallStep::Read &&
                           row->step != CallStep::Shell))
      continue;
    for (const auto& key : keys) {
      // The mapped call of params; a call that stops (a required key holding no text) differs
      // from one that runs.
      auto mapped = [&](const Json& params) {
        auto call = ResolveCall(name, params, base.path);
        return call ? call->args : Json{{"stopped", call.error().message}};
      };
      bool reaches = false;
      // Alone, and beside a program (a shell call reads some keys only in its program form).
      for (bool program : {false, true}) {
        // What the call needs, under keys that hide no other.
        Json params = Json::object();
        for (const auto& p : row->params)
          if (p.rule == ParamRule::Required && p.keys.front() != key) params[std::string(p.keys.front())] = "needed";
        if (program && key != "program") params["program"] = "true";
        const Json without = mapped(params);
        // A value of each kind: whatever the tool reads it as, one of them changes the call.
        const std::string mark = "other-" + key;
        for (const Json& value : {Json(7), Json(mark), Json(true), Json::array({mark}), Json{{"K", mark}}}) {
          params[key] = value;
          reaches = reaches || mapped(params) != without;
        }
      }
      EXPECT_TRUE(reaches) << name << "." << key << " is offered to the model but never reaches the tool";
    }
  }
}

}  // namespace
}  // namespace solvaren::tools
