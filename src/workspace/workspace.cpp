/*
 * Opens a project's workspace, creates its .solvaren folder and turns its files into the in-memory
 * Project and Rules. New resolves the path, derives the ID from it and calls Load if the folder
 * exists; InitDefault and Init create the folder, write the starter files and end in the same
 * Load. Reads and writes of the folder's files pass through ReadDotFile and WriteDotFile, which
 * keep them under the project root's .solvaren. Decoding is lenient: missing or mistyped values
 * keep their defaults rather than failing the load.
 */
#include "workspace/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/project_fs.h"
#include "util/strings.h"
#include "util/yaml.h"
#include "workspace/templates.h"

namespace solvaren::workspace {
namespace {

constexpr const char* kDescriptionHeading = "## Descrição";

std::string localMinute(util::WallTime t) { return util::formatLocal(t, "%Y-%m-%d %H:%M"); }

// Best-effort decoding: a value of the wrong kind is skipped, the rest still loads.
void yamlText(const YAML::Node& m, const char* key, std::string& out) {
  // Indexing through a const node does not add the key, so a missing one just tests false and out
  // keeps its default.
  YAML::Node n = m[key];
  if (n && n.IsScalar()) out = n.Scalar();
}

void yamlList(const YAML::Node& m, const char* key, std::vector<std::string>& out) {
  YAML::Node n = m[key];
  if (!n || !n.IsSequence()) return;
  // Cleared only once a real sequence is found, so a wrong kind of value leaves the list as it
  // was. Items that are not scalars are dropped one by one.
  out.clear();
  for (const auto& item : n)
    if (item.IsScalar()) out.push_back(item.Scalar());
}

void yamlBool(const YAML::Node& m, const char* key, bool& out) {
  YAML::Node n = m[key];
  if (!n || !n.IsScalar()) return;
  // Compared in lower case, so "True" and "YES" work; any other word leaves out unchanged.
  std::string v = util::asciiLower(n.Scalar());
  if (v == "true" || v == "yes" || v == "on") out = true;
  else if (v == "false" || v == "no" || v == "off") out = false;
}

void yamlInt(const YAML::Node& m, const char* key, int& out) {
  YAML::Node n = m[key];
  if (!n || !n.IsScalar()) return;
  const std::string& s = n.Scalar();
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits an int. "20" is taken, while "20x" stops at the x
  // and an overflowing value sets ec, and both leave the default in place.
  if (ec == std::errc() && p == s.data() + s.size()) out = v;
}

}  // namespace

// Only stores the values and picks the real clock; nothing is read from disk until Load.
Workspace::Workspace(std::string path, std::string id)
    : Path(std::move(path)), ID(std::move(id)), clock_(util::Clock::real()) {}

// An empty dir means the current directory, and a relative one is resolved against it. A project
// without a .solvaren folder is still a success: the workspace comes back unloaded, ready for Init
// or InitDefault.
util::Result<WorkspacePtr> New(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
      // ERANGE only says the buffer is too small, so it doubles from 4096 to 8192 and so on; other
      // errors end the call.
      if (errno != ERANGE) return util::fail(util::wrap("getting current directory", util::Error(strerror(errno))));
      buf.resize(buf.size() * 2);
    }
    d = buf.data();
  }
  if (!util::isAbsPath(d)) {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) return util::fail(util::wrap("getting absolute path", util::Error(strerror(errno))));
      buf.resize(buf.size() * 2);
    }
    d = util::joinPath(buf.data(), d);
  }
  std::string path = util::cleanPath(d);
  // The first 8 bytes of the hash give 16 hex digits. The ID depends on nothing but the cleaned
  // path, so the same path yields the same ID on each run and a moved project gets a new one,
  // along with a new global memory path.
  std::string id = util::hexEncode(util::sha256(path).substr(0, 8));
  auto ws = std::make_shared<Workspace>(path, id);
  if (ws->Exists()) {
    if (auto st = ws->Load(); !st) return util::fail(util::wrap("loading workspace", st.error()));
  }
  return ws;
}

bool Workspace::Exists() const {
  struct stat st;
  return ::stat(Dir().c_str(), &st) == 0;
}

std::string Workspace::Dir() const { return util::joinPath(Path, kProjectDirName); }

