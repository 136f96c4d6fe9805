#include "memory/note_index.hpp"

#include "core/clock.hpp"
#include "core/file_watch.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/held_terms.hpp"
#include "memory/note_files.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/terms.hpp"
#include "memory/workspace_notes.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace dz::memory {

namespace {

constexpr std::int64_t kSchemaVersion = 4;

// A note read less than this after its last modification may still change within the same timestamp
// (file times come from the kernel's coarse clock, one tick of at most 10 ms): its identity is not trusted
// and it is read again at the next use, until it has been quiet for this long.
constexpr std::int64_t kRacyWindowNs = 20'000'000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS notes(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ino INTEGER NOT NULL,
  digest INTEGER NOT NULL,
  readable INTEGER NOT NULL,
  system INTEGER NOT NULL,
  title TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  tags TEXT NOT NULL,
  excerpt TEXT NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS note_text USING fts5(title, body, tokenize='trigram case_sensitive 1',
  columnsize=0);
CREATE VIRTUAL TABLE IF NOT EXISTS note_pairs USING fts5(title, body, tokenize='ascii', detail=column,
  content='', columnsize=0);
CREATE INDEX IF NOT EXISTS notes_system ON notes(name, readable, system) WHERE readable AND system;
CREATE TABLE IF NOT EXISTS orphans(id INTEGER PRIMARY KEY);
PRAGMA user_version = 4;
)sql";

// The text of removed notes left in the two text tables (their ids in `orphans`) that one write takes out:
// a fold removes some two hundred notes at once, and taking all their text out in one go would hold the
// index, and any search waiting for it, for a tenth of a second.
constexpr std::int64_t kOrphansPerWrite = 8;

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The distinct runs of two or more term characters of a lower-cased text, in the order they first occur,
// separated by blanks: what the text tables hold of a title or body. A term is a run of term characters, so
// it occurs in the text exactly when it occurs in one of the text's runs; repeated runs and single
// characters add nothing to match but the cost of indexing them.
std::string term_runs(const std::string& lowered) {
    const std::u32string cps = to_u32(lowered);
    std::unordered_set<std::u32string_view> seen;
    std::string out;
    for (std::size_t i = 0; i < cps.size();) {
        if (!is_term_char(cps[i])) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < cps.size() && is_term_char(cps[end]))
            ++end;
        const std::u32string_view run(cps.data() + i, end - i);
        if (run.size() >= 2 && seen.insert(run).second) {
            if (!out.empty()) out.push_back(' ');
            out += from_u32(run);
        }
        i = end;
    }
    return out;
}

