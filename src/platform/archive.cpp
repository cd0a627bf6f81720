/*
 * Unpacks an update's gzip-compressed tar into a destination folder through libarchive. Each
 * entry's path is normalised and written under the destination, regular files are counted against
 * a byte limit, and hard and symbolic links are checked against the entries already seen. A
 * FolderLinks record of every entry is judged only once all are written, since a link may lead
 * through an entry that comes later in the archive. Any refusal returns an error text that names
 * the entry.
 */
#include "platform/archive.hpp"

#include "support/folder_links.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <vector>

namespace quorvik {

namespace {

// Splits on '/' and keeps the empty pieces, so "./a//b" gives ".", "a", "", "b"; a trailing slash
// adds nothing, because the loop stops once the rest is empty.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Deleters, so that both libarchive handles are freed on every early return.
struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Used in error texts: 536870912 gives "512 MiB", while 1000 gives "1000 bytes" because it is no
// whole number of MiB.
std::string mib_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                             : std::to_string(bytes) + " bytes";
}

// libarchive may have no text for its last error; a fixed text is returned then.
std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

}  // namespace

// Drops empty and "." pieces and joins the rest with single slashes. A leading '/' or any ".."
// piece is refused outright rather than resolved, so "a/../b" is an error, not "b".
Expected<std::string> normalize_entry_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return unexpected("an absolute path");
    std::string out;
    for (auto part : split(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return unexpected("a path with \"..\"");
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

Expected<void> unpack_tar_gz(const std::string& archive_path, const std::string& dest,
                             std::uint64_t max_bytes) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return unexpected("cannot start unpacking: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Entry paths are checked one by one below and written under `dest`, an absolute
    // path of ours: libarchive's own absolute-path refusal would refuse them all.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // The archive is read in blocks of 65536 bytes.
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return unexpected("the update is not a .tar.gz archive: " + error_of(in.get()));

    // seen holds every normalised path, for refusing duplicates. files holds only regular files,
    // the only valid hard-link targets, so a hard link must come after its target.
    std::set<std::string> seen, files;
    // What the folder will hold, for judging its links once all are known.
    FolderLinks held;
    struct Link {
        std::string path, target;
        FolderLinks::Id id;
    };
    std::vector<Link> links;
    // total is the sum of the declared sizes of regular files so far. any records whether an entry
    // was written, since a lone "./" writes nothing.
    std::uint64_t total = 0;
    bool any = false;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // ARCHIVE_WARN still yields a usable header, so only worse results end the unpacking.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return unexpected("the update's archive is damaged: " + error_of(in.get()));
        const char* raw = archive_entry_pathname(entry);
        std::string shown = raw ? raw : "";
        auto path = normalize_entry_path(shown);
        if (!path) return unexpected("the update's archive holds " + path.error() + ": " + shown);
        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (path->empty()) {
            if (type == AE_IFDIR) continue;  // "./", the folder itself
            return unexpected("the update's archive holds an entry without a name");
        }
        if (!seen.insert(*path).second)
            return unexpected("the update's archive holds the same path twice: " + shown);
        // A hard link is checked before its type. Its target must normalise to a regular file
        // already unpacked, and it is pointed at that file's place under dest. It adds nothing to
        // total, as its data is the target's.
        if (hardlink) {
            auto target = normalize_entry_path(hardlink);
            if (!target || !files.count(*target))
                return unexpected("the update's archive holds a link to something outside it: " +
                                  shown);
            archive_entry_set_hardlink(entry, (dest + "/" + *target).c_str());
            held.add_path(*path, FolderLinks::Kind::Entry);
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // A link below something that is no folder could only be written through a link.
            auto id =
                target ? held.add_path(*path, FolderLinks::Kind::Link, target) : FolderLinks::kTop;
            // kTop from add_path means the link is refused; a link without a target is treated the
            // same. Any other id is kept so the link can be judged again once every entry is
            // known.
            if (id == FolderLinks::kTop)
                return unexpected("the update's archive holds a link pointing out of it: " + shown +
                                  " -> " + (target ? target : ""));
            links.push_back({*path, target, id});
        } else if (type == AE_IFREG) {
            files.insert(*path);
            held.add_path(*path, FolderLinks::Kind::Entry);
            // A negative size counts as zero. total grows before the file's data is written, so
            // unpacking stops at the first file that crosses the limit: under 512 MiB, files of
            // 300 and 250 MiB fail at the second.
            la_int64_t size = archive_entry_size(entry);
            total += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (total > max_bytes)
                return unexpected("the update unpacks to more than " + mib_text(max_bytes) +
                                  " (at " + shown + ")");
        } else if (type == AE_IFDIR) {
            held.add_path(*path, FolderLinks::Kind::Folder);
        } else {
            return unexpected(
                "the update's archive holds an entry that is no file, folder or link: " + shown);
        }
        // No set-id bits and nothing writable by others.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        // Both the mode and the path are rewritten on the entry itself, so the disk writer creates
        // it under dest with the reduced mode.
        archive_entry_set_pathname(entry, (dest + "/" + *path).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return unexpected("cannot unpack " + shown + ": " + error_of(out.get()));
        // Hard links carry no data of their own, and empty files need no blocks.
        if (type == AE_IFREG && !hardlink && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int rb = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rb == ARCHIVE_EOF) break;
                if (rb != ARCHIVE_OK)
                    return unexpected("the update's archive is damaged at " + shown + ": " +
                                      error_of(in.get()));
                // Never past the size the entry declared and was counted with.
                if (offset < 0 || static_cast<std::uint64_t>(offset) + size >
                                      static_cast<std::uint64_t>(archive_entry_size(entry)))
                    return unexpected("the update's archive is damaged at " + shown +
                                      ": data past the file's size");
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return unexpected("cannot unpack " + shown + ": " + error_of(out.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return unexpected("cannot unpack " + shown + ": " + error_of(out.get()));
        any = true;
    }
    // The disk writer may apply deferred folder modes and times only on close, so a failure here
    // is an error too.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return unexpected("cannot finish unpacking: " + error_of(out.get()));
    // With every entry in place, a link may lead through any other (or a chain).
    if (auto judged = held.judge(kMaxLinkSteps); !judged)
        return unexpected("the update's archive holds links that " + judged.error());
    // A link that add_path accepted can still lead out through another link, so each kept id is
    // asked again now.
    for (const auto& link : links)
        if (held.leads_out(link.id))
            return unexpected("the update's archive holds a link pointing out of it: " + link.path +
                              " -> " + link.target);
    // Checked last, so an archive holding only "./" is refused as empty.
    if (!any) return unexpected("the update's archive is empty");
    return {};
}

}  // namespace quorvik
