// The pinned OpenClaw gateway on hand-written configuration files, behind the
// fake LLM: what the program and the page rely on, checked against the real
// peer. Runs with the peer's own node (OPENCLAW_PEER_DIR names the peer).
import assert from 'node:assert/strict'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { startFakeLlm } from '../fake_llm/fake-llm.mjs'
import {
  GatewayClient,
  freeGatewayPort,
  httpStatus,
  makeDevice,
  startGateway,
  writeGatewayConfig,
} from './gateway.mjs'

const ORIGIN = 'quorvik://localhost'

function tcpConnects(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect(port, host)
    socket.once('connect', () => (socket.destroy(), resolve(true)))
    socket.once('error', () => resolve(false))
  })
}

// Polls `check` (sync or async) until it holds; fails naming `what` after `timeoutMs`.
async function until(what, check, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs
  while (!(await check())) {
    if (Date.now() > deadline) assert.fail(`no ${what} within ${timeoutMs} ms`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

async function refusal(url, options) {
  const client = await GatewayClient.open(url, { origin: options.origin })
  try {
    await client.connect(options)
  } catch (e) {
    // The gateway closes a refused socket: a wait for no frame ends at the close.
    await client.waitFor(() => false, 30_000).catch(() => {})
    return { code: e.code, message: e.message, details: e.details?.details ?? {}, closed: client.closed }
  } finally {
    client.close()
  }
  assert.fail('the connect was accepted')
}

// A fake LLM and a gateway on files written for it, in a temporary folder.
// Both gateways of this file start at once: each takes many seconds.
async function setUp(script, configOptions) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'openclaw-peer-'))
  const configDir = path.join(base, 'openclaw')
  const llm = await startFakeLlm({ script })
  const port = await freeGatewayPort()
  const { token } = writeGatewayConfig(configDir, { port, llmBaseUrl: llm.url, ...configOptions })
  let gateway
  try {
    gateway = await startGateway({ configDir, port, home: path.join(base, 'home') })
  } catch (e) {
    await llm.close()
    throw e
  }
  return {
    llm,
    gateway,
    token,
    port,
    url: `ws://127.0.0.1:${port}`,
    async tearDown() {
      await gateway.stop()
      await llm.close()
      fs.rmSync(base, { recursive: true, force: true })
    },
  }
}

const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }))
const tokenSetUp = settle(setUp({ answers: [{ match: 'first question', text: 'Answer one, from the fake LLM.' }] }, {}))
const noneSetUp = settle(setUp({}, { authMode: 'none' }))
async function ready(setUpResult) {
  const { value, error } = await setUpResult
  if (error) throw error
  return value
}

