#include "tools/bash/bash_ast.h"

#include <tree_sitter/api.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/bash/bash_security.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace solvaren::tools::bash {

struct BashAST::Impl {
  std::string src;
  TSTree* tree = nullptr;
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

bool is(TSNode n, const char* type) { return std::strcmp(ts_node_type(n), type) == 0; }

// Visits every node below root (root included) in source order without recursion, so deeply
// nested input cannot exhaust the stack. fn(node, parent) returns nothing; anonymous nodes are
// visited too.
template <class F>
void visitAll(TSNode root, F&& fn) {
  std::vector<std::pair<TSNode, TSNode>> stack;
  stack.push_back({root, TSNode{}});
  while (!stack.empty()) {
    auto [node, parent] = stack.back();
    stack.pop_back();
    fn(node, parent);
    uint32_t count = ts_node_child_count(node);
    for (uint32_t i = count; i > 0; --i) stack.push_back({ts_node_child(node, i - 1), node});
  }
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

// The anonymous operator token of a redirect node ("" when none).
std::string_view redirectOperator(TSNode n) {
  uint32_t count = ts_node_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(n, i);
    if (!ts_node_is_named(c)) return ts_node_type(c);
  }
  return {};
}

// The first child after the operator token of a redirect node.
TSNode redirectTarget(TSNode n) {
  uint32_t count = ts_node_child_count(n);
  bool seenOp = false;
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(n, i);
    if (!ts_node_is_named(c)) {
      seenOp = true;
      continue;
    }
    if (seenOp) return c;
  }
  return TSNode{};
}

bool isPlainLiteral(TSNode n) { return is(n, "word") || is(n, "number"); }

// A word's text when it is made of plain literals only, else "".
std::string plainWord(const BashAST::Impl& ast, TSNode word) {
  if (ts_node_is_null(word)) return {};
  if (is(word, "command_name")) {
    if (ts_node_child_count(word) != 1) return {};
    word = ts_node_child(word, 0);
  }
  if (isPlainLiteral(word)) return std::string(ast.text(word));
  if (is(word, "concatenation")) {
    uint32_t count = ts_node_child_count(word);
    if (count == 0) return {};
    for (uint32_t i = 0; i < count; ++i)
      if (!isPlainLiteral(ts_node_child(word, i))) return {};
    return std::string(ast.text(word));
  }
  return {};
}

// The first word of a simple command as plain text.
std::string commandHead(const BashAST::Impl& ast, TSNode command) {
  return plainWord(ast, ts_node_child_by_field_name(command, "name", 4));
}

// The argument words of a command node, in order.
std::vector<TSNode> commandArguments(TSNode command) {
  std::vector<TSNode> out;
  uint32_t count = ts_node_child_count(command);
  for (uint32_t i = 0; i < count; ++i) {
    const char* field = ts_node_field_name_for_child(command, i);
    if (field && std::strcmp(field, "argument") == 0) out.push_back(ts_node_child(command, i));
  }
  return out;
}

// The head a command really runs: "time [-p] X" and "coproc X" run X.
std::string effectiveHead(const BashAST::Impl& ast, TSNode command) {
  std::string head = commandHead(ast, command);
  auto args = commandArguments(command);
  size_t i = 0;
  while (head == "time" || head == "coproc") {
    if (head == "time")
      while (i < args.size() && ast.text(args[i]) == "-p") ++i;
    if (i >= args.size()) break;
    head = plainWord(ast, args[i++]);
  }
  return head;
}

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

// A here-document whose delimiter is quoted in any way has a literal body.
bool heredocIsQuoted(const BashAST::Impl& ast, TSNode redirect) {
  uint32_t count = ts_node_named_child_count(redirect);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_named_child(redirect, i);
    if (is(c, "heredoc_start")) {
      auto t = ast.text(c);
      return t.find_first_of("'\"\\") != std::string_view::npos;
    }
  }
  return false;
}

bool isStatementChild(TSNode c) {
  return ts_node_is_named(c) && !is(c, "comment") && !is(c, "elif_clause") && !is(c, "else_clause");
}

