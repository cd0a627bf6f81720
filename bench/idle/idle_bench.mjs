// An idle day in short: the program stays connected to a platform server that
// pings it, nobody touches it, and the memory of the native process and of
// the web process is sampled. Neither may grow.
//
//   node bench/idle/idle_bench.mjs <quorvik-desktop> [--minutes 60] [--sample-s 60] [--ping-ms 30000]
//
// Run on a private X server and session bus (bench/idle/run_idle.sh does).

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FakePlatform } from "../../web/tests/e2e/fake_platform.mjs";

const args = process.argv.slice(2);
const program = args[0];
let minutes = 60;
let sampleSeconds = 60;
let pingMs = 30_000;
for (let i = 1; i < args.length; i++) {
  if (args[i] === "--minutes") minutes = Number(args[++i]);
  else if (args[i] === "--sample-s") sampleSeconds = Number(args[++i]);
  else if (args[i] === "--ping-ms") pingMs = Number(args[++i]);
}
if (!program || !(minutes > 0) || !(sampleSeconds > 0) || !(pingMs > 0)) {
  console.error("usage: idle_bench.mjs <quorvik-desktop> [--minutes N] [--sample-s N] [--ping-ms N]");
  process.exit(2);
}

function parents() {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // pid (comm) state ppid: comm may hold spaces, so read after the last ')'.
      const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(Number(name), Number(rest[1]));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function tree(root) {
  const ppid = parents();
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [pid, parent] of ppid) if (parent === out[i]) out.push(pid);
  return out;
}

function readKb(pid, file, key) {
  try {
    for (const line of readFileSync(`/proc/${pid}/${file}`, "utf8").split("\n"))
      if (line.startsWith(key)) return Number(line.slice(key.length).trim().split(/\s+/)[0]);
  } catch {
    // gone
  }
  return 0;
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

/**
 * PSS in MB of the native process, the web process and the rest of the tree,
 * and the private dirty memory of the first two (heaps, stacks, JIT code,
 * written pages): PSS and private clean pages move whenever another WebKit
 * process on the machine maps the same libraries, dirty pages only when the
 * process itself grows.
 */
function measure(root) {
  const m = { native: 0, web: 0, network: 0, other: 0, nativePrivate: 0, webPrivate: 0 };
  for (const pid of tree(root)) {
    const pss = readKb(pid, "smaps_rollup", "Pss:") / 1024;
    const own = readKb(pid, "smaps_rollup", "Private_Dirty:") / 1024;
    const name = comm(pid);
    if (pid === root) {
      m.native += pss;
      m.nativePrivate += own;
    } else if (name.startsWith("WebKitWebProces")) {
      m.web += pss;
      m.webPrivate += own;
    } else if (name.startsWith("WebKitNetworkPr")) m.network += pss;
    else m.other += pss;
  }
  return m;
}

const home = mkdtempSync(join(tmpdir(), "quorvik-idle-"));
const fake = await new FakePlatform().start();
let pongs = 0;
let connects = 0;
const original = fake.desktop.bind(fake);
fake.desktop = (ws) => {
  original(ws);
  ws.on("message", (data) => {
    const type = (() => {
      try {
        return JSON.parse(data.toString("utf8")).type;
      } catch {
        return undefined;
      }
    })();
    if (type === "pong") pongs += 1;
    if (type === "connect") connects += 1;
  });
};
// The platform's keep-alive: its own "ping" message, which the desktop answers.
const pinger = setInterval(() => fake.push("ping", {}), pingMs);

const env = { ...process.env, HOME: home, QUORVIK_PLATFORM_URL: fake.wsUrl, NO_AT_BRIDGE: "1" };
for (const key of ["XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"]) delete env[key];
const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "ignore"], detached: true });
let output = "";
child.stdout.on("data", (chunk) => {
  output += chunk.toString("utf8");
  if (output.length > 1 << 20) output = output.slice(-(1 << 19));
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const deadline = Date.now() + 60_000;
while (fake.sockets.size === 0 && Date.now() < deadline) await sleep(100);
if (fake.sockets.size === 0) {
  console.error("the program did not connect to the fake platform within 60 s");
  process.kill(-child.pid, "SIGKILL");
  process.exit(1);
}
// Let start-up settle (chunks loaded, caches warm) before the first sample.
await sleep(Math.min(30_000, sampleSeconds * 1000));

console.log(`idle ${minutes} min, a ping every ${pingMs / 1000} s, PSS and private dirty memory (-p) every ${sampleSeconds} s (MB)`);
console.log(
  ["minute", "native", "web", "network", "native-p", "web-p", "pongs", "connects"].map((h) => h.padStart(9)).join(""),
);
const samples = [];
const started = Date.now();
for (;;) {
  const elapsed = (Date.now() - started) / 60_000;
  const m = measure(child.pid);
  samples.push(m);
  console.log(
    [
      elapsed.toFixed(1),
      m.native.toFixed(1),
      m.web.toFixed(1),
      m.network.toFixed(1),
      m.nativePrivate.toFixed(1),
      m.webPrivate.toFixed(1),
      pongs,
      connects,
    ]
      .map((v) => String(v).padStart(9))
      .join(""),
  );
  if (elapsed >= minutes) break;
  await sleep(Math.min(sampleSeconds * 1000, started + minutes * 60_000 - Date.now() + 50));
}

// Growth: the mean of the last quarter of the samples against the first quarter's.
const quarter = Math.max(1, Math.floor(samples.length / 4));
const mean = (list, key) => list.reduce((s, m) => s + m[key], 0) / list.length;
const growth = (key) => mean(samples.slice(-quarter), key) - mean(samples.slice(0, quarter), key);
console.log(
  `growth, last quarter against first: native ${growth("native").toFixed(1)} MB, ` +
    `web ${growth("web").toFixed(1)} MB, network ${growth("network").toFixed(1)} MB; private dirty: ` +
    `native ${growth("nativePrivate").toFixed(1)} MB, web ${growth("webPrivate").toFixed(1)} MB; ` +
    `${pongs} pongs to ${Math.floor((minutes * 60_000) / pingMs)}+ pings, ${connects} connect(s)`,
);

clearInterval(pinger);
for (const pid of tree(child.pid).reverse()) {
  try {
    process.kill(pid, "SIGKILL");
  } catch {
    // gone
  }
}
process.kill(-child.pid, "SIGKILL");
await fake.close();
rmSync(home, { recursive: true, force: true });
process.exit(0);
