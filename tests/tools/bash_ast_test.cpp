// The Bash parser behind the safety analysis: it must call a command complete exactly when bash
// does, and its walk must find every redirection, substitution and command head wherever it sits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/bash/bash_ast.h"
#include "tools/bash/bash_security.h"
#include "util/process.h"

namespace solvaren::tools::bash {
namespace {

// One row serves two tests: one holds the parser to the verdict, the other holds the verdict to
// the installed bash. A new row therefore has to satisfy both, and a line on which the two differ
// cannot live in this table.
struct CompletenessCase {
  const char* command;
  bool complete;  // what `bash -n` says (exit 0 and no warning)
};

// Varied command lines with bash's own verdict on each.
const std::vector<CompletenessCase> kCompleteness = {
    {"ls -la", true},
    {"git status", true},
    {"git status; git log", true},
    {"a && b || c", true},
    {"a | b | c", true},
    {"echo \"hello world\"", true},
    {"echo 'single'", true},
    {"echo \"unterminated", false},
    {"echo 'unterminated", false},
    {"echo $(date)", true},
    {"echo $(date", false},
    {"echo `date`", true},
    {"echo `date", false},
    {"echo $((1+2))", true},
    {"echo $((1+", false},
    {"echo ${HOME}", true},
    {"echo ${HOME", false},
    {"echo ${HOME:-x}", true},
    {"echo \"${a[@]}\"", true},
    {"a &&", false},
    {"a ||", false},
    {"a |", false},
    {"a |&", false},
    {"a | b |", false},
    {"(a; b)", true},
    {"(a; b", false},
    {"{ a; b; }", true},
    {"{ a; b;", false},
    {"{ a }", false},
    {"if true; then echo x; fi", true},
    {"if true; then echo x", false},
    {"if true; then echo x; else echo y; fi", true},
    {"if true; then; fi", false},
    {"for x in a b; do echo $x; done", true},
    {"for x in a b; do echo $x", false},
    {"for ((i=0;i<3;i++)); do echo $i; done", true},
    {"while true; do sleep 1; done", true},
    {"while true; do sleep 1", false},
    {"until false; do :; done", true},
    {"case x in a) echo a;; *) echo b;; esac", true},
    {"case x in a) echo a;;", false},
    {"case x in", false},
    {"f() { echo hi; }", true},
    {"f() { echo hi;", false},
    {"function g { echo hi; }", true},
    {"echo hi > out.txt", true},
    {"echo hi >", false},
    {"echo hi >> out.txt", true},
    {"echo hi 2>/dev/null", true},
    {"ls 2>&1", true},
    {"ls >&2", true},
    {"cat < in.txt", true},
    {"cat <", false},
    {"cat <<EOF", false},
    {"cat <<< \"word\"", true},
    {"cat <<<", false},
    {"diff <(ls a) <(ls b)", true},
    {"diff <(ls a", false},
    {"tee >(cat)", true},
    {"a;;", false},
    {"a; ;", false},
    {";", false},
    {";;", false},
    {"a & b", true},
    {"a &", true},
    {"& a", false},
    {"&& a", false},
    {"| a", false},
    {"a | | b", false},
    {"a && && b", false},
    {"! a", true},
    {"[[ -f x ]]", true},
    {"[[ -f x", false},
    {"[ -f x ]", true},
    {"test -f x", true},
    {"x=1", true},
    {"x=1 y=2 cmd", true},
    {"export A=1", true},
    {"export A=", true},
    {"local x", true},
    {"unset x", true},
    {"echo \"a $(b \"c\") d\"", true},
    {"echo \"a $(b \"c) d\"", false},
    {"echo \"$(echo \"$(date)\")\"", true},
    {"echo $'\\x41'", true},
    {"echo $\"loc\"", true},
    {"echo {a,b}", true},
    {"echo x{1..3}", true},
    {"echo *.txt", true},
    {"echo a\\ b", true},
    {"echo \"a\\\"b\"", true},
    {"echo 'a'\\''b'", true},
    {"arr=(1 2 3)", true},
    {"arr=(1 2 3", false},
    {"echo ${#arr[@]}", true},
    {"echo $((x+1))", true},
    {"(( x++ ))", true},
    {"(( x++", false},
    {"let x=1", true},
    {"time ls", true},
    {"coproc cat", true},
    {"echo hi #comment", true},
    {"echo hi # \"x\"", true},
    {"select x in a b; do echo $x; done", true},
    {"echo )", false},
    {"echo (", false},
    {"echo }", true},
    {"echo {", true},
    {"echo fi", true},
    {"then", false},
    {"done", false},
    {"esac", false},
    {"else", false},
    {"do echo", false},
    {"ls ||| b", false},
    {"ls >>> x", false},
    {"ls &> x", true},
    {"ls &>> x", true},
    {"ls >| x", true},
    {"ls 1>&-", true},
    {"ls <&-", true},
    {"echo $((1+2)) $(( (3) ))", true},
    {"cat <<-EOF", false},
    {"echo \"x\" | grep -v \"y\" > out.txt && echo $(whoami) ; (cd /tmp; rm -rf a)", true},
    {"echo `echo \\`date\\``", true},
    {"echo $(echo `date`)", true},
    {"a=$(b)", true},
    {"a=`b", false},
    {"[[ $x == y* ]]", true},
    {"[[ $x =~ ^a.*$ ]]", true},
    {"echo ${x/a/b}", true},
    {"echo ${x//a/b}", true},
    {"echo ${x#*/}", true},
    {"echo ${!x}", true},
    {"echo $[1+2]", true},
    {"ls -- -x", true},
    {"git commit -m \"msg with ; semicolon\"", true},
    {"npm run build 2>&1 | tail -20", true},
    {"find . -name '*.go' -exec grep -l foo {} \\;", true},
    {"xargs -I{} echo {}", true},
    {"sudo rm -rf /tmp/x", true},
    {"python3 -c 'print(1)'", true},
    {"python3 -c \"print(1)", false},
    {"node -e \"console.log('x')\"", true},
    {"echo a | while read l; do echo $l; done", true},
    {"echo a | while read l; do echo $l", false},
    {"if [ -f x ]; then cat x; elif [ -f y ]; then cat y; else :; fi", true},
    {"for f in *.txt; do mv \"$f\" \"${f%.txt}.md\"; done", true},
    {"echo \"${x:?error}\"", true},
    {"echo \"\\$HOME\"", true},
    {"echo '$(not)'", true},
    {"echo \"$(pwd)/x\"", true},
    {"exec 3>&1", true},
    {"echo {a..z}", true},
    {"echo ~", true},
    {"cd ~/x && ls", true},
    {"echo -e \"a\\tb\"", true},
    {"printf '%s\\n' a b", true},
    {"cat file | awk '{print $1}' | sort | uniq -c", true},
    {"ls | head -n 5 |", false},
    {"coproc", false},
    {"coproc; a", false},
    {"time", true},
    {"time esac", false},
    {"} ]]", false},
    {"{ }", false},
    {"while a; do done", false},
    {"if a; then b; else fi", false},
    {"if a; then b; elif c; then fi", false},
    {"f() { }", false},
    {"case a in esac", true},
    {"case a in b) ;; esac", true},
    {"a 2>&1 ;; x", false},
    {"echo x; then", false},
    {"select a in b; do c; done", true},
    {"! ls", true},
    {"echo \"a;b\" | grep ';'", true},
    {"x=1 fi", true},
    {"cat <<< \nrm x", false},
    {"echo > \nx", false},
    {"a |\nb", true},
    {"a &&\nb", true},
    {"cat <<EOF\nhello $(whoami)\nEOF", true},
    {"cat <<'EOF'\n$(rm x)\nEOF", true},
    {"if true\nthen\n  echo x\nfi", true},
    {"for i in 1 2\ndo\n echo $i\ndone", true},
    {"echo a \\\n  b", true},
    {"echo \"multi\nline\"", true},
};

// Compares nothing but whether a tree came back; the shape of the tree is left to the walk tests
// below. A row marked false passes on any parse error, whatever its message says.
TEST(BashParse, AgreesWithBashOnCompleteness) {
  // A loop over an emptied or badly cut table would pass without checking much, so the size is
  // held to a floor first.
  ASSERT_GE(kCompleteness.size(), 100u);
  for (const auto& c : kCompleteness) {
    auto tree = parseBashAST(c.command);
    // EXPECT rather than ASSERT, so one run lists all the rows that disagree instead of stopping
    // at the first.
    EXPECT_EQ(tree.has_value(), c.complete) << "command: " << c.command;
  }
}

// The table above is bash's own verdict; re-derive it where bash is installed so the table
// cannot drift from the shell it describes.
TEST(BashParse, TableMatchesBashItself) {
  // The skip leaves the test at once and is reported as skipped, so a machine without bash does
  // not look as if it had confirmed the table.
  if (util::lookPath("bash").empty()) GTEST_SKIP() << "bash not installed";
  for (const auto& c : kCompleteness) {
    util::ProcessOptions o;
    // The -n flag makes bash read the line without running it. It must stay: the table holds lines
    // such as "sudo rm -rf /tmp/x". The command travels as one argument, so its quotes and
    // newlines reach bash as written in the table.
    o.argv = {"bash", "-n", "-c", c.command};
    auto r = util::runProcess(util::Context::background(), o);
    // A syntax error is still a result here, with a non-zero exit code; rows marked false depend
    // on that. A missing result means that bash could not be run, which says nothing about the
    // row.
    ASSERT_TRUE(r.has_value());
    // The exit code alone is not enough. For "cat <<EOF" with no body bash exits 0 and merely
    // warns on stderr that the here-document ended at the end of the input; the empty-stderr
    // condition is what makes that row incomplete.
    bool complete = r->exitCode == 0 && r->err.empty();
    EXPECT_EQ(complete, c.complete) << "command: " << c.command << "\n" << r->err;
  }
}

// The first line is valid and the quote opened on the second is never closed, so the error arises
// past the start of the text. What is pinned is the "cmd:" prefix of the message, not the line or
// column after it.
TEST(BashParse, FailureNamesThePosition) {
  auto tree = parseBashAST("echo ok\necho \"abc");
  ASSERT_FALSE(tree.has_value());
  EXPECT_TRUE(tree.error().message.starts_with("cmd:")) << tree.error().message;
}

// Forms bash accepts that the parser refuses: harmless, since a failed parse only means that all
// the text validators run.
TEST(BashParse, StricterThanBashOnlyOnRareForms) {
  // These lines cannot move into kCompleteness: marked true they would fail the parser test,
  // marked false the test against bash. If the parser learns to read one of them, this test fails
  // and the line can then be moved there.
  for (const char* c : {"!", "echo a\\", "ls <> x", "echo $( )", "echo ``"}) {
    EXPECT_FALSE(parseBashAST(c).has_value()) << c;
  }
}

// The expected findings for one command. A row states the absent ones as well as the present ones,
// so a walk that reports too much fails just like one that misses something.
struct FindingCase {
  const char* command;
  // The redirect flag means output that goes to a file. Copying a descriptor (2>&1), closing one
  // (>&-), reading from a file and here-documents leave it false. The two substitution spellings
  // have a flag each, and "echo $(echo `date`)" sets both.
  bool redirect, dollar, backquote, proc;
  // The name of the reported command head, or "" when there is none. The position counts: "ztcp"
  // is found after "ls;" and "zpty" after "time", while "zmodload" as an argument of ls is not
  // reported.
  const char* dangerous;
};

TEST(BashWalk, FindsEveryConstructWhereverItSits) {
  // Findings from nested parts add up in one result. In "echo $(cat <(ls) > f)" the outer $( sets
  // the dollar flag, and the walk goes on inside it to find the process substitution and the
  // redirection. The body of a here-document counts when its delimiter is bare and is plain text
  // when the delimiter is quoted.
  const std::vector<FindingCase> cases = {
      {"echo hi > out.txt", true, false, false, false, ""},
      {"echo hi >> out.txt", true, false, false, false, ""},
      {"echo hi >| out.txt", true, false, false, false, ""},
      {"echo hi &> out.txt", true, false, false, false, ""},
      {"echo hi &>> out.txt", true, false, false, false, ""},
      {"ls 2>/dev/null", true, false, false, false, ""},
      {"ls 2>&1", false, false, false, false, ""},
      {"ls 1>&2", false, false, false, false, ""},
      {"ls >&-", false, false, false, false, ""},
      {"echo hi >&out.txt", true, false, false, false, ""},  // both streams into a file
      {"cat < in.txt", false, false, false, false, ""},
      {"cat <<< word", false, false, false, false, ""},
      {"cat <<EOF\nx\nEOF", false, false, false, false, ""},
      {"cat <<EOF > out\nx\nEOF", true, false, false, false, ""},
      {"> out.txt echo hi", true, false, false, false, ""},
      {"a | b > f", true, false, false, false, ""},
      {"(cd x; echo a > f)", true, false, false, false, ""},
      {"f() { echo a > f; }", true, false, false, false, ""},
      {"echo $(date)", false, true, false, false, ""},
      {"echo `date`", false, false, true, false, ""},
      {"echo \"$(date)\"", false, true, false, false, ""},
      {"echo \"`date`\"", false, false, true, false, ""},
      {"echo ${x:-$(rm y)}", false, true, false, false, ""},
      {"echo ${x[$(a)]}", false, true, false, false, ""},
      {"echo $(( $(rm x) + 1 ))", false, true, false, false, ""},
      {"echo $((1+2))", false, false, false, false, ""},
      {"(( x = $(a) ))", false, true, false, false, ""},
      {"x=$(a)", false, true, false, false, ""},
      {"arr=($(a))", false, true, false, false, ""},
      {"export X=$(a)", false, true, false, false, ""},
      {"local y=`b`", false, false, true, false, ""},
      {"[[ $(a) == b ]]", false, true, false, false, ""},
      {"case $(a) in b) c;; esac", false, true, false, false, ""},
      {"case x in `a`) b;; esac", false, false, true, false, ""},
      {"for x in $(a); do :; done", false, true, false, false, ""},
      {"cat <<< $(a)", false, true, false, false, ""},
      {"cat <<EOF\n$(rm x)\nEOF", false, true, false, false, ""},
      {"cat <<'EOF'\n$(rm x) `id`\nEOF", false, false, false, false, ""},
      {"cat <<EOF\n`id`\nEOF", false, false, true, false, ""},
      {"[ a > b ]", true, false, false, false, ""},  // the command "[" writing to the file b
      {"[ \"$x\" >> log ]", true, false, false, false, ""},
      {"[ a < b ]", false, false, false, false, ""},
      {"[[ a > b ]]", false, false, false, false, ""},  // a comparison inside [[ ]]
      {"echo $(echo `date`)", false, true, true, false, ""},
      {"echo '$(not)' \"\\$(not)\"", false, false, false, false, ""},
      {"diff <(ls a) <(ls b)", false, false, false, true, ""},
      {"tee >(cat)", false, false, false, true, ""},
      {"echo $(cat <(ls) > f)", true, true, false, true, ""},
      {"zmodload zsh/net/tcp", false, false, false, false, "zmodload"},
      {"ls; ztcp host 80", false, false, false, false, "ztcp"},
      {"echo $(sysopen x)", false, true, false, false, "sysopen"},
      {"time zpty x", false, false, false, false, "zpty"},
      {"\"zmodload\" x", false, false, false, false, ""},
      {"builtin zmodload x", false, false, false, false, ""},
      {"ls zmodload", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto tree = parseBashAST(c.command);
    // Has to be an ASSERT, because the walk below dereferences the tree. A row that does not parse
    // therefore ends the test, and the rows after it go unchecked.
    ASSERT_TRUE(tree.has_value()) << c.command << ": " << tree.error().message;
    auto f = walkAST(*tree);
    EXPECT_EQ(f.redirectToFile, c.redirect) << c.command;
    EXPECT_EQ(f.cmdSubstDollar, c.dollar) << c.command;
    EXPECT_EQ(f.cmdSubstBackquote, c.backquote) << c.command;
    EXPECT_EQ(f.procSubst, c.proc) << c.command;
    EXPECT_EQ(f.dangerousCmd, c.dangerous) << c.command;
  }
}

// Where the grammar leaves a substitution as plain text, the parse is refused rather than
// trusted, so the text validators see the command.
TEST(BashWalk, UnstructuredSubstitutionFailsTheParse) {
  // Both lines hold a backquote substitution, one in a default value and one as the operand of =~.
  // The $( ) spelling in a default value does parse: "echo ${x:-$(rm y)}" is a row of the table
  // above.
  for (const char* c : {"echo ${x:-`a`}", "[[ x =~ `a` ]]"}) {
    EXPECT_FALSE(parseBashAST(c).has_value()) << c;
  }
}

// Pins three things about the list: commands come in source order, those inside loops and
// substitutions are included, and a word that is not plain literal text appears as an empty
// string.
TEST(BashWalk, SimpleCommandsInEveryPosition) {
  // The loop body "q" $v gives two empty words, one for the quoted head and one for the variable.
  // In the last command $(id -u) leaves an empty word in echo's own entry, and its content follows
  // as the separate entry id -u.
  auto tree = parseBashAST("cat x | rm y && for f in a; do \"q\" $v; done; echo $(id -u)");
  ASSERT_TRUE(tree.has_value());
  std::vector<std::vector<std::string>> got;
  for (auto& sc : simpleCommands(*tree)) got.push_back(sc.words);
  std::vector<std::vector<std::string>> want = {
      {"cat", "x"}, {"rm", "y"}, {"", ""}, {"echo", ""}, {"id", "-u"}};
  // The comparison covers order and word counts, so the empty placeholders matter: dropping them
  // would shift the arguments that follow and make a command look shorter than it is.
  EXPECT_EQ(got, want);
}

TEST(BashWalk, VerdictFollowsPriorityOrder) {
  // The line has two findings, a $( ) substitution and a redirection to a file, but a verdict
  // carries one id. The redirection wins although it comes later in the text.
  auto v = validateBashAST("echo $(date) > out.txt");
  EXPECT_TRUE(v.parsed);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.id, "ast_redirections");
  // The full wording is compared, so a change to the message has to be made here too.
  EXPECT_EQ(v.reason, "output redirection detected — use Write/Create/Append tools instead");

  // A backquote and a process substitution together: the backquote is the one named.
  v = validateBashAST("echo `a` <(b)");
  EXPECT_EQ(v.id, "ast_cmd_subst_backquote");

  // The closing quote is missing, so there is no tree to judge. A caller has to look at parsed
  // before it reads anything into the other fields.
  v = validateBashAST("a && b \"");
  EXPECT_FALSE(v.parsed);

  v = validateBashAST("git pull && make test");
  EXPECT_TRUE(v.parsed);
  EXPECT_TRUE(v.ok);
}

// Surviving the input is the real check, since a stack overflow would kill the whole test program.
// The line is 60006 characters long: "echo ", 20000 openings of two characters, one letter and
// 20000 closings.
TEST(BashParse, DeepNestingDoesNotExhaustTheStack) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "$(";
  deep += "a";
  for (int i = 0; i < 20000; ++i) deep += ")";
  auto v = validateBashAST("echo " + deep);
  // Either outcome is accepted: the parser may refuse such depth, or it may read it. If it reads
  // it, the substitution must still be reported.
  if (v.parsed) {
    EXPECT_EQ(v.id, "ast_cmd_subst");
  }
}

}  // namespace
}  // namespace solvaren::tools::bash

