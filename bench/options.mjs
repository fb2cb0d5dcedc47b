// Command-line options of the benchmarks: `--name value` pairs over a set
// of defaults, each value taking its default's type (a number or a string).
// An unknown name or a missing value throws.
export function parseOptions (argv, defaults) {
  const o = { ...defaults }
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '')
    if (!(key in o) || argv[i + 1] == null) throw new Error(`bad option ${argv[i]}`)
    o[key] = typeof o[key] === 'number' ? Number(argv[i + 1]) : argv[i + 1]
  }
  return o
}
