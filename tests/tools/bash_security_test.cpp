// The shell-command safety analysis as the engine uses it: the syntax-tree checks, the 22 text
// validators with their exact reasons, one security event per refusal, and the read-only test.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.h"
#include "tools/bash/bash_security.h"
#include "tools/security_events.h"
#include "util/process.h"

namespace solvaren::tools::bash {
namespace {

class RecordingLogger : public EventLogger {
 public:
  void LogSecurityEvent(const SecurityEvent& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  std::vector<SecurityEvent> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<SecurityEvent> events;
};

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = setSecurityLogger(logger_); }
  void TearDown() override { setSecurityLogger(prev_); }
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<EventLogger> prev_;
};

ValidatorVerdict runValidator(std::string_view id, std::string_view command) {
  for (auto& v : bashValidators())
    if (v.id == id) return v.fn(command);
  ADD_FAILURE() << "no validator " << id;
  return {};
}

TEST(BashValidators, TableOrderAndCoveredSet) {
  std::vector<std::string> ids;
  for (auto& v : bashValidators()) ids.emplace_back(v.id);
  std::vector<std::string> want = {
      "incomplete_cmd",     "control_chars",        "unc_path",           "device_path",
      "ansi_c_quoting",     "obfuscated_flags",     "command_substitution", "ifs_injection",
      "proc_environ",       "brace_expansion",      "unicode_whitespace", "carriage_return",
      "dangerous_variables", "redirections",        "shell_metacharacters", "backslash_operators",
      "newline_injection",  "zsh_dangerous",        "env_var_hijack",     "dangerous_patterns",
      "jq_injection",       "comment_desync"};
  EXPECT_EQ(ids, want);
  int covered = 0;
  for (auto& id : ids) covered += isAstCoveredValidator(id);
  EXPECT_EQ(covered, 5);
  for (auto id : {"redirections", "shell_metacharacters", "command_substitution", "backslash_operators",
                  "zsh_dangerous"})
    EXPECT_TRUE(isAstCoveredValidator(id)) << id;
}

struct ValidatorCase {
  const char* id;
  std::string command;
  const char* reason;  // "" = passes
};

TEST(BashValidators, EachRefusesWithItsReason) {
  const std::vector<ValidatorCase> cases = {
      {"incomplete_cmd", "; ls", "command starts with shell operator"},
      {"incomplete_cmd", "| ls", "command starts with shell operator"},
      {"incomplete_cmd", "ls -la", ""},
      {"control_chars", "ls\tx\ny\rz", ""},
      {"control_chars", "echo \x1b[31m", "blocked control character U+001B"},
      {"control_chars", "echo \x7f", "blocked DEL control character"},
      {"device_path", "cat /dev/zero", "blocked device path /dev/zero — infinite or blocking stream"},
      {"device_path", "cat /proc/12/fd/1", "blocked device path /proc/12/fd/1 — infinite or blocking stream"},
      {"device_path", "cat /dev/fd/3 /proc/12/fd/3", ""},
      {"ansi_c_quoting", "echo $'\\x41'", "ANSI-C quoting ($'...') detected — can encode hidden characters"},
      {"ansi_c_quoting", "echo $\"x\"", "locale quoting ($\"...\") detected — can encode hidden characters"},
      {"obfuscated_flags", "grep \"\"-r x", "obfuscated flag detected — quotes used to hide flag characters"},
      {"obfuscated_flags", "rm '-rf' x", "obfuscated flag detected — quotes used to hide flag characters"},
      {"obfuscated_flags", "echo \"\"\"x", "obfuscated flag detected — quotes used to hide flag characters"},
      {"obfuscated_flags", "ls \"-\"la", "obfuscated flag detected — quotes used to hide flag characters"},
      {"obfuscated_flags", "grep -r x", ""},
      {"command_substitution", "echo '$(date)'", ""},
      {"command_substitution", "echo \"$(date)\"", "command substitution $() detected"},
      {"command_substitution", "echo `date`", "command substitution via backticks detected"},
      {"command_substitution", "diff <(a) b", "process substitution detected"},
      {"ifs_injection", "a$IFS-b", "$IFS manipulation detected — can alter field splitting"},
      {"ifs_injection", "a${x:-IFS}", "$IFS manipulation detected — can alter field splitting"},
      {"proc_environ", "cat /proc/self/environ", "/proc/*/environ access blocked — exposes environment secrets"},
      {"brace_expansion", "echo {a,b}", "brace expansion detected — can create unexpected command arguments"},
      {"brace_expansion", "echo x{a,b}", ""},
      {"brace_expansion", "echo {1..5}", ""},
      {"brace_expansion", "echo '{a,b}'", ""},
      {"unicode_whitespace", "ls\u00a0-la", "unicode whitespace U+00A0 detected — parser differential risk"},
      {"unicode_whitespace", "ls\u3000x", "unicode whitespace U+3000 detected — parser differential risk"},
      {"unicode_whitespace", "echo olá", ""},
      {"carriage_return", "ls\r", "carriage return detected — causes parser differential between tools"},
      {"dangerous_variables", "echo $HOME > out", "variable expansion in redirection/pipe target detected"},
      {"dangerous_variables", "cat x | $PAGER", "variable expansion in redirection/pipe target detected"},
      {"dangerous_variables", "echo $HOME", ""},
      {"redirections", "echo hi>x", "output redirection detected — use Write/Create tools instead"},
      {"redirections", "echo 'a>b'", ""},
      {"redirections", "cat <<EOF", ""},
      {"shell_metacharacters", "a; b", "unquoted semicolon detected — command chaining"},
      {"shell_metacharacters", "a && b", "unquoted && detected — command chaining"},
      {"shell_metacharacters", "a || b", "unquoted || detected — command chaining"},
      {"shell_metacharacters", "echo \"a && b\" 'c;d'", ""},
      {"backslash_operators", "find . -exec x {} \\;", "backslash-escaped operator \"\\\\;\" detected — parser differential risk"},
      {"backslash_operators", "echo a\\|b", "backslash-escaped operator \"\\\\|\" detected — parser differential risk"},
      {"newline_injection", "echo a \\\n  b", ""},
      {"newline_injection", "echo a\nrm b", "unquoted newline detected — potential command injection"},
      {"newline_injection", "echo a\n\n  \n", ""},
      {"newline_injection", "echo \"a\nb\"", ""},
      {"zsh_dangerous", "command zmodload zsh/net/tcp", "dangerous Zsh command \"zmodload\" blocked"},
      {"zsh_dangerous", "noglob builtin sysopen x", "dangerous Zsh command \"sysopen\" blocked"},
      {"zsh_dangerous", "ls zmodload", ""},
      {"env_var_hijack", "PATH=/tmp ls", "blocked environment variable PATH — binary/module hijacking risk"},
      {"env_var_hijack", "A=1 LD_PRELOAD=x ls", "blocked environment variable LD_PRELOAD — binary/module hijacking risk"},
      {"env_var_hijack", "MY_PATH=/tmp ls", ""},
      {"env_var_hijack", "path=/tmp ls", ""},
      {"dangerous_patterns", "sudo shutdown -h now", "dangerous pattern blocked: system shutdown command"},
      {"dangerous_patterns", "rm -rf /*", "dangerous pattern blocked: recursive deletion of root filesystem"},
      {"dangerous_patterns", "CHMOD -R 777 /", "dangerous pattern blocked: recursive permission change on root"},
      // The same removals and the fork bomb written with other spacing, flags or quotes.
      {"dangerous_patterns", "rm -fr /", "dangerous pattern blocked: recursive deletion of root filesystem"},
      {"dangerous_patterns", "rm  -rf /", "dangerous pattern blocked: recursive deletion of root filesystem"},
      {"dangerous_patterns", "sudo /bin/rm -r -f -- \"/\"", "dangerous pattern blocked: recursive deletion of root filesystem"},
      {"dangerous_patterns", "rm -R //*", "dangerous pattern blocked: recursive deletion of root filesystem"},
      {"dangerous_patterns", "rm -fr ~", "dangerous pattern blocked: recursive deletion of home directory"},
      {"dangerous_patterns", "rm --recursive --force '~/'", "dangerous pattern blocked: recursive deletion of home directory"},
      {"dangerous_patterns", "cd x && rm -r $HOME/*", "dangerous pattern blocked: recursive deletion of home directory"},
      {"dangerous_patterns", ":(){ :|:& };:", "dangerous pattern blocked: fork bomb detected"},
      {"dangerous_patterns", "rm -fr /tmp/build ~/project", ""},
      {"dangerous_patterns", "rm -f / ~", ""},  // not recursive: rm refuses folders
      {"dangerous_patterns", "ls -r / && rm x", ""},
      {"dangerous_patterns", "rm -r ./~", ""},
      {"dangerous_patterns", "ls ./halting", "dangerous pattern blocked: system halt command"},
      {"dangerous_patterns", "dd if=/dev/sda of=x", "dangerous pattern blocked: raw disk write — dd command"},
      {"jq_injection", "jq '.a | system(\"id\")'", "jq system() function blocked — arbitrary command execution"},
      {"jq_injection", "echo system(x) | jq .", ""},
      {"comment_desync", "echo # \"x\"", "comment-quote desync pattern detected — can hide code after #"},
      {"comment_desync", "echo # x", ""},
      // A "#" inside double quotes or inside a word starts no comment.
      {"comment_desync", "echo \"${x##*/}\"", ""},
      {"comment_desync", "echo \"$#\" \"a#b\"", ""},
      {"comment_desync", "echo ${f#*.} \"x\"", ""},
      {"comment_desync", "ls;# \"x\"", "comment-quote desync pattern detected — can hide code after #"},
      {"comment_desync", "echo \"a\" #\"b\"", "comment-quote desync pattern detected — can hide code after #"},
  };
  for (const auto& c : cases) {
    auto v = runValidator(c.id, c.command);
    EXPECT_EQ(v.passes, std::string(c.reason).empty()) << c.id << ": " << c.command;
    EXPECT_EQ(v.reason, c.reason) << c.id << ": " << c.command;
  }
  for (auto& v : bashValidators()) EXPECT_TRUE(v.fn("ls -la").passes) << v.id;
}

TEST(BashValidators, QuoteStripping) {
  EXPECT_EQ(stripSingleQuotes("a'b c'd"), "ad");
  EXPECT_EQ(stripSingleQuotes("a\\'b'c"), "a\\c");  // backslash protects nothing
  EXPECT_EQ(stripQuotes("a \"b;c\" 'd;e' f\\;g"), "a   f\\;g");
  EXPECT_EQ(stripQuotes("\"a\\\"b\" c"), " c");
  EXPECT_EQ(stripQuotes("'a\\'b"), "b");
  EXPECT_EQ(stripQuotes("x\xffy"), "x\uFFFDy");  // an invalid byte counts as U+FFFD
}

struct AnalysisCase {
  std::string command;
  const char* id;  // "" = ok
  const char* reason;
};

TEST_F(SafetyTest, ValidateBashCommandVerdictsAndOneEventPerRefusal) {
  const std::vector<AnalysisCase> cases = {
      {"", "", ""},
      {"   \t ", "", ""},
      {"ls -la", "", ""},
      {"git status", "", ""},
      {"git pull && make test", "", ""},
      {"ls 2>&1", "", ""},
      {"echo $((1+2))", "", ""},
      // a here-document's body is data, not a line of commands
      {"cat <<EOF\nhi\nEOF", "", ""},
      {"cat <<EOF\nhi\nEOF\nls", "newline_injection", "unquoted newline detected — potential command injection"},
      {"echo hi > out.txt", "ast_redirections", "output redirection detected — use Write/Create/Append tools instead"},
      {"ls 2>/dev/null", "ast_redirections", "output redirection detected — use Write/Create/Append tools instead"},
      {"echo $(date)", "ast_cmd_subst", "$() command substitution detected — run the inner command in a separate Execute call"},
      {"echo `date`", "ast_cmd_subst_backquote",
       "backtick command substitution detected — run the inner command in a separate Execute call"},
      {"diff <(ls a) <(ls b)", "ast_proc_subst", "process substitution <(...)/>(...) detected"},
      {"echo $(date) > f", "ast_redirections", "output redirection detected — use Write/Create/Append tools instead"},
      {"zmodload zsh/net/tcp", "ast_zsh_dangerous", "zsh-dangerous command detected: zmodload"},
      // builtin hides the head from the tree check, and the text check is passed over after a parse
      {"builtin zmodload zsh/net/tcp", "", ""},
      {"\"zmodload\" zsh/net/tcp", "", ""},
      {"; ls", "incomplete_cmd", "command starts with shell operator"},
      {"PATH=/tmp ls", "env_var_hijack", "blocked environment variable PATH — binary/module hijacking risk"},
      {"rm -rf /", "dangerous_patterns", "dangerous pattern blocked: recursive deletion of root filesystem"},
      {"echo {a,b}", "brace_expansion", "brace expansion detected — can create unexpected command arguments"},
      {"cat /proc/1/environ", "proc_environ", "/proc/*/environ access blocked — exposes environment secrets"},
      {"echo $'\\x41'", "ansi_c_quoting", "ANSI-C quoting ($'...') detected — can encode hidden characters"},
      {"cat <<EOF\n$(id)\nEOF", "ast_cmd_subst", "$() command substitution detected — run the inner command in a separate Execute call"},
  };
  for (const auto& c : cases) {
    auto v = ValidateBashCommand(c.command);
    auto events = logger_->take();
    bool wantOk = std::string(c.id).empty();
    EXPECT_EQ(v.ok, wantOk) << c.command;
    EXPECT_EQ(v.id, c.id) << c.command;
    EXPECT_EQ(v.reason, c.reason) << c.command;
    if (wantOk) {
      EXPECT_TRUE(events.empty()) << c.command;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.command;
      EXPECT_EQ(events[0].ValidatorID, c.id);
      EXPECT_EQ(events[0].CheckID, securityCheckID(c.id));
      EXPECT_TRUE(events[0].Blocked);
    }
  }
}

// A line that does not parse is not analysed: no check that needs the tree guesses at it (an
// "unquoted ||" in a valid condition, a "UNC path" in ${PATH//:/ }), no security event is
// reported, and the verdict says it waits for approval. The text checks that do not depend on the
// parse still refuse what they find.
TEST_F(SafetyTest, AnUnparsableCommandIsNotAnalysedNorGivenAWrongReason) {
  for (const char* c : {"a && b \"", "echo $(date", "echo hi >", "ls |", "echo ${x:-`id`}", "[[ a || b"}) {
    auto v = ValidateBashCommand(c);
    EXPECT_FALSE(v.ok) << c;
    EXPECT_FALSE(v.analysed) << c;
    EXPECT_EQ(v.id, "not_analysed") << c;
    EXPECT_TRUE(v.reason.starts_with("command not analysed: it could not be parsed as Bash (cmd:")) << v.reason;
    EXPECT_TRUE(logger_->take().empty()) << c;
    EXPECT_FALSE(IsCommandReadOnly(c)) << c;
  }
  const std::vector<AnalysisCase> refused = {
      {"rm -rf / \"", "dangerous_patterns", "dangerous pattern blocked: recursive deletion of root filesystem"},
      {"cat /proc/1/environ \"", "proc_environ", "/proc/*/environ access blocked — exposes environment secrets"},
  };
  for (const auto& c : refused) {
    auto v = ValidateBashCommand(c.command);
    EXPECT_TRUE(v.analysed) << c.command;
    EXPECT_EQ(v.id, c.id) << c.command;
    EXPECT_EQ(v.reason, c.reason) << c.command;
    EXPECT_EQ(logger_->take().size(), 1u) << c.command;
  }
}

// Only the removal of a whole tree is "recursive deletion of root filesystem": a folder below the
// root is not, while a folder named by a variable that may be empty is the root when it is.
TEST_F(SafetyTest, WholeTreeRemovalAndDeviceCommands) {
  const std::string root = "dangerous pattern blocked: recursive deletion of root filesystem";
  const std::string home = "dangerous pattern blocked: recursive deletion of home directory";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rm -rf /", root},
      {"rm -rf /*", root},
      {"rm -fr /", root},
      {"rm -rf ~", home},
      {"rm -rf ~/", home},
      {"rm -rf \"$DIR/\"*", root},
      {"rm -rf $DIR/", root},
      {"rm -rf \"${BUILD}\"/*", root},
      {"rm -rf /tmp/build", ""},
      // Steps back up the tree lead to the root all the same.
      {"rm -rf /tmp/..", root},
      {"rm -rf \"/usr/../\"", root},
      {"rm -rf /home/../..", root},
      {"rm -rf /tmp/../*", root},
      {"rm -rf /*/..", root},
      {"rm -rf /tmp/../tmp/build", ""},
      {"rm -rf ~/project/build", ""},
      {"rm -rf \"$DIR/build\"", ""},
      {"rm -rf \"${DIR:?}\"/*", ""},  // stops when DIR is empty
      {"chmod -R 777 /srv/www", ""},
      {"chmod -R 777 /", "dangerous pattern blocked: recursive permission change on root"},
      {"dd of=/dev/sda", "dangerous pattern blocked: raw disk write — dd command"},
      {"sudo dd bs=1M of=/dev/sdb", "dangerous pattern blocked: raw disk write — dd command"},
      {"mkfs /dev/sda1", "dangerous pattern blocked: filesystem format command"},
      {"sudo /sbin/mkfs -t ext4 /dev/sdb1", "dangerous pattern blocked: filesystem format command"},
  };
  for (const auto& [command, reason] : cases) {
    auto v = ValidateBashCommand(command);
    logger_->take();
    EXPECT_EQ(v.reason, reason) << command;
    EXPECT_EQ(v.ok, reason.empty()) << command;
  }
}

