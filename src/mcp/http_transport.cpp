/*
 * Sends one MCP call to an HTTP endpoint as a short session: handshake, request, then close.
 * HttpSession sets one deadline when it is created, and every POST it makes uses whatever time
 * remains of it. It carries the session id and protocol version from the handshake into later
 * headers. AnswerReader collects each streamed response body and decides from its first characters
 * whether it is plain JSON or an event stream. It stops the transfer once the message answering
 * the request id has arrived, and finish then turns it into an OpResult through judge_answer.
 */
#include "core/http.hpp"
#include "core/text.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"

#include <chrono>
#include <fmt/format.h>

namespace dz::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// Limits for this file: a response body may hold at most 64 MiB, and at most 1200 characters of a
// body go into an error record.
constexpr std::size_t kMaxAnswerBytes = 64u << 20;
constexpr std::size_t kErrorBodyChars = 1200;

// An event stream begins with a field ("data:", "event:", "id:", "retry:") or a comment (":").
bool starts_event_stream(std::string_view text) {
    // Empty text is never a stream. Text starting with ':' is an event-stream comment, so it
    // counts as one.
    if (text.empty() || text.front() == ':') return !text.empty();
    for (std::string_view field : {"data:", "event:", "id:", "retry:"})
        if (text.substr(0, field.size()) == field) return true;
    return false;
}

// Reads one POST answer: a JSON body, or an event stream whose "data" fields carry messages. The stream is
// left as soon as the awaited answer is in, since a server may keep it open for later messages.
class AnswerReader {
  public:
    explicit AnswerReader(std::string id) : id_(std::move(id)) {}

    bool on_chunk(std::string_view chunk) {
        // Crossing the limit sets too_large_ and returns false, which stops the transfer. finish
        // then reports the size error ahead of everything else.
        if (body_.size() + chunk.size() > kMaxAnswerBytes) {
            too_large_ = true;
            return false;
        }
        body_.append(chunk);
        if (mode_ == Mode::unknown) {
            auto first = body_.find_first_not_of(" \t\r\n");
            // The kind of body is decided only once at least seven characters follow the leading
            // whitespace. Until then, every chunk just accumulates.
            if (first == std::string::npos || body_.size() - first < 7) return true; // not enough to tell yet
            mode_ = starts_event_stream(std::string_view(body_).substr(first)) ? Mode::events : Mode::json;
        }
        if (mode_ == Mode::events) scan_events();
        // Returning false once the answer is found ends the transfer early, even if the server
        // keeps the stream open.
        return !answer_;
    }

    // The matched answer, or a failure record.
    OpResult finish(const http::Response& resp) {
        if (too_large_) return fail(fmt::format("mcp answer exceeds {} bytes", kMaxAnswerBytes));
        if (!resp.ok) return fail(resp.error.empty() ? std::string("http request failed") : resp.error);
        if (resp.status >= 400)
            return OpResult::failure(Json{{"error", fmt::format("http {}", resp.status)},
                                          {"body", cp_prefix(sanitize_utf8(body_), kErrorBodyChars)}});
        // A body that ended before reaching seven characters was never classified, so it is
        // checked once more here.
        if (mode_ == Mode::unknown && starts_event_stream(trim(body_))) mode_ = Mode::events;
        if (mode_ == Mode::events) {
            body_ += "\n\n"; // a last event without its blank line
            scan_events();
        } else if (!answer_) {
            read_json_body();
        }
        if (answer_) return judge_answer(*answer_);
        if (!problem_.empty()) return fail(problem_);
        // The error record takes the tail of the body (cp_suffix), whereas HTTP errors above take
        // its head (cp_prefix).
        return OpResult::failure(Json{{"error", "no matching mcp response"},
                                      {"body", cp_suffix(sanitize_utf8(body_), kErrorBodyChars)}});
    }

    const std::string& body() const { return body_; }

  private:
    enum class Mode { unknown, json, events };

    static OpResult fail(std::string error) { return OpResult::failure(Json{{"error", std::move(error)}}); }

    void consider(const Json& message) {
        if (answer_) return;
        if (message.is_array()) {
            for (const auto& m : message)
                consider(m);
            return;
        }
        // Batched arrays are searched recursively. The first message whose id matches wins, and
        // later ones are ignored.
        if (answers(message, id_)) answer_ = message;
    }

    void read_json_body() {
        // A body that is not JSON records a problem instead of failing at once. finish reports it
        // only if no answer was found.
        auto parsed = parse_json(trim(body_));
        if (!parsed) {
            problem_ = "mcp answer is not valid JSON";
            return;
        }
        consider(*parsed);
        // A plain JSON-RPC peer's error without an id (a parse error, say) is still the answer.
        if (!answer_ && parsed->is_object() && message_kind(*parsed) == MessageKind::answer &&
            (!parsed->contains("id") || (*parsed)["id"].is_null()))
            answer_ = *parsed;
    }

    // Complete events (ended by a blank line) are taken from the front of the buffer.
    void scan_events() {
        for (;;) {
            // Events may end with either "\n\n" or "\r\n\r\n", and whichever occurs first is used.
            // sep is the length to skip past that separator.
            std::size_t end = body_.find("\n\n", scanned_);
            std::size_t crlf = body_.find("\r\n\r\n", scanned_);
            std::size_t sep = 2;
            if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
                end = crlf;
                sep = 4;
            }
            if (end == std::string::npos) return;
            std::string data;
            for (const auto& raw : split(std::string_view(body_).substr(scanned_, end - scanned_), '\n')) {
                std::string line = raw;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Only "data:" lines count. Several of them are joined with '\n', and one space
                // after the colon is dropped. A buffer "data: {\"id\":…}\n\n" yields the JSON text
                // after "data: ".
                if (line.rfind("data:", 0) != 0) continue;
                std::string_view value = std::string_view(line).substr(5);
                if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                if (!data.empty()) data += '\n';
                data += value;
            }
            // scanned_ moves past each complete event, so the next chunk resumes scanning from
            // there instead of from the start of the buffer.
            scanned_ = end + sep;
            // An event whose data is not valid JSON, or is empty, is skipped without being
            // recorded as a problem.
            if (auto parsed = parse_json(data)) consider(*parsed);
            if (answer_) return;
        }
    }

    std::string id_;
    std::string body_;
    std::size_t scanned_ = 0;
    Mode mode_ = Mode::unknown;
    bool too_large_ = false;
    std::string problem_;
    std::optional<Json> answer_;
};

