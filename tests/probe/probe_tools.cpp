// probe schemas | guides | tool NAME ['JSON'] [service addresses] | tools seq | classify NAME ['JSON'] |
// approval NAME ['JSON'] | policy 'COMMAND':
// the tool framework driven from a shell, in the working folder as the project folder.
#include <cstdio>
#include <iostream>
#include <string>

#include "firewall/classify.h"
#include "probe/probe.h"
#include "tools/approval.h"
#include "tools/guides.h"
#include "tools/image/image_tool.h"
#include "tools/policy.h"
#include "tools/registry.h"
#include "tools/resolve_call.h"
#include "tools/schema.h"
#include "tools/web/search_tool.h"
#include "util/files.h"
#include "util/json.h"

namespace {

using namespace solvaren;

// The optional JSON argument at args[i]: absent gives null (no parameters at all).
bool paramsArg(const probe::Args& args, size_t i, util::Json& out) {
  if (args.size() <= i) {
    out = nullptr;
    return true;
  }
  // A literal null is accepted like an absent argument, while arrays, strings and numbers are
  // refused. The parser's own message is added only when parsing failed, since a value such as [1]
  // parses but has no error to read.
  auto parsed = util::parseJson(args[i]);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    fprintf(stderr, "params must be a JSON object%s%s\n", parsed ? "" : ": ", parsed ? "" : parsed.error().message.c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

std::unique_ptr<tools::Registry> projectRegistry() {
  auto registry = tools::NewRegistry();
  registry->SetWorkspaceRoot(util::currentDir());
  return registry;
}

}  // namespace

PROBE_COMMAND(schemas, "schemas  print the tool definitions offered to the model, in order") {
  if (!args.empty()) return probe::usage("schemas");
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& s : tools::toolSchemas()) list.push_back(tools::toJson(s));
  printf("%s\n", util::dumpJsonIndented(list).c_str());
  return 0;
}

PROBE_COMMAND(guides, "guides  print the tool usage guides, each under its ## heading") {
  if (!args.empty()) return probe::usage("guides");
  std::vector<std::string> names = tools::guidedToolNames();
  // Sorted here so that the output does not depend on the order in which the names are handed
  // over.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) printf("%s\n\n", tools::toolGuide(name).c_str());
  return 0;
}

namespace {

constexpr const char* kToolUsage =
    "tool NAME ['JSON'] [--gateway URL --key K] [--results-page URL] [--image-api URL]";

// Where the outside services of the web and image tools are reached (their real addresses when
// not given).
struct ServiceAddresses {
  std::string gateway, key, resultsPage, imageApi;
};

// Splits the options off; false on a malformed option.
bool serviceOptions(const probe::Args& args, probe::Args& rest, ServiceAddresses& out) {
  // A word that is none of the four options goes to rest in its original order, even when it
  // starts with "--". So "Read --foo" leaves two words, and the caller then tries "--foo" as the
  // JSON argument.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string* target = nullptr;
    if (args[i] == "--gateway") target = &out.gateway;
    else if (args[i] == "--key") target = &out.key;
    else if (args[i] == "--results-page") target = &out.resultsPage;
    else if (args[i] == "--image-api") target = &out.imageApi;
    if (target == nullptr) {
      rest.push_back(args[i]);
      continue;
    }
    // An option as the last word has no value to take, which is the one malformed case reported
    // here.
    if (i + 1 >= args.size()) return false;
    *target = args[++i];
  }
  return true;
}

// The tools take the given addresses as the engine would hand them over.
void pointServices(tools::Registry& registry, const ServiceAddresses& a) {
  if (!a.resultsPage.empty()) registry.Register(std::make_unique<tools::web::WebSearchTool>(a.resultsPage));
  if (!a.imageApi.empty()) registry.Register(std::make_unique<tools::image::ImageTool>(a.imageApi));
  // The gateway and its key count only as a pair: with one of them missing, neither setting is
  // made.
  if (!a.gateway.empty() && !a.key.empty()) {
    registry.SetCloudConfig(a.gateway, a.key);
    registry.SetSearchService(a.gateway, a.key);
  }
}

}  // namespace

