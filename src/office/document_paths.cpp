/*
 * Rewrites the picture paths inside office document descriptions to absolute paths the user may
 * write, and returns changed copies without touching the inputs. Every path goes through
 * resolve_or_throw, so the first path the resolver rejects aborts the whole call with the
 * resolver's message. Both the slide resolver and the Word-section resolver hand their "images"
 * arrays to resolve_image_items.
 */
#include "office/document_paths.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"

#include <stdexcept>
#include <string>

namespace dz::office {

namespace {
std::string resolve_or_throw(const Json& v) {
    PathResult r = resolve_user_writable_path(v);
    if (!r) throw std::runtime_error(r.error);
    return r.path.string();
}
} // namespace

// Object entries keep all their other fields. "path" is preferred as the source over "image_path",
// and whichever of the two keys is present gets the resolved value. For example,
// {"path":"a.png","image_path":"b.png"} ends with both keys holding the resolved a.png. Strings
// are resolved, while blank strings, numbers, null and nested arrays are dropped.
Json resolve_image_items(const Json& items) {
    Json out = Json::array();
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        if (item.is_object()) {
            Json copy = item;
            const Json* src = json_get(item, "path");
            if (!src) src = json_get(item, "image_path");
            if (src) {
                std::string resolved = resolve_or_throw(*src);
                if (copy.contains("path")) copy["path"] = resolved;
                if (copy.contains("image_path")) copy["image_path"] = resolved;
            }
            out.push_back(std::move(copy));
        } else if (item.is_string() && !trim(item.get<std::string>()).empty()) {
            out.push_back(resolve_or_throw(item));
        }
    }
    return out;
}

// Non-object slides come back unchanged, and a blank or non-text "image_path" is left as given.
Json resolve_slide_spec_paths(const Json& slide) {
    if (!slide.is_object()) return slide;
    Json copy = slide;
    if (const Json* p = json_get(slide, "image_path");
        p && p->is_string() && !trim(p->get<std::string>()).empty())
        copy["image_path"] = resolve_or_throw(*p);
    if (const Json* imgs = json_get(slide, "images"); imgs && imgs->is_array())
        copy["images"] = resolve_image_items(*imgs);
    return copy;
}

Json resolve_word_section_paths(const Json& section) {
    if (!section.is_object()) return section;
    Json copy = section;
    // Only the first non-blank text key is rewritten. When a section has both keys, "path" stays
    // exactly as written because of the break.
    for (const char* key : {"image_path", "path"}) {
        const Json* p = json_get(section, key);
        if (p && p->is_string() && !trim(p->get<std::string>()).empty()) {
            copy[key] = resolve_or_throw(*p);
            break;
        }
    }
    if (const Json* imgs = json_get(section, "images"); imgs && imgs->is_array())
        copy["images"] = resolve_image_items(*imgs);
    return copy;
}

} // namespace dz::office
