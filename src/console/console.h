// The terminal console: a read-and-answer loop over one line source, with coloured output,
// slash commands, and a tool loop in the textual tool-call format. It drives a bare engine
// object through its Session and Services operations and attaches what only it uses: the
// firewall, the governor, the audit trail and the drawing layer.
//
// Threads. The loop, each turn, each tool round and each command run on the caller's thread,
// which alone touches the turn's buffers. Beside it run the spinner task (ui), the model
// client's stream task, and, while an answer streams on a terminal, the key reader (input).
// Plan runs an /agent command leaves in the background run on tasks of their own until the
// console ends them (endAgentWork); they never read the line source.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firewall/firewall.h"
#include "input/input.h"
#include "input/line_editor.h"
#include "input/terminal.h"
#include "llm/client.h"
#include "rationalizer/rationalizer.h"
#include "tools/text_protocol.h"
#include "ui/ui.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::skills {
class Manager;
class Skill;
}  // namespace solvaren::skills

namespace solvaren::console {

// Process-wide: show the tool-call blocks the model writes ("/debug", console II).
extern std::atomic<bool> debugTools;

struct Options {
  int inFd = 0;                 // the one line source of the loop and every question
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  std::string historyPath;      // "" for <home>/.solvaren/history
  std::string auditDir;         // "" for the audit trail's default folder
  std::string workDir;          // "" for the process's working folder
  // "/exit" and "/quit" end the process through this, after saving (std::exit by default).
  std::function<void(int)> exit;
};

class Console {
 public:
  Console(std::shared_ptr<rationalizer::Rationalizer> engine, Options opts);
  ~Console();

  // Sets up, then reads lines until end of input, saves and returns. Fails only when the model
  // client or the memory store cannot be built ("creating LLM client: ...").
  util::Status Run();

  // One turn for one trimmed, non-empty line.
  util::Status processInput(const std::string& line);
  // One tool round over the calls of an answer, and the rounds its follow-ups ask for.
  util::Status executeTools(const util::Context& ctx, const std::vector<tools::ToolCall>& calls);
  // The firewall's question: the box, then one line of the line source; on a terminal only what
  // is typed after the question is shown counts (keys typed ahead are dropped). The box's "Alvo:"
  // names what the call touches (`touched` when given, else the request's target or the paths
  // its parameters name).
  bool confirmAction(const firewall::Request& request, const firewall::Decision& decision);
  // everyLevel: the question is one the clearing asks at every autonomy level (a call nothing
  // vouches for), so the highest level does not answer it by itself.
  bool confirmCall(const firewall::Request& request, const firewall::Decision& decision, const std::string& touched,
                   bool everyLevel = false);
  // True when the line was taken as a command (every line with a word).
  bool handleCommand(const std::string& line);
  void printHelp();

  void detectLevel(const std::string& text);

  // How a call of a subagent started by an /agent command is cleared: the kill switch, the
  // firewall, the shell analysis and the autonomy rule as for the console's own calls, except
  // that nobody is asked: a call that needs a question is refused. Reads no input; any thread.
  agent::Clearance clearChildCall(const types::ToolCall& call, const util::Context& ctx);

  // The subagent managers this console holds for the plan runs its /agent commands left running
  // (0 before the first /agent command).
  size_t agentManagersHeld();

  ui::UI& ui() { return *ui_; }
  // The signal (SIGHUP, SIGTERM) that ended the session Run ran, 0 when none: the program ends
  // by it once the console is gone.
  int endSignal() const { return endSignal_; }
  // The session has ended without saving all it keeps (the conversation, the session state, the
  // audit trail, the input history): said when it ended; the program ends with a failure status.
  bool endedUnsaved() const { return finished_ && !finishStatus_; }

 private:
  std::ostream& out();
  std::ostream& err();
  std::string level();
  void appendMessage(const std::string& role, const std::string& content, types::MessageKind kind);
  void addMemory(const std::string& role, const std::string& content);
  void runCommand(const std::string& cmd, const std::vector<std::string>& args);
  // The tools the prompt offers: exactly those the tool round can run.
  std::vector<llm::ToolDef> toolDefs();
  // The console's system message: the base prompt with the textual tool-call format and the
  // tools, the workspace context, and the instructions of a skill for the skill's run.
  std::string systemMessage();
  // Message 0 back to the console's own system message (the textual tool-call format and the
  // workspace context) after the engine rewrote it for a new model or level.
  void restoreSystemMessage();
  // The streamed answer to the conversation as it stands, once the conversation fits the model's
  // context. A first refusal as too long (`compacted` false) compacts the conversation and asks
  // again, and sets `compacted`.
  util::Result<util::ChannelPtr<llm::StreamEvent>> askModel(const util::Context& ctx, bool& compacted);
  // After a refusal (`e`) read from a stream that showed nothing yet: whether the conversation was
  // compacted for one more request (only once, and only for a refusal as too long).
  bool compactAfterRefusal(const util::Error& e, bool& compacted);
  // The status bar's token piece: the conversation's estimate against the context limit.
  void showContextUse();
  // A failure of the turn that has been shown where it happened (the spinner's cross, an
  // "[Error]" line): the loop does not say it again.
  util::Status shownFailure(util::Error e);
  bool failureShown_ = false;

