#!/usr/bin/env node
// Local MCP bridge: runs the stdio MCP servers listed in mcp-config.json and
// offers their tools over HTTP on 127.0.0.1.
//
//   QUORVIK_MCP_BRIDGE_SECRET_FD=3 node mcp-bridge.mjs <path-to-mcp-config.json> 3< <(printf %s "$secret")
//
// Every local user reaches 127.0.0.1, so only requests that carry the secret
// ("Authorization: Bearer <secret>") are served. The desktop makes a fresh one
// for each start and hands it over on a pipe, the descriptor named in the
// environment; the bridge reads it and closes it before it starts a server.
// Not on the command line, which every user can read, nor in the environment:
// what a process started with stays in /proc/<pid>/environ, where the MCP
// servers, which run as this user, could read it.
//
// stdout carries exactly one line, MCP_BRIDGE_PORT=<port>; everything else,
// including each server's stderr as "[<server>] <line>", goes to stderr.

import { createHash, timingSafeEqual } from 'node:crypto'
import http from 'node:http'
import { closeSync, readFileSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js'
import { ErrorCode, ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js'

// The desktop waits about 15 s for the port line and 30 s for a reload, so a
// server gets 10 s to spawn, initialize and list its tools.
const START_TIMEOUT_MS = 10_000
// Answer before the desktop's own 30 s time-out on /call gives up.
const CALL_TIMEOUT_MS = 25_000
const LIST_TIMEOUT_MS = 10_000
const MAX_BODY_BYTES = 16 * 1024 * 1024
const SHUTDOWN_GRACE_MS = 3_000
// Longer lines of a server's stderr are forwarded cut to this many characters.
const MAX_STDERR_LINE = 64 * 1024
const CLIENT_INFO = { name: 'zalto-desktop-mcp-bridge', version: '0.1.0' }
const SECRET_FD_VARIABLE = 'QUORVIK_MCP_BRIDGE_SECRET_FD'

// A closed stdout or stderr (the desktop went away) must not take the bridge down.
process.stdout.on('error', () => {})
process.stderr.on('error', () => {})
// stdout belongs to the port line alone, whatever a dependency may print.
console.log = console.info = console.debug = console.error

function log(text) {
  try {
    process.stderr.write(`mcp-bridge: ${text}\n`)
  } catch {}
}

function errorText(err) {
  if (err instanceof Error) return err.message
  return String(err)
}

// ---------------------------------------------------------------------------
// Config

function isStringArray(v) {
  return Array.isArray(v) && v.every((x) => typeof x === 'string')
}

function isStringMap(v) {
  return (
    v !== null &&
    typeof v === 'object' &&
    !Array.isArray(v) &&
    Object.values(v).every((x) => typeof x === 'string')
  )
}

function entryProblem(e) {
  if (e === null || typeof e !== 'object' || Array.isArray(e)) return 'not an object'
  if (typeof e.name !== 'string') return '"name" is not a string'
  if (typeof e.command !== 'string' || e.command === '') return '"command" is not a non-empty string'
  if (e.args != null && !isStringArray(e.args)) return '"args" is neither null nor an array of strings'
  if (e.env != null && !isStringMap(e.env)) return '"env" is neither null nor an object of strings'
  return null
}

// Identity of a server's launch, to tell whether a reload changed it.
function launchKey(e) {
  const env = e.env ? Object.entries(e.env).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)) : null
  return JSON.stringify([e.command, e.args ?? null, env])
}

// Returns the valid entries in file order, first of each name only. Every
// problem is reported on stderr; a broken file means no servers.
async function readConfig(path) {
  let text
  try {
    text = await readFile(path, 'utf8')
  } catch (err) {
    log(`cannot read ${path}: ${errorText(err)}; no servers`)
    return []
  }
  let list
  try {
    list = JSON.parse(text)
  } catch (err) {
    log(`${path} is not JSON: ${errorText(err)}; no servers`)
    return []
  }
  if (!Array.isArray(list)) {
    log(`${path} does not hold a JSON array; no servers`)
    return []
  }
  const entries = []
  const seen = new Set()
  list.forEach((e, i) => {
    const problem = entryProblem(e)
    if (problem) {
      const label = e && typeof e.name === 'string' ? `"${e.name}"` : `#${i}`
      log(`entry ${label} ignored: ${problem}`)
      return
    }
    if (seen.has(e.name)) {
      log(`entry #${i} ignored: duplicate name "${e.name}"`)
      return
    }
    seen.add(e.name)
    entries.push({
      name: e.name,
      command: e.command,
      args: e.args ?? [],
      env: e.env ?? {},
      key: launchKey(e),
    })
  })
  return entries
}

// ---------------------------------------------------------------------------
// MCP servers