// Default headers first, then the server's own over them (names compared without case).
http::Headers message_headers(const Json& server, const std::string& session, const std::string& version) {
    http::Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
    if (!version.empty()) h.emplace_back("MCP-Protocol-Version", version);
    if (const Json* own = json_get(server, "headers"); own && own->is_object())
        for (auto it = own->begin(); it != own->end(); ++it) {
            std::string name = it.key();
            // Any existing header whose name matches is removed first, ignoring case, so the
            // server's own "content-type" replaces the default one.
            std::erase_if(h, [&](const auto& kv) { return to_lower(kv.first) == to_lower(name); });
            h.emplace_back(name,
                           it.value().is_string() ? it.value().get<std::string>() : text_form(it.value()));
        }
    return h;
}

class HttpSession {
  public:
    HttpSession(const Json& server, const RequestOptions& opts)
        : server_(server), opts_(opts),
          deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(0.1, opts.timeout_sec)))) {}

    // Sends one message; for a request (non-empty id) reads and judges its answer.
    OpResult send(const Json& message, const std::string& id, http::Response* raw = nullptr) {
        double left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
        if (left <= 0)
            return OpResult::failure(
                Json{{"error", fmt::format("mcp request timed out after {:g} s", opts_.timeout_sec)}});
        http::Request req;
        req.method = "POST";
        req.url = json_str(server_, "endpoint");
        req.headers = message_headers(server_, session_, version_);
        req.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
        req.timeout_sec = left;
        // The connection phase gets at most 10 seconds and never more than the time left overall.
        // Redirects are refused.
        req.connect_timeout_sec = std::min(left, 10.0);
        req.follow_redirects = false;
        AnswerReader reader(id);
        bool stopped = false;
        req.on_chunk = [&](std::string_view chunk) {
            // The stop callback is polled on each arriving chunk. Returning false aborts the
            // transfer, and the call then reports STOPPED_ERROR.
            if (opts_.should_stop && opts_.should_stop()) {
                stopped = true;
                return false;
            }
            return reader.on_chunk(chunk);
        };
        http::Response resp = http::send(req);
        if (stopped) return OpResult::failure(Json{{"error", STOPPED_ERROR}});
        if (raw) *raw = resp;
        // A notification (empty id) expects no answer. Only a transport failure counts against it,
        // and its HTTP status is not examined.
        if (id.empty()) {
            if (!resp.ok) return OpResult::failure(Json{{"error", resp.error}});
            return OpResult::success(nullptr);
        }
        return reader.finish(resp);
    }

    OpResult handshake() {
        std::string id = new_request_id();
        http::Response resp;
        OpResult init = send(request_message(id, "initialize", initialize_params()), id, &resp);
        if (!init.ok) {
            // A plain JSON-RPC endpoint that knows no handshake is spoken to without one.
            const Json* err = json_get(init.result, "error");
            // An answer whose error code is -32601 means the endpoint lacks "initialize". The
            // session carries on with no version or session id.
            if (err && err->is_object() && json_num(*err, "code") == -32601)
                return OpResult::success(nullptr);
            return init;
        }
        if (auto problem = protocol_version_problem(init.result))
            return OpResult::failure(Json{{"error", *problem}, {"response", init.result}});
        version_ = agreed_protocol_version(init.result);
        // The session id header returned by the initialize POST is sent on every later message and
        // on the closing DELETE.
        session_ = resp.header("mcp-session-id");
        OpResult note = send(initialized_notification(), "");
        if (!note.ok) return note;
        return OpResult::success(nullptr);
    }

    // Ends a session the server keeps (a server without sessions ignores it).
    void close() {
        // A DELETE is sent only when the server handed out a session id. Its response is ignored,
        // with both timeouts set to 2.
        if (session_.empty()) return;
        http::Request req;
        req.method = "DELETE";
        req.url = json_str(server_, "endpoint");
        req.headers = message_headers(server_, session_, version_);
        req.timeout_sec = 2;
        req.connect_timeout_sec = 2;
        req.follow_redirects = false;
        http::send(req);
    }

  private:
    // These references are bound to the caller's objects, so they must outlive the session, as
    // they do inside http_request.
    const Json& server_;
    const RequestOptions& opts_;
    Clock::time_point deadline_;
    std::string session_;
    std::string version_;
};

} // namespace

OpResult http_request(const Json& server, std::string_view method, const Json& params,
                      const RequestOptions& opts) {
    // The endpoint is checked before any network work. A blank endpoint fails without a handshake
    // being attempted.
    if (trim(json_str(server, "endpoint")).empty())
        return OpResult::failure(Json{{"error", "mcp endpoint is empty"}});
    HttpSession session(server, opts);
    OpResult ready = session.handshake();
    // If the handshake fails, the function returns here, so close is reached only after a
    // successful handshake and request.
    if (!ready.ok) return ready;
    std::string id = new_request_id();
    OpResult answer = session.send(request_message(id, method, params), id);
    session.close();
    return answer;
}

} // namespace dz::mcp
