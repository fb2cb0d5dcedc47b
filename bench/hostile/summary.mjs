// The run's table, one line per row and server, from attack.mjs's results
// (one JSON object a line): node bench/hostile/summary.mjs <results.jsonl>
import fs from 'node:fs'

const file = process.argv[2]
const rows = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map(l => JSON.parse(l)) : []
const f = v => (Number.isFinite(v) ? v.toFixed(0) : '-')
// "HTTP/1.1 before a request: server closed 0/50; still open at 20 s" -> "HTTP/1.1 before a request 0/50"
const short = c => c.replace('server closed ', '').replace(/ \(median [\d.]+ s, max ([\d.]+) s after [^)]*\)/, ' by $1 s')
  .replace(/; still open at \d+ s/, '').replace(': ', ' ')
console.log('summary: RSS MiB and open files before > peak > held > closed; /ping ms p50/p90/max (failed pings);')
console.log(`attacking connections the server closed (by when, after their last byte or opening), of all, within HOLD`)
for (const r of rows) {
  const closes = r.closes.length ? r.closes.map(short).join(', ') : '-'
  console.log(`${r.row.padEnd(20)} ${r.label.padEnd(6)} RSS ${r.rss.join(' > ').padEnd(22)} files ${r.files.join(' > ').padEnd(22)}` +
    ` ping ${f(r.ping.p50)}/${f(r.ping.p90)}/${f(r.ping.max)} (${r.ping.failed})`.padEnd(24) + ` closed ${closes}`)
}
