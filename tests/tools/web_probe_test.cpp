// The web and image tools driven from outside through the probe program, against loopback
// stand-ins of every outside service.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/gateway/fake_gateway.h"
#include "tools/file_test_support.h"
#include "tools/loopback_site.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/process.h"

namespace solvaren::tools {
namespace {

using testing::FileSandbox;
using testing::probeProgram;
using util::Json;

// Runs the probe program in the sandbox's folder with args after its own path, for at most 120
// seconds. A failure to run is recorded with EXPECT, because ASSERT works only in functions
// returning void. The caller then gets an empty ProcessResult and goes on to its own checks.
util::ProcessResult webProbe(const FileSandbox& sb, std::vector<std::string> args) {
  util::ProcessOptions opts;
  opts.argv = {probeProgram()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = sb.dir;
  // HOME points into the sandbox, and the mode and key variables are set here so that values from
  // the shell running the tests do not decide the outcome.
  opts.extraEnv = {"HOME=" + sb.home, "WEB_SEARCH_MODE=", "GOOGLE_API_KEY=", "NANOBANANA_API_KEY="};
  opts.timeout = std::chrono::seconds(120);
  auto r = util::runProcess(util::Context::background(), opts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : util::ProcessResult{};
}

TEST(WebThroughProbe, AScriptedWebSearchIsAnsweredFromTheSameGatewaysSearchPath) {
  ASSERT_TRUE(std::filesystem::exists(probeProgram())) << probeProgram();
  FileSandbox sb;
  // The first and third responses are model turns; the second is bound to the search path and
  // serves the request made between them. The tool call arrives in two pieces sharing index 0, the
  // name first and the arguments after, so the client must join them before the tool can run.
  auto script = fakes::parseGatewayScript(R"({"api_key": "K", "responses": [
    {"events": [{"tool_call": {"index": 0, "id": "c1", "name": "WebSearch"}},
                {"tool_call": {"index": 0, "arguments": "{\"query\":\"q\"}"}},
                {"finish": "tool_calls"}, {"done": true}]},
    {"path": "/api/v1/search", "json": {"answer": "A", "results": [{"title": "T", "url": "U", "snippet": "S"}]}},
    {"events": [{"text": "found it"}, {"finish": "stop"}, {"done": true}]}]})");
  ASSERT_TRUE(script) << script.error().message;
  fakes::FakeGateway gateway(*script);
  ASSERT_TRUE(gateway.start());

  auto r = webProbe(sb, {"run", "--gateway", gateway.baseURL(), "--approve", "yes", "search q"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CHUNK \"found it\"\nSTOP done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EVENT tool_call|success|WebSearch|Web search results for: q"), std::string::npos) << r.out;

  // The gateway records the model's requests too, so the search requests are picked out by path
  // before they are counted.
  std::vector<fakes::RecordedRequest> searches;
  for (const auto& req : gateway.requests())
    if (req.path == "/api/v1/search") searches.push_back(req);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].header("X-API-Key"), "K");
  EXPECT_EQ(searches[0].body, R"({"max_results":8,"query":"q"})");
  // The model's next request carries the tool's answer.
  auto last = gateway.requests().back();
  // dumpJson escapes the line breaks just as they stand inside the request body; looking for the
  // raw text there would find nothing.
  std::string answer = util::dumpJson(
      Json("Web search results for: q\n\n=== SUMMARY ===\nA\n\n=== RESULTS ===\n\n1. T\n   U\n   S\n\n"));
  answer = answer.substr(1, answer.size() - 2);  // the text inside its quotes
  EXPECT_NE(last.body.find(answer), std::string::npos) << last.body.substr(last.body.find("\"role\":\"tool\"") - 300);
}