PROBE_COMMAND(tool, "tool NAME ['JSON'] [--gateway URL --key K] [--results-page URL] [--image-api URL]  run one "
                    "tool through the registry; print its result as JSON") {
  probe::Args rest;
  ServiceAddresses addresses;
  // serviceOptions has to run first in this condition because it fills rest, which the later tests
  // measure. One or two words must remain: the tool name and perhaps its JSON.
  if (!serviceOptions(args, rest, addresses) || rest.empty() || rest.size() > 2) return probe::usage(kToolUsage);
  util::Json params;
  if (!paramsArg(rest, 1, params)) return 2;
  auto registry = projectRegistry();
  pointServices(*registry, addresses);
  // The exit status separates two kinds of failure: 2 when Execute gives no result at all, as for
  // unusable parameters above, and 1 when the tool ran to a result whose Success is false. That
  // result is still printed.
  auto res = registry->Execute(util::Context(), rest[0], params);
  if (!res) {
    fprintf(stderr, "%s\n", res.error().message.c_str());
    return 2;
  }
  printf("%s\n", util::dumpJson(tools::toJson(*res)).c_str());
  return res->Success ? 0 : 1;
}

PROBE_COMMAND(tools, "tools seq  run JSON lines {\"tool\",\"params\"} from standard input in one process") {
  if (args.size() != 1 || args[0] != "seq") return probe::usage("tools seq");
  // One registry serves the whole input, so whatever it or its tools remember from one call is
  // there for the next; separate "tool" runs each start with a new one.
  auto registry = projectRegistry();
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines produce no output. Each other line gets exactly one line of output, so replies
    // can be matched to calls by position.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    util::OrderedJson out;
    auto call = util::parseJson(line);
    // Stays empty when the line did not parse, so the test below covers both cases and picks the
    // message by whether call holds a value.
    auto name = call ? util::jsonString(*call, "tool") : std::nullopt;
    if (!call || !name) {
      out["error_value"] = call ? "a call needs a \"tool\" name" : "invalid JSON line: " + call.error().message;
    } else {
      // Absent params become null, as with the command-line form. Other values are not checked for
      // being an object here; they go to Execute as they are.
      util::Json params = call->contains("params") ? (*call)["params"] : util::Json();
      auto res = registry->Execute(util::Context(), *name, params);
      if (res) {
        out = tools::toJson(*res);
      } else {
        // error_value marks a call that gave no tool result, and the loop goes on to the next
        // line. The command returns 0 at the end of input even if calls failed.
        out["error_value"] = res.error().message;
      }
    }
    printf("%s\n", util::dumpJson(out).c_str());
    // Lets a program driving this through a pipe read each reply before it sends the next call.
    fflush(stdout);
  }
  return 0;
}

PROBE_COMMAND(classify, "classify NAME ['JSON']  print the call's action and target") {
  if (args.empty() || args.size() > 2) return probe::usage("classify NAME ['JSON']");
  util::Json params;
  if (!paramsArg(args, 1, params)) return 2;
  auto c = firewall::ClassifyTool(args[0], params);
  printf("%s %s\n", c.action.c_str(), c.target.c_str());
  return 0;
}

PROBE_COMMAND(approval, "approval NAME ['JSON']  print the approval text of the call, mapped in the working folder") {
  if (args.empty() || args.size() > 2) return probe::usage("approval NAME ['JSON']");
  util::Json params;
  if (!paramsArg(args, 1, params)) return 2;
  // The call is only resolved against the working folder and described; the tool itself is not
  // executed.
  auto call = tools::ResolveCall(args[0], params, util::currentDir());
  if (!call) {
    fprintf(stderr, "%s\n", call.error().message.c_str());
    return 2;
  }
  printf("%s\n", tools::approvalText(*call).c_str());
  return 0;
}

PROBE_COMMAND(policy, "policy 'COMMAND'  print allowed or the shell policy rule that refuses the command") {
  if (args.size() != 1) return probe::usage("policy 'COMMAND'");
  // The first refusal wins: the file-creation check runs only when the command check finds
  // nothing, so at most one rule is printed.
  auto v = tools::ValidateExecuteCommand(args[0]);
  if (!v) v = tools::ValidateFileCreationViaShell(args[0]);
  if (v) {
    // A refusal is a normal answer here and also exits with 0, so callers have to read the text
    // and not the status.
    printf("%s: %s\n", v->Rule.c_str(), v->Reason.c_str());
  } else {
    printf("allowed\n");
  }
  return 0;
}
