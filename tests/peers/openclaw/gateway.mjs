// The OpenClaw test peer from Node: where the installed peer lives, the two
// configuration files written by hand, a gateway started on them, and a small
// protocol-3 WebSocket client (token or signed device proof). See README.md.
import { execFile, spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'

// The installed peer (tests/peers/openclaw/install.sh DEST): DEST comes from
// OPENCLAW_PEER_DIR unless given.
export function peerTools(dir = process.env.OPENCLAW_PEER_DIR) {
  if (!dir) throw new Error('OPENCLAW_PEER_DIR is not set (the OpenClaw test peer folder)')
  const bin = path.join(dir, 'bin')
  const globalBin = path.join(dir, 'global', 'bin')
  return {
    dir,
    node: path.join(bin, 'node'),
    npm: path.join(bin, 'npm'),
    openclaw: path.join(globalBin, 'openclaw'),
    npmCache: path.join(dir, 'npm-cache'),
    // Put first on PATH: openclaw runs with "#!/usr/bin/env node" and needs node 24.
    pathPrefix: `${bin}:${globalBin}`,
  }
}

// JSON with object keys in byte order, two-space indentation, no final newline:
// the form the program writes its configuration files in.
export function sortedJson(value) {
  const sort = (v) => {
    if (Array.isArray(v)) return v.map(sort)
    if (v === null || typeof v !== 'object') return v
    const out = {}
    for (const k of Object.keys(v).sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : a === b ? 0 : 1)))
      out[k] = sort(v[k])
    return out
  }
  return JSON.stringify(sort(value), null, 2)
}

export const TEST_ORIGINS = ['http://quorvik.localhost', 'https://quorvik.localhost', 'quorvik://localhost']

// Writes openclaw.json and state/agents/main/agent/auth-profiles.json into
// `configDir` as the program's installation does, with a provider that points
// at `llmBaseUrl` (the fake LLM's ".../v1").
export function writeGatewayConfig(configDir, options) {
  const {
    port,
    llmBaseUrl,
    token = crypto.randomBytes(24).toString('hex'),
    authMode = 'token',
    provider = 'fake',
    model = 'fake-model',
    apiKey = 'sk-fake-key',
    allowedOrigins = TEST_ORIGINS,
  } = options
  const stateDir = path.join(configDir, 'state')
  const agentDir = path.join(stateDir, 'agents', 'main', 'agent')
  const workspace = path.join(configDir, 'workspace')
  for (const d of [agentDir, workspace]) fs.mkdirSync(d, { recursive: true, mode: 0o700 })
  const profileId = `${provider}:default`
  const config = {
    agents: {
      defaults: {
        maxConcurrent: 2,
        model: { primary: `${provider}/${model}` },
        subagents: { maxConcurrent: 4 },
        workspace,
      },
    },
    auth: { profiles: { [profileId]: { mode: 'api_key', provider } } },
    commands: { native: 'auto', nativeSkills: 'auto' },
    gateway: {
      auth: authMode === 'token' ? { mode: 'token', token } : { mode: authMode },
      bind: 'loopback',
      controlUi: { allowedOrigins },
      mode: 'local',
      port,
    },
    meta: { lastTouchedVersion: 'quorvik-local-install' },
    models: {
      mode: 'merge',
      providers: {
        [provider]: {
          api: 'openai-completions',
          baseUrl: llmBaseUrl,
          models: [
            {
              contextWindow: 128000,
              cost: { cacheRead: 0, cacheWrite: 0, input: 0, output: 0 },
              id: model,
              input: ['text'],
              maxTokens: 8192,
              name: model,
              reasoning: false,
            },
          ],
        },
      },
    },
    skills: { install: { nodeManager: 'npm' } },
  }
  const auth = {
    lastGood: { [provider]: profileId },
    profiles: { [profileId]: { key: apiKey, provider, type: 'api_key' } },
    version: 1,
  }
  const configPath = path.join(configDir, 'openclaw.json')
  fs.writeFileSync(configPath, sortedJson(config), { mode: 0o600 })
  fs.writeFileSync(path.join(agentDir, 'auth-profiles.json'), sortedJson(auth), { mode: 0o600 })
  return { configPath, stateDir, token }
}