namespace solvaren::tools::bash {
namespace {

// Lines bash accepts that the grammar alone does not read (or that the checks after it refused),
// with the analysis's verdict on each (the refusing check's id, "" when it passes) and whether
// the line is read-only.
struct AcceptedCase {
  const char* command;
  const char* id;
  // Independent of the id: "mkdir -p src/{lib,bin}" passes the checks with an empty id and yet is
  // not read-only, because it creates directories.
  bool readOnly;
  // Rows that give three values take this default. The two escaped comparisons inside [[ ]] set it
  // to false, which leaves them out of the run against bash but not out of the parser test.
  bool bashAgrees = true;  // false where the installed bash's own verdict varies by version
};

const std::vector<AcceptedCase> kAccepted = {
    // ${var/pattern/string} with a blank or a comma
    {"echo ${PATH//:/ }", "", true},
    {"echo ${list//,/ }", "", true},
    {"echo \"${name// /_}\"", "", true},
    {"a=${x//,/ }", "", false},
    // extglob beside a star inside [[ ]]
    {"[[ $OSTYPE == *@(linux|darwin)* ]] || return 1", "", false},
    {"[[ $f == *.@(jpg|png) ]] && echo image", "", false},
    // arithmetic with a base or a comma
    {"(( 10#$n ))", "", false},
    {"echo $(( 10#$n + 1 ))", "", true},
    {"(( $?, n=1 ))", "", false},
    {"(( x << 2 ))", "", false},
    // an escaped comparison inside [[ ]] (bash 5.2 reports it; earlier versions take it)
    {"[[ 3 \\< 4 ]]", "", false, false},
    {"[[ b \\> a ]] && echo later", "", false, false},
    // here-documents inside compound commands, with their bodies
    {"if true; then cat << foo; fi\nbody\nfoo", "", false},
    {"{ cat <<'X'; }\n$(rm -rf x) `id`\nX", "", false},
    {"while true; do cat <<-E; break; done\n\tline \"q\"\n\tE", "", false},
    {"cat <<EOF\nhi\nEOF", "", true},
    {"if true; then cat << foo; fi\n$(id)\nfoo", "ast_cmd_subst", false},
    {"{ cat <<X > out; }\nb\nX", "ast_redirections", false},
    // brace-expansion words
    {"echo a{b,c}d", "", true},
    {"mkdir -p src/{lib,bin}", "", false},
    {"for i in {1..3}; do echo $i; done", "", false},
    {"cp app.conf{,.bak}", "", false},
    {"echo {a,b}", "brace_expansion", false},
    // "[ ]" with a redirection in it
    {"[ a > b ]", "ast_redirections", false},
    {"[ a < b ]", "", false},
};

// Puts each line through three entry points: the parse, the full analysis and the read-only test.
// The last two take the command text rather than the tree, so a failed parse is recorded and the
// row's other checks still run.
TEST(BashParse, AcceptsWhatBashAcceptsWithTheExpectedClassification) {
  for (const auto& c : kAccepted) {
    auto tree = parseBashAST(c.command);
    EXPECT_TRUE(tree.has_value()) << c.command << ": " << (tree ? "" : tree.error().message);
    auto v = AnalyzeBashCommand(c.command);
    // Expected for refused rows too: a refusal with an id is a finished analysis, not a failed
    // one.
    EXPECT_TRUE(v.analysed) << c.command;
    EXPECT_EQ(v.id, c.id) << c.command << ": " << v.reason;
    EXPECT_EQ(IsCommandReadOnly(c.command), c.readOnly) << c.command;
  }
}

TEST(BashParse, AcceptedLinesAreValidBash) {
  if (util::lookPath("bash").empty()) GTEST_SKIP() << "bash not installed";
  for (const auto& c : kAccepted) {
    // Skipped before bash is started, so the result does not depend on which bash is installed.
    if (!c.bashAgrees) continue;
    util::ProcessOptions o;
    o.argv = {"bash", "-n", "-c", c.command};
    auto r = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(r.has_value());
    // All rows must be valid here, even those the analysis refuses: "echo {a,b}" is good bash with
    // a refusing id. Since nothing is run, the "return 1" outside a function does no harm.
    EXPECT_TRUE(r->exitCode == 0 && r->err.empty()) << c.command << "\n" << r->err;
  }
}

// What stands in for a here-document holds the same commands as bash runs: lines after the
// delimiter are commands again, and an unclosed body is no command at all.
TEST(BashParse, HereDocumentBodiesEndWhereBashEndsThem) {
  // The here-document opens inside the braces, but its body starts on the next line, after the
  // closing brace. "rm -rf x" is text for cat, the line E ends it, and "rm y" is a command again.
  auto tree = parseBashAST("{ cat <<E; }\nrm -rf x\nE\nrm y");
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  std::vector<std::vector<std::string>> got;
  for (auto& sc : simpleCommands(*tree)) got.push_back(sc.words);
  // Both kinds of mistake show here. If the body leaked out, "rm -rf x" would appear as an entry;
  // if its end were missed, "rm y" would be gone. The redirection is not among cat's words.
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"cat"}, {"rm", "y"}}));
  // The first line has a body that is never closed and the second has no body. The third does have
  // a line equal to its delimiter as written, but a delimiter containing an expansion is expected
  // to be refused.
  for (const char* c : {"{ cat <<E; }\nbody", "{ cat <<E; }", "{ cat <<$x; }\nb\n$x"})
    EXPECT_FALSE(parseBashAST(c).has_value()) << c;
}

}  // namespace
}  // namespace solvaren::tools::bash
