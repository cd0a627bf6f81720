// Signals end the bridge and its MCP servers; a closed stdout does not.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { everythingEntry, fixtureEntry, isAlive, startBridge, waitFor } from './helpers.mjs'

const withTimeout = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms).unref())])

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} closes the servers and exits 0, even with a call in flight`, async (t) => {
    const bridge = await startBridge([everythingEntry('everything'), fixtureEntry('fixture', 'tools-server.mjs', ['sig'])])
    t.after(() => bridge.stop())
    const pids = bridge.children().map((c) => c.pid)
    assert.equal(pids.length, 2)
    const inFlight = bridge.call('fixture', 'hang', {}).catch((err) => err)
    await waitFor('the call to reach the server', () => bridge.stderr.includes('[fixture] hanging\n'))

    process.kill(bridge.proc.pid, signal)
    const { code, signal: killedBy } = await withTimeout(bridge.exited, 15_000, 'the bridge exit')
    assert.equal(code, 0)
    assert.equal(killedBy, null)
    for (const pid of pids) assert.ok(!isAlive(pid), `server pid ${pid} still runs`)
    const answer = await inFlight
    assert.ok(answer instanceof Error || answer.status >= 500, 'the in-flight call ended')
  })
}

test('SIGTERM during the start ends the bridge and the server being started', async (t) => {
  const bridge = await startBridge([fixtureEntry('silent', 'silent.mjs')], { waitForPort: false })
  t.after(() => bridge.stop())
  const line = await waitFor('the silent server to start', () => /\[silent\] silent pid=(\d+)/.exec(bridge.stderr))
  const pid = Number(line[1])
  process.kill(bridge.proc.pid, 'SIGTERM')
  const { code } = await withTimeout(bridge.exited, 15_000, 'the bridge exit')
  assert.equal(code, 0)
  assert.equal(bridge.stdout, '')
  assert.ok(!isAlive(pid), 'the silent server still runs')
})

test('a closed stdout and stdin do not stop the bridge', async (t) => {
  const bridge = await startBridge([everythingEntry('everything')], {
    waitForPort: false,
    stdio: ['pipe', 'pipe', 'pipe'],
  })
  t.after(() => bridge.stop())
  // Close our ends before the bridge prints its port line.
  bridge.proc.stdout.destroy()
  bridge.proc.stdin.destroy()
  const line = await waitFor('the listening line', () => /listening on 127\.0\.0\.1:(\d+)/.exec(bridge.stderr), 30_000)
  bridge.port = Number(line[1])
  const r = await bridge.call('everything', 'echo', { message: 'nobody reads stdout' })
  assert.equal(r.status, 200)
  assert.equal(r.json.content[0].text, 'Echo: nobody reads stdout')
  assert.equal(bridge.proc.exitCode, null)
})
