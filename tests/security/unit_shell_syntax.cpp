// The shell words parser: which simple commands a text holds, with quotes and escapes removed and the
// text the shell computes at run time marked.
#include "security/shell_syntax.hpp"

#include <gtest/gtest.h>

namespace sec = dz::security;

namespace {

// One command as "| x=1 prog arg <$(sub)> 2>&1 <<EOF[body]": "| " when its input is piped, expansions in
// angle brackets, redirections with their operator.
std::string describe(const sec::ShellCommand& c) {
    auto word = [](const sec::ShellWord& w) {
        std::string out;
        for (const auto& p : w.parts)
            out += p.expanded() ? "<" + p.text + ">" : p.text;
        return out;
    };
    std::string out = c.stdin_piped ? "|" : "";
    auto add = [&](const std::string& s) {
        if (!out.empty()) out += " ";
        out += s;
    };
    for (const auto& a : c.assignments)
        add(word(a));
    for (const auto& w : c.words)
        add(word(w));
    for (const auto& r : c.redirects) {
        std::string text = (r.fd >= 0 ? std::to_string(r.fd) : "") + r.op + word(r.target);
        if (r.op == "<<" || r.op == "<<-") text += "[" + r.body + "]";
        add(text);
    }
    return out;
}

std::vector<std::string> parse(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& c : sec::parse_shell_script(text).commands)
        out.push_back(describe(c));
    return out;
}

} // namespace

TEST(ShellSyntax, CommandsAndWordsAsTheShellRunsThem) {
    using V = std::vector<std::string>;
    const struct {
        std::string text;
        V commands;
    } cases[] = {
        {"r''m -rf D", {"rm -rf D"}},
        {"'rm' -rf \"D\"", {"rm -rf D"}},
        {"r\\m -r\\\nf D", {"rm -rf D"}},
        {"$'\\x72\\155' -rf D", {"rm -rf D"}},
        {"x=rm; $x -rf D", {"x=rm", "<$x> -rf D"}},
        {"$(printf rm) -rf D", {"printf rm", "<$(printf rm)> -rf D"}},
        {"`printf rm` -rf D", {"printf rm", "<`printf rm`> -rf D"}},
        {"echo \"a $(rm -rf D) b\"", {"rm -rf D", "echo a <$(rm -rf D)> b"}},
        {"echo ${x:-$(rm -rf D)}", {"rm -rf D", "echo <${x:-$(rm -rf D)}>"}},
        {"echo $((1 + $(id -u)))", {"id -u", "echo <$((1 + $(id -u)))>"}},
        {"diff <(ls a) <(ls b)", {"ls a", "ls b", "diff <<(ls a)> <<(ls b)>"}},
        {"echo aGk= | base64 -d | sh", {"echo aGk=", "| base64 -d", "| sh"}},
        {"a && b || c & d; e\nf", {"a", "b", "c", "d", "e", "f"}},
        {"echo x |& (cat; sh)", {"echo x", "| cat", "| sh"}},
        {"cat f | while read l; do sh; done; ls", {"cat f", "| read l", "| sh", "ls"}},
        {"if [ -f x ]; then rm x; elif true; then :; else ! ls; fi", {"[ -f x ]", "rm x", "true", ":", "ls"}},
        {"case $1 in a) rm a;; (b|c) ls;; esac; pwd", {"case <$1> in", "rm a", "ls", "pwd"}},
        {"f() { rm \"$@\"; }; function g { ls; }", {"rm <$@>", "ls"}},
        {"for f in *.txt; do wc -l \"$f\"; done", {"for f in *.txt", "wc -l <$f>"}},
        {"[[ -n $x && $x == y ]] && rm x", {"[[ -n <$x> && <$x> == y ]]", "rm x"}},
        {"x=(rm -rf D); \"${x[@]}\"", {"x=(rm -rf D)", "<${x[@]}>"}},
        {"ls 2>&1 >out.txt &>>log <in", {"ls 2>&1 >out.txt &>>log <in"}},
        {"cat <<'EOF' | sh\nrm -rf D\nEOF\nls", {"cat <<EOF[rm -rf D\n]", "| sh", "ls"}},
        {"cat <<-EOF\n\t$(rm -rf D)\n\tEOF", {"cat <<-EOF[$(rm -rf D)\n]", "rm -rf D"}},
        {"sh <<< 'rm -rf D'", {"sh <<<rm -rf D"}},
        {"# comment\nls # trailing", {"ls"}},
        {"echo a#b 'c d'", {"echo a#b c d"}},
        {"((i++)); ((cd x) && ls)", {"cd x", "ls"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.commands) << c.text;
}

TEST(ShellSyntax, UnclosedTextAndDeepNesting) {
    EXPECT_FALSE(sec::parse_shell_script("echo 'open").complete);
    EXPECT_FALSE(sec::parse_shell_script("echo $(ls").complete);
    EXPECT_FALSE(sec::parse_shell_script("cat <<EOF\nno end").complete);
    EXPECT_TRUE(sec::parse_shell_script("echo 'closed' $(ls)").complete);

    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "$(";
    deep += "rm -rf D";
    for (int i = 0; i < 200; ++i)
        deep += ")";
    sec::ShellScript s = sec::parse_shell_script(deep);
    EXPECT_TRUE(s.too_deep);
    EXPECT_FALSE(sec::parse_shell_script("$($(ls))").too_deep);
}

TEST(ShellSyntax, BraceExpansion) {
    auto expand = [](const std::string& text) {
        std::vector<std::string> out;
        auto words = sec::parse_shell_script(text).commands.at(0).words;
        for (const auto& w : sec::expand_braces(words.at(0)))
            out.push_back(w.text());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(expand("-{r,}f"), (V{"-rf", "-f"}));
    EXPECT_EQ(expand("{rm,-rf,D}"), (V{"rm", "-rf", "D"}));
    EXPECT_EQ(expand("a{1..3}"), (V{"a1", "a2", "a3"}));
    EXPECT_EQ(expand("{a,b{c,d}}"), (V{"a", "bc", "bd"}));
    EXPECT_EQ(expand("'{a,b}'"), (V{"{a,b}"}));
    EXPECT_EQ(expand("{x}"), (V{"{x}"}));
    EXPECT_EQ(expand("${a,b}"), (V{"${a,b}"}));
    EXPECT_EQ(
        sec::expand_braces(sec::parse_shell_script("{1..100000}").commands.at(0).words.at(0), 10).size(),
        10u);
}