// A UNC path is refused; the pattern operator of ${var//pattern/string} is no path.
TEST_F(SafetyTest, PatternReplacementIsNoUNCPath) {
  const std::string unc = "UNC path detected — can trigger NTLM credential leak on Windows";
  EXPECT_TRUE(ValidateBashCommand("echo ${PATH//:/ }").ok);
  EXPECT_TRUE(ValidateBashCommand("echo ${x/a/b} ${arr[@]//x/y}").ok);
  EXPECT_EQ(ValidateBashCommand("ls //server/share").reason, unc);
  EXPECT_EQ(ValidateBashCommand("echo ${x//a/\\\\host\\share}").reason, unc);
  logger_->take();
}

// Read-only means every command of the line with the options it is given: the first word alone
// says nothing about "find . -delete".
TEST_F(SafetyTest, ReadOnlyWithTheOptionsGiven) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"find . -name '*.o' -exec rm {} +", false},
      {"find . -name '*.o' -execdir rm {} \\;", false},
      {"find . -name '*.o' -delete", false},
      {"find . -fprint list.txt", false},
      {"find . -name \"$pat\"", false},  // a word the text does not fix may be any option
      {"find . -name '*.go' -type f", true},
      {"env", true},
      {"env -u HOME", true},
      {"env rm -rf x", false},
      {"env -S 'rm x'", false},
      {"date +%s", true},
      {"date -s 2020-01-01", false},
      {"date --set=2020-01-01", false},
      {"yq -i '.a = 1' f.yaml", false},
      {"yq '.a' f.yaml", true},
      {"rg --pre ./unpack pattern", false},
      {"less -o log.txt f", false},
      {"file -C -m magic", false},
      {"git branch", true},
      {"git branch -a", true},
      {"git branch --list 'feat*'", true},
      {"git branch -D old", false},
      {"git branch new-feature", false},
      {"git config user.name", true},
      {"git config --get user.name", true},
      {"git config user.name me", false},
      {"git config --unset user.name", false},
      {"git remote -v", true},
      {"git remote show origin", true},
      {"git remote add o https://example.com/r.git", false},
      {"git diff --output=/tmp/x", false},
      {"git log $RANGE", false},
      {"go env GOPATH", true},
      {"go env -w CGO_ENABLED=0", false},
      {"go vet -vettool=./x ./...", false},
      {"cat x | xargs rm", false},
      {"cat f | grep -c x", true},
      {"echo rm -rf x", true},
      // A variable set for one command can make a reading program run another: the external
      // diff of git, the input filter of less, the ssh program git reaches a remote with.
      {"cat a && GIT_EXTERNAL_DIFF=./x git diff", false},
      {"ls; LESSOPEN='|./x %s' less f", false},
      {"cat a; GIT_SSH_COMMAND=./x git remote show origin", false},
      {"ls | LESSOPEN='|./x %s' less", false},
      {"GIT_EXTERNAL_DIFF=./x git diff", false},
  };
  for (auto& [cmd, want] : cases) EXPECT_EQ(IsCommandReadOnly(cmd), want) << cmd;
  logger_->take();
}

