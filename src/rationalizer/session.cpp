/*
 * Keeps the state of one conversation: its messages, phase, plan, checklist, read progress and
 * offered tools. Every method except stripSystemNudges takes mu itself, so each call is one atomic
 * step, but two calls in a row are not. Longer work on the history therefore takes a snapshot,
 * runs unlocked and comes back through replaceIfUnchanged. beginMessage opens a request and
 * settles what the previous one left, and startRun clears the results of the last run. Callbacks
 * passed in run with mu held, so they should work from their arguments and not call back into the
 * session.
 */
#include "rationalizer/session.h"

#include <algorithm>

#include "rationalizer/context/context_pressure.h"
#include "rationalizer/plans.h"
#include "util/log.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

using types::Message;

namespace {

// Whether two histories still hold the same messages (cheap checks first).
bool sameHistory(const std::vector<Message>& a, const std::vector<Message>& b) {
  // Tool uses and results are compared by count only; the text comparison comes last because it
  // costs the most.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const Message &x = a[i], &y = b[i];
    if (x.Kind != y.Kind || x.Aged != y.Aged || x.TurnID != y.TurnID || x.Timestamp != y.Timestamp ||
        x.ToolUses.size() != y.ToolUses.size() || x.ToolResults.size() != y.ToolResults.size() || x.Role != y.Role ||
        x.Content != y.Content)
      return false;
  }
  return true;
}

bool isSystemMessage(const std::vector<Message>& ms) { return !ms.empty() && ms[0].Role == "system"; }

}  // namespace

// ---- The conversation ----

std::vector<Message> Session::snapshot() const {
  std::lock_guard lk(mu);
  return messages;
}

// Never waits for the lock. An empty optional means the session was busy, which is different from
// an empty history.
std::optional<std::vector<Message>> Session::trySnapshot() const {
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return messages;
}

bool Session::empty() const {
  std::lock_guard lk(mu);
  return messages.empty();
}

int64_t Session::tokens() const {
  std::lock_guard lk(mu);
  return messages.empty() ? 0 : calculateMessagesTokens(messages);
}

std::string Session::snapshotJson() const {
  std::lock_guard lk(mu);
  return util::dumpJson(types::toJson(messages));
}

void Session::append(Message m) {
  std::lock_guard lk(mu);
  messages.push_back(std::move(m));
}

void Session::clearConversation() {
  std::lock_guard lk(mu);
  messages.clear();
}

// Goes further than clearConversation by resetting the tool depth and the touched files too.
// Phase, plan, checklist and read progress stay as they are.
void Session::clear() {
  std::lock_guard lk(mu);
  messages.clear();
  toolDepth_ = 0;
  distinctFilesTouched.clear();
}

// Before is the snapshot that after was computed from. If a message was added or changed
// meanwhile, the result is dropped and false returned, so the newer history is not overwritten.
bool Session::replaceIfUnchanged(const std::vector<Message>& before, std::vector<Message> after) {
  std::lock_guard lk(mu);
  if (!sameHistory(messages, before)) return false;
  messages = std::move(after);
  return true;
}

std::string Session::systemText(const SystemPromptBuilder& build) const {
  std::lock_guard lk(mu);
  return build(phase_, messages);
}

// Replaces the whole first message and gives it a new timestamp. The builder still sees the old
// system message in the history, so the text must be built before the slot is overwritten. A
// history that does not start with a system message is left alone.
void Session::rebuildSystemMessage(const SystemPromptBuilder& build) {
  std::lock_guard lk(mu);
  if (!isSystemMessage(messages)) return;
  Message m;
  m.Role = "system";
  m.Content = build(phase_, messages);
  m.Timestamp = clock.now();
  messages[0] = std::move(m);
}

// Keeps the timestamp and other fields of the message, so rebuilding to identical text leaves the
// history equal for replaceIfUnchanged.
void Session::rewriteSystemContent(const SystemPromptBuilder& build) {
  std::lock_guard lk(mu);
  if (!isSystemMessage(messages)) return;
  messages[0].Content = build(phase_, messages);
}

// With an empty history and no builder it returns false and changes nothing; the request is not
// stored, and the caller has to come back with a builder. Otherwise the system message is
// guaranteed to stand before the user's text.
bool Session::beginMessage(const std::string& userText, const SystemPromptBuilder* system) {
  std::lock_guard lk(mu);
  if (messages.empty()) {
    if (!system) return false;
    Message sys;
    sys.Role = "system";
    sys.Content = (*system)(phase_, messages);
    sys.Timestamp = clock.now();
    messages.push_back(std::move(sys));
  }

  // Notes a previous run left at the end must not precede the new request.
  while (!messages.empty() && messages.back().Role == "user" && messages.back().Kind == types::KindSystemInjection) {
    util::logf("[StreamWithTools] removed orphaned system injection: {}", util::firstRunes(messages.back().Content, 60));
    messages.pop_back();
  }

  Message user;
  user.Role = "user";
  user.Content = userText;
  user.Timestamp = clock.now();
  messages.push_back(std::move(user));

  // The empty test is needed because all_of is true for an empty list. With items 1 to 3
  // completed, the list is dropped and the next item is "1" again; with item 3 still pending,
  // everything stays and the next item is "4". The plan context is released first because that
  // call needs the checklist before it is cleared.
  if (!checklist_.empty() &&
      std::all_of(checklist_.begin(), checklist_.end(), [](const auto& kv) { return kv.second.Status == "completed"; })) {
    rationalizer::releasePlanContext(messages, checklist_);
    checklist_.clear();
    checklistActive = false;
    taskNextID = 0;
  }
  // Only this copy of the plan ends with the new request; planSnapshot stays available to
  // lastPlan().
  lastPlanText_.clear();
  return true;
}