// Bodies that bash requires to hold at least one command: { }, ( ), do … done, then …, else ….
const char* emptyBodyProblem(TSNode n) {
  if (is(n, "compound_statement") || is(n, "do_group") || is(n, "subshell")) {
    uint32_t count = ts_node_child_count(n);
    for (uint32_t i = 0; i < count; ++i)
      if (isStatementChild(ts_node_child(n, i))) return nullptr;
    return "empty command list";
  }
  if (is(n, "if_statement") || is(n, "elif_clause") || is(n, "else_clause")) {
    bool need = false;
    uint32_t count = ts_node_child_count(n);
    for (uint32_t i = 0; i < count; ++i) {
      TSNode c = ts_node_child(n, i);
      if (!ts_node_is_named(c)) {
        std::string_view t = ts_node_type(c);
        if (t == "then" || t == "else") {
          if (need) return "empty command list";
          need = true;
        } else if (t == "fi" || t == "elif") {
          if (need) return "empty command list";
        }
        continue;
      }
      if (is(c, "elif_clause") || is(c, "else_clause")) {
        if (need) return "empty command list";
        continue;
      }
      if (!is(c, "comment")) need = false;
    }
    if (need) return "empty command list";
  }
  return nullptr;
}

// What the grammar accepts but bash refuses as incomplete or malformed. Returns the problem, or
// nullptr for a sound tree.
const char* structuralProblem(const BashAST::Impl& ast, TSNode root, TSPoint& where) {
  const char* problem = nullptr;
  // Here-document bodies that are literal; their text is not searched for substitutions.
  std::vector<TSNode> literalBodies;
  // Byte ranges of all leaves, in source order.
  std::vector<std::pair<uint32_t, uint32_t>> leaves;
  visitAll(root, [&](TSNode n, TSNode parent) {
    if (problem) return;
    if (ts_node_child_count(n) == 0) leaves.push_back({ts_node_start_byte(n), ts_node_end_byte(n)});
    auto flag = [&](const char* p) {
      problem = p;
      where = ts_node_start_point(n);
    };
    if (!ts_node_is_named(n)) {
      std::string_view t = ts_node_type(n);
      if ((t == ";;" || t == ";&" || t == ";;&") && (ts_node_is_null(parent) || !is(parent, "case_item")))
        flag("case terminator outside case");
      return;
    }
    uint32_t width = ts_node_end_byte(n) - ts_node_start_byte(n);
    if (width == 0 && (is(n, "word") || is(n, "command") || is(n, "command_name"))) {
      flag("missing command");
      return;
    }
    if (is(n, "word") && hasUnescapedBlank(ast.text(n))) {
      flag("malformed word");
      return;
    }
    if (const char* p = emptyBodyProblem(n)) {
      flag(p);
      return;
    }
    if (is(n, "command")) {
      TSNode name = ts_node_child_by_field_name(n, "name", 4);
      if (!ts_node_is_null(name) && ts_node_eq(ts_node_named_child(n, 0), name)) {
        auto head = ast.text(name);
        if (isMisplacedReserved(head)) {
          flag("reserved word in command position");
          return;
        }
        // "time" and "coproc" put the next word in command position again.
        auto args = commandArguments(n);
        std::string_view prefix = head;
        size_t i = 0;
        while (prefix == "time" || prefix == "coproc") {
          if (prefix == "time")
            while (i < args.size() && ast.text(args[i]) == "-p") ++i;
          if (i >= args.size()) {
            if (prefix == "coproc") {
              flag("coproc without a command");
              return;
            }
            break;
          }
          std::string_view next = ast.text(args[i]);
          if (isMisplacedReserved(next) && !(prefix == "time" && next == "!")) {
            flag("reserved word in command position");
            return;
          }
          prefix = next;
          ++i;
        }
      }
    }
    if (is(n, "file_redirect") || is(n, "herestring_redirect")) {
      TSNode target = redirectTarget(n);
      if (!ts_node_is_null(target)) {
        uint32_t from = ts_node_start_byte(n), to = ts_node_start_byte(target);
        if (to > from && ast.src.substr(from, to - from).find('\n') != std::string::npos) {
          flag("redirection without a target");
          return;
        }
      }
    }
    if (is(n, "heredoc_redirect") && heredocIsQuoted(ast, n)) {
      uint32_t count = ts_node_named_child_count(n);
      for (uint32_t i = 0; i < count; ++i) {
        TSNode c = ts_node_named_child(n, i);
        if (is(c, "heredoc_body")) literalBodies.push_back(c);
      }
    }
    if (ts_node_child_count(n) == 0) {
      std::string_view t = ts_node_type(n);
      if (t == "raw_string" || t == "ansi_c_string" || t == "comment" || t == "heredoc_start" ||
          t == "heredoc_end")
        return;
      if (t == "heredoc_body" || t == "heredoc_content") {
        for (auto& b : literalBodies)
          if (ts_node_start_byte(b) <= ts_node_start_byte(n) && ts_node_end_byte(n) <= ts_node_end_byte(b))
            return;
      }
      if (hasUnstructuredSubstitution(ast.text(n), t == "word")) flag("unparsed substitution");
    }
  });
  if (problem) return problem;
  // The grammar skips a backslash-escaped blank between words, whereas bash makes it part of a
  // word: "\ #x; rm y" is a comment to the grammar and two commands to bash.
  const std::string& src = ast.src;
  size_t leaf = 0;
  for (size_t i = 0; i + 1 < src.size(); ++i) {
    if (src[i] != '\\') continue;
    if (src[i + 1] == ' ' || src[i + 1] == '\t') {
      while (leaf < leaves.size() && leaves[leaf].second <= i) ++leaf;
      bool covered = false;
      for (size_t k = leaf; k < leaves.size() && leaves[k].first <= i; ++k)
        if (leaves[k].first <= i && i < leaves[k].second) covered = true;
      if (!covered) {
        where = ts_node_start_point(root);
        return "escaped blank outside a word";
      }
    }
    ++i;  // the escaped character
  }
  return nullptr;
}

