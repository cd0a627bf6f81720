// A fake OpenAI-compatible LLM for tests: POST {base}/chat/completions (plain
// and streamed as server-sent events) and GET {base}/models, with scripted
// answers, a request log and switches for slow, failing and broken answers.
// No dependencies; see README.md beside it for the script format.
//
// As a program:  node fake-llm.mjs [--port N] [--host H] [--log FILE]
//                                  [--script FILE|JSON] [--slow MS] [--error STATUS]
// prints "FAKE_LLM_PORT=<port>" once it listens and runs until SIGTERM/SIGINT.
// As a module:   const llm = await startFakeLlm({ script }); ... await llm.close()
import { appendFileSync, readFileSync } from 'node:fs'
import http from 'node:http'
import { fileURLToPath } from 'node:url'

export const DEFAULT_TEXT = 'Hello from the fake LLM.'
export const DEFAULT_MODELS = ['fake-model']

// The pieces a text is streamed in: words with their following blanks, so a
// client that joins the deltas gets the text back exactly.
export function splitWords(text) {
  return text.match(/\S+\s*|\s+/g) ?? ['']
}

function partText(content) {
  if (typeof content === 'string') return content
  if (!Array.isArray(content)) return ''
  return content
    .filter((p) => p?.type === 'text' && typeof p.text === 'string')
    .map((p) => p.text)
    .join('')
}

// The user messages of the current turn (after the last assistant message),
// joined by line feeds: agents add their own user messages (time stamps,
// metadata) around what the user typed, and history repeats earlier turns.
export function turnText(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : []
  const texts = []
  for (let i = messages.length - 1; i >= 0 && messages[i]?.role !== 'assistant'; i--)
    if (messages[i]?.role === 'user') texts.unshift(partText(messages[i].content))
  return texts.join('\n')
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export async function startFakeLlm(options = {}) {
  const { host = '127.0.0.1', port = 0, logFile, onRequest } = options
  let script = normaliseScript(options.script)
  const requests = []
  const sockets = new Set()
  let seq = 0

  function record(req, body) {
    const entry = {
      seq: ++seq,
      time: Date.now(),
      method: req.method,
      path: req.url,
      headers: {
        authorization: req.headers.authorization ?? null,
        'content-type': req.headers['content-type'] ?? null,
        'user-agent': req.headers['user-agent'] ?? null,
      },
      body,
    }
    requests.push(entry)
    if (logFile) appendFileSync(logFile, JSON.stringify(entry) + '\n')
    onRequest?.(entry)
    return entry
  }

  // The first answer whose `match` is in the turn's user text (or that has no
  // `match`); answers with `times` are used up.
  function pickAnswer(userText) {
    for (const answer of script.answers) {
      if (answer.match !== undefined && !userText.includes(answer.match)) continue
      if (answer.times !== undefined) {
        if (answer.times <= 0) continue
        answer.times--
      }
      return { ...script.defaults, ...answer }
    }
    return { ...script.defaults }
  }

  const server = http.createServer(async (req, res) => {
    let raw = ''
    req.setEncoding('utf8')
    for await (const piece of req) raw += piece
    const path = new URL(req.url, 'http://x').pathname.replace(/\/+$/, '')

    if (path === '/_fake/script' && req.method === 'POST') {
      try {
        script = normaliseScript(JSON.parse(raw))
        return json(res, 200, { ok: true })
      } catch (e) {
        return json(res, 400, { error: String(e.message ?? e) })
      }
    }
    if (path === '/_fake/requests') {
      if (req.method === 'DELETE') requests.length = 0
      return json(res, 200, requests)
    }

    let body = null
    if (raw) {
      try {
        body = JSON.parse(raw)
      } catch {
        body = raw
      }
    }
    record(req, body)

    if (path.endsWith('/models') && req.method === 'GET') {
      const ids = [...DEFAULT_MODELS, ...(script.models ?? [])]
      return json(res, 200, {
        object: 'list',
        data: ids.map((id) => ({ id, object: 'model', created: 0, owned_by: 'fake-llm' })),
      })
    }
    if (path.endsWith('/chat/completions') && req.method === 'POST') {
      if (body === null || typeof body !== 'object')
        return json(res, 400, openAiError('The body is not a JSON object', 'invalid_request_error'))
      return answerChat(req, res, body, pickAnswer(turnText(body)))
    }
    json(res, 404, openAiError(`No route for ${req.method} ${path}`, 'not_found'))
  })

  async function answerChat(req, res, body, answer) {
    if (answer.hang) return // the socket stays open until the client or close() ends it
    if (answer.delayMs) await delay(answer.delayMs)
    if (answer.status && answer.status !== 200) {
      return json(
        res,
        answer.status,
        openAiError(answer.errorMessage ?? `Fake LLM error ${answer.status}`, 'server_error'),
      )
    }
    const text = answer.echo ? `You said: ${turnText(body)}` : (answer.text ?? DEFAULT_TEXT)
    const pieces = answer.chunks ?? splitWords(text)
    const model = typeof body.model === 'string' ? body.model : DEFAULT_MODELS[0]
    const id = `chatcmpl-fake-${seq}`
    const created = Math.floor(Date.now() / 1000)
    const usage = { prompt_tokens: 10, completion_tokens: pieces.length, total_tokens: 10 + pieces.length }

    if (!body.stream) {
      return json(res, 200, {
        id,
        object: 'chat.completion',
        created,
        model,
        choices: [
          { index: 0, message: { role: 'assistant', content: pieces.join('') }, finish_reason: 'stop' },
        ],
        usage,
      })
    }

    res.writeHead(200, {
      'content-type': 'text/event-stream',
      'cache-control': 'no-cache',
      connection: 'keep-alive',
    })
    const chunk = (delta, finish = null, extra = {}) =>
      `data: ${JSON.stringify({
        id,
        object: 'chat.completion.chunk',
        created,
        model,
        choices: [{ index: 0, delta, finish_reason: finish }],
        ...extra,
      })}\n\n`
    await send(res, chunk({ role: 'assistant', content: '' }))
    for (let i = 0; i < pieces.length; i++) {
      if (answer.dropAfterChunks !== undefined && i >= answer.dropAfterChunks) return cut(req)
      if (i > 0 && answer.chunkDelayMs) await delay(answer.chunkDelayMs)
      if (res.destroyed) return
      await send(res, chunk({ content: pieces[i] }))
    }
    if (answer.dropAfterChunks !== undefined && pieces.length <= answer.dropAfterChunks) return cut(req)
    res.write(chunk({}, 'stop'))
    if (body.stream_options?.include_usage)
      res.write(
        `data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model, choices: [], usage })}\n\n`,
      )
    res.end('data: [DONE]\n\n')
  }

  server.on('connection', (socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, resolve)
  })
  const bound = server.address().port
  return {
    port: bound,
    url: `http://${host.includes(':') ? `[${host}]` : host}:${bound}/v1`,
    requests,
    setScript(next) {
      script = normaliseScript(next)
    },
    // The chat requests only (what the model was asked), in order.
    chatRequests() {
      return requests.filter((r) => r.path.split('?')[0].replace(/\/+$/, '').endsWith('/chat/completions'))
    },
    close() {
      for (const s of sockets) s.destroy()
      return new Promise((resolve) => server.close(() => resolve()))
    },
  }
}

