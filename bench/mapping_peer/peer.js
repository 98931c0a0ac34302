// The peer side of bench/mapping_vs_peer.sh: compiles a .ksy description
// (written in YAML's JSON form, so no YAML reader is needed) with the Kaitai
// Struct compiler, parses the data file with the generated JavaScript parser
// and prints the parse time and the process's peak resident memory.
// Usage: node peer.js <node_modules folder> description.ksy data.bin
// The parse time counts the reading of the parts a description reads only on
// request (the ELF file's sections and their tables).
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [modules, ksyPath, dataPath] = process.argv.slice(2);
  const compiler = require(path.join(modules, 'kaitai-struct-compiler'));
  const KaitaiStream = require(path.join(modules, 'kaitai-struct')).KaitaiStream;
  const ksy = JSON.parse(fs.readFileSync(ksyPath, 'utf8'));
  const files = await compiler.compile('javascript', ksy, null, false);
  const name = Object.keys(files)[0];
  // The generated module is UMD: give it the runtime through a require of its own.
  const module = { exports: {} };
  const load = new Function('module', 'exports', 'require', files[name]);
  load(module, module.exports, (what) => (what === 'kaitai-struct/KaitaiStream' ? KaitaiStream : require(what)));
  const Parser = Object.values(module.exports)[0];
  // The runtime parses from memory only: the whole file is read first (not timed).
  const data = fs.readFileSync(dataPath);
  const started = process.hrtime.bigint();
  const parsed = new Parser(new KaitaiStream(data));
  const count = touch(parsed);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(`parsed: ${count} top-level items in ${seconds.toFixed(3)} s, peak memory ${process.resourceUsage().maxRSS} KiB`);
}

// Reads what the generated parser reads only when asked (instances), so that
// every side parses the whole input; the count of items found.
function touch(parsed) {
  if (parsed.records) return parsed.records.length;
  if (parsed.chunks) return parsed.chunks.length;
  let count = 0;
  for (const section of parsed.sections) {
    count++;
    const table = section.symbols || section.strings;
    if (table) count += table.entries.length;
  }
  return count;
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });
