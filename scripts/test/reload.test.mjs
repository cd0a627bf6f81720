// POST /reload against a changing config file, tool list changes and paging.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { everythingEntry, fixtureEntry, isAlive, startBridge, waitFor } from './helpers.mjs'

let bridge
const pidOf = (marker) => bridge.children().find((c) => c.cmdline.includes(marker))?.pid

before(async () => {
  bridge = await startBridge([
    fixtureEntry('alpha', 'tools-server.mjs', ['one']),
    everythingEntry('everything'),
    fixtureEntry('steady', 'tools-server.mjs', ['steady']),
  ])
})

after(() => bridge?.stop())

const serversOfTools = async () => {
  const { tools } = (await bridge.get('/tools')).json
  return [...new Set(tools.map((t) => t.server))]
}

test('a reload adds, removes and restarts changed servers before it answers', async () => {
  const alphaBefore = pidOf('tools-server.mjs one')
  const everythingPid = pidOf('server-everything')
  const steadyPid = pidOf('tools-server.mjs steady')
  assert.ok(alphaBefore && everythingPid && steadyPid)

  bridge.writeConfig([
    fixtureEntry('paged', 'paged-server.mjs'),
    fixtureEntry('alpha', 'tools-server.mjs', ['two']),
    fixtureEntry('steady', 'tools-server.mjs', ['steady']),
  ])
  const r = await bridge.reload()
  assert.equal(r.status, 200)
  assert.deepEqual(r.json, { servers: ['paged', 'alpha', 'steady'], errors: {} })

  // Everything is in place the moment the answer arrives.
  assert.deepEqual(await serversOfTools(), ['paged', 'alpha', 'steady'])
  const ping = await bridge.call('alpha', 'ping', {})
  assert.equal(ping.json.content[0].text, 'pong two')
  assert.equal((await bridge.call('everything', 'echo', { message: 'x' })).status, 404)

  assert.ok(!isAlive(alphaBefore), 'the changed server was stopped')
  assert.ok(!isAlive(everythingPid), 'the removed server was stopped')
  assert.equal(pidOf('tools-server.mjs steady'), steadyPid, 'the unchanged server kept running')
  assert.equal(bridge.children().length, 3)
})

test('tools are listed across pages', async () => {
  const { tools } = (await bridge.get('/tools')).json
  const paged = tools.filter((t) => t.server === 'paged')
  assert.deepEqual(
    paged.map((t) => [t.name, t.description]),
    [
      ['t1', ''],
      ['t2', 'tool t2'],
      ['t3', 'tool t3'],
      ['t4', 'tool t4'],
      ['t5', 'tool t5'],
    ],
  )
  const r = await bridge.call('paged', 't5', { k: [1, 'two'] })
  assert.equal(r.status, 200)
  assert.equal(r.json.content[0].text, 'called t5 with {"k":[1,"two"]}')
})

test('a change of env alone restarts the server', async () => {
  const before = pidOf('tools-server.mjs steady')
  bridge.writeConfig([
    fixtureEntry('paged', 'paged-server.mjs'),
    fixtureEntry('alpha', 'tools-server.mjs', ['two']),
    fixtureEntry('steady', 'tools-server.mjs', ['steady'], { FIXTURE_VALUE: 'new' }),
  ])
  const r = await bridge.reload()
  assert.deepEqual(r.json.servers, ['paged', 'alpha', 'steady'])
  assert.ok(!isAlive(before))
  const env = await bridge.call('steady', 'env', {})
  assert.equal(JSON.parse(env.json.content[0].text).FIXTURE_VALUE, 'new')
})

test('concurrent reloads run one after the other', async () => {
  bridge.writeConfig([
    fixtureEntry('paged', 'paged-server.mjs'),
    fixtureEntry('alpha', 'tools-server.mjs', ['two']),
    fixtureEntry('steady', 'tools-server.mjs', ['steady'], { FIXTURE_VALUE: 'new' }),
    fixtureEntry('late-comer', 'tools-server.mjs', ['late-comer']),
  ])
  const answers = await Promise.all([bridge.reload(), bridge.reload(), bridge.reload()])
  for (const a of answers) {
    assert.equal(a.status, 200)
    assert.deepEqual(a.json.servers, ['paged', 'alpha', 'steady', 'late-comer'])
  }
  // Overlapping reloads would each have started the new server.
  const started = bridge.children().filter((c) => c.cmdline.includes('tools-server.mjs late-comer'))
  assert.equal(started.length, 1, JSON.stringify(started))
  assert.equal(bridge.stderrLines().filter((l) => /^\[late-comer\] started/.test(l)).length, 1)
})

test('a tool list change announced by the server shows in /tools', async () => {
  const hasLate = async () => (await bridge.get('/tools')).json.tools.some((t) => t.server === 'alpha' && t.name === 'late')
  assert.equal(await hasLate(), false)
  assert.equal((await bridge.call('alpha', 'late', {})).status, 404)
  const r = await bridge.call('alpha', 'add-tool', {})
  assert.equal(r.json.content[0].text, 'added')
  await waitFor('the new tool to be listed', hasLate)
  const late = await bridge.call('alpha', 'late', {})
  assert.equal(late.status, 200)
  assert.equal(late.json.content[0].text, 'late')
})

test('a reload with an empty list stops every server', async () => {
  const pids = bridge.children().map((c) => c.pid)
  assert.equal(pids.length, 4)
  bridge.writeConfig([])
  const r = await bridge.reload()
  assert.deepEqual(r.json, { servers: [], errors: {} })
  assert.deepEqual((await bridge.get('/tools')).json, { tools: [] })
  for (const pid of pids) assert.ok(!isAlive(pid), `pid ${pid}`)
})