describe('OpenClaw gateway (token auth)', () => {
  let peer, llm, gateway, token, url, port

  before(async () => {
    peer = await ready(tokenSetUp)
    ;({ llm, gateway, token, url, port } = peer)
    console.log(`# gateway healthy after ${gateway.healthyAfterMs} ms`)
  })

  after(() => peer?.tearDown())

  test('/health is 200 on the configured port, and port + 2 serves browser control', async () => {
    assert.equal(await httpStatus(`http://127.0.0.1:${port}/health`), 200)
    assert.equal(await httpStatus(`http://[::1]:${port}/health`), 200)
    // The browser-control listener comes up a few seconds after /health, and
    // says so on the gateway's output (read here as it comes).
    await until('listener on port + 2', () => tcpConnects(port + 2))
    const listening = new RegExp(`Browser control listening on http://127\\.0\\.0\\.1:${port + 2}/`)
    await until('"Browser control listening" line', () => listening.test(gateway.output()))
  })

  test('with the token, protocol 3 is accepted and a chat gets the fake LLM answer', async () => {
    const client = await GatewayClient.connectWhenReady(url, { token })
    try {
      assert.equal(client.hello.type, 'hello-ok')
      assert.equal(client.hello.protocol, 3)
      assert.equal(client.hello.server.version, '2026.5.7')
      assert.deepEqual(client.hello.auth.scopes, ['operator.admin', 'operator.write'])

      const reply = await client.chat('quorvik-session', 'first question')
      assert.equal(reply.state, 'final')
      assert.equal(reply.sessionKey, 'agent:main:quorvik-session')
      assert.equal(reply.text, 'Answer one, from the fake LLM.')
      assert.equal(reply.deltas.join(''), 'Answer one, from the fake LLM.')

      const [asked] = llm.chatRequests()
      assert.equal(asked.headers.authorization, 'Bearer sk-fake-key')
      assert.equal(asked.body.model, 'fake-model')
      assert.equal(asked.body.stream, true)
      assert.match(JSON.stringify(asked.body.messages), /first question/)
    } finally {
      client.close()
    }
  })

  test('skills.status lists the bundled skills with the fields the page reads', async () => {
    const client = await GatewayClient.connectWhenReady(url, { token })
    try {
      const { skills } = await client.request('skills.status', {})
      assert.ok(skills.length > 0)
      for (const skill of skills) {
        assert.equal(typeof skill.name, 'string')
        assert.equal(typeof skill.description, 'string')
        assert.equal(typeof skill.eligible, 'boolean')
        assert.equal(typeof skill.disabled, 'boolean')
        assert.equal(typeof skill.source, 'string')
      }
    } finally {
      client.close()
    }
  })

  test('a connect without the token is refused', async () => {
    const bare = await refusal(url, {})
    assert.equal(bare.code, 'NOT_PAIRED')
    assert.equal(bare.message, 'device identity required')
    assert.equal(bare.closed?.code, 1008)

    const deviceOnly = await refusal(url, { device: makeDevice() })
    assert.match(deviceOnly.message, /gateway token missing/)
  })

  test('a wrong token is refused', async () => {
    const wrong = await refusal(url, { token: token.replace(/^./, (c) => (c === 'a' ? 'b' : 'a')) })
    assert.match(wrong.message, /gateway token mismatch/)
  })

  test('only protocol 3 is spoken: a client asking for 4 is refused', async () => {
    const client = await GatewayClient.open(url)
    try {
      await client.waitFor((f) => f.event === 'connect.challenge')
      const params = {
        minProtocol: 4,
        maxProtocol: 4,
        role: 'operator',
        scopes: ['operator.admin'],
        auth: { token },
        client: { id: 'gateway-client', platform: 'desktop', mode: 'backend', version: '0.1.0' },
      }
      await assert.rejects(client.request('connect', params), { code: 'INVALID_REQUEST', message: 'protocol mismatch' })
    } finally {
      client.close()
    }
  })

  test('an Origin outside allowedOrigins is refused; an allowed one with the token alone gets no scopes', async () => {
    const foreign = await refusal(url, { origin: 'http://evil.example', token })
    assert.match(foreign.message, /origin not allowed/)

    const client = await GatewayClient.connectWhenReady(url, { origin: ORIGIN, token })
    try {
      assert.deepEqual(client.hello.auth.scopes, [])
      await assert.rejects(client.chat('quorvik-session', 'hello'), /missing scope: operator\.write/)
    } finally {
      client.close()
    }
  })

  test('a device proof with an Origin needs pairing; a proof signed without the token field fails', async () => {
    const device = makeDevice()
    const paired = await refusal(url, { origin: ORIGIN, token, device, proof: { token } })
    assert.equal(paired.code, 'NOT_PAIRED')
    assert.match(paired.details.requestId, /^[0-9a-f-]{36}$/)
    assert.equal(paired.details.deviceId, device.id)

    const emptyField = await refusal(url, { token, device: makeDevice() })
    assert.match(emptyField.message, /device signature invalid/)
  })
})

describe('OpenClaw gateway (auth mode "none"): device pairing', () => {
  let peer, gateway, url

  before(async () => {
    peer = await ready(noneSetUp)
    ;({ gateway, url } = peer)
  })

  after(() => peer?.tearDown())

  test('a v1 signature and a wrong key are refused', async () => {
    // Wait out "gateway starting; retry shortly" with a device that pairs by itself.
    await GatewayClient.connectWhenReady(url, { device: makeDevice() }).then((c) => c.close())
    const device = makeDevice()
    const v1 = await refusal(url, { origin: ORIGIN, device, proof: { version: 'v1' } })
    assert.match(v1.message, /device signature invalid/)
    const wrongKey = await refusal(url, { origin: ORIGIN, device: { ...device, privateKey: makeDevice().privateKey } })
    assert.match(wrongKey.message, /device signature invalid/)
  })

  test('NOT_PAIRED with a request id, "openclaw devices approve" lets the device in', async () => {
    const device = makeDevice()
    const first = await refusal(url, { origin: ORIGIN, device })
    assert.equal(first.code, 'NOT_PAIRED')
    assert.match(first.message, /pairing required/)
    const { stdout } = await gateway.cli('devices', 'approve', first.details.requestId)
    assert.match(stdout, new RegExp(`Approved ${device.id}`))

    const client = await GatewayClient.connectWhenReady(url, { origin: ORIGIN, device })
    try {
      assert.equal(client.hello.type, 'hello-ok')
      assert.ok(client.hello.auth.scopes.includes('operator.write'))
    } finally {
      client.close()
    }
  })
})
