#include "memory/note_index.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/note_files.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/terms.hpp"
#include "memory/workspace_notes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace dz::memory {

namespace {

constexpr std::int64_t kSchemaVersion = 1;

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
CREATE VIRTUAL TABLE IF NOT EXISTS note_text USING fts5(title, body, tokenize='trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS note_pairs USING fts5(title, body, tokenize='ascii', detail=column,
  content='');
PRAGMA user_version = 1;
)sql";

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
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

// The FTS query matching one term: a quoted phrase (terms hold no quotes), in all columns or the title.
std::string term_query(const std::string& term, bool title_only) {
    std::string phrase = "\"" + term + "\"";
    return title_only ? "title : " + phrase : phrase;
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

// The note files of the folder with their identities; entries that are not regular files are not notes
// anyone can read, so they are left out as the file scan leaves them out.
std::vector<Listed> list_folder(const fs::path& root) {
    std::vector<Listed> out;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return out;
    int dfd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (!is_note_file_name(name)) continue;
        Listed l{std::string(name), {}};
        if (::fstatat(dfd, e->d_name, &l.st, 0) == 0 && S_ISREG(l.st.st_mode)) out.push_back(std::move(l));
    }
    ::closedir(dir);
    return out;
}

std::unordered_map<std::string, Row> load_rows(SqliteDb& db) {
    std::unordered_map<std::string, Row> rows;
    SqliteStmt q(db.handle(), "SELECT id, name, size, mtime_ns, ino, digest, readable FROM notes");
    while (q.step())
        rows.emplace(q.text(1),
                     Row{q.int64(0), q.int64(2), q.int64(3), q.int64(4), q.int64(5), q.int64(6) != 0});
    return rows;
}

struct Plan {
    std::vector<const Listed*> added;
    std::vector<std::pair<const Listed*, Row>> changed;
    std::vector<Row> removed;
    bool empty() const { return added.empty() && changed.empty() && removed.empty(); }
};

Plan plan_sync(const std::vector<Listed>& listed, std::unordered_map<std::string, Row> rows) {
    Plan plan;
    for (const auto& l : listed) {
        auto it = rows.find(l.name);
        if (it == rows.end()) {
            plan.added.push_back(&l);
            continue;
        }
        const Row& r = it->second;
        if (r.size != static_cast<std::int64_t>(l.st.st_size) || r.mtime != mtime_ns(l.st) ||
            r.ino != static_cast<std::int64_t>(l.st.st_ino))
            plan.changed.emplace_back(&l, r);
        rows.erase(it);
    }
    for (auto& [name, row] : rows)
        plan.removed.push_back(row);
    return plan;
}

class IndexWriter {
  public:
    IndexWriter(SqliteDb& db, const fs::path& root) : db_(db), root_(root) {}

