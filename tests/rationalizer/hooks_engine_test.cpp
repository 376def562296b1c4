// The engine with its hooks slot filled by a hooks manager, driven through the loopback gateway.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/client.h"
#include "rationalizer/hook_adapter.h"
#include "tools/registry.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

// Runs a real model client against a local scripted gateway, with a tool registry, project hooks
// and the engine all connected. The gateway asks for two file reads, one of a file that exists and
// one of a missing file, and then ends the answer. Each hook appends a line to a log in the
// project, and the order of those lines is the result under test. This helper builds one such
// gateway answer, sending the tool's name and its JSON arguments in separate events with the same
// index, so the client has to join them.
util::Json toolCallResponse(const std::string& id, const std::string& path) {
  return util::Json{{"events",
                     {{{"tool_call", {{"index", 0}, {"id", id}, {"name", "Read"}}}},
                      {{"tool_call", {{"index", 0}, {"arguments", util::dumpJson(util::Json{{"path", path}})}}}},
                      {{"finish", "tool_calls"}},
                      {{"done", true}}}}};
}

TEST_F(EngineTest, ToolCallsAndTheRunsEndReachTheProjectHooks) {
  util::atomicWrite(project + "/a.txt", "alpha\n").value();
  // A variable that is unset or empty leaves its field blank, which is why pre_tool_use lines end
  // in a bare separator. The relative file name relies on hooks running in the project folder,
  // where the log is read later.
  const std::string line = "echo \"$SOLVAREN_HOOK_TYPE|$SOLVAREN_TOOL_NAME|$SOLVAREN_STATUS\" >> hooks.log";
  std::string yaml = "hooks:\n";
  for (const char* t : {"pre_tool_use", "post_tool_use", "post_tool_failure", "stop"})
    yaml += std::string("  ") + t + ":\n    - inline: '" + line + "'\n";
  util::mkdirAll(project + "/.solvaren").value();
  // Written before the manager is built, whose error list is checked straight after construction.
  util::atomicWrite(project + "/.solvaren/hooks.yaml", yaml).value();

  fakes::GatewayScript script;
  script.apiKey = "K";
  // One answer for each of the first two requests; the request after them gets the default answer,
  // which calls no tool and so ends the run.
  script.responses = {toolCallResponse("c1", project + "/a.txt"), toolCallResponse("c2", project + "/missing.txt")};
  script.defaultResponse = util::parseJson(R"({"events":[{"text":"fim"},{"finish":"stop"},{"done":true}]})").value();
  fakes::FakeGateway gw(script);
  ASSERT_TRUE(gw.start());
  // The gateway must be started before its address is read, and both endpoints set before the
  // client is built from the config.
  cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw.baseURL();
  auto real = llm::NewClient(cfg->LLM);
  ASSERT_TRUE(real.has_value()) << real.error().message;
  r->services().setClient(*real);
  // NewRegistry hands over sole ownership; release() passes it on to the shared pointer that the
  // services slot takes.
  std::shared_ptr<tools::Registry> reg(tools::NewRegistry().release());
  reg->SetWorkspaceRoot(project);
  r->services().setRegistry(reg);
  auto manager = std::make_shared<hooks::Manager>(project);
  ASSERT_TRUE(manager->GetErrors().empty());
  manager->SetConsent([](const std::string&) { return true; });  // the user agrees to the project's hooks
  r->services().setHooks(std::make_shared<ManagerHookRunner>(manager));

  run("leia os arquivos");
  gw.stop();
  std::ifstream in(project + "/hooks.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // The missing file turns the second call's closing hook into post_tool_failure with status
  // error, and it does not stop the run. The stop hook has no tool, so its middle field is blank.
  EXPECT_EQ(util::lines(log), (std::vector<std::string>{
                                  "pre_tool_use|Read|",
                                  "post_tool_use|Read|success",
                                  "pre_tool_use|Read|",
                                  "post_tool_failure|Read|error",
                                  "stop||completed",
                              }))
      << log;
  // One history entry for each log line: two hooks for each of the two tool calls, and one for the
  // stop.
  EXPECT_EQ(manager->GetHistory(0).size(), 5u);
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
