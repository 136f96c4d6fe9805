/*
 * Builds a scripted test web site on an HttpServer. The constructor registers, path by path,
 * either a fixed answer or a handler that shapes its answer from the recorded request. Small
 * helpers build full HTML pages, HTML answers and a PNG made from zlib-compressed rows wrapped in
 * CRC-checked chunks. Handlers that must link back to this same server capture its base address
 * once, at construction. requests_to then filters what the server recorded by path prefix.
 */
#include "support/web_site.hpp"

#include <fmt/format.h>
#include <zlib.h>

namespace dz::testing {

namespace {

// Every page's head carries a style rule and a script whose string holds markup, so a page always
// has non-body text next to the body that a text reader has to tell apart.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title>"
           "<style>p { color: red }</style><script>var hidden = '<b>not text</b>';</script></head><body>" +
           body + "</body></html>";
}

// Gives an HTML answer with no extra headers and the 0.0 last field that the plain answers use.
// The status defaults to 200 and callers override it only where needed.
ScriptedAnswer html(const std::string& body, int status = 200) {
    return ScriptedAnswer{status, body, "text/html; charset=utf-8", {}, 0.0};
}

// Writes v as four bytes, most significant first, as PNG lengths and sizes require; for example 13
// becomes 00 00 00 0D and 258 becomes 00 00 01 02.
std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// A PNG chunk is the data's length (the type is not counted), then type and data, then a CRC-32
// taken over type plus data only. For example, the empty IEND chunk is length 0, the four type
// bytes, then the CRC of just those four bytes.
std::string chunk(const std::string& type, const std::string& data) {
    std::string body = type + data;
    // The 0 seed starts a fresh checksum rather than continuing an earlier one.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// Escapes only the double quote and the ampersand, which is enough to place JSON inside a
// double-quoted attribute. Each input character is handled once, so the ampersand that begins an
// added &quot; is never escaped again; for example {"a":"b&c"} becomes
// {&quot;a&quot;:&quot;b&amp;c&quot;}.
std::string attr_json(const std::string& json) {
    std::string out;
    for (char c : json) {
        if (c == '"')
            out += "&quot;";
        else if (c == '&')
            out += "&amp;";
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

// Each row is a 0 filter byte followed by width copies of the same three pixel bytes, so the raw
// size is height × (1 + 3 × width); the default 2×2 gives 14 bytes.
std::string tiny_png(int width, int height) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        for (int x = 0; x < width; ++x)
            raw += std::string("\x30\x60\x90", 3);
    }
    // compressBound gives the worst-case compressed size, so the buffer is large enough for
    // compress. compress writes the real length back into len, and the resize below trims the
    // buffer to it.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string z(len, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(len);
    // IHDR holds width and height as big-endian values followed by five fixed bytes.
    std::string ihdr = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height)) +
                       std::string("\x08\x02\x00\x00\x00", 5);
    // The eight-byte PNG signature comes first, then IHDR, a single IDAT holding all compressed
    // rows, and an empty IEND.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// Every route is registered before the constructor returns. base is this server's own address,
// copied into the handlers that must point back here.
WebSite::WebSite() {
    auto& s = server_;
    const std::string base = s.url();
    // The home page offers a link lister a repeated /about link, an absolute link, links with
    // non-web schemes, and a relative link with a .. segment, a query and a fragment.
    s.on("GET", "/",
         html(page("Home &amp; Garden",
                   "<h1>Welcome</h1><p>Plants &lt;and&gt; tools</p>"
                   "<a href=\"/about\">About us</a> <a href=\"https://example.test/x\">Elsewhere</a>"
                   "<a href=\"/about\">About us</a> <a href=\"mailto:a@b.c\">Mail</a>"
                   "<a href=\"javascript:alert(1)\">Script</a> <a href=\"ftp://host/file\">FTP</a>"
                   "<a href=\"sub/../docs/page.html?x=1#top\">Docs</a>")));
    s.on("GET", "/about", html(page("About", "<p>About this site</p>")));
    // Search results in the shape of the HTML search page: redirector links, direct links, and links
    // that are not web addresses (skipped).
    s.on("POST", "/html/", [base](const RecordedRequest&) {
        std::string body =
            "<div class=\"result\"><a class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=" +
            std::string("http%3A%2F%2F127.0.0.1%3A") + base.substr(base.rfind(':') + 1) +
            "%2Fabout&amp;rut=abc\">About <b>page</b></a></div>"
            "<div class=\"result\"><a class=\"result__a\" href=\"javascript:void(0)\">Bad</a></div>"
            "<div class=\"result\"><a class=\"result__a\" href=\"ftp://files.test/a\">Ftp</a></div>"
            "<div class=\"result\"><a class=\"result__a\" href=\"" +
            base +
            "/table\">Table page</a></div>"
            "<div class=\"result\"><a class=\"links_main result__a\" href=\"" +
            base + "/form\">Form page</a></div>";
        return html(page("search", body));
    });
    // Bing-like image search: items carry their JSON in the entity-encoded "m" attribute.
    s.on("GET", "/images/search", [base](const RecordedRequest& r) {
        // A query containing q=nothing answers a page with no items at all.
        if (r.query.find("q=nothing") != std::string::npos) return html(page("images", "<p>No results</p>"));
        std::string items;
        // Each item's m attribute holds JSON with murl, purl, a turl under base, and a title,
        // escaped by attr_json so it can sit inside the double-quoted attribute.
        auto item = [&](const std::string& murl, const std::string& purl, const std::string& title) {
            std::string m =
                fmt::format(R"({{"murl":"{}","purl":"{}","turl":"{}/thumb","t":"x","title":"{}"}})", murl,
                            purl, base, title);
            items += "<a class=\"iusc\" m=\"" + attr_json(m) + "\" href=\"#\">img</a>";
        };
        // The first two items are not PNG addresses (an inline data address and an HTML page), so
        // only items three to five point at pictures served below.
        item("data:image/png;base64,AAAA", base + "/p0", "inline");
        item(base + "/img/page.html", base + "/p1", "first");
        item(base + "/img/2.png", base + "/p2", "second");
        item(base + "/img/3.png", base + "/p3", "third");
        item(base + "/img/4.png", base + "/p4", "fourth");
        return html(page("images", "<div>" + items + "</div>"));
    });
    s.on("GET", "/img/page.html", html(page("not a picture", "<p>html</p>")));
    // The three picture paths all serve the same default 2×2 PNG.
    for (const char* p : {"/img/2.png", "/img/3.png", "/img/4.png"})
        s.on("GET", p, ScriptedAnswer{200, tiny_png(), "image/png", {}, 0.0});
    // A picture served with a picture's type but no picture inside.
    s.on("GET", "/img/fake.png", ScriptedAnswer{200, "<html>oops</html>", "image/png", {}, 0.0});
    // The form's action has a query with an entity-encoded ampersand. It has a hidden field, a
    // textarea holding spaces and markup, a select, and an input without a name. A second form has
    // neither an action nor a method.
    s.on("GET", "/form",
         html(page("Form", "<form action=\"/submit?src=form&amp;v=1\" method=\"post\">"
                           "<input type=\"hidden\" name=\"token\" value=\"t-123\">"
                           "<input name=\"who\" value=\"anon\"><input type=\"submit\">"
                           "<textarea name=\"note\"> a  <i>b</i> </textarea>"
                           "<select name=\"pick\"><option>1</option></select>"
                           "<input value=\"no name\"></form>"
                           "<form><input name=\"q\"></form>")));
    // Any method reaches this route, and the echo shows both the method and the raw body, so a
    // test sees exactly how the form's fields were sent.
    s.on("*", "/submit", [](const RecordedRequest& r) {
        return html(page("Submitted", "<p id=\"echo\">" + r.method + " " + r.body + "</p>"));
    });
    // The first table has a th header row and a cell with an entity, quotes and a comma; the
    // second table has no header row.
    s.on("GET", "/table",
         html(page("Tables", "<table><tr><th>Name</th><th>Price</th></tr><tr><td>Tea</td><td>3</td></tr>"
                             "<tr><td>Caf&eacute;, \"best\"</td><td>4</td></tr></table>"
                             "<table><tr><td>x</td><td>y</td></tr></table>")));
    // Two 302 hops lead to /files/final.txt, which answers 200 with plain text.
    s.on("GET", "/redirect/1", ScriptedAnswer{302, "", "text/plain", {{"Location", "/redirect/2"}}, 0.0});
    s.on("GET", "/redirect/2",
         ScriptedAnswer{302, "", "text/plain", {{"Location", "/files/final.txt"}}, 0.0});
    // This redirect points at a file: address instead of an HTTP one.
    s.on("GET", "/redirect/file",
         ScriptedAnswer{302, "", "text/plain", {{"Location", "file:///etc/hostname"}}, 0.0});
    s.on("GET", "/files/final.txt", ScriptedAnswer{200, "final body", "text/plain", {}, 0.0});
    // The same PDF body is registered under both the %20 form and the raw-space form, so a request
    // in either form gets an answer.
    s.on("GET", "/files/report%20final.pdf",
         ScriptedAnswer{200, "%PDF-1.4 body", "application/pdf", {}, 0.0});
    s.on("GET", "/files/report final.pdf", ScriptedAnswer{200, "%PDF-1.4 body", "application/pdf", {}, 0.0});
    s.on("GET", "/files/folder/", ScriptedAnswer{200, "folder body", "application/octet-stream", {}, 0.0});
    // The suggested filename contains parent-directory parts and a control byte.
    s.on("GET", "/files/attach",
         ScriptedAnswer{200,
                        "attached",
                        "application/octet-stream",
                        {{"Content-Disposition", "attachment; filename=\"../../evil\x01name.bin\""}},
                        0.0});
    // The name is given only through the filename* form, as percent-encoded UTF-8.
    s.on("GET", "/files/attach-utf8",
         ScriptedAnswer{200,
                        "attached",
                        "application/octet-stream",
                        {{"Content-Disposition", "attachment; filename*=UTF-8''%E5%A0%B1%E5%91%8A.txt"}},
                        0.0});
    // The traversal path is registered both with encoded slashes and with raw ones.
    s.on("GET", "/files/traversal%2F..%2F..%2Fescape.txt", ScriptedAnswer{200, "x", "text/plain", {}, 0.0});
    s.on("GET", "/files/traversal/../../escape.txt", ScriptedAnswer{200, "x", "text/plain", {}, 0.0});
    // The last field is 3.0 here, where every other answer uses 0.0.
    s.on("GET", "/slow", ScriptedAnswer{200, "late", "text/plain", {}, 3.0});
    // kHugeBytes is 3 × 1024 × 1024 = 3,145,728 bytes of 'z'.
    s.on("GET", "/huge",
         ScriptedAnswer{200, std::string(kHugeBytes, 'z'), "application/octet-stream", {}, 0.0});
    s.on("GET", "/missing", ScriptedAnswer{404, "gone", "text/plain", {}, 0.0});
    // The cookie set here can be seen again on /echo, which reports the request's cookie header.
    s.on("GET", "/cookie/set",
         ScriptedAnswer{200, "set", "text/html", {{"Set-Cookie", "sid=abc123; Path=/"}}, 0.0});
    // Echoes four request headers, asked for by lower-case name, each inside its own paragraph.
    s.on("GET", "/echo", [](const RecordedRequest& r) {
        std::string body = "<p>cookie=" + r.header("cookie") + "</p><p>ua=" + r.header("user-agent") +
                           "</p><p>lang=" + r.header("accept-language") + "</p><p>x=" + r.header("x-test") +
                           "</p>";
        return html(page("Echo", body));
    });
    // A page for the headless browser: typing, clicking and a key press change what it shows.
    s.on("GET", "/interactive",
         html(page(
             "Interactive",
             "<input id=\"name\"><button id=\"go\" onclick=\"document.getElementById('out').textContent="
             "'Hello '+document.getElementById('name').value\">Go</button>"
             "<p id=\"out\">nobody</p><p id=\"keys\"></p>"
             "<script>document.getElementById('name').addEventListener('keydown',function(e){"
             "if(e.key==='Enter'){document.getElementById('keys').textContent='entered';}});"
             "setTimeout(function(){var d=document.createElement('div');d.id='late';d.textContent='arrived';"
             "document.body.appendChild(d);},300);</script>"
             "<a id=\"next\" href=\"/about\">next</a>")));
}

// rfind(prefix, 0) can only match at position 0, so this is a prefix test; an empty prefix keeps
// every request. The result is a copy of what was recorded at the time of the call.
std::vector<RecordedRequest> WebSite::requests_to(std::string_view prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
}

} // namespace dz::testing
