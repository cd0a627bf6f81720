// The reference for `bench_ws mcp`: the same "echo" calls from an SDK Client
// straight to server-everything over stdio, in this one node process.
//
//   node direct.mjs <scripts/node_modules> <calls> <warm-up calls>
//
// Prints the time of each measured call in ms, one a line, then
// "cpu <ms>": this process's CPU time per measured call.
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { performance } from 'node:perf_hooks'

const [modules, callsArg, warmArg] = process.argv.slice(2)
const calls = Number(callsArg)
const warmUp = Number(warmArg)
if (!modules || !(calls > 0) || !(warmUp >= 0)) {
  process.stderr.write('usage: node direct.mjs <node_modules> <calls> <warm-up calls>\n')
  process.exit(2)
}

// By path: ESM imports ignore NODE_PATH.
const sdk = (file) => import(pathToFileURL(join(modules, '@modelcontextprotocol/sdk/dist/esm', file)).href)
const { Client } = await sdk('client/index.js')
const { StdioClientTransport } = await sdk('client/stdio.js')

const transport = new StdioClientTransport({
  command: 'node',
  args: [join(modules, '@modelcontextprotocol/server-everything/dist/index.js')],
  stderr: 'ignore',
})
const client = new Client({ name: 'bench-direct', version: '0.0.0' }, { capabilities: {} })
await client.connect(transport)
// The bridge lists the tools before any call; so does this, for the same
// client state (the SDK keeps the tools' output schemas from the list).
await client.listTools()

const echo = () => client.callTool({ name: 'echo', arguments: { message: 'x' } })
const first = await echo()
if (first?.content?.[0]?.text !== 'Echo: x') {
  process.stderr.write(`unexpected echo answer: ${JSON.stringify(first)}\n`)
  process.exit(1)
}
for (let i = 1; i < warmUp; i++) await echo()
const times = new Array(calls)
const cpu0 = process.cpuUsage()
for (let i = 0; i < calls; i++) {
  const t0 = performance.now()
  await echo()
  times[i] = performance.now() - t0
}
const cpu = process.cpuUsage(cpu0)
await client.close()
process.stdout.write(times.map((t) => t.toFixed(4)).join('\n') + '\n')
process.stdout.write(`cpu ${((cpu.user + cpu.system) / 1000 / calls).toFixed(4)}\n`)
