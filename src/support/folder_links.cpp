#include "support/folder_links.hpp"

namespace quorvik {

namespace {

// The next part of a path, and the rest after it.
std::string_view next_part(std::string_view& rest) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return part;
}

}  // namespace

FolderLinks::FolderLinks() {
    nodes_.push_back(Node{Kind::Folder, kTop, {}, {}, Verdict::Unjudged, {}});
}

FolderLinks::Id FolderLinks::add(Id parent, std::string_view name, Kind kind, std::string target) {
    auto& children = nodes_[parent].children;
    if (auto found = children.find(name); found != children.end()) return found->second;
    auto id = static_cast<Id>(nodes_.size());
    children.emplace(std::string(name), id);
    nodes_.push_back(Node{kind, parent, {}, std::move(target), Verdict::Unjudged, {}});
    if (kind == Kind::Link) links_.push_back(id);
    return id;
}

FolderLinks::Id FolderLinks::add_path(std::string_view path, Kind kind, std::string target) {
    std::vector<std::string_view> parts;
    while (!path.empty())
        if (auto part = next_part(path); !part.empty() && part != ".") parts.push_back(part);
    Id at = kTop;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (nodes_[at].kind != Kind::Folder) return kTop;
        bool last = i + 1 == parts.size();
        at = last ? add(at, parts[i], kind, std::move(target)) : add(at, parts[i], Kind::Folder);
    }
    return at;
}

bool FolderLinks::leads_out(Id link) const {
    return nodes_[link].verdict == Verdict::Outside;
}

Expected<void> FolderLinks::judge(std::uint64_t max_steps) {
    // One resolution in progress: the link, where it stands, and the part of
    // its target still to go. A link met on the way is judged first, on a
    // frame of its own (no recursion: a chain may be as long as the folder is
    // large), and then stepped over to where it resolved.
    struct Frame {
        Id link;
        Position at;
        std::string_view rest;
    };
    std::vector<Frame> stack;
    std::uint64_t steps = 0;
    // The top frame's link is done; the frame that met it, if any, goes on.
    auto settle = [&](Verdict verdict) {
        Frame done = stack.back();
        stack.pop_back();
        Node& link = nodes_[done.link];
        link.verdict = verdict;
        if (verdict == Verdict::Inside) link.resolved = done.at;
        if (stack.empty()) return;
        Position& at = stack.back().at;
        if (verdict == Verdict::Inside)
            at = done.at;
        else
            at.missing = 1;  // left out, so its name is not there
    };
    auto begin = [&](Id link) {
        Node& node = nodes_[link];
        node.verdict = Verdict::Judging;
        stack.push_back(Frame{link, Position{node.parent, 0}, node.target});
        if (node.target.empty() || node.target.front() == '/') settle(Verdict::Outside);
    };

    for (Id first : links_) {
        if (nodes_[first].verdict != Verdict::Unjudged) continue;
        begin(first);
        while (!stack.empty()) {
            if (++steps > max_steps)
                return unexpected("links take more than " + std::to_string(max_steps) +
                                  " steps to resolve");
            Position& at = stack.back().at;
            std::string_view& rest = stack.back().rest;
            if (rest.empty()) {
                settle(Verdict::Inside);
                continue;
            }
            std::string_view part = next_part(rest);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (at.missing > 0)
                    --at.missing;
                else if (at.node == kTop)
                    settle(Verdict::Outside);
                else
                    at.node = nodes_[at.node].parent;
                continue;
            }
            if (at.missing > 0) {
                ++at.missing;
                continue;
            }
            const auto& children = nodes_[at.node].children;
            auto found = children.find(part);
            if (found == children.end()) {
                at.missing = 1;
                continue;
            }
            const Node& next = nodes_[found->second];
            if (next.kind != Kind::Link) {
                at.node = found->second;
                continue;
            }
            switch (next.verdict) {
                case Verdict::Inside:
                    at = next.resolved;
                    break;
                case Verdict::Outside:
                    at.missing = 1;
                    break;
                case Verdict::Judging:  // a loop: the link that closes it goes
                    settle(Verdict::Outside);
                    break;
                case Verdict::Unjudged:
                    begin(found->second);
                    break;
            }
        }
    }
    return {};
}

}  // namespace quorvik
