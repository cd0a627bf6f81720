// Servers that fail to start, crash mid-call or hang, and broken config files.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { everythingEntry, fixtureEntry, isAlive, startBridge, waitFor } from './helpers.mjs'

describe('servers that fail', () => {
  let bridge

  before(async () => {
    bridge = await startBridge([
      fixtureEntry('crashes-at-start', 'crash-at-start.mjs'),
      { args: ['--version'], command: 'no-such-mcp-server-command', env: null, name: 'not-found' },
      fixtureEntry('silent', 'silent.mjs'),
      everythingEntry('everything'),
      fixtureEntry('flaky', 'tools-server.mjs', ['flaky']),
    ])
  })

  after(() => bridge?.stop())

  test('the failures do not keep the port line or the other servers back', async () => {
    assert.equal(bridge.stdout, `MCP_BRIDGE_PORT=${bridge.port}\n`)
    const { tools } = (await bridge.get('/tools')).json
    assert.deepEqual([...new Set(tools.map((t) => t.server))], ['everything', 'flaky'])
  })

  const notRunning = [
    ['crashes-at-start', /fatal: cannot open the database/],
    ['not-found', /ENOENT/],
    ['silent', /timed out/i],
  ]
  for (const [name, reason] of notRunning) {
    test(`a call to ${name} is 503 with its error`, async () => {
      const r = await bridge.call(name, 'anything', {})
      assert.equal(r.status, 503, r.text)
      assert.match(r.json.error, /not running/)
      assert.match(r.json.error, reason)
      assert.match(bridge.stderr, new RegExp(`\\[${name}\\] start failed`))
    })
  }

  test('a server that never answers initialize is ended', async () => {
    const pid = Number(/\[silent\] silent pid=(\d+)/.exec(bridge.stderr)[1])
    await waitFor('the silent server to end', () => !isAlive(pid), 10_000)
  })

  test('a hanging tool answers 504 while the server still serves other calls', async () => {
    const hanging = bridge.call('flaky', 'hang', {})
    const ping = await bridge.call('flaky', 'ping', {})
    assert.equal(ping.status, 200)
    const r = await hanging
    assert.equal(r.status, 504, r.text)
    assert.match(r.json.error, /did not answer within 25 s/)
    assert.equal((await bridge.call('flaky', 'ping', {})).status, 200)
  })

  test('a server crashing mid-call gives 502, then 503, and reload restarts it', async () => {
    const before = bridge.children().find((c) => c.cmdline.includes('tools-server.mjs flaky'))
    const r = await bridge.call('flaky', 'crash', {})
    assert.equal(r.status, 502, r.text)
    assert.match(r.json.error, /Connection closed/)
    assert.match(r.json.error, /crashing now/)
    assert.ok(!isAlive(before.pid))

    // The others go on.
    const echo = await bridge.call('everything', 'echo', { message: 'after crash' })
    assert.equal(echo.status, 200)
    assert.equal(echo.json.content[0].text, 'Echo: after crash')

    const again = await bridge.call('flaky', 'ping', {})
    assert.equal(again.status, 503)
    assert.match(again.json.error, /server exited/)
    const { tools } = (await bridge.get('/tools')).json
    assert.ok(!tools.some((t) => t.server === 'flaky'))

    const reload = await bridge.reload()
    assert.equal(reload.status, 200)
    assert.deepEqual(reload.json.servers, ['everything', 'flaky'])
    assert.deepEqual(Object.keys(reload.json.errors).sort(), ['crashes-at-start', 'not-found', 'silent'])
    const ping = await bridge.call('flaky', 'ping', {})
    assert.equal(ping.status, 200)
    assert.equal(ping.json.content[0].text, 'pong flaky')
  })
})

describe('config files that hold no servers', () => {
  const cases = [
    ['a missing file', undefined, /cannot read/],
    ['a file that is not JSON', '[{"name": ', /is not JSON/],
    ['a JSON object', '{"servers": []}', /does not hold a JSON array/],
    ['an empty file', '', /is not JSON/],
    ['an empty array', '[]', null],
  ]
  for (const [what, content, message] of cases) {
    test(`${what}: the bridge serves no tools`, async (t) => {
      const bridge = await startBridge(content)
      t.after(() => bridge.stop())
      assert.equal(bridge.stdout, `MCP_BRIDGE_PORT=${bridge.port}\n`)
      const r = await bridge.get('/tools')
      assert.equal(r.status, 200)
      assert.deepEqual(r.json, { tools: [] })
      if (message) assert.match(bridge.stderr, message)
      const reload = await bridge.reload()
      assert.equal(reload.status, 200)
      assert.deepEqual(reload.json, { servers: [], errors: {} })
    })
  }

  test('a reload of a file broken since the start stops every server', async (t) => {
    const bridge = await startBridge([everythingEntry('everything')])
    t.after(() => bridge.stop())
    const [child] = bridge.children()
    bridge.writeConfig('not json')
    const reload = await bridge.reload()
    assert.equal(reload.status, 200)
    assert.deepEqual(reload.json.servers, [])
    assert.deepEqual((await bridge.get('/tools')).json, { tools: [] })
    assert.equal((await bridge.call('everything', 'echo', { message: 'x' })).status, 404)
    await waitFor('the removed server to end', () => !isAlive(child.pid))
  })
})

test('a stderr line that never ends is forwarded cut, and the bridge goes on serving', async (t) => {
  const bridge = await startBridge([fixtureEntry('progress', 'endless-line.mjs', ['64'])])
  t.after(() => bridge.stop())
  // The bound only keeps a stalled bridge from hanging the run.
  await waitFor('the line after the progress display', () => bridge.stderr.includes('[progress] done\n'), 120_000)
  const long = bridge.stderrLines().find((l) => l.startsWith('[progress] \rprogress'))
  assert.ok(long, bridge.stderr.slice(0, 500))
  assert.equal(long.length, '[progress] '.length + 64 * 1024)
  const r = await bridge.call('progress', 'ping', {})
  assert.equal(r.status, 200, r.text)
  assert.equal(r.json.content[0].text, 'pong')
})
