/*
 * Works on the two halves of a subagent record. The definition half is filled by ApplyDefaults,
 * checked by Validate and carried into a new record by copyDefinition, all on public fields
 * without a lock. The run half goes through accessors that take `mu` themselves and return copies,
 * so two reads in a row may show different moments. Cancel, Pause and Resume only signal through
 * channels and leave the status to SetStatus; before InitChannels they do nothing.
 */
#include "subagents/subagent.h"

#include <algorithm>
#include <mutex>

namespace solvaren::subagents {

namespace {

constexpr int64_t kDefaultMaxTokens = 4000;
constexpr int64_t kDefaultTimeoutSeconds = 600;
constexpr int64_t kDefaultMaxDepth = 2;
constexpr int64_t kDefaultReportInterval = 30;
constexpr int64_t kMaxDepthLimit = 5;

bool isMode(const std::string& m) { return m == "routine" || m == "module" || m == "platform"; }
bool isTier(const std::string& t) { return t == kTierEconomy || t == kTierStandard || t == kTierPremium; }

}  // namespace

util::WallTime now() { return util::Clock::real()->now(); }

bool isFinalStatus(const SubagentStatus& s) {
  return s == kStatusCompleted || s == kStatusError || s == kStatusCancelled;
}

void Subagent::ApplyDefaults() {
  if (Mode.empty()) Mode = "routine";
  if (Model.empty()) Model = "inherit";
  if (ModelTier.empty()) ModelTier = kTierStandard;
  if (MaxTokens == 0) MaxTokens = kDefaultMaxTokens;
  if (Timeout == 0) Timeout = kDefaultTimeoutSeconds;
  if (MaxDepth == 0) MaxDepth = kDefaultMaxDepth;
  // A communication record that is present is kept whole: a report interval of 0 inside it is not
  // replaced by 30.
  if (!Communication)
    Communication = std::make_shared<const SubagentCommunication>(
        SubagentCommunication{true, kDefaultReportInterval, true});
  // The fallback applies only when all six flags are off. A definition with just web_search set
  // keeps exactly that and does not gain read_files.
  const auto& c = Capabilities;
  if (!c.ReadFiles && !c.WriteFiles && !c.ExecuteCommands && !c.WebSearch && !c.SpawnSubagents &&
      !c.ExecuteSkills) {
    Capabilities.ReadFiles = true;
    Capabilities.ExecuteSkills = true;
  }
}

// Collects every problem instead of stopping at the first. An empty mode or tier passes, so a
// definition can be checked before ApplyDefaults has filled it.
std::vector<std::string> Subagent::Validate() const {
  std::vector<std::string> problems;
  if (Type.empty() && Name.empty()) problems.push_back("name ou type é obrigatório");
  if (!Mode.empty() && !isMode(Mode)) problems.push_back("mode inválido: " + Mode);
  if (!ModelTier.empty() && !isTier(ModelTier)) problems.push_back("model_tier inválido: " + ModelTier);
  // The message spells out the bound, so it has to change together with kMaxDepthLimit.
  if (MaxDepth < 0 || MaxDepth > kMaxDepthLimit) problems.push_back("max_depth deve ser entre 0 e 5");
  return problems;
}

// With MaxDepth 2, subagents at depth 0 and 1 may spawn and one at depth 2 may not.
bool Subagent::CanSpawnChild() const { return Capabilities.SpawnSubagents && Depth < MaxDepth; }

void Subagent::SetStatus(const SubagentStatus& status) {
  // Status and end time change under one lock, so a reader that has seen a final status then finds
  // EndedAt set.
  std::unique_lock lk(mu);
  status_ = status;
  if (isFinalStatus(status)) endedAt_ = now();
}

SubagentStatus Subagent::GetStatus() const {
  std::shared_lock lk(mu);
  return status_;
}

void Subagent::SetProgress(int64_t percent) {
  std::unique_lock lk(mu);
  progress_ = std::clamp<int64_t>(percent, 0, 100);
}

int64_t Subagent::GetProgress() const {
  std::shared_lock lk(mu);
  return progress_;
}

void Subagent::AddAction(const std::string& description, const std::string& status) {
  std::unique_lock lk(mu);
  actions_.push_back(SubagentAction{now(), description, status});
}

std::vector<SubagentAction> Subagent::GetActions() const {
  std::shared_lock lk(mu);
  return actions_;
}

void Subagent::AddFileChanged(const std::string& path) {
  std::unique_lock lk(mu);
  filesChanged_.push_back(path);
}

std::vector<std::string> Subagent::FilesChanged() const {
  std::shared_lock lk(mu);
  return filesChanged_;
}

void Subagent::SetOutput(std::string output) {
  std::unique_lock lk(mu);
  output_ = std::move(output);
}

std::string Subagent::Output() const {
  std::shared_lock lk(mu);
  return output_;
}

void Subagent::SetError(std::string error) {
  std::unique_lock lk(mu);
  error_ = std::move(error);
}

std::string Subagent::Error() const {
  std::shared_lock lk(mu);
  return error_;
}

void Subagent::AddTokens(int64_t tokens) {
  std::unique_lock lk(mu);
  tokensUsed_ += tokens;
}

int64_t Subagent::TokensUsed() const {
  std::shared_lock lk(mu);
  return tokensUsed_;
}

void Subagent::SetStartedAt(util::WallTime t) {
  std::unique_lock lk(mu);
  startedAt_ = t;
}

util::WallTime Subagent::StartedAt() const {
  std::shared_lock lk(mu);
  return startedAt_;
}

util::WallTime Subagent::EndedAt() const {
  std::shared_lock lk(mu);
  return endedAt_;
}

util::Duration Subagent::Duration() const {
  // Reads the fields directly: calling StartedAt() or EndedAt() here would lock `mu` a second time
  // on the same thread, which std::shared_mutex does not allow.
  std::shared_lock lk(mu);
  if (startedAt_ == util::WallTime{}) return util::Duration{0};
  const util::WallTime end = endedAt_ != util::WallTime{} ? endedAt_ : now();
  return std::chrono::duration_cast<util::Duration>(end - startedAt_);
}

// Replaces the channels, so a loop that fetched the earlier ones would miss later signals; call it
// before handing them out. The cancel channel has no buffer because it is only ever closed, while
// the buffer of one lets a pause or resume request wait until the loop looks.
void Subagent::InitChannels() {
  std::unique_lock lk(mu);
  cancel_ = util::Channel<bool>::make(0);
  pause_ = util::Channel<bool>::make(1);
  resume_ = util::Channel<bool>::make(1);
}

void Subagent::Cancel() {
  // The pointer is copied under the lock and the channel closed after its release, which keeps to
  // the rule that no other lock is taken under `mu`.
  util::ChannelPtr<bool> c = CancelChan();
  if (c) c->close();  // closing twice is harmless: only the first close counts
}

void Subagent::Pause() {
  if (auto c = PauseChan()) c->trySend(true);
}

void Subagent::Resume() {
  if (auto c = ResumeChan()) c->trySend(true);
}

util::ChannelPtr<bool> Subagent::CancelChan() const {
  std::shared_lock lk(mu);
  return cancel_;
}

util::ChannelPtr<bool> Subagent::PauseChan() const {
  std::shared_lock lk(mu);
  return pause_;
}

util::ChannelPtr<bool> Subagent::ResumeChan() const {
  std::shared_lock lk(mu);
  return resume_;
}

// Field by field, since the class forbids copying. A definition field added to the class must be
// added here too, or instances silently lose it. Task, Depth, ParentID and DependsOn are left at
// their defaults for the caller to set.
SubagentPtr copyDefinition(const Subagent& def) {
  auto s = std::make_shared<Subagent>();
  s->ID = def.ID;
  s->Type = def.Type;
  s->Name = def.Name;
  s->Description = def.Description;
  s->Version = def.Version;
  s->Mode = def.Mode;
  s->Model = def.Model;
  s->ModelTier = def.ModelTier;
  s->MaxTokens = def.MaxTokens;
  s->Timeout = def.Timeout;
  s->MaxDepth = def.MaxDepth;
  s->Capabilities = def.Capabilities;
  s->Tools = def.Tools;
  s->Context = def.Context;
  s->Communication = def.Communication;
  s->Competition = def.Competition;
  s->IsBuiltIn = def.IsBuiltIn;
  s->IsPersonal = def.IsPersonal;
  s->SourceDir = def.SourceDir;
  return s;
}

std::shared_ptr<EventReporter> orNullReporter(std::shared_ptr<EventReporter> reporter) {
  if (reporter) return reporter;
  return std::make_shared<NullEventReporter>();
}

}  // namespace solvaren::subagents