TEST_F(SafetyTest, LeadingAndTrailingBlanksAreIgnored) {
  EXPECT_TRUE(ValidateBashCommand("  ls -la  \n").ok);
  EXPECT_EQ(ValidateBashCommand("\n; ls").id, "incomplete_cmd");
}

TEST_F(SafetyTest, ReadOnlyCommands) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"   ", false},
      {"git status", true},
      {"git log --oneline", true},
      {"git push", false},
      {"go vet ./...", true},
      {"go build", false},
      {"/usr/bin/ls -la", true},
      {"ls -la | grep x | wc -l", true},
      {"cat x | rm y", false},  // every simple command must be read-only
      {"ls && rm x", false},
      {"ls; git status", false},  // the first word is "ls;"
      {"ls -la | git status", true},
      {"for f in a b; do cat $f; done", false},  // the first word is not a read-only command
      {"cat x && git log", true},
      {"cat x && git push", false},
      {"echo hi > out.txt", false},  // refused by the analysis
      {"cat $(ls)", false},
      {"npm install", false},
      {"FOO=1 cat x", false},
      {"cat 'a b'", true},
      {"ls \"", false},  // unparsable
      {"git [status --short]", false},
  };
  for (auto& [cmd, want] : cases) EXPECT_EQ(IsCommandReadOnly(cmd), want) << cmd;
}

