/*
 * Keeps one record per tool and answers questions about a tool name from it. add checks a record,
 * then files it under its own name and under each of its name forms. Most readers look up the
 * form, test whether it carries the use they ask about, and otherwise return a default.
 * isPlanSafe, isCoreTool and isDeferredTool go by the record's own name instead, so an alias does
 * not match there. The first refused record sets error_, and later adds then do nothing.
 */
#include "tools/tool_spec.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace solvaren::tools {

namespace {

using Keys = std::vector<std::string_view>;

// The first key holding a non-empty text; "" when none does.
std::string firstText(const util::Json& params, const Keys& keys) {
  if (!params.is_object()) return {};
  for (auto k : keys) {
    auto it = params.find(k);
    // Empty texts and other kinds are passed over: for keys path, file the call
    // {"path":"","file":"a"} gives "a".
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

// The value of the first key present, null included; nullptr when none is.
const util::Json* firstPresent(const util::Json& params, const Keys& keys) {
  if (!params.is_object()) return nullptr;
  for (auto k : keys) {
    auto it = params.find(k);
    // Presence alone decides, unlike in firstText: for keys a, b the call {"a":null,"b":1} gives
    // the null and b is not looked at.
    if (it != params.end()) return &*it;
  }
  return nullptr;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars does not accept a leading '+', so the sign is set aside and applied at the end:
  // "-12" is read as 12 and returned as -12.
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  int64_t v = 0;
  auto digits = s.substr(start);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // ec catches text without digits and values out of range; the pointer test catches leftovers, as
  // in "12px".
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

// The count rule: the first key holding a number or a non-empty text decides.
std::optional<util::Json> countValue(const util::Json& params, const Keys& keys) {
  if (!params.is_object()) return std::nullopt;
  for (auto k : keys) {
    auto it = params.find(k);
    if (it == params.end()) continue;
    // Numbers pass unchanged, fractions included; a null, a boolean or an empty text moves on to
    // the next key.
    if (it->is_number()) return *it;
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      if (auto v = parseDecimal(it->get_ref<const std::string&>())) return util::Json(*v);
      // A text that is no integer ends the search: for keys limit, count the call
      // {"limit":"abc","count":5} gives nothing, while {"limit":"20"} gives the number 20.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Why a call row may not pass on `key` as sent; "" when it may. tool: the record of the registry
// tool the row calls when that is another record (Find's row calls Glob), or null.
std::string optionFault(const ToolSpec& spec, const ToolSpec* tool, std::string_view key) {
  auto listed = [key](const auto& keys) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  if (key.empty() || key.starts_with("_")) return "is the registry's own or empty";
  if (listed(placeKeys())) return "names a place, a command or an environment";
  // mapCall copies options over the finished arguments, so an option sharing a target would
  // replace the mapped value. The called tool's record is checked as well, because the option ends
  // up among that tool's arguments.
  for (const ToolSpec* s : {&spec, tool}) {
    if (s == nullptr) continue;
    for (const auto& p : s->call.params)
      if (p.target == key || listed(p.keys)) return "is a key of its mapped arguments";
    for (const auto& p : s->paths)
      if (p.key == key) return "is one of its paths";
    if (s->classification && (listed(s->classification->targetKeys) || listed(s->classification->thenKeys)))
      return "is what the firewall judges it by";
  }
  return {};
}

}  // namespace

// Matched exactly, letter case included. Adding a key here makes add refuse any record that lists
// it as an option.
const std::vector<std::string_view>& placeKeys() {
  static const std::vector<std::string_view> keys = {
      "path",    "file",        "file_path", "files",  "folder",  "dir",         "directory", "directory_path",
      "notebook", "src",        "source",    "from",   "dst",     "destination", "to",        "dest",
      "target",  "output",      "cwd",       "workdir", "working_dir", "command",  "cmd",       "script",
      "program", "args",        "env",       "url",    "link",    "href"};
  return keys;
}

void SpecTable::add(ToolSpec spec, ToolFactory make) {
  if (error_) return;
  std::vector<NameForm> forms = spec.forms;
  bool ownListed = false;
  for (const auto& f : forms) ownListed = ownListed || f.name == spec.name;
  // The own name is then reserved and listed like the others, but with no uses, so lookups that
  // test a use give their defaults for it.
  if (!ownListed) forms.push_back({spec.name, 0});
  if (spec.name.empty()) {
    error_ = util::Error("a tool spec without a name");
    return;
  }
  // Null when the called tool has not been added yet; its record must come first for its keys to
  // count in the option checks.
  const ToolSpec* tool = spec.call.tool.empty() ? nullptr : byName(spec.call.tool);
  for (size_t i = 0; i < spec.call.options.size(); ++i) {
    const std::string_view key = spec.call.options[i];
    std::string fault = optionFault(spec, tool, key);
    for (size_t j = 0; j < i && fault.empty(); ++j)
      if (spec.call.options[j] == key) fault = "is listed twice";
    if (!fault.empty()) {
      error_ = util::Error(fmt::format("option \"{}\" of {} {}", key, spec.name, fault));
      return;
    }
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string_view n = forms[i].name;
    bool twice = false;
    for (size_t j = 0; j < i; ++j) twice = twice || forms[j].name == n;
    if (auto it = forms_.find(n); it != forms_.end() || twice) {
      // For a name repeated within the record, the iterator may be the end of the map, so twice is
      // tested before it is read.
      const std::string_view holder = twice ? spec.name : it->second.spec->name;
      error_ = util::Error(fmt::format("tool name \"{}\" of {} is already a name of {}", n, spec.name, holder));
      return;
    }
  }
  // All checks are done before this first write, so a refused record leaves the entries and both
  // indexes as they were.
  spec.forms = std::move(forms);
  entries_.push_back(Entry{std::move(spec), make});
  // Both indexes keep pointers to the stored record, so entries_ must not move its elements when
  // it grows. Names are read through s because spec has been moved from.
  const ToolSpec* s = &entries_.back().spec;
  byName_[s->name] = s;
  for (const auto& f : s->forms) forms_[f.name] = Form{s, f.uses};
}

const ToolSpec* SpecTable::byName(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

// An unknown name gets a default Form, so readers test has() before they follow spec.
SpecTable::Form SpecTable::form(std::string_view name) const {
  auto it = forms_.find(name);
  return it == forms_.end() ? Form{} : it->second;
}

std::vector<std::string_view> SpecTable::forms() const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    for (const auto& f : e.spec.forms) out.push_back(f.name);
  return out;
}

const CallRow* SpecTable::callRow(std::string_view name) const {
  Form f = form(name);
  if (!f.has(use::kCall) || f.spec->call.step == CallStep::None) return nullptr;
  return &f.spec->call;
}

std::string_view SpecTable::callTool(std::string_view name) const {
  Form f = form(name);
  if (!f.has(use::kCall) || f.spec->call.step == CallStep::None) return name;
  return f.spec->call.tool.empty() ? std::string_view(f.spec->name) : std::string_view(f.spec->call.tool);
}

// There are three outcomes: nullopt when the name has no mapped call, a failure with the row's own
// text when a required argument is missing, or the mapped call.
std::optional<util::Result<MappedCall>> SpecTable::mapCall(std::string_view name, const util::Json& params) const {
  Form f = form(name);
  if (!f.has(use::kCall) || f.spec->call.step == CallStep::None) return std::nullopt;
  const CallRow& row = f.spec->call;
  MappedCall m;
  m.tool = std::string(callTool(name));
  m.eventType = std::string(row.activity.type);
  m.eventMessage = std::string(row.activity.message);
  // Required arguments are checked first: a call that stops does so before anything else.
  for (const auto& p : row.params) {
    if (p.rule == ParamRule::Required && firstText(params, p.keys).empty())
      return util::Result<MappedCall>(util::fail(std::string(p.missing)));
  }
  for (const auto& p : row.params) {
    const std::string target(p.target);
    switch (p.rule) {
      // The target is written even when the text is empty, so the tool finds the key in any case;
      // NonEmpty leaves it out instead.
      case ParamRule::Text:
      case ParamRule::Required: {
        std::string v = firstText(params, p.keys);
        if (v.empty() && !p.fallback.empty()) v = std::string(p.fallback);
        m.args[target] = std::move(v);
        break;
      }
      case ParamRule::NonEmpty: {
        std::string v = firstText(params, p.keys);
        if (!v.empty()) m.args[target] = std::move(v);
        break;
      }
      // The next three rules differ on null and absence. Raw leaves both out, Copy passes a sent
      // null on but leaves an absent key out, and CopyOrNull writes null for both.
      case ParamRule::Raw:
        if (const util::Json* v = firstPresent(params, p.keys); v != nullptr && !v->is_null()) m.args[target] = *v;
        break;
      case ParamRule::Copy:
        if (const util::Json* v = firstPresent(params, p.keys)) m.args[target] = *v;
        break;
      case ParamRule::CopyOrNull: {
        const util::Json* v = firstPresent(params, p.keys);
        m.args[target] = v != nullptr ? *v : util::Json(nullptr);
        break;
      }
      case ParamRule::Count:
        if (auto v = countValue(params, p.keys)) m.args[target] = std::move(*v);
        break;
    }
  }
  // The tool's own options, as sent; none of them is a key of the arguments above.
  if (params.is_object()) {
    // Options are read under their exact name, without aliases, and a null is left out.
    for (auto key : row.options) {
      auto it = params.find(key);
      if (it != params.end() && !it->is_null()) m.args[std::string(key)] = *it;
    }
  }
  // Read from the mapped arguments, not from params, so aliases and fallbacks are already settled.
  // It comes after the options, so a detail may name one of them; a value that is not a text
  // leaves eventDetail unset.
  if (!row.activity.detail.empty()) {
    auto it = m.args.find(row.activity.detail);
    if (it != m.args.end() && it->is_string()) m.eventDetail = it->get<std::string>();
  }
  return util::Result<MappedCall>(std::move(m));
}

const Classification* SpecTable::classification(std::string_view name) const {
  Form f = form(name);
  if (!f.has(use::kClassify) || !f.spec->classification) return nullptr;
  return &*f.spec->classification;
}

Concurrency SpecTable::fallbackConcurrency(std::string_view name) const {
  Form f = form(name);
  // The shell use is tested first, so a name carrying both uses is judged by its command. A name
  // with neither, or an unknown one, runs alone.
  if (f.has(use::kShell)) return Concurrency::ByCommand;
  if (f.has(use::kParallel)) return Concurrency::Parallel;
  return Concurrency::Alone;
}

bool SpecTable::isShellCall(std::string_view name) const { return form(name).has(use::kShell); }

bool SpecTable::isPlanSafe(std::string_view name) const {
  const ToolSpec* s = byName(name);
  return s != nullptr && s->planSafe;
}

AgeForm SpecTable::ageForm(std::string_view name) const {
  Form f = form(name);
  return f.has(use::kAge) ? f.spec->age : AgeForm::Whole;
}

Signature SpecTable::signature(std::string_view name) const {
  Form f = form(name);
  return f.has(use::kSign) ? f.spec->signature : Signature::Params;
}

Report SpecTable::report(std::string_view name) const {
  Form f = form(name);
  return f.has(use::kReport) ? f.spec->report : Report::None;
}

// The record's cap counts only for names carrying the cap use; an alias without it gets the
// default even if the record sets another.
int SpecTable::resultCap(std::string_view name) const {
  Form f = form(name);
  return f.has(use::kCap) ? f.spec->resultCap : kDefaultResultCap;
}

// keys may be null. It is written only when a domain source is returned, so the caller's pointer
// keeps its old value on None; otherwise it points into the stored record.
DomainSource SpecTable::domainSource(std::string_view name, const std::vector<std::string_view>** keys) const {
  Form f = form(name);
  if (!f.has(use::kCall) || f.spec->domain == DomainSource::None) return DomainSource::None;
  if (keys != nullptr) *keys = &f.spec->domainKeys;
  return f.spec->domain;
}

bool SpecTable::isCoreTool(std::string_view name) const {
  const ToolSpec* s = byName(name);
  return s != nullptr && s->offer == SchemaOffer::Core;
}

// Not the opposite of isCoreTool: both are false for an unknown name or an alias.
bool SpecTable::isDeferredTool(std::string_view name) const {
  const ToolSpec* s = byName(name);
  return s != nullptr && s->offer == SchemaOffer::Deferred;
}

}  // namespace solvaren::tools
