// Every native command the page can call: its arguments and its result. The
// page calls commands only through `call`, so a misspelt name or argument is a
// type error; a test asks the native side that it knows every name here.

import { invoke, type Channel } from "./bridge";
import type { InstallProgress, UiEvent } from "./events";

export interface ChatHistoryItem {
  role: string;
  content: string;
}

export interface ConnectResult {
  session_id: string;
  device_id: string;
  skills: string[];
}

export interface AgentInfo {
  name: string;
  status: "running" | "stopped";
  pid: number;
}

export interface OpenClawInstallResult {
  success: boolean;
  token: string;
  config_dir: string;
  error: string;
}

export interface OpenClawStatus {
  running: boolean;
  pid: number | null;
  port: number;
  version: string;
  /** The installed OpenClaw is the release the page's gateway client speaks. */
  version_supported: boolean;
}

export interface OpenClawPrerequisites {
  node_installed: boolean;
  node_version: string;
  npm_installed: boolean;
  git_installed: boolean;
  git_version: string;
  openclaw_installed: boolean;
  openclaw_version: string;
  /** The installed OpenClaw is the release the page's gateway client speaks. */
  openclaw_version_supported: boolean;
}

export interface PelmoPrerequisites {
  python_installed: boolean;
  python_version: string;
  python_path: string;
  pip_installed: boolean;
  can_auto_install: boolean;
}

export interface PelmoInstallResult {
  success: boolean;
  config_dir: string;
  error: string;
}

export interface PelmoStatus {
  running: boolean;
  pid: number | null;
  port: number;
}

/** The platform upload API's answer for one file. */
export interface UploadedFile {
  id: string;
  url: string;
  name: string;
  size: number;
  mimeType: string;
}

/** "already_running", "started" or "started_no_health". */
export type AgentStartResult = "already_running" | "started" | "started_no_health";

type NoArgs = Record<string, never>;

/** name -> [arguments, result]. Optional arguments may be left out (sent as absent). */
export interface NativeCommands {
  // application frame
  open_url: [{ url: string }, null];
  frontend_log: [{ msg: string }, null];
  // server connection and chat
  connect_server: [
    {
      url: string;
      mode: string;
      authToken?: string | null;
      apiKey?: string | null;
      model?: string | null;
      pelmoUrl?: string | null;
      pelmoToken?: string | null;
      agentUrl?: string | null;
      agentToken?: string | null;
      agentProtocol?: string | null;
      onEvent: Channel<UiEvent>;
    },
    ConnectResult,
  ];
  disconnect_server: [NoArgs, null];
  get_connection_status: [NoArgs, boolean];
  send_message: [
    {
      conversationId: string;
      content: string;
      history: ChatHistoryItem[];
      model?: string | null;
      compareMode?: boolean | null;
      attachments?: unknown[] | null;
    },
    null,
  ];
  stop_generation: [NoArgs, null];
  send_vault_password: [
    { password: string; confirmPassword?: string | null; isSetup: boolean },
    null,
  ];
  // remote skills
  request_skill_list: [NoArgs, null];
  request_skill_library: [NoArgs, null];
  request_skill_config: [{ skillName: string }, null];
  set_skill_config: [{ skillName: string; config: unknown }, null];
  toggle_skill: [{ name: string; enabled: boolean }, null];
  install_skill: [{ name: string; agentType?: string | null }, null];
  uninstall_skill: [{ name: string; agentType?: string | null }, null];
  // local skill folders
  import_skill_local: [{ sourcePath: string; userId: string }, string];
  save_skill_md_local: [{ content: string; userId: string }, null];
  clawhub_uninstall: [{ slug: string; userId: string }, null];
  // files and HTTP
  http_fetch: [{ url: string; method: string; body?: string | null; authToken?: string | null }, string];
  fetch_image_bytes: [{ url: string }, [string, string]];
  download_file: [{ url: string; fileName: string }, string];
  /** The chosen path; "" when the user cancelled the dialog. */
  save_url_to_file: [{ url: string; defaultFilename: string; filterName: string; filterExtensions: string[] }, string];
  pick_and_upload_files: [{ serverUrl: string; authToken?: string | null }, UploadedFile[]];
  upload_local_file: [{ path: string; serverUrl: string; authToken?: string | null }, UploadedFile];
  // agent processes and the MCP bridge
  launch_agent: [{ name: string; command: string; args: string[] }, number];
  list_agents: [NoArgs, AgentInfo[]];
  stop_agent: [{ name: string }, null];
  get_agent_logs: [{ name: string; lines?: number | null }, string[]];
  start_mcp_bridge: [NoArgs, unknown[]];
  stop_mcp_bridge: [NoArgs, null];
  // OpenClaw
  check_openclaw_prerequisites: [NoArgs, OpenClawPrerequisites];
  install_openclaw: [
    {
      provider: string;
      apiKey: string;
      model: string;
      port?: number | null;
      registry?: string | null;
      baseUrl?: string | null;
      userId?: string | null;
      onProgress: Channel<InstallProgress>;
    },
    OpenClawInstallResult,
  ];
  upgrade_openclaw: [{ registry?: string | null }, string];
  update_local_openclaw_config: [
    { provider: string; apiKey: string; model: string; baseUrl?: string | null; userId?: string | null },
    null,
  ];
  check_local_openclaw_installed: [{ userId: string }, boolean];
  start_local_openclaw: [{ port?: number | null; userId?: string | null }, AgentStartResult];
  stop_local_openclaw: [NoArgs, null];
  get_local_openclaw_status: [{ port?: number | null }, OpenClawStatus];
  // the local Python agent
  check_pelmo_prerequisites: [NoArgs, PelmoPrerequisites];
  install_python_for_pelmo: [NoArgs, never];
  install_pelmo: [
    { provider: string; apiKey: string; model: string; port?: number | null; baseUrl?: string | null },
    PelmoInstallResult,
  ];
  check_local_pelmo_installed: [NoArgs, boolean];
  start_local_pelmo: [{ port?: number | null }, AgentStartResult];
  stop_local_pelmo: [{ port?: number | null }, null];
  get_local_pelmo_status: [{ port?: number | null }, PelmoStatus];
}