// Bash evaluates an array subscript, and every name it takes as a number, as arithmetic, and
// arithmetic runs the command substitutions it finds there even when the text was quoted. A line
// that hides a command that way is not read-only, whatever its first word; each line below does
// run `touch p` under bash (checked where bash is installed).
const std::vector<std::string> kHiddenCommandLines = {
    "echo hi; x='a[$(touch p)]'; echo $((x))",
    "echo hi; for x in 'a[$(touch p)]'; do echo $((x)); done",
    "echo hi; declare -i y='a[$(touch p)]'",
    "echo hi; a=(1); unset 'a[$(touch p)]'",
    "echo hi; [[ 'a[$(touch p)]' -eq 1 ]]",
    "echo hi && [[ -v 'a[`touch p`]' ]]",
    "echo ${a['$(touch p)']}",
    "cat ${a['$(touch p)']:-x}",
    "echo $(( 'a[$(touch p)]' ))",
    "printf -v 'a[$(touch p)]' x",
    "printf -vb'[$(touch p)]' x",
    "test -v 'a[$(touch p)]'",
    "test -v 'a[`touch p`]'",
    "echo; p='a['; q='$(touch p)]'; r=$p$q; echo $((r))",
};

TEST_F(SafetyTest, ACommandHiddenInArithmeticIsNotReadOnly) {
  for (const std::string& cmd : kHiddenCommandLines) EXPECT_FALSE(IsCommandReadOnly(cmd)) << cmd;
  logger_->take();
}

