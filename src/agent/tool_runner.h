// Clearing and running the model's tool calls for one run. Whoever holds a ToolRunner (the
// engine's turn loop, a child agent's loop, the console's tool round) hands it the calls of an
// answer together with the facts of the run they belong to, and gets either a verdict on one
// call or one result text per call. The runner never fails as a whole: a refusal, an error or
// a cancellation is a verdict or a result text.
//
// Every operation may be called from several tasks at once. An approval blocks only the call
// that asked; other calls, and other runs, go on meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "types/tool_call.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/json.h"

namespace solvaren::agent {

// Who answers an approval request: the front end's observer in the window, a box of its own in
// the console. Answer true to let the call run. May be asked from several tasks at once; blocks
// the asking call until there is an answer.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual bool Approve(const std::string& tool, const std::string& description, const std::string& risk) = 0;
};

// The facts of one run that clearing and running read. Copied freely; holds no lock.
struct ToolRun {
  util::Context ctx;                          // the run's cancellation
  util::ChannelPtr<std::string> channel;      // the run's text channel: handed along, never written
  int64_t turn = 0;                           // the run's turn the calls come from
  // The autonomy level, read at each call: 0 low (every call asks), 1 medium (write, delete and
  // execute ask), 2 high (nothing asks); any other value asks. Absent: 0.
  std::function<int()> autonomy;
  std::shared_ptr<Approver> approver;         // who is asked; absent: the engine's observer
  std::string sessionID;                      // the engine session the calls belong to
  std::string workspaceRoot;                  // the project folder the run works in
  // The caller runs every cleared call through the tool registry alone (the console's round and
  // the children of its /agent commands): a call whose name stands for no registry tool (one the
  // engine answers itself, such as Task, AskUser or DeliverPlan, or no tool at all) is answered
  // before it is mapped or asked about, as the registry answers it: "tool not found: <name>".
  bool registryOnly = false;
  // Who asks when it is not the run's own agent (a child agent, named with where its definition
  // comes from); an approval's description then begins with this line. Empty: the agent itself.
  std::string requester;
};

// The outcome of clearing one call.
struct Clearance {
  enum class Verdict { Allowed, Denied, Blocked };
  Verdict verdict = Verdict::Allowed;
  // Blocked: the reason (the firewall's, or the refusal's error text); "" otherwise.
  std::string reason;
  // The call's classification: the action ("read", "write", "delete", "execute", "network")
  // and its target (for a path, the place it resolves to).
  std::string action;
  std::string target;
  // What the call touches, for every confirmation: each path it names as written and the place
  // it resolves to (the same text when nothing changes it). The approval description names them.
  struct Touch {
    std::string written;
    std::string place;
  };
  std::vector<Touch> touches;
  // The call as it runs once allowed: the registry tool its name stands for and its arguments
  // under the tool's own keys, each path replaced by its place; and the folder the tool's opens
  // are confined to (util::ConfinementScope) while it runs, "" for none. A caller that runs a
  // cleared call itself runs exactly this.
  std::string tool;
  util::Json args;
  std::string confinedTo;
  // Blocked by the firewall: its reason stands alone, where a refused call (the shell analysis, a
  // tool's own refusal) reads as an error.
  bool byFirewall = false;

  bool allowed() const { return verdict == Verdict::Allowed; }
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;

  // Clears one call for the run, in this order: classification; the firewall, when one is
  // attached, else the built-in one (a deny blocks with its reason; it weighs a shell command by
  // the shell analysis, and a command that analysis refuses blocks with the analysis's error);
  // every check that would refuse the call whatever anyone answered (the shell pre-check of a
  // shell call, the tool's own refusal: ToolSpec::refuse), which blocks with the refusal's error
  // text, so a call that will be refused is never asked about; approval by the run's autonomy
  // level, announced as an "approval" activity and asked of the run's approver (a no denies). A
  // shell command the analysis could not parse is asked about at every autonomy level. Reports a
  // block ("skipped", "bloqueado: <reason>") and a denial ("denied") as a "tool_call" activity.
  // Runs nothing.
  virtual Clearance Clear(const types::ToolCall& call, const ToolRun& run) = 0;

  // Clears and runs the calls of one answer: consecutive calls that may run side by side run in
  // parallel (at most 10 at once), the others one by one, each batch after the one before. One
  // result text per call, in call order: "[name] output" on success, "[name] ERROR: ..." on
  // failure, "[name] BLOCKED: reason", "[name] DENIED: negado pelo usuário", "[ERROR] Operation
  // cancelled or timed out" for the calls a cancelled run did not reach, and "[ERROR] Operation
  // cancelled" for the parallel calls a failed shell command stopped before they had a slot.
  virtual std::vector<std::string> Run(const std::vector<types::ToolCall>& calls, const ToolRun& run) = 0;
};

}  // namespace solvaren::agent
