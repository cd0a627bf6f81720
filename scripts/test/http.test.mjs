// One bridge over server-everything and a fixture server: the HTTP surface.
import assert from 'node:assert/strict'
import net from 'node:net'
import { after, before, describe, test } from 'node:test'
import { everythingEntry, fixtureEntry, startBridge, untilListed } from './helpers.mjs'

let bridge

before(async () => {
  bridge = await startBridge([
    everythingEntry('everything'),
    fixtureEntry('fixture', 'tools-server.mjs', ['one'], { FIXTURE_VALUE: 'from-config' }),
    { args: null, command: '', env: null, name: 'empty-command' },
    { args: 'not-a-list', command: 'node', env: null, name: 'bad-args' },
    { args: [1], command: 'node', env: null, name: 'bad-arg-item' },
    { args: null, command: 'node', env: { A: 1 }, name: 'bad-env' },
    { args: null, command: 'node', env: ['A'], name: 'env-list' },
    { args: null, command: null, env: null, name: 'null-command' },
    { args: null, command: 'node', env: null, name: 42 },
    'not an object',
    { ...everythingEntry('fixture'), args: ['--not-started'] },
  ])
  await untilListed(bridge, ['everything', 'fixture'])
})

after(() => bridge?.stop())

describe('start', () => {
  test('the port line is the only stdout output', () => {
    assert.equal(bridge.stdout, `MCP_BRIDGE_PORT=${bridge.port}\n`)
    assert.ok(bridge.port > 0 && bridge.port < 65536)
  })

  test('invalid and duplicate entries are reported on stderr and not started', async () => {
    for (const name of ['empty-command', 'bad-args', 'bad-arg-item', 'bad-env', 'env-list', 'null-command']) {
      assert.match(bridge.stderr, new RegExp(`entry "${name}" ignored`), name)
    }
    assert.match(bridge.stderr, /entry #8 ignored: "name" is not a string/)
    assert.match(bridge.stderr, /entry #9 ignored: not an object/)
    assert.match(bridge.stderr, /entry #10 ignored: duplicate name "fixture"/)
    // Only the two valid servers were spawned; the duplicate did not replace the first.
    const kids = bridge.children()
    assert.equal(kids.length, 2, JSON.stringify(kids))
    assert.ok(!kids.some((k) => k.cmdline.includes('--not-started')))
    for (const name of ['empty-command', 'bad-env', 'null-command']) {
      const r = await bridge.call(name, 'x', {})
      assert.equal(r.status, 404, name)
    }
  })

  test("a server's stderr lines reach the bridge's stderr tagged with its name", () => {
    const lines = bridge.stderrLines()
    assert.ok(lines.some((l) => /^\[fixture\] started one pid=\d+$/.test(l)), bridge.stderr)
    assert.ok(lines.includes('[fixture] second line of stderr'), bridge.stderr)
    assert.ok(lines.includes('[everything] Starting default (STDIO) server...'), bridge.stderr)
  })
})

describe('GET /tools', () => {
  test('lists the tools of every server with its name', async () => {
    const r = await bridge.get('/tools')
    assert.equal(r.status, 200)
    assert.match(r.headers['content-type'], /^application\/json/)
    const { tools } = r.json
    const names = (server) => tools.filter((t) => t.server === server).map((t) => t.name)
    assert.ok(names('everything').includes('echo'))
    assert.ok(names('everything').includes('get-sum'))
    assert.deepEqual(names('fixture').sort(), ['add-tool', 'crash', 'env', 'fail', 'hang', 'ping'])
    assert.equal(tools.length, new Set(tools.map((t) => `${t.server}/${t.name}`)).size)
    for (const t of tools) {
      assert.deepEqual(Object.keys(t).sort(), ['description', 'inputSchema', 'name', 'server'])
      assert.equal(typeof t.description, 'string')
      assert.equal(typeof t.inputSchema, 'object')
    }
    const echo = tools.find((t) => t.server === 'everything' && t.name === 'echo')
    assert.equal(echo.description, 'Echoes back the input string')
    assert.deepEqual(echo.inputSchema.required, ['message'])
    // A tool without a description gets "".
    assert.equal(tools.find((t) => t.name === 'env').description, '')
  })

  test('a query string does not change the route', async () => {
    const r = await bridge.get('/tools?x=1')
    assert.equal(r.status, 200)
    assert.ok(Array.isArray(r.json.tools))
  })
})

describe('POST /call', () => {
  test('echo and get-sum of server-everything', async () => {
    const echo = await bridge.call('everything', 'echo', { message: 'hi' })
    assert.equal(echo.status, 200)
    assert.deepEqual(echo.json, { content: [{ type: 'text', text: 'Echo: hi' }] })
    const sum = await bridge.call('everything', 'get-sum', { a: 2, b: 3 })
    assert.equal(sum.status, 200)
    assert.deepEqual(sum.json, { content: [{ type: 'text', text: 'The sum of 2 and 3 is 5.' }] })
  })

  test('null or absent arguments are sent as {}', async () => {
    for (const body of [
      { server: 'fixture', tool: 'ping', arguments: null },
      { server: 'fixture', tool: 'ping' },
    ]) {
      const r = await bridge.post('/call', body)
      assert.equal(r.status, 200, JSON.stringify(body))
      assert.deepEqual(r.json, { content: [{ type: 'text', text: 'pong one' }] })
    }
  })

  test('a result with isError is still 200 with the result', async () => {
    const r = await bridge.call('fixture', 'fail', {})
    assert.equal(r.status, 200)
    assert.deepEqual(r.json, { content: [{ type: 'text', text: 'it went wrong' }], isError: true })
  })

  test('a tool argument the server rejects comes back as its result', async () => {
    const r = await bridge.call('everything', 'get-sum', { a: 'two' })
    assert.equal(r.status, 200)
    assert.equal(r.json.isError, true)
  })

  test("the server sees its env entries and the bridge's PATH", async () => {
    const r = await bridge.call('fixture', 'env', {})
    assert.equal(r.status, 200)
    const env = JSON.parse(r.json.content[0].text)
    assert.equal(env.FIXTURE_VALUE, 'from-config')
    assert.equal(env.PATH, process.env.PATH)
  })

  const bad = [
    ['malformed JSON', { raw: '{"server": "everything",' }, 400, /malformed JSON/],
    ['empty body', { raw: '' }, 400, /malformed JSON/],
    ['array body', { body: [] }, 400, /JSON object/],
    ['null body', { body: null }, 400, /JSON object/],
    ['missing server', { body: { tool: 'echo' } }, 400, /"server"/],
    ['server not a string', { body: { server: 1, tool: 'echo' } }, 400, /"server"/],
    ['missing tool', { body: { server: 'everything' } }, 400, /"tool"/],
    ['tool not a string', { body: { server: 'everything', tool: ['echo'] } }, 400, /"tool"/],
    ['arguments an array', { body: { server: 'everything', tool: 'echo', arguments: [] } }, 400, /"arguments"/],
    ['arguments a string', { body: { server: 'everything', tool: 'echo', arguments: 'hi' } }, 400, /"arguments"/],
    ['unknown server', { body: { server: 'nobody', tool: 'echo', arguments: {} } }, 404, /unknown MCP server "nobody"/],
    ['unknown tool', { body: { server: 'everything', tool: 'nope', arguments: {} } }, 404, /has no tool "nope"/],
  ]
  for (const [what, opts, status, message] of bad) {
    test(`refuses ${what} with ${status}`, async () => {
      const r = await bridge.request('POST', '/call', opts)
      assert.equal(r.status, status, r.text)
      assert.equal(typeof r.json.error, 'string')
      assert.match(r.json.error, message)
    })
  }

  test('a body over 16 MiB gets 413 and the bridge goes on', async () => {
    const head = (framing) =>
      `POST /call HTTP/1.1\r\nHost: 127.0.0.1:${bridge.port}\r\nAuthorization: Bearer ${bridge.secret}\r\nContent-Type: application/json\r\n${framing}\r\n`
    // A declared length over the limit is refused before any of the body is
    // read, so nothing of it is sent: a client still uploading could see the
    // connection end under it, which a server may do after a 413.
    const declared = await exchange(bridge.port, (socket) => socket.write(head(`Content-Length: ${17 * 1024 * 1024}\r\n`)))
    assert.match(declared, /^HTTP\/1\.1 413 /)
    assert.match(declared, /exceeds/)
    // Without a length the limit is found while reading.
    const chunked = await exchange(bridge.port, (socket) => {
      socket.write(head('Transfer-Encoding: chunked\r\n'))
      const chunk = 'x'.repeat(1024 * 1024)
      for (let i = 0; i < 17; i++) socket.write(`${chunk.length.toString(16)}\r\n${chunk}\r\n`)
      socket.write('0\r\n\r\n')
    })
    assert.match(chunked, /^HTTP\/1\.1 413 /)
    assert.equal((await bridge.call('everything', 'echo', { message: 'still here' })).status, 200)
  })
})

describe('routes and security', () => {
  test('unknown paths are 404 and wrong methods 405', async () => {
    const cases = [
      ['GET', '/', 404],
      ['GET', '/nothing', 404],
      ['POST', '/tools', 405],
      ['GET', '/call', 405],
      ['GET', '/reload', 405],
      ['PUT', '/call', 405],
      ['DELETE', '/reload', 405],
    ]
    for (const [method, path, status] of cases) {
      const r = await bridge.request(method, path, method === 'GET' ? {} : { body: {} })
      assert.equal(r.status, status, `${method} ${path}`)
      assert.equal(typeof r.json.error, 'string')
    }
  })

  const refused = [
    ['a Host naming localhost', 'GET', '/tools', (port) => ({ headers: { Host: `localhost:${port}` } }), 403],
    ['a Host with a trailing dot', 'GET', '/tools', (port) => ({ headers: { Host: `127.0.0.1.:${port}` } }), 403],
    ['a foreign Host', 'GET', '/tools', { headers: { Host: 'attacker.example' } }, 403],
    ['a Host with another port', 'GET', '/tools', { headers: { Host: '127.0.0.1:1' } }, 403],
    ['a Host without port', 'GET', '/tools', { headers: { Host: '127.0.0.1' } }, 403],
    ['an Origin header', 'GET', '/tools', { headers: { Origin: 'http://127.0.0.1' } }, 403],
    ['a null Origin on /call', 'POST', '/call', { headers: { Origin: 'null' }, body: { server: 'everything', tool: 'echo', arguments: { message: 'x' } } }, 403],
    ['an Origin on /reload', 'POST', '/reload', { headers: { Origin: 'https://example.com' }, body: {} }, 403],
    ['a text/plain /call', 'POST', '/call', { headers: { 'Content-Type': 'text/plain' }, raw: '{"server":"everything","tool":"echo"}' }, 415],
    ['a form /reload', 'POST', '/reload', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, raw: 'a=b' }, 415],
    ['a POST without content type', 'POST', '/call', { headers: { 'Content-Type': '' }, raw: '{}' }, 415],
    ['a look-alike content type', 'POST', '/call', { headers: { 'Content-Type': 'application/jsonx' }, raw: '{}' }, 415],
  ]
  for (const [what, method, path, opts, status] of refused) {
    test(`refuses ${what}`, async () => {
      const r = await bridge.request(method, path, typeof opts === 'function' ? opts(bridge.port) : opts)
      assert.equal(r.status, status, r.text)
      assert.equal(typeof r.json.error, 'string')
      assert.ok(!('access-control-allow-origin' in r.headers))
    })
  }

  test('a content type with a charset is accepted', async () => {
    const r = await bridge.request('POST', '/call', {
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: { server: 'everything', tool: 'echo', arguments: { message: 'cs' } },
    })
    assert.equal(r.status, 200)
    assert.equal(r.json.content[0].text, 'Echo: cs')
  })

  test('a CORS preflight gets no allow headers', async () => {
    const r = await bridge.request('OPTIONS', '/call', {
      headers: { Origin: 'https://example.com', 'Access-Control-Request-Method': 'POST' },
    })
    assert.equal(r.status, 403)
    assert.ok(!Object.keys(r.headers).some((h) => h.startsWith('access-control-')))
  })

  test('garbage on the socket does not stop the bridge', async () => {
    await new Promise((resolve) => {
      const s = net.connect(bridge.port, '127.0.0.1', () => s.end('NOT HTTP AT ALL\r\n\r\n'))
      s.on('close', resolve)
      s.on('error', resolve)
      s.resume()
    })
    assert.equal((await bridge.get('/tools')).status, 200)
  })
})

// Writes a raw request and resolves with the first whole response (its head
// and Content-Length bytes of body), then closes. A write that fails once the
// response is in does not matter: the server may close after answering.
function exchange(port, send) {
  return new Promise((resolve, reject) => {
    let text = ''
    let done = false
    const socket = net.connect(port, '127.0.0.1', () => send(socket))
    socket.on('data', (d) => {
      text += d
      const end = text.indexOf('\r\n\r\n')
      const length = /\r\ncontent-length: *(\d+)/i.exec(text.slice(0, end))
      if (!done && end >= 0 && length && Buffer.byteLength(text) >= end + 4 + Number(length[1])) {
        done = true
        socket.destroy()
        resolve(text)
      }
    })
    socket.on('error', (err) => done || reject(err))
    socket.on('close', () => done || reject(new Error(`connection closed before a whole response: ${JSON.stringify(text.slice(0, 200))}`)))
  })
}