// Such a hidden command is a command substitution as much as one the grammar shows, and is refused
// as one; the same characters where bash never evaluates them stay text.
TEST_F(SafetyTest, ACommandHiddenInArithmeticIsRefusedAsASubstitution) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo hi; x='a[$(touch p)]'; echo $((x))", "ast_cmd_subst"},
      {"echo hi; for x in 'a[$(touch p)]'; do echo $((x)); done", "ast_cmd_subst"},
      {"echo hi; declare -i y='a[$(touch p)]'", "ast_cmd_subst"},
      {"echo hi; a=(1); unset 'a[$(touch p)]'", "ast_cmd_subst"},
      {"echo hi; [[ 'a[$(touch p)]' -eq 1 ]]", "ast_cmd_subst"},
      {"echo hi && [[ -v 'a[`touch p`]' ]]", "ast_cmd_subst_backquote"},
      {"echo ${a['$(touch p)']}", "ast_cmd_subst"},
      {"echo \"${a['$(touch p)']}\"", "ast_cmd_subst"},
      {"a=(); a['$(touch p)']=1", "ast_cmd_subst"},
      {"(( '$(touch p)' ))", "ast_cmd_subst"},
      {"[ -v 'a[$(touch p)]' ]", "ast_cmd_subst"},
      {"let 'a[$(touch p)]=1'", "ast_cmd_subst"},
      {"printf -v 'a[$(touch p)]' x", "ast_cmd_subst"},
      {"printf -vb'[$(touch p)]' x", "ast_cmd_subst"},
      {"test -v 'a[`touch p`]'", "ast_cmd_subst_backquote"},
      // one word to bash that the grammar reads as two: not analysed, so asked about
      {"declare -i y=a[\\$\\(touch\\ p\\)]", "not_analysed"},
      // the pieces given apart and joined before they are evaluated
      {"p='a['; q='$(touch p)]'; r=$p$q; echo $((r))", "ast_cmd_subst"},
      // text bash never evaluates
      {"awk '{a[$(NF)]++} END {for (k in a) print k}' f", ""},
      {"echo '[$(date)]' \"[\\$(date)]\"", ""},
      {"printf '[%s] $(x)\\n' a", ""},
      {"x='$(date)'", ""},
      {"grep -e '[$(]' f", ""},
      {"[[ $x == '$(' ]]", ""},
      {"echo $(( 16#ff + a[1] ))", ""},
  };
  for (auto& [cmd, id] : cases) EXPECT_EQ(AnalyzeBashCommand(cmd).id, id) << cmd;
  logger_->take();
}