// ---- One run ----

types::Phase Session::startRun() {
  // The phase is returned under the same lock as the reset, so the run starts from a matching
  // pair.
  std::lock_guard lk(mu);
  reasoningShown = false;
  lastStopReason.clear();
  lastSummary.clear();
  return phase_;
}

void Session::setStopReason(const std::string& reason) {
  std::lock_guard lk(mu);
  lastStopReason = reason;
}

std::string Session::stopReason() const {
  std::lock_guard lk(mu);
  return lastStopReason;
}

void Session::setSummary(const std::string& summary) {
  std::lock_guard lk(mu);
  lastSummary = summary;
}

std::string Session::summary() const {
  std::lock_guard lk(mu);
  return lastSummary;
}

void Session::setPendingSkill(const util::Json& skill) {
  std::lock_guard lk(mu);
  pendingSkill = skill;
}

// Hands the skill over at most once: the exchange leaves the slot empty, so a second call gets
// nullopt. Setting another skill before it is taken replaces the first.
std::optional<util::Json> Session::takePendingSkill() {
  std::lock_guard lk(mu);
  return std::exchange(pendingSkill, std::nullopt);
}

int64_t Session::toolDepth() const {
  std::lock_guard lk(mu);
  return toolDepth_;
}

void Session::setToolDepth(int64_t depth) {
  std::lock_guard lk(mu);
  toolDepth_ = depth;
}

// ---- Phase ----

types::Phase Session::phase() const {
  std::lock_guard lk(mu);
  return phase_;
}

// Takes no lock, so the caller must already hold mu, as setPhase does. The role test protects the
// real system message, whose role is "system".
void Session::stripSystemNudges() {
  std::erase_if(messages, [](const Message& m) { return m.Role == "user" && m.Content.starts_with("[SYSTEM]"); });
}

// True tells the caller that planning begins without a snapshot marked as made. It stays true for
// each switch to Plan until markSnapshotEnsured is called.
bool Session::setPhase(types::Phase p) {
  std::lock_guard lk(mu);
  phase_ = p;
  if (p == types::Phase::Execute) stripSystemNudges();
  return p == types::Phase::Plan && !snapshotEnsured_;
}

bool Session::snapshotEnsured() const {
  std::lock_guard lk(mu);
  return snapshotEnsured_;
}

void Session::markSnapshotEnsured() {
  std::lock_guard lk(mu);
  snapshotEnsured_ = true;
}

// ---- Plans ----

void Session::keepPlan(const std::string& text) {
  std::lock_guard lk(mu);
  lastPlanText_ = text;
  planSnapshot = text;
  lastStopReason = kStopPlanReviewReady;
}

void Session::setPlanPath(const std::string& path) {
  std::lock_guard lk(mu);
  lastPlanPath_ = path;
}

std::string Session::lastPlanText() const {
  std::lock_guard lk(mu);
  return lastPlanText_;
}

std::string Session::lastPlanPath() const {
  std::lock_guard lk(mu);
  return lastPlanPath_;
}

std::pair<int64_t, std::string> Session::lastPlan() const {
  std::lock_guard lk(mu);
  return findLastPlan(messages, planSnapshot);
}

// The index must belong to the history as it stands now, since setPhase and beginMessage can erase
// messages and shift the later ones. Negative or too large values change nothing and return false.
bool Session::replacePlanMessage(int64_t index, const std::string& plan) {
  std::lock_guard lk(mu);
  if (index < 0 || static_cast<size_t>(index) >= messages.size()) return false;
  messages[static_cast<size_t>(index)].Content = plan;
  return true;
}

void Session::releasePlanContext() {
  std::lock_guard lk(mu);
  // The qualifier is required: inside the class the plain name finds this member, which hides the
  // free function.
  rationalizer::releasePlanContext(messages, checklist_);
}

// ---- What tool calls record ----

void Session::touchFile(const std::string& path) {
  std::lock_guard lk(mu);
  distinctFilesTouched.insert(path);
}

std::set<std::string> Session::filesTouched() const {
  std::lock_guard lk(mu);
  return distinctFilesTouched;
}

size_t Session::filesTouchedCount() const {
  std::lock_guard lk(mu);
  return distinctFilesTouched.size();
}

// The set is ordered by path, so touching c, a and b with n = 2 yields a and b.
std::vector<std::string> Session::recentFiles(size_t n) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu);
  for (const auto& f : distinctFilesTouched) {
    if (out.size() >= n) break;
    out.push_back(f);
  }
  return out;
}

