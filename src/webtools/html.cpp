/*
 * A small HTML reader without a DOM: `Tokenizer` walks the page once, yielding text, open and
 * close tokens as byte ranges with lower-cased tag names and entity-decoded attributes. The
 * extractors each run their own pass and react to the tags they care about. When they need an
 * element's content they hand a copy of the tokenizer to `inner_html`, which scans ahead for the
 * matching close tag while the caller's position stays where it was. Helpers decode entities,
 * collapse white space, and split, resolve and decode URLs, with `resolve_url` combining a page
 * address and an href into an absolute address.
 */
#include "webtools/html.hpp"

#include "core/text.hpp"

#include <cctype>
#include <set>

namespace dz::webtools {

namespace {

// One tokenizer result; `begin`/`end` are byte offsets into the page, so content is sliced from
// the original text rather than copied into the token.
struct Token {
    enum Kind { text, open, close } kind = text;
    std::string name; // lower-cased tag name
    std::map<std::string, std::string> attrs;
    std::size_t begin = 0, end = 0; // the token's bytes in the page
    bool self_closing = false;
};

// Elements whose content the tokenizer returns as raw text, so markup-like text inside them, such
// as "<b>" in a script, yields no tags.
bool is_raw_text_tag(std::string_view name) {
    return name == "script" || name == "style" || name == "textarea" || name == "title";
}

char lower_char(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Walks the page token by token. Comments and declarations are skipped; the content of script, style,
// textarea and title comes back as one text token.
class Tokenizer {
  public:
    explicit Tokenizer(std::string_view html) : s_(html) {}

    // Each call fills `t` with the next token and answers false at the end of input. Comments and
    // declarations are skipped by recursing after moving past them.
    bool next(Token& t) {
        t = Token{};
        if (pos_ >= s_.size()) return false;
        if (!raw_end_tag_.empty()) return raw_text(t);
        // A '<' that does not start a tag, as in "a < b", is ordinary text; the scan starts one
        // byte on, so such a '<' at the token's start is kept in the text.
        if (s_[pos_] != '<' || !tag_start(pos_)) {
            std::size_t start = pos_;
            std::size_t p = pos_ + 1;
            while (p < s_.size() && !(s_[p] == '<' && tag_start(p)))
                ++p;
            t.kind = Token::text;
            t.begin = start;
            t.end = p;
            pos_ = p;
            return true;
        }
        if (s_.substr(pos_, 4) == "<!--") {
            auto e = s_.find("-->", pos_ + 4);
            // An unterminated comment swallows the rest of the page.
            pos_ = e == std::string_view::npos ? s_.size() : e + 3;
            return next(t);
        }
        if (s_[pos_ + 1] == '!' || s_[pos_ + 1] == '?') {
            auto e = s_.find('>', pos_);
            pos_ = e == std::string_view::npos ? s_.size() : e + 1;
            return next(t);
        }
        return tag(t);
    }

  private:
    // A tag starts with '<' followed by a letter, '/', '!' or '?'.
    bool tag_start(std::size_t p) const {
        if (p + 1 >= s_.size()) return false;
        char c = s_[p + 1];
        return std::isalpha(static_cast<unsigned char>(c)) || c == '/' || c == '!' || c == '?';
    }

    // Runs after an open raw-text tag. The text ends at the first "</" followed by the tag name in
    // any case, or at the end of input; the close tag itself is read as an ordinary tag on the
    // next call.
    bool raw_text(Token& t) {
        std::size_t start = pos_;
        std::size_t p = pos_;
        while (true) {
            p = s_.find("</", p);
            if (p == std::string_view::npos) {
                p = s_.size();
                break;
            }
            std::string_view rest = s_.substr(p + 2, raw_end_tag_.size());
            bool same = rest.size() == raw_end_tag_.size();
            for (std::size_t i = 0; same && i < rest.size(); ++i)
                same = lower_char(rest[i]) == raw_end_tag_[i];
            if (same) break;
            p += 2;
        }
        raw_end_tag_.clear();
        t.kind = Token::text;
        t.begin = start;
        t.end = p;
        pos_ = p;
        return true;
    }

    bool tag(Token& t) {
        t.begin = pos_;
        std::size_t p = pos_ + 1;
        t.kind = Token::open;
        // A '/' right after '<' makes a close token; the name then runs to white space, '>' or
        // "/>".
        if (s_[p] == '/') {
            t.kind = Token::close;
            ++p;
        }
        while (p < s_.size() && !std::isspace(static_cast<unsigned char>(s_[p])) && s_[p] != '>' &&
               !(s_[p] == '/' && p + 1 < s_.size() && s_[p + 1] == '>'))
            t.name.push_back(lower_char(s_[p++]));
        while (p < s_.size() && s_[p] != '>') {
            if (std::isspace(static_cast<unsigned char>(s_[p]))) {
                ++p;
                continue;
            }
            // A '/' anywhere among the attributes marks the tag self-closing.
            if (s_[p] == '/') {
                t.self_closing = true;
                ++p;
                continue;
            }
            std::string key;
            while (p < s_.size() && !std::isspace(static_cast<unsigned char>(s_[p])) && s_[p] != '=' &&
                   s_[p] != '>' && s_[p] != '/')
                key.push_back(lower_char(s_[p++]));
            while (p < s_.size() && std::isspace(static_cast<unsigned char>(s_[p])))
                ++p;
            std::string value;
            if (p < s_.size() && s_[p] == '=') {
                ++p;
                while (p < s_.size() && std::isspace(static_cast<unsigned char>(s_[p])))
                    ++p;
                // Quoted values run to the same quote character and may contain spaces or '>'; an
                // unclosed quote takes the rest of the page.
                if (p < s_.size() && (s_[p] == '"' || s_[p] == '\'')) {
                    char q = s_[p++];
                    auto e = s_.find(q, p);
                    if (e == std::string_view::npos) e = s_.size();
                    value = std::string(s_.substr(p, e - p));
                    p = e < s_.size() ? e + 1 : e;
                } else {
                    while (p < s_.size() && !std::isspace(static_cast<unsigned char>(s_[p])) && s_[p] != '>')
                        value.push_back(s_[p++]);
                }
            }
            // The first occurrence of a repeated attribute wins.
            if (!key.empty() && !t.attrs.count(key)) t.attrs[key] = decode_entities(value);
            // A stray byte that starts no key, such as a lone '=', is stepped over so the loop
            // always advances.
            if (key.empty()) ++p;
        }
        // An unterminated tag ends the page; otherwise the position moves past '>'.
        pos_ = p < s_.size() ? p + 1 : s_.size();
        t.end = pos_;
        // Only a non-self-closing open raw-text tag switches the next call into raw-text mode.
        if (t.kind == Token::open && !t.self_closing && is_raw_text_tag(t.name)) raw_end_tag_ = t.name;
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string raw_end_tag_;
};

std::string utf8_of(char32_t cp);

// Named entities: the Latin-1 set (code points 160-255, in order) and the common punctuation.
const std::map<std::string, std::string, std::less<>>& named_entities() {
    // Built once on first use. Each Latin-1 name gets the next code point from 160 in list order,
    // so the order of the list decides every mapping, and then the punctuation and markup names
    // are added.
    static const std::map<std::string, std::string, std::less<>> table = [] {
        static const char* const latin1 =
            "nbsp iexcl cent pound curren yen brvbar sect uml copy ordf laquo not shy reg macr deg plusmn "
            "sup2 "
            "sup3 acute micro para middot cedil sup1 ordm raquo frac14 frac12 frac34 iquest Agrave Aacute "
            "Acirc "
            "Atilde Auml Aring AElig Ccedil Egrave Eacute Ecirc Euml Igrave Iacute Icirc Iuml ETH Ntilde "
            "Ograve "
            "Oacute Ocirc Otilde Ouml times Oslash Ugrave Uacute Ucirc Uuml Yacute THORN szlig agrave aacute "
            "acirc "
            "atilde auml aring aelig ccedil egrave eacute ecirc euml igrave iacute icirc iuml eth ntilde "
            "ograve "
            "oacute ocirc otilde ouml divide oslash ugrave uacute ucirc uuml yacute thorn yuml";
        std::map<std::string, std::string, std::less<>> t;
        char32_t cp = 160;
        for (const auto& name : split(latin1, ' '))
            t[name] = utf8_of(cp++);
        const std::pair<const char*, char32_t> others[] = {
            {"amp", U'&'},      {"lt", U'<'},      {"gt", U'>'},       {"quot", U'"'},    {"apos", U'\''},
            {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018}, {"rsquo", 0x2019},
            {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bull", 0x2022},   {"euro", 0x20AC},  {"trade", 0x2122},
            {"rarr", 0x2192},   {"larr", 0x2190},  {"thinsp", 0x2009}, {"ensp", 0x2002},  {"emsp", 0x2003},
        };
        for (const auto& [name, c] : others)
            t[name] = utf8_of(c);
        return t;
    }();
    return table;
}

// Runs of white space, including UTF-8 non-breaking spaces (C2 A0), become one space. Leading and
// trailing space is dropped, since a space is written only before a following non-space byte when
// output already exists: "  a \xC2\xA0 b " gives "a b".
std::string collapse_space(std::string_view text) {
    std::string out;
    bool space = false;
    // Non-breaking spaces count as white space too.
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ws = std::isspace(c) != 0;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            ws = true;
            ++i;
        }
        if (ws) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Class names are split on single spaces and trimmed, so "card  big" matches "card" and "big".
bool has_class(const Token& t, std::string_view cls) {
    auto it = t.attrs.find("class");
    if (it == t.attrs.end()) return false;
    for (const auto& part : split(it->second, ' '))
        if (trim(part) == cls) return true;
    return false;
}

// The inner HTML of the element opened by `open` (matching close by depth of the same tag name).
std::string inner_html(std::string_view html, Tokenizer tz, const Token& open) {
    if (open.self_closing) return "";
    int depth = 1;
    Token t;
    while (tz.next(t)) {
        if (t.name != open.name) continue;
        if (t.kind == Token::open && !t.self_closing) ++depth;
        if (t.kind == Token::close && --depth == 0)
            return std::string(html.substr(open.end, t.begin - open.end));
    }
    return std::string(html.substr(open.end));
}

std::string authority_end_base(std::string_view base, std::size_t& authority_end) {
    auto scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos) {
        authority_end = 0;
        return "";
    }
    authority_end = base.find_first_of("/?#", scheme_end + 3);
    if (authority_end == std::string_view::npos) authority_end = base.size();
    return std::string(base.substr(0, authority_end));
}

// The leading empty segment of "/a" is never popped, so ".." cannot climb above the root.
// "/a/b/../c" gives ["", "a", "c"], which is "/a/c", and "/.." gives "/". A trailing "." or ".."
// leaves a trailing slash.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string> out;
    auto parts = split(path, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& seg = parts[i];
        bool last = i + 1 == parts.size();
        if (seg == ".") {
            if (last) out.push_back("");
            continue;
        }
        if (seg == "..") {
            if (out.size() > 1) out.pop_back();
            if (last) out.push_back("");
            continue;
        }
        out.push_back(seg);
    }
    std::string joined = join(out, "/");
    if (joined.empty() || joined[0] != '/') joined.insert(joined.begin(), '/');
    return joined;
}

// NUL, surrogates and values past U+10FFFF become U+FFFD.
std::string utf8_of(char32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    return from_u32(std::u32string(1, cp));
}

} // namespace

// Needs a ';' within 12 bytes of '&', so names are at most 11 characters. Anything unknown or
// malformed keeps its '&' and decoding goes on with the next byte, so "&foo;" and "a & b" pass
// through unchanged.
std::string decode_entities(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        auto semi = text.find(';', i + 1);
        if (semi == std::string_view::npos || semi - i > 12) {
            out.push_back('&');
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        if (!name.empty() && name[0] == '#') {
            bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            std::string digits(name.substr(hex ? 2 : 1));
            char32_t cp = 0;
            bool ok = !digits.empty();
            for (char c : digits) {
                if (hex ? !std::isxdigit(static_cast<unsigned char>(c))
                        : !std::isdigit(static_cast<unsigned char>(c)))
                    ok = false;
            }
            if (ok) {
                // At most 8 digits are read, so even a long decimal reference stays within range
                // before `utf8_of` maps it; "&#x41;" and "&#65;" both give "A".
                cp = static_cast<char32_t>(std::stoul(digits.substr(0, 8), nullptr, hex ? 16 : 10));
                out += utf8_of(cp);
                i = semi;
                continue;
            }
        } else {
            auto it = named_entities().find(name);
            if (it != named_entities().end()) {
                out += it->second;
                i = semi;
                continue;
            }
        }
        out.push_back('&');
    }
    return out;
}

// Script and style content is dropped, and every tag becomes a space so "a<br>b" reads "a b".
// Entities are decoded before the spaces are collapsed, so "&nbsp;" also collapses.
std::string clean_html_text(std::string_view html) {
    Tokenizer tz(html);
    Token t;
    std::string raw;
    std::string skip_until; // inside script or style
    while (tz.next(t)) {
        if (t.kind == Token::text) {
            if (skip_until.empty()) raw.append(html.substr(t.begin, t.end - t.begin));
            continue;
        }
        if (t.kind == Token::open && (t.name == "script" || t.name == "style") && !t.self_closing)
            skip_until = t.name;
        else if (t.kind == Token::close && t.name == skip_until)
            skip_until.clear();
        raw.push_back(' ');
    }
    return collapse_space(decode_entities(raw));
}

std::string html_title(std::string_view html) {
    Tokenizer tz(html);
    Token t;
    while (tz.next(t)) {
        // The title's content is the raw-text token right after the open tag. "<title></title>"
        // yields a close token there, which gives "".
        if (t.kind == Token::open && t.name == "title" && !t.self_closing) {
            Token body;
            if (tz.next(body) && body.kind == Token::text)
                return clean_html_text(html.substr(body.begin, body.end - body.begin));
            return "";
        }
    }
    return "";
}

std::string url_scheme(std::string_view url) {
    std::string_view u = url;
    std::size_t i = 0;
    while (i < u.size() && std::isspace(static_cast<unsigned char>(u[i])))
        ++i;
    u.remove_prefix(i);
    auto colon = u.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    for (std::size_t k = 0; k < colon; ++k) {
        char c = u[k];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    }
    return to_lower(u.substr(0, colon));
}

bool is_web_url(std::string_view url) {
    std::string scheme = url_scheme(url);
    if (scheme != "http" && scheme != "https") return false;
    std::string t = trim(url);
    return t.size() > scheme.size() + 3 && t.compare(scheme.size(), 3, "://") == 0;
}

// User info is cut at the last '@', and the port is dropped and the host lower-cased. A bracketed
// IPv6 host is returned with its brackets and its case unchanged.
std::string url_host(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "";
    auto rest = url.substr(scheme_end + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[')
        return std::string(authority.substr(0, authority.find(']') + 1));
    return to_lower(authority.substr(0, authority.find(':')));
}

// Only a '%' followed by two hex digits is decoded; "%zz" or a trailing "%4" are kept as they are.
std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string resolve_url(std::string_view base, std::string_view href_in) {
    std::string href = trim(href_in);
    if (!url_scheme(href).empty()) return href;
    if (href.empty()) return std::string(base);
    std::size_t authority_end = 0;
    std::string origin = authority_end_base(base, authority_end);
    if (origin.empty()) return href;
    // A scheme-relative "//host/x" takes the base's scheme.
    if (href.rfind("//", 0) == 0) return url_scheme(base) + ":" + href;
    std::string_view base_rest = base.substr(authority_end);
    std::string_view base_path = base_rest.substr(0, base_rest.find_first_of("?#"));
    // A fragment-only href replaces the base's fragment; a query-only href keeps the base path, or
    // "/" when it is empty.
    if (href[0] == '#') return std::string(base.substr(0, base.find('#'))) + href;
    if (href[0] == '?') return origin + std::string(base_path.empty() ? "/" : base_path) + href;
    std::string path_part = href.substr(0, href.find_first_of("?#"));
    std::string tail = href.substr(path_part.size());
    std::string merged;
    if (href[0] == '/') {
        merged = path_part;
    } else {
        // A relative path is joined to the base path up to and including its last '/'.
        std::string dir(base_path.substr(
            0, base_path.rfind('/') == std::string_view::npos ? 0 : base_path.rfind('/') + 1));
        if (dir.empty()) dir = "/";
        merged = dir + path_part;
    }
    return origin + remove_dot_segments(merged) + tail;
}

// `limit` caps the number of forms. Fields count only inside an open form and only with a
// non-empty name. The action is resolved against the page, so a missing action gives the page URL,
// and the method is upper-cased with GET as default.
Json extract_forms(std::string_view html, std::string_view page_url, std::size_t limit) {
    Json forms = Json::array();
    Tokenizer tz(html);
    Token t;
    Json* current = nullptr;
    while (tz.next(t)) {
        if (t.kind == Token::open && t.name == "form") {
            if (forms.size() >= limit) break;
            std::string action = t.attrs.count("action") ? t.attrs["action"] : "";
            std::string method = t.attrs.count("method") ? to_upper(trim(t.attrs["method"])) : "";
            forms.push_back(Json{{"action", resolve_url(page_url, action)},
                                 {"method", method.empty() ? "GET" : method},
                                 {"fields", Json::array()}});
            current = &forms.back();
            continue;
        }
        if (t.kind == Token::close && t.name == "form") {
            current = nullptr;
            continue;
        }
        if (!current || t.kind != Token::open) continue;
        auto name_it = t.attrs.find("name");
        if (name_it == t.attrs.end() || name_it->second.empty()) continue;
        if (t.name == "input") {
            // Inputs default to type "text". A select's value is always "", since its options are
            // not read.
            std::string type = t.attrs.count("type") ? to_lower(trim(t.attrs["type"])) : "";
            (*current)["fields"].push_back(Json{{"name", name_it->second},
                                                {"value", t.attrs.count("value") ? t.attrs["value"] : ""},
                                                {"type", type.empty() ? "text" : type}});
        } else if (t.name == "textarea") {
            Token body;
            std::string value;
            // A textarea's value is its raw-text token, cleaned; the tokenizer is advanced past it
            // here.
            if (!t.self_closing && tz.next(body) && body.kind == Token::text)
                value = clean_html_text(html.substr(body.begin, body.end - body.begin));
            (*current)["fields"].push_back(
                Json{{"name", name_it->second}, {"value", value}, {"type", "textarea"}});
        } else if (t.name == "select") {
            (*current)["fields"].push_back(
                Json{{"name", name_it->second}, {"value", ""}, {"type", "select"}});
        }
    }
    return forms;
}

// Keeps only anchors whose resolved href is http or https. A link is dropped only when both its
// URL and its title were seen before, and `limit` counts kept links.
Json extract_links(std::string_view html, std::string_view page_url, std::size_t limit) {
    Json links = Json::array();
    std::set<std::pair<std::string, std::string>> seen;
    Tokenizer tz(html);
    Token t;
    while (links.size() < limit && tz.next(t)) {
        if (t.kind != Token::open || t.name != "a" || !t.attrs.count("href")) continue;
        std::string url = resolve_url(page_url, t.attrs["href"]);
        if (!is_web_url(url)) continue;
        std::string title = clean_html_text(inner_html(html, tz, t));
        if (!seen.insert({url, title}).second) continue;
        links.push_back(Json{{"url", url}, {"title", title}});
    }
    return links;
}

std::vector<Element> elements_with_class(std::string_view html, std::string_view tag, std::string_view cls) {
    std::vector<Element> out;
    Tokenizer tz(html);
    Token t;
    while (tz.next(t)) {
        // An empty `tag` matches elements of any tag name.
        if (t.kind != Token::open || (!tag.empty() && t.name != tag) || !has_class(t, cls)) continue;
        Element e;
        e.attrs = t.attrs;
        e.inner_html = inner_html(html, tz, t);
        out.push_back(std::move(e));
    }
    return out;
}

// Uses a stack of open tables. A td or th outside any tr starts a row of its own. The first row
// made only of th cells becomes the header, but only while the table has no header or rows yet;
// later all-header rows are plain rows. Tables are emitted as they close, so an inner table comes
// before the outer one, and tables still open at the end are flushed innermost first.
std::vector<HtmlTable> extract_html_tables(std::string_view html) {
    std::vector<HtmlTable> tables;
    Tokenizer tz(html);
    Token t;
    // Nested tables are read as their own tables; cells of the outer one keep the inner text.
    struct Open {
        HtmlTable table;
        std::vector<std::string> row;
        bool row_all_header = true;
        bool in_row = false;
    };
    std::vector<Open> stack;
    auto end_row = [](Open& o) {
        if (!o.in_row) return;
        o.in_row = false;
        if (o.row.empty()) return;
        if (o.row_all_header && o.table.columns.empty() && o.table.rows.empty())
            o.table.columns = o.row;
        else
            o.table.rows.push_back(o.row);
        o.row.clear();
    };
    while (tz.next(t)) {
        if (t.kind == Token::open && t.name == "table") {
            stack.emplace_back();
        } else if (stack.empty()) {
            continue;
        } else if (t.kind == Token::close && t.name == "table") {
            end_row(stack.back());
            tables.push_back(std::move(stack.back().table));
            stack.pop_back();
        } else if (t.kind == Token::open && t.name == "tr") {
            end_row(stack.back());
            stack.back().in_row = true;
            stack.back().row_all_header = true;
        } else if (t.kind == Token::close && t.name == "tr") {
            end_row(stack.back());
        } else if (t.kind == Token::open && (t.name == "td" || t.name == "th")) {
            Open& o = stack.back();
            if (!o.in_row) {
                o.in_row = true;
                o.row_all_header = true;
            }
            if (t.name == "td") o.row_all_header = false;
            // The cell text comes from a copied tokenizer, so tokens inside the cell, including a
            // nested table, are still read by this loop.
            o.row.push_back(clean_html_text(inner_html(html, tz, t)));
        }
    }
    while (!stack.empty()) {
        end_row(stack.back());
        tables.push_back(std::move(stack.back().table));
        stack.pop_back();
    }
    return tables;
}

// Each row becomes an object keyed by column header, or by the index as a string when the header
// is missing or empty. With duplicate headers the later cell overwrites the earlier one, and
// `limit` caps the number of records.
Json table_records(const HtmlTable& table, std::size_t limit) {
    Json out = Json::array();
    for (const auto& row : table.rows) {
        if (out.size() >= limit) break;
        Json rec = Json::object();
        for (std::size_t i = 0; i < row.size(); ++i) {
            std::string key =
                i < table.columns.size() && !table.columns[i].empty() ? table.columns[i] : std::to_string(i);
            rec[key] = row[i];
        }
        out.push_back(rec);
    }
    return out;
}

} // namespace dz::webtools