    void add(const Listed& l) {
        NoteFacts f = read_note_facts(root_ / l.name);
        SqliteStmt ins(db_.handle(), "INSERT INTO notes(name, size, mtime_ns, ino, digest, readable, system, "
                                     "title, updated_at, tags, excerpt) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
        ins.bind(1, l.name);
        bind_facts(ins, 2, f, l.st);
        ins.run();
        if (f.readable) insert_text(db_.last_insert_rowid(), f);
    }

    void change(const Listed& l, const Row& row) {
        NoteFacts f = read_note_facts(root_ / l.name);
        if (f.readable && row.readable && static_cast<std::int64_t>(f.digest) == row.digest) {
            // Same bytes: only the identity moves on.
            SqliteStmt up(db_.handle(), "UPDATE notes SET size = ?, mtime_ns = ?, ino = ? WHERE id = ?");
            up.bind(1, static_cast<std::int64_t>(f.st.st_size))
                .bind(2, trusted_mtime(f.st))
                .bind(3, static_cast<std::int64_t>(f.st.st_ino))
                .bind(4, row.id)
                .run();
            return;
        }
        if (row.readable) remove_text(row.id);
        SqliteStmt up(db_.handle(),
                      "UPDATE notes SET size = ?, mtime_ns = ?, ino = ?, digest = ?, readable = ?, "
                      "system = ?, title = ?, updated_at = ?, tags = ?, excerpt = ? WHERE id = ?");
        bind_facts(up, 1, f, l.st);
        up.bind(11, row.id).run();
        if (f.readable) insert_text(row.id, f);
    }

    void remove(const Row& row) {
        if (row.readable) remove_text(row.id);
        SqliteStmt del(db_.handle(), "DELETE FROM notes WHERE id = ?");
        del.bind(1, row.id).run();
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

    // The modification time to compare next time; 0 (never equal) while the note is too fresh to trust.
    static std::int64_t trusted_mtime(const struct stat& st) {
        std::int64_t m = mtime_ns(st);
        return now_ns() - m < kRacyWindowNs ? 0 : m;
    }

    void insert_text(std::int64_t id, const NoteFacts& f) {
        const std::string title = to_lower(f.title), body = to_lower(f.content);
        SqliteStmt text(db_.handle(), "INSERT INTO note_text(rowid, title, body) VALUES(?,?,?)");
        text.bind(1, id).bind(2, title).bind(3, body).run();
        SqliteStmt pairs(db_.handle(), "INSERT INTO note_pairs(rowid, title, body) VALUES(?,?,?)");
        pairs.bind(1, id).bind(2, pair_tokens(title)).bind(3, pair_tokens(body)).run();
    }

    // The pair table keeps no text of its own: its tokens are taken back out from the stored text.
    void remove_text(std::int64_t id) {
        SqliteStmt q(db_.handle(), "SELECT title, body FROM note_text WHERE rowid = ?");
        q.bind(1, id);
        if (q.step()) {
            SqliteStmt del(db_.handle(),
                           "INSERT INTO note_pairs(note_pairs, rowid, title, body) VALUES('delete',?,?,?)");
            del.bind(1, id).bind(2, pair_tokens(q.text(0))).bind(3, pair_tokens(q.text(1))).run();
        }
        q.reset();
        SqliteStmt text(db_.handle(), "DELETE FROM note_text WHERE rowid = ?");
        text.bind(1, id).run();
    }

    SqliteDb& db_;
    fs::path root_;
};

// Brings the index in line with the folder. Reading the index is enough when nothing changed; otherwise
// the changes are planned again under the write lock when another process wrote meanwhile.
void sync_index(SqliteDb& db, const fs::path& root) {
    const std::vector<Listed> listed = list_folder(root);
    const std::int64_t version = db.scalar("PRAGMA data_version");
    auto rows = load_rows(db);
    if (plan_sync(listed, rows).empty()) return;
    SqliteWriteTransaction tx(db);
    // The rows read before are still the index's unless another connection wrote since.
    if (db.scalar("PRAGMA data_version") != version) rows = load_rows(db);
    Plan plan = plan_sync(listed, std::move(rows));
    IndexWriter writer(db, root);
    for (const Row& r : plan.removed)
        writer.remove(r);
    for (const auto& [l, r] : plan.changed)
        writer.change(*l, r);
    for (const Listed* l : plan.added)
        writer.add(*l);
    tx.commit();
}

struct Connection {
    std::mutex mu;
    std::unique_ptr<SqliteDb> db;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
};

std::mutex g_connections_mu;
std::map<std::string, std::unique_ptr<Connection>>& connections() {
    static std::map<std::string, std::unique_ptr<Connection>> table;
    return table;
}

Connection& connection_for(const fs::path& index) {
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
        // Closing a connection removes its journal files by name. A connection inherited through fork
        // belongs to the parent, and the journal files of a file that another writer put in place are that
        // file's: both are let go without closing. One whose file was removed is closed.
        if (c.pid != ::getpid() || exists)
            static_cast<void>(c.db.release());
        else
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
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.pid = ::getpid();
    return *c.db;
}

// Runs `use` on the index, brought in line with the folder first when `synced`. A damaged or foreign index
// file is removed and built again from the notes once; any other failure (a full disk, a lock held too long)
// answers nullopt.
template <class F>
auto with_index(const fs::path& root, bool synced, F&& use)
    -> std::optional<decltype(use(std::declval<SqliteDb&>()))> {
    const fs::path index = note_index_path(root);
    Connection& c = connection_for(index);
    std::lock_guard lock(c.mu);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            SqliteDb& db = open_index(c, index);
            if (synced) sync_index(db, root);
            return use(db);
        } catch (const SqliteError& e) {
            c.db.reset();
            if (e.damaged() && attempt == 0) {
                runtime_log("[WORKSPACE_MEMORY][index_rebuild] " + index.string() + ": " + e.what(),
                            {"WARN", "backend", true});
                remove_index_files(index);
                continue;
            }
            runtime_log("[WORKSPACE_MEMORY][index_error] " + index.string() + ": " + e.what(),
                        {"WARN", "backend", true});
            return std::nullopt;
        } catch (const std::exception& e) {
            runtime_log("[WORKSPACE_MEMORY][index_error] " + index.string() + ": " + e.what(),
                        {"WARN", "backend", true});
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Json parsed_tags(const std::string& text) {
    std::optional<Json> tags = parse_json(text);
    return tags && tags->is_array() ? std::move(*tags) : Json::array();
}

} // namespace

fs::path note_index_path(const fs::path& root) {
    fs::path abs = fs::absolute(root).lexically_normal();
    if (!abs.has_filename()) abs = abs.parent_path();
    return abs.parent_path() / (abs.filename().string() + "_index.sqlite3");
}

std::optional<Json> indexed_search(const fs::path& root, const std::vector<std::string>& terms, int limit) {
    return with_index(root, true, [&](SqliteDb& db) {
        std::unordered_map<std::int64_t, int> scores;
        SqliteStmt text(db.handle(), "SELECT rowid FROM note_text WHERE note_text MATCH ?");
        SqliteStmt pairs(db.handle(), "SELECT rowid FROM note_pairs WHERE note_pairs MATCH ?");
        auto add = [&](SqliteStmt& q, const std::string& match, int points) {
            q.bind(1, match);
            while (q.step())
                scores[q.int64(0)] += points;
            q.reset();
        };
        for (const auto& term : terms) {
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
            SqliteStmt& q = pair ? pairs : text;
            add(q, term_query(token, false), 3);
            add(q, term_query(token, true), 2);
        }
        struct Hit {
            std::int64_t id;
            int score;
            std::string name, updated_at;
        };
        std::vector<Hit> hits;
        SqliteStmt rows(db.handle(), "SELECT id, name, updated_at FROM notes WHERE readable");
        while (rows.step())
            if (auto it = scores.find(rows.int64(0)); it != scores.end() && it->second > 0)
                hits.push_back({it->first, it->second, rows.text(1), rows.text(2)});
        // The order of the file scan: score, then the older update, then the later file name.
        std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
            return a.name > b.name;
        });
        Json out = Json::array();
        std::size_t n = static_cast<std::size_t>(std::max(1, limit));
        SqliteStmt facts(db.handle(), "SELECT title, tags, excerpt FROM notes WHERE id = ?");
        for (std::size_t i = 0; i < hits.size() && i < n; ++i) {
            facts.bind(1, hits[i].id);
            if (facts.step())
                out.push_back(note_hit(root / hits[i].name, facts.text(0), hits[i].updated_at,
                                       parsed_tags(facts.text(1)), hits[i].score, facts.text(2)));
            facts.reset();
        }
        return out;
    });
}