TEST(WebThroughProbe, ToolTakesTheAddressesOfTheOutsideServices) {
  ASSERT_TRUE(std::filesystem::exists(probeProgram())) << probeProgram();
  FileSandbox sb;
  testing::LoopbackSite site;
  site.get("/html/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<a class="result__a" href="https://x.example/">Page hit</a>)", "text/html");
  });
  // The innermost braces are a name and its value, the next pair makes the object, and the outer
  // pair makes an array holding that one object.
  site.post("/v1beta/models/imagen-4.0-generate-001:predict", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(util::dumpJson(Json{{"predictions", {{{"bytesBase64Encoded", util::base64Encode("img")}}}}}),
                    "application/json");
  });
  site.start();
  fakes::GatewayScript script;
  script.apiKey = "K";
  // The 503 meets the first run's search and forces the fallback; the image answer serves the
  // second run. The gateway's image is "gw", 2 bytes, and the site's is "img", 3 bytes, so the
  // reported size tells which service answered.
  script.responses.push_back({{"path", "/api/v1/search"}, {"status", 503}, {"body", "down"}});
  script.responses.push_back(
      {{"path", "/api/v1/image/generate"}, {"json", {{"predictions", {{{"bytesBase64Encoded", util::base64Encode("gw")}}}}}}});
  fakes::FakeGateway gateway(script);
  ASSERT_TRUE(gateway.start());

  // The gateway fails, the results page answers.
  auto search = webProbe(sb, {"tool", "WebSearch", R"({"query":"q"})", "--gateway", gateway.baseURL(), "--key", "K",
                           "--results-page", site.base()});
  EXPECT_EQ(search.exitCode, 0) << search.err;
  // The whole of stdout is compared, so it must hold one JSON line and nothing else. The fallback
  // notice belongs on stderr, where the next check looks for it.
  EXPECT_EQ(search.out,
            R"({"success":true,"output":"Web search results for: q\n\n=== RESULTS ===\n\n1. Page hit\n   https://x.example/\n\n"})"
            "\n");
  EXPECT_NE(search.err.find("[web-search] gateway failed (gateway HTTP 503: down), falling back to DuckDuckGo"),
            std::string::npos)
      << search.err;

  auto cloud = webProbe(sb, {"tool", "GenerateImage", R"({"prompt":"p","output":"a.png"})", "--gateway",
                          gateway.baseURL(), "--key", "K"});
  // A relative output path is resolved against the probe's working folder, so a.png is reported
  // with the sandbox folder in front.
  EXPECT_EQ(cloud.out, R"J({"success":true,"output":"Image saved to: )J" + sb.dir +
                           R"J(/a.png (2 bytes, 1024x1024)"})J"
                           "\n");
  EXPECT_EQ(sb.read("a.png"), "gw");

  auto direct = webProbe(sb, {"tool", "GenerateImage", R"({"prompt":"p"})", "--image-api", site.base()});
  EXPECT_EQ(direct.exitCode, 1) << "no key in this environment: " << direct.out;
  // webProbe gives its own values for the key variables, so this run fills in its options itself
  // to pass a Google key. With no output path the image is only reported, not saved.
  auto withKey = [&] {
    util::ProcessOptions opts;
    opts.argv = {probeProgram(), "tool", "GenerateImage", R"({"prompt":"p"})", "--image-api", site.base()};
    opts.cwd = sb.dir;
    opts.extraEnv = {"HOME=" + sb.home, "GOOGLE_API_KEY=g", "NANOBANANA_API_KEY="};
    return util::runProcess(util::Context::background(), opts);
  }();
  ASSERT_TRUE(withKey);
  EXPECT_EQ(withKey->out, R"({"success":true,"output":"Image generated: 3 bytes, 1024x1024, standard quality, vivid style"})"
                          "\n");

  // The option stands where the parameters belong and has no address after it. Exit code 2 marks
  // such a command line, while 1 marked the tool call that failed above.
  auto usage = webProbe(sb, {"tool", "WebSearch", "--results-page"});
  EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
}  // namespace solvaren::tools
