// The fake LLM itself: both answer forms, the script, the switches, the log
// and the program's port line.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { once } from 'node:events'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { DEFAULT_TEXT, startFakeLlm, turnText } from './fake-llm.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))

function ask(llm, content, extra = {}) {
  return fetch(`${llm.url}/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer sk-test' },
    body: JSON.stringify({ model: 'm1', messages: [{ role: 'user', content }], ...extra }),
  })
}

// The data lines of a streamed answer, parsed ("[DONE]" kept as text).
async function events(res) {
  const text = await res.text()
  return text
    .split('\n\n')
    .filter(Boolean)
    .map((block) => {
      assert.match(block, /^data: /)
      const data = block.slice(6)
      return data === '[DONE]' ? data : JSON.parse(data)
    })
}

describe('fake LLM', () => {
  let llm
  before(async () => {
    llm = await startFakeLlm({
      script: {
        answers: [
          { match: 'once', text: 'Only once.', times: 1 },
          { match: 'echo', echo: true },
          { match: 'fail', status: 503, errorMessage: 'overloaded' },
          { match: 'cut', text: 'one two three', dropAfterChunks: 1 },
          // Long enough for the fast one to finish first on a loaded machine.
          { match: 'slow', text: 'Slow.', delayMs: 2000 },
        ],
        models: ['extra-model'],
      },
    })
  })
  after(() => llm.close())

  test('a plain answer is one chat.completion with the default text', async () => {
    const res = await ask(llm, 'hello')
    assert.equal(res.status, 200)
    const body = await res.json()
    assert.equal(body.object, 'chat.completion')
    assert.equal(body.model, 'm1')
    assert.deepEqual(body.choices[0].message, { role: 'assistant', content: DEFAULT_TEXT })
    assert.equal(body.choices[0].finish_reason, 'stop')
  })

  test('a streamed answer sends the text in pieces, a stop chunk, usage on request and [DONE]', async () => {
    const res = await ask(llm, 'hello', { stream: true, stream_options: { include_usage: true } })
    assert.match(res.headers.get('content-type'), /^text\/event-stream/)
    const list = await events(res)
    assert.equal(list.at(-1), '[DONE]')
    const chunks = list.slice(0, -1)
    assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant', content: '' })
    const text = chunks.map((c) => c.choices[0]?.delta?.content ?? '').join('')
    assert.equal(text, DEFAULT_TEXT)
    assert.ok(chunks.filter((c) => c.choices[0]?.delta?.content).length > 1, 'one piece only')
    assert.equal(chunks.at(-2).choices[0].finish_reason, 'stop')
    assert.deepEqual(chunks.at(-1).choices, [])
    assert.equal(chunks.at(-1).usage.prompt_tokens, 10)
  })

  test('scripted answers: by match, used up by times, echo of the turn', async () => {
    assert.equal((await (await ask(llm, 'say it once')).json()).choices[0].message.content, 'Only once.')
    assert.equal((await (await ask(llm, 'say it once')).json()).choices[0].message.content, DEFAULT_TEXT)
    assert.equal((await (await ask(llm, 'echo me')).json()).choices[0].message.content, 'You said: echo me')
  })

  test('an error status comes with an OpenAI-style error body', async () => {
    const res = await ask(llm, 'please fail', { stream: true })
    assert.equal(res.status, 503)
    assert.deepEqual((await res.json()).error.message, 'overloaded')
  })

  test('a stream can be cut off after some pieces', async () => {
    const res = await ask(llm, 'cut it', { stream: true })
    assert.equal(res.status, 200)
    let seen = ''
    const decoder = new TextDecoder()
    await assert.rejects(async () => {
      for await (const piece of res.body) seen += decoder.decode(piece, { stream: true })
    })
    assert.match(seen, /"content":"one "/)
    assert.doesNotMatch(seen, /two|\[DONE\]/)
  })

  test('a slow answer lets a later fast one finish first', async () => {
    const order = []
    await Promise.all([
      ask(llm, 'slow one').then((r) => r.json()).then(() => order.push('slow')),
      ask(llm, 'fast one').then((r) => r.json()).then(() => order.push('fast')),
    ])
    assert.deepEqual(order, ['fast', 'slow'])
  })

  test('models and the request log', async () => {
    const models = await (await fetch(`${llm.url}/models`)).json()
    assert.deepEqual(
      models.data.map((m) => m.id),
      ['fake-model', 'extra-model'],
    )
    const logged = await (await fetch(`http://127.0.0.1:${llm.port}/_fake/requests`)).json()
    assert.ok(logged.length >= 8)
    const first = logged.find((r) => r.path === '/v1/chat/completions')
    assert.equal(first.headers.authorization, 'Bearer sk-test')
    assert.equal(first.body.messages[0].content, 'hello')
  })

  test('the script can be replaced over HTTP', async () => {
    const set = await fetch(`http://127.0.0.1:${llm.port}/_fake/script`, {
      method: 'POST',
      body: JSON.stringify({ defaults: { text: 'Replaced.' } }),
    })
    assert.equal(set.status, 200)
    assert.equal((await (await ask(llm, 'anything')).json()).choices[0].message.content, 'Replaced.')
  })
})

test('the turn text is the user messages after the last assistant message', () => {
  const body = {
    messages: [
      { role: 'system', content: 'sys' },
      { role: 'user', content: 'old' },
      { role: 'assistant', content: 'reply' },
      { role: 'user', content: [{ type: 'text', text: '[time] new' }] },
      { role: 'user', content: 'metadata' },
    ],
  }
  assert.equal(turnText(body), '[time] new\nmetadata')
})

test('as a program it prints its port, logs requests to a file and obeys --error', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-llm-'))
  const log = path.join(dir, 'requests.jsonl')
  const child = spawn(process.execPath, [path.join(here, 'fake-llm.mjs'), '--log', log, '--error', '500'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  try {
    let out = ''
    while (!out.includes('\n')) out += (await once(child.stdout, 'data'))[0]
    const port = Number(/^FAKE_LLM_PORT=(\d+)\n$/.exec(out)[1])
    const res = await ask({ url: `http://127.0.0.1:${port}/v1` }, 'hi')
    assert.equal(res.status, 500)
    const lines = fs.readFileSync(log, 'utf8').trim().split('\n').map(JSON.parse)
    assert.equal(lines.length, 1)
    assert.equal(lines[0].body.messages[0].content, 'hi')
  } finally {
    child.kill('SIGTERM')
    await once(child, 'exit')
    fs.rmSync(dir, { recursive: true, force: true })
  }
})