function canListen(port, host) {
  return new Promise((resolve) => {
    const s = net.createServer()
    s.once('error', () => resolve(false))
    s.listen(port, host, () => s.close(() => resolve(true)))
  })
}

// A port P where P and P + 2 (the gateway's browser control) are free on both
// loopback addresses.
export async function freeGatewayPort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const probe = net.createServer()
    await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve))
    const port = probe.address().port
    await new Promise((resolve) => probe.close(resolve))
    if (port + 2 > 65535) continue
    const free = await Promise.all([
      canListen(port, '127.0.0.1'),
      canListen(port, '::1'),
      canListen(port + 2, '127.0.0.1'),
    ])
    if (free.every(Boolean)) return port
  }
  throw new Error('no free port pair found')
}

export async function httpStatus(url, timeoutMs = 2000) {
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(timeoutMs) })
    await res.arrayBuffer()
    return res.status
  } catch {
    return 0
  }
}

// The environment "openclaw" runs in for the files in `configDir`: node 24
// first on PATH, the two variables that name the files, and HOME set to `home`.
// (The gateway still writes its log file to /tmp/openclaw, whatever TMPDIR says.)
export function gatewayEnv({ configDir, home, env = {}, tools = peerTools() }) {
  return {
    ...process.env,
    HOME: home,
    PATH: `${tools.pathPrefix}:${process.env.PATH}`,
    OPENCLAW_CONFIG_PATH: path.join(configDir, 'openclaw.json'),
    OPENCLAW_STATE_DIR: path.join(configDir, 'state'),
    NO_COLOR: '1',
    ...env,
  }
}

// Gateways still running when this process exits (a test that threw, a runner
// told to stop) are killed with it: each runs in a process group of its own.
const running = new Set()
let cleanupInstalled = false
function killLeftGateways() {
  for (const pid of running) {
    try {
      process.kill(-pid, 'SIGKILL')
    } catch {}
  }
}
function installCleanup() {
  if (cleanupInstalled) return
  cleanupInstalled = true
  process.on('exit', killLeftGateways)
  for (const signal of ['SIGTERM', 'SIGINT'])
    process.once(signal, () => {
      killLeftGateways()
      process.kill(process.pid, signal)
    })
}

// Starts "openclaw gateway" on the files in `configDir` (it listens on the port
// written there) in a process group of its own and waits until GET /health
// answers 200.
export async function startGateway({ configDir, port, home, env = {}, healthTimeoutMs = 120_000, tools = peerTools() }) {
  fs.mkdirSync(home, { recursive: true })
  const childEnv = gatewayEnv({ configDir, home, env, tools })
  const started = Date.now()
  const child = spawn(tools.openclaw, ['gateway'], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  })
  let output = ''
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })))
  let gone = null
  installCleanup()
  running.add(child.pid)
  exited.then((how) => {
    gone = how
    running.delete(child.pid)
  })

  const gateway = {
    pid: child.pid,
    port,
    child,
    exited,
    output: () => output,
    healthyAfterMs: null,
    // Runs the openclaw command line against this gateway's files, e.g.
    // cli('devices', 'approve', requestId); resolves with its output.
    cli(...args) {
      return new Promise((resolve, reject) =>
        execFile(tools.openclaw, args, { env: childEnv, encoding: 'utf8', timeout: 120_000 }, (error, stdout, stderr) =>
          error ? reject(Object.assign(error, { stdout, stderr })) : resolve({ stdout, stderr }),
        ),
      )
    },
    // Approves a device's pairing request. Right after the gateway starts, the
    // command line's own operator scopes may not be granted yet ("missing
    // scope"), and on a loaded machine its own 10 s wait for the gateway may
    // run out ("gateway timeout"); it is asked again, within `timeoutMs`.
    async approve(requestId, timeoutMs = 60_000) {
      const until = Date.now() + timeoutMs
      for (;;) {
        try {
          return await gateway.cli('devices', 'approve', requestId)
        } catch (error) {
          const why = String(error.stderr ?? error.message)
          if (!/missing scope|gateway timeout/.test(why) || Date.now() > until) throw error
          await new Promise((resolve) => setTimeout(resolve, 1000))
        }
      }
    },
    async stop() {
      if (gone) return exited
      try {
        process.kill(-child.pid, 'SIGTERM')
      } catch {}
      const timer = setTimeout(() => {
        try {
          process.kill(-child.pid, 'SIGKILL')
        } catch {}
      }, 10_000)
      const result = await exited
      clearTimeout(timer)
      return result
    },
  }
  while (Date.now() - started < healthTimeoutMs) {
    if (gone) throw new Error(`the gateway ended (${JSON.stringify(gone)}) before it was healthy:\n${output}`)
    if ((await httpStatus(`http://127.0.0.1:${port}/health`, 1000)) === 200) {
      gateway.healthyAfterMs = Date.now() - started
      return gateway
    }
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  await gateway.stop()
  throw new Error(`no healthy /health within ${healthTimeoutMs} ms:\n${output}`)
}

