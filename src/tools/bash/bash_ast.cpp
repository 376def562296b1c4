#include "tools/bash/bash_ast.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "tools/bash/bash_security.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace solvaren::tools::bash {

namespace {

// The node kinds the analysis tells apart. Each grammar symbol is classified once by its name,
// so aliases of the same name land on the same kind.
enum class Kind : uint8_t {
  Other,
  Word,
  Number,
  Command,
  CommandName,
  Concatenation,
  FileRedirect,
  HerestringRedirect,
  HeredocRedirect,
  HeredocStart,
  HeredocBody,
  HeredocContent,
  HeredocEnd,
  CommandSubstitution,
  ProcessSubstitution,
  CompoundStatement,
  DoGroup,
  Subshell,
  IfStatement,
  ElifClause,
  ElseClause,
  CaseItem,
  Comment,
  RawString,
  AnsiCString,
  String,
  StringContent,
  Expansion,
  TestCommand,
  Subscript,
  ArithmeticExpansion,
  CStyleFor,
  ForStatement,
  VariableAssignment,
  VariableName,
  DeclarationCommand,
  UnsetCommand,
  Error,
  // anonymous tokens
  CaseTerminator,  // ";;", ";&", ";;&"
  Backquote,       // "`", "$`"
  Then,
  Else,
  Elif,
  Fi,
  WriteOperator,   // ">", ">>", ">|", "&>", "&>>"
  DupOperator,     // ">&"
  OtherToken,
};

struct Grammar {
  const TSLanguage* lang = nullptr;
  std::vector<Kind> kinds;  // by symbol
  TSFieldId nameField = 0, argumentField = 0, destinationField = 0, valueField = 0;

  Grammar() {
    lang = tree_sitter_bash();
    uint32_t count = ts_language_symbol_count(lang);
    kinds.assign(count, Kind::Other);
    for (uint32_t s = 0; s < count; ++s) {
      auto sym = static_cast<TSSymbol>(s);
      const char* name = ts_language_symbol_name(lang, sym);
      if (!name) continue;
      std::string_view n = name;
      TSSymbolType type = ts_language_symbol_type(lang, sym);
      if (type == TSSymbolTypeAnonymous) {
        kinds[s] = anonymousKind(n);
      } else if (type == TSSymbolTypeRegular) {
        kinds[s] = namedKind(n);
      }
    }
    nameField = field("name");
    argumentField = field("argument");
    destinationField = field("destination");
    valueField = field("value");
  }

  TSFieldId field(const char* name) const {
    return ts_language_field_id_for_name(lang, name, static_cast<uint32_t>(std::strlen(name)));
  }

  static Kind anonymousKind(std::string_view n) {
    if (n == ";;" || n == ";&" || n == ";;&") return Kind::CaseTerminator;
    if (n == "`" || n == "$`") return Kind::Backquote;
    if (n == "then") return Kind::Then;
    if (n == "else") return Kind::Else;
    if (n == "elif") return Kind::Elif;
    if (n == "fi") return Kind::Fi;
    if (n == ">" || n == ">>" || n == ">|" || n == "&>" || n == "&>>") return Kind::WriteOperator;
    if (n == ">&") return Kind::DupOperator;
    return Kind::OtherToken;
  }

  static Kind namedKind(std::string_view n) {
    static const std::array<std::pair<std::string_view, Kind>, 37> table = {{
        {"word", Kind::Word},
        {"number", Kind::Number},
        {"command", Kind::Command},
        {"command_name", Kind::CommandName},
        {"concatenation", Kind::Concatenation},
        {"file_redirect", Kind::FileRedirect},
        {"herestring_redirect", Kind::HerestringRedirect},
        {"heredoc_redirect", Kind::HeredocRedirect},
        {"heredoc_start", Kind::HeredocStart},
        {"heredoc_body", Kind::HeredocBody},
        {"heredoc_content", Kind::HeredocContent},
        {"heredoc_end", Kind::HeredocEnd},
        {"command_substitution", Kind::CommandSubstitution},
        {"process_substitution", Kind::ProcessSubstitution},
        {"compound_statement", Kind::CompoundStatement},
        {"do_group", Kind::DoGroup},
        {"subshell", Kind::Subshell},
        {"if_statement", Kind::IfStatement},
        {"elif_clause", Kind::ElifClause},
        {"else_clause", Kind::ElseClause},
        {"case_item", Kind::CaseItem},
        {"comment", Kind::Comment},
        {"raw_string", Kind::RawString},
        {"ansi_c_string", Kind::AnsiCString},
        {"ERROR", Kind::Error},
        {"string", Kind::String},
        {"string_content", Kind::StringContent},
        {"expansion", Kind::Expansion},
        {"test_command", Kind::TestCommand},
        {"subscript", Kind::Subscript},
        {"arithmetic_expansion", Kind::ArithmeticExpansion},
        {"c_style_for_statement", Kind::CStyleFor},
        {"for_statement", Kind::ForStatement},
        {"variable_assignment", Kind::VariableAssignment},
        {"variable_name", Kind::VariableName},
        {"declaration_command", Kind::DeclarationCommand},
        {"unset_command", Kind::UnsetCommand},
    }};
    for (auto& [name, kind] : table)
      if (name == n) return kind;
    return Kind::Other;
  }

  Kind kindOf(TSNode n) const {
    TSSymbol s = ts_node_symbol(n);
    return s < kinds.size() ? kinds[s] : Kind::Other;
  }
};

const Grammar& grammar() {
  static const Grammar g;
  return g;
}

// Words that bash takes as reserved in command position and that cannot begin a command there;
// the grammar reads them as plain command names.
constexpr std::array<std::string_view, 20> kMisplacedReserved = {
    "then", "else", "elif", "fi", "do", "done", "esac", "}", "{", "in",
    "]]", "[[", "function", "select", "case", "if", "for", "while", "until", "!"};

bool isMisplacedReserved(std::string_view w) {
  for (auto r : kMisplacedReserved)
    if (r == w) return true;
  return false;
}

// Visits every node below root (root included) in source order with a tree cursor (no recursion,
// so deeply nested input cannot exhaust the stack). fn(node, kind, parentKind) returns false to
// stop.
template <class F>
void visitAll(TSNode root, F&& fn) {
  const Grammar& g = grammar();
  TSTreeCursor c = ts_tree_cursor_new(root);
  std::vector<Kind> parents;
  parents.reserve(32);
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    Kind k = g.kindOf(n);
    if (!fn(n, k, parents.empty() ? Kind::Other : parents.back())) break;
    if (ts_tree_cursor_goto_first_child(&c)) {
      parents.push_back(k);
      continue;
    }
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      if (!ts_tree_cursor_goto_parent(&c)) {
        done = true;
        break;
      }
      parents.pop_back();
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&c);
}

