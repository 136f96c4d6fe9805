/*
 * Copies a folder tree into a target by walking the source's own listing one name at a time with
 * Copier, which writes files, creates folders and records each left-out entry in the shared
 * CopyReport. copy_folder_safely checks the source and target first and resolves the source to its
 * canonical path, which Copier uses to test every link it follows. copy_file counts written files
 * and sets limit_hit once max_files is reached, which stops every level of copy_dir; the caller
 * then reports failure, while the files already written stay in place.
 */
#include "skills/safe_copy.hpp"

#include "core/paths.hpp"

namespace dz::skills {

namespace {

// The root is depth 0, so a folder 33 levels below the source is skipped together with its
// content.
constexpr int kMaxDepth = 32;

bool is_python_cache(const fs::path& name, bool is_dir) {
    if (is_dir) return name == "__pycache__";
    const std::string ext = name.extension().string();
    return ext == ".pyc" || ext == ".pyo";
}

// Makes room for an entry of the given kind at `dst`: a symbolic link, or an entry of the other kind, is
// removed first (remove on a link removes the link, never what it points to).
bool clear_target(const fs::path& dst, bool want_dir) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(dst, ec);
    // A missing target, or one whose status cannot be read, needs no clearing.
    if (ec || !fs::exists(st)) return true;
    if (fs::is_symlink(st)) return fs::remove(dst, ec) && !ec;
    if (want_dir && fs::is_directory(st)) return true;
    if (!want_dir && fs::is_regular_file(st)) return true;
    // A folder where a file is wanted, or a file or other entry where a folder is wanted, is
    // removed with all it holds.
    fs::remove_all(dst, ec);
    return !ec;
}

struct Copier {
    fs::path real_source;
    CopyOptions opts;
    CopyReport& report;
    bool limit_hit = false;

    void skip(const fs::path& rel, const std::string& why) {
        report.skipped.push_back(rel.generic_string() + ": " + why);
    }

    // Only a real regular file at the target counts; both sizes must match and the target's write
    // time must be strictly later than the source's, so equal times are copied again.
    bool unchanged(const fs::path& from, const fs::path& dst) {
        std::error_code ec;
        fs::file_status st = fs::symlink_status(dst, ec);
        if (ec || !fs::is_regular_file(st)) return false;
        auto size_a = fs::file_size(from, ec);
        if (ec) return false;
        auto size_b = fs::file_size(dst, ec);
        if (ec || size_a != size_b) return false;
        auto time_a = fs::last_write_time(from, ec);
        if (ec) return false;
        auto time_b = fs::last_write_time(dst, ec);
        return !ec && time_b > time_a;
    }

    void copy_file(const fs::path& from, const fs::path& dst, const fs::path& rel) {
        std::error_code ec;
        if (opts.skip_unchanged && unchanged(from, dst)) return;
        // Checked after the unchanged test, so kept files are not counted: with max_files 3, the
        // fourth file that would be written sets limit_hit instead.
        if (opts.max_files && report.files >= opts.max_files) {
            limit_hit = true;
            return;
        }
        if (!clear_target(dst, false)) return skip(rel, "target entry cannot be replaced");
        fs::copy_file(from, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) return skip(rel, ec.message());
        ++report.files;
    }

    void copy_dir(const fs::path& src, const fs::path& dst, const fs::path& rel, int depth) {
        if (depth > kMaxDepth) return skip(rel, "folders nest too deeply");
        std::error_code ec;
        fs::directory_iterator it(src, fs::directory_options::skip_permission_denied, ec);
        if (ec) return skip(rel, ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // An error while advancing ends this folder's listing; limit_hit ends the listing at
            // every level.
            if (ec || limit_hit) break;
            const fs::path name = it->path().filename();
            const fs::path entry_rel = rel / name;
            fs::file_status st = it->symlink_status(ec);
            if (ec) {
                skip(entry_rel, ec.message());
                continue;
            }
            if (fs::is_symlink(st)) {
                // canonical follows the whole chain of links; the result must lie inside the
                // canonical source and must not be the source folder itself.
                fs::path resolved = fs::canonical(it->path(), ec);
                if (ec || !path_within(resolved, real_source) || resolved == real_source) {
                    skip(entry_rel, "symbolic link leads outside the folder");
                    continue;
                }
                if (!fs::is_regular_file(resolved, ec)) {
                    skip(entry_rel, "symbolic link to a folder is not followed");
                    continue;
                }
                if (opts.skip_python_caches && is_python_cache(name, false)) continue;
                // The resolved file's content is written under the link's own name.
                copy_file(resolved, dst / name, entry_rel);
            } else if (fs::is_directory(st)) {
                if (opts.skip_python_caches && is_python_cache(name, true)) continue;
                if (!clear_target(dst / name, true)) {
                    skip(entry_rel, "target entry cannot be replaced");
                    continue;
                }
                fs::create_directory(dst / name, ec);
                if (ec) {
                    skip(entry_rel, ec.message());
                    continue;
                }
                copy_dir(it->path(), dst / name, entry_rel, depth + 1);
            } else if (fs::is_regular_file(st)) {
                if (opts.skip_python_caches && is_python_cache(name, false)) continue;
                copy_file(it->path(), dst / name, entry_rel);
            } else {
                skip(entry_rel, "not a regular file");
            }
        }
    }
};

} // namespace

CopyReport copy_folder_safely(const fs::path& source, const fs::path& target, const CopyOptions& opts) {
    CopyReport report;
    std::error_code ec;
    // symlink_status makes a source that is a link to a folder count as not found.
    if (!fs::is_directory(fs::symlink_status(source, ec))) {
        report.error = "source folder not found: " + source.string();
        return report;
    }
    fs::path real_source = fs::canonical(source, ec);
    if (ec) {
        report.error = "source folder not readable: " + source.string();
        return report;
    }
    fs::file_status tst = fs::symlink_status(target, ec);
    if (fs::is_symlink(tst)) {
        report.error = "target folder is a symbolic link: " + target.string();
        return report;
    }
    if (fs::exists(tst) && !fs::is_directory(tst)) {
        report.error = "target is not a folder: " + target.string();
        return report;
    }
    fs::create_directories(target, ec);
    if (ec) {
        report.error = "cannot create " + target.string() + ": " + ec.message();
        return report;
    }
    Copier copier{real_source, opts, report};
    copier.copy_dir(real_source, target, fs::path(), 0);
    // ok stays false here, although the files already written remain and are counted in
    // report.files.
    if (copier.limit_hit) {
        report.error = "folder holds more than " + std::to_string(opts.max_files) + " files";
        return report;
    }
    // ok is true even when entries were skipped; those are listed in report.skipped.
    report.ok = true;
    return report;
}

} // namespace dz::skills
