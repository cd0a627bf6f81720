// Bundles the MCP bridge into one file that runs with node alone, next to the
// program and with no node_modules around it.
//   node build.mjs <outfile>
import { build } from 'esbuild'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const outfile = process.argv[2]
if (!outfile) {
  console.error('usage: node build.mjs <outfile>')
  process.exit(2)
}

await build({
  entryPoints: [join(dirname(fileURLToPath(import.meta.url)), 'mcp-bridge.mjs')],
  outfile,
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node18',
  logLevel: 'warning',
  // Some dependencies are CommonJS and call require() for node's own modules.
  banner: { js: "import { createRequire as __bridgeCreateRequire } from 'node:module';\nconst require = __bridgeCreateRequire(import.meta.url);" },
})
