// Every command of the page's typed command map is one the native side knows.
import { spawnSync } from "node:child_process";
import { expect, it } from "vitest";
import { COMMAND_NAMES } from "../src/native/commands";

it("names only commands the native side knows", () => {
  const host = process.env.QUORVIK_HOST;
  if (!host) throw new Error("QUORVIK_HOST is not set: it must name the quorvik-host binary");
  const run = spawnSync(host, ["--is-command", ...COMMAND_NAMES, "no_such_command"], { encoding: "utf8" });
  expect(run.status, run.stderr).toBe(0);
  const known = JSON.parse(run.stdout) as Record<string, boolean>;
  const unknown = COMMAND_NAMES.filter((name) => known[name] !== true);
  expect(unknown).toEqual([]);
  // The question is a real one: a made-up name is not a command.
  expect(known.no_such_command).toBe(false);
  expect(COMMAND_NAMES).toHaveLength(45);
});