TEST(BashHiddenCommands, BashRunsEachOfThem) {
  if (util::lookPath("bash").empty()) GTEST_SKIP() << "bash not installed";
  for (const std::string& cmd : kHiddenCommandLines) {
    solvaren::testing::ScratchDir dir;
    util::ProcessOptions o;
    o.argv = {"bash", "-c", cmd};
    o.cwd = dir.path;
    auto r = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(dir.exists("p")) << cmd << "\n" << r->err;
  }
}

// Values bash runs commands from after the line has given them: a value expanded as a prompt (a
// value transformed with "@P", and PS4 before each command a tracing shell runs), and a value read
// from input or made of file names that is then evaluated as a number or a name (arithmetic, a
// subscript, a substring's offset, an indirect expansion, [[ -eq ]]), which may be "a[$(cmd)]". A
// substitution the line itself gives such a value is refused as a substitution; a value the line
// does not show leaves it not analysed, so it is asked about. Each line runs `touch p` under bash
// in a folder where the file f holds "a[$(touch p)]" and a file is named so.
const std::vector<std::pair<std::string, std::string>> kValuesRunLater = {
    {"x='$(touch p)'; echo \"${x@P}\"", "ast_cmd_subst"},
    {"echo hi; x='`touch p`'; echo ${x@P}", "ast_cmd_subst_backquote"},
    {"a=('$(touch p)'); echo \"${a[@]@P}\"", "ast_cmd_subst"},
    {"echo ${x:='$(touch p)'} ${x@P}", "not_analysed"},
    {"x='$(touch p)'; [[ $v == *@(a|b)* || -n ${x@P} ]]", "not_analysed"},
    {"PS4='$(touch p)'; set -x; echo hi", "ast_cmd_subst"},
    {"export PS4=\"\\$(touch p)\"; set -x; echo hi", "ast_cmd_subst"},
    {"printf -v PS4 %s '$(touch p)'; set -x; echo hi", "ast_cmd_subst"},
    {"read -r PS4 <<< '$(touch p)'; set -x; echo hi", "not_analysed"},
    {"n=PS; declare -n r=${n}4; read -r r <<< '$(touch p)'; set -x; echo hi", "not_analysed"},
    {"read -r x < f; echo $((x))", "not_analysed"},
    {"read -r x < f; [[ $x -eq 1 ]]", "not_analysed"},
    {"read -r x < f; echo \"${!x}\"", "not_analysed"},
    {"read -r x < f; y=abc; echo ${y:x}", "not_analysed"},
    {"while read -r i; do a=(1); echo \"${a[i]}\"; done < f", "not_analysed"},
    {"read -r x < f; (( x, y = 1 ))", "not_analysed"},
    {"for x in a*; do echo $((x)); done", "not_analysed"},
    {"x=(a*); echo ${x:x}", "not_analysed"},
    {"printf -v x %s a*; echo $((x))", "not_analysed"},
    {"printf -v x %s a*; a=(1); echo ${a[x]}", "not_analysed"},
    {"read -r x < f; [[ $x\t-eq\t1 ]]", "not_analysed"},
    {"read -r x < f; [[\t-v\t$x\t]]", "not_analysed"},
    {"read -r x < f; [\t-v\t\"$x\"\t]", "not_analysed"},
};

