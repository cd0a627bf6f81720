// Every command of the page's typed command map is one the native side knows,
// and answers as the map says.
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, expectTypeOf, it } from "vitest";
import { COMMAND_NAMES, type CommandArgs, type CommandName, type CommandResult } from "../src/native/commands";

function hostBinary(): string {
  const host = process.env.QUORVIK_HOST;
  if (!host) throw new Error("QUORVIK_HOST is not set: it must name the quorvik-host binary");
  return host;
}

it("names only commands the native side knows", () => {
  const run = spawnSync(hostBinary(), ["--is-command", ...COMMAND_NAMES, "no_such_command"], { encoding: "utf8" });
  expect(run.status, run.stderr).toBe(0);
  const known = JSON.parse(run.stdout) as Record<string, boolean>;
  const unknown = COMMAND_NAMES.filter((name) => known[name] !== true);
  expect(unknown).toEqual([]);
  // The question is a real one: a made-up name is not a command.
  expect(known.no_such_command).toBe(false);
  expect(COMMAND_NAMES).toHaveLength(45);
});

type Answer = { ok: unknown } | { err: string };

// Each row's answer is typed by the map: a result type that differs from what
// the native side gives fails the type check, and a different answer the run.
interface Row {
  cmd: CommandName;
  args: object;
  answer: Answer;
}
const answers = <K extends CommandName>(cmd: K, args: CommandArgs<K>, ok: CommandResult<K>): Row => ({ cmd, args, answer: { ok } });
const fails = <K extends CommandName>(cmd: K, args: CommandArgs<K>, err: string): Row => ({ cmd, args, answer: { err } });

// The real host runs the prerequisite probes (node, npm, git, python): on a
// loaded machine they take longer than a unit test's default limit.
describe("answers of the native side", { timeout: 120_000 }, () => {
  let home: string;
  let skill: string;
  let host: ReturnType<typeof spawn>;
  let log = "";
  const waiting = new Map<number, (answer: Answer) => void>();
  let nextId = 0;

  beforeAll(() => {
    home = mkdtempSync(join(tmpdir(), "command-answers-"));
    skill = join(home, "source", "probe-import");
    mkdirSync(skill, { recursive: true });
    writeFileSync(join(skill, "SKILL.md"), "# probe-import\n");
    // Every dialog is cancelled.
    host = spawn(hostBinary(), ["--dialogs", JSON.stringify({ open: [null], save: [null] })], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local/share") },
      stdio: ["pipe", "pipe", "pipe"],
    });
    host.stderr!.setEncoding("utf8").on("data", (chunk: string) => (log += chunk));
    createInterface({ input: host.stdout!, crlfDelay: Infinity }).on("line", (line) => {
      const { id, ...answer } = JSON.parse(line) as { id?: number } & Answer;
      if (id === undefined) return;
      waiting.get(id)?.(answer);
      waiting.delete(id);
    });
  });

  afterAll(async () => {
    if (host && host.exitCode === null) {
      host.stdin!.end();
      await once(host, "exit");
    }
    rmSync(home, { recursive: true, force: true });
  }, 120_000);

  function ask(cmd: string, args: object): Promise<Answer> {
    const id = ++nextId;
    const answer = new Promise<Answer>((resolve) => waiting.set(id, resolve));
    host.stdin!.write(JSON.stringify({ id, cmd, args }) + "\n");
    return answer;
  }

  // In order: the skill saved is the one uninstalled, the agent launched the one stopped.
  const rows = (skillSource: string): Row[] => [
    answers("save_url_to_file", { url: "http://127.0.0.1:1/poster.png", defaultFilename: "p.png", filterName: "PNG Image", filterExtensions: ["png"] }, ""),
    answers("pick_and_upload_files", { serverUrl: "http://127.0.0.1:1" }, []),
    answers("save_skill_md_local", { content: "---\nname: probe-skill\n---\n", userId: "u1" }, null),
    answers("import_skill_local", { sourcePath: skillSource, userId: "u1" }, "probe-import"),
    answers("clawhub_uninstall", { slug: "probe-skill", userId: "u1" }, null),
    answers("check_local_openclaw_installed", { userId: "u1" }, false),
    answers("check_local_pelmo_installed", {}, false),
    answers("get_connection_status", {}, false),
    answers("disconnect_server", {}, null),
    answers("frontend_log", { msg: "answers" }, null),
    answers("list_agents", {}, []),
    answers("launch_agent", { name: "probe", command: "echo probe", args: [] }, expect.any(Number)),
    answers("get_agent_logs", { name: "probe" }, expect.any(Array)),
    answers("stop_agent", { name: "probe" }, null),
    // Nothing listens on port 1.
    answers("get_local_pelmo_status", { port: 1 }, { running: false, pid: null, port: 1 }),
    answers("get_local_openclaw_status", { port: 1 }, {
      running: false,
      pid: null,
      port: 1,
      version: expect.any(String),
      version_supported: expect.any(Boolean),
    }),
    answers("check_pelmo_prerequisites", {}, {
      python_installed: expect.any(Boolean),
      python_version: expect.any(String),
      python_path: expect.any(String),
      pip_installed: expect.any(Boolean),
      can_auto_install: false,
    }),
    answers("check_openclaw_prerequisites", {}, {
      node_installed: expect.any(Boolean),
      node_version: expect.any(String),
      npm_installed: expect.any(Boolean),
      git_installed: expect.any(Boolean),
      git_version: expect.any(String),
      openclaw_installed: expect.any(Boolean),
      openclaw_version: expect.any(String),
      openclaw_version_supported: expect.any(Boolean),
    }),
    fails("install_python_for_pelmo", {}, expect.any(String)),
  ];

  it("gives each command's answer the shape its result type says", async () => {
    // A cancelled save dialog is the empty path, not a second kind of nothing.
    expectTypeOf<CommandResult<"save_url_to_file">>().toEqualTypeOf<string>();
    for (const row of rows(skill)) {
      expect({ cmd: row.cmd, ...(await ask(row.cmd, row.args)) }, log.slice(-2000)).toEqual({ cmd: row.cmd, ...row.answer });
    }
  });
});
