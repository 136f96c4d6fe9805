#pragma once
// The JSON store: every JSON file is read leniently and written whole, atomically, with a .bak of the
// previous version. Load-change-save cycles hold the file's owning lock (`FileLock`) from load to save.
#include "core/json.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace dz {

namespace fs = std::filesystem;

// Process-wide lock serialising every JSON write.
std::recursive_mutex& json_io_lock();

// `load_json`: never fails. Missing, blank or unreadable files give an empty object; a damaged file is
// restored from its .bak when that parses, otherwise its bytes are kept as <name>.corrupt first.
Json load_json(const fs::path& path);

enum class LoadStatus { ok, missing, restored, damaged, io_error };
struct LoadResult {
    Json value = Json::object();
    LoadStatus status = LoadStatus::missing;
    std::string error;
};
// The same, telling what happened. An I/O error is not damage: nothing is restored or written then.
LoadResult load_json_checked(const fs::path& path);
// The same without a copy, for readers: the parsed document is shared with the store's cache and never
// changes (a later save or load makes a new one).
struct SharedLoadResult {
    std::shared_ptr<const Json> value; // never null
    LoadStatus status = LoadStatus::missing;
    std::string error;
};
SharedLoadResult load_json_shared(const fs::path& path);

// A reader's normal form of a file: `normalize` applied to the document load_json_shared gives, kept
// beside that document, so that an unchanged file is neither parsed nor normalised again. `normal`: the
// file's document already equals its normal form (a lenient reader would leave the file as it is).
// `normalize` must depend on the document alone.
using JsonNormalizer = Json (*)(const Json&);
struct NormalLoadResult {
    std::shared_ptr<const Json> value; // never null
    bool normal = false;
    LoadStatus status = LoadStatus::missing;
};
NormalLoadResult load_json_normalized(const fs::path& path, JsonNormalizer normalize);

struct SaveOptions {
    // Owner-only: create the file (and its .bak) with mode 0600, and narrow a wider mode on the next save.
    // For secrets and for the user's private records (conversations, memories, task state).
    bool secret = false;
};
// `save_json`: never throws; returns false (and logs) on failure, leaving the old file in place.
// A file that already has mode 0600 keeps it.
bool save_json(const fs::path& path, const Json& value, SaveOptions opts = {});
// The same for a document the caller no longer needs: it is kept as the file's parsed form without a copy.
bool save_json(const fs::path& path, Json&& value, SaveOptions opts = {});
// The same for a document that is its own normal form under `normalize` (the caller made it so): the next
// load_json_normalized of the unchanged file answers it without normalising it again.
bool save_json_normal(const fs::path& path, Json&& value, JsonNormalizer normalize, SaveOptions opts = {});
// load_json_normalized, with the normal form written back when the file is not in it. The caller holds the
// file's lock.
std::shared_ptr<const Json> load_json_normal_repaired(const fs::path& path, JsonNormalizer normalize);
// The same for a caller that already holds the document's text, exactly as pretty_json writes it (a store
// that keeps the text of its unchanged parts). The text is written as it stands, so it must be that.
bool save_json_text(const fs::path& path, const std::string& text, SaveOptions opts = {});

// A change of one file's document that appends to its lists and drops their oldest elements, made under
// the file's lock, which the caller holds from before the change to its save. The document is the one the
// store keeps for the file, taken over when nothing else holds it (a reader's shared document is copied
// instead, never changed), and the save writes anew only the list elements the change added: the change
// says which elements it kept, so they are not compared. A member taken with `member` is written anew whole.
class JsonListChange {
  public:
    // `normalize` (may be null): the document is taken in its normal form, which the save records as such.
    explicit JsonListChange(const fs::path& path, JsonNormalizer normalize = nullptr);
    JsonListChange(const JsonListChange&) = delete;
    JsonListChange& operator=(const JsonListChange&) = delete;

    // The document as changed so far (an object: a file that holds anything else counts as empty).
    const Json& doc() const { return doc_; }
    // Appends `item` to the list `name` (made a list when it is missing or something else).
    void append(std::string_view name, Json item);
    // Keeps the last `n` elements of the list `name`.
    void keep_last(std::string_view name, std::size_t n);
    // The member `name` to change at will (null when it is missing). The reference holds until a later call
    // adds a member (a list or member the document did not have).
    Json& member(std::string_view name);
    // Writes the file; false (logged) when it could not, leaving the old file in place. Once only: the
    // document goes to the store.
    bool save(SaveOptions opts = {});

  private:
    std::size_t slot(std::string_view name);
    Json& list(std::string_view name);

    fs::path path_;
    JsonNormalizer normalize_;
    Json doc_;
    MemberElementTexts texts_; // per member in order: the text of each element of a list, empty when unknown
};

// The whole content of a file; false when it is missing or unreadable.
bool read_file_bytes(const fs::path& path, std::string& out);
// Whether the file holds exactly `bytes`, told by reading it piece by piece into a small buffer: a large
// store checked against the text last written is neither copied nor given a buffer of its size.
bool file_holds(const fs::path& path, std::string_view bytes);

// Names of files that hold secrets; save_json creates them 0600 whatever the caller passed.
void register_secret_file_name(const std::string& file_name);
bool is_secret_file_name(const std::string& file_name);

// The owning lock of one state file, across threads and processes: a per-path recursive mutex plus an
// advisory flock on "<path>.lock". Re-entrant within a thread.
class FileLock {
  public:
    explicit FileLock(const fs::path& state_file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    struct Entry;

  private:
    Entry* entry_;
};

// Load, change and save one file under its FileLock. `change` edits the value in place.
template <class F> Json update_json(const fs::path& path, F&& change, SaveOptions opts = {}) {
    FileLock lock(path);
    Json value = load_json(path);
    change(value);
    save_json(path, value, opts);
    return value;
}

} // namespace dz
