// probe ws DIR OP: the project workspace of DIR. init-default and reset print nothing; load, the
// analysis steps and status print JSON; context and snapshot print the text itself; valid prints
// whether the stored snapshot can be used unchanged.
#include <cstdio>
#include <string>

#include "probe/probe.h"
#include "util/json.h"
#include "workspace/init_this.h"
#include "workspace/workspace.h"

namespace {

using namespace solvaren;

// A workspace without a project or rules gets null under that key instead of losing it, so the
// top-level keys are the same for each workspace.
util::OrderedJson workspaceJson(const workspace::Workspace& ws) {
  util::OrderedJson j;
  j["path"] = ws.Path;
  j["id"] = ws.ID;
  j["exists"] = ws.Exists();
  j["initialized"] = ws.Initialized();
  if (ws.Project) {
    j["project"] = {{"name", ws.Project->Name}, {"description", ws.Project->Description}};
  } else {
    j["project"] = nullptr;
  }
  if (ws.Rules) {
    const auto& r = *ws.Rules;
    util::OrderedJson rj;
    rj["project"] = {{"name", r.Project.Name}, {"language", r.Project.Language}};
    rj["rules"] = r.Rules;
    rj["firewall"] = {{"allow", r.Firewall.Allow}, {"deny", r.Firewall.Deny}, {"confirm", r.Firewall.Confirm}};
    // Set to an empty object before the loop so that rules without context entries print {} here.
    rj["context"] = util::OrderedJson::object();
    for (const auto& [k, v] : r.Context) rj["context"][k] = v;
    rj["auto_clear"] = {{"enabled", r.AutoClear.Enabled},
                        {"max_turns", r.AutoClear.MaxTurns},
                        {"max_tokens_pct", r.AutoClear.MaxTokensPct},
                        {"notify", r.AutoClear.Notify}};
    j["rules"] = std::move(rj);
  } else {
    j["rules"] = nullptr;
  }
  return j;
}

// Returns the exit status along with printing the message, so each step can end with "return
// failed(...)".
int failed(const util::Error& e) {
  fprintf(stderr, "%s\n", e.message.c_str());
  return 1;
}

}  // namespace

PROBE_COMMAND(ws, "ws DIR init-default|load|context|snapshot|valid|init-this|status|reset") {
  if (args.size() != 2) return probe::usage("ws DIR init-default|load|context|snapshot|valid|init-this|status|reset");
  // The folder is opened before the operation name is looked at, so a folder that cannot be opened
  // is reported even when the operation is unknown too.
  auto opened = workspace::New(args[0]);
  if (!opened) return failed(opened.error());
  // A reference into what opened holds, so opened has to stay alive and unchanged until the
  // command returns.
  auto& ws = **opened;
  const std::string& op = args[1];
  if (op == "init-default") {
    if (auto st = ws.InitDefault(); !st) return failed(st.error());
    return 0;
  }
  if (op == "load") {
    // Nothing further is loaded at this point: the JSON shows the workspace as New returned it.
    printf("%s\n", util::dumpJsonIndented(workspaceJson(ws)).c_str());
    return 0;
  }
  if (op == "context") {
    // Written without an added newline, so the output is exactly the text and can be compared byte
    // for byte; the snapshot below is written the same way.
    fputs(ws.GetContext().c_str(), stdout);
    return 0;
  }
  if (op == "snapshot") {
    auto text = ws.EnsureSnapshot();
    if (!text) return failed(text.error());
    fputs(text->c_str(), stdout);
    return 0;
  }
  if (op == "valid") {
    // Both answers exit with 0; the result is in the printed word alone.
    printf("%s\n", ws.IsSnapshotValid() ? "true" : "false");
    return 0;
  }
  if (op == "init-this" || op == "status") {
    // Only the chosen call is made. Both give the same kind of state, so the error check and the
    // JSON printing below serve either one.
    auto state = op == "init-this" ? ws.InitThis() : ws.InitThisStatus();
    if (!state) return failed(state.error());
    printf("%s\n", util::dumpJsonIndented(workspace::initStateToJson(*state)).c_str());
    return 0;
  }
  if (op == "reset") {
    if (auto reset = ws.InitThisReset(); !reset) return failed(reset.error());
    return 0;
  }
  // Reached only by an operation name that matched none of the above.
  return probe::usage("ws DIR init-default|load|context|snapshot|valid|init-this|status|reset");
}