  // Status, model, modes and safety switches (cmd_status.cpp).
  void statusCommand();
  void modelCommand(const std::vector<std::string>& args);
  void autoCommand(const std::vector<std::string>& args);
  void levelCommand(const std::vector<std::string>& args);
  void setLevel(const std::string& word);
  void verboseCommand(const std::vector<std::string>& args);
  void thinkCommand(const std::vector<std::string>& args);
  void debugCommand(const std::vector<std::string>& args);
  void learnCommand(const std::vector<std::string>& args);
  void langCommand(const std::vector<std::string>& args);
  void killCommand(const std::vector<std::string>& args);
  void resumeCommand();
  void auditCommand();
  void firewallCommand();
  // The context dashboard (cmd_context.cpp).
  void contextDashboard();
  // Project folder, analysis and rules (cmd_project.cpp).
  void projectCommand(const std::vector<std::string>& args);
  void initCommand(const std::vector<std::string>& args);
  void initThis(const std::vector<std::string>& args);
  void rulesCommand(const std::vector<std::string>& args);
  // Governor and memory (cmd_governor.cpp).
  void governorCommand(const std::vector<std::string>& args);
  void memoryStats();
  void searchMemory(const std::vector<std::string>& args);
  void syncMemory();

  // ---- Hooks, skills and subagents (cmd_hooks.cpp, cmd_skill.cpp, cmd_agent.cpp) ----
  // Each builds its manager for the workspace folder and drops it (shut down) before returning.
  void handleHooksCommand(const std::vector<std::string>& words);
  void handleSkillCommand(const std::vector<std::string>& words);
  void handleAgentCommand(const std::vector<std::string>& words);
  void executeSkill(skills::Manager& mgr, const std::vector<std::string>& words);
  void injectSkillInstructions(const skills::Skill& skill, const std::string& instructions);
  // The answer to a question: `prompt`, then one line (through the line editor on a terminal),
  // with surrounding white space removed; none at the end of input or when Ctrl+C cancels the
  // question. On a terminal, keys typed before the question are dropped first.
  std::optional<std::string> readAnswer(const std::string& prompt);
  // A question Ctrl+C cancelled, said so.
  void questionCancelled();
  // One line after `prompt`: on a terminal through the line editor (`atPrompt`: with the history
  // and the shortcut keys, starting from `initial`), otherwise as the line source gives it.
  input::Edited readInput(const std::string& prompt, bool atPrompt, const std::string& initial = "");
  // The command a shortcut key at the prompt runs ("" for Ctrl+Q, which ends the input), with the
  // text typed so far for Ctrl+F.
  static std::string shortcutCommand(input::Key key, const std::string& typed);
  // Watches the key stream while an answer streams: true once Ctrl+X or Ctrl+C was pressed.
  static bool stopKeyPressed(const util::ChannelPtr<input::Key>& keys);
  // While the returned scope lives, Ctrl+C (and Ctrl+X) calls `stop` (on the terminal's reader
  // task): the wait for the gateway, a streaming answer, a running tool. Null without a terminal
  // owner (a console not started by Run).
  std::unique_ptr<input::Terminal::InterruptScope> onInterrupt(std::function<void()> stop);
  // The session is ending (SIGHUP, SIGTERM, a closed standard output): nothing more starts.
  bool ending() const;
  // The one way every session ends, whatever ends it (end of input, Ctrl+D, Ctrl+C at an empty
  // prompt, Ctrl+Q, "/exit", SIGHUP, SIGTERM, a closed standard output): the agent work ended,
  // the session state and the conversation saved, the audit trail closed, the input history
  // saved, and the terminal's modes put back exactly. Once. What could not be saved is said
  // there, and returned (the first failure; again by a second call).
  util::Status finish();
  bool finished_ = false;
  util::Status finishStatus_ = util::ok();
  std::atomic<bool> memoryWarned_{false};  // a memory write failure was said (once a session)
  bool contextSaved_ = false;  // the session state and the conversation reached their files
  // (the audit trail may still have missed events: finishStatus_ says so)
  std::unique_ptr<input::Terminal> terminal_;  // from Run's start to finish
  // Work an /agent command leaves running (a plan run) ends with the console: its context is
  // cancelled, its active subagents are cancelled, its tool calls are refused from then on and
  // nothing it prints reaches the console's streams any more. Idempotent.
  void endAgentWork();
  // Text from a background task (a plan run's result): written to the output at once, except
  // while the line editor reads a line on the terminal, when it goes above the line being typed
  // and the line is drawn again. Any thread.
  void showFromBackground(const std::string& text);
  std::mutex noticeMu_;
  bool editing_ = false;  // under noticeMu_: the line editor reads, fed by the terminal's reader
  std::string notices_;   // under noticeMu_: text for the editor to show
  struct AgentGate;
  std::shared_ptr<AgentGate> agentGate_;