// Fills Name and Description only. Name is the first "# " line with text after it; Description
// joins the trimmed, non-empty lines of the section with spaces. "# Shop", "## Descrição",
// "Sells", "", "books", "## Stack" gives "Shop" and "Sells books".
void parseProjectMD(const std::string& text, ProjectConfig& out) {
  bool haveName = false;
  bool inDescription = false;
  std::vector<std::string> parts;
  auto finish = [&] {
    out.Description = util::join(parts, " ");
    parts.clear();
    inDescription = false;
  };
  for (const auto& line : util::split(text, "\n")) {
    if (!haveName && line.starts_with("# ") && line.size() > 2) {
      out.Name = line.substr(2);
      haveName = true;
    }
    if (line.starts_with(kDescriptionHeading)) {
      // A repeated description heading closes the section before it, and since finish assigns
      // rather than appends, the last section wins.
      if (inDescription) finish();
      inDescription = true;
      continue;
    }
    if (!inDescription) continue;
    // Matches "###" and deeper as well, so a subheading also ends the description.
    if (line.starts_with("##")) {
      finish();
      continue;
    }
    auto t = util::trimSpace(line);
    if (!t.empty()) parts.emplace_back(t);
  }
  // Needed when the description is the last section and no later heading closes it.
  if (inDescription) finish();
}

RulesConfig parseRulesYaml(const std::string& text) {
  RulesConfig r;
  // Bounded: a cyclic or alias-bomb file from a cloned project is refused, not walked.
  auto loaded = util::loadYaml(text);
  if (!loaded) {
    if (loaded.error().is(util::ErrorCode::InvalidArgument))
      util::logf("[workspace] RULES.yaml refused: {}", loaded.error().message);
    return r;  // not YAML: an empty rule set
  }
  YAML::Node root = *loaded;
  // yaml-cpp reports access errors by throwing. Each section writes straight into r, so sections
  // decoded before a throw survive it.
  try {
    if (!root || !root.IsMap()) return r;
    if (YAML::Node p = root["project"]; p && p.IsMap()) {
      yamlText(p, "name", r.Project.Name);
      yamlText(p, "language", r.Project.Language);
    }
    yamlList(root, "rules", r.Rules);
    if (YAML::Node f = root["firewall"]; f && f.IsMap()) {
      yamlList(f, "allow", r.Firewall.Allow);
      yamlList(f, "deny", r.Firewall.Deny);
      yamlList(f, "confirm", r.Firewall.Confirm);
    }
    if (YAML::Node c = root["context"]; c && c.IsMap()) {
      for (const auto& kv : c) {
        if (!kv.first.IsScalar()) continue;
        // A key with no value is kept as an empty string, so it is still present in the map;
        // nested lists and maps are left out.
        if (kv.second.IsScalar()) r.Context[kv.first.Scalar()] = kv.second.Scalar();
        else if (kv.second.IsNull()) r.Context[kv.first.Scalar()] = "";
      }
    }
    if (YAML::Node a = root["auto_clear"]; a && a.IsMap()) {
      yamlBool(a, "enabled", r.AutoClear.Enabled);
      yamlInt(a, "max_turns", r.AutoClear.MaxTurns);
      yamlInt(a, "max_tokens_pct", r.AutoClear.MaxTokensPct);
      yamlBool(a, "notify", r.AutoClear.Notify);
    }
  } catch (const YAML::Exception&) {
    // keep what was decoded so far
  }
  return r;
}

util::Result<std::string> Workspace::ReadDotFile(std::string_view name) const {
  return util::readProjectFile(Path, util::joinPath(kProjectDirName, name), kMaxProjectFileBytes);
}

util::Status Workspace::WriteDotFile(std::string_view name, std::string_view text) const {
  return util::writeProjectFile(Path, util::joinPath(kProjectDirName, name), text, util::kFileMode);
}

// Also called after the folder is created, to read back what was written. A file that cannot be
// read leaves its field untouched, and the result is ok either way.
util::Status Workspace::Load() {
  if (auto text = ReadDotFile("PROJECT.md")) {
    ProjectConfig p;
    p.Raw = *text;
    // The text passed in is p's own Raw, which works because the parser never writes to that
    // field.
    parseProjectMD(p.Raw, p);
    Project = std::move(p);
  }
  if (auto text = ReadDotFile("RULES.yaml")) Rules = parseRulesYaml(*text);
  initialized_ = true;
  return util::ok();
}