export type CommandName = keyof NativeCommands;
export type CommandArgs<K extends CommandName> = NativeCommands[K][0];
export type CommandResult<K extends CommandName> = NativeCommands[K][1];

/** Every command name, for the check against the native side. */
export const COMMAND_NAMES = [
  "open_url",
  "frontend_log",
  "connect_server",
  "disconnect_server",
  "get_connection_status",
  "send_message",
  "stop_generation",
  "send_vault_password",
  "request_skill_list",
  "request_skill_library",
  "request_skill_config",
  "set_skill_config",
  "toggle_skill",
  "install_skill",
  "uninstall_skill",
  "import_skill_local",
  "save_skill_md_local",
  "clawhub_uninstall",
  "http_fetch",
  "fetch_image_bytes",
  "download_file",
  "save_url_to_file",
  "pick_and_upload_files",
  "upload_local_file",
  "launch_agent",
  "list_agents",
  "stop_agent",
  "get_agent_logs",
  "start_mcp_bridge",
  "stop_mcp_bridge",
  "check_openclaw_prerequisites",
  "install_openclaw",
  "upgrade_openclaw",
  "update_local_openclaw_config",
  "check_local_openclaw_installed",
  "start_local_openclaw",
  "stop_local_openclaw",
  "get_local_openclaw_status",
  "check_pelmo_prerequisites",
  "install_python_for_pelmo",
  "install_pelmo",
  "check_local_pelmo_installed",
  "start_local_pelmo",
  "stop_local_pelmo",
  "get_local_pelmo_status",
] as const satisfies readonly CommandName[];

// Fails to compile when a name of the map is missing from the list.
type Missing = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const everyNameListed: [Missing] extends [never] ? true : Missing = true;
void everyNameListed;

/** Calls a native command; rejects with the native side's error text. */
export function call<K extends CommandName>(
  name: K,
  ...args: CommandArgs<K> extends NoArgs ? [] : [CommandArgs<K>]
): Promise<CommandResult<K>> {
  return invoke<CommandResult<K>>(name, args[0] as Record<string, unknown> | undefined);
}