void Session::discoverTools(const std::vector<std::string>& names) {
  std::lock_guard lk(mu);
  for (const auto& n : names) discoveredTools_.insert(n);
}

std::set<std::string> Session::discoveredTools() const {
  std::lock_guard lk(mu);
  return discoveredTools_;
}

// Remembers one list, valid while plan mode, deferral and the discovered names are all unchanged.
// With deferral on, a newly discovered tool causes a rebuild; with it off, the discovered set
// counts as empty and the stored list is reused.
llm::ToolSet Session::offeredTools(bool planMode, bool deferral,
                                   const std::function<llm::ToolSet(const std::set<std::string>&)>& build) {
  std::lock_guard lk(mu);
  // Without deferral the tools discovered change nothing in the list.
  std::set<std::string> discovered = deferral ? discoveredTools_ : std::set<std::string>{};
  if (offer_ && offer_->planMode == planMode && offer_->deferral == deferral && offer_->discovered == discovered)
    return offer_->tools;
  llm::ToolSet tools = build(discovered);
  // The discovered names are moved only now, after build has read them, and the list is copied so
  // that cache and caller each own one.
  offer_ = Offer{planMode, deferral, std::move(discovered), tools};
  return tools;
}

// A path not seen before starts at zero, so its first miss returns 1.
int64_t Session::countNotFound(const std::string& path) {
  std::lock_guard lk(mu);
  return ++notFoundPaths[path];
}

int64_t Session::notFoundCount(const std::string& path) const {
  std::lock_guard lk(mu);
  auto it = notFoundPaths.find(path);
  return it == notFoundPaths.end() ? 0 : it->second;
}

// Finds out whether the file's text is already in the conversation and where an unfinished read
// should go on. With 200 of 500 lines shown, shows is not asked and resume carries the stored
// progress. The pending test compares canonical paths, so another spelling of the file also
// counts, while resume needs the exact path that was recorded.
Session::ReadLookup Session::lookupRead(const std::string& path,
                                        const std::function<bool(const std::vector<Message>&)>& shows) const {
  ReadLookup out;
  const std::string c = canonPath(path);
  std::lock_guard lk(mu);
  // While part of the file is still unread, the stored text is not the whole file: read on.
  bool pending = false;
  for (const auto& [p, info] : lastReads)
    if (info.ShownEnd < info.TotalLines && canonPath(p) == c) pending = true;
  if (!pending) out.inContext = shows(messages);
  if (auto it = lastReads.find(path); it != lastReads.end() && it->second.ShownEnd < it->second.TotalLines)
    out.resume = it->second;
  return out;
}

// Passing no progress forgets the path, after which lookupRead no longer treats it as partly read.
void Session::recordRead(const std::string& path, std::optional<lastReadInfo> progress) {
  std::lock_guard lk(mu);
  if (progress) lastReads[path] = *progress;
  else lastReads.erase(path);
}

std::optional<lastReadInfo> Session::readProgress(const std::string& path) const {
  std::lock_guard lk(mu);
  auto it = lastReads.find(path);
  if (it == lastReads.end()) return std::nullopt;
  return it->second;
}

size_t Session::readsInProgress() const {
  std::lock_guard lk(mu);
  return lastReads.size();
}

// ---- The checklist ----

std::string Session::addChecklistItem(const std::string& subject) {
  std::lock_guard lk(mu);
  std::string id = std::to_string(++taskNextID);
  checklist_[id] = agent::ChecklistItem{id, subject, "pending"};
  checklistActive = true;
  return id;
}

// All ids are drawn under one lock, so they are consecutive: after item 2, three steps get "3",
// "4" and "5". An empty list of steps does not activate the checklist.
std::vector<std::string> Session::seedChecklist(const std::vector<std::string>& steps) {
  std::vector<std::string> ids;
  std::lock_guard lk(mu);
  for (const auto& step : steps) {
    std::string id = std::to_string(++taskNextID);
    checklist_[id] = agent::ChecklistItem{id, step, "pending"};
    ids.push_back(std::move(id));
  }
  if (!steps.empty()) checklistActive = true;
  return ids;
}

// An unknown id is ignored. The exact word "completed" is what beginMessage looks for when it
// retires a finished list.
void Session::updateChecklistItem(const std::string& id, const std::string& status) {
  std::lock_guard lk(mu);
  if (auto it = checklist_.find(id); it != checklist_.end()) it->second.Status = status;
}

void Session::removeChecklistItem(const std::string& id) {
  std::lock_guard lk(mu);
  checklist_.erase(id);
}

// Leaves taskNextID alone, so ids already handed out are not used again for new items; only
// beginMessage restarts the numbering.
void Session::clearChecklist() {
  std::lock_guard lk(mu);
  checklist_.clear();
  checklistActive = false;
}

// Keys are text, so the map places "10" before "2"; to show items in creation order, sort by the
// numeric value.
std::map<std::string, agent::ChecklistItem> Session::checklist() const {
  std::lock_guard lk(mu);
  return checklist_;
}

int64_t Session::lastChecklistNumber() const {
  std::lock_guard lk(mu);
  return taskNextID;
}

}  // namespace solvaren::rationalizer