// A device key pair and the proof that the gateway checks: an Ed25519
// signature over "v2|device|client|mode|role|scopes|signedAt|token|nonce".
export function makeDevice() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519')
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')
  return {
    id: crypto.createHash('sha256').update(raw).digest('hex'),
    publicKey: raw.toString('base64url'),
    privateKey,
  }
}

export function deviceProof(device, { nonce, clientId, clientMode, role, scopes, token = '', signedAt = Date.now(), version }) {
  const v = version ?? (nonce ? 'v2' : 'v1')
  const fields = [v, device.id, clientId, clientMode, role, scopes.join(','), String(signedAt), token]
  if (v === 'v2') fields.push(nonce)
  const signature = crypto.sign(null, Buffer.from(fields.join('|'), 'utf8'), device.privateKey).toString('base64url')
  return { id: device.id, publicKey: device.publicKey, signature, signedAt, ...(nonce ? { nonce } : {}) }
}

export class GatewayError extends Error {
  constructor(error) {
    super(error?.message ?? 'gateway error')
    this.code = error?.code
    this.details = error
  }
}

// One WebSocket to a gateway speaking protocol 3. It uses the global
// WebSocket (node 22 and later, e.g. the peer's node); on an older node pass
// the "ws" package's class as `WebSocketImpl`.
export class GatewayClient {
  static open(url, { origin, WebSocketImpl = globalThis.WebSocket } = {}) {
    const ws = new WebSocketImpl(url, origin ? { headers: { origin } } : undefined)
    const client = new GatewayClient(ws)
    return new Promise((resolve, reject) => {
      ws.onopen = () => resolve(client)
      ws.onerror = () => reject(new Error(`cannot open ${url}`))
    })
  }

  // open + connect, again while the gateway answers UNAVAILABLE ("gateway
  // starting; retry shortly"): it does so for a few seconds after /health is 200.
  static async connectWhenReady(url, { origin, WebSocketImpl, readyTimeoutMs = 60_000, ...connectOptions } = {}) {
    const deadline = Date.now() + readyTimeoutMs
    for (;;) {
      const client = await GatewayClient.open(url, { origin, WebSocketImpl })
      try {
        client.hello = await client.connect(connectOptions)
        return client
      } catch (e) {
        client.close()
        if (e.code !== 'UNAVAILABLE' || Date.now() > deadline) throw e
      }
      await new Promise((resolve) => setTimeout(resolve, 250))
    }
  }

