// The product-site lookup is Python code: run it with the system interpreter against a loopback server.
#include "agent/local/local_shortcuts.hpp"

#include "core/text.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using dz::Json;

// Serves /page, /blank (white space only), /long (13000 characters) and 404 otherwise on 127.0.0.1,
// substitutes the ports into the code, runs it with a write_text_file helper and prints the outcome.
constexpr const char* DRIVER = R"PY(
import http.server, json, os, socket, sys, threading
for name in list(os.environ):
    if name.lower().endswith("_proxy"):
        del os.environ[name]
code = open(sys.argv[1], encoding="utf-8").read()
out_dir = sys.argv[2]
agents = []
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        agents.append(self.headers.get("User-Agent", ""))
        bodies = {"/page": "<html>hello DozuDE</html>", "/blank": "  \n", "/long": "x" * 13000}
        if self.path not in bodies:
            self.send_response(404)
            self.end_headers()
            return
        data = bodies[self.path].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
dead_port = probe.getsockname()[1]
probe.close()
code = code.replace("__PORT__", str(server.server_address[1])).replace("__DEAD__", str(dead_port))
def write_text_file(path, text):
    full = os.path.join(out_dir, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)
    return full
scope = {"write_text_file": write_text_file}
try:
    exec(code, scope)
    outcome = {"result": scope["result"], "content": open(scope["result"]["path"], encoding="utf-8").read()}
except Exception as error:
    outcome = {"error": str(error)}
outcome["port"] = server.server_address[1]
outcome["agents"] = agents
server.shutdown()
print(json.dumps(outcome))
)PY";

// Builds the lookup payload for a fixed "open the DozuDE site" chat request with the given
// addresses, then runs its Python code through DRIVER with the system python3. It returns the
// driver's JSON outcome, or an object with an "error" key when no Python payload comes back or the
// driver prints nothing parseable.
Json run_lookup(const dz::testing::TempRuntime& rt, std::vector<std::string> urls) {
    dz::agent::set_product_site_urls(std::move(urls));
    const auto payload = dz::agent::build_direct_intent_payload("web_chat", {{"text", "打開 DozuDE 官網"}});
    // The address list is cleared right after the payload is built, so these addresses shape only
    // this payload and leak into no other test. The "__PORT__" and "__DEAD__" markers stay in the
    // generated code until the driver replaces them.
    dz::agent::set_product_site_urls({});
    // Returning an error object instead of asserting lets each test show the reason through
    // out.dump().
    if (!payload || payload->value("type", "") != "python") return Json{{"error", "no python payload"}};
    const auto code = rt.write("code.py", (*payload)["python_code"].get<std::string>());
    const auto driver = rt.write("driver.py", DRIVER);
    const std::string cmd =
        "/usr/bin/python3 " + driver.string() + " " + code.string() + " " + (rt.root / "out").string();
    std::string output;
    // If popen fails, output stays empty, parsing fails, and the caller receives "driver output: "
    // with nothing after it.
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        // fgets reads at most 4095 characters at a time, so the driver's single JSON line, which
        // can exceed 12000 characters for /long, is joined from several reads.
        while (std::fgets(buf.data(), buf.size(), pipe))
            output += buf.data();
        pclose(pipe);
    }
    // trim drops the newline that print adds before the text is parsed.
    auto parsed = dz::parse_json(dz::trim(output));
    return parsed ? *parsed : Json{{"error", "driver output: " + output}};
}

// Addresses are tried in order: a refused port, a 404, a body of only white space, then a page
// with text. Only the fourth may win.
TEST(ProductSiteLookup, FirstAddressWithTextWinsAndIsSaved) {
    dz::testing::TempRuntime rt;
    const Json out = run_lookup(rt, {"http://127.0.0.1:__DEAD__/", "http://127.0.0.1:__PORT__/missing",
                                     "http://127.0.0.1:__PORT__/blank", "http://127.0.0.1:__PORT__/page"});
    ASSERT_TRUE(out.contains("result")) << out.dump();
    // The server picks a free port, so the expected address is rebuilt from the port the driver
    // reports.
    const std::string url = "http://127.0.0.1:" + std::to_string(out["port"].get<int>()) + "/page";
    EXPECT_EQ(out["result"]["ok"], true);
    EXPECT_EQ(out["result"]["url"], url);
    EXPECT_TRUE(out["result"]["path"].get<std::string>().ends_with("outputs/dozude_site_search.txt"));
    // The saved file holds "URL: <address>", a blank line, then the page body.
    EXPECT_EQ(out["content"], "URL: " + url + "\n\n<html>hello DozuDE</html>");
    for (const auto& agent : out["agents"])
        EXPECT_EQ(agent, "DozuDE/1.0");
    EXPECT_EQ(out["agents"].size(), 3u); // missing, blank, page; the closed port never answered
}

// /long serves 13000 characters, and only the first 12000 are kept after the URL header.
TEST(ProductSiteLookup, PageIsCutTo12000Characters) {
    dz::testing::TempRuntime rt;
    const Json out = run_lookup(rt, {"http://127.0.0.1:__PORT__/long"});
    ASSERT_TRUE(out.contains("content")) << out.dump();
    const std::string url = "http://127.0.0.1:" + std::to_string(out["port"].get<int>()) + "/long";
    EXPECT_EQ(out["content"], "URL: " + url + "\n\n" + std::string(12000, 'x'));
}

// With neither address giving text, the generated code raises, and the driver reports that
// exception's message under "error".
TEST(ProductSiteLookup, NoAnsweringAddressFails) {
    dz::testing::TempRuntime rt;
    const Json out = run_lookup(rt, {"http://127.0.0.1:__DEAD__/", "http://127.0.0.1:__PORT__/missing"});
    EXPECT_EQ(out.value("error", ""), "dozude site fetch failed") << out.dump();
}

} // namespace
