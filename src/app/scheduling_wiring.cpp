/*
 * Connects the scheduling module to the web console and the agent. It adds REST routes over the AI
 * alarm store, status fields for alarm and task counts, and routes that read and replace
 * tasks.txt. It also sets the schedule context source and starts and stops the scheduling loops
 * with the agent. Routes turn each store result into a JSON answer: 200 on success, otherwise 400
 * with the reason, or 500 when tasks.txt cannot be written.
 */
#include "app/scheduling_wiring.hpp"

#include "agent/routing/context_bundle.hpp"
#include "app/shutdown.hpp"
#include "app/startup.hpp"
#include "app/wiring.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "scheduling/alarm_store.hpp"
#include "scheduling/register.hpp"
#include "scheduling/task_text.hpp"
#include "scheduling/timed_stores.hpp"
#include "web/web_control.hpp"

namespace dz::app {

namespace {

using web::HttpRequest;
using web::HttpResponse;

// Alarm ids may arrive as "id" or "alarm_id". The first key holding a non-blank string wins, so
// {"id":" ","alarm_id":"a1"} gives "a1". The value is returned untrimmed, and the result is empty
// when neither key is usable.
std::string id_from(const Json& body) {
    for (const char* key : {"id", "alarm_id"}) {
        auto it = body.find(key);
        if (it != body.end() && it->is_string() && !trim(it->get<std::string>()).empty())
            return it->get<std::string>();
    }
    return "";
}

// POST and PUT: the entry and "alarm created"/"alarm updated", or a null alarm and the reason, status 400.
HttpResponse alarm_answer(const OpResult& r, const char* done) {
    if (r.ok) return HttpResponse::json(Json{{"alarm", r.result}, {"message", done}, {"error", ""}});
    // A failure result that is not a string is turned into text, so message and error are always
    // strings.
    std::string reason = r.result.is_string() ? r.result.get<std::string>() : text_form(r.result);
    return HttpResponse::json(Json{{"alarm", nullptr}, {"message", reason}, {"error", reason}}, 400);
}

void wire_alarm_routes() {
    web::register_route("GET", "/api/ai_alarms", [](const HttpRequest&) {
        Json alarms = scheduling::list_ai_alarms();
        std::size_t n = alarms.size();
        return HttpResponse::json(Json{
            {"alarms", std::move(alarms)}, {"count", n}, {"next_alarm", scheduling::get_next_ai_alarm()}});
    });
    web::register_route("POST", "/api/ai_alarms", [](const HttpRequest& req) {
        const Json& body = req.view.body;
        auto it = body.find("alarm");
        // The alarm fields may come wrapped in an "alarm" object or as the body itself.
        const Json& payload = it != body.end() && it->is_object() ? *it : body;
        return alarm_answer(scheduling::create_ai_alarm(payload), "alarm created");
    });
    web::register_route("PUT", "/api/ai_alarms", [](const HttpRequest& req) {
        const Json& body = req.view.body;
        auto it = body.find("updates");
        const bool nested = it != body.end() && it->is_object();
        Json updates = nested ? *it : body;
        // Without a nested "updates" object, the body itself is the update minus its id keys. So
        // {"id":"a1","time":"07:00"} updates a1 with {"time":"07:00"}.
        if (!nested) {
            updates.erase("id");
            updates.erase("alarm_id");
        }
        return alarm_answer(scheduling::update_ai_alarm(id_from(body), updates), "alarm updated");
    });
    web::register_route("DELETE", "/api/ai_alarms", [](const HttpRequest& req) {
        // The id is taken from the request body, as for PUT, not from the URL.
        OpResult r = scheduling::delete_ai_alarm(id_from(req.view.body));
        if (r.ok)
            return HttpResponse::json(Json{{"id", r.result}, {"message", "alarm deleted"}, {"error", ""}});
        std::string reason = r.result.get<std::string>();
        return HttpResponse::json(Json{{"id", ""}, {"message", reason}, {"error", reason}}, 400);
    });
}

void wire_alarm_status() {
    web::register_status_field("alarm_count", [] { return Json(scheduling::list_ai_alarms().size()); });
    web::register_status_field("next_alarm", [] { return scheduling::next_alarm_summary(); });
    web::register_web_file_ensurer([] { scheduling::ensure_ai_alarm_file(); });
}

void wire_task_text_routes() {
    web::register_route("GET", "/api/tasks_text", [](const HttpRequest&) {
        std::string text = scheduling::read_task_file_text(scheduling::task_file_path());
        // The count is the number of entries load_task_entries reads from the file, taken
        // separately from the raw text.
        std::size_t count = scheduling::load_task_entries(scheduling::task_file_path()).size();
        return HttpResponse::json(Json{{"text", std::move(text)}, {"count", count}});
    });
    web::register_route("PUT", "/api/tasks_text", [](const HttpRequest& req) {
        auto it = req.view.body.find("text");
        // A missing or non-string text field replaces the file with empty text.
        std::string text = it != req.view.body.end() && it->is_string() ? it->get<std::string>() : "";
        if (!scheduling::replace_task_file_text(text))
            return HttpResponse::json(Json{{"error", "tasks.txt could not be written"}}, 500);
        log_info("[TASKS] tasks.txt updated from web", "web");
        std::size_t count = scheduling::load_task_entries(scheduling::task_file_path()).size();
        // The answer echoes the submitted text, while count is read back from the file just
        // written.
        return HttpResponse::json(Json{{"text", std::move(text)}, {"count", count}});
    });
    web::register_status_field("task_count", [] {
        return Json(scheduling::load_task_entries(scheduling::task_file_path()).size());
    });
}

} // namespace

void wire_scheduling() {
    scheduling::register_scheduling();
    wire_alarm_routes();
    wire_alarm_status();
    wire_task_text_routes();
    // The schedule context is built fresh on each request for the "schedule" source.
    agent::set_context_source("schedule", [] { return scheduling::build_schedule_context(); });
    // Lives for the whole process: a pass still running at exit may outlast the stop request.
    static auto* loops = new scheduling::SchedulingLoops(scheduling_router());
    // Being a function-local static, the loops object is built only once, here at wiring time. Its
    // start and stop run as agent start-up and shutdown steps, and stop is given 1.0.
    add_startup_step("scheduling loops", [] { loops->start(); });
    add_shutdown_step([] { loops->stop(1.0); });
}

} // namespace dz::app