std::optional<Json> indexed_list(const fs::path& root, int limit) {
    return with_index(root, true, [&](SqliteDb& db) {
        Json out = Json::array();
        SqliteStmt q(db.handle(), "SELECT name, title, updated_at, tags, excerpt FROM notes WHERE readable "
                                  "ORDER BY name DESC LIMIT ?");
        q.bind(1, std::int64_t{std::max(1, limit)});
        while (q.step())
            out.push_back(
                note_listing(root / q.text(0), q.text(1), q.text(2), parsed_tags(q.text(3)), q.text(4)));
        return out;
    });
}

std::optional<std::size_t> indexed_system_note_bound(const fs::path& root) {
    return with_index(root, false, [&](SqliteDb& db) {
        SqliteStmt q(db.handle(), "SELECT count(*), total(system AND readable) FROM notes");
        q.step();
        const auto known = static_cast<std::size_t>(q.int64(0));
        const auto system = static_cast<std::size_t>(q.int64(1));
        const std::size_t files = count_notes(root, static_cast<std::size_t>(-1));
        return system + (files > known ? files - known : 0);
    });
}

std::optional<std::vector<std::string>> indexed_system_notes(const fs::path& root) {
    return with_index(root, true, [&](SqliteDb& db) {
        std::vector<std::string> names;
        SqliteStmt q(db.handle(), "SELECT name FROM notes WHERE readable AND system ORDER BY name");
        while (q.step())
            names.push_back(q.text(0));
        return names;
    });
}

} // namespace dz::memory