// name -> { name, key, status: 'starting'|'running'|'failed'|'stopped', error,
//           tools, client, lastStderr }
const servers = new Map()
// Every child we spawned and have not seen end, so shutdown can make sure.
const children = new Set()

function forwardLines(stream, name, srv) {
  let pending = ''
  stream.setEncoding('utf8')
  const emit = (line) => {
    if (line.endsWith('\r')) line = line.slice(0, -1)
    srv.lastStderr = line
    try {
      process.stderr.write(`[${name}] ${line}\n`)
    } catch {}
  }
  stream.on('data', (chunk) => {
    // Only the new text is searched, and a line that never ends (a progress
    // display redrawn with "\r") is kept to its start: rescanning or storing
    // it whole would stall the bridge and every other server with it.
    let start = 0
    let nl
    while ((nl = chunk.indexOf('\n', start)) >= 0) {
      emit(pending + chunk.slice(start, Math.min(nl, start + MAX_STDERR_LINE - pending.length)))
      pending = ''
      start = nl + 1
    }
    if (pending.length < MAX_STDERR_LINE) pending += chunk.slice(start, start + MAX_STDERR_LINE - pending.length)
  })
  stream.on('end', () => {
    if (pending) emit(pending)
    pending = ''
  })
  stream.on('error', () => {})
}

// One deadline for all pages, so a slow pager cannot stretch a reload.
async function listAllTools(client, name, deadline) {
  if (!client.getServerCapabilities()?.tools) return []
  const tools = []
  const cursors = new Set()
  let cursor
  do {
    const timeout = deadline - Date.now()
    if (timeout <= 0) throw new Error('listing tools timed out')
    const page = await client.listTools(cursor ? { cursor } : undefined, { timeout, maxTotalTimeout: timeout })
    for (const t of page.tools) {
      tools.push({
        name: t.name,
        description: t.description ?? '',
        inputSchema: t.inputSchema ?? { type: 'object' },
        server: name,
      })
    }
    cursor = page.nextCursor
    // A server that hands back a cursor twice would keep us here forever.
    if (cursor && cursors.has(cursor)) break
    if (cursor) cursors.add(cursor)
  } while (cursor)
  return tools
}

async function refreshTools(srv) {
  if (srv.status !== 'running') return
  const client = srv.client
  try {
    const tools = await listAllTools(client, srv.name, Date.now() + LIST_TIMEOUT_MS)
    if (srv.client === client && srv.status === 'running') srv.tools = tools
  } catch (err) {
    log(`[${srv.name}] listing tools failed, keeping the previous list: ${errorText(err)}`)
  }
}

function withExitDetail(srv, text) {
  return srv.lastStderr ? `${text} (last stderr line: ${srv.lastStderr})` : text
}

async function startServer(entry) {
  const srv = {
    name: entry.name,
    key: entry.key,
    status: 'starting',
    error: null,
    tools: [],
    client: null,
    lastStderr: null,
  }
  servers.set(entry.name, srv)

  const env = { ...entry.env }
  // The desktop hands us an extended PATH; servers launched via npx/uvx need it.
  if (process.env.PATH !== undefined && !('PATH' in env)) env.PATH = process.env.PATH
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args,
    env,
    stderr: 'pipe',
  })
  forwardLines(transport.stderr, entry.name, srv)

  const client = new Client(CLIENT_INFO, { capabilities: {} })
  srv.client = client
  // While starting, the start failure line says it all.
  client.onerror = (err) => {
    if (srv.status === 'running') log(`[${entry.name}] ${errorText(err)}`)
  }
  let pid = null
  client.onclose = () => {
    if (pid !== null) children.delete(pid)
    if (srv.client !== client || srv.status === 'stopped') return
    const wasRunning = srv.status === 'running'
    srv.status = 'failed'
    srv.tools = []
    if (wasRunning) {
      srv.error = 'server exited'
      // Its last stderr lines may still be on their way through the pipe.
      setImmediate(() => {
        if (srv.error !== 'server exited') return
        srv.error = withExitDetail(srv, 'server exited')
        log(`[${entry.name}] ${srv.error}`)
      })
    }
  }
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => refreshTools(srv))

  const deadline = Date.now() + START_TIMEOUT_MS
  try {
    // connect() spawns synchronously before its first await, so the pid is known here.
    const connecting = client.connect(transport, { timeout: START_TIMEOUT_MS, maxTotalTimeout: START_TIMEOUT_MS })
    pid = transport.pid
    if (pid !== null) children.add(pid)
    await connecting
    const tools = await listAllTools(client, entry.name, deadline)
    if (srv.status !== 'starting') throw new Error(srv.error ?? 'server exited')
    srv.tools = tools
    srv.status = 'running'
    log(`[${entry.name}] running, ${tools.length} tool(s)`)
  } catch (err) {
    await new Promise((r) => setImmediate(r))
    if (srv.status === 'stopped') return srv
    srv.status = 'failed'
    srv.tools = []
    srv.error = withExitDetail(srv, `start failed: ${errorText(err)}`)
    log(`[${entry.name}] ${srv.error}`)
    client.close().catch(() => {})
  }
  return srv
}

