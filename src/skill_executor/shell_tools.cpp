#include "skill_executor/shell_tools.hpp"

#include "platform/captured_run.hpp"
#include "platform/paths.hpp"
#include "skill_executor/tool_args.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <chrono>

namespace quorvik {

namespace {

std::chrono::steady_clock::duration timeout_of(std::uint64_t seconds) {
    // Far enough to mean "never", near enough not to overflow the clock.
    constexpr std::uint64_t kCeiling = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCeiling)));
}

// The kept bytes as text: a character cut by the cap is dropped whole rather
// than shown as U+FFFD, and the cut is said at the end.
std::string shell_stream_text(const CapturedStream& stream) {
    if (!stream.truncated()) return utf8_lossy(stream.bytes);
    std::string_view kept = stream.bytes;
    for (std::size_t back = 1; back <= 3 && back <= kept.size(); ++back) {
        unsigned char c = static_cast<unsigned char>(kept[kept.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length > back) kept.remove_suffix(back);
        break;
    }
    return utf8_lossy(kept) + "\n[output truncated at " + std::to_string(stream.bytes.size()) +
           " bytes]";
}

// The folder `cd` is given: "~" and "~/..." mean the home folder, and a
// relative path is made explicit ("./") so that `cd` neither reads "-" as the
// previous folder nor looks the name up through the user's CDPATH.
std::string project_folder(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) {
        if (auto home = home_dir()) return *home + path.substr(1);
    }
    if (path.empty() || path.front() == '/') return path;
    return "./" + path;
}

}  // namespace

boost::asio::awaitable<ToolResult> run_shell(json args) {
    const std::string* command = string_arg(args, "command");
    if (!command) co_return unexpected("Missing 'command' argument");
    std::string trimmed(trim_unicode(*command));
    std::uint64_t timeout = u64_arg(args, "timeout").value_or(30);
    log_line("[SkillExecutor] run_shell: " + trimmed);

    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", trimmed};
    auto run = co_await run_captured(std::move(request), timeout_of(timeout), kShellOutputCap);
    switch (run.status) {
        case CapturedRun::Status::SpawnFailed:
            co_return unexpected("Failed to spawn command: " + run.error);
        case CapturedRun::Status::TimedOut:
            co_return unexpected("Command timed out after " + std::to_string(timeout) + "s");
        case CapturedRun::Status::Failed:
            co_return unexpected("Command failed: " + run.error);
        case CapturedRun::Status::Finished:
            break;
    }
    json result = json::object();
    result["exitCode"] = run.exit_code;
    result["stderr"] = shell_stream_text(run.err);
    result["stdout"] = shell_stream_text(run.out);
    co_return result;
}

boost::asio::awaitable<ToolResult> run_claude_code(json args) {
    const std::string* prompt = string_arg(args, "prompt");
    if (!prompt) co_return unexpected("Missing 'prompt'");
    const std::string* given_path = string_arg(args, "project_path");
    std::string project_path = given_path ? *given_path : "~";
    std::uint64_t max_turns = u64_arg(args, "max_turns").value_or(25);
    std::uint64_t timeout = u64_arg(args, "timeout").value_or(300);
    log_line("[SkillExecutor] run_claude_code: project=" + project_path + ", max_turns=" +
             std::to_string(max_turns) + ", timeout=" + std::to_string(timeout) + "s");

    // The folder and the prompt travel as variables and are only referred to
    // in the line, so no quote, $, backtick or line break in them can become
    // shell syntax.
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    "cd -- \"$CLAUDE_PROJECT_PATH\" && claude -p \"$CLAUDE_PROMPT\" "
                    "--output-format text --max-turns " +
                        std::to_string(max_turns)};
    request.env_set = {{"CLAUDE_PROMPT", *prompt},
                       {"CLAUDE_PROJECT_PATH", project_folder(project_path)}};
    // Bounded as run_shell's streams are: a child that writes without end must not fill memory.
    auto run = co_await run_captured(std::move(request), timeout_of(timeout), kShellOutputCap);
    switch (run.status) {
        case CapturedRun::Status::SpawnFailed:
            co_return unexpected("Failed to spawn claude: " + run.error);
        case CapturedRun::Status::TimedOut:
            co_return unexpected("Claude Code timed out after " + std::to_string(timeout) + "s");
        case CapturedRun::Status::Failed:
            co_return unexpected("Claude Code failed: " + run.error);
        case CapturedRun::Status::Finished:
            break;
    }
    std::string output = utf8_lossy(run.out.bytes);
    // Past the cap the rest was counted, not kept: it counts a character a byte.
    std::uint64_t total = output.size() + (run.out.total - run.out.bytes.size());
    if (total > CLAUDE_OUTPUT_LIMIT) {
        output = std::string(utf8_prefix(output, CLAUDE_OUTPUT_LIMIT)) +
                 "...\n\n[Output truncated, total " + std::to_string(total) + " chars]";
    }
    json result = json::object();
    result["exitCode"] = run.exit_code;
    result["output"] = std::move(output);
    result["stderr"] = shell_stream_text(run.err);
    co_return result;
}

}  // namespace quorvik
