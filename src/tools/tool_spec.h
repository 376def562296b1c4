// What the system knows about each tool, one ToolSpec per tool: the names a model may call it
// by and what each name is accepted for, how the dispatcher maps a call's parameters and what
// activity it shows, how the firewall classifies a call, the tool's own description and traits,
// and the engine's per-tool choices (plan filter, batching, result cap, ageing of old results,
// run summary, success events, schema deferral).
//
// A tool family registers the ToolSpec records of its tools beside the tools themselves, in its
// registerTools(ToolSink&) (tools/<family>/register.h); the built-in table (toolSpecs) is made
// from every family once, on first use, and is only read afterwards, so any thread may ask it.
// Schemas and usage guides stay in their own tables (schema.h, guides.h), found by the name.
//
// Every lookup compares names exactly, case included; a name no ToolSpec knows answers as the
// engine answers an unknown name (runs alone, the default cap, no events, execute with no
// target).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/tool.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::tools {

// The fixed answer of one trait operation. Absent: the tool lacks the operation (a call then
// runs alone, and nothing counts it read-only or destructive).
enum class Answer : uint8_t { Absent, No, Yes, ByCommand };

struct Traits {
  Answer concurrent = Answer::Absent;   // IsConcurrencySafe
  Answer readOnly = Answer::Absent;     // IsReadOnly
  Answer destructive = Answer::Absent;  // IsDestructive
  bool deferrable = false;              // ShouldDefer answers true
};

// What one name form is accepted for, a set of the bits below.
using Uses = uint16_t;
namespace use {
inline constexpr Uses kCall = 1u << 0;      // the dispatcher maps it with its CallRow
inline constexpr Uses kClassify = 1u << 1;  // the firewall classifies it by its ToolSpec
inline constexpr Uses kParallel = 1u << 2;  // batching, when the registry cannot say: side by side
inline constexpr Uses kShell = 1u << 3;     // a shell call: batching judges its command, and a
                                            // failed one cancels its parallel siblings
inline constexpr Uses kAge = 1u << 4;       // an old result is summarised in its age form
inline constexpr Uses kSign = 1u << 5;      // the run summary signs it with its signature
inline constexpr Uses kReport = 1u << 6;    // a success emits its report events
inline constexpr Uses kCap = 1u << 7;       // its result is capped at its own cap
}  // namespace use

// A name the model may use, and what it is accepted for. A ToolSpec's own name is always a form,
// with no uses unless listed.
struct NameForm {
  std::string_view name;
  Uses uses = 0;
};

// How one argument of the call the dispatcher builds is read from the model's parameters.
enum class ParamRule : uint8_t {
  Text,      // the first key holding a non-empty text; "" (or `fallback` when given) otherwise;
             // always set
  Required,  // as Text, but no text at all stops the call with `missing`, before any event
  NonEmpty,  // as Text, set only when a key holds a non-empty text
  Raw,       // the value of the first key present, whatever its kind; set only when not null
  Copy,      // the one key's value copied whatever its kind (null too), when the call has it
  CopyOrNull,  // the one key's value copied, null when the call lacks it; always set
  Count,     // the first key holding a number (passed on) or a non-empty text that reads as a
             // decimal integer (passed on as a number); nothing when the first such text does
             // not read
};

struct ParamAlias {
  std::string_view target;             // the key the tool reads
  std::vector<std::string_view> keys;  // the model's keys, tried in order
  ParamRule rule = ParamRule::Text;
  std::string_view fallback = {};      // Text: the value when no key holds a text
  std::string_view missing = {};       // Required: the error text
};

// What the dispatcher does with a call of one of a tool's call forms.
enum class CallStep : uint8_t {
  None,       // no row: a registered name passes through with the model's own parameters
  Registry,   // the row's arguments go to the registry tool
  Read,       // the registry's Read, with the engine's de-duplication and continuation
  Shell,      // the registry's Execute, after the engine's shell pre-check (program or command
              // form, download note)
  Checklist,  // the engine's checklist, with the call as received
  Subagent,   // a child agent run inline
  CoreSkill,  // the engine's own skill request
};

// The activity event of a dispatched call; its status is always "running".
struct Activity {
  std::string_view type;
  std::string_view message;
  std::string_view detail;  // the argument whose value is the detail; "" when the step makes it
};

struct CallRow {
  CallStep step = CallStep::None;
  std::string_view tool = {};  // the registry tool called; "" for the tool's own name
  std::vector<ParamAlias> params = {};
  // The tool's own options: keys its tool reads that go on under their own name with the value
  // as sent (set only when the call holds the key and it is not null), after the mapped
  // arguments. An option never names a place, a command, a folder or an environment, and is
  // never a key of a mapped argument: those go through the aliases above and place resolution,
  // so the tool opens only what was judged (SpecTable::add refuses such a row).
  std::vector<std::string_view> options = {};
  Activity activity = {};
};

