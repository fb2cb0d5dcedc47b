// A process's memory figures from /proc/<pid>/status, for the benchmarks.
import { readFileSync } from 'node:fs'

// The named field (VmRSS, VmHWM, RssAnon, ...) of process `pid`, in KiB.
export function statusKiB (pid, field) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  return Number(status.match(new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm'))?.[1] ?? NaN)
}
