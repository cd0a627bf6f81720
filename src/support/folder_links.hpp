#pragma once
// The symbolic links of a folder, judged in memory against what the folder
// holds: its folders, its other entries and its links. Judged here, not on the
// disk, so that nothing that changes a live folder meanwhile can change the
// verdict; and each link is resolved once, however many others lead through it.

#include "support/expected.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

class FolderLinks {
  public:
    using Id = std::uint32_t;
    static constexpr Id kTop = 0;                            // the folder itself
    enum class Kind : std::uint8_t { Folder, Entry, Link };  // Entry: a file, or anything else
    using Children = std::map<std::string, Id, std::less<>>;

    FolderLinks();

    // Adds `name` to the folder `parent`; a name there already keeps what it
    // was. `target` is a link's.
    Id add(Id parent, std::string_view name, Kind kind, std::string target = {});
    // The same by a path below the folder ("a/b/c", empty and "." parts
    // skipped, no ".."), its missing parents made folders. kTop when the path
    // leads below something that is no folder.
    Id add_path(std::string_view path, Kind kind, std::string target = {});

    // Judges every link. One leads out of the folder when its target is
    // absolute or empty, when a step of its resolution goes above the folder
    // (a name that is not there, or lies below a file, counts as a folder
    // there, since something may be put there later), or when it closes a
    // loop of links. The other links are followed as the system follows them,
    // and a link that leads out counts as absent, since the caller leaves it
    // out (or refuses the whole folder). Fails when judging would take more
    // than `max_steps` steps (a part of a target, or a link stepped over).
    Expected<void> judge(std::uint64_t max_steps);
    bool leads_out(Id link) const;

    Kind kind(Id id) const { return nodes_[id].kind; }
    const std::string& target(Id link) const { return nodes_[link].target; }
    const Children& children(Id folder) const { return nodes_[folder].children; }

  private:
    enum class Verdict : std::uint8_t { Unjudged, Judging, Inside, Outside };
    // Where a resolution stands: an entry, and below it a number of names
    // that are not there (each left again by a "..").
    struct Position {
        Id node = kTop;
        std::uint32_t missing = 0;
    };
    struct Node {
        Kind kind;
        Id parent;
        Children children;   // a folder's
        std::string target;  // a link's
        Verdict verdict = Verdict::Unjudged;
        Position resolved;  // a link's, judged inside
    };

    std::vector<Node> nodes_;
    std::vector<Id> links_;
};

}  // namespace quorvik