  std::shared_ptr<rationalizer::Rationalizer> engine_;
  Options opts_;
  std::unique_ptr<ui::UI> ui_;
  std::unique_ptr<input::LineSource> lines_;
  std::unique_ptr<input::Reader> history_;  // from Run's set-up on; saved at every end of input
  // The filled instructions of the skill "/skill" last ran, until the turn that follows it ends;
  // "" otherwise. Console thread only.
  std::string skillText_;
  // Kill switches the governor's callback has announced (any thread).
  std::atomic<uint64_t> killsAnnounced_{0};
  std::shared_ptr<firewall::Firewall> firewall_;
  int endSignal_ = 0;
  // Standard output without what its reader cannot show (colours, drawing), from Run to finish.
  std::unique_ptr<ui::PlainOutput> plainOut_;
  std::streambuf* coutBuf_ = nullptr;
};

// Estimated dollars of one answer: the model table's prices, else 15 and 75 per million.
double estimateCost(std::string_view model, int tokensIn, int tokensOut);

// The keyword level of a text: "platform", "architecture", "routine", or "" when none matches.
// Keywords match whole words only, without regard to letter case.
std::string levelForText(std::string_view text);

// A text that ends its last line (a line feed added when it has none), so what follows it starts
// a line of its own.
std::string lineEnded(std::string text);

// The help text as printHelp writes it.
std::string helpText();

// The context dashboard's figures, in tokens where no unit is given, and its text: the fixed
// system-prompt allowance, the warm memory context, the workspace context (its bytes / 4), the
// conversation's count, tokens, limit and percentage used, and the model key it is priced for.
struct ContextFigures {
  int64_t warm = 0, workspace = 0;
  bool projectFiles = false;  // the project folder exists: its three files are listed
  int64_t messages = 0, historyTokens = 0, limit = 0;
  double percent = 0;
  std::string model;
};
std::string contextDashboardText(const ContextFigures& f);

// Hides "<tool_call>" … "</tool_call>" blocks of a streamed answer. `write` receives the visible
// text as it may be shown, never any part of a block; the turn's form trims the blanks around
// blocks, the round's form does not.
class CallFilter {
 public:
  enum class Mode { Turn, Round };
  CallFilter(Mode mode, std::function<void(std::string_view)> write) : mode_(mode), write_(std::move(write)) {}
  // One content chunk. `closed` is told the text of each block as it closes. Every block the
  // text holds by then is hidden, however many one chunk brings.
  void Chunk(std::string_view chunk, const std::function<void(std::string_view)>& closed = {});
  // The end of the answer: the text held back outside a block is written, blocks in it hidden.
  // True when the answer ended inside an unclosed block (nothing of it is written).
  bool End();
  const std::string& answer() const { return answer_; }

 private:
  void drain(bool atEnd, const std::function<void(std::string_view)>& closed);

  Mode mode_;
  std::function<void(std::string_view)> write_;
  std::string answer_, pending_, block_;
  bool inBlock_ = false;
  bool afterBlock_ = false;  // the turn's form: blanks after a closed block are still dropped
};

// The plain streamed chat: the conversation with one more user message, sent without tools; the
// answer's visible text arrives one character at a time on `out` (room for 100), with the
// tool-call blocks left out; `out` closes when the answer ends, fails or ctx ends. The task that
// feeds it is joined when the handle goes.
struct PlainStream {
  util::ChannelPtr<std::string> out;
  std::jthread task;
};
// "LLM client not initialized" without a model client.
util::Result<std::unique_ptr<PlainStream>> Stream(const std::shared_ptr<rationalizer::Rationalizer>& engine,
                                                  const util::Context& ctx, const std::string& text);

}  // namespace solvaren::console