// How the firewall classifies a call: an action and its target, the first key of targetKeys
// holding a non-empty text (then of thenKeys). A name without this answers execute with an
// empty target.
struct Classification {
  std::string_view action;                        // "read", "write", "network" or "execute"
  std::vector<std::string_view> targetKeys = {};
  std::vector<std::string_view> thenKeys = {};
  std::string_view fixedTarget = {};              // the target whatever the parameters
  bool command = false;  // the target is a command: one that removes things is a delete
};

// A path parameter of the tool's own arguments (the keys the registry tool reads, after the
// call's aliases are mapped): the key holding it, or, with itemKey, the key of a list of objects
// each naming a path under itemKey; the action the firewall judges the path as ("read", "write"
// or "delete"); and whether the entry itself is meant (a deletion, a move's source: a final link
// is not followed, so only the link goes) or the place a final link leads to. Every path a tool
// opens is declared here: the engine resolves each one once, judges that place, shows it for
// approval and hands it to the tool in place of what the model wrote.
struct PathParam {
  std::string_view key;
  std::string_view action;
  std::string_view itemKey = {};
  bool entry = false;
};

// Whether the engine offers the tool's schema in every request.
enum class SchemaOffer : uint8_t {
  Plain,     // offered (not one of the fixed name sets)
  Core,      // never held back
  Deferred,  // held back, when deferral is on, until the model finds or calls the tool
};

// How an old result of the tool is summarised when the conversation ages.
enum class AgeForm : uint8_t { Whole, Read, Search, Exec, Web };
// The normalised signature of a call in the run summary.
enum class Signature : uint8_t { Params, LS, Glob, Grep, Read, Write, Edit, Exec };
// The action and diff events of a successful call.
enum class Report : uint8_t { None, Search, Exec, FileRead, Edit, Create, Delete };
// Where the host a failed call was reaching comes from.
enum class DomainSource : uint8_t { None, Command, Url };

// A parameter of the tool's own arguments that an approval does not show, and why: it does not
// change what runs or what is touched (the text a Write puts in the place it shows, how long a
// command may run).
struct QuietParam {
  std::string_view key;
  std::string_view why;
};

// What a tool's approval shows of its own arguments beyond the generic form (approval.h): the
// text, and the arguments that text shows.
struct ApprovalFacts {
  std::string text;
  std::vector<std::string> keys;
};
// The facts of one mapped call (its paths already resolved); nullopt leaves the call to the
// generic form.
using ApprovalFactsFn = std::optional<ApprovalFacts> (*)(const util::Json& args);
// Completes a mapped call's arguments before its declared paths are resolved: an argument the
// tool would otherwise work out itself when it runs (the folder a worktree is made in), so it is
// judged, shown and used as one place. base is the folder relative paths are taken from.
using CompleteFn = util::Status (*)(util::Json& args, std::string_view base);
// The folders a tool that runs git itself runs it in, for a mapped call (its arguments, paths
// resolved) and base (the folder the registry runs the call from: the workspace root, "" for the
// working folder). Each repository git would read there is weighed as a shell line's are
// (tools/shell/repository_programs.h): one whose configuration or hooks can name programs makes
// the call wait for the user at every level, the question naming them.
using GitFoldersFn = std::vector<std::string> (*)(const util::Json& args, std::string_view base);
// What the tool refuses whatever anyone answers: from a mapped call's arguments (its paths already
// places), the failure its run gives before it starts anything, nullopt when the run would start.
// The clearing asks it before anyone is asked about the call, so a call that will be refused is
// never put to the user; the tool's own run makes the same check through the same function.
using RefuseFn = std::optional<std::string> (*)(const util::Json& args);

inline constexpr int kDefaultResultCap = 32000;
inline constexpr int kNoResultCap = 0;

struct ToolSpec {
  std::string_view name;       // the registry and schema name
  bool engineHandled = false;  // no registry tool: the engine answers the calls itself
  std::string_view description = {};  // the tool's own (listing and tool search)
  Traits traits = {};
  std::vector<NameForm> forms = {};
  CallRow call = {};
  std::optional<Classification> classification = {};
  std::vector<PathParam> paths = {};
  bool planSafe = false;       // plan and ask phases carry out calls of this name
  SchemaOffer offer = SchemaOffer::Plain;
  bool limited = true;         // the registry's output limiter shortens its results
  AgeForm age = AgeForm::Whole;
  Signature signature = Signature::Params;
  Report report = Report::None;
  int resultCap = kDefaultResultCap;   // kNoResultCap: never cut
  DomainSource domain = DomainSource::None;
  std::vector<std::string_view> domainKeys = {};
  // The approval: every argument of the mapped call is shown (its target, its places, its facts,
  // or as key=value) unless it is declared here.
  std::vector<QuietParam> quiet = {};
  ApprovalFactsFn facts = nullptr;
  CompleteFn complete = nullptr;
  GitFoldersFn gitFolders = nullptr;
  RefuseFn refuse = nullptr;
};

