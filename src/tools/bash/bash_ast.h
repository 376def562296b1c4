// The syntax-tree side of the shell-command safety analysis: a command line is parsed as Bash
// (nothing is ever run) and the whole tree is walked for file redirections, command and process
// substitutions and the heads of simple commands. A parse fails on any syntax error or incomplete
// command, and also where the grammar would accept what bash refuses or would leave a
// substitution unstructured, so a tree that parsed is one the walk can trust.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace solvaren::tools::bash {

// One simple command of a parsed tree: its words in order. A word that is not made of plain
// literals only (quoted text, expansions, substitutions) is "" here.
struct SimpleCommand {
  std::vector<std::string> words;
  // Each word's value as the command receives it, when the text alone fixes it (plain, quoted or
  // escaped text); nullopt when an expansion, a substitution, a glob or a brace could change it.
  std::vector<std::optional<std::string>> values;
  // Variables are set for this command alone ("NAME=value program ..."): a reading program may
  // then run another (git's external diff, the input filter of less).
  bool assigns = false;
};

// A parsed command line. Move-only; owns the tree.
class BashAST {
 public:
  struct Impl;
  explicit BashAST(std::unique_ptr<Impl> impl);
  BashAST(BashAST&&) noexcept;
  BashAST& operator=(BashAST&&) noexcept;
  ~BashAST();

  // The tree in s-expression form (tests and diagnostics).
  std::string sexp() const;
  // The command as its lines are read for commands: here-document bodies left out.
  std::string lineText() const;
  // lineText with what is no pipe, redirection or brace expansion blanked: quoted text, the
  // insides of [[ ]], (( )), $(( )) and the C-style for's head (where |, < and > compare or
  // compute), and the braces of a command group or function body.
  std::string operatorText() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses command in the Bash dialect (source name "cmd"). The error says where the parse failed.
util::Result<BashAST> parseBashAST(std::string_view command);

struct astFindings {
  bool redirectToFile = false;     // ">", ">>", ">|", "&>", "&>>" (and ">&" onto a file)
  bool cmdSubstDollar = false;     // $( )
  bool cmdSubstBackquote = false;  // ` `
  bool procSubst = false;          // <( ) or >( )
  std::string dangerousCmd;        // head of the last simple command that is zsh-dangerous
};

// Visits every node of the tree; never stops early.
astFindings walkAST(const BashAST& tree);

// Whether the line sets or unsets variables for what runs after it: an assignment, a declaration
// (declare, export, local, readonly, typeset), unset, a for loop's variable, read, mapfile,
// getopts, printf -v. A reading program may take such a variable as its instructions (git's pager
// and external diff), and arithmetic may run what a variable holds.
bool setsVariables(const BashAST& tree);

// Every simple command of the tree, in source order, nested ones included (inside substitutions,
// function bodies, loops, conditions).
std::vector<SimpleCommand> simpleCommands(const BashAST& tree);

struct ASTVerdict {
  bool parsed = false;
  bool ok = true;
  std::string reason;
  std::string id;
};

// The verdict of a walk: the first finding in priority order, with its id and reason.
ASTVerdict findingsVerdict(const astFindings& findings);

// parsed false when the parse failed; otherwise ok and the first finding in priority order
// (ast_redirections, ast_cmd_subst, ast_cmd_subst_backquote, ast_proc_subst, ast_zsh_dangerous).
ASTVerdict validateBashAST(std::string_view command);

}  // namespace solvaren::tools::bash
