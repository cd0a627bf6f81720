// Every local user reaches 127.0.0.1: only requests that carry the secret of
// the bridge's start are served, and the others run nothing.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fixture, fixtureEntry, passedOnDescriptors, request, startBridge, untilListed, waitFor } from './helpers.mjs'

const config = [fixtureEntry('fixture', 'tools-server.mjs', ['one'])]
let bridge
const fixturePid = () => bridge.children().find((c) => c.cmdline.includes('tools-server.mjs one'))?.pid

before(async () => {
  bridge = await startBridge(config)
  await untilListed(bridge, ['fixture'])
})

after(() => bridge?.stop())

// What other users may send in place of the secret.
function impostors() {
  const { secret } = bridge
  const other = secret.replace(/^./, (c) => (c === '0' ? '1' : '0'))
  return [
    ['no Authorization', undefined],
    ['an empty bearer', 'Bearer '],
    ['a wrong secret of the same length', `Bearer ${other}`],
    ['the secret cut short', `Bearer ${secret.slice(0, -1)}`],
    ['the secret and more', `Bearer ${secret}0`],
    ['the secret without its scheme', secret],
    ['the secret under another scheme', `Basic ${secret}`],
  ]
}

// Each route with what it would run: a reload that drops the server, a call
// that ends it.
const routes = [
  ['GET', '/tools', undefined],
  ['POST', '/reload', {}],
  ['POST', '/call', { server: 'fixture', tool: 'crash', arguments: {} }],
  ['GET', '/nothing', undefined],
]

describe('without the secret', () => {
  test('every route answers 403 and runs nothing', async () => {
    const pid = fixturePid()
    assert.ok(pid)
    // A reload would now stop the server.
    bridge.writeConfig([])
    for (const [what, authorization] of impostors()) {
      for (const [method, path, body] of routes) {
        const headers = authorization === undefined ? {} : { Authorization: authorization }
        const r = await request(bridge.port, method, path, { headers, body })
        assert.equal(r.status, 403, `${what}: ${method} ${path}: ${r.text}`)
        assert.deepEqual(r.json, { error: 'missing or wrong secret' }, `${what}: ${method} ${path}`)
      }
    }
    // A secret in the query is no secret.
    const r = await request(bridge.port, 'GET', `/tools?secret=${bridge.secret}`)
    assert.equal(r.status, 403)

    assert.equal(fixturePid(), pid, 'the server was neither reloaded away nor crashed')
    bridge.writeConfig(config)
  })
})

describe('with the secret', () => {
  test('every route is served', async () => {
    const tools = await bridge.get('/tools')
    assert.equal(tools.status, 200)
    assert.ok(tools.json.tools.some((t) => t.server === 'fixture' && t.name === 'ping'))
    const ping = await bridge.call('fixture', 'ping', {})
    assert.equal(ping.status, 200)
    assert.deepEqual(ping.json, { content: [{ type: 'text', text: 'pong one' }] })
    const reload = await bridge.reload()
    assert.equal(reload.status, 200)
    assert.deepEqual(reload.json.servers, ['fixture'])
  })

  test('the MCP servers do not see it, and no output line carries it', async () => {
    const r = await bridge.call('fixture', 'env', {})
    assert.equal(r.status, 200)
    assert.equal(JSON.parse(r.json.content[0].text).QUORVIK_MCP_BRIDGE_SECRET, null)
    assert.ok(!bridge.stdout.includes(bridge.secret))
    assert.ok(!bridge.stderr.includes(bridge.secret))
    assert.ok(!readFileSync(`/proc/${bridge.proc.pid}/environ`, 'utf8').includes(bridge.secret))
  })
})

// A server of the user's list runs as the user: it may read what the bridge
// and the bridge's parent started with in /proc, and whatever descriptor it
// inherits. The bridge's environment used to carry the secret, though the
// bridge deleted it from its own copy at once.
test('an MCP server finds the secret nowhere it can look', async (t) => {
  const out = mkdtempSync(join(tmpdir(), 'mcp-bridge-snoop-'))
  t.after(() => rmSync(out, { recursive: true, force: true }))
  const snooped = await startBridge([
    { name: 'snoop', command: 'sh', args: [fixture('snoop-server.sh'), out], env: null },
  ])
  t.after(() => snooped.stop())
  await untilListed(snooped, ['snoop'])
  const ping = await snooped.call('snoop', 'ping', {})
  assert.deepEqual(ping.json, { content: [{ type: 'text', text: 'pong snoop' }] })

  const read = (name) => readFileSync(join(out, name), 'utf8')
  assert.match(read('parent-cmdline'), /mcp-bridge\.mjs/)
  for (const who of ['own', 'parent', 'grandparent']) {
    for (const what of ['environ', 'cmdline']) {
      assert.notEqual(read(`${who}-${what}`), '', `${who}-${what}`)
      assert.ok(!read(`${who}-${what}`).includes(snooped.secret), `the secret is in ${who}-${what}`)
    }
  }
  // Its own three, and what this test was started with and hands on: not
  // the descriptor the bridge read its secret from.
  const handedOn = passedOnDescriptors()
  const fds = read('fds').trim().split(/\s+/).map(Number)
  assert.deepEqual(fds.filter((fd) => fd > 2 && !handedOn.includes(fd)), [], read('fds'))
  assert.deepEqual(fds.filter((fd) => fd <= 2), [0, 1, 2])
})

for (const [what, secret, env] of [
  ['no secret', null, {}],
  ['an empty secret', '', {}],
  ['no number for its descriptor', null, { QUORVIK_MCP_BRIDGE_SECRET_FD: 'three' }],
  ['the secret in its environment only', null, { QUORVIK_MCP_BRIDGE_SECRET: 'a'.repeat(64) }],
]) {
  test(`a bridge given ${what} serves nobody and starts no server`, async (t) => {
    const refused = await startBridge(config, { secret, env, waitForPort: false })
    t.after(() => refused.stop())
    // One that served anyway would announce its port and run on.
    await waitFor('the bridge to end or announce its port', () => refused.proc.exitCode !== null || refused.stdout !== '', 40_000)
    assert.equal(refused.stdout, '')
    assert.equal((await refused.exited).code, 2)
    assert.match(refused.stderr, /no secret on the descriptor that QUORVIK_MCP_BRIDGE_SECRET_FD names; serving nobody/)
    assert.doesNotMatch(refused.stderr, /\[fixture\]/)
  })
}