// Refuses to run when .solvaren is already there, so existing files are not overwritten. Folders
// come first, then files; the first error ends the call and nothing already created is removed.
util::Status Workspace::InitDefault() {
  if (Exists()) return util::fail("workspace already exists", util::ErrorCode::Exists);
  const std::string dir = Dir();
  // The empty entry stands for .solvaren itself, and parents come before children, as with skills
  // and skills/example.
  for (const char* sub : {"", "skills", "skills/example", "hooks", "cache"}) {
    std::string p = *sub ? util::joinPath(dir, sub) : dir;
    if (auto st = util::openProjectFolder(Path, util::joinPath(kProjectDirName, sub), true); !st)
      return util::fail(util::wrap(fmt::format("creating directory {}", p), st.error()));
  }
  for (const auto& [rel, text] : templates::defaultFiles()) {
    if (auto st = WriteDotFile(rel, text); !st) return util::fail(util::wrap(fmt::format("creating {}", rel), st.error()));
  }
  if (auto st = WriteDotFile(".gitignore", templates::kGitignore); !st)
    return util::fail(util::wrap("creating .gitignore", st.error()));
  initialized_ = true;
  return Load();
}

// The smaller counterpart of InitDefault: three files carrying the given name where it applies,
// plus empty skills and hooks folders. It has the same refusal when .solvaren exists.
util::Status Workspace::Init(std::string_view name) {
  if (Exists()) return util::fail("workspace already exists", util::ErrorCode::Exists);
  if (auto st = util::openProjectFolder(Path, kProjectDirName, true); !st)
    return util::fail(util::wrap("creating workspace directory", st.error()));
  const std::pair<const char*, std::string> files[] = {
      {"PROJECT.md", templates::initProjectMD(name)},
      {"RULES.yaml", templates::initRulesYAML(name)},
      {"MEMORY.md", templates::initMemoryMD()},
  };
  for (const auto& [file, text] : files) {
    if (auto st = WriteDotFile(file, text); !st) return util::fail(util::wrap(fmt::format("creating {}", file), st.error()));
  }
  for (const char* folder : {"skills", "hooks"})
    if (auto made = util::openProjectFolder(Path, util::joinPath(kProjectDirName, folder), true); !made)
      return util::fail(util::wrap(fmt::format("creating {}", folder), made.error()));
  initialized_ = true;
  return Load();
}

// Puts entry directly below the first match of heading, so the newest entry comes first in its
// section. With "## Decisões\nold" and the entry "new\n" the result is "## Decisões\nnew\nold". A
// missing heading is added at the end, followed by the entry.
std::string insertAfterSection(const std::string& text, std::string_view heading, std::string_view entry) {
  auto pos = text.find(heading);
  if (pos == std::string::npos) return text + "\n" + std::string(heading) + "\n" + std::string(entry);
  // Searching from the end of the match keeps any further text on the heading line in front of the
  // entry.
  auto nl = text.find('\n', pos + heading.size());
  if (nl == std::string::npos) return text + std::string(entry);
  return text.substr(0, nl + 1) + std::string(entry) + text.substr(nl + 1);
}

// Without a .solvaren folder this does nothing and still reports success. A missing MEMORY.md is
// treated as empty and gets created by the write.
util::Status Workspace::AddMemory(std::string_view kind, std::string_view content) {
  if (!Exists()) return util::ok();
  // A file that cannot be read (a link, too large) is not replaced by one holding only the entry.
  auto read = ReadDotFile("MEMORY.md");
  if (!read && !read.error().is(util::ErrorCode::NotFound)) return util::fail(read.error());
  std::string text = read.value_or("");
  std::string entry = fmt::format("\n### [{}] {}\n{}\n", localMinute(clock_->now()), kind, content);
  // The spelling must match the headings in the memory templates; otherwise insertAfterSection
  // adds a second, differently spelled section. Unknown kinds go to the end of the file.
  if (kind == "summary") text = insertAfterSection(text, "## Resumos", entry);
  else if (kind == "decision") text = insertAfterSection(text, "## Decisões", entry);
  else if (kind == "reference") text = insertAfterSection(text, "## Referências", entry);
  else text += entry;
  return WriteDotFile("MEMORY.md", text);
}

// Only builds the path, under the home directory instead of the project, and creates nothing. The
// ID keeps projects apart there.
std::string Workspace::GetGlobalMemoryPath() const {
  return util::joinPath(util::homeDir(), ".solvaren", "workspaces", ID);
}

}  // namespace solvaren::workspace