async function stopServer(srv) {
  srv.status = 'stopped'
  srv.tools = []
  if (servers.get(srv.name) === srv) servers.delete(srv.name)
  try {
    await srv.client?.close()
  } catch (err) {
    log(`[${srv.name}] close failed: ${errorText(err)}`)
  }
}

function runningNames() {
  return [...servers.values()].filter((s) => s.status === 'running').map((s) => s.name)
}

function reloadSummary() {
  const errors = {}
  for (const s of servers.values()) {
    if (s.status !== 'running') errors[s.name] = s.error ?? s.status
  }
  return { servers: runningNames(), errors }
}

async function applyConfig(entries) {
  const wanted = new Map(entries.map((e) => [e.name, e]))
  const keep = new Set()
  const stopping = []
  for (const srv of [...servers.values()]) {
    const e = wanted.get(srv.name)
    if (e && e.key === srv.key && srv.status === 'running') keep.add(srv.name)
    else stopping.push(stopServer(srv))
  }
  await Promise.all(stopping)
  // Unchanged servers get their list refreshed too; not every server announces changes.
  await Promise.all([
    ...[...keep].map((name) => refreshTools(servers.get(name))),
    ...entries.filter((e) => !keep.has(e.name)).map((e) => startServer(e)),
  ])
  // Keep /tools in file order.
  const ordered = entries.map((e) => servers.get(e.name)).filter(Boolean)
  servers.clear()
  for (const s of ordered) servers.set(s.name, s)
}

let reloadQueue = Promise.resolve()

function reload(configPath) {
  const run = reloadQueue.then(async () => {
    await applyConfig(await readConfig(configPath))
    return reloadSummary()
  })
  reloadQueue = run.catch(() => {})
  return run
}

// ---------------------------------------------------------------------------
// HTTP

class HttpError extends Error {
  constructor(status, message) {
    super(message)
    this.status = status
  }
}

function send(res, status, body, headers = {}) {
  if (res.headersSent || res.destroyed) return
  const text = JSON.stringify(body)
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  })
  res.end(text)
}

// Both sides hashed: equal lengths for timingSafeEqual, and the time taken
// tells nothing of the secret's length or of how much of it matched.
const digest = (text) => createHash('sha256').update(text, 'utf8').digest()

function carriesSecret(req, expected) {
  const given = /^Bearer (.+)$/i.exec(req.headers.authorization ?? '')
  return given !== null && timingSafeEqual(digest(given[1]), expected)
}

function isLoopback(addr) {
  return typeof addr === 'string' && (addr.startsWith('127.') || addr.startsWith('::ffff:127.') || addr === '::1')
}

function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length'])
    if (Number.isFinite(declared) && declared > MAX_BODY_BYTES) {
      req.resume()
      reject(new HttpError(413, `request body exceeds ${MAX_BODY_BYTES} bytes`))
      return
    }
    const chunks = []
    let size = 0
    let failed = false
    req.on('data', (chunk) => {
      if (failed) return
      size += chunk.length
      if (size > MAX_BODY_BYTES) {
        failed = true
        chunks.length = 0
        reject(new HttpError(413, `request body exceeds ${MAX_BODY_BYTES} bytes`))
        return
      }
      chunks.push(chunk)
    })
    req.on('end', () => {
      if (failed) return
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')))
      } catch (err) {
        reject(new HttpError(400, `malformed JSON body: ${errorText(err)}`))
      }
    })
    req.on('error', (err) => {
      if (!failed) reject(new HttpError(400, `request failed: ${errorText(err)}`))
    })
  })
}

