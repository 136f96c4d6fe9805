/*
 * Searches the web for pictures and can download the top hits. The DuckDuckGo route runs only when
 * provider asks for it. Any empty result from it, whether from a failure or from no matches, falls
 * through to scraping Bing's results page. Both routes turn raw items into one shape through
 * normalise_item, drop items without an http(s) picture address, and stop at limit. The same
 * session serves every request, including the downloads.
 */
#include "core/regex.hpp"
#include "core/text.hpp"
#include "webtools/downloads.hpp"
#include "webtools/html.hpp"
#include "webtools/images.hpp"
#include "webtools/payload_fields.hpp"
#include "webtools/settings.hpp"

#include <algorithm>

namespace dz::webtools {

namespace {

// One search item in the common shape, or null when its picture address is not http(s).
Json normalise_item(const Json& raw) {
    // "url" is tried for both the image and the page, so an item that carries only url gets the
    // same address in both fields.
    std::string image = first_text(raw, {"image", "url", "murl"});
    if (image.rfind("http://", 0) != 0 && image.rfind("https://", 0) != 0) return nullptr;
    return Json{{"title", first_text(raw, {"title", "caption"})},
                {"image_url", image},
                {"page_url", first_text(raw, {"url", "purl"})},
                {"thumbnail", first_text(raw, {"thumbnail", "turl"})},
                {"width", raw.contains("width") ? raw["width"] : Json(nullptr)},
                {"height", raw.contains("height") ? raw["height"] : Json(nullptr)},
                {"source", first_text(raw, {"source", "provider"})}};
}

// Makes two requests. The search page is fetched first only to pull a vqd token from it, and then
// the JSON endpoint is queried with that token. A failed fetch, a missing token or an unexpected
// body each yield an empty array rather than an error.
Json ddg_images(WebSession& web, const std::string& query, const Json& payload, std::size_t limit) {
    Json results = Json::array();
    const std::string base = webtools_settings().ddg_images_base;
    FetchResult token_page =
        web.get(base + "/?q=" + http::url_encode(query) + "&iax=images&ia=images", {}, 30);
    if (!token_page.ok) return results;
    static const Regex vqd_re(R"(vqd=["']?([0-9-]+))");
    auto m = vqd_re.search(token_page.body);
    if (!m) return results;
    std::string region = first_text(payload, {"region"});
    std::string safesearch = to_lower(first_text(payload, {"safesearch"}));
    // safesearch "on" or "strict" maps to "1", "off" maps to "-2", and anything else, blank
    // included, maps to "-1".
    std::string p = safesearch == "on" || safesearch == "strict" ? "1" : safesearch == "off" ? "-2" : "-1";
    std::vector<std::string> filters;
    // A blank filter still pushes an empty slot, so each filter keeps its position. With only size
    // set to Large, f is ",size:Large,,,," before encoding.
    auto filter = [&](const char* name, std::initializer_list<const char*> keys) {
        std::string v = first_text(payload, keys);
        filters.push_back(v.empty() ? "" : std::string(name) + ":" + v);
    };
    filter("time", {"timelimit"});
    filter("size", {"size"});
    filter("color", {"color"});
    filter("type", {"type_image", "image_type"});
    filter("layout", {"layout"});
    filter("license", {"license"});
    std::string url = base + "/i.js?l=" + http::url_encode(region.empty() ? "wt-wt" : region) +
                      "&o=json&q=" + http::url_encode(query) + "&vqd=" + m->str(1) +
                      "&f=" + http::url_encode(join(filters, ",")) + "&p=" + p;
    FetchResult r = web.get(url, {{"Referer", base + "/"}}, 30);
    if (!r.ok) return results;
    auto doc = parse_json(r.body);
    if (!doc || !doc->is_object() || !(*doc)["results"].is_array()) return results;
    for (const auto& raw : (*doc)["results"]) {
        if (results.size() >= limit) break;
        if (!raw.is_object()) continue;
        Json item = normalise_item(raw);
        if (!item.is_null()) results.push_back(item);
    }
    return results;
}

// Each element with class iusc carries its item as JSON in its m attribute. Unlike the DuckDuckGo
// route, a failed fetch here is returned as a failure.
OpResult bing_images(WebSession& web, const std::string& query, const Json& payload, std::size_t limit) {
    double timeout = std::clamp(number_in(payload, "timeout", 30), 5.0, 120.0);
    std::string url =
        webtools_settings().bing_images_base + "/images/search?q=" + http::url_encode(query) + "&form=HDRSC3";
    FetchResult r = web.get(url, {}, timeout);
    if (!r.ok) return OpResult::failure(r.error);
    Json results = Json::array();
    for (const auto& el : elements_with_class(r.body, "", "iusc")) {
        if (results.size() >= limit) break;
        auto it = el.attrs.find("m");
        if (it == el.attrs.end()) continue;
        auto raw = parse_json(it->second);
        if (!raw || !raw->is_object()) continue;
        Json item = normalise_item(*raw);
        if (item.is_null()) continue;
        // normalise_item always stores source as a string, so get<std::string> meets no other type
        // here.
        if (item["source"].get<std::string>().empty()) item["source"] = "Bing";
        results.push_back(item);
    }
    return OpResult::success(results);
}

} // namespace

OpResult search_web_images(const Json& payload, WebSession* session) {
    std::string query = first_text(payload, {"query", "keywords"});
    if (query.empty()) return OpResult::failure("query required");
    WebSession own;
    WebSession& web = session ? *session : own;
    std::string provider = to_lower(first_text(payload, {"provider"}));
    // limit defaults to 6 and is kept within 1..20; a value of 7.9 becomes 7.
    std::size_t limit = static_cast<std::size_t>(std::clamp(number_in(payload, "limit", 6), 1.0, 20.0));
    Json results = Json::array();
    if (provider == "duckduckgo" || provider == "ddg") {
        // An exception from the DuckDuckGo route is swallowed so that the Bing route still runs.
        try {
            results = ddg_images(web, query, payload, limit);
        } catch (const std::exception&) {
            results = Json::array();
        }
    }
    if (results.empty()) {
        OpResult bing = bing_images(web, query, payload, limit);
        if (!bing.ok) return bing;
        results = bing.result;
    }
    Json out{{"query", query}, {"count", results.size()}, {"results", results}};
    // A negative download_top counts as 0, and a value above the result count is cut down to it. A
    // value of 0 returns the search result with no download.
    std::size_t top = static_cast<std::size_t>(std::max(0.0, number_in(payload, "download_top", 0)));
    top = std::min(top, results.size());
    if (top == 0) return OpResult::success(out);
    Json entries = Json::array();
    // All results are listed as entries, each with its page as referer, and max_files carries the
    // top count.
    for (const auto& item : results)
        entries.push_back(Json{{"url", item["image_url"]}, {"referer", item["page_url"]}});
    Json dl{{"entries", entries},
            {"folder", first_text(payload, {"folder"})},
            {"timeout", number_in(payload, "timeout", 60)},
            {"open_after", json_bool(payload, "open_after")},
            {"max_files", top},
            {"expect", "image"}};
    // An explicit path applies only when exactly one file is wanted.
    if (top == 1 && !first_text(payload, {"path"}).empty()) dl["path"] = first_text(payload, {"path"});
    if (json_bool(payload, "overwrite")) dl["overwrite"] = true;
    OpResult d = download_files(dl, &web);
    // A download failure replaces the whole search result.
    if (!d.ok) return d;
    out["downloaded"] = d.result["files"];
    if (!d.result["errors"].empty()) out["download_errors"] = d.result["errors"];
    return OpResult::success(out);
}

} // namespace dz::webtools