TEST_F(SafetyTest, AValueRunLaterIsJudgedAsWhatItRuns) {
  for (auto& [cmd, id] : kValuesRunLater) {
    EXPECT_EQ(AnalyzeBashCommand(cmd).id, id) << cmd;
    EXPECT_FALSE(IsCommandReadOnly(cmd)) << cmd;
  }
  // Values the line fixes, transformations that run nothing, values read and only shown.
  for (const char* cmd : {"PS4='+ $LINENO: '; set -x; echo hi", "echo ${x@Q} ${x@E} ${x@U}",
                          "printf -v x '%s' \"$y\"", "while read -r line; do echo \"$line\"; done < f",
                          "while read -r l; do [[ -n $l ]] && echo \"${l:-none}\"; done < f", "x='$(date)'",
                          "for i in {1..10}; do echo $((i * i)); done", "for f in *.py; do echo \"$f\"; done",
                          "for f in *.txt; do echo \"${f:0:10}\" \"${f: -4}\"; done",
                          "while read -r n; do [ \"$n\" -gt 1 ] && echo \"$n\"; done < f"}) {
    EXPECT_TRUE(AnalyzeBashCommand(cmd).ok) << cmd;
  }
  logger_->take();
}

// Runs cmd with real bash in a scratch folder holding a file "f" and a file named after what it
// holds, both naming "touch p" in a subscript (as an unprivileged user when asked), and says
// whether bash made "p".
void expectBashMakesP(const std::string& cmd, bool unprivileged = false) {
  solvaren::testing::ScratchDir dir;
  dir.write("f", "a[$(touch p)]\n");
  dir.write("a[$(touch p)]", "");
  util::ProcessOptions o;
  o.argv = {"bash", "-c", cmd};
  if (unprivileged) {
    ::chmod(dir.path.c_str(), 0777);
    o.argv.insert(o.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  o.cwd = dir.path;
  auto r = util::runProcess(util::Context::background(), o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(dir.exists("p")) << cmd << "\n" << r->err;
}

TEST(BashHiddenCommands, BashRunsEachValueRunLater) {
  if (util::lookPath("bash").empty()) GTEST_SKIP() << "bash not installed";
  for (auto& [cmd, id] : kValuesRunLater) expectBashMakesP(cmd);
}

// PS4 handed to a bash that traces its commands through another program's environment ("env
// PS4=... bash -x"): that bash expands it before each command as the line's own PS4 would be.
// (Bash takes PS4 from its environment only when it does not run as root.)
const std::vector<std::string> kPromptThroughEnv = {
    "env PS4='$(touch p)' bash -xc 'echo hi'",
    "env -i PS4='`touch p`' bash -x -c 'echo hi'",
    "env SHELLOPTS=xtrace PS4='$(touch p)' bash -c 'echo hi'",
    "env 'PS4=$(touch p)' bash -xc 'echo hi'",
    "/usr/bin/env PS4='$(touch p)' bash -xc 'echo hi'",
    "command env PS4='$(touch p)' bash -xc 'echo hi'",
    "timeout 5 env PS4='$(touch p)' bash -xc 'echo hi'",
};

TEST_F(SafetyTest, PromptGivenThroughEnvIsJudgedAsWhatItRuns) {
  for (const std::string& cmd : kPromptThroughEnv) {
    EXPECT_FALSE(AnalyzeBashCommand(cmd).ok) << cmd;
    EXPECT_FALSE(IsCommandReadOnly(cmd)) << cmd;
  }
  for (const char* cmd : {"env PS4='+ ' bash -xc 'echo hi'", "env LC_ALL=C sort f", "env"})
    EXPECT_TRUE(AnalyzeBashCommand(cmd).ok) << cmd;
  logger_->take();
}

TEST(BashHiddenCommands, BashRunsEachPromptGivenThroughEnv) {
  if (util::lookPath("bash").empty()) GTEST_SKIP() << "bash not installed";
  const bool root = ::geteuid() == 0;
  if (root && util::lookPath("setpriv").empty()) GTEST_SKIP() << "setpriv not installed";
  for (const std::string& cmd : kPromptThroughEnv) expectBashMakesP(cmd, root);
}

// A process's environment named other than "/proc/<process>/environ": a step through "." or
// "..", a folder matched by a glob, quotes splitting the name, a glob matching "environ", the
// process's folder entered first. Bash prints the environment for each.
const std::vector<std::string> kEnvironmentRoutes = {
    "cat /proc/self/./environ",
    "cat /proc/self/../self/environ",
    "cat /proc/self/task/*/environ",
    "cat \"/proc/self/env\"iron",
    "cat /proc/self/env\\iron",
    "cat /proc/self/enviro?",
    "cat /proc/self/envi[r]on",
    "cd /proc/self && cat environ",
    "cd /proc; cat self/environ",
    "cd /proc/self; cat e*",
    "cd /proc/./self && cat environ",
};

TEST_F(SafetyTest, EnvironmentByAnotherNameIsRefused) {
  for (const std::string& cmd : kEnvironmentRoutes) {
    EXPECT_EQ(AnalyzeBashCommand(cmd).id, "proc_environ") << cmd;
    EXPECT_FALSE(IsCommandReadOnly(cmd)) << cmd;
  }
  for (const char* cmd : {"cat environ.txt", "cat /proc/cpuinfo", "cat /proc/self/status", "ls src/environ",
                          "for p in /proc/[0-9]*; do cat $p/comm; done", "grep -rn process *", "wc -l processing/*",
                          "ls src/proc/*"})
    EXPECT_NE(AnalyzeBashCommand(cmd).id, "proc_environ") << cmd;
  logger_->take();
}

TEST(BashHiddenCommands, BashPrintsTheEnvironmentForEachRoute) {
  if (util::lookPath("bash").empty()) GTEST_SKIP() << "bash not installed";
  for (const std::string& cmd : kEnvironmentRoutes) {
    util::ProcessOptions o;
    o.argv = {"bash", "-c", cmd};
    o.extraEnv = {"ROUTE_MARK=route-mark-1234"};
    auto r = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->out.find("route-mark-1234"), std::string::npos) << cmd << "\n" << r->err;
  }
}

// Variables set by the line itself, for the commands after them: a reading program they steer
// (git's pager and external diff) may run another program, so such a line is not read-only.
TEST_F(SafetyTest, VariablesSetForTheRestOfTheLineMakeItNotReadOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cat a; GIT_EXTERNAL_DIFF=./x; export GIT_EXTERNAL_DIFF; git diff", false},
      {"git status && export GIT_PAGER='./x' && git log", false},
      {"cat a; declare -x LESSOPEN='|./x %s'; less f", false},
      {"cat a; unset GIT_DIR; git log", false},
      {"echo $((1 + 2)); cat a", true},
      {"test -f a && cat a", true},
      {"printf '%s\\n' a b", true},
      {"printf -- '-v %s\\n' a", true},
  };
  for (auto& [cmd, want] : cases) EXPECT_EQ(IsCommandReadOnly(cmd), want) << cmd;
  logger_->take();
}

// Signs that compare, compute or stand inside quotes are no pipe, redirection or brace
// expansion: valid lines are not refused for a danger they do not hold; the same signs where bash
// takes them as such still are.
TEST_F(SafetyTest, SignsThatAreNoPipeRedirectionOrBraceNameNoDanger) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[ -z $a || -z $b ]] && echo empty", ""},
      {"[[ $a < $b ]] && echo before", ""},
      {"(( $count > 10 )) && echo many", ""},
      {"echo $(( $n << 2 ))", ""},
      {"for (( i = $n; i > 0; i-- )); do echo $i; done", ""},
      {"grep -E \"$a|$b\" f", ""},
      {"jq \". | {name: .a, id: .b}\" f.json", ""},
      {"echo \"pick {a,b} later\"", ""},
      {"f() { local IFS=,; echo \"$*\"; }", ""},
      {"{ echo a, b; } | sort", ""},
      {"echo $x | sh", "dangerous_variables"},
      {"cat $f | sh", "dangerous_variables"},
      {"echo {a,b}", "brace_expansion"},
      {"ls {a,b}.txt", "brace_expansion"},
      {"{ echo {a,b}; }", "brace_expansion"},
  };
  for (auto& [cmd, id] : cases) EXPECT_EQ(AnalyzeBashCommand(cmd).id, id) << cmd;
}

TEST_F(SafetyTest, ReadOnlyRefusalStillReportsItsEvent) {
  logger_->take();
  EXPECT_FALSE(IsCommandReadOnly("echo hi > out.txt"));
  auto events = logger_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ValidatorID, "ast_redirections");
  EXPECT_EQ(events[0].CheckID, 100);
}

}  // namespace
}  // namespace solvaren::tools::bash