  constructor(ws) {
    this.ws = ws
    this.frames = []
    this.pending = new Map()
    this.waiters = []
    this.closed = null
    ws.onmessage = (m) => {
      let frame
      try {
        frame = JSON.parse(m.data)
      } catch {
        return
      }
      this.frames.push(frame)
      if (frame.type === 'res' && this.pending.has(frame.id)) {
        const { resolve, reject } = this.pending.get(frame.id)
        this.pending.delete(frame.id)
        if (frame.ok) resolve(frame.payload ?? {})
        else reject(new GatewayError(frame.error))
      }
      this.waiters = this.waiters.filter((w) => !w.test(frame))
    }
    ws.onclose = (e) => {
      this.closed = { code: e.code, reason: e.reason }
      for (const { reject } of this.pending.values()) reject(new Error(`socket closed (${e.code} ${e.reason})`))
      this.pending.clear()
      for (const w of this.waiters) w.fail(new Error(`socket closed (${e.code} ${e.reason})`))
      this.waiters = []
    }
  }

  // The first frame (already received or coming) that `predicate` accepts.
  waitFor(predicate, timeoutMs = 30_000) {
    const seen = this.frames.find(predicate)
    if (seen) return Promise.resolve(seen)
    if (this.closed) return Promise.reject(new Error('socket closed'))
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter)
        reject(new Error(`no matching frame within ${timeoutMs} ms`))
      }, timeoutMs)
      const waiter = {
        test: (f) => {
          if (!predicate(f)) return false
          clearTimeout(timer)
          resolve(f)
          return true
        },
        fail: (e) => {
          clearTimeout(timer)
          reject(e)
        },
      }
      this.waiters.push(waiter)
    })
  }

  request(method, params = {}, timeoutMs = 120_000) {
    const id = crypto.randomUUID()
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id)
        reject(new Error(`${method} timed out`))
      }, timeoutMs)
      this.pending.set(id, {
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      })
      this.ws.send(JSON.stringify({ type: 'req', id, method, params }))
    })
  }

  // The handshake: waits for "connect.challenge", then sends "connect" with the
  // token and/or a device proof. Resolves with the hello payload.
  async connect({ token, device, proof = {}, role = 'operator', scopes = ['operator.admin', 'operator.write'] } = {}) {
    const challenge = await this.waitFor((f) => f.event === 'connect.challenge', 15_000)
    const client = { id: 'gateway-client', platform: 'desktop', mode: 'backend', version: '0.1.0' }
    const params = {
      minProtocol: 3,
      maxProtocol: 3,
      role,
      scopes,
      auth: token ? { token } : {},
      client,
    }
    if (device)
      params.device = deviceProof(device, {
        nonce: challenge.payload?.nonce,
        clientId: client.id,
        clientMode: client.mode,
        role,
        scopes,
        ...proof,
      })
    return this.request('connect', params, 30_000)
  }

  // Sends one chat message and resolves when the session's reply ends: the
  // first "chat" event of the session after the send that is final with a
  // message, or error, or aborted. A message sent while the session is still
  // busy with a previous run gets a run that ends at once with a "final"
  // without message; its answer comes later under another run id.
  async chat(sessionKey, message, timeoutMs = 120_000) {
    const from = this.frames.length
    const mine = (f) => f.payload?.sessionKey === sessionKey || f.payload?.sessionKey === `agent:main:${sessionKey}`
    const sent = this.request('chat.send', {
      sessionKey,
      message,
      idempotencyKey: crypto.randomUUID(),
      timeoutMs: 120_000,
    })
    const ended = this.waitFor(
      (f) =>
        this.frames.indexOf(f) >= from &&
        f.event === 'chat' &&
        mine(f) &&
        ((f.payload.state === 'final' && f.payload.message) || ['error', 'aborted'].includes(f.payload.state)),
      timeoutMs,
    )
    const { runId } = await sent.catch((e) => {
      ended.catch(() => {})
      throw e
    })
    const end = await ended
    const deltas = this.frames
      .slice(from)
      .filter((f) => f.event === 'agent' && mine(f) && f.payload.runId === end.payload.runId && f.payload.stream === 'assistant')
      .map((f) => f.payload.data?.delta ?? '')
    const text = (end.payload.message?.content ?? [])
      .filter((p) => p.type === 'text')
      .map((p) => p.text)
      .join('')
    return { runId, state: end.payload.state, sessionKey: end.payload.sessionKey, deltas, text, end: end.payload }
  }

  close() {
    this.ws.close()
  }
}