// visitAll that also carries a value down the tree: each node's value is
// down(node, kind, parentKind, fieldId, parentValue) (the root's parent value is 0), and fn gets
// fn(node, kind, parentKind, value).
template <class D, class F>
void visitCarrying(TSNode root, D&& down, F&& fn) {
  const Grammar& g = grammar();
  TSTreeCursor c = ts_tree_cursor_new(root);
  std::vector<Kind> parents;
  std::vector<uint8_t> values;
  parents.reserve(32);
  values.reserve(32);
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    Kind k = g.kindOf(n);
    Kind parent = parents.empty() ? Kind::Other : parents.back();
    uint8_t up = values.empty() ? 0 : values.back();
    uint8_t v = down(n, k, parent, ts_tree_cursor_current_field_id(&c), up);
    if (!fn(n, k, parent, v)) break;
    if (ts_tree_cursor_goto_first_child(&c)) {
      parents.push_back(k);
      values.push_back(v);
      continue;
    }
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      if (!ts_tree_cursor_goto_parent(&c)) {
        done = true;
        break;
      }
      parents.pop_back();
      values.pop_back();
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&c);
}

// Iterates the direct children of a node with a reusable cursor: fn(child, kind, fieldId).
class Children {
 public:
  Children() : c_(ts_tree_cursor_new(TSNode{})) {}
  ~Children() { ts_tree_cursor_delete(&c_); }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  template <class F>
  void each(TSNode n, F&& fn) {
    const Grammar& g = grammar();
    ts_tree_cursor_reset(&c_, n);
    if (!ts_tree_cursor_goto_first_child(&c_)) return;
    do {
      TSNode child = ts_tree_cursor_current_node(&c_);
      if (!fn(child, g.kindOf(child), ts_tree_cursor_current_field_id(&c_))) return;
    } while (ts_tree_cursor_goto_next_sibling(&c_));
  }

 private:
  TSTreeCursor c_;
};

// True when text holds a substitution opener the grammar did not turn into a node: an unescaped
// backquote or "$(", and in bare words also "<(" / ">(".
bool hasUnstructuredSubstitution(std::string_view text, bool bareWord) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '`') return true;
    if (i + 1 < text.size() && text[i + 1] == '(') {
      if (c == '$') return true;
      if (bareWord && (c == '<' || c == '>')) return true;
    }
  }
  return false;
}

bool hasUnescapedBlank(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') return true;
  }
  return false;
}

bool allDigits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

struct BashAST::Impl {
  std::string src;
  TSTree* tree = nullptr;
  astFindings findings;  // gathered while the parse was checked
  bool setsVariables = false;  // see setsVariables()
  // Byte ranges of src holding here-document bodies and their closing lines.
  std::vector<std::pair<uint32_t, uint32_t>> bodies;
  // Offsets in src of each "<<<" that stands in for a here-document (see grammarForm).
  std::vector<uint32_t> standIns;
  // The text is a rewritten form whose blanked regions evaluated values (see grammarForm).
  bool blankedEvaluation = false;

  ~Impl() {
    if (tree) ts_tree_delete(tree);
  }
  TSNode root() const { return ts_tree_root_node(tree); }
  std::string_view text(TSNode n) const {
    uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    if (e > src.size() || s > e) return {};
    return std::string_view(src).substr(s, e - s);
  }
};

