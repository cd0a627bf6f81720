// The local OpenClaw gateway's start through quorvik-host against the real
// peer (tests/peers/openclaw): from start_local_openclaw to its "started"
// answer, against the gateway's own time to its first healthy "/health",
// polled every 10 ms from the same moment; and the time of
// get_local_openclaw_status, which runs a version probe on every call.
//
//   node openclaw_bench.mjs QUORVIK_HOST PEER_DIR [--runs N] [--status-calls N]
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const { startFakeLlm } = await import(path.join(here, '../../tests/peers/fake_llm/fake-llm.mjs'))

const [hostPath, peerDir, ...rest] = process.argv.slice(2)
if (!hostPath || !peerDir) {
  console.error('usage: openclaw_bench.mjs QUORVIK_HOST PEER_DIR [--runs N] [--status-calls N]')
  process.exit(2)
}
const option = (name, fallback) => {
  const at = rest.indexOf(name)
  return at >= 0 ? Number(rest[at + 1]) : fallback
}
const runs = option('--runs', 5)
const statusCalls = option('--status-calls', 20)

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'openclaw-bench-'))
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  PATH: `${peerDir}/bin:${peerDir}/global/bin:/usr/local/bin:/usr/bin:/bin`,
  NO_COLOR: '1',
}

// quorvik-host's stdio protocol: one JSON object per line each way.
const host = spawn(hostPath, [], { env, stdio: ['pipe', 'pipe', 'inherit'] })
const waiting = new Map()
let nextId = 1
readline.createInterface({ input: host.stdout }).on('line', (line) => {
  const msg = JSON.parse(line)
  if (msg.id !== undefined && waiting.has(msg.id)) {
    waiting.get(msg.id)(msg)
    waiting.delete(msg.id)
  }
})
function call(cmd, args = {}) {
  const id = nextId++
  return new Promise((resolve, reject) => {
    waiting.set(id, (msg) => ('ok' in msg ? resolve(msg.ok) : reject(new Error(msg.err))))
    host.stdin.write(JSON.stringify({ id, cmd, args }) + '\n')
  })
}

async function freePort() {
  const s = net.createServer()
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve))
  const { port } = s.address()
  await new Promise((resolve) => s.close(resolve))
  return port
}

async function healthy(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(200) })
    await res.arrayBuffer()
    return res.ok
  } catch {
    return false
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const ms = (x) => `${Math.round(x)} ms`

const llm = await startFakeLlm({})
const port = await freePort()
try {
  await call('install_openclaw', {
    provider: 'fake',
    apiKey: 'sk-fake-key',
    model: 'fake-model',
    baseUrl: llm.url,
    port,
    onProgress: '__CHANNEL__:1',
  })
  const rows = []
  const statusTimes = []
  for (let run = 1; run <= runs; run++) {
    const t0 = performance.now()
    let healthyAt = null
    const answer = call('start_local_openclaw', { port }).then((a) => ({ a, at: performance.now() }))
    let done = null
    answer.then((d) => (done = d), (e) => (done = { a: `error: ${e.message}`, at: performance.now() }))
    while (healthyAt === null && performance.now() - t0 < 120_000) {
      if (await healthy(port)) healthyAt = performance.now()
      else await new Promise((r) => setTimeout(r, 10))
    }
    while (!done) await new Promise((r) => setTimeout(r, 10))
    rows.push({ run, answer: done.a, health: healthyAt - t0, started: done.at - t0 })
    for (let i = 0; i < statusCalls; i++) {
      const s = performance.now()
      await call('get_local_openclaw_status', { port })
      statusTimes.push(performance.now() - s)
    }
    await call('stop_local_openclaw')
    while (await healthy(port)) await new Promise((r) => setTimeout(r, 50))
  }

  console.log('| run | answer | gateway healthy after | "started" after | difference |')
  console.log('|---|---|---|---|---|')
  for (const r of rows)
    console.log(`| ${r.run} | ${r.answer} | ${ms(r.health)} | ${ms(r.started)} | ${ms(r.started - r.health)} |`)
  const diffs = rows.map((r) => r.started - r.health)
  console.log(`\ndifference: median ${ms(median(diffs))}, max ${ms(Math.max(...diffs))} (goal: at most 1000 ms)`)
  console.log(
    `get_local_openclaw_status (${statusTimes.length} calls, gateway running): median ${ms(median(statusTimes))}, ` +
      `min ${ms(Math.min(...statusTimes))}, max ${ms(Math.max(...statusTimes))}`,
  )
  const idle = []
  for (let i = 0; i < statusCalls; i++) {
    const s = performance.now()
    await call('get_local_openclaw_status', { port })
    idle.push(performance.now() - s)
  }
  console.log(`get_local_openclaw_status (nothing running): median ${ms(median(idle))}`)
} finally {
  await call('stop_local_openclaw').catch(() => {})
  host.stdin.end()
  await llm.close()
  fs.rmSync(home, { recursive: true, force: true })
}