// The position of the first error or missing node.
TSPoint firstErrorPoint(TSNode root) {
  TSPoint p = ts_node_start_point(root);
  bool found = false;
  visitAll(root, [&](TSNode n, TSNode) {
    if (found) return;
    if (ts_node_is_missing(n) || is(n, "ERROR")) {
      p = ts_node_start_point(n);
      found = true;
    }
  });
  return p;
}

bool isDescriptorDuplication(const BashAST::Impl& ast, TSNode redirect) {
  TSNode target = ts_node_child_by_field_name(redirect, "destination", 11);
  if (ts_node_is_null(target)) return true;
  auto t = ast.text(target);
  if (t == "-") return true;
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

util::Result<BashAST> parseBashAST(std::string_view command) {
  auto impl = std::make_unique<BashAST::Impl>();
  impl->src.assign(command);
  TSParser* parser = ts_parser_new();
  if (!parser || !ts_parser_set_language(parser, tree_sitter_bash())) {
    if (parser) ts_parser_delete(parser);
    return util::fail("cmd: shell parser unavailable");
  }
  impl->tree = ts_parser_parse_string(parser, nullptr, impl->src.data(), static_cast<uint32_t>(impl->src.size()));
  ts_parser_delete(parser);
  if (!impl->tree) return util::fail("cmd: parse failed");
  TSNode root = impl->root();
  if (ts_node_has_error(root)) {
    TSPoint p = firstErrorPoint(root);
    return util::failf("cmd:{}:{}: syntax error or incomplete command", p.row + 1, p.column + 1);
  }
  TSPoint where{};
  if (const char* problem = structuralProblem(*impl, root, where))
    return util::failf("cmd:{}:{}: {}", where.row + 1, where.column + 1, problem);
  return BashAST(std::move(impl));
}

astFindings walkAST(const BashAST& tree) {
  const auto& ast = tree.impl();
  astFindings f;
  visitAll(ast.root(), [&](TSNode n, TSNode) {
    if (!ts_node_is_named(n)) return;
    if (is(n, "file_redirect")) {
      auto op = redirectOperator(n);
      if (op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>") {
        f.redirectToFile = true;
      } else if (op == ">&" && !isDescriptorDuplication(ast, n)) {
        // ">&word" with a word that is not a descriptor writes both streams to that file.
        f.redirectToFile = true;
      }
    } else if (is(n, "command_substitution")) {
      std::string_view open = ts_node_child_count(n) > 0 ? ts_node_type(ts_node_child(n, 0)) : "";
      if (open == "`" || open == "$`")
        f.cmdSubstBackquote = true;
      else
        f.cmdSubstDollar = true;
    } else if (is(n, "process_substitution")) {
      f.procSubst = true;
    } else if (is(n, "command")) {
      std::string head = commandHead(ast, n);
      if (isZshDangerousCommand(head)) f.dangerousCmd = head;
      std::string inner = effectiveHead(ast, n);
      if (inner != head && isZshDangerousCommand(inner)) f.dangerousCmd = inner;
    }
  });
  return f;
}

std::vector<SimpleCommand> simpleCommands(const BashAST& tree) {
  const auto& ast = tree.impl();
  std::vector<SimpleCommand> out;
  visitAll(ast.root(), [&](TSNode n, TSNode) {
    if (!ts_node_is_named(n) || !is(n, "command")) return;
    SimpleCommand c;
    c.words.push_back(commandHead(ast, n));
    for (TSNode a : commandArguments(n)) c.words.push_back(plainWord(ast, a));
    out.push_back(std::move(c));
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
