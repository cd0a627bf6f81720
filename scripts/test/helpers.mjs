// Runs the bridge as the desktop does and talks to it over real HTTP.
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const scriptsDir = resolve(here, '..')

export const BRIDGE = process.env.MCP_BRIDGE || join(scriptsDir, 'mcp-bridge.mjs')
export const EVERYTHING = join(scriptsDir, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js')
export const fixture = (name) => join(here, 'fixtures', name)

export const everythingEntry = (name = 'everything') => ({
  args: [EVERYTHING, 'stdio'],
  command: 'node',
  env: null,
  name,
})

export const fixtureEntry = (name, file, args = [], env = null) => ({
  args: [fixture(file), ...args],
  command: 'node',
  env,
  name,
})

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function waitFor(what, check, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// Pids of the live (non-zombie) children of a process, with their command lines.
export function childrenOf(ppid) {
  const out = []
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      if (Number(fields[1]) !== ppid || fields[0] === 'Z') continue
      const cmdline = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').join(' ')
      out.push({ pid: Number(d), cmdline })
    } catch {}
  }
  return out
}

// The descriptors this process hands on to every child it starts, as it was
// given them (not close-on-exec): the bridge's MCP servers get them too.
export function passedOnDescriptors() {
  const fds = []
  for (const name of readdirSync('/proc/self/fd')) {
    try {
      const flags = /flags:\s*([0-7]+)/.exec(readFileSync(`/proc/self/fdinfo/${name}`, 'utf8'))[1]
      if ((parseInt(flags, 8) & 0o2000000) === 0) fds.push(Number(name))
    } catch {}
  }
  return fds
}

export function isAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z'
  } catch {
    return false
  }
}

export function request(port, method, path, { body, headers = {}, raw } = {}) {
  return new Promise((resolve, reject) => {
    const payload = raw ?? (body === undefined ? undefined : JSON.stringify(body))
    const h = { ...headers }
    if (payload !== undefined && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) {
      h['Content-Type'] = 'application/json'
    }
    // Node's client sends a DELETE body unframed unless its length is given.
    if (payload !== undefined) h['Content-Length'] = Buffer.byteLength(payload)
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: h }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8')
        let json
        try {
          json = JSON.parse(text)
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json })
      })
      res.on('error', reject)
    })
    req.on('error', reject)
    if (payload !== undefined) req.write(payload)
    req.end()
  })
}

export const SECRET_FD_VARIABLE = 'QUORVIK_MCP_BRIDGE_SECRET_FD'

// Starts a bridge on a config (an array of entries, or raw file text, or
// undefined for a file that does not exist) and waits for its port line. It
// gets a fresh secret as the desktop gives one, on a pipe at descriptor 3
// (null: none, and no descriptor), and the bridge's requests carry it unless
// they name an Authorization of their own.
export async function startBridge(config, { waitForPort = true, stdio, secret = randomBytes(32).toString('hex'), env: extraEnv = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'mcp-bridge-test-'))
  const configPath = join(dir, 'mcp-config.json')
  const writeConfig = (c) => {
    if (c === undefined) return
    writeFileSync(configPath, typeof c === 'string' ? c : JSON.stringify(c, null, 2))
  }
  writeConfig(config)
  const env = { ...process.env }
  delete env[SECRET_FD_VARIABLE]
  const streams = [...(stdio ?? ['ignore', 'pipe', 'pipe'])]
  if (secret !== null) {
    env[SECRET_FD_VARIABLE] = '3'
    streams[3] = 'pipe'
  }
  Object.assign(env, extraEnv)
  // Own process group, as the desktop does, so cleanup can end the whole tree.
  const proc = spawn(process.execPath, [BRIDGE, configPath], {
    cwd: dir,
    env,
    detached: true,
    stdio: streams,
  })
  if (secret !== null) proc.stdio[3].end(secret)
  const bridge = {
    proc,
    dir,
    configPath,
    writeConfig,
    stdout: '',
    stderr: '',
    secret,
    port: 0,
    exited: new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal }))),
    request: (method, path, opts = {}) => {
      const headers = { ...opts.headers }
      if (secret !== null && !Object.keys(headers).some((k) => k.toLowerCase() === 'authorization')) {
        headers.Authorization = `Bearer ${secret}`
      }
      return request(bridge.port, method, path, { ...opts, headers })
    },
    get: (path, opts) => bridge.request('GET', path, opts),
    post: (path, body, opts) => bridge.request('POST', path, { body, ...opts }),
    call: (server, tool, args) => bridge.post('/call', { server, tool, arguments: args }),
    reload: () => bridge.post('/reload', {}),
    children: () => childrenOf(proc.pid),
    stderrLines: () => bridge.stderr.split('\n').filter(Boolean),
    async stop() {
      try {
        process.kill(-proc.pid, 'SIGKILL')
      } catch {}
      await bridge.exited
      rmSync(dir, { recursive: true, force: true })
    },
  }
  proc.stdout?.setEncoding('utf8')
  proc.stdout?.on('data', (d) => (bridge.stdout += d))
  proc.stderr?.setEncoding('utf8')
  proc.stderr?.on('data', (d) => (bridge.stderr += d))
  if (waitForPort) {
    const line = await waitFor(
      'the port line',
      () => {
        if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`bridge ended early: ${bridge.stderr}`)
        return /MCP_BRIDGE_PORT=(\d+)\n/.exec(bridge.stdout)
      },
      40_000,
    )
    bridge.port = Number(line[1])
  }
  return bridge
}

/**
 * Waits until each of `names` lists its tools. On a loaded machine a server
 * can miss the bridge's start deadline (10 s); a reload starts it again.
 * Tests of what the bridge serves need them up; the deadline itself is
 * tested on its own.
 */
export async function untilListed(bridge, names, reloads = 3) {
  for (let attempt = 0; ; attempt++) {
    const { tools } = (await bridge.get('/tools')).json
    const missing = names.filter((name) => !tools.some((t) => t.server === name))
    if (missing.length === 0) return
    if (attempt === reloads) throw new Error(`not started after ${reloads} reloads: ${missing.join(', ')}\n${bridge.stderr}`)
    await bridge.reload()
  }
}