BashAST::BashAST(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BashAST::BashAST(BashAST&&) noexcept = default;
BashAST& BashAST::operator=(BashAST&&) noexcept = default;
BashAST::~BashAST() = default;

std::string BashAST::sexp() const {
  char* s = ts_node_string(impl_->root());
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

namespace {

using Impl = BashAST::Impl;

bool isPlainLiteral(Kind k) { return k == Kind::Word || k == Kind::Number; }

// A word's text when it is made of plain literals only, else "".
std::string plainWord(const Impl& ast, TSNode word) {
  const Grammar& g = grammar();
  if (ts_node_is_null(word)) return {};
  Kind k = g.kindOf(word);
  if (k == Kind::CommandName) {
    if (ts_node_child_count(word) != 1) return {};
    word = ts_node_child(word, 0);
    k = g.kindOf(word);
  }
  if (isPlainLiteral(k)) return std::string(ast.text(word));
  if (k == Kind::Concatenation) {
    uint32_t count = ts_node_child_count(word);
    if (count == 0) return {};
    for (uint32_t i = 0; i < count; ++i)
      if (!isPlainLiteral(g.kindOf(ts_node_child(word, i)))) return {};
    return std::string(ast.text(word));
  }
  return {};
}

// A word's value when its text alone fixes it: plain text with its escapes removed, single- and
// double-quoted text without expansions; nullopt otherwise. Plain text holding a glob or brace
// character is not fixed (it may expand to other words, such as a file named -delete).
std::optional<std::string> fixedWord(const Impl& ast, TSNode word) {
  const Grammar& g = grammar();
  if (ts_node_is_null(word)) return std::nullopt;
  Kind k = g.kindOf(word);
  if (k == Kind::CommandName) {
    if (ts_node_child_count(word) != 1) return std::nullopt;
    word = ts_node_child(word, 0);
    k = g.kindOf(word);
  }
  std::string_view t = ast.text(word);
  switch (k) {
    case Kind::Number:
      return std::string(t);
    case Kind::Word: {
      std::string out;
      for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\\') {
          if (i + 1 < t.size() && t[i + 1] != '\n') out += t[i + 1];
          ++i;
        } else if (c == '*' || c == '?' || c == '[' || c == '{' || c == '}' || c == '$' || c == '`' || c == '~') {
          return std::nullopt;
        } else {
          out += c;
        }
      }
      return out;
    }
    case Kind::RawString:
      if (t.size() < 2) return std::nullopt;
      return std::string(t.substr(1, t.size() - 2));
    case Kind::String: {
      for (uint32_t i = 0; i < ts_node_child_count(word); ++i) {
        TSNode c = ts_node_child(word, i);
        if (ts_node_is_named(c) && g.kindOf(c) != Kind::StringContent) return std::nullopt;
      }
      if (t.size() < 2) return std::nullopt;
      std::string_view inner = t.substr(1, t.size() - 2);
      std::string out;
      for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\' && i + 1 < inner.size()) {
          char n = inner[i + 1];
          if (n == '$' || n == '`' || n == '"' || n == '\\') {
            out += n;
            ++i;
            continue;
          }
          if (n == '\n') {
            ++i;
            continue;
          }
        }
        if (c == '$' || c == '`') return std::nullopt;
        out += c;
      }
      return out;
    }
    case Kind::Concatenation: {
      std::string out;
      for (uint32_t i = 0; i < ts_node_child_count(word); ++i) {
        auto part = fixedWord(ast, ts_node_child(word, i));
        if (!part) return std::nullopt;
        out += *part;
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// A simple command's parts: its name node (and whether it comes first, before any assignment or
// redirection) and its argument nodes.
struct CommandParts {
  TSNode name{};
  bool nameFirst = false;
  bool assigns = false;  // a variable assignment before the name
  std::vector<TSNode> args;
};

CommandParts commandParts(Children& children, TSNode command) {
  const Grammar& g = grammar();
  CommandParts parts;
  bool sawNamed = false;
  children.each(command, [&](TSNode c, Kind, TSFieldId field) {
    if (!ts_node_is_named(c)) return true;
    if (field == g.nameField) {
      parts.name = c;
      parts.nameFirst = !sawNamed;
    } else if (field == g.argumentField) {
      parts.args.push_back(c);
    } else if (std::string_view(ts_node_type(c)) == "variable_assignment") {
      parts.assigns = true;
    }
    sawNamed = true;
    return true;
  });
  return parts;
}

// Skips the words after "time [-p]" and "coproc", which put the next word in command position
// again. Returns the index into args of the word in command position (args.size() when none)
// and the last prefix word seen.
size_t afterPrefixes(const Impl& ast, std::string_view head, const std::vector<TSNode>& args,
                     std::string_view& lastPrefix) {
  size_t i = 0;
  std::string_view prefix = head;
  lastPrefix = {};
  while (prefix == "time" || prefix == "coproc") {
    lastPrefix = prefix;
    if (prefix == "time")
      while (i < args.size() && ast.text(args[i]) == "-p") ++i;
    if (i >= args.size()) return i;
    prefix = ast.text(args[i]);
    if (prefix != "time" && prefix != "coproc") return i;
    ++i;
  }
  return i;
}

// Bodies that bash requires to hold at least one command: { }, ( ), do … done, then …, else ….
bool hasEmptyBody(Children& children, TSNode n, Kind k) {
  auto isStatement = [](TSNode c, Kind ck) {
    return ts_node_is_named(c) && ck != Kind::Comment && ck != Kind::ElifClause && ck != Kind::ElseClause;
  };
  if (k == Kind::CompoundStatement || k == Kind::DoGroup || k == Kind::Subshell) {
    bool any = false;
    children.each(n, [&](TSNode c, Kind ck, TSFieldId) {
      any = isStatement(c, ck);
      return !any;
    });
    return !any;
  }
  if (k == Kind::IfStatement || k == Kind::ElifClause || k == Kind::ElseClause) {
    bool need = false, empty = false;
    children.each(n, [&](TSNode c, Kind ck, TSFieldId) {
      if (ck == Kind::Then || ck == Kind::Else) {
        if (need) empty = true;
        need = true;
      } else if (ck == Kind::Fi || ck == Kind::Elif || ck == Kind::ElifClause || ck == Kind::ElseClause) {
        if (need) empty = true;
        need = false;
      } else if (isStatement(c, ck)) {
        need = false;
      }
      return !empty;
    });
    return empty || need;
  }
  return false;
}

// How bash evaluates a node's text, carried down the tree (evaluationLevel): bash takes some text
// as arithmetic, and arithmetic runs every command substitution it meets, quoted or not.
// - kLevelArithmetic: the text is arithmetic itself: an array subscript, (( )), $(( )), the
//   C-style for, the words of let. Any "$(" or backquote in it runs ('$(cmd)' included).
// - kLevelName: the text is a name or value bash may later take as a number or a variable's name:
//   the values of assignments and of for, the names given to declare/export/local/readonly/
//   typeset, unset, read and mapfile, test -v and printf -v, and the words of [[ ]] and [ ]. A
//   "$(" or backquote there runs when it ends up in a subscript that is evaluated
//   ("x='a[$(cmd)]'; echo $((x))", "test -v 'a[$(cmd)]'").
// A command node also carries, two bits up, the level of its arguments.
constexpr uint8_t kLevelNone = 0, kLevelName = 1, kLevelArithmetic = 2, kLevelMask = 3, kArgsShift = 2;

// Whether a word of the command is an option starting with -v (printf -v name, test -v name).
bool hasVOption(const Impl& ast, const std::vector<TSNode>& args) {
  for (TSNode a : args)
    if (ast.text(a).starts_with("-v")) return true;
  return false;
}

uint8_t argumentsLevel(const Impl& ast, Children& children, TSNode command) {
  CommandParts parts = commandParts(children, command);
  std::string head = plainWord(ast, parts.name);
  if (head == "let") return kLevelArithmetic;
  for (std::string_view h : {"read", "mapfile", "readarray", "unset", "declare", "typeset", "local", "export",
                             "readonly", "getopts", "wait"})
    if (head == h) return kLevelName;
  if ((head == "printf" || head == "test") && hasVOption(ast, parts.args)) return kLevelName;
  return kLevelNone;
}

uint8_t evaluationLevel(const Impl& ast, Children& children, TSNode n, Kind k, Kind parent, TSFieldId field,
                        uint8_t up) {
  const Grammar& g = grammar();
  uint8_t level = up & kLevelMask;
  auto atLeast = [&](uint8_t l) { level = std::max(level, l); };
  if (parent == Kind::Command && field == g.argumentField) atLeast(up >> kArgsShift);
  if ((parent == Kind::VariableAssignment || parent == Kind::ForStatement) && field == g.valueField)
    atLeast(kLevelName);
  if (parent == Kind::DeclarationCommand || parent == Kind::UnsetCommand || parent == Kind::TestCommand)
    atLeast(kLevelName);
  switch (k) {
    case Kind::Subscript:
    case Kind::ArithmeticExpansion:
    case Kind::CStyleFor:
      atLeast(kLevelArithmetic);
      break;
    case Kind::TestCommand: {
      TSNode open = ts_node_child(n, 0);
      if (!ts_node_is_null(open) && ast.text(open) == "((") atLeast(kLevelArithmetic);
      break;
    }
    case Kind::Command:
      return static_cast<uint8_t>(level | (argumentsLevel(ast, children, n) << kArgsShift));
    default:
      break;
  }
  return level;
}

// The kind of the first substitution opener in the text ('$' for "$(", '`'; 0 when none), and
// whether it holds a "[". Backslashes are passed over: quoting removed, the text evaluated is what
// they protected.
char substitutionOpener(std::string_view t, bool& bracket) {
  char found = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '[') bracket = true;
    if (found) continue;
    if (c == '`') found = '`';
    if (c == '$') {
      size_t j = i + 1;
      while (j < t.size() && t[j] == '\\') ++j;
      if (j < t.size() && t[j] == '(') found = '$';
    }
  }
  return found;
}

// Whether an expansion transforms its value with "@P" ("${x@P}"): the value is expanded as a
// prompt is, which runs the command substitutions it holds.
bool promptTransformation(const Impl& ast, Children& children, TSNode expansion) {
  bool at = false, found = false;
  children.each(expansion, [&](TSNode c, Kind, TSFieldId) {
    const bool anonymous = !ts_node_is_named(c);
    if (anonymous && at && ast.text(c) == "P") {
      found = true;
      return false;
    }
    at = anonymous && ast.text(c) == "@";
    return true;
  });
  return found;
}

// Whether a word's value may be one the line does not show: it holds an expansion or a
// substitution, or a glob that file names replace (a file may be named "a[$(cmd)]").
bool unknownValue(std::string_view text) {
  bool single = false;
  for (char c : text) {
    if (c == '\'') single = !single;
    else if (!single && std::string_view("*?[$`").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a condition's text holds the operator op as a word of its own: between blanks (spaces
// or tabs, as bash splits it).
bool holdsOperator(std::string_view t, std::string_view op) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (size_t at = t.find(op, 1); at != std::string_view::npos; at = t.find(op, at + 1))
    if (blank(t[at - 1]) && at + op.size() < t.size() && blank(t[at + op.size()])) return true;
  return false;
}

// Whether a condition's text compares numbers or asks -v, which evaluate their operands.
bool comparesNumbers(std::string_view t) {
  for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-v"})
    if (holdsOperator(t, op)) return true;
  return false;
}

// Whether a variable name given as text names PS4 ("PS4", "PS4=…", "PS4+=…", "PS4[0]").
bool namesPS4(std::string_view name) {
  if (!name.starts_with("PS4")) return false;
  name.remove_prefix(3);
  return name.empty() || name[0] == '=' || name[0] == '+' || name[0] == '[';
}

// Whether a command sets variables whose names are its words: read, mapfile, readarray,
// getopts, and printf with -v.
bool namesVariablesItSets(std::string_view head, bool vOption) {
  return head == "read" || head == "mapfile" || head == "readarray" || head == "getopts" ||
         (head == "printf" && vOption);
}

// Checks what the grammar accepts but bash refuses as incomplete or malformed, and gathers the
// findings of the walk in the same pass. Returns the problem, or nullptr for a sound tree.
const char* checkAndWalk(Impl& ast, TSPoint& where) {
  const Grammar& g = grammar();
  Children children;
  const char* problem = nullptr;
  astFindings& f = ast.findings;
  // Here-document bodies whose delimiter is quoted are literal text.
  std::vector<std::pair<uint32_t, uint32_t>> literalBodies;
  // Byte ranges of all leaves, in source order.
  std::vector<std::pair<uint32_t, uint32_t>> leaves;
  leaves.reserve(64);

  // Where bash evaluates text as arithmetic, it runs the command substitutions it finds there
  // whatever quoted them (see evaluationLevel); the walk finds them as it finds the others. At the
  // name level an opener counts when the line's names and values also hold a "[" anywhere: the
  // pieces of "a[$(cmd)]" may be given apart and joined ("p='a['; q='$(cmd)]'; r=$p$q").
  bool nameBracket = false;
  char nameOpener = 0;
  // Bash also expands some values as it expands a prompt, running the command substitutions they
  // hold: a value transformed with "@P" ("${x@P}"), and PS4, which a shell tracing its commands
  // (set -x, or a bash it starts with -x) expands before each one. Where the line gives such a
  // value, a substitution opener at the name level counts as for a subscript; where the value is
  // not one the line shows (read from a file, a name put together from variables, a nameref),
  // the line is not analysed.
  bool prompt = false, promptUnknown = false;
  TSPoint promptAt{};
  auto promptValue = [&](TSNode n, bool known) {
    if (!promptUnknown && !known) promptAt = ts_node_start_point(n);
    prompt = true;
    promptUnknown = promptUnknown || !known;
  };
  // A value read from input (read, readarray) or taken from file names or the environment (the
  // values of a for loop, an array or set's arguments that a glob or an expansion gives) is not
  // one the line shows either: where the line
  // also evaluates a value as a number or a name (arithmetic, a subscript, a substring's offset,
  // an indirect expansion, [[ -eq ]], -v, an integer or nameref declaration), the value read may
  // be "a[$(cmd)]", so the line is not analysed.
  bool readsInput = false, evaluates = false;
  TSPoint evaluatedAt{};
  auto evaluated = [&](TSNode n) {
    if (!evaluates) evaluatedAt = ts_node_start_point(n);
    evaluates = true;
  };
  auto down = [&](TSNode n, Kind k, Kind parent, TSFieldId field, uint8_t up) {
    return evaluationLevel(ast, children, n, k, parent, field, up);
  };
  visitCarrying(ast.root(), down, [&](TSNode n, Kind k, Kind parent, uint8_t value) {
    auto flag = [&](const char* p) {
      problem = p;
      where = ts_node_start_point(n);
      return false;
    };
    uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
    bool leaf = ts_node_child_count(n) == 0;
    if (leaf) leaves.push_back({start, end});
    const uint8_t level = value & kLevelMask;
    // The named leaves hold the text; the operators ("$((", "((") are no substitution.
    if (leaf && level != kLevelNone && ts_node_is_named(n) && k != Kind::Comment) {
      bool bracket = false;
      char opener = substitutionOpener(ast.text(n), bracket);
      if (level == kLevelArithmetic) {
        if (k != Kind::Number) evaluated(n);
        if (opener == '$') f.cmdSubstDollar = true;
        if (opener == '`') f.cmdSubstBackquote = true;
      } else {
        nameBracket = nameBracket || bracket;
        if (!nameOpener) nameOpener = opener;
      }
    }
    if (k == Kind::VariableAssignment || k == Kind::DeclarationCommand || k == Kind::UnsetCommand ||
        k == Kind::ForStatement)
      ast.setsVariables = true;
    if (k == Kind::VariableName && parent == Kind::ForStatement && ast.text(n) == "PS4") promptValue(n, false);
    if (k == Kind::UnsetCommand && ast.text(n).find_first_of("[$") != std::string_view::npos) evaluated(n);
    if (k == Kind::ForStatement)
      children.each(n, [&](TSNode c, Kind, TSFieldId field) {
        if (field == g.valueField && unknownValue(ast.text(c))) readsInput = true;
        return !readsInput;
      });
    if (!ts_node_is_named(n)) {
      if (k == Kind::CaseTerminator && parent != Kind::CaseItem) return flag("case terminator outside case");
      return true;
    }
    if (start == end && (k == Kind::Word || k == Kind::Command || k == Kind::CommandName))
      return flag("missing command");
    if (k == Kind::Command || k == Kind::DeclarationCommand || k == Kind::UnsetCommand) {
      // Words of one command follow each other with a blank between: two that touch are one word
      // to bash that the grammar split ("y=a[\$\(x\)]" read as "y=a[" and "\$\(x\)]").
      uint32_t prevEnd = 0;
      bool touching = false;
      children.each(n, [&](TSNode c, Kind, TSFieldId) {
        if (!ts_node_is_named(c)) return true;
        uint32_t s = ts_node_start_byte(c);
        touching = prevEnd != 0 && s == prevEnd;
        prevEnd = ts_node_end_byte(c);
        return !touching;
      });
      if (touching) return flag("one word split in two");
    }
    switch (k) {
      case Kind::Word:
        // The replacement of ${var//pattern/string} may hold blanks; anywhere else a blank inside
        // one word means the grammar joined what bash splits.
        if (parent != Kind::Expansion && hasUnescapedBlank(ast.text(n))) return flag("malformed word");
        break;
      case Kind::TestCommand: {
        // "[ a > b ]" is the command "[" with its output sent to the file b: the grammar reads a
        // comparison there, bash a redirection. Inside "[[ ]]" the same sign compares.
        TSNode open = ts_node_child(n, 0);
        // Inside "[[ ]]" comparisons of numbers and -v evaluate their operands as numbers or
        // names; "[ ]" evaluates only the name -v is given.
        if (!ts_node_is_null(open) && (ast.text(open) == "[[" ? comparesNumbers(ast.text(n))
                                                               : holdsOperator(ast.text(n), "-v")))
          evaluated(n);
        if (!ts_node_is_null(open) && ast.text(open) == "[")
          visitAll(n, [&](TSNode, Kind ck, Kind) {
            if (ck == Kind::WriteOperator) f.redirectToFile = true;
            return true;
          });
        break;
      }
      case Kind::CompoundStatement:
      case Kind::DoGroup:
      case Kind::Subshell:
      case Kind::IfStatement:
      case Kind::ElifClause:
      case Kind::ElseClause:
        if (hasEmptyBody(children, n, k)) return flag("empty command list");
        break;
      case Kind::Command: {
        CommandParts parts = commandParts(children, n);
        std::string head = plainWord(ast, parts.name);
        if (isZshDangerousCommand(head)) f.dangerousCmd = head;
        {
          // The names a command sets, its own or after "builtin" / "command".
          std::span<const TSNode> words(parts.args);
          std::string setter = head;
          if ((head == "builtin" || head == "command") && !words.empty()) {
            setter = plainWord(ast, words.front());
            words = words.subspan(1);
          }
          const bool vOption = hasVOption(ast, parts.args);
          if (setter == "read" || setter == "readarray" || setter == "mapfile") readsInput = true;
          // set's arguments, and what printf -v writes, may be values a glob or an expansion gives.
          if (setter == "set" || (setter == "printf" && vOption))
            for (TSNode w : words) readsInput = readsInput || unknownValue(ast.text(w));
          // PS4 given as an argument ("env PS4=…", after any program that starts env): a bash
          // started with it in its environment traces its commands with it.
          for (TSNode w : parts.args) {
            const std::string_view raw = ast.text(w);
            if (raw.find("PS4") == std::string_view::npos) continue;
            const std::optional<std::string> word = fixedWord(ast, w);
            const std::string_view t = word ? std::string_view(*word) : raw;
            if (word ? !namesPS4(t) || t.find('=') == std::string_view::npos : t.find("PS4") == std::string_view::npos)
              continue;
            promptValue(w, word.has_value());
            bool bracket = false;
            if (const char opener = substitutionOpener(raw, bracket); opener && !nameOpener) nameOpener = opener;
          }
          if ((vOption && (setter == "test" || setter == "[")) || setter == "let") evaluated(n);
          if (namesVariablesItSets(setter, vOption)) {
            for (size_t i = 0; i < words.size(); ++i) {
              std::optional<std::string> name = fixedWord(ast, words[i]);
              if (setter == "printf") {
                // Only the name printf -v is given: "-v NAME" or "-vNAME".
                if (!name || !name->starts_with("-v")) continue;
                if (*name == "-v") {
                  if (++i >= words.size()) break;
                  name = fixedWord(ast, words[i]);
                } else {
                  name = name->substr(2);
                }
              }
              if (!name || namesPS4(*name)) promptValue(words[i], false);
              // The name printf -v sets is evaluated where it holds a subscript.
              if (setter == "printf" && (!name || name->find('[') != std::string::npos)) evaluated(words[i]);
            }
          }
        }
        if (namesVariablesItSets(head, hasVOption(ast, parts.args))) ast.setsVariables = true;
        if (!ts_node_is_null(parts.name) && parts.nameFirst) {
          std::string_view nameText = ast.text(parts.name);
          if (isMisplacedReserved(nameText)) return flag("reserved word in command position");
          std::string_view lastPrefix;
          size_t i = afterPrefixes(ast, nameText, parts.args, lastPrefix);
          if (!lastPrefix.empty()) {
            if (i >= parts.args.size()) {
              if (lastPrefix == "coproc") return flag("coproc without a command");
            } else {
              std::string_view next = ast.text(parts.args[i]);
              if (isMisplacedReserved(next) && !(lastPrefix == "time" && next == "!"))
                return flag("reserved word in command position");
              // "time zmodload" runs zmodload.
              std::string inner = plainWord(ast, parts.args[i]);
              if (isZshDangerousCommand(inner)) f.dangerousCmd = inner;
            }
          }
        }
        break;
      }
      case Kind::VariableAssignment: {
        // An array given values that a glob or an expansion makes.
        TSNode value = ts_node_child_by_field_id(n, g.valueField);
        if (!ts_node_is_null(value) && std::string_view(ts_node_type(value)) == "array" &&
            unknownValue(ast.text(value)))
          readsInput = true;
        // PS4 given a value: known when the text fixes it.
        TSNode name = ts_node_child_by_field_id(n, g.nameField);
        if (!ts_node_is_null(name) && namesPS4(ast.text(name))) {
          TSNode v = ts_node_child_by_field_id(n, g.valueField);
          promptValue(n, ts_node_is_null(v) || fixedWord(ast, v).has_value());
        }
        break;
      }
      case Kind::DeclarationCommand: {
        // The names declared (a value given with one is the assignment's), and whether they are
        // namerefs ("-n"), which make another name set what their value names.
        children.each(n, [&](TSNode c, Kind ck, TSFieldId) {
          if (!ts_node_is_named(c) || ck == Kind::VariableAssignment) return true;
          std::optional<std::string> word = ck == Kind::VariableName ? std::string(ast.text(c)) : fixedWord(ast, c);
          const bool option = word && word->size() > 1 && (word->front() == '-' || word->front() == '+');
          const bool nameref = option && word->find('n') != std::string::npos;
          if (option && word->find_first_of("in") != std::string::npos) evaluated(c);
          if (!word || nameref || namesPS4(*word)) promptValue(c, false);
          return true;
        });
        break;
      }
      case Kind::Expansion: {
        // "${x@P}", and "${PS4:=…}" giving PS4 a value.
        const std::string_view t = ast.text(n);
        if (promptTransformation(ast, children, n) || t.starts_with("${PS4")) promptValue(n, false);
        // An indirect expansion ("${!x}") and a substring whose offset or length is more than
        // digits ("${x:n}", "${x:0:$len}"; "${x: -1}" and "${x:0:3}" evaluate only numbers).
        if (t.starts_with("${!")) evaluated(n);
        if (size_t colon = t.find(':'); colon != std::string_view::npos && colon + 1 < t.size() &&
                                        std::string_view("-=?+").find(t[colon + 1]) == std::string_view::npos &&
                                        t.substr(colon + 1).find_first_not_of("0123456789 -+:()}") !=
                                            std::string_view::npos)
          evaluated(n);
        break;
      }
      case Kind::FileRedirect:
      case Kind::HerestringRedirect: {
        Kind op = Kind::Other;
        TSNode target{};
        bool seenOp = false;
        children.each(n, [&](TSNode c, Kind ck, TSFieldId) {
          if (!ts_node_is_named(c)) {
            if (!seenOp) op = ck;
            seenOp = true;
            return true;
          }
          if (seenOp) {
            target = c;
            return false;
          }
          return true;
        });
        if (!ts_node_is_null(target)) {
          uint32_t to = ts_node_start_byte(target);
          if (to > start && ast.src.find('\n', start) < to) return flag("redirection without a target");
        }
        if (k == Kind::FileRedirect) {
          if (op == Kind::WriteOperator) {
            f.redirectToFile = true;
          } else if (op == Kind::DupOperator) {
            // ">&word" onto a word that is not a descriptor writes both streams to that file.
            TSNode dest = ts_node_child_by_field_id(n, g.destinationField);
            std::string_view d = ts_node_is_null(dest) ? std::string_view("-") : ast.text(dest);
            if (d != "-" && !allDigits(d)) f.redirectToFile = true;
          }
        }
        break;
      }
      case Kind::HeredocRedirect: {
        bool quoted = false;
        children.each(n, [&](TSNode c, Kind ck, TSFieldId) {
          if (ck == Kind::HeredocStart) quoted = ast.text(c).find_first_of("'\"\\") != std::string_view::npos;
          if (ck == Kind::HeredocBody && quoted) literalBodies.push_back({ts_node_start_byte(c), ts_node_end_byte(c)});
          if (ck == Kind::HeredocBody || ck == Kind::HeredocEnd)
            ast.bodies.push_back({ts_node_start_byte(c), ts_node_end_byte(c)});
          return true;
        });
        break;
      }
      case Kind::CommandSubstitution: {
        TSNode open = ts_node_child(n, 0);
        if (!ts_node_is_null(open) && g.kindOf(open) == Kind::Backquote)
          f.cmdSubstBackquote = true;
        else
          f.cmdSubstDollar = true;
        break;
      }
      case Kind::ProcessSubstitution:
        f.procSubst = true;
        break;
      default:
        break;
    }
    if (leaf) {
      switch (k) {
        case Kind::RawString:
        case Kind::AnsiCString:
        case Kind::Comment:
        case Kind::HeredocStart:
        case Kind::HeredocEnd:
          return true;
        case Kind::HeredocBody:
        case Kind::HeredocContent:
          for (auto& [s, e] : literalBodies)
            if (s <= start && end <= e) return true;
          break;
        default:
          break;
      }
      if (hasUnstructuredSubstitution(ast.text(n), k == Kind::Word)) return flag("unparsed substitution");
    }
    return true;
  });
  if (problem) return problem;
  if ((nameBracket || prompt) && nameOpener == '$') f.cmdSubstDollar = true;
  if ((nameBracket || prompt) && nameOpener == '`') f.cmdSubstBackquote = true;
  // A line the findings refuse anyway is refused, not left unanalysed.
  const bool refused =
      f.redirectToFile || f.cmdSubstDollar || f.cmdSubstBackquote || f.procSubst || !f.dangerousCmd.empty();
  if (promptUnknown && !refused) {
    where = promptAt;
    return "a value expanded as a prompt that the line does not show";
  }
  if (ast.blankedEvaluation && !evaluates) {
    evaluates = true;
    evaluatedAt = ts_node_start_point(ast.root());
  }
  if (readsInput && evaluates && !refused) {
    where = evaluatedAt;
    return "a value read from input evaluated as a number or a name";
  }

  // The grammar skips a backslash-escaped blank between words, whereas bash makes it part of a
  // word: "\ #x; rm y" is a comment to the grammar and two commands to bash.
  const std::string& src = ast.src;
  size_t leaf = 0;
  for (size_t i = src.find('\\'); i != std::string::npos && i + 1 < src.size(); i = src.find('\\', i + 2)) {
    if (src[i + 1] != ' ' && src[i + 1] != '\t') continue;
    while (leaf < leaves.size() && leaves[leaf].second <= i) ++leaf;
    bool covered = false;
    for (size_t k = leaf; k < leaves.size() && leaves[k].first <= i; ++k)
      if (i < leaves[k].second) covered = true;
    if (!covered) {
      where = ts_node_start_point(ast.root());
      return "escaped blank outside a word";
    }
  }
  return nullptr;
}

// The position of the first error or missing node.
TSPoint firstErrorPoint(TSNode root) {
  TSPoint p = ts_node_start_point(root);
  visitAll(root, [&](TSNode n, Kind k, Kind) {
    if (ts_node_is_missing(n) || k == Kind::Error) {
      p = ts_node_start_point(n);
      return false;
    }
    return true;
  });
  return p;
}

}  // namespace

// ---- Forms the grammar cannot read ----
//
// The grammar fails on some lines bash accepts: a here-document whose command is followed on its
// line by more syntax (`if a; then cat <<X; fi`, `{ cat <<X; }`), arithmetic with a base or a
// comma after an expansion (`(( 10#$n ))`, `(( $?, n=1 ))`), and conditions it cannot split
// (`[[ 3 \< 4 ]]`, `[[ $v == *@(a|b)* ]]`). When the first parse fails, the line is rewritten
// into a form the grammar reads and that holds the same commands, substitutions and
// redirections:
// - a here-document becomes a here-string holding its body, quoted as the body is read (literal
//   for a quoted delimiter; with expansions and substitutions otherwise), and the body lines are
//   taken out of the text after the line;
// - the inside of (( )), $(( )) and [[ ]] is blanked when it holds no substitution (nothing in it
//   can run a command then), so only its frame is left for the grammar.
// Anything the scan cannot place (an unclosed quote, a missing delimiter) ends it: the first
// parse's failure stands.

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isMeta(char c) {
  return isBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

// Whether a region can run nothing: no substitution of either kind, no process substitution, no
// line break or command separator, nothing expanded as a prompt ("@P", PS4; see checkAndWalk).
bool inert(std::string_view t) {
  if (t.find("@P") != std::string_view::npos || t.find("PS4") != std::string_view::npos) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '`' || c == '\n' || c == ';') return false;
    if ((c == '$' || c == '<' || c == '>') && i + 1 < t.size() && t[i + 1] == '(') return false;
  }
  return true;
}

// The end of the arithmetic opened at s[from] (just after "(("): the index after its "))", or
// npos when the parentheses do not close as one arithmetic expression.
size_t arithmeticEnd(std::string_view s, size_t from, size_t& budget) {
  int depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (budget == 0) return std::string_view::npos;
    --budget;
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) {
        --depth;
        continue;
      }
      return i + 1 < s.size() && s[i + 1] == ')' ? i + 2 : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The index of the "]]" closing the condition whose inside starts at from, or npos.
size_t conditionEnd(std::string_view s, size_t from, size_t& budget) {
  for (size_t i = from; i < s.size(); ++i) {
    if (budget == 0) return std::string_view::npos;
    --budget;
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = s.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      if (i >= s.size()) return std::string_view::npos;
    } else if (c == ']' && i + 1 < s.size() && s[i + 1] == ']' && isBlank(s[i - 1]) &&
               (i + 2 == s.size() || isMeta(s[i + 2]))) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Keeps the frame, puts "1" and blanks in place of an inert inside (line breaks kept).
void blankInside(std::string& out, std::string_view inside) {
  bool first = true;
  for (char c : inside) {
    if (c == '\n') {
      out += c;
    } else if (first && !isBlank(c)) {
      out += '1';
      first = false;
    } else {
      out += ' ';
    }
  }
}

struct PendingDoc {
  std::string delimiter;
  bool quoted = false;
  bool stripTabs = false;
  std::string body;
};

// The here-string standing for a here-document's body.
std::string hereString(const PendingDoc& d) {
  std::string out = "<<< ";
  if (d.quoted) {
    out += '\'';
    for (char c : d.body) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
    return out;
  }
  out += '"';
  for (size_t i = 0; i < d.body.size(); ++i) {
    char c = d.body[i];
    if (c == '\\' && i + 1 < d.body.size()) {
      out += c;
      out += d.body[++i];
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

struct GrammarForm {
  std::string text;
  std::vector<uint32_t> standIns;  // offsets of the here-strings put in for here-documents
  bool blanked = false;            // an arithmetic or [[ ]] inside was blanked
};

constexpr char kDocMark = '\x01';

std::optional<GrammarForm> grammarForm(std::string_view s) {
  if (s.find(kDocMark) != std::string_view::npos) return std::nullopt;
  enum class Frame : uint8_t { Code, Substitution, Double, Backquote };
  struct Level {
    Frame frame;
    int parens = 0;
  };
  std::vector<Level> stack{{Frame::Code}};
  std::vector<PendingDoc> pending, docs;
  std::string out;
  out.reserve(s.size() + 16);
  bool blanked = false;
  auto wordStart = [&](size_t i) { return i == 0 || isMeta(s[i - 1]); };
  // The searches for a closing "))" or "]]" may start at many places; together they read a few
  // times the text at most, so a line of unclosed openers costs no more than a short one.
  size_t budget = 8 * s.size() + 64;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    Frame frame = stack.back().frame;
    if (c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (frame == Frame::Backquote) {
      if (c == '`') stack.pop_back();
      out += c;
      ++i;
      continue;
    }
    if (c == '$' && s.substr(i).starts_with("$((")) {
      size_t end = arithmeticEnd(s, i + 3, budget);
      if (end != std::string_view::npos) {
        std::string_view inside = s.substr(i + 3, end - 2 - (i + 3));
        out += "$((";
        if (inert(inside)) {
          blankInside(out, inside);
          blanked = true;
        } else {
          out += inside;
        }
        out += "))";
        i = end;
        continue;
      }
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      stack.push_back({Frame::Substitution});
      out += "$(";
      i += 2;
      continue;
    }
    if (c == '`') {
      stack.push_back({Frame::Backquote});
      out += c;
      ++i;
      continue;
    }
    if (frame == Frame::Double) {
      if (c == '"') stack.pop_back();
      out += c;
      ++i;
      continue;
    }
    // Code: the top level or inside $( ).
    if (c == '"') {
      stack.push_back({Frame::Double});
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i, close + 1 - i));
      i = close + 1;
      continue;
    } else if (c == '#' && wordStart(i)) {
      size_t nl = s.find('\n', i);
      if (nl == std::string_view::npos) nl = s.size();
      out.append(s.substr(i, nl - i));
      i = nl;
      continue;
    } else if (c == '(' && s.substr(i).starts_with("((") && wordStart(i)) {
      size_t end = arithmeticEnd(s, i + 2, budget);
      if (end != std::string_view::npos) {
        std::string_view inside = s.substr(i + 2, end - 2 - (i + 2));
        out += "((";
        if (inert(inside)) {
          blankInside(out, inside);
          blanked = true;
        } else {
          out += inside;
        }
        out += "))";
        i = end;
        continue;
      }
      ++stack.back().parens;
    } else if (c == '[' && s.substr(i).starts_with("[[") && wordStart(i) && i + 2 < s.size() && isBlank(s[i + 2])) {
      size_t end = conditionEnd(s, i + 2, budget);
      if (end != std::string_view::npos && inert(s.substr(i + 2, end - (i + 2)))) {
        out += "[[";
        blankInside(out, s.substr(i + 2, end - (i + 2)));
        blanked = blanked || comparesNumbers(s.substr(i + 1, end - i));
        out += "]]";
        i = end + 2;
        continue;
      }
    } else if (c == '(') {
      ++stack.back().parens;
    } else if (c == ')') {
      if (frame == Frame::Substitution && stack.back().parens == 0) {
        stack.pop_back();
      } else if (stack.back().parens > 0) {
        --stack.back().parens;
      }
    } else if (c == '<' && s.substr(i).starts_with("<<") && !s.substr(i).starts_with("<<<") &&
               (i == 0 || s[i - 1] != '<')) {
      PendingDoc d;
      size_t j = i + 2;
      if (j < s.size() && s[j] == '-') {
        d.stripTabs = true;
        ++j;
      }
      while (j < s.size() && isBlank(s[j])) ++j;
      while (j < s.size() && !isMeta(s[j])) {
        char w = s[j];
        if (w == '\\' && j + 1 < s.size()) {
          d.quoted = true;
          d.delimiter += s[j + 1];
          j += 2;
        } else if (w == '\'' || w == '"') {
          d.quoted = true;
          size_t close = s.find(w, j + 1);
          if (close == std::string_view::npos) return std::nullopt;
          d.delimiter.append(s.substr(j + 1, close - j - 1));
          j = close + 1;
        } else if (w == '$' || w == '`') {
          return std::nullopt;  // a delimiter with an expansion: not one this scan places
        } else {
          d.delimiter += w;
          ++j;
        }
      }
      if (d.delimiter.empty()) return std::nullopt;
      pending.push_back(std::move(d));
      out += kDocMark;
      i = j;
      continue;
    } else if (c == '\n' && !pending.empty()) {
      out += c;
      ++i;
      // The bodies follow the line, one after the other.
      for (auto& d : pending) {
        bool closed = false;
        while (i < s.size() || !closed) {
          if (i >= s.size()) return std::nullopt;
          size_t nl = s.find('\n', i);
          std::string_view line = s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
          i = nl == std::string_view::npos ? s.size() : nl + 1;
          if (d.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
          if (line == d.delimiter) {
            closed = true;
            break;
          }
          d.body.append(line);
          d.body += '\n';
        }
        docs.push_back(std::move(d));
      }
      pending.clear();
      continue;
    }
    out += c;
    ++i;
  }
  if (!pending.empty() || stack.size() != 1) return std::nullopt;
  GrammarForm form;
  form.blanked = blanked;
  size_t next = 0;
  for (char c : out) {
    if (c != kDocMark) {
      form.text += c;
      continue;
    }
    if (next >= docs.size()) return std::nullopt;
    form.standIns.push_back(static_cast<uint32_t>(form.text.size()));
    form.text += hereString(docs[next++]);
  }
  if (next != docs.size()) return std::nullopt;
  return form;
}

// Parses src (already in the form the grammar reads) and checks the tree.
util::Result<std::unique_ptr<Impl>> parseText(std::string_view command, std::vector<uint32_t> standIns,
                                              bool blankedEvaluation = false) {
  auto impl = std::make_unique<Impl>();
  impl->src.assign(command);
  impl->standIns = std::move(standIns);
  impl->blankedEvaluation = blankedEvaluation;
  // A final line break changes nothing for bash, but spares the grammar a costly search at the
  // end of input (a pipeline ending the input otherwise takes ten times as long to parse). A
  // command ending in a backslash is left alone: the line break would join it to nothing.
  if (!command.empty() && command.back() != '\\') impl->src.push_back('\n');
  // One parser per thread, reset before each use; a parser is never shared between threads.
  struct ThreadParser {
    TSParser* p = ts_parser_new();
    bool ready = p && ts_parser_set_language(p, grammar().lang);
    ~ThreadParser() {
      if (p) ts_parser_delete(p);
    }
  };
  thread_local ThreadParser parser;
  if (!parser.ready) return util::fail("cmd: shell parser unavailable");
  ts_parser_reset(parser.p);
  impl->tree = ts_parser_parse_string(parser.p, nullptr, impl->src.data(), static_cast<uint32_t>(impl->src.size()));
  if (!impl->tree) return util::fail("cmd: parse failed");
  TSNode root = impl->root();
  if (ts_node_has_error(root)) {
    TSPoint p = firstErrorPoint(root);
    return util::failf("cmd:{}:{}: syntax error or incomplete command", p.row + 1, p.column + 1);
  }
  TSPoint where{};
  if (const char* problem = checkAndWalk(*impl, where))
    return util::failf("cmd:{}:{}: {}", where.row + 1, where.column + 1, problem);
  if (!impl->standIns.empty()) {
    // Each stand-in must be read as the here-string it was put in as.
    std::vector<uint32_t> found;
    visitAll(root, [&](TSNode n, Kind k, Kind) {
      if (k == Kind::HerestringRedirect) found.push_back(ts_node_start_byte(n));
      return true;
    });
    for (uint32_t at : impl->standIns)
      if (std::find(found.begin(), found.end(), at) == found.end())
        return util::fail("cmd: here-document not placed");
  }
  return impl;
}

}  // namespace

util::Result<BashAST> parseBashAST(std::string_view command) {
  auto parsed = parseText(command, {});
  if (!parsed) {
    auto form = grammarForm(command);
    if (!form || form->text == command) return util::fail(parsed.error());
    auto second = parseText(form->text, std::move(form->standIns), form->blanked);
    if (!second) return util::fail(parsed.error());
    parsed = std::move(second);
  }
  return BashAST(std::move(*parsed));
}

namespace {

// src without the here-document bodies.
std::string withoutBodies(const Impl& impl, const std::string& src) {
  std::string out;
  out.reserve(src.size());
  size_t from = 0;
  auto bodies = impl.bodies;
  std::sort(bodies.begin(), bodies.end());
  for (auto [s, e] : bodies) {
    if (s < from || e > src.size()) continue;
    out.append(src, from, s - from);
    from = e;
  }
  out.append(src, from, std::string::npos);
  return out;
}

void blank(std::string& text, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to && i < text.size(); ++i)
    if (text[i] != '\n') text[i] = ' ';
}

}  // namespace

std::string BashAST::lineText() const {
  // Here-document bodies are data, not command lines: they are left out (bodies standing in a
  // here-string are inside its quotes already).
  return withoutBodies(*impl_, impl_->src);
}

std::string BashAST::operatorText() const {
  const Impl& ast = *impl_;
  std::string text = ast.src;
  visitAll(ast.root(), [&](TSNode n, Kind k, Kind parent) {
    uint32_t count = ts_node_child_count(n);
    switch (k) {
      case Kind::RawString:
      case Kind::String:
      case Kind::AnsiCString:
        blank(text, ts_node_start_byte(n), ts_node_end_byte(n));
        break;
      case Kind::TestCommand:
      case Kind::ArithmeticExpansion:
      case Kind::CStyleFor:
        // Between the opening and the closing signs ("[[" "]]", "((" "))", "$((" "))", and the
        // head of the C-style for) everything compares or computes.
        if (count >= 2) {
          TSNode first = ts_node_child(n, k == Kind::CStyleFor ? 1 : 0);
          uint32_t close = ts_node_start_byte(ts_node_child(n, count - 1));
          if (k == Kind::CStyleFor)
            for (uint32_t i = 0; i < count; ++i)
              if (ast.text(ts_node_child(n, i)) == "))") close = ts_node_start_byte(ts_node_child(n, i));
          blank(text, ts_node_end_byte(first), close);
        }
        break;
      default:
        // The braces of a command group or a function's body.
        if (parent == Kind::CompoundStatement && !ts_node_is_named(n)) {
          std::string_view t = ast.text(n);
          if (t == "{" || t == "}") blank(text, ts_node_start_byte(n), ts_node_end_byte(n));
        }
        break;
    }
    return true;
  });
  return withoutBodies(ast, text);
}

astFindings walkAST(const BashAST& tree) { return tree.impl().findings; }

bool setsVariables(const BashAST& tree) { return tree.impl().setsVariables; }

std::vector<SimpleCommand> simpleCommands(const BashAST& tree) {
  const Impl& ast = tree.impl();
  Children children;
  std::vector<SimpleCommand> out;
  visitAll(ast.root(), [&](TSNode n, Kind k, Kind) {
    if (k != Kind::Command) return true;
    CommandParts parts = commandParts(children, n);
    SimpleCommand c;
    c.assigns = parts.assigns;
    c.words.push_back(plainWord(ast, parts.name));
    c.values.push_back(fixedWord(ast, parts.name));
    for (TSNode a : parts.args) {
      c.words.push_back(plainWord(ast, a));
      c.values.push_back(fixedWord(ast, a));
    }
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

ASTVerdict findingsVerdict(const astFindings& f) {
  ASTVerdict v;
  v.parsed = true;
  auto refuse = [&](const char* id, std::string reason) {
    v.ok = false;
    v.id = id;
    v.reason = std::move(reason);
  };
  if (f.redirectToFile)
    refuse("ast_redirections", "output redirection detected — use Write/Create/Append tools instead");
  else if (f.cmdSubstDollar)
    refuse("ast_cmd_subst", "$() command substitution detected — run the inner command in a separate Execute call");
  else if (f.cmdSubstBackquote)
    refuse("ast_cmd_subst_backquote",
           "backtick command substitution detected — run the inner command in a separate Execute call");
  else if (f.procSubst)
    refuse("ast_proc_subst", "process substitution <(...)/>(...) detected");
  else if (!f.dangerousCmd.empty())
    refuse("ast_zsh_dangerous", "zsh-dangerous command detected: " + f.dangerousCmd);
  return v;
}

ASTVerdict validateBashAST(std::string_view command) {
  auto tree = parseBashAST(command);
  if (!tree) return ASTVerdict{};  // parsed false
  return findingsVerdict(walkAST(*tree));
}

}  // namespace solvaren::tools::bash