function normaliseScript(script) {
  const s = script ?? {}
  return {
    answers: Array.isArray(s.answers) ? s.answers.map((a) => ({ ...a })) : [],
    defaults: { ...(s.defaults ?? {}) },
    models: Array.isArray(s.models) ? s.models : [],
  }
}

// Resolves once the text has gone to the socket (or the client has gone).
function send(res, text) {
  return new Promise((resolve) => {
    if (res.destroyed) return resolve()
    res.write(text, () => resolve())
  })
}

// Ends the connection without the stream's end, after what was sent: the
// client sees the pieces so far, then a broken stream.
function cut(req) {
  req.socket.end()
}

function openAiError(message, type) {
  return { error: { message, type, param: null, code: null } }
}

function json(res, status, value) {
  const text = JSON.stringify(value)
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) })
  res.end(text)
}

function parseArgs(argv) {
  const options = { script: {} }
  const defaults = {}
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    const value = argv[++i]
    if (value === undefined) throw new Error(`${flag} needs a value`)
    if (flag === '--port') options.port = Number(value)
    else if (flag === '--host') options.host = value
    else if (flag === '--log') options.logFile = value
    else if (flag === '--script')
      options.script = JSON.parse(value.trimStart().startsWith('{') ? value : readFileSync(value, 'utf8'))
    else if (flag === '--slow') defaults.delayMs = Number(value)
    else if (flag === '--error') defaults.status = Number(value)
    else throw new Error(`unknown option ${flag}`)
  }
  options.script = { ...options.script, defaults: { ...options.script.defaults, ...defaults } }
  return options
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  let options
  try {
    options = parseArgs(process.argv.slice(2))
  } catch (e) {
    console.error(`fake-llm: ${e.message}`)
    process.exit(2)
  }
  const llm = await startFakeLlm(options)
  process.stdout.write(`FAKE_LLM_PORT=${llm.port}\n`)
  const stop = () => llm.close().then(() => process.exit(0))
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}