// Makes the tool of a ToolSpec; null when this build has none.
using ToolFactory = std::unique_ptr<Tool> (*)();

// What a family's registerTools fills.
class ToolSink {
 public:
  virtual ~ToolSink() = default;
  // A ToolSpec with the tool that answers its calls. Without a factory a registry tool gets a
  // stand-in that answers every call with "<name> is not available in this build"; an
  // engine-handled name gets no registry entry.
  virtual void add(ToolSpec spec, ToolFactory make) = 0;
  void add(ToolSpec spec) { add(std::move(spec), nullptr); }
  template <class T>
  void add(ToolSpec spec) {
    add(std::move(spec), [] { return std::unique_ptr<Tool>(std::make_unique<T>()); });
  }
};

// The arguments and activity of one dispatched call (the mapped form of a call row).
struct MappedCall {
  std::string tool;                        // the registry name
  util::Json args = util::Json::object();  // the row's target keys, then its options as sent
  std::string eventType;
  std::string eventMessage;
  std::string eventDetail;
};

// How batching runs a call when the registry cannot say.
enum class Concurrency : uint8_t { Alone, Parallel, ByCommand };

// The ToolSpec records in registration order, and every lookup the system makes by a tool's name.
class SpecTable final : public ToolSink {
 public:
  struct Entry {
    ToolSpec spec;
    ToolFactory make = nullptr;
  };
  // The form a name is, with its ToolSpec; ToolSpec null for a name no ToolSpec knows.
  struct Form {
    const ToolSpec* spec = nullptr;
    Uses uses = 0;
    bool has(Uses u) const { return spec != nullptr && (uses & u) == u; }
  };

  using ToolSink::add;
  // A ToolSpec whose name or one of whose forms another ToolSpec holds already is not added, nor
  // one whose call row declares an option that is a key of its mapped arguments, a declared path,
  // a registry key ("_..."), or a key that names a place, a command, a folder or an environment
  // (placeKeys()); the first such conflict is kept in error().
  void add(ToolSpec spec, ToolFactory make) override;
  const std::optional<util::Error>& error() const { return error_; }

  const std::deque<Entry>& entries() const { return entries_; }
  // The ToolSpec of a tool's own name, or null.
  const ToolSpec* byName(std::string_view name) const;
  // Any name form.
  Form form(std::string_view name) const;
  // Every name form of every ToolSpec, in registration order.
  std::vector<std::string_view> forms() const;

  // The dispatcher row of a call name, or null (the name passes through or is unknown).
  const CallRow* callRow(std::string_view name) const;
  // The registry name a call of name is mapped onto: its row's tool (the record's own name when
  // the row names none); name itself when it has no row.
  std::string_view callTool(std::string_view name) const;
  // The row's arguments and activity for a call of a mapped name (nullopt for a name without
  // a row); a Required argument missing gives its error. Steps other than Registry and Read
  // read what they need themselves: their map holds the row's arguments all the same.
  std::optional<util::Result<MappedCall>> mapCall(std::string_view name, const util::Json& params) const;
  // The firewall's classification of a call name, or null (execute, empty target).
  const Classification* classification(std::string_view name) const;
  // Batching's answer for a name the registry does not hold.
  Concurrency fallbackConcurrency(std::string_view name) const;
  // Whether a call of the name is a shell call for batching and the run summary.
  bool isShellCall(std::string_view name) const;
  // Whether the plan and ask phases carry out a call of the name.
  bool isPlanSafe(std::string_view name) const;
  AgeForm ageForm(std::string_view name) const;
  Signature signature(std::string_view name) const;
  Report report(std::string_view name) const;
  // The byte count above which a successful result is cut; kNoResultCap for none.
  int resultCap(std::string_view name) const;
  // Where a failed call's host comes from, with the keys to read.
  DomainSource domainSource(std::string_view name, const std::vector<std::string_view>** keys = nullptr) const;
  // Never deferred.
  bool isCoreTool(std::string_view name) const;
  // A schema the engine may hold back until the tool is discovered.
  bool isDeferredTool(std::string_view name) const;

 private:
  std::deque<Entry> entries_;
  std::unordered_map<std::string_view, const ToolSpec*> byName_;
  std::unordered_map<std::string_view, Form> forms_;
  std::optional<util::Error> error_;
};

// The keys that name a place, a command, a working folder or an environment whatever tool reads
// them: such a key reaches a tool only as a mapped argument (and a declared path), never as an
// option passed on as sent.
const std::vector<std::string_view>& placeKeys();

// The built-in table: every family of this build, in registration order. Built on first use.
const SpecTable& toolSpecs();
// The built-in ToolSpec of a tool name; a name without one is a fault of the build (reported on
// standard error, then abort), so tools look up only their own names.
const ToolSpec& builtinSpec(std::string_view name);

}  // namespace solvaren::tools