const ROUTES = {
  '/tools': 'GET',
  '/reload': 'POST',
  '/call': 'POST',
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

async function handleCall(body) {
  if (!isPlainObject(body)) throw new HttpError(400, 'request body must be a JSON object')
  const { server, tool } = body
  if (typeof server !== 'string') throw new HttpError(400, '"server" must be a string')
  if (typeof tool !== 'string') throw new HttpError(400, '"tool" must be a string')
  let args = body.arguments
  if (args === undefined || args === null) args = {}
  if (!isPlainObject(args)) throw new HttpError(400, '"arguments" must be a JSON object or null')

  const srv = servers.get(server)
  if (!srv) throw new HttpError(404, `unknown MCP server "${server}"`)
  if (srv.status !== 'running') {
    throw new HttpError(503, `MCP server "${server}" is not running: ${srv.error ?? srv.status}`)
  }
  if (!srv.tools.some((t) => t.name === tool)) {
    throw new HttpError(404, `MCP server "${server}" has no tool "${tool}"`)
  }
  try {
    return await srv.client.callTool({ name: tool, arguments: args }, undefined, {
      timeout: CALL_TIMEOUT_MS,
      maxTotalTimeout: CALL_TIMEOUT_MS,
    })
  } catch (err) {
    if (err?.code === ErrorCode.RequestTimeout) {
      throw new HttpError(504, `tool "${tool}" of MCP server "${server}" did not answer within ${CALL_TIMEOUT_MS / 1000} s`)
    }
    let text = errorText(err)
    if (err?.code === ErrorCode.ConnectionClosed) {
      await new Promise((r) => setImmediate(r))
      text = withExitDetail(srv, `${text}: the server exited during the call`)
    }
    throw new HttpError(502, text)
  }
}

function makeHandler(configPath, getPort, secret) {
  const expected = digest(secret)
  return async (req, res) => {
    try {
      if (!isLoopback(req.socket.remoteAddress)) throw new HttpError(403, 'only loopback clients are served')
      if (req.headers.origin !== undefined) throw new HttpError(403, 'requests from web pages are refused')
      if (req.headers.host !== `127.0.0.1:${getPort()}`) throw new HttpError(403, 'unexpected Host header')
      if (!carriesSecret(req, expected)) throw new HttpError(403, 'missing or wrong secret')

      const path = (req.url ?? '').split('?')[0]
      const method = Object.hasOwn(ROUTES, path) ? ROUTES[path] : undefined
      if (!method) throw new HttpError(404, `no route ${path}`)
      if (req.method !== method) {
        req.resume()
        send(res, 405, { error: `${path} accepts ${method} only` }, { Allow: method })
        return
      }

      if (path === '/tools') {
        const tools = [...servers.values()].filter((s) => s.status === 'running').flatMap((s) => s.tools)
        send(res, 200, { tools })
        return
      }

      // Requiring JSON forces a CORS preflight from browsers, which we never grant.
      const type = req.headers['content-type'] ?? ''
      if (!/^application\/json\s*(;|$)/i.test(type.trim())) {
        throw new HttpError(415, 'Content-Type must be application/json')
      }
      const body = await readJsonBody(req)
      if (path === '/reload') send(res, 200, await reload(configPath))
      else send(res, 200, await handleCall(body))
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 500
      // Drain, not store, what the client still sends: closing early would
      // reset the connection before a client still uploading reads our answer.
      req.resume()
      send(res, status, { error: errorText(err) })
    }
  }
}

// ---------------------------------------------------------------------------
// Main

let shuttingDown = false

async function shutdown(httpServer) {
  if (shuttingDown) return
  shuttingDown = true
  httpServer?.close()
  httpServer?.closeAllConnections?.()
  const closing = Promise.all([...servers.values()].map((s) => stopServer(s)))
  await Promise.race([closing, new Promise((r) => setTimeout(r, SHUTDOWN_GRACE_MS).unref())])
  for (const pid of children) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {}
  }
  process.exit(0)
}

// Read once, to the pipe's end, and closed at once: the MCP servers, outside
// code, inherit no descriptor of it.
function readSecret() {
  const named = process.env[SECRET_FD_VARIABLE]
  delete process.env[SECRET_FD_VARIABLE]
  if (named === undefined || !/^[0-9]+$/.test(named)) return ''
  const fd = Number(named)
  try {
    return readFileSync(fd, 'utf8')
  } catch {
    return ''
  } finally {
    try {
      closeSync(fd)
    } catch {}
  }
}

async function main() {
  const configPath = process.argv[2]
  if (!configPath) {
    log('usage: node mcp-bridge.mjs <path-to-mcp-config.json>')
    process.exit(2)
  }
  const secret = readSecret()
  if (!secret) {
    log(`no secret on the descriptor that ${SECRET_FD_VARIABLE} names; serving nobody`)
    process.exit(2)
  }
  let httpServer = null
  process.on('SIGTERM', () => shutdown(httpServer))
  process.on('SIGINT', () => shutdown(httpServer))
  // A misbehaving server or request must not end the bridge.
  process.on('uncaughtException', (err) => log(`unexpected error: ${err?.stack ?? err}`))
  process.on('unhandledRejection', (err) => log(`unexpected rejection: ${err?.stack ?? err}`))

  await reload(configPath)
  if (shuttingDown) return

  let port = 0
  httpServer = http.createServer(makeHandler(configPath, () => port, secret))
  httpServer.listen(0, '127.0.0.1', () => {
    port = httpServer.address().port
    process.stdout.write(`MCP_BRIDGE_PORT=${port}\n`)
    log(`listening on 127.0.0.1:${port}`)
  })
  httpServer.on('error', (err) => {
    log(`HTTP server failed: ${errorText(err)}`)
    process.exit(1)
  })
}

main()
