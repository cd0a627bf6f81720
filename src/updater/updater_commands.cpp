/*
 * Registers the page's updater commands and runs them as coroutines over the shared Updater and
 * the page's resource table. check stores a found release under a new resource id and returns a
 * record describing it. download stores the verified Download under a second id. install looks
 * both ids up and closes the download's id once it succeeds. download_and_install goes from a
 * release id straight to installation, and the download never enters the table.
 */
#include "updater/updater_commands.hpp"

#include "updater/updater.hpp"

namespace quorvik::updater {

namespace {

using ipc::awaitable;

// What a check hands the page: the release, kept until the page closes it.
struct ReleaseHandle {
    // Moved in from the check's result, so the page's id owns its own copy of the release.
    Release release;
};

// Used whenever an id the page sends yields no object of the expected kind.
CommandOutcome invalid_rid(std::uint32_t rid) {
    return CommandOutcome::error("resource id " + std::to_string(rid) + " is invalid");
}

// An empty date or empty notes become null. rawJson passes through text to turn json into
// ordered_json.
ordered_json release_record(ipc::ResourceTable::Rid rid, const Updater& updater, const Release& r) {
    ordered_json record = ordered_json::object();
    record["rid"] = rid;
    record["available"] = true;
    record["currentVersion"] = updater.config().current_version;
    record["version"] = r.version_text;
    record["date"] = r.pub_date.empty() ? ordered_json(nullptr) : ordered_json(r.pub_date);
    record["body"] = r.notes.empty() ? ordered_json(nullptr) : ordered_json(r.notes);
    record["rawJson"] = ordered_json::parse(dump_json(r.raw));
    return record;
}

awaitable<CommandOutcome> check(Updater& updater, ipc::ResourceTable& resources) {
    auto found = co_await updater.check();
    if (!found) co_return CommandOutcome::error(found.error());
    // With no newer release, no resource is added and the page receives null.
    if (!*found) co_return CommandOutcome::null();
    auto handle = std::make_shared<ReleaseHandle>();
    handle->release = std::move(**found);
    auto rid = resources.add(handle);
    auto record = release_record(rid, updater, handle->release);
    co_return CommandOutcome::value(record);
}

awaitable<CommandOutcome> download(Updater& updater, ipc::ResourceTable& resources,
                                   std::shared_ptr<Channel> on_event, std::uint32_t rid) {
    auto handle = resources.get<ReleaseHandle>(rid);
    if (!handle) co_return invalid_rid(rid);
    auto downloaded = co_await updater.download(handle->release, std::move(on_event));
    if (!downloaded) co_return CommandOutcome::error(downloaded.error());
    // The table now holds the Download, so its temporary folder lasts until this id is closed.
    auto bytes_rid = resources.add(std::move(*downloaded));
    co_return CommandOutcome::value(json(bytes_rid));
}

awaitable<CommandOutcome> install(Updater& updater, ipc::ResourceTable& resources,
                                  std::uint32_t update_rid, std::uint32_t bytes_rid) {
    auto handle = resources.get<ReleaseHandle>(update_rid);
    if (!handle) co_return invalid_rid(update_rid);
    auto bytes = resources.get<Download>(bytes_rid);
    if (!bytes) co_return invalid_rid(bytes_rid);
    // handle and bytes are held across the await, which keeps alive the release and download that
    // install_blocking reads by reference.
    auto installed = co_await updater.install(handle->release, *bytes);
    if (!installed) co_return CommandOutcome::error(installed.error());
    // The artifact has served its purpose.
    resources.close(bytes_rid);
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> download_and_install(Updater& updater, ipc::ResourceTable& resources,
                                               std::shared_ptr<Channel> on_event,
                                               std::uint32_t rid) {
    auto handle = resources.get<ReleaseHandle>(rid);
    if (!handle) co_return invalid_rid(rid);
    // In place already and waiting for the restart: nothing to fetch again.
    if (updater.is_installed(handle->release)) co_return CommandOutcome::null();
    auto downloaded = co_await updater.download(handle->release, std::move(on_event));
    if (!downloaded) co_return CommandOutcome::error(downloaded.error());
    // downloaded lives only in this frame; when the coroutine returns, the Download is destroyed
    // and its folder removed, whatever the outcome.
    auto installed = co_await updater.install(handle->release, **downloaded);
    if (!installed) co_return CommandOutcome::error(installed.error());
    co_return CommandOutcome::null();
}

}  // namespace

// Each registration lists the handler's parameters in order: the service, the table, then the page
// arguments by name.
void add_commands(ipc::Router& router) {
    router.add_plugin("updater", "check", check, ipc::service<Updater>(), ipc::resources());
    router.add_plugin("updater", "download", download, ipc::service<Updater>(), ipc::resources(),
                      ipc::channel("onEvent"), ipc::u32("rid"));
    router.add_plugin("updater", "install", install, ipc::service<Updater>(), ipc::resources(),
                      ipc::u32("updateRid"), ipc::u32("bytesRid"));
    router.add_plugin("updater", "download_and_install", download_and_install,
                      ipc::service<Updater>(), ipc::resources(), ipc::channel("onEvent"),
                      ipc::u32("rid"));
}

}  // namespace quorvik::updater