// The adjacent pairs of term characters of a lower-cased text, each once, as hexadecimal tokens of their
// UTF-8 bytes separated by blanks: the tokens of the two-character search.
std::string pair_tokens(const std::string& lowered) {
    std::u32string cps = to_u32(lowered);
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 1; i < cps.size(); ++i)
        if (is_term_char(cps[i - 1]) && is_term_char(cps[i]))
            keys.push_back((static_cast<std::uint64_t>(cps[i - 1]) << 21) | cps[i]);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::uint64_t key : keys) {
        if (!out.empty()) out.push_back(' ');
        std::u32string pair{static_cast<char32_t>(key >> 21), static_cast<char32_t>(key & 0x1FFFFF)};
        for (unsigned char c : from_u32(pair)) {
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The FTS query matching one term in any column: a quoted phrase (terms hold no quotes).
std::string term_query(const std::string& term) {
    return "\"" + term + "\"";
}

struct Row {
    std::int64_t id = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ino = 0;
    std::int64_t digest = 0;
    bool readable = false;
};

struct Listed {
    std::string name;
    struct stat st {};
};

// The note files of the folder with their identities, all of them or those of `names`; entries that are not
// regular files are not notes anyone can read, so they are left out as the file scan leaves them out.
// `linked` is set when a note is a symbolic link: its file may change where no watch of the folder sees it.
std::vector<Listed> list_folder(const fs::path& root, const std::set<std::string>* names, bool& linked) {
    std::vector<Listed> out;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return out;
    int dfd = ::dirfd(dir);
    auto look = [&](const std::string& name, unsigned char type) {
        if (!is_note_file_name(name)) return;
        struct stat own {};
        if (type == DT_LNK ||
            (type == DT_UNKNOWN && ::fstatat(dfd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(own.st_mode)))
            linked = true;
        Listed l{name, {}};
        if (::fstatat(dfd, name.c_str(), &l.st, 0) == 0 && S_ISREG(l.st.st_mode)) out.push_back(std::move(l));
    };
    if (names) {
        for (const auto& name : *names)
            look(name, DT_UNKNOWN);
    } else {
        while (dirent* e = ::readdir(dir))
            look(e->d_name, e->d_type);
    }
    ::closedir(dir);
    return out;
}

// The index's rows, all of them or those of `names`.
std::unordered_map<std::string, Row> load_rows(SqliteDb& db, const std::set<std::string>* names) {
    std::unordered_map<std::string, Row> rows;
    ReusedStmt q(db, names
                         ? "SELECT id, name, size, mtime_ns, ino, digest, readable FROM notes WHERE name = ?"
                         : "SELECT id, name, size, mtime_ns, ino, digest, readable FROM notes");
    auto read = [&] {
        while (q->step())
            rows.emplace(q->text(1), Row{q->int64(0), q->int64(2), q->int64(3), q->int64(4), q->int64(5),
                                         q->int64(6) != 0});
    };
    if (!names) {
        read();
        return rows;
    }
    for (const auto& name : *names) {
        q->bind(1, name);
        read();
        q->reset();
    }
    return rows;
}

struct Plan {
    std::vector<const Listed*> added;
    std::vector<std::pair<const Listed*, Row>> changed;
    std::vector<Row> removed;
    bool empty() const { return added.empty() && changed.empty() && removed.empty(); }
};

// `reread`: every listed note known to the index counts as changed (its bytes are read and compared),
// whatever its identity says.
Plan plan_sync(const std::vector<Listed>& listed, std::unordered_map<std::string, Row> rows, bool reread) {
    Plan plan;
    for (const auto& l : listed) {
        auto it = rows.find(l.name);
        if (it == rows.end()) {
            plan.added.push_back(&l);
            continue;
        }
        const Row& r = it->second;
        if (reread || r.size != static_cast<std::int64_t>(l.st.st_size) || r.mtime != mtime_ns(l.st) ||
            r.ino != static_cast<std::int64_t>(l.st.st_ino))
            plan.changed.emplace_back(&l, r);
        rows.erase(it);
    }
    for (auto& [name, row] : rows)
        plan.removed.push_back(row);
    return plan;
}

// What this connection holds of the index, kept in step with the text it writes into the index, so that a
// search neither asks the index again for a term asked before nor reads the table of notes: the notes recent
// terms were found in, and the name, update time and lower-cased title of every readable note. A term is in
// a note exactly when it occurs in the note's lower-cased title or body (that is what both tables match),
// which is how a written note is checked against the terms held. Whatever another connection writes is not
// seen here: the owner drops everything when the index's data_version moves, and when the index is opened
// anew or a write fails.
class TermHits {
  public:
    // Per note holding the term: its id * 2, + 1 when the term is in its title; ascending.
    using Hits = std::vector<std::uint64_t>;

    struct Note {
        std::string name, updated_at, title; // title lower-cased
    };

    // A note's hit, and back.
    static std::uint64_t hit(std::int64_t id, bool in_title) {
        return static_cast<std::uint64_t>(id) * 2 + (in_title ? 1 : 0);
    }
    static std::int64_t note_of(std::uint64_t hit) { return static_cast<std::int64_t>(hit / 2); }
    static bool in_title(std::uint64_t hit) { return hit % 2 != 0; }

    const Hits* find(const std::string& term) { return held_.find(term); }

    const Hits& put(const std::string& term, Hits hits) {
        std::sort(hits.begin(), hits.end());
        return held_.put(term, std::move(hits));
    }

    // The note's text left the index (removed, or about to be written anew).
    void forget(std::int64_t id) {
        const auto key = hit(id, false);
        held_.for_each([key, id](const std::string&, Hits& hits) {
            auto at = std::lower_bound(hits.begin(), hits.end(), key);
            if (at != hits.end() && (*at == key || *at == hit(id, true))) hits.erase(at);
        });
    }

    // The note's lower-cased title and body entered the index.
    void learn(std::int64_t id, const std::string& title, const std::string& body) {
        held_.for_each([&](const std::string& term, Hits& hits) {
            const bool titled = title.find(term) != std::string::npos;
            if (titled || body.find(term) != std::string::npos) {
                const std::uint64_t h = hit(id, titled);
                hits.insert(std::lower_bound(hits.begin(), hits.end(), h), h);
            }
        });
    }

    // The readable notes by id; empty until `notes_known`.
    std::unordered_map<std::int64_t, Note> notes;
    bool notes_known = false;

    // The note's row changed: readable with these facts, or not (nullopt: unreadable or removed).
    void note_row(std::int64_t id, std::optional<Note> note) {
        if (!notes_known) return;
        if (note)
            notes[id] = std::move(*note);
        else
            notes.erase(id);
    }

    void clear() {
        held_.clear();
        notes.clear();
        notes_known = false;
    }

    // The index's data_version the held terms agree with.
    std::int64_t version = 0;

  private:
    HeldTerms<Hits> held_{256};
};

class IndexWriter {
  public:
    IndexWriter(SqliteDb& db, const fs::path& root) : db_(db), root_(root) {}

    void add(const Listed& l) {
        NoteFacts f = read_note_facts(root_ / l.name);
        // A new id above every orphan's too: text left behind by a removed note is never taken for a new
        // one's.
        SqliteStmt& ins = db_.prepared(
            "INSERT INTO notes(id, name, size, mtime_ns, ino, digest, readable, system, title, updated_at, "
            "tags, excerpt) VALUES(max(coalesce((SELECT max(id) FROM notes), 0), "
            "coalesce((SELECT max(id) FROM orphans), 0)) + 1, ?,?,?,?,?,?,?,?,?,?,?)");
        ins.bind(1, l.name);
        bind_facts(ins, 2, f, l.st);
        ins.run();
        const std::int64_t id = db_.last_insert_rowid();
        rows_.emplace_back(id, note_of(l.name, f));
        if (f.readable) insert_text(id, f);
    }

    void change(const Listed& l, const Row& row) {
        NoteFacts f = read_note_facts(root_ / l.name);
        if (f.readable && row.readable && static_cast<std::int64_t>(f.digest) == row.digest) {
            // Same bytes: only the identity moves on.
            SqliteStmt& up = db_.prepared("UPDATE notes SET size = ?, mtime_ns = ?, ino = ? WHERE id = ?");
            up.bind(1, static_cast<std::int64_t>(f.st.st_size))
                .bind(2, trusted_mtime(f.st))
                .bind(3, static_cast<std::int64_t>(f.st.st_ino))
                .bind(4, row.id)
                .run();
            return;
        }
        if (row.readable) remove_text(row.id);
        SqliteStmt& up =
            db_.prepared("UPDATE notes SET size = ?, mtime_ns = ?, ino = ?, digest = ?, readable = ?, "
                         "system = ?, title = ?, updated_at = ?, tags = ?, excerpt = ? WHERE id = ?");
        bind_facts(up, 1, f, l.st);
        up.bind(11, row.id).run();
        rows_.emplace_back(row.id, note_of(l.name, f));
        if (f.readable) insert_text(row.id, f);
    }

    // The note's text is left in the text tables for `purge` to take out: a search passes over it, as it
    // finds no readable note of its id.
    void remove(const Row& row) {
        if (row.readable) {
            db_.prepared("INSERT OR IGNORE INTO orphans(id) VALUES(?)").bind(1, row.id).run();
            written_.push_back({row.id, false, {}, {}});
        }
        db_.prepared("DELETE FROM notes WHERE id = ?").bind(1, row.id).run();
        rows_.emplace_back(row.id, std::nullopt);
    }

    // Takes the text of at most `limit` removed notes out of the text tables, the oldest first.
    void purge(std::int64_t limit) {
        std::vector<std::int64_t> ids;
        {
            ReusedStmt q(db_, "SELECT id FROM orphans ORDER BY id LIMIT ?");
            q->bind(1, limit);
            while (q->step())
                ids.push_back(q->int64(0));
        }
        for (std::int64_t id : ids) {
            remove_text(id);
            db_.prepared("DELETE FROM orphans WHERE id = ?").bind(1, id).run();
        }
    }

  private:
    // Binds size, mtime, inode, digest, readable, system, title, updated_at, tags, excerpt from `first` on.
    void bind_facts(SqliteStmt& s, int first, const NoteFacts& f, const struct stat& listed) {
        const struct stat& st = f.readable ? f.st : listed;
        s.bind(first, static_cast<std::int64_t>(st.st_size))
            .bind(first + 1, f.readable ? trusted_mtime(st) : mtime_ns(st))
            .bind(first + 2, static_cast<std::int64_t>(st.st_ino))
            .bind(first + 3, static_cast<std::int64_t>(f.digest))
            .bind(first + 4, std::int64_t{f.readable})
            .bind(first + 5, std::int64_t{f.readable && is_system_note(f.meta)})
            .bind(first + 6, f.title)
            .bind(first + 7, f.updated_at)
            .bind(first + 8, f.tags.dump())
            .bind(first + 9, cp_prefix(f.content, 320));
    }

    static std::optional<TermHits::Note> note_of(const std::string& name, const NoteFacts& f) {
        if (!f.readable) return std::nullopt;
        return TermHits::Note{name, f.updated_at, to_lower(f.title)};
    }

    // The modification time to compare next time; 0 (never equal) while the note is too fresh to trust.
    static std::int64_t trusted_mtime(const struct stat& st) {
        std::int64_t m = mtime_ns(st);
        return now_ns() - m < kRacyWindowNs ? 0 : m;
    }

    void insert_text(std::int64_t id, const NoteFacts& f) {
        std::string title = to_lower(f.title), body = to_lower(f.content);
        const std::string title_runs = term_runs(title), body_runs = term_runs(body);
        db_.prepared("INSERT INTO note_text(rowid, title, body) VALUES(?,?,?)")
            .bind(1, id)
            .bind(2, title_runs)
            .bind(3, body_runs)
            .run();
        db_.prepared("INSERT INTO note_pairs(rowid, title, body) VALUES(?,?,?)")
            .bind(1, id)
            .bind(2, pair_tokens(title_runs))
            .bind(3, pair_tokens(body_runs))
            .run();
        written_.push_back({id, true, std::move(title), std::move(body)});
    }

    // The pair table keeps no text of its own: its tokens are taken back out from the stored text.
    void remove_text(std::int64_t id) {
        {
            ReusedStmt q(db_, "SELECT title, body FROM note_text WHERE rowid = ?");
            q->bind(1, id);
            if (q->step())
                db_.prepared("INSERT INTO note_pairs(note_pairs, rowid, title, body) VALUES('delete',?,?,?)")
                    .bind(1, id)
                    .bind(2, pair_tokens(q->text(0)))
                    .bind(3, pair_tokens(q->text(1)))
                    .run();
        }
        db_.prepared("DELETE FROM note_text WHERE rowid = ?").bind(1, id).run();
        written_.push_back({id, false, {}, {}});
    }

    SqliteDb& db_;
    fs::path root_;

  public:
    // Once the writes are committed: the held terms follow them.
    void committed(TermHits& hits) const {
        for (const auto& w : written_) {
            hits.forget(w.id);
            if (w.inserted) hits.learn(w.id, w.title, w.body);
        }
        for (const auto& [id, note] : rows_)
            hits.note_row(id, note);
    }

  private:
    struct Written {
        std::int64_t id;
        bool inserted;
        std::string title, body;
    };
    std::vector<Written> written_;
    std::vector<std::pair<std::int64_t, std::optional<TermHits::Note>>> rows_;
};

// Brings the index in line with the folder, or only with the notes of `names`, which are read again whatever
// their identities say (the kernel reported a change). Reading the index is enough when nothing changed;
// otherwise the changes are planned again under the write lock when another process wrote meanwhile. False
// when a note is a symbolic link.
bool sync_index(SqliteDb& db, TermHits& hits, const fs::path& root,
                const std::set<std::string>* names = nullptr) {
    bool linked = false;
    const std::vector<Listed> listed = list_folder(root, names, linked);
    const std::int64_t version = db.scalar("PRAGMA data_version");
    auto rows = load_rows(db, names);
    if (plan_sync(listed, rows, names != nullptr).empty()) return !linked;
    SqliteWriteTransaction tx(db);
    // The rows read before are still the index's unless another connection wrote since.
    if (db.scalar("PRAGMA data_version") != version) rows = load_rows(db, names);
    Plan plan = plan_sync(listed, std::move(rows), names != nullptr);
    IndexWriter writer(db, root);
    for (const Row& r : plan.removed)
        writer.remove(r);
    for (const auto& [l, r] : plan.changed)
        writer.change(*l, r);
    for (const Listed* l : plan.added)
        writer.add(*l);
    writer.purge(kOrphansPerWrite);
    tx.commit();
    writer.committed(hits);
    return !linked;
}

// However quiet the watch, the whole folder is compared with the index at least this often: a note written
// through a hard link in another folder, or through a shared mapping, is reported to no watch of this one.
constexpr double kFullCheckSeconds = 60.0;

struct Connection {
    std::mutex mu;
    std::unique_ptr<SqliteDb> db;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
    FolderWatch watch;
    // The index was in line with the folder when the watch's report was last read, and no other connection
    // has written it since (its data_version is still `version`): the reported names are all that changed.
    bool in_line = false;
    std::int64_t version = 0;
    double full_check_at = 0; // monotonic seconds
    TermHits hits;
    // Names the watch reported that the index has not been brought in line with yet (taken for a count).
    std::set<std::string> unsynced;
    // The names of the folder's entries that are notes' names, listed once and kept from the watch's reports
    // since; known only while the watch has told all that changed since the listing.
    std::unordered_set<std::string> note_names;
    bool names_known = false;
    double names_listed_at = 0; // monotonic seconds; listed again at least every kFullCheckSeconds
};

// More reported names than this waiting for the index are dropped, and the index compared with the whole
// folder instead.
constexpr std::size_t kMaxUnsyncedNames = 4096;

// Takes the names the watch reported since it was last asked into `names`, with those an earlier count took
// that the index was not brought in line with yet, and brings the kept note names in line with them. False
// when the watch cannot tell all that changed (or watches another folder): the index is then compared with
// the whole folder and the names listed again.
bool take_report(Connection& c, const fs::path& root, const struct stat& st, std::set<std::string>& names) {
    std::set<std::string> fresh;
    if (!c.watch.watching(st) || !c.watch.drain(fresh)) {
        c.in_line = false;
        c.names_known = false;
        c.unsynced.clear();
        return false;
    }
    if (c.names_known)
        for (const auto& name : fresh) {
            if (!is_note_file_name(name)) continue;
            struct stat entry {};
            if (::fstatat(AT_FDCWD, (root / name).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0)
                c.note_names.insert(name);
            else if (errno == ENOENT || errno == ENOTDIR)
                c.note_names.erase(name);
            else
                c.names_known = false;
        }
    names.merge(c.unsynced);
    c.unsynced.clear();
    names.merge(fresh);
    return true;
}

// Brings the index in line with the folder: only the notes the watch reported when it tells all that
// changed, else (and at least every kFullCheckSeconds) every note.
void bring_in_line(Connection& c, SqliteDb& db, const fs::path& root) {
    struct stat st {};
    std::set<std::string> names;
    bool told = false;
    if (::stat(root.c_str(), &st) == 0) {
        told = take_report(c, root, st, names);
        // Watching again from before the folder is listed.
        if (!told && !c.watch.watching(st)) c.watch.start(root, st);
    }
    const double now = clock().monotonic_seconds();
    if (told && c.in_line && now - c.full_check_at < kFullCheckSeconds &&
        db.scalar("PRAGMA data_version") == c.version) {
        if (names.empty()) return;
        const bool watched = sync_index(db, c.hits, root, &names);
        // Another connection's write meanwhile may have brought in what it saw of the folder before.
        if (db.scalar("PRAGMA data_version") == c.version) {
            c.in_line = watched;
            return;
        }
    }
    c.in_line = false;
    c.version = db.scalar("PRAGMA data_version");
    const bool watched = sync_index(db, c.hits, root);
    c.in_line = watched && c.watch.watching(st);
    c.full_check_at = now;
}

std::mutex g_connections_mu;
// Closed at exit by close_connections_at_exit, once the index worker no longer uses them; never destroyed
// otherwise.
std::map<std::string, std::unique_ptr<Connection>>& connections() {
    static auto* table = new std::map<std::string, std::unique_ptr<Connection>>;
    return *table;
}

void close_connections_at_exit();

Connection& connection_for(const fs::path& index) {
    static const int registered = std::atexit(close_connections_at_exit);
    static_cast<void>(registered);
    std::lock_guard lock(g_connections_mu);
    auto& slot = connections()[index.string()];
    if (!slot) slot = std::make_unique<Connection>();
    return *slot;
}

void remove_index_files(const fs::path& index) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((index.string() + suffix).c_str());
}

enum class Header { none, database, other };

// What the file starts with: nothing (missing or empty), SQLite's header, or something else.
Header database_header(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Header::none;
    char head[16];
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n <= 0) return Header::none;
    return n == 16 && std::memcmp(head, "SQLite format 3", 16) == 0 ? Header::database : Header::other;
}

// The open index, reopened when its file was removed or replaced, created (0600, so SQLite's companion
// files get that mode too) with its tables when missing. Throws SqliteError.
SqliteDb& open_index(Connection& c, const fs::path& index) {
    struct stat st {};
    const bool exists = ::stat(index.c_str(), &st) == 0;
    if (c.db && c.pid == ::getpid() && exists && st.st_dev == c.dev && st.st_ino == c.ino) return *c.db;
    if (c.db) {
        // A plain close removes a connection's journal files by name. A connection inherited through fork
        // belongs to the parent and is let go as it is; the journal files beside a file that another writer
        // put in place are that file's, so the connection to the old file closes without touching any file
        // by name. One whose file was removed is closed.
        if (c.pid != ::getpid())
            static_cast<void>(c.db.release());
        else if (exists)
            c.db->close_leaving_files();
        c.db.reset();
    }
    // Journal files beside a file that is no database (removed, emptied, overwritten) are not its own and
    // must never be played into it.
    switch (database_header(index)) {
    case Header::database:
        break;
    case Header::none:
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            ::unlink((index.string() + suffix).c_str());
        break;
    case Header::other:
        throw SqliteError(SQLITE_NOTADB, "not a database");
    }
    int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw SqliteError(SQLITE_CANTOPEN, "open " + index.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::fstat(fd, &st);
    ::close(fd);
    auto db = std::make_unique<SqliteDb>(index.string(), false);
    sqlite3_busy_timeout(db->handle(), 5000);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    db->exec("PRAGMA journal_size_limit = 4194304");
    std::int64_t version = db->scalar("PRAGMA user_version");
    if (version == 0) {
        SqliteWriteTransaction tx(*db);
        db->exec(kSchema);
        tx.commit();
    } else if (version != kSchemaVersion) {
        throw SqliteError(SQLITE_NOTADB, "unknown schema " + std::to_string(version));
    }
    c.db = std::move(db);
    c.in_line = false;
    c.hits.clear();
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.pid = ::getpid();
    return *c.db;
}

// Runs `use` on the index, brought in line with the folder first when `synced`. A damaged or foreign index
// file is removed and built again from the notes once; any other failure (a full disk, a lock held too long)
// answers nullopt.
// `use` takes the index, and the terms held for it when it asks for them.
template <class F> decltype(auto) call_use(F& use, SqliteDb& db, TermHits& hits) {
    if constexpr (std::is_invocable_v<F&, SqliteDb&, TermHits&>)
        return use(db, hits);
    else
        return use(db);
}

// `quiet`: failures other than a damaged file are not logged (the index worker's: the next search meets them
// again and tells).
template <class F>
auto with_index(const fs::path& root, bool synced, F&& use, bool quiet = false) -> std::optional<
    std::decay_t<decltype(call_use(use, std::declval<SqliteDb&>(), std::declval<TermHits&>()))>> {
    const fs::path index = note_index_path(root);
    Connection& c = connection_for(index);
    std::lock_guard lock(c.mu);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            SqliteDb& db = open_index(c, index);
            if (synced) bring_in_line(c, db, root);
            return call_use(use, db, c.hits);
        } catch (const SqliteError& e) {
            c.db.reset();
            c.in_line = false;
            c.hits.clear();
            if (e.damaged() && attempt == 0) {
                runtime_log("[WORKSPACE_MEMORY][index_rebuild] " + index.string() + ": " + e.what(),
                            {"WARN", "backend", true});
                remove_index_files(index);
                continue;
            }
            if (!quiet)
                runtime_log("[WORKSPACE_MEMORY][index_error] " + index.string() + ": " + e.what(),
                            {"WARN", "backend", true});
            return std::nullopt;
        } catch (const std::exception& e) {
            // The names the watch reported may have been taken and not written: the whole folder is compared
            // next time.
            c.in_line = false;
            c.hits.clear();
            if (!quiet)
                runtime_log("[WORKSPACE_MEMORY][index_error] " + index.string() + ": " + e.what(),
                            {"WARN", "backend", true});
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The process's index worker: one thread that brings the index of each notes folder it is asked about in
// line, in the order asked, each folder once however often it was asked meanwhile. It takes the folder's
// connection like any search, so a search asked meanwhile waits for it or finds its work done. The thread
// stops (finishing the folder at hand) before the connections are closed at exit. A fork waits for the
// folder at hand, so that the child finds no lock held by a thread it does not have; the child leaves the
// parent's locks and conditions as they are (a condition another thread waited on is of no use without
// that thread) and starts a worker of its own when it asks. (The program's own launches use posix_spawn,
// which runs no fork handlers; a fork() by a thread holding the notes' lock while the worker waits for that
// lock would wait for ever, so code holding it does not fork.)
class IndexWorker {
    struct Job {
        using First = void (*)(const fs::path&);
        fs::path root;
        First first = nullptr; // run before the index is brought in line
    };

  public:
    // Never destroyed: the thread may still be waiting when static objects go.
    static IndexWorker& get() {
        static IndexWorker* worker = new IndexWorker;
        return *worker;
    }

    void ask(const fs::path& root, Job::First first) {
        Shared& s = *shared_;
        std::unique_lock lock(s.mu);
        if (!started_locked(s)) {
            // No worker: what comes first is done on the caller's thread, the rest by the next search.
            lock.unlock();
            if (first) first(root);
            return;
        }
        auto it =
            std::find_if(s.pending.begin(), s.pending.end(), [&](const Job& j) { return j.root == root; });
        if (it == s.pending.end())
            s.pending.push_back({root, first});
        else if (first)
            it->first = first;
        s.wake.notify_one();
    }

    void settle() {
        Shared& s = *shared_;
        std::unique_lock lock(s.mu);
        if (pid_ != ::getpid()) return;
        // Once stopping, nothing more is done: waiting could last as long as a folder at hand held at exit.
        s.idle.wait(lock, [&] { return (s.pending.empty() && !s.busy) || s.stopping; });
    }

  private:
    struct Shared {
        std::mutex mu;     // the fields below
        std::mutex job_mu; // held while a folder is brought in line
        std::condition_variable wake, idle;
        std::vector<Job> pending;
        bool busy = false;
        bool running = false;
        bool stopping = false;
    };

    bool started_locked(Shared& s) {
        if (s.stopping) return false;
        if (pid_ == ::getpid()) return true;
        static const bool hooked = [] {
            ::pthread_atfork([] { get().before_fork(); }, [] { get().after_fork(false); },
                             [] { get().after_fork(true); });
            std::atexit([] { get().stop(); });
            return true;
        }();
        static_cast<void>(hooked);
        try {
            std::thread([&s] { run(s); }).detach();
        } catch (const std::system_error&) {
            return false; // no thread to be had: the searches do the work
        }
        pid_ = ::getpid();
        s.running = true;
        return true;
    }

    static void run(Shared& s) {
        std::unique_lock lock(s.mu);
        while (true) {
            s.wake.wait(lock, [&] { return s.stopping || !s.pending.empty(); });
            if (s.stopping) {
                s.pending.clear(); // what is left is done by the next process's searches
                break;
            }
            const Job job = std::move(s.pending.front());
            s.pending.erase(s.pending.begin());
            s.busy = true;
            lock.unlock();
            {
                std::lock_guard working(s.job_mu);
                do_job(job);
            }
            lock.lock();
            s.busy = false;
            s.idle.notify_all();
        }
        s.running = false;
        s.idle.notify_all();
    }

    static void do_job(const Job& job) {
        // Nothing is made here: a removed folder needs no index, and a missing index is built by the next
        // search.
        const fs::path& root = job.root;
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) return;
        if (job.first) job.first(root);
        if (::stat(note_index_path(root).c_str(), &st) != 0) return;
        with_index(
            root, true, [](SqliteDb&) { return true; }, true);
    }

  public:
    // Whether this process's worker thread is still at work.
    bool running_here() {
        Shared& s = *shared_;
        std::lock_guard lock(s.mu);
        return pid_ == ::getpid() && s.running;
    }

    void stop() {
        Shared& s = *shared_;
        std::unique_lock lock(s.mu);
        if (pid_ != ::getpid()) return;
        s.stopping = true;
        s.wake.notify_all();
        // Not for ever: a process leaving while it holds a lock the folder at hand waits for (the notes' lock
        // held across exit) would otherwise never end.
        s.idle.wait_for(lock, std::chrono::seconds(5), [&] { return !s.running; });
    }

  private:
    void before_fork() {
        shared_->job_mu.lock();
        shared_->mu.lock();
    }

    void after_fork(bool child) {
        if (child) {
            shared_ = new Shared; // the parent's is left as it is (never destroyed)
            return;
        }
        shared_->mu.unlock();
        shared_->job_mu.unlock();
    }

    Shared* shared_ = new Shared;
    pid_t pid_ = 0; // the process whose worker thread runs
};

// The worker stopped first (it may be at a folder), then the connections closed; when the worker is still
// at a folder (its lock held across exit), they are left open for the end of the process.
void close_connections_at_exit() {
    IndexWorker& worker = IndexWorker::get();
    worker.stop();
    if (worker.running_here()) return;
    std::lock_guard lock(g_connections_mu);
    connections().clear();
}

Json parsed_tags(const std::string& text) {
    std::optional<Json> tags = parse_json(text);
    return tags && tags->is_array() ? std::move(*tags) : Json::array();
}

} // namespace

std::optional<std::size_t> watched_note_count(const fs::path& root, std::size_t cap) {
    Connection& c = connection_for(note_index_path(root));
    // While the index's upkeep is at the folder, listing it costs less than waiting.
    std::unique_lock lock(c.mu, std::try_to_lock);
    struct stat st {};
    if (!lock || ::stat(root.c_str(), &st) != 0) return std::nullopt;
    std::set<std::string> names;
    if (take_report(c, root, st, names)) {
        // Kept for the index, which has not seen them yet: only notes' names matter to it.
        c.unsynced.clear();
        for (auto& name : names)
            if (is_note_file_name(name)) c.unsynced.insert(name);
        if (c.unsynced.size() > kMaxUnsyncedNames) {
            c.unsynced.clear();
            c.in_line = false;
        }
    } else if (!c.watch.start(root, st)) {
        return std::nullopt;
    }
    // Listed again now and then, as the index compares the whole folder now and then: a report that missed
    // something is not followed for ever.
    const double now = clock().monotonic_seconds();
    if (now - c.names_listed_at >= kFullCheckSeconds) c.names_known = false;
    if (!c.names_known) {
        // Listed once the watch runs: whatever changes meanwhile is reported and looked at again.
        c.note_names.clear();
        DIR* dir = ::opendir(root.c_str());
        if (!dir) return std::nullopt;
        while (dirent* e = ::readdir(dir))
            if (is_note_file_name(e->d_name)) c.note_names.insert(e->d_name);
        ::closedir(dir);
        c.names_known = true;
        c.names_listed_at = now;
    }
    return std::min(c.note_names.size(), cap);
}

fs::path note_index_path(const fs::path& root) {
    fs::path abs = fs::absolute(root).lexically_normal();
    if (!abs.has_filename()) abs = abs.parent_path();
    return abs.parent_path() / (abs.filename().string() + "_index.sqlite3");
}

std::optional<Json> indexed_search(const fs::path& root, const std::vector<std::string>& terms, int limit) {
    return with_index(root, true, [&](SqliteDb& db, TermHits& held) {
        // A term given twice counts twice, as in the file scan: each distinct term is looked up once and
        // weighed by how often it was given.
        std::map<std::string, int> weights;
        for (const auto& term : terms)
            ++weights[term];
        // The terms held were found before another connection wrote the index: not trusted any more.
        if (const std::int64_t version = db.scalar("PRAGMA data_version"); version != held.version) {
            held.clear();
            held.version = version;
        }
        if (!held.notes_known) {
            ReusedStmt rows(db, "SELECT id, name, updated_at, title FROM notes WHERE readable");
            while (rows->step())
                held.notes[rows->int64(0)] = {rows->text(1), rows->text(2), to_lower(rows->text(3))};
            held.notes_known = true;
        }
        // Per note the term is in, anywhere: its score, by id, merged term by term. Whether a term is also in
        // the title is decided on the title itself once, when the notes it is in are first asked for: the
        // index holds the same lower-cased title, and a match of either table is exactly the term occurring
        // in the text, so a second query per term would only say it again.
        std::vector<std::pair<std::int64_t, int>> scored, merged;
        for (const auto& [term, weight] : weights) {
            const TermHits::Hits* hits = held.find(term);
            if (!hits) {
                const bool pair = to_u32(term).size() < 3;
                std::string token = term;
                if (pair) {
                    token.clear();
                    static const char* hex = "0123456789abcdef";
                    for (unsigned char ch : term) {
                        token.push_back(hex[ch >> 4]);
                        token.push_back(hex[ch & 15]);
                    }
                }
                ReusedStmt q(db, pair ? "SELECT rowid FROM note_pairs WHERE note_pairs MATCH ?"
                                      : "SELECT rowid FROM note_text WHERE note_text MATCH ?");
                TermHits::Hits found;
                q->bind(1, term_query(token));
                while (q->step()) {
                    const std::int64_t id = q->int64(0);
                    const auto note = held.notes.find(id);
                    const bool in_title =
                        note != held.notes.end() && note->second.title.find(term) != std::string::npos;
                    found.push_back(TermHits::hit(id, in_title));
                }
                hits = &held.put(term, std::move(found));
            }
            merged.clear();
            merged.reserve(scored.size() + hits->size());
            auto at = scored.begin();
            for (std::uint64_t hit : *hits) {
                const std::int64_t id = TermHits::note_of(hit);
                const int score = weight * (TermHits::in_title(hit) ? 5 : 3);
                for (; at != scored.end() && at->first < id; ++at)
                    merged.push_back(*at);
                if (at != scored.end() && at->first == id)
                    merged.emplace_back(id, (at++)->second + score);
                else
                    merged.emplace_back(id, score);
            }
            merged.insert(merged.end(), at, scored.end());
            scored.swap(merged);
        }
        struct Hit {
            std::int64_t id;
            int score;
            const TermHits::Note* note;
        };
        std::vector<Hit> hits;
        hits.reserve(scored.size());
        for (const auto& [id, score] : scored)
            if (const auto note = held.notes.find(id); note != held.notes.end())
                hits.push_back({id, score, &note->second});
        // The order of the file scan: score, then the older update, then the later file name; only the hits
        // answered are put in order.
        const std::size_t n = std::min(hits.size(), static_cast<std::size_t>(std::max(1, limit)));
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(),
                          [](const Hit& a, const Hit& b) {
                              if (a.score != b.score) return a.score > b.score;
                              if (a.note->updated_at != b.note->updated_at)
                                  return a.note->updated_at < b.note->updated_at;
                              return a.note->name > b.note->name;
                          });
        Json out = Json::array();
        ReusedStmt facts(db, "SELECT title, tags, excerpt FROM notes WHERE id = ?");
        for (std::size_t i = 0; i < n; ++i) {
            facts->bind(1, hits[i].id);
            if (facts->step())
                out.push_back(note_hit(root / hits[i].note->name, facts->text(0), hits[i].note->updated_at,
                                       parsed_tags(facts->text(1)), hits[i].score, facts->text(2)));
            facts->reset();
        }
        return out;
    });
}

std::optional<Json> indexed_list(const fs::path& root, int limit) {
    return with_index(root, true, [&](SqliteDb& db) {
        Json out = Json::array();
        ReusedStmt q(db, "SELECT name, title, updated_at, tags, excerpt FROM notes WHERE readable "
                         "ORDER BY name DESC LIMIT ?");
        q->bind(1, std::int64_t{std::max(1, limit)});
        while (q->step())
            out.push_back(
                note_listing(root / q->text(0), q->text(1), q->text(2), parsed_tags(q->text(3)), q->text(4)));
        return out;
    });
}

std::optional<std::size_t> indexed_system_note_bound(const fs::path& root, std::size_t files) {
    return with_index(root, false, [&](SqliteDb& db) {
        // Counted on the name index and on the index of the system's notes, without reading the notes' rows.
        ReusedStmt q(db, "SELECT (SELECT count(*) FROM notes), "
                         "(SELECT count(*) FROM notes WHERE readable AND system)");
        q->step();
        const auto known = static_cast<std::size_t>(q->int64(0));
        const auto system = static_cast<std::size_t>(q->int64(1));
        return system + (files > known ? files - known : 0);
    });
}

void refresh_note_index_soon(const fs::path& root, void (*first)(const fs::path&)) {
    IndexWorker::get().ask(fs::absolute(root).lexically_normal(), first);
}

void settle_note_index() {
    IndexWorker::get().settle();
}

std::optional<std::vector<std::string>> indexed_system_notes(const fs::path& root) {
    return with_index(root, true, [&](SqliteDb& db) {
        std::vector<std::string> names;
        ReusedStmt q(db, "SELECT name FROM notes WHERE readable AND system ORDER BY name");
        while (q->step())
            names.push_back(q->text(0));
        return names;
    });
}

} // namespace dz::memory
